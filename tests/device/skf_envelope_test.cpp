// The ENVELOPEDKEYBLOB the binding hands a device, byte by byte, and the
// inputs from a page that it refuses to copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "SKFProvider.h"
#include "device_test_pki.h"

namespace {

// Blobs are released with std::free, so GetEnvelopedKeyblob's result must come from the malloc
// family.
struct BlobFree {
    void operator()(ENVELOPEDKEYBLOB* b) const { std::free(b); }
};
using Blob = std::unique_ptr<ENVELOPEDKEYBLOB, BlobFree>;

// Reads a 32-bit value in native byte order at any offset; memcpy avoids any alignment requirement
// on p + off.
uint32_t U32At(const unsigned char* p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// Counts up from first and wraps past 0xFF, so Pattern(3, 0x10) is 10 11 12; the ramp makes a
// misplaced slice show.
std::string Pattern(size_t n, unsigned char first)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i);
    return s;
}

class EnvelopedKeyBlob : public ::testing::Test {
protected:
    // Built once per suite, with one P-256 issuer key signing both certificates. The SM2 key is
    // kept as a raw pointer for the point checks and freed in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        devpki::Pkey issuer = devpki::GenP256();
        sm2Key = devpki::GenSm2().release();
        sm2Cert = new std::string(devpki::MakeCert(sm2Key, issuer.get(), "sm2 enc"));
        devpki::Pkey rsa = devpki::GenRsa(1024);
        rsaCert = new std::string(devpki::MakeCert(rsa.get(), issuer.get(), "rsa"));
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(sm2Key);
        delete sm2Cert;
        delete rsaCert;
    }
    static EVP_PKEY* sm2Key;
    static std::string* sm2Cert;
    static std::string* rsaCert;
};
EVP_PKEY* EnvelopedKeyBlob::sm2Key = nullptr;
std::string* EnvelopedKeyBlob::sm2Cert = nullptr;
std::string* EnvelopedKeyBlob::rsaCert = nullptr;

TEST_F(EnvelopedKeyBlob, LayoutFollowsTheTable)
{
    struct Case {
        size_t k1Len;
        size_t k2Len;
        size_t blobSize;     // bytes the blob is allocated with
        uint32_t cipherLen;
    } cases[] = {
        {101, 64, 374, 1},   // one cipher byte; k2 fills its field exactly
        {100, 10, 373, 0},   // exactly 100 counts as short: zero cipher blob
        {40, 0, 373, 0},
        {0, 32, 373, 0},
        {116, 32, 389, 16},  // the usual: a wrapped 16-byte SM4 key
    };
    // Uncompressed point of the SM2 key: a format byte, then the 32-byte X and the 32-byte Y.
    const std::string point = devpki::Point(sm2Key);
    for (const Case& c : cases) {
        SCOPED_TRACE("k1 " + std::to_string(c.k1Len) + ", k2 " + std::to_string(c.k2Len));
        const std::string k1 = Pattern(c.k1Len, 0x10);
        const std::string k2 = Pattern(c.k2Len, 0xA0);
        Blob blob(GetEnvelopedKeyblob(k1, k2, *sm2Cert));
        ASSERT_NE(blob, nullptr);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(blob.get());
        std::string expected(c.blobSize, '\0');
        unsigned char* e = reinterpret_cast<unsigned char*>(&expected[0]);
        // The header holds the version, the algorithm id and 256 bits, followed by k2 in its
        // 64-byte field from offset 12; the public key blob starts at 76 with its own BitLen.
        const uint32_t version = 1, alg = 0x401, bits = 256;
        std::memcpy(e + 0, &version, 4);
        std::memcpy(e + 4, &alg, 4);
        std::memcpy(e + 8, &bits, 4);
        std::memcpy(e + 12, k2.data(), k2.size());
        std::memcpy(e + 76, &bits, 4);
        std::memcpy(e + 80, point.data() + 1, 32);   // X, first half of its field
        std::memcpy(e + 144, point.data() + 33, 32); // Y
        // k1 is read as X (bytes 0..31), Y (32..63), hash (64..95) and cipher (from 100), and
        // bytes 96..99 are not copied. With 100 bytes or fewer, nothing from k1 is copied.
        if (c.k1Len > 100) {
            std::memcpy(e + 208, k1.data(), 32);
            std::memcpy(e + 272, k1.data() + 32, 32);
            std::memcpy(e + 336, k1.data() + 64, 32);
            std::memcpy(e + 372, k1.data() + 100, c.k1Len - 100);
        }
        // CipherLen is k1Len minus 100 when that is positive, else 0; 116 gives 16 and a 389-byte
        // blob.
        std::memcpy(e + 368, &c.cipherLen, 4);
        // The allocation is CipherLen + 373 bytes; compare them all, so a
        // stray byte anywhere, also past the cipher, shows.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), c.blobSize), expected);
        EXPECT_EQ(U32At(b, 368), c.cipherLen);
    }
}

TEST_F(EnvelopedKeyBlob, RefusesWhatWouldNotFit)
{
    // A valid k1 throughout, so each case breaks only k2 or the certificate.
    const std::string k1 = Pattern(116, 1);
    std::string trailing = *sm2Cert + std::string(1, '\0');
    // One byte more and one byte less than the real DER.
    std::string truncated = sm2Cert->substr(0, sm2Cert->size() - 1);
    struct Case {
        const char* what;
        std::string k2;
        std::string der;
    } cases[] = {
        {"k2 of 65 bytes", Pattern(65, 1), *sm2Cert},
        {"k2 of 1000 bytes", std::string(1000, 'x'), *sm2Cert},
        {"RSA certificate: no 65-byte point", Pattern(32, 1), *rsaCert},
        {"not a certificate", Pattern(32, 1), "not a certificate"},
        {"empty certificate", Pattern(32, 1), ""},
        {"certificate cut short", Pattern(32, 1), truncated},
        {"bytes after the certificate", Pattern(32, 1), trailing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob(GetEnvelopedKeyblob(k1, c.k2, c.der));
        EXPECT_EQ(blob, nullptr);
    }
}

TEST(EnvelopedKeyBlobPoint, CompressedPointRefused)
{
    // An EC certificate whose key is written compressed (33 bytes).
    devpki::Pkey issuer = devpki::GenP256();
    devpki::Pkey key = devpki::GenP256();
    // The compressed form makes the certificate's key bit string 33 bytes, where the blob needs
    // the 65-byte uncompressed point.
    ASSERT_GT(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             "compressed"),
              0);
    std::string der = devpki::MakeCert(key.get(), issuer.get(), "compressed");
    devpki::X509Ptr cert = devpki::ParseCert(der);
    ASSERT_EQ(ASN1_STRING_length(X509_get0_pubkey_bitstr(cert.get())), 33);
    Blob blob(GetEnvelopedKeyblob(std::string(116, 'k'), std::string(32, 'p'), der));
    EXPECT_EQ(blob, nullptr);
}

}  // namespace
