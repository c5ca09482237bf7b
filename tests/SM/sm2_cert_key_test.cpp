// A certificate's SM2 key against OpenSSL 3's own reading of the same
// certificate: each key encoding is written by hand into a certificate, a
// signature is made by the point's real key with OpenSSL's SM2, and the SM2
// library's reader and signature checks must come to OpenSSL's verdict.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <gtest/gtest.h>

#include <openssl/param_build.h>

#include "sm2_evp_fixture.h"
#include "sm2_p7.h"

namespace {

using namespace sm2evp;
using smtest::FromHex;
using smtest::FromText;
using smtest::ToHex;

// ---- DER by hand -----------------------------------------------------------

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    // The length goes in DER's shortest form: below 0x80 as one byte, below 0x100 as 0x81 and one
    // byte, otherwise as 0x82 and two bytes. For example, 200 bytes of content give the header
    // tag, 0x81, 0xC8.
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given, with no header of its own.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Wraps the joined parts as one DER SEQUENCE (tag 0x30).
Bytes Seq(std::initializer_list<Bytes> parts)
{
    return Tlv(0x30, Cat(parts));
}

// Each constant is a whole DER element, tag and length included, so it can be placed straight into
// a SEQUENCE with Cat or Seq.
const Bytes kEcPublicKey = FromHex("06072a8648ce3d0201");       // 1.2.840.10045.2.1
const Bytes kSm2 = FromHex("06082a811ccf5501822d");             // 1.2.156.10197.1.301
const Bytes kP256 = FromHex("06082a8648ce3d030107");            // 1.2.840.10045.3.1.7
const Bytes kEcdsaSha256 = FromHex("06082a8648ce3d040302");     // 1.2.840.10045.4.3.2
const Bytes kNull = FromHex("0500");

// Explicit ECParameters of a group, with a seed when seeded.
Bytes ExplicitParams(const EC_GROUP* group, bool seeded = false)
{
    // The group is duplicated so that setting the explicit flag and the seed leaves the caller's
    // group unchanged. With the flag set, i2d writes the full curve parameters instead of a curve
    // OID.
    EC_GROUP* g = EC_GROUP_dup(group);
    EC_GROUP_set_asn1_flag(g, OPENSSL_EC_EXPLICIT_CURVE);
    const unsigned char seed[20] = {1, 2, 3};
    if (seeded)
        EC_GROUP_set_seed(g, seed, sizeof seed);
    unsigned char* der = nullptr;
    int len = i2d_ECPKParameters(g, &der);
    EC_GROUP_free(g);
    // If encoding fails, len is not positive and the result is empty.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// The SM2 curve with 2G as its generator: a valid group that is not SM2's.
Bytes OtherGeneratorParams()
{
    EC_GROUP* sm2 = EC_GROUP_new_by_curve_name(NID_sm2);
    Ptr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(sm2, p.get(), a.get(), b.get(), nullptr);
    // Builds a new group from SM2's p, a and b, then sets 2G as its generator with SM2's order and
    // cofactor 1. The curve is SM2's, but the group is not the named SM2 group.
    EC_GROUP* g = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr);
    EC_POINT* g2 = EC_POINT_new(sm2);
    EC_POINT_dbl(sm2, g2, EC_GROUP_get0_generator(sm2), nullptr);
    EC_GROUP_set_generator(g, g2, EC_GROUP_get0_order(sm2), BN_value_one());
    Bytes out = ExplicitParams(g);
    EC_POINT_free(g2);
    EC_GROUP_free(g);
    EC_GROUP_free(sm2);
    return out;
}

// A certificate whose SubjectPublicKeyInfo is algorithm || params and the
// key bits, signed by a P-256 issuer; the DER.
Bytes Certificate(const Bytes& algorithm, const Bytes& params, const Bytes& bits)
{
    // The issuer key is made once, on the first call, and is shared by every certificate built
    // afterwards.
    static EVP_PKEY* issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // One RDN holding a commonName UTF8String. The same name serves as both issuer and subject.
    const Bytes name = Seq({Tlv(0x31, Seq({FromHex("0603550403"), Tlv(0x0c, FromText("sm2 key"))}))});
    // The leading 0x00 is the BIT STRING's count of unused bits, so the key bytes follow whole.
    const Bytes spki = Seq({Seq({algorithm, params}), Tlv(0x03, Cat({Bytes{0x00}, bits}))});
    // TBSCertificate in order: version v3 (a003020102), serial 1, signature algorithm, issuer,
    // validity as two UTCTimes, subject, key info.
    const Bytes tbs = Seq({FromHex("a003020102"), FromHex("020101"), Seq({kEcdsaSha256}), name,
                           Seq({Tlv(0x17, FromText("200101000000Z")), Tlv(0x17, FromText("491231235959Z"))}), name,
                           spki});
    Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // 80 bytes is room enough for a DER ECDSA P-256 signature. On failure the empty result makes
    // Parse fail, and the test's ASSERT stops there.
    Bytes sig(80);
    size_t len = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, issuer) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &len, tbs.data(), tbs.size()) != 1)
        return {};
    sig.resize(len);
    return Seq({tbs, Seq({kEcdsaSha256}), Tlv(0x03, Cat({Bytes{0x00}, sig}))});
}

