// The forms the device layer gives a device's answers, checked against
// OpenSSL: SM2 signature blobs as raw r || s and DER, the DigestInfo in
// front of a device digest, the "UD65001:" text; and the two key helpers
// that need no device: the end entity of a PKCS#7 bundle and SM4-CFB.

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Codec.h"
#include "SKFProvider.h"
#include "openssl_check.h"
#include "skf_internal.h"

namespace {

using devpki::Pkey;

// 32 bytes of fill with the listed leading bytes: Value32({0, 0x81}, 0x88) is 00 81 followed by
// thirty 88s. head may have at most 32 entries.
std::string Value32(std::initializer_list<unsigned> head, unsigned char fill)
{
    std::string v(32, static_cast<char>(fill));
    size_t i = 0;
    for (unsigned b : head)
        v[i++] = static_cast<char>(b);
    return v;
}

// Zeroed signature blob with r and s in the first (left) or second half of their 64-byte fields.
ECCSIGNATUREBLOB Blob(const std::string& r, const std::string& s, bool left)
{
    ECCSIGNATUREBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    std::memcpy(blob.r + (left ? 0 : 32), r.data(), 32);
    std::memcpy(blob.s + (left ? 0 : 32), s.data(), 32);
    return blob;
}

TEST(SKFSignatureForms, RawAndDerAgreeWithOpenSSLForEitherAlignment)
{
    const struct {
        const char* name;
        std::string r, s;
    } cases[] = {
        {"full width", Value32({0x5a}, 0x11), Value32({0x3c}, 0x22)},
        {"high bit set needs a zero in DER", Value32({0xf0}, 0x33), Value32({0x80}, 0x44)},
        {"r with three leading zero bytes", Value32({0, 0, 0, 0x7f}, 0x55), Value32({0x9a}, 0x66)},
        {"s with one leading zero byte", Value32({0x12}, 0x77), Value32({0, 0x81}, 0x88)},
    };
    for (const auto& c : cases) {
        for (bool left : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (left ? ", left-aligned" : ", right-aligned"));
            const ECCSIGNATUREBLOB blob = Blob(c.r, c.s, left);
            // Whichever half the value sits in, the raw form is the 64 bytes r || s with leading
            // zero bytes kept.
            const std::string raw = SkfSm2RawSignature(blob);
            EXPECT_EQ(raw, c.r + c.s);
            // The DER drops leading zero bytes and adds a 0x00 where the top bit is set, matching
            // what OpenSSL writes.
            const std::string der = SkfSm2DerSignature(blob);
            EXPECT_EQ(sslcheck::DerToRaw(der), c.r + c.s);
            // OpenSSL writes the same minimal INTEGERs.
            EXPECT_EQ(der, sslcheck::RawToDer(c.r + c.s));
        }
    }
}

TEST(SKFSignatureForms, RawFormReadsTheLowHalfOfARightAlignedField)
{
    // A device that fills both halves: the raw form keeps bytes 32..63, the
    // DER form bytes 0..31, as each always did.
    ECCSIGNATUREBLOB blob;
    // Every byte is 0x01, and the second halves are then set to 0x02 and 0x03; with both halves
    // nonzero, the two forms are seen to read different halves.
    std::memset(&blob, 0x01, sizeof blob);
    std::memset(blob.r + 32, 0x02, 32);
    std::memset(blob.s + 32, 0x03, 32);
    EXPECT_EQ(SkfSm2RawSignature(blob), std::string(32, '\x02') + std::string(32, '\x03'));
    EXPECT_EQ(sslcheck::DerToRaw(SkfSm2DerSignature(blob)), std::string(64, '\x01'));
}

