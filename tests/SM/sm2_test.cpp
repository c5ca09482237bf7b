// SM2 core algorithms: the curve data block, the example values of
// GB/T 32918 on the recommended curve, signatures, identities, encryption,
// key checks and the small helpers.
#include "sm2_test_util.h"

#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>

#include "sm3.h"

namespace {

using namespace sm2test;
using smtest::FromHex;
using smtest::FromText;
using smtest::ToHex;

// GB/T 32918 example on the recommended curve.
const char* kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// kPubX and kPubY are the public point expected for kD (checked at 291), and kK is the fixed nonce
// fed to both the signature and the encryption example.
const char* kPubX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char* kPubY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";

// The group order in hex, compared with HexOf output at 225 and turned into n and n - 1 by the
// range and key tests.
const char* kOrderHex = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// ToHex may use either case, so both sides of the comparison at 291 go through this; the cast to
// unsigned char keeps toupper defined for bytes above 0x7F.
std::string Upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// EXPECT rather than ASSERT, so a failed signing still hands back the (unfilled) signature and the
// calling test goes on to report its own checks.
Ptr<EC_SM2_SIG> Sign(EC_KEY* key, const char* id, const Bytes& msg)
{
    Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
    EXPECT_EQ(1, EC_SM2_sign(key, id, msg.data(), msg.size(), sig.get(), EVP_sm3()));
    return sig;
}

// Returns the raw result, because tests tell apart 1 (valid), 0 (refused) and -1 (null signature,
// 431).
int Verify(EC_KEY* key, const char* id, const Bytes& msg, const EC_SM2_SIG* sig)
{
    return EC_SM2_verify(key, id, msg.data(), msg.size(), sig, EVP_sm3());
}

Bytes Encrypt(EC_KEY* key, const Bytes& plain)
{
    // 97 bytes of overhead: the 65-byte uncompressed point C1 and the 32-byte digest C3, as 544
    // also checks. On failure the returned count 0 leaves an empty vector, which 606 and 654 rely
    // on.
    Bytes out(plain.size() + 97);
    size_t n = EC_SM2_encrypt(key, plain.data(), plain.size(), out.data(), EVP_sm3());
    out.resize(n);
    return out;
}

size_t Decrypt(EC_KEY* key, const Bytes& cipher, Bytes& plain)
{
    // The buffer is as large as the whole ciphertext, more than any plaintext, and is filled with
    // 0xEE so 576 can see whether a refused decryption wrote anything; the return value is the
    // plaintext length.
    plain.assign(cipher.size(), 0xEE);
    return EC_SM2_decrypt(key, cipher.data(), cipher.size(), plain.data(), EVP_sm3());
}

// ---- curve data block ---------------------------------------------------

TEST(Sm2DataBlock, GroupIsTheRecommendedCurveWithGeneratorAndOrder)
{
    Ptr<EC_KEY> key(EC_KEY_new());
    // The key has no group yet; the data block exists anyway and carries the curve on its own.
    EC_SM2_DATA* data = EC_SM2_get_data(key.get());
    ASSERT_NE(nullptr, data);

    EC_GROUP* builtin = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, builtin);
    // EC_GROUP_cmp returns 0 when the groups are equal.
    EXPECT_EQ(0, EC_GROUP_cmp(data->group, builtin, nullptr));
    EC_GROUP_free(builtin);

    Ptr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
    ASSERT_EQ(1, EC_GROUP_get_curve(data->group, p.get(), a.get(), b.get(), nullptr));
    // The exported 32-byte curve constants must agree with what the group itself reports.
    EXPECT_EQ(Bytes(EC_SM2_p, EC_SM2_p + 32), Bytes32(p.get()));
    EXPECT_EQ(Bytes(EC_SM2_a, EC_SM2_a + 32), Bytes32(a.get()));
    EXPECT_EQ(Bytes(EC_SM2_b, EC_SM2_b + 32), Bytes32(b.get()));
    EXPECT_EQ(0, BN_cmp(p.get(), data->p));
    EXPECT_EQ(kOrderHex, HexOf(data->n));
    EXPECT_EQ(0, BN_cmp(data->n, EC_GROUP_get0_order(data->group)));
    // A cofactor of one means the order n counts every point of the curve.
    EXPECT_TRUE(BN_is_one(EC_GROUP_get0_cofactor(data->group)));
    EXPECT_EQ(0, EC_POINT_cmp(data->group, data->G, EC_GROUP_get0_generator(data->group), nullptr));

    Ptr<BIGNUM> gx(BN_new()), gy(BN_new());
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(data->group, data->G, gx.get(), gy.get(), nullptr));
    EXPECT_EQ(Bytes(EC_SM2_Gx, EC_SM2_Gx + 32), Bytes32(gx.get()));
    EXPECT_EQ(Bytes(EC_SM2_Gy, EC_SM2_Gy + 32), Bytes32(gy.get()));

    // the reason the group carries its order: OpenSSL refuses private keys
    // on a group without one
    Ptr<BIGNUM> d = Hex(kD);
    // The group must be set before the private number, since the private key is checked against
    // the group's order.
    EXPECT_EQ(1, EC_KEY_set_group(key.get(), data->group));
    EXPECT_EQ(1, EC_KEY_set_private_key(key.get(), d.get()));
}

