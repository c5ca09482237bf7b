// SM2 against OpenSSL's own SM2 (an independent implementation): signatures
// and ciphertexts made on one side are accepted by the other, with the
// GM/T 0009 default identity set explicitly on OpenSSL's side.
#include "sm2_test_util.h"

#include <cstring>

#include "fp7.h"
#include "sm3.h"

namespace {

using namespace sm2test;
using smtest::FromHex;
using smtest::FromText;

// Checks this library's SM2 signing, encryption, signature decoding and handling of private
// numbers against OpenSSL's SM2 by passing values both ways. Signatures cross as DER
// ECDSA-Sig-Value bytes through ToDer and FromDer, while OpensslSign and OpensslVerify drive
// OpenSSL's digest-sign API through OpensslDigestCtx. Ciphertexts cross between this library's raw
// C1 || C3 || C2 layout and OpenSSL's DER SEQUENCE through RawToDer and DerToRaw. The fixture
// derives both key lists from the same random scalars, so index i names one key on each side. kId
// is the identity OpenSSL uses wherever this library passes nullptr.
const char* kId = EC_SM2_DEFAULT_ID;

// DigestSign / DigestVerify with SM3 and the identity set on the context.
Ptr<EVP_MD_CTX> OpensslDigestCtx(EVP_PKEY* pkey, bool sign, const char* id)
{
    // The EVP_PKEY_CTX returned in pctx belongs to mctx and is freed with it. The identity must be
    // set on it after init and before any data is hashed, because SM2 hashes the identity into the
    // value it signs.
    Ptr<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    int ok = sign ? EVP_DigestSignInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr)
                  : EVP_DigestVerifyInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr);
    EXPECT_EQ(1, ok);
    // set1 copies the identity. strlen leaves the terminator out of the length, so id must be
    // NUL-terminated text.
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_id(pctx, id, static_cast<int>(strlen(id))));
    return mctx;
}

Bytes OpensslSign(EVP_PKEY* pkey, const Bytes& msg, const char* id = kId)
{
    Ptr<EVP_MD_CTX> mctx = OpensslDigestCtx(pkey, true, id);
    size_t len = 0;
    // The first call has no buffer and only reports a length large enough for any signature. The
    // second call writes the signature and stores its real length, which can be smaller because
    // DER drops leading zeros of r and s.
    EXPECT_EQ(1, EVP_DigestSign(mctx.get(), nullptr, &len, msg.data(), msg.size()));
    Bytes sig(len);
    EXPECT_EQ(1, EVP_DigestSign(mctx.get(), sig.data(), &len, msg.data(), msg.size()));
    sig.resize(len);
    return sig;
}

int OpensslVerify(EVP_PKEY* pkey, const Bytes& msg, const Bytes& sig, const char* id = kId)
{
    Ptr<EVP_MD_CTX> mctx = OpensslDigestCtx(pkey, false, id);
    // Returns EVP_DigestVerify's result unchanged: 1 for a valid signature, 0 for a wrong one, and
    // a negative value for malformed input. This is why refusals are checked with EXPECT_NE(1,
    // ...).
    return EVP_DigestVerify(mctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

Bytes ToDer(const EC_SM2_SIG* sig)
{
    // With a null output, i2d only measures. The second call writes into der and must report the
    // same length.
    Bytes der(static_cast<size_t>(i2d_EC_SM2_SIG(sig, nullptr)));
    unsigned char* p = der.data();
    EXPECT_EQ(static_cast<int>(der.size()), i2d_EC_SM2_SIG(sig, &p));
    return der;
}

Ptr<EC_SM2_SIG> FromDer(const Bytes& der)
{
    const unsigned char* p = der.data();
    return Ptr<EC_SM2_SIG>(d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(der.size())));
}

// What OpenSSL's SM2 and ECDSA verification take as a signature value: the
// bytes decode as an ECDSA-Sig-Value, fill the whole length, and are the
// DER encoding of what they decode to.
bool OpensslTakesDer(const Bytes& der)
{
    const unsigned char* p = der.data();
    // d2i reads one value and can leave bytes after it, so the pointer check rejects trailing
    // data. Re-encoding and comparing then rejects any input whose canonical form differs, even
    // where the decoder accepted it.
    Ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size())
        return false;
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(sig.get(), &out);
    bool same = n == static_cast<int>(der.size()) && std::memcmp(out, der.data(), der.size()) == 0;
    OPENSSL_free(out);
    return same;
}