Ptr<X509> Parse(const Bytes& der)
{
    const unsigned char* p = der.data();
    // Only one certificate is read from the front of der; d2i advances p, but nothing checks that
    // all the bytes were used.
    return Ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- keys ------------------------------------------------------------------

// An OpenSSL SM2 key of the given private number.
Ptr<EVP_PKEY> OpensslKeyOf(const BIGNUM* d)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* q = EC_POINT_new(group);
    // Q = d·G on SM2's group; OpenSSL is given both halves of the key.
    EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
    unsigned char pub[65];
    // 65 bytes holds the uncompressed form 04 || x || y.
    size_t publen = EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
    EC_POINT_free(q);
    EC_GROUP_free(group);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, publen);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    // A missing context or any fromdata failure yields a null key, which callers ASSERT against.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Ptr<EVP_PKEY>(key);
}

// x || y of OpenSSL's key.
Bytes OpensslXY(EVP_PKEY* key)
{
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    Bytes xy(64);
    // Any failure clears xy, so a failed read compares as an empty hex string.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1 || BN_bn2binpad(x, xy.data(), 32) != 32 ||
        BN_bn2binpad(y, xy.data() + 32, 32) != 32)
        xy.clear();
    BN_free(x);
    BN_free(y);
    return xy;
}

Bytes OurXY(const EC_KEY* key)
{
    Ptr<BIGNUM> x(BN_new()), y(BN_new());
    Bytes xy(64);
    // Reads the affine coordinates of the EC_KEY's point the same way, so the two results can be
    // compared byte for byte.
    if (EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x.get(), y.get(),
                                        nullptr) != 1 ||
        BN_bn2binpad(x.get(), xy.data(), 32) != 32 || BN_bn2binpad(y.get(), xy.data() + 32, 32) != 32)
        xy.clear();
    return xy;
}

// OpenSSL's verdict on a certificate: its key is an SM2 public key that
// passes OpenSSL's own key check (OpenSSL also makes a key object of the
// point at infinity, which no signature verifies under).
Ptr<EVP_PKEY> OpensslSm2Key(X509* cert)
{
    Ptr<EVP_PKEY> key(X509_get_pubkey(cert));
    // A certificate that OpenSSL reads as a non-SM2 key, for example an EC key on P-256, counts as
    // "no SM2 key".
    if (!key || EVP_PKEY_is_a(key.get(), "SM2") != 1)
        return nullptr;
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The public check is the second gate: a key object that exists but fails it, such as the
    // point at infinity, is also treated as no key.
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1)
        return nullptr;
    return key;
}

// One encoding case. signer is the key whose signature must verify when sm2Key holds; sm2Key is
// both the expected OpenSSL verdict and the expected result of every verification.
struct Row {
    const char* name;
    Bytes algorithm;
    Bytes params;
    Bytes bits;
    EVP_PKEY* signer;  // the point's real key
    bool sm2Key;       // what OpenSSL 3 is expected to say (checked too)
};