TEST(Sm2DataBlock, MadeOnFirstUseAndRenewedForCopies)
{
    // A null key gets no block and fails the extended check instead of crashing.
    EXPECT_EQ(nullptr, EC_SM2_get_data(nullptr));
    EXPECT_EQ(0, EC_SM2_check_key_ex(nullptr));

    Ptr<EC_KEY> plain(EC_KEY_new());
    // A plain EC_KEY without group or flag passes, and repeated lookups return the same block, so
    // it is made once and then kept.
    EXPECT_EQ(1, EC_SM2_check_key_ex(plain.get()));
    EC_SM2_DATA* first = EC_SM2_get_data(plain.get());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, EC_SM2_get_data(plain.get()));

    // a copy has a block of its own and keeps the SM2 mark
    Ptr<BIGNUM> d = Hex(kD);
    Ptr<EC_KEY> key = Sm2Key(d.get());
    EC_SM2_DATA* orig = EC_SM2_get_data(key.get());
    // The copy must get a separate block holding an equal but distinct group, so freeing one key
    // never leaves the other pointing at freed curve data.
    Ptr<EC_KEY> copy(EC_KEY_dup(key.get()));
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(EC_KEY_get_flags(copy.get()) & EC_FLAG_SM2);
    EC_SM2_DATA* copied = EC_SM2_get_data(copy.get());
    ASSERT_NE(nullptr, copied);
    EXPECT_NE(orig, copied);
    EXPECT_NE(orig->group, copied->group);
    EXPECT_EQ(0, EC_GROUP_cmp(orig->group, copied->group, nullptr));

    // the copy works on after the original is gone
    key.reset();
    Bytes msg = FromText("after the original");
    Ptr<EC_SM2_SIG> sig = Sign(copy.get(), nullptr, msg);
    EXPECT_EQ(1, Verify(copy.get(), nullptr, msg, sig.get()));

    // a key without a block copies to a key that makes its own on first use
    Ptr<EC_KEY> bare(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    Ptr<EC_KEY> bare_copy(EC_KEY_dup(bare.get()));
    ASSERT_NE(nullptr, bare_copy);
    EXPECT_NE(nullptr, EC_SM2_get_data(bare_copy.get()));

    // copying onto a key that already had a block replaces it
    Ptr<EC_KEY> target = NewSm2Key();
    // target already had a block; after the copy it holds a new one, and it verifies a signature
    // made by copy, so the public key came across too.
    ASSERT_NE(nullptr, EC_KEY_copy(target.get(), copy.get()));
    EXPECT_NE(copied, EC_SM2_get_data(target.get()));
    EXPECT_EQ(1, Verify(target.get(), nullptr, msg, sig.get()));
}

// ---- example values -----------------------------------------------------

TEST(Sm2Example, IdentityDigestOfTheExample)
{
    Ptr<BIGNUM> d = Hex(kD);
    Ptr<EC_KEY> key = Sm2Key(d.get());
    // "04" is the uncompressed-point form byte that precedes x and y.
    EXPECT_EQ(Upper(std::string("04") + kPubX + kPubY), Upper(ToHex(PublicPoint(key.get()))));

    Bytes msg = FromText("message digest");
    // e for the default identity, from the public key and from d alike
    for (int use_public : {1, 0}) {
        for (const char* id : {static_cast<const char*>(nullptr), "1234567812345678"}) {
            BIGNUM* e = EC_SM2_HashIdMessage(key.get(), id, msg.data(), msg.size(), EVP_sm3(), use_public);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640", HexOf(e));
            BN_free(e);
        }
    }
}

TEST(Sm2Example, SignatureWithTheExampleNonce)
{
    Ptr<BIGNUM> d = Hex(kD);
    Ptr<EC_KEY> key = Sm2Key(d.get());
    Bytes msg = FromText("message digest");
    Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
    {
        // While rnd lives, the signing draws kK as its nonce; the braces end that before
        // verification.
        FixedRandom rnd({Bytes32(Hex(kK).get())});
        ASSERT_EQ(1, EC_SM2_sign(key.get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3()));
    }
    EXPECT_EQ("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3", HexOf(sig->r));
    EXPECT_EQ("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA", HexOf(sig->s));
    // The example signature must also pass this library's own verification.
    EXPECT_EQ(1, Verify(key.get(), nullptr, msg, sig.get()));
}

TEST(Sm2Example, EncryptionWithTheExampleNonce)
{
    Ptr<BIGNUM> d = Hex(kD);
    Ptr<EC_KEY> key = Sm2Key(d.get());
    Bytes msg = FromText("encryption standard");
    Bytes cipher;
    {
        // The same fixed nonce makes the ciphertext deterministic, so it can be compared byte for
        // byte below.
        FixedRandom rnd({Bytes32(Hex(kK).get())});
        cipher = Encrypt(key.get(), msg);
    }
    // 116 bytes in all: the 19-byte message plus 97.
    EXPECT_EQ("04"
              "04ebfc718e8d179862043226"
              "8e77feb6415e2ede0e073c0f4f640ecd2e149a73"
              "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0"
              "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766"
              "21886ca989ca9c7d58087307ca93092d651efa",
              ToHex(cipher));
    Bytes plain;
    // Decrypt's buffer is the ciphertext's size, so only the first msg.size() bytes are plaintext.
    ASSERT_EQ(msg.size(), Decrypt(key.get(), cipher, plain));
    plain.resize(msg.size());
    EXPECT_EQ(msg, plain);
}

// ---- signature and verification -----------------------------------------