// Tag, length (short form, or the long form with `extra` bytes more than it
// needs) and contents.
Bytes Tlv(unsigned char tag, const Bytes& content, int extra = 0)
{
    // With extra 0 and fewer than 0x80 content bytes, the length is a single byte. Otherwise the
    // first byte is 0x80 plus the number of length bytes, which are big-endian and preceded by
    // extra zeros. For 3 bytes with extra 1 the header is tag 82 00 03; for 300 bytes with extra 0
    // it is tag 82 01 2C.
    Bytes out{tag};
    if (content.size() < 0x80 && extra == 0) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        Bytes len;
        for (size_t n = content.size(); n > 0; n >>= 8)
            len.insert(len.begin(), static_cast<unsigned char>(n));
        len.insert(len.begin(), static_cast<size_t>(extra), 0);
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The contents of a non-negative INTEGER in DER: big-endian, a leading 00
// where the top bit would read as a sign.
Bytes IntContents(const BIGNUM* bn)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // BN_num_bytes is 0 for zero, so zero becomes the single byte 00. Likewise 0x80 becomes 00 80,
    // while 0x7F stays 7F.
    if (out.empty() || (out[0] & 0x80) != 0)
        out.insert(out.begin(), 0);
    return out;
}

// C1 || C3 || C2 to OpenSSL's SEQUENCE { x, y, hash, ciphertext } and back.
Bytes RawToDer(const Bytes& raw)
{
    EC_SM2_CIPHER* c = EC_SM2_CIPHER_new();
    // Offsets follow the raw layout. Byte 0 is the point format and is skipped, x is bytes 1 to
    // 32, y is 33 to 64, the hash C3 is 65 to 96 and C2 is the rest, so raw must hold at least 97
    // bytes.
    c->x = BN_bin2bn(raw.data() + 1, 32, c->x);
    c->y = BN_bin2bn(raw.data() + 33, 32, c->y);
    // The octet strings are created only where the new structure left them null.
    if (c->hash == nullptr)
        c->hash = ASN1_OCTET_STRING_new();
    if (c->ciphertext == nullptr)
        c->ciphertext = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(c->hash, raw.data() + 65, 32);
    ASN1_OCTET_STRING_set(c->ciphertext, raw.data() + 97, static_cast<int>(raw.size() - 97));
    Bytes der(static_cast<size_t>(i2d_EC_SM2_CIPHER(c, nullptr)));
    unsigned char* p = der.data();
    i2d_EC_SM2_CIPHER(c, &p);
    EC_SM2_CIPHER_free(c);
    return der;
}

Bytes DerToRaw(const Bytes& der)
{
    const unsigned char* p = der.data();
    EC_SM2_CIPHER* c = d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(nullptr, c);
    if (c == nullptr)
        return {};
    Bytes raw(65);
    raw[0] = 0x04;
    // bn2binpad left-pads to 32 bytes because the DER INTEGER drops leading zeros, and an unpadded
    // x would shift y and everything after it. The result is 97 bytes plus the length of C2.
    BN_bn2binpad(c->x, raw.data() + 1, 32);
    BN_bn2binpad(c->y, raw.data() + 33, 32);
    raw.insert(raw.end(), c->hash->data, c->hash->data + c->hash->length);
    raw.insert(raw.end(), c->ciphertext->data, c->ciphertext->data + c->ciphertext->length);
    EC_SM2_CIPHER_free(c);
    return raw;
}

class Sm2AgainstOpenssl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each scalar becomes a key on both sides, so keys[i] and openssl_keys[i] share one
        // private number. A failed ASSERT ends SetUp, and the test body then does not run.
        for (int i = 0; i < 3; i++) {
            Ptr<BIGNUM> d = RandomScalar();
            keys.push_back(Sm2Key(d.get()));
            openssl_keys.push_back(OpensslSm2Key(d.get()));
            ASSERT_NE(nullptr, openssl_keys.back());
        }
    }

    std::vector<Ptr<EC_KEY>> keys;
    std::vector<Ptr<EVP_PKEY>> openssl_keys;
    smtest::Random rnd{0x5A2};
    // Message lengths cover empty, one byte, several sizes from 32 to 64 bytes, and 1000 bytes
    // spanning many SM3 blocks.
    const std::vector<size_t> lengths{0, 1, 32, 55, 56, 64, 1000};
};