TEST(SKFSignatureForms, DigestInfoPrefixesAreThoseOpenSSLSigns)
{
    // OpenSSL signs with PKCS#1 v1.5, so recovering the signature with the public key yields the
    // DigestInfo prefix followed by the digest.
    Pkey key = devpki::GenRsa(1024);
    const std::string msg = "digest info";
    const struct {
        ULONG algID;
        const char* md;
    } cases[] = {{SGD_SHA1, "SHA1"}, {SGD_SHA256, "SHA256"}, {3, "MD5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.md);
        EVP_MD* md = EVP_MD_fetch(nullptr, c.md, "provider=default");
        ASSERT_NE(md, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // 256 bytes is room enough for the 128-byte signature of a 1024-bit key; len then trims
        // the buffer to what was written.
        std::string sig(256, '\0');
        size_t len = sig.size();
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.get()), 1);
        ASSERT_EQ(EVP_DigestSign(ctx, sslcheck::W(sig), &len, devpki::U(msg), msg.size()), 1);
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        EXPECT_EQ(sslcheck::RsaRecover(key.get(), sig),
                  SkfDigestInfoPrefix(c.algID) + sslcheck::Digest(c.md, msg));
    }
    // SM3 and an unknown id both get an empty prefix.
    EXPECT_EQ(SkfDigestInfoPrefix(SGD_SM3), "");
    EXPECT_EQ(SkfDigestInfoPrefix(7), "");
}

TEST(SKFSignatureForms, TextFormReadsBack)
{
    const struct {
        const char* name;
        std::string msg;
        std::string sig;
        const char* head;  // what the text starts with
    } cases[] = {
        {"plain", "hello", std::string("\x01\xab\xff", 3), "UD65001:00000005hello00000006"},
        {"empty message", "", std::string(64, '\x5c'), "UD65001:0000000000000128"},
        {"zero bytes in the message", std::string("a\0b\0", 4), "\x10", "UD65001:00000004"},
        {"2048-bit signature", "m", std::string(256, '\xc3'), "UD65001:00000001m00000512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text layout: "UD65001:", the message byte count as 8 decimal digits, the message with
        // any zero bytes kept, the hex digit count of the signature as 8 digits, then the hex. A
        // 64-byte signature gives 00000128, and 256 bytes give 00000512.
        const std::string text = SkfTextForm(c.msg, c.sig);
        EXPECT_EQ(text.compare(0, std::strlen(c.head), c.head), 0) << text;
        const sslcheck::TextForm t = sslcheck::ParseTextForm(text);
        ASSERT_TRUE(t.ok) << text;
        EXPECT_EQ(t.msg, c.msg);
        EXPECT_EQ(t.sig, c.sig);
        EXPECT_EQ(t.hexLen, 2 * c.sig.size());
    }
    EXPECT_EQ(SkfTextForm("ab", std::string("\xAB\xCD", 2)), "UD65001:00000002ab00000004abcd");
}

// PKCS#7 bundles of certificates.

struct CertKey {
    std::string der;
    Pkey key;
};

// New P-256 key, with subject and issuer names set independently so that a name need not match the
// signer; a null issuerKey makes the certificate self-signed. The certificate is v3, valid for one
// year from now and signed with SHA-256.
CertKey Issue(const std::string& cn, const std::string& issuerCn, EVP_PKEY* issuerKey, long serial)
{
    CertKey out;
    out.key = devpki::GenP256();
    devpki::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerCn.c_str()), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), out.key.get());
    X509_sign(cert.get(), issuerKey ? issuerKey : out.key.get(), EVP_sha256());
    out.der = devpki::CertDer(cert.get());
    return out;
}