TEST(Sm2Signature, IdentitiesAndMessagesMustMatch)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    const Bytes msg = FromText("the text to be signed");
    const char* other_id = "ALICE123@YAHOO.COM";
    // Null stands for the default identity on either side, while the empty string is an identity
    // of its own; a mismatch on either side must fail.
    struct Case {
        const char* sign_id;
        const char* verify_id;
        int want;
    } cases[] = {
        {nullptr, nullptr, 1},
        {nullptr, EC_SM2_DEFAULT_ID, 1},  // null means the default identity
        {EC_SM2_DEFAULT_ID, nullptr, 1},
        {other_id, other_id, 1},
        {nullptr, other_id, 0},
        {other_id, nullptr, 0},
        {"", "", 1},  // an empty identity is an identity of its own
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        // Each case signs afresh, so a failure points to that identity pair alone.
        Ptr<EC_SM2_SIG> sig = Sign(key.get(), c.sign_id, msg);
        EXPECT_EQ(c.want, Verify(key.get(), c.verify_id, msg, sig.get()))
            << (c.sign_id ? c.sign_id : "(null)") << " / " << (c.verify_id ? c.verify_id : "(null)");
    }

    Ptr<EC_SM2_SIG> sig = Sign(key.get(), nullptr, msg);
    Bytes changed = msg;
    // Flipping one bit of the first byte changes e, so the signature no longer fits.
    changed.at(0) ^= 1;
    EXPECT_EQ(0, Verify(key.get(), nullptr, changed, sig.get()));
    Ptr<BIGNUM> other = RandomScalar();
    Ptr<EC_KEY> other_key = Sm2Key(other.get());
    EXPECT_EQ(0, Verify(other_key.get(), nullptr, msg, sig.get()));

    // an empty message signs and verifies like any other
    Ptr<EC_SM2_SIG> empty = Sign(key.get(), nullptr, Bytes());
    EXPECT_EQ(1, Verify(key.get(), nullptr, Bytes(), empty.get()));
}

TEST(Sm2Signature, KeyHoldingOnlyThePrivateNumberSigns)
{
    Ptr<BIGNUM> d = RandomScalar();
    // signer holds only d and verifier only the public point, so signing must find the public
    // point for Z from d alone.
    Ptr<EC_KEY> signer = Sm2Key(d.get(), true, false);
    Ptr<EC_KEY> verifier = Sm2Key(d.get(), false, true);
    Bytes msg = FromText("signed without a stored public key");
    Ptr<EC_SM2_SIG> sig = Sign(signer.get(), nullptr, msg);
    EXPECT_EQ(1, Verify(verifier.get(), nullptr, msg, sig.get()));

    // a stored public key that does not belong to d is not used for Z
    Ptr<BIGNUM> other = RandomScalar();
    Ptr<EC_KEY> mixed = Sm2Key(other.get(), false, true);
    // mixed stores another key's public point beside d; the signature still verifies under d's
    // public point, so Z is built from the point that belongs to d.
    ASSERT_EQ(1, EC_KEY_set_private_key(mixed.get(), d.get()));
    Ptr<EC_SM2_SIG> sig2 = Sign(mixed.get(), nullptr, msg);
    EXPECT_EQ(1, Verify(verifier.get(), nullptr, msg, sig2.get()));

    // no private number: no signature; no public key: nothing verifies
    Ptr<EC_SM2_SIG> none(EC_SM2_SIG_new());
    // EXPECT_NE(1, ...) accepts any failure code, not just 0.
    EXPECT_NE(1, EC_SM2_sign(verifier.get(), nullptr, msg.data(), msg.size(), none.get(), EVP_sm3()));
    EXPECT_EQ(0, Verify(signer.get(), nullptr, msg, sig.get()));
    // A null output signature and a null digest are refused as well.
    EXPECT_NE(1, EC_SM2_sign(signer.get(), nullptr, msg.data(), msg.size(), nullptr, EVP_sm3()));
    EXPECT_NE(1, EC_SM2_sign(signer.get(), nullptr, msg.data(), msg.size(), none.get(), nullptr));
}

TEST(Sm2Signature, PrivateNumbersWithoutASignatureFail)
{
    // d = 0 has no public point, d = n - 1 makes 1 + d non-invertible
    Bytes msg = FromText("m");
    Ptr<BIGNUM> n_minus_1 = Hex(kOrderHex);
    BN_sub_word(n_minus_1.get(), 1);
    Ptr<BIGNUM> zero(BN_new());
    BN_zero(zero.get());
    // The casts give the braced list one element type, so the range-for can deduce it.
    for (const BIGNUM* d : {static_cast<const BIGNUM*>(zero.get()), static_cast<const BIGNUM*>(n_minus_1.get())}) {
        Ptr<EC_KEY> key = NewSm2Key();
        // OpenSSL accepts both values as private keys, so any refusal comes from EC_SM2_sign.
        ASSERT_EQ(1, EC_KEY_set_private_key(key.get(), d));
        Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
        EXPECT_NE(1, EC_SM2_sign(key.get(), nullptr, msg.data(), msg.size(), sig.get(), EVP_sm3())) << HexOf(d);
    }
}