TEST_F(Sm2AgainstOpenssl, OurSignaturesVerifyInOpenssl)
{
    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t len : lengths) {
            Bytes msg = rnd.bytes(len);
            Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
            ASSERT_EQ(1, EC_SM2_sign(keys[i].get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3()));
            Bytes der = ToDer(sig.get());
            // This library signs with nullptr as its identity and OpenSSL verifies with kId, so
            // acceptance shows the two defaults match.
            EXPECT_EQ(1, OpensslVerify(openssl_keys[i].get(), msg, der)) << "key " << i << " len " << len;
            // OpenSSL honours the identity: another one refuses
            EXPECT_NE(1, OpensslVerify(openssl_keys[i].get(), msg, der, "ALICE123@YAHOO.COM"));
        }
    }
    // a signature made with another identity on both sides
    Bytes msg = FromText("with an identity of its own");
    Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
    // An explicit identity on both sides must agree too, not only the default.
    ASSERT_EQ(1, EC_SM2_sign(keys[0].get(), "ALICE123@YAHOO.COM", msg.data(), msg.size(), sig.get(), EVP_sm3()));
    EXPECT_EQ(1, OpensslVerify(openssl_keys[0].get(), msg, ToDer(sig.get()), "ALICE123@YAHOO.COM"));
}

TEST_F(Sm2AgainstOpenssl, OpensslSignaturesVerifyHere)
{
    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t len : lengths) {
            Bytes msg = rnd.bytes(len);
            Bytes der = OpensslSign(openssl_keys[i].get(), msg);
            Ptr<EC_SM2_SIG> sig = FromDer(der);
            ASSERT_NE(nullptr, sig);
            EXPECT_EQ(1, EC_SM2_verify(keys[i].get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3()))
                << "key " << i << " len " << len;
            // The next key wraps round, so with three keys i = 2 checks against key 0. A valid
            // signature under another key must give 0, not an error.
            size_t other = (i + 1) % keys.size();
            EXPECT_EQ(0, EC_SM2_verify(keys[other].get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3()));
        }
    }
}

TEST_F(Sm2AgainstOpenssl, OurCiphertextsDecryptInOpenssl)
{
    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t len : lengths) {
            if (len == 0)
                continue;
            Bytes msg = rnd.bytes(len);
            // The raw output is 97 bytes longer than the message: a 65-byte point, a 32-byte hash
            // and a body as long as the message. EC_SM2_encrypt returns the number of bytes
            // written.
            Bytes raw(len + 97);
            ASSERT_EQ(raw.size(), EC_SM2_encrypt(keys[i].get(), msg.data(), len, raw.data(), EVP_sm3()));
            Bytes der = RawToDer(raw);
            Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(openssl_keys[i].get(), nullptr));
            ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
            size_t out_len = 0;
            // The size query comes first. The second call sets out_len to the real plaintext
            // length, which is why plain is trimmed afterwards.
            ASSERT_EQ(1, EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, der.data(), der.size()));
            Bytes plain(out_len);
            ASSERT_EQ(1, EVP_PKEY_decrypt(ctx.get(), plain.data(), &out_len, der.data(), der.size()))
                << "key " << i << " len " << len;
            plain.resize(out_len);
            EXPECT_EQ(msg, plain);
        }
    }
}

TEST_F(Sm2AgainstOpenssl, OpensslCiphertextsDecryptHere)
{
    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t len : lengths) {
            if (len == 0)
                continue;
            Bytes msg = rnd.bytes(len);
            Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(openssl_keys[i].get(), nullptr));
            ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
            size_t der_len = 0;
            ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), nullptr, &der_len, msg.data(), msg.size()));
            Bytes der(der_len);
            ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), der.data(), &der_len, msg.data(), msg.size()));
            der.resize(der_len);
            Bytes raw = DerToRaw(der);
            // After DerToRaw pads x and y, OpenSSL's ciphertext has the same 97 bytes of overhead.
            // Any other size means the conversion lost or added bytes.
            ASSERT_EQ(len + 97, raw.size());
            Bytes plain(len);
            EXPECT_EQ(len, EC_SM2_decrypt(keys[i].get(), raw.data(), raw.size(), plain.data(), EVP_sm3()))
                << "key " << i << " len " << len;
            EXPECT_EQ(msg, plain);
        }
    }
}