// PKCS#7 signed-data holding only the given certificates in the given order, with no signer,
// returned as Base64 of its DER.
std::string Bundle(const std::vector<std::string>& ders)
{
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (const std::string& der : ders) {
        devpki::X509Ptr cert = devpki::ParseCert(der);
        PKCS7_add_certificate(p7, cert.get());
    }
    unsigned char* out = nullptr;
    int len = i2d_PKCS7(p7, &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    PKCS7_free(p7);
    return Base64::encode64(bytes);
}

class SKFCertBundle : public ::testing::Test {
protected:
    // Root signs itself, root signs the intermediate and the intermediate signs the leaf, with
    // issuer names matching that chain; all three are built once per suite.
    static void SetUpTestSuite()
    {
        root_ = new CertKey(Issue("Bundle Root", "Bundle Root", nullptr, 1));
        inter_ = new CertKey(Issue("Bundle Inter", "Bundle Root", root_->key.get(), 2));
        leaf_ = new CertKey(Issue("Bundle Leaf", "Bundle Inter", inter_->key.get(), 3));
    }
    static void TearDownTestSuite()
    {
        delete root_;
        delete inter_;
        delete leaf_;
    }
    static CertKey* root_;
    static CertKey* inter_;
    static CertKey* leaf_;
};
CertKey* SKFCertBundle::root_;
CertKey* SKFCertBundle::inter_;
CertKey* SKFCertBundle::leaf_;

TEST_F(SKFCertBundle, LeafOfAChainInEveryOrder)
{
    std::vector<std::string> chain = {root_->der, inter_->der, leaf_->der};
    // Sorting first lets next_permutation visit all six orders.
    std::sort(chain.begin(), chain.end());
    do {
        EXPECT_EQ(GetCertFromPKCS7(Bundle(chain)), leaf_->der);
    } while (std::next_permutation(chain.begin(), chain.end()));
}

TEST_F(SKFCertBundle, SingleAndEmptyAndUnreadable)
{
    EXPECT_EQ(GetCertFromPKCS7(Bundle({root_->der})), root_->der);
    // No certificates, bytes that are not PKCS#7 and empty input all give an empty string.
    EXPECT_EQ(GetCertFromPKCS7(Bundle({})), "");
    EXPECT_EQ(GetCertFromPKCS7(Base64::encode64("not a bundle")), "");
    EXPECT_EQ(GetCertFromPKCS7(""), "");
}

TEST_F(SKFCertBundle, EndsWhenIssuersRepeat)
{
    // Two certificates that name each other as issuer: no end entity.
    Pkey key = devpki::GenP256();
    // Both are signed by one key and name each other as issuer, so neither can end the chain.
    CertKey x = Issue("Loop X", "Loop Y", key.get(), 10);
    CertKey y = Issue("Loop Y", "Loop X", key.get(), 11);
    EXPECT_EQ(GetCertFromPKCS7(Bundle({x.der, y.der})), "");
    // With the loop in the bundle, even the leaf that is present is not returned.
    EXPECT_EQ(GetCertFromPKCS7(Bundle({y.der, x.der, leaf_->der})), "");

    // The same root twice still leads to the leaf.
    EXPECT_EQ(GetCertFromPKCS7(Bundle({root_->der, root_->der, inter_->der, leaf_->der})),
              leaf_->der);
    // A leaf given twice is still the end entity.
    EXPECT_EQ(GetCertFromPKCS7(Bundle({leaf_->der, leaf_->der})), leaf_->der);
}

// SM4 with 128-bit cipher feedback against OpenSSL's SM4-CFB.
TEST(SKFSm4Encrypt, MatchesOpenSSLForAnyLength)
{
    const std::string key = devpki::Random(16);
    const std::string iv = devpki::Random(16);
    // Lengths around one and two blocks; CFB needs no padding, so the output is always as long as
    // the input.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        SCOPED_TRACE(n);
        const std::string plain = devpki::Random(n);
        const std::string cipher = SM4Encrypt(plain, key, iv);
        EXPECT_EQ(cipher.size(), n);
        EXPECT_EQ(cipher, sslcheck::Cipher("SM4-CFB", true, key, iv, plain));
    }
    // Only the first 16 bytes of key and IV count.
    const std::string plain = "sixteen bytes!!!and more";
    // Bytes beyond the first 16 of key and IV are ignored.
    EXPECT_EQ(SM4Encrypt(plain, key + "tail", iv + "tail"), SM4Encrypt(plain, key, iv));
}

TEST(SKFSm4Encrypt, ShortKeyOrIvIsRefused)
{
    const std::string sixteen(16, 'k');
    // A key or IV shorter than 16 bytes gives an empty string rather than ciphertext.
    EXPECT_EQ(SM4Encrypt("data", std::string(15, 'k'), sixteen), "");
    EXPECT_EQ(SM4Encrypt("data", sixteen, std::string(15, 'i')), "");
    EXPECT_EQ(SM4Encrypt("data", "", ""), "");
}

}  // namespace