TEST(Sm2Signature, ValuesOutsideOneToNMinusOneAreRefused)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    Bytes msg = FromText("range");
    Ptr<EC_SM2_SIG> good = Sign(key.get(), nullptr, msg);
    ASSERT_EQ(1, Verify(key.get(), nullptr, msg, good.get()));
    // A null signature gives -1, apart from the 0 of a signature that does not verify.
    EXPECT_EQ(-1, Verify(key.get(), nullptr, msg, nullptr));

    Ptr<BIGNUM> n = Hex(kOrderHex);
    enum Which { R, S };
    struct Case {
        Which which;
        const char* what;
    } cases[] = {{R, "zero"}, {S, "zero"}, {R, "n"}, {S, "n"}, {R, "negative"}, {S, "negative"}, {R, "plus n"},
                 {S, "plus n"}};
    for (const auto& c : cases) {
        Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
        // EC_SM2_SIG_new allocates r and s (773 asserts that), so BN_copy has targets to copy
        // into.
        BN_copy(sig->r, good->r);
        BN_copy(sig->s, good->s);
        // Only one component of a copy of the good signature is changed per case. "plus n" gives a
        // value in [n, 2n) that is congruent to the good one yet must still be refused, and
        // "negative" only flips the sign.
        BIGNUM* v = c.which == R ? sig->r : sig->s;
        std::string what = c.what;
        if (what == "zero")
            BN_zero(v);
        else if (what == "n")
            BN_copy(v, n.get());
        else if (what == "negative")
            BN_set_negative(v, 1);
        else
            BN_add(v, v, n.get());
        EXPECT_EQ(0, Verify(key.get(), nullptr, msg, sig.get())) << (c.which == R ? "r " : "s ") << what;
    }
    // the signature object is read only
    Ptr<EC_SM2_SIG> copy(EC_SM2_SIG_new());
    // The copy is taken before a failing verification, to show that verify leaves the r and s it
    // was given unchanged.
    BN_copy(copy->r, good->r);
    BN_copy(copy->s, good->s);
    Verify(key.get(), nullptr, FromText("other"), good.get());
    EXPECT_EQ(0, BN_cmp(copy->r, good->r));
    EXPECT_EQ(0, BN_cmp(copy->s, good->s));
}

TEST(Sm2Signature, IdentityLengthIsTakenModulo8192)
{
    // Z = H(ENTL || id || a || b || Gx || Gy || x || y), e = H(Z || M),
    // recomputed with OpenSSL's SM3
    Ptr<EVP_MD> sm3 = OpensslSm3();
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    Bytes pub = PublicPoint(key.get());
    // Drops the form byte, leaving x followed by y, 64 bytes.
    Bytes xy(pub.begin() + 1, pub.end());
    Bytes curve = Cat({Bytes(EC_SM2_a, EC_SM2_a + 32), Bytes(EC_SM2_b, EC_SM2_b + 32),
                       Bytes(EC_SM2_Gx, EC_SM2_Gx + 32), Bytes(EC_SM2_Gy, EC_SM2_Gy + 32)});
    Bytes msg = FromText("identity length");
    // ENTL is the identity length in bits as two big-endian bytes, kept mod 65536. For example, 16
    // bytes is 128 bits, 0x0080; 8191 bytes is 65528 bits, 0xFFF8; 8192 bytes is 65536 bits,
    // 0x0000; and 8193 bytes is 65544 bits, which becomes 8, 0x0008.
    struct Case {
        size_t id_len;
        Bytes entl;
    } cases[] = {{16, {0x00, 0x80}}, {0, {0x00, 0x00}}, {8191, {0xFF, 0xF8}}, {8192, {0x00, 0x00}},
                 {8193, {0x00, 0x08}}};
    for (const auto& c : cases) {
        std::string id(c.id_len, 'A');
        // Z and e are computed independently with OpenSSL's SM3, so the library's e is checked
        // against an outside reference.
        Bytes z = Digest(sm3.get(), Cat({c.entl, FromText(id), curve, xy}));
        Bytes e = Digest(sm3.get(), Cat({z, msg}));
        BIGNUM* got = EC_SM2_HashIdMessage(key.get(), id.c_str(), msg.data(), msg.size(), EVP_sm3(), 1);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(ToHex(e), ToHex(Bytes32(got))) << c.id_len;
        BN_free(got);
    }
    std::string long_id(8192, 'A');
    Ptr<EC_SM2_SIG> sig = Sign(key.get(), long_id.c_str(), msg);
    EXPECT_EQ(1, Verify(key.get(), long_id.c_str(), msg, sig.get()));
    // The 8192-byte identity and the empty one share ENTL 0x0000, but the identity bytes
    // themselves go into Z, so verification must still fail.
    EXPECT_EQ(0, Verify(key.get(), "", msg, sig.get()));  // same ENTL, different identity
}

TEST(Sm2Signature, IdentityDigestFailures)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> pub_only = Sm2Key(d.get(), false, true);
    Ptr<EC_KEY> priv_only = Sm2Key(d.get(), true, false);
    Bytes msg = FromText("m");
    // Refused cases: a null key, a null digest, asking for d on a public-only key, asking for the
    // public point on a private-only key, and a null message with a nonzero length.
    EXPECT_EQ(nullptr, EC_SM2_HashIdMessage(nullptr, nullptr, msg.data(), msg.size(), EVP_sm3(), 1));
    EXPECT_EQ(nullptr, EC_SM2_HashIdMessage(pub_only.get(), nullptr, msg.data(), msg.size(), nullptr, 1));
    EXPECT_EQ(nullptr, EC_SM2_HashIdMessage(pub_only.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), 0));
    EXPECT_EQ(nullptr, EC_SM2_HashIdMessage(priv_only.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), 1));
    EXPECT_EQ(nullptr, EC_SM2_HashIdMessage(pub_only.get(), nullptr, nullptr, 5, EVP_sm3(), 1));
}

// ---- key derivation -----------------------------------------------------