// One signature value has one encoding: the decoder takes DER only, the
// bytes as a whole, and agrees with OpenSSL on every case.
TEST(Sm2SigDer, OnlyTheDerEncodingIsRead)
{
    const struct {
        const char* what;
        const char* hex;
        bool taken;
    } cases[] = {
        {"canonical", "3008020200800202" "0102", true},
        {"canonical, r 0", "3007020100020201" "02", true},
        {"canonical, 33-byte r",
         "302702210080" "00000000000000000000000000000000000000000000000000000000000000" "02020102", true},
        {"r's pad dropped (negative)", "3007020180020201" "02", false},
        {"negative s", "300802020080020" "2ff01", false},
        {"extra 00 before r", "30090203000080020201" "02", false},
        {"extra 00 before s", "300902020080020300" "0102", false},
        {"r of 00 alone before 01", "30080202000102020102", false},
        {"empty r", "300602000202" "0102", false},
        {"trailing 00", "3008020200800202" "010200", false},
        {"trailing SEQUENCE", "3008020200800202" "01023000", false},
        {"outer length in long form", "308108020200800202" "0102", false},
        {"outer length with a leading 00", "30820008020200800202" "0102", false},
        {"r's length in long form", "300902810200800202" "0102", false},
        {"s's length in long form", "3009020200800281020102", false},
        {"indefinite length", "3080020200800202" "01020000", false},
        {"INTEGER constructed", "3008220200800202" "0102", false},
    };
    // Every case is judged twice, once by OpensslTakesDer and once by d2i_EC_SM2_SIG, so the two
    // must agree on each input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes der = FromHex(c.hex);
        EXPECT_EQ(c.taken, OpensslTakesDer(der));
        const unsigned char* p = der.data();
        Ptr<EC_SM2_SIG> sig(d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_EQ(c.taken, sig != nullptr);
        // a refusal leaves the input where it was
        EXPECT_EQ(c.taken ? der.data() + der.size() : der.data(), p);
        if (sig) {
            // Accepted bytes must re-encode to themselves, so each signature value has exactly one
            // accepted form.
            EXPECT_EQ(der, ToDer(sig.get()));
        }
    }
}