TEST(Sm2CertificateKey, EveryEncodingAsOpensslReadsIt)
{
    Sm2Pair pair = MakePair();
    ASSERT_TRUE(pair.ossl);
    const Bytes& pt = pair.point;
    // pt is 04 || x || y, so pt[64] is y's last byte and odd is y's parity. The compressed prefix
    // is 0x02 | odd and the hybrid prefix is 0x06 | odd.
    const unsigned char odd = pt[64] & 1;
    // -P, the point a compressed form of the other parity names, and its key
    // n - d.
    EC_GROUP* sm2 = EC_GROUP_new_by_curve_name(NID_sm2);
    // -P has the same x as P and the opposite y parity; its private key is n - d.
    Ptr<BIGNUM> d(Bn(pair.d)), negd(BN_new());
    BN_sub(negd.get(), EC_GROUP_get0_order(sm2), d.get());
    const Bytes sm2Explicit = ExplicitParams(sm2);
    const Bytes sm2Seeded = ExplicitParams(sm2, true);
    EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    const Bytes p256Explicit = ExplicitParams(p256);
    EC_GROUP_free(p256);
    EC_GROUP_free(sm2);
    Ptr<EVP_PKEY> negKey = OpensslKeyOf(negd.get());
    ASSERT_TRUE(negKey);

    // Takes the first len bytes of pt and overwrites the prefix byte. For example, form(0x02 |
    // odd, 33) gives 02 or 03 followed by x.
    auto form = [&](unsigned char first, size_t len) {
        Bytes b(pt.begin(), pt.begin() + static_cast<long>(len));
        b[0] = first;
        return b;
    };
    Bytes extra = pt;
    extra.push_back(0x00);
    Bytes off = pt;
    // Flips the low bit of y's last byte.
    off[64] ^= 1;
    EVP_PKEY* k = pair.ossl.get();

    const Row rows[] = {
        {"uncompressed", kEcPublicKey, kSm2, pt, k, true},
        {"compressed", kEcPublicKey, kSm2, form(0x02 | odd, 33), k, true},
        {"compressed, other parity (-P)", kEcPublicKey, kSm2, form(0x02 | (odd ^ 1), 33), negKey.get(), true},
        {"hybrid, right parity", kEcPublicKey, kSm2, form(0x06 | odd, 65), k, true},
        {"hybrid, wrong parity", kEcPublicKey, kSm2, form(0x06 | (odd ^ 1), 65), k, false},
        {"00 || x || y", kEcPublicKey, kSm2, form(0x00, 65), k, false},
        {"00 alone (infinity)", kEcPublicKey, kSm2, Bytes{0x00}, k, false},
        {"05 || x || y", kEcPublicKey, kSm2, form(0x05, 65), k, false},
        {"04 || x || y || 00", kEcPublicKey, kSm2, extra, k, false},
        {"truncated", kEcPublicKey, kSm2, form(0x04, 64), k, false},
        {"compressed, truncated", kEcPublicKey, kSm2, form(0x02 | odd, 32), k, false},
        {"uncompressed length with 02", kEcPublicKey, kSm2, form(0x02 | odd, 65), k, false},
        {"not on the curve", kEcPublicKey, kSm2, off, k, false},
        {"P-256 OID", kEcPublicKey, kP256, pt, k, false},
        {"NULL parameters", kEcPublicKey, kNull, pt, k, false},
        {"no parameters", kEcPublicKey, Bytes(), pt, k, false},
        {"explicit P-256", kEcPublicKey, p256Explicit, pt, k, false},
        {"explicit SM2", kEcPublicKey, sm2Explicit, pt, k, true},
        {"explicit SM2, compressed", kEcPublicKey, sm2Explicit, form(0x02 | odd, 33), k, true},
        {"explicit SM2 with a seed", kEcPublicKey, sm2Seeded, pt, k, true},
        {"explicit SM2 curve, generator 2G", kEcPublicKey, OtherGeneratorParams(), pt, k, false},
        {"sm2 as the algorithm", kSm2, kSm2, pt, k, true},
        {"sm2 as the algorithm, explicit SM2", kSm2, sm2Explicit, pt, k, true},
        {"sm2 as the algorithm, P-256 OID", kSm2, kP256, pt, k, false},
        {"sm2 as the algorithm, no parameters", kSm2, Bytes(), pt, k, false},
    };
    // Each certificate is read by OpenSSL and by EC_KEY_from_X509. The two must agree with each
    // other and with the row, and then signatures are checked under both.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes der = Certificate(row.algorithm, row.params, row.bits);
        Ptr<X509> cert = Parse(der);
        ASSERT_TRUE(cert);
        // The error queue is cleared before each reader, so the check below sees only errors left
        // by EC_KEY_from_X509, including when it refuses a key.
        ERR_clear_error();
        Ptr<EVP_PKEY> theirs = OpensslSm2Key(cert.get());
        ERR_clear_error();
        Ptr<EC_KEY> ours(EC_KEY_from_X509(cert.get()));
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(static_cast<bool>(theirs), row.sm2Key);
        EXPECT_EQ(static_cast<bool>(ours), static_cast<bool>(theirs));
        if (ours && theirs) {
            // When both readers accept a key, it must be the same point.
            EXPECT_EQ(ToHex(OurXY(ours.get())), ToHex(OpensslXY(theirs.get())));
        }

        // Each row is checked with a non-empty message and with the empty message.
        for (const Bytes& msg : {FromText("message of the row"), Bytes()}) {
            SCOPED_TRACE(msg.empty() ? "empty message" : "message");
            const Bytes sig = OpensslSign(row.signer, msg);
            // OpensslSign's result is used as the 64-byte raw signature that the SM2 calls take.
            ASSERT_EQ(sig.size(), 64u);
            // Without an OpenSSL key, OpenSSL's verdict is false.
            const bool openssl = theirs && OpensslVerify(theirs.get(), sig, msg);
            EXPECT_EQ(openssl, row.sm2Key);
            // SM2VerifyExact must accept exactly when OpenSSL accepts.
            EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, msg.data(), static_cast<int>(msg.size())) == 1,
                      openssl);
            // SM2Verify is given a copy of the signature and is checked only for the non-empty
            // message.
            if (!msg.empty()) {
                Bytes value = sig;
                EXPECT_EQ(SM2Verify(cert.get(), value.data(), 64, msg.data(), static_cast<int>(msg.size())) == 1,
                          openssl);
            }
            // A signature by another key is refused by both.
            const Bytes other = OpensslSign(row.signer == k ? negKey.get() : k, msg);
            EXPECT_FALSE(theirs && OpensslVerify(theirs.get(), other, msg));
            // The refusal must be exactly 0, not merely something other than 1.
            EXPECT_EQ(SM2VerifyExact(cert.get(), other.data(), 64, msg.data(), static_cast<int>(msg.size())), 0);
        }
    }
}