TEST(Sm2Kdf, BlocksOfTheDigestOverZAndACounter)
{
    Ptr<EVP_MD> sm3 = OpensslSm3();
    // z is arbitrary input; only its bytes matter to the key derivation.
    Bytes z = FromText("shared secret bits x2 || y2 ....................................");
    Bytes stream;
    // The counter starts at 1 and is written as four big-endian bytes; four 32-byte blocks give
    // 128 bytes, enough for the largest klen tried.
    for (uint32_t ct = 1; ct <= 4; ct++) {
        Bytes ctb = {static_cast<unsigned char>(ct >> 24), static_cast<unsigned char>(ct >> 16),
                     static_cast<unsigned char>(ct >> 8), static_cast<unsigned char>(ct)};
        Bytes block = Digest(sm3.get(), Cat({z, ctb}));
        stream.insert(stream.end(), block.begin(), block.end());
    }
    for (size_t klen : {0, 1, 31, 32, 33, 64, 100, 128}) {
        // One spare byte set to 0xAA catches any write past klen.
        Bytes out(klen + 1, 0xAA);
        ASSERT_EQ(1, KDF(z.data(), z.size(), klen, out.data(), EVP_sm3())) << klen;
        EXPECT_EQ(ToHex(Bytes(stream.begin(), stream.begin() + klen)), ToHex(Bytes(out.begin(), out.end() - 1)));
        EXPECT_EQ(0xAA, out.back()) << "wrote past " << klen;
    }
    unsigned char b[4];
    // A zero length with a null output succeeds, while a nonzero length with a null output or a
    // null digest fails.
    EXPECT_EQ(1, KDF(z.data(), z.size(), 0, nullptr, EVP_sm3()));
    EXPECT_EQ(0, KDF(z.data(), z.size(), 4, b, nullptr));
    EXPECT_EQ(0, KDF(z.data(), z.size(), 4, nullptr, EVP_sm3()));
}

// ---- encryption and decryption --------------------------------------------

TEST(Sm2Encryption, RoundTripsAndSizes)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    // A fixed seed makes the messages the same on every run.
    smtest::Random rnd(32918);
    for (size_t len : {1, 2, 31, 32, 33, 64, 65, 1000}) {
        Bytes msg = rnd.bytes(len);
        // A null output turns the call into a size query: it returns len + 97 without encrypting.
        EXPECT_EQ(len + 97, EC_SM2_encrypt(key.get(), msg.data(), len, nullptr, EVP_sm3()));
        Bytes cipher = Encrypt(key.get(), msg);
        ASSERT_EQ(len + 97, cipher.size());
        EXPECT_EQ(0x04, cipher[0]);
        // With a null output, decryption reports the plaintext length, len.
        EXPECT_EQ(len, EC_SM2_decrypt(key.get(), cipher.data(), cipher.size(), nullptr, EVP_sm3()));
        Bytes plain;
        ASSERT_EQ(len, Decrypt(key.get(), cipher, plain)) << len;
        plain.resize(len);
        EXPECT_EQ(msg, plain);
        // a second encryption draws a new k
        EXPECT_NE(cipher, Encrypt(key.get(), msg));
    }

    // the empty plaintext: the size query answers, encryption refuses
    EXPECT_EQ(97u, EC_SM2_encrypt(key.get(), nullptr, 0, nullptr, EVP_sm3()));
    unsigned char out[128];
    // Input and output share one buffer here; the empty plaintext is refused with 0, and the next
    // call refuses a null digest.
    EXPECT_EQ(0u, EC_SM2_encrypt(key.get(), out, 0, out, EVP_sm3()));
    EXPECT_EQ(0u, EC_SM2_encrypt(key.get(), out, 1, out, nullptr));
}

TEST(Sm2Encryption, AnyChangedByteIsRefused)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    // 20 bytes of text plus 97 bytes of overhead gives 117.
    Bytes msg = FromText("twenty bytes of text");
    Bytes cipher = Encrypt(key.get(), msg);
    ASSERT_EQ(117u, cipher.size());
    // Flipping the low bit of each byte in turn touches C1, C3 and C2. Every change must be
    // refused, and the 0xEE fill must survive, so nothing is written before the check.
    for (size_t i = 0; i < cipher.size(); i++) {
        Bytes bad = cipher;
        bad[i] ^= 0x01;
        Bytes plain;
        EXPECT_EQ(0u, Decrypt(key.get(), bad, plain)) << "byte " << i;
        EXPECT_EQ(Bytes(bad.size(), 0xEE), plain) << "output written for byte " << i;
    }
    // C1 must be an uncompressed point: any other form byte is refused, the
    // hybrid forms (06 or 07 with y's parity, which OpenSSL decodes) too
    for (unsigned char form : {0x00, 0x02, 0x03, 0x06, 0x07}) {
        Bytes other_form = cipher;
        other_form[0] = form;
        Bytes plain;
        EXPECT_EQ(0u, Decrypt(key.get(), other_form, plain)) << "form " << int(form);
    }
}

TEST(Sm2Encryption, ShortCiphertextsAndMissingKeys)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    // One byte of plaintext gives 1 + 97 = 98 bytes of ciphertext.
    Bytes one = Encrypt(key.get(), Bytes{0x5A});
    ASSERT_EQ(98u, one.size());

    Bytes plain;
    // The first 97 bytes are C1 (65) and C3 (32), so C2 is empty; with 96 bytes even C3 is cut
    // short. Both are refused, in the size query as well.
    Bytes empty_c2(one.begin(), one.begin() + 97);  // C1 and C3 only
    EXPECT_EQ(0u, EC_SM2_decrypt(key.get(), empty_c2.data(), empty_c2.size(), nullptr, EVP_sm3()));
    EXPECT_EQ(0u, Decrypt(key.get(), empty_c2, plain));
    Bytes short_c3(one.begin(), one.begin() + 96);
    EXPECT_EQ(0u, EC_SM2_decrypt(key.get(), short_c3.data(), short_c3.size(), nullptr, EVP_sm3()));
    EXPECT_EQ(0u, Decrypt(key.get(), short_c3, plain));

    Ptr<EC_KEY> pub_only = Sm2Key(d.get(), false, true);
    Ptr<EC_KEY> priv_only = Sm2Key(d.get(), true, false);
    // Decryption needs d and encryption needs the public point, so each single-part key fails the
    // other way.
    EXPECT_EQ(0u, Decrypt(pub_only.get(), one, plain));
    EXPECT_EQ(0u, Encrypt(priv_only.get(), Bytes{1, 2, 3}).size());
    EXPECT_EQ(0u, Decrypt(nullptr, one, plain));
    EXPECT_EQ(0u, EC_SM2_decrypt(key.get(), one.data(), one.size(), plain.data(), nullptr));
    // plain was resized by the earlier Decrypt calls to the ciphertext's size, so plain[0] exists.
    ASSERT_EQ(1u, Decrypt(key.get(), one, plain));
    EXPECT_EQ(0x5A, plain[0]);
}