// Signatures OpenSSL made, written again in encodings other than DER: a
// dropped pad, an extra zero, a long-form length, bytes after the value.
// OpenSSL refuses each and so does the decoder here; the DER form verifies
// on both sides.
TEST_F(Sm2AgainstOpenssl, OtherEncodingsOfAValidSignatureAreRefused)
{
    // Counts the variants with a dropped 00 pad. Such a pad exists only when r or s has its top
    // bit set, so some rounds add none.
    int pads_dropped = 0;
    for (int round = 0; round < 12; round++) {
        const size_t k = static_cast<size_t>(round) % keys.size();
        Bytes msg = rnd.bytes(20);
        Bytes der = OpensslSign(openssl_keys[k].get(), msg);
        const unsigned char* p = der.data();
        Ptr<ECDSA_SIG> value(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(value);
        // r and s are turned back into INTEGER contents so that seq can rebuild the signature and
        // then alter one part of it.
        const Bytes r = IntContents(ECDSA_SIG_get0_r(value.get()));
        const Bytes s = IntContents(ECDSA_SIG_get0_s(value.get()));
        auto seq = [](const Bytes& rc, const Bytes& sc, int extra = 0) {
            Bytes body = Tlv(0x02, rc);
            Bytes second = Tlv(0x02, sc);
            body.insert(body.end(), second.begin(), second.end());
            return Tlv(0x30, body, extra);
        };
        // seq must first reproduce OpenSSL's bytes exactly; only then does each variant differ
        // from valid DER by the single change it names.
        ASSERT_EQ(der, seq(r, s));
        Ptr<EC_SM2_SIG> ours = FromDer(der);
        ASSERT_TRUE(ours);
        EXPECT_EQ(1, EC_SM2_verify(keys[k].get(), nullptr, msg.data(), msg.size(), ours.get(), EVP_sm3()));

        std::vector<std::pair<std::string, Bytes>> variants;
        for (int which = 0; which < 2; which++) {
            Bytes rc = r, sc = s;
            // c refers to the copy being altered: r when which is 0 and s when it is 1.
            Bytes& c = which == 0 ? rc : sc;
            const std::string name = which == 0 ? "r" : "s";
            // The extra 00 keeps the value but makes the encoding longer than minimal. It is
            // removed again before the next variant.
            c.insert(c.begin(), 0);
            variants.emplace_back(name + " with an extra 00", seq(rc, sc));
            c.erase(c.begin());
            // A leading 00 here is the sign pad. Dropping it leaves the top bit set, so the
            // INTEGER reads as negative; for example, 00 9A ... becomes 9A ....
            if (c[0] == 0) {
                c.erase(c.begin());
                variants.emplace_back(name + "'s pad dropped", seq(rc, sc));
                pads_dropped++;
            }
        }
        // extra 1 writes the outer length in long form with one needless zero byte: 30 82 00
        // followed by the body length.
        variants.emplace_back("outer long-form length", seq(r, s, 1));
        Bytes trailing = der;
        trailing.push_back(0);
        variants.emplace_back("trailing 00", trailing);

        for (const auto& v : variants) {
            SCOPED_TRACE(v.first);
            EXPECT_NE(1, OpensslVerify(openssl_keys[k].get(), msg, v.second));
            EXPECT_FALSE(OpensslTakesDer(v.second));
            EXPECT_EQ(nullptr, FromDer(v.second));
        }
    }
    // about half of all numbers need the pad; twelve signatures have some
    EXPECT_GT(pads_dropped, 0);
}

// Private numbers of every length sign and decrypt as their residue modulo
// n: short ones (read at the full width), those between n and 2^256
// (reduced there), and the longer and negative ones a key may be given
// (reduced by OpenSSL's division). OpenSSL checks the signatures with the
// residue's key and makes the ciphertexts for it.
TEST(Sm2PrivateNumbers, EveryLengthSignsAndDecryptsAsItsResidue)
{
    const char* order = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
    struct Case {
        const char* d;
        const char* residue;
    } cases[] = {
        {"1", "1"},
        {"010000000000000001", "010000000000000001"},  // 2^64 + 1
        {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",
         "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121"},  // n - 2
        {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54128", "5"},   // n + 5
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "10000000000000000000000008DFC2094DE39FAD4AC440BF6C62ABEDC"},  // 2^256 - 1
        {"01FFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFEE407BED6438C0A56A777E81273AA824B", "5"},  // 2n + 5
        {"-5", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D5411E"},  // n - 5
    };
    Ptr<BIGNUM> n = Hex(order);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bytes msg = FromText("signed with a number of any length");
    const Bytes secret = FromText("decrypted with it");
    for (const auto& c : cases) {
        Ptr<BIGNUM> d = Hex(c.d), residue = Hex(c.residue);
        Ptr<BIGNUM> check(BN_new());
        // BN_nnmod gives a residue in 0..n-1 even for negative input, so each table entry is
        // checked before use; for example, -5 maps to n - 5.
        ASSERT_EQ(1, BN_nnmod(check.get(), d.get(), n.get(), ctx.get()));
        ASSERT_EQ(0, BN_cmp(check.get(), residue.get())) << c.d;

        // The key is built from the residue so its public point is right, and then its private
        // number is replaced by the unreduced d. Signing and decrypting must therefore reduce d
        // themselves to match OpenSSL's key for the residue.
        Ptr<EC_KEY> key = Sm2Key(residue.get());
        ASSERT_EQ(1, EC_KEY_set_private_key(key.get(), d.get())) << c.d;
        Ptr<EVP_PKEY> theirs = OpensslSm2Key(residue.get());
        ASSERT_NE(nullptr, theirs);

        Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
        ASSERT_EQ(1, EC_SM2_sign(key.get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3())) << c.d;
        EXPECT_EQ(1, OpensslVerify(theirs.get(), msg, ToDer(sig.get()))) << c.d;

        Ptr<EVP_PKEY_CTX> ectx(EVP_PKEY_CTX_new(theirs.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ectx.get()));
        size_t der_len = 0;
        ASSERT_EQ(1, EVP_PKEY_encrypt(ectx.get(), nullptr, &der_len, secret.data(), secret.size()));
        Bytes der(der_len);
        ASSERT_EQ(1, EVP_PKEY_encrypt(ectx.get(), der.data(), &der_len, secret.data(), secret.size()));
        der.resize(der_len);
        Bytes raw = DerToRaw(der);
        Bytes plain(secret.size());
        EXPECT_EQ(secret.size(), EC_SM2_decrypt(key.get(), raw.data(), raw.size(), plain.data(), EVP_sm3())) << c.d;
        EXPECT_EQ(secret, plain) << c.d;
    }
}

}  // namespace