// The empty message: OpenSSL's signature over it verifies as OpenSSL
// verifies it, with data given or null; a signature over another message
// does not.
TEST(Sm2CertificateKey, EmptyMessage)
{
    Sm2Pair pair = MakePair();
    ASSERT_TRUE(pair.ossl);
    // A plain certificate: id-ecPublicKey with the SM2 OID and an uncompressed point.
    Ptr<X509> cert = Parse(Certificate(kEcPublicKey, kSm2, pair.point));
    ASSERT_TRUE(cert);
    const Bytes empty;
    const Bytes sig = OpensslSign(pair.ossl.get(), empty);
    ASSERT_TRUE(OpensslVerify(pair.ossl.get(), sig, empty));
    const unsigned char byte = 0;
    // A null pointer and a non-null pointer with length 0 both stand for the empty message and
    // must verify.
    EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, nullptr, 0), 1);
    EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, &byte, 0), 1);
    // Length 1 with a zero byte is a different message from the empty one, so it is refused. A
    // null pointer with length 1 and a negative length must also return 0.
    EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, &byte, 1), 0);
    EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, nullptr, 1), 0);
    EXPECT_EQ(SM2VerifyExact(cert.get(), sig.data(), 64, &byte, -1), 0);
    const Bytes abc = FromText("abc");
    const Bytes other = OpensslSign(pair.ossl.get(), abc);
    // A signature over "abc" must not verify as a signature over the empty message.
    EXPECT_EQ(SM2VerifyExact(cert.get(), other.data(), 64, nullptr, 0), 0);
}

}  // namespace