// ---- keys -----------------------------------------------------------------

TEST(Sm2Keys, CheckKeyAcceptsOnlyCurvePoints)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> good = Sm2Key(d.get());
    EXPECT_EQ(1, EC_SM2_check_key(good.get()));
    EXPECT_EQ(0, EC_SM2_check_key(nullptr));
    Ptr<EC_KEY> no_pub = Sm2Key(d.get(), true, false);
    // A key with only a private number fails, since there is no point to check.
    EXPECT_EQ(0, EC_SM2_check_key(no_pub.get()));

    // public points set without OpenSSL's own curve check
    const EC_GROUP* group = EC_KEY_get0_group(good.get());
    Ptr<BIGNUM> x(BN_new()), y(BN_new());
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(good.get()), x.get(), y.get(),
                                                 nullptr));
    // Adding 1 to y moves the point off the curve; the next two cases put a coordinate equal to p,
    // out of the field's range [0, p).
    Ptr<BIGNUM> y1(BN_dup(y.get()));
    BN_add_word(y1.get(), 1);
    Ptr<BIGNUM> p(BN_bin2bn(EC_SM2_p, 32, nullptr));
    Ptr<BIGNUM> zero(BN_new());
    BN_zero(zero.get());
    struct Case {
        const char* what;
        const BIGNUM* x;
        const BIGNUM* y;
        // z is the Jacobian Z coordinate: with Z = 1 the coordinates equal the affine x and y, and
        // Z = 0 is the point at infinity.
        const BIGNUM* z;
    } cases[] = {
        {"off the curve", x.get(), y1.get(), BN_value_one()},
        {"x equal to p", p.get(), y.get(), BN_value_one()},
        {"y equal to p", x.get(), p.get(), BN_value_one()},
        {"at infinity", x.get(), y.get(), zero.get()},
    };
    for (const auto& c : cases) {
        Ptr<EC_KEY> key = NewSm2Key();
        Ptr<EC_POINT> q(EC_POINT_new(group));
        ASSERT_EQ(1, EC_POINT_set_Jprojective_coordinates_GFp(group, q.get(), c.x, c.y, c.z, nullptr)) << c.what;
        // OpenSSL stores the point as given, so the refusal must come from EC_SM2_check_key.
        ASSERT_EQ(1, EC_KEY_set_public_key(key.get(), q.get())) << c.what;
        EXPECT_EQ(0, EC_SM2_check_key(key.get())) << c.what;
        // and such a key neither verifies nor encrypts
        Ptr<EC_SM2_SIG> sig = Sign(good.get(), nullptr, FromText("x"));
        EXPECT_EQ(0, Verify(key.get(), nullptr, FromText("x"), sig.get())) << c.what;
        EXPECT_EQ(0u, Encrypt(key.get(), FromText("x")).size()) << c.what;
    }

    // a point of another curve
    Ptr<EC_KEY> p256(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_EQ(1, EC_KEY_generate_key(p256.get()));
    // A valid P-256 key is still not a point of the SM2 curve.
    EXPECT_EQ(0, EC_SM2_check_key(p256.get()));
}

TEST(Sm2Keys, GenerateOnlyIntoAnEmptyKey)
{
    Ptr<EC_KEY> key = NewSm2Key();
    ASSERT_EQ(1, EC_SM2_generate_key(key.get()));
    EXPECT_EQ(1, EC_SM2_check_key(key.get()));
    const BIGNUM* d = EC_KEY_get0_private_key(key.get());
    ASSERT_NE(nullptr, d);
    EXPECT_FALSE(BN_is_zero(d));
    // The generated d is in [1, n - 1].
    EXPECT_LT(BN_cmp(d, Hex(kOrderHex).get()), 0);
    // d*G is the stored public key
    Ptr<EC_KEY> again = Sm2Key(d);
    EXPECT_EQ(0, EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                              EC_KEY_get0_public_key(again.get()), nullptr));
    Bytes msg = FromText("generated");
    Ptr<EC_SM2_SIG> sig = Sign(key.get(), nullptr, msg);
    EXPECT_EQ(1, Verify(key.get(), nullptr, msg, sig.get()));

    // two keys differ; a key holding either part is left alone
    Ptr<EC_KEY> second = NewSm2Key();
    ASSERT_EQ(1, EC_SM2_generate_key(second.get()));
    EXPECT_NE(0, BN_cmp(d, EC_KEY_get0_private_key(second.get())));
    Ptr<BIGNUM> dd = RandomScalar();
    Ptr<EC_KEY> pub_only = Sm2Key(dd.get(), false, true);
    Ptr<EC_KEY> priv_only = Sm2Key(dd.get(), true, false);
    // A key that already holds both parts, either part alone, a null key or a key without a group
    // is refused, and priv_only's d is left as it was.
    EXPECT_EQ(0, EC_SM2_generate_key(key.get()));
    EXPECT_EQ(0, EC_SM2_generate_key(pub_only.get()));
    EXPECT_EQ(0, EC_SM2_generate_key(priv_only.get()));
    EXPECT_EQ(0, BN_cmp(dd.get(), EC_KEY_get0_private_key(priv_only.get())));
    EXPECT_EQ(0, EC_SM2_generate_key(nullptr));
    Ptr<EC_KEY> no_group(EC_KEY_new());
    EXPECT_EQ(0, EC_SM2_generate_key(no_group.get()));
}

// ---- certificate pre-data -------------------------------------------------

// A certificate carrying the given public-key bit string under id-ecPublicKey.
Ptr<X509> CertWithKeyBits(const Bytes& bits)
{
    // The certificate carries only the public key: the algorithm is id-ecPublicKey with the SM2
    // curve as parameter. The bits are copied into an OPENSSL_malloc buffer because set0 takes
    // ownership of it, and it is freed with the certificate.
    Ptr<X509> cert(X509_new());
    X509_PUBKEY* pk = X509_get_X509_PUBKEY(cert.get());
    unsigned char* enc = static_cast<unsigned char*>(OPENSSL_malloc(bits.size()));
    memcpy(enc, bits.data(), bits.size());
    EXPECT_EQ(1, X509_PUBKEY_set0_param(pk, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                        OBJ_nid2obj(NID_sm2), enc, static_cast<int>(bits.size())));
    return cert;
}

TEST(Sm2PreData, ZOfTheCertificateKeyFollowedByTheMessage)
{
    Ptr<BIGNUM> d = RandomScalar();
    Ptr<EC_KEY> key = Sm2Key(d.get());
    Bytes pub = PublicPoint(key.get());
    Ptr<X509> cert = CertWithKeyBits(pub);
    Bytes msg = FromText("message for the device");

    for (const char* id : {static_cast<const char*>(nullptr), "ALICE123@YAHOO.COM"}) {
        // The pre-data is Z (32 bytes) followed by the message.
        Bytes out(32 + msg.size());
        ASSERT_EQ(1, EC_SM2_HashIdMessage_PreData(cert.get(), id, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                                  static_cast<int>(out.size())));
        EXPECT_EQ(msg, Bytes(out.begin() + 32, out.end()));
        // hashing the pre-data gives e
        Ptr<BIGNUM> e(EC_SM2_HashIdMessage(key.get(), id, msg.data(), msg.size(), EVP_sm3(), 1));
        Bytes e_bytes(32);
        unsigned int len = 0;
        // Hashing Z || M with SM3 gives e, so the first 32 bytes must be the Z of this key and
        // identity.
        EVP_Digest(out.data(), out.size(), e_bytes.data(), &len, EVP_sm3(), nullptr);
        EXPECT_EQ(ToHex(Bytes32(e.get())), ToHex(e_bytes));
    }

    Bytes out(32 + msg.size());
    int cap = static_cast<int>(out.size());
    // A buffer one byte short, a null buffer, a null certificate and a negative capacity are each
    // refused with 0.
    EXPECT_EQ(0, EC_SM2_HashIdMessage_PreData(cert.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                              cap - 1));
    EXPECT_EQ(0, EC_SM2_HashIdMessage_PreData(cert.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), nullptr,
                                              cap));
    EXPECT_EQ(0, EC_SM2_HashIdMessage_PreData(nullptr, nullptr, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                              cap));
    EXPECT_EQ(0, EC_SM2_HashIdMessage_PreData(cert.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                              -1));

    // The key as EC_KEY_from_X509 reads it: a compressed point is the same
    // key; a point off the curve, a point with extra bytes or another form
    // byte is no SM2 key.
    Bytes compressed(pub.begin(), pub.begin() + 33);
    // The compressed form byte is 0x02 or 0x03, taken from the parity of y's last byte, pub[64].
    compressed[0] = static_cast<unsigned char>(0x02 | (pub[64] & 1));
    Bytes expected(32 + msg.size()), got(32 + msg.size());
    ASSERT_EQ(1, EC_SM2_HashIdMessage_PreData(cert.get(), nullptr, msg.data(), msg.size(), EVP_sm3(),
                                              expected.data(), cap));
    ASSERT_EQ(1, EC_SM2_HashIdMessage_PreData(CertWithKeyBits(compressed).get(), nullptr, msg.data(), msg.size(),
                                              EVP_sm3(), got.data(), cap));
    EXPECT_EQ(expected, got);
    Bytes off_curve = pub;
    off_curve[64] ^= 1;
    // The point (0, 0) in uncompressed form.
    Bytes zeros(65, 0);
    zeros[0] = 0x04;
    Bytes longer = pub;
    longer.push_back(0);
    Bytes form05 = pub;
    form05[0] = 0x05;
    for (const Bytes* bits : {&off_curve, &zeros, &longer, &form05}) {
        Ptr<X509> bad = CertWithKeyBits(*bits);
        EXPECT_EQ(0, EC_SM2_HashIdMessage_PreData(bad.get(), nullptr, msg.data(), msg.size(), EVP_sm3(),
                                                  out.data(), cap));
    }
}

// ---- signature value and helpers ------------------------------------------

TEST(Sm2SigValue, DerSequenceOfTwoIntegers)
{
    Ptr<EC_SM2_SIG> sig(EC_SM2_SIG_new());
    ASSERT_NE(nullptr, sig->r);
    ASSERT_NE(nullptr, sig->s);
    // 0x80 has its high bit set, so DER needs a 00 byte in front to keep the integer positive.
    BN_hex2bn(&sig->r, "80");  // needs a leading zero byte in DER
    BN_hex2bn(&sig->s, "0102");
    // 30 08, then 02 02 00 80, then 02 02 01 02: 2 + 4 + 4 = 10 bytes.
    EXPECT_EQ(10, i2d_EC_SM2_SIG(sig.get(), nullptr));
    unsigned char buf[16];
    unsigned char* p = buf;
    ASSERT_EQ(10, i2d_EC_SM2_SIG(sig.get(), &p));
    // i2d advances the caller's pointer past what it wrote.
    EXPECT_EQ(buf + 10, p);
    EXPECT_EQ("3008020200800202" "0102", ToHex(buf, 10));

    const unsigned char* in = buf;
    EC_SM2_SIG* back = d2i_EC_SM2_SIG(nullptr, &in, 10);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(buf + 10, in);
    EXPECT_EQ(0, BN_cmp(sig->r, back->r));
    EXPECT_EQ(0, BN_cmp(sig->s, back->s));
    EC_SM2_SIG_free(back);

    // truncated, extra element, wrong outer tag
    for (const std::string& bad : {std::string("300802020080020201"), std::string("300b020200800202010202000a"),
                                   std::string("3108020200800202" "0102"), std::string("")}) {
        Bytes der = FromHex(bad);
        const unsigned char* q = der.data();
        EXPECT_EQ(nullptr, d2i_EC_SM2_SIG(nullptr, &q, static_cast<long>(der.size()))) << bad;
    }
    // Freeing null must be harmless.
    EC_SM2_SIG_free(nullptr);
}

// d2i into a value the caller holds fills that value; a refused encoding
// leaves it as it was. A negative number is not written, since the DER
// encoding of a signature has none.
TEST(Sm2SigValue, GivenValueIsFilledOrLeftAlone)
{
    Ptr<EC_SM2_SIG> held(EC_SM2_SIG_new());
    BN_set_word(held->r, 5);
    BN_set_word(held->s, 6);
    EC_SM2_SIG* target = held.get();

    Bytes good = FromHex("3008020200800202" "0102");
    const unsigned char* in = good.data();
    // Given a held value, d2i returns that same pointer, fills it, and advances in past the
    // encoding.
    EXPECT_EQ(held.get(), d2i_EC_SM2_SIG(&target, &in, static_cast<long>(good.size())));
    EXPECT_EQ(held.get(), target);
    EXPECT_EQ(good.data() + good.size(), in);
    EXPECT_EQ("80", HexOf(held->r));
    EXPECT_EQ("0102", HexOf(held->s));

    // 02 01 80 is the DER integer -128, so r would be negative; the decode is refused, in is not
    // moved, and held keeps its earlier values.
    Bytes padless = FromHex("3007020180020201" "02");
    in = padless.data();
    EXPECT_EQ(nullptr, d2i_EC_SM2_SIG(&target, &in, static_cast<long>(padless.size())));
    EXPECT_EQ(held.get(), target);
    EXPECT_EQ(padless.data(), in);
    EXPECT_EQ("80", HexOf(held->r));
    EXPECT_EQ("0102", HexOf(held->s));

    // a new value through a null slot
    EC_SM2_SIG* fresh = nullptr;
    in = good.data();
    EXPECT_NE(nullptr, d2i_EC_SM2_SIG(&fresh, &in, static_cast<long>(good.size())));
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ("80", HexOf(fresh->r));
    EC_SM2_SIG_free(fresh);

    // A negative r or s makes i2d return a negative value for both the size query and the write,
    // and out does not move.
    BN_set_negative(held->r, 1);
    unsigned char buf[16];
    unsigned char* out = buf;
    EXPECT_GT(0, i2d_EC_SM2_SIG(held.get(), nullptr));
    EXPECT_GT(0, i2d_EC_SM2_SIG(held.get(), &out));
    EXPECT_EQ(buf, out);
    BN_set_negative(held->r, 0);
    BN_set_negative(held->s, 1);
    EXPECT_GT(0, i2d_EC_SM2_SIG(held.get(), nullptr));
    EXPECT_GT(0, i2d_EC_SM2_SIG(nullptr, nullptr));
}

TEST(Sm2Helpers, BnToFixedWidthAndZeroTest)
{
    // ret is the byte length of the number (5 for the 5-byte value, 0 for zero), and buf is what
    // the first len bytes must hold. A shorter number is left-padded with zeros, as with 0102 in 4
    // bytes.
    struct Case {
        const char* hex;
        int len;
        int ret;
        const char* buf;
    } cases[] = {
        {"0102", 4, 2, "00000102"},
        {"01020304", 4, 4, "01020304"},
        {"0102030405", 4, 5, "00000000"},  // too long: nothing written
        {"0", 3, 0, "000000"},
    };
    for (const auto& c : cases) {
        Ptr<BIGNUM> bn = Hex(c.hex);
        unsigned char buf[8];
        memset(buf, 0xCC, sizeof(buf));
        EXPECT_EQ(c.ret, Vl_bn2bin(bn.get(), buf, c.len)) << c.hex;
        EXPECT_EQ(c.buf, ToHex(buf, static_cast<size_t>(c.len))) << c.hex;
        // The byte just after len keeps its 0xCC fill, so nothing is written past len.
        EXPECT_EQ(0xCC, buf[c.len]) << c.hex;
    }

    const unsigned char zeros[5] = {0, 0, 0, 0, 0};
    const unsigned char last[5] = {0, 0, 0, 0, 1};
    EXPECT_EQ(1, IsArrayZero(zeros, 5));
    EXPECT_EQ(0, IsArrayZero(last, 5));
    // Only the first len bytes are looked at, so last tests as zero over 4 bytes; a zero length
    // counts as zero even with a null pointer.
    EXPECT_EQ(1, IsArrayZero(last, 4));
    EXPECT_EQ(1, IsArrayZero(last, 0));
    EXPECT_EQ(1, IsArrayZero(nullptr, 0));
}

}  // namespace
