// Certificate import into the open container and the enveloped key pairs
// that come with an encryption certificate. The envelopes are made here with
// OpenSSL's own SM2, SM4 and RSA, as the issuing side makes them; the token
// unwraps them with its own, and what it then signs with the imported key is
// verified by OpenSSL against the imported certificate.

#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_test_pki.h"
#include "skf_test_fixture.h"

namespace {

using devpki::Pkey;
using skftest::CallLog;

// Written as the AlgID of the RSA private key blob built below.
const ULONG kSgdRsa = 0x00010000;
// Passed to SKF_DigestInit with an explicit length of 16, the characters without the terminator,
// together with the signer's public key blob.
const char kSm2Id[] = "1234567812345678";

// Whether any call recorded in the log has exactly this name; the names are copied out once per
// check.
bool Called(const CallLog& log, const std::string& entry)
{
    std::vector<std::string> names = log.Names();
    return std::find(names.begin(), names.end(), entry) != names.end();
}

// The certificate's public key, public part only.
Pkey CertKey(const std::string& der)
{
    // ParseCert can yield null for bytes that do not parse, and then the Pkey holds null; callers
    // such as the compressed-point test assert on it. X509_get_pubkey returns a new reference that
    // is handed to Pkey.
    devpki::X509Ptr cert = devpki::ParseCert(der);
    return Pkey(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// RSA PKCS#1 v1.5 encryption to the given public key. Any failure, including a context that cannot
// be made, yields an empty string, which the RSA envelope test asserts against.
std::string RsaEncrypt(EVP_PKEY* to, const std::string& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, to, "provider=default");
    size_t len = 0;
    std::string out;
    // The first EVP_PKEY_encrypt call has no output buffer and only reports the largest output
    // length into len.
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, devpki::U(plain), plain.size()) > 0) {
        out.resize(len);
        // The second call writes the ciphertext and sets len to the bytes actually written; if it
        // fails the half-filled buffer is cleared so the caller sees an empty result.
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                             devpki::U(plain), plain.size()) > 0)
            out.resize(len);
        else
            out.clear();
    }
    // EVP_PKEY_CTX_free accepts null, so this also runs when the context was never made.
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A 2048-bit RSA key pair as the device's private key blob: each value
// big-endian, right-aligned in its field.
std::string RsaPrivateBlob(EVP_PKEY* key)
{
    // Zeroed first so the padding on the left of every field, and any field not set below, is
    // zero.
    RSAPRIVATEKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    b.AlgID = kSgdRsa;
    b.BitLen = 2048;
    // BN_bn2binpad left-pads each value with zeros to the field's full size. For example, a
    // three-byte exponent such as 65537 fills only the last three bytes of PublicExponent.
    auto put = [key](const char* param, BYTE* field, size_t size) {
        BIGNUM* bn = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(key, param, &bn));
        ASSERT_GT(BN_bn2binpad(bn, field, static_cast<int>(size)), 0);
        // Clears the private values from memory before freeing them.
        BN_clear_free(bn);
    };
    put(OSSL_PKEY_PARAM_RSA_N, b.Modulus, sizeof b.Modulus);
    put(OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, sizeof b.PublicExponent);
    put(OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, sizeof b.PrivateExponent);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, sizeof b.Prime1);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, sizeof b.Prime2);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, sizeof b.Prime1Exponent);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, sizeof b.Prime2Exponent);
    put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, sizeof b.Coefficient);
    // The raw struct bytes; the caller pads them to a multiple of 16 before SM4-ECB encryption.
    return std::string(reinterpret_cast<const char*>(&b), sizeof b);
}

// Takes an uncompressed 65-byte point: a prefix byte, X in bytes 1 to 32, and Y in bytes 33 to 64.
// Each coordinate is copied into the second half of its 64-byte field, with the first half left
// zero. The point must be at least 65 bytes long.
ECCPUBLICKEYBLOB EccBlob(const std::string& point)
{
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(blob.YCoordinate + 32, point.data() + 33, 32);
    return blob;
}

// The DER SM2 signature of a device blob: each value from the half of its
// field that is not all zero.
std::string SignatureDer(const ECCSIGNATUREBLOB& sig)
{
    // If a field's first 32 bytes are all zero the value is taken from its second half, otherwise
    // from its first 32 bytes. So a value right-aligned in a 64-byte field and one left-aligned
    // are both read.
    auto value = [](const BYTE* f) {
        static const BYTE zero[32] = {0};
        return BN_bin2bn(std::memcmp(f, zero, 32) == 0 ? f + 32 : f, 32, nullptr);
    };
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both bignums, so ECDSA_SIG_free below releases them too.
    ECDSA_SIG_set0(s, value(sig.r), value(sig.s));
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_ECDSA_SIG allocates the DER buffer itself; a non-positive
    // length gives an empty string.
    int n = i2d_ECDSA_SIG(s, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// The certificate with the SM2 curve's object in its key's parameters
// replaced by P-256's (both 10 bytes): the same point, on another curve.
std::string OnP256(std::string der)
{
    const std::string sm2("\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d", 10);
    // Only the first occurrence is replaced, and a certificate without the SM2 object comes back
    // unchanged. Both objects are 10 bytes, so no DER length in the certificate changes.
    const size_t at = der.find(sm2);
    if (at != std::string::npos)
        der.replace(at, sm2.size(), std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10));
    return der;
}

class Import : public skftest::TokenTest {
protected:
    // A fresh P-256 issuer key for each test; it signs every certificate the test makes.
    void SetUp() override { issuer = devpki::GenP256(); }

    // Opens the named container of LockfernKey-A.
    void OpenA(const std::string& con) { ASSERT_EQ(skf.Init("", "", con, ""), SAR_OK); }

    std::string Exported(bool sign)
    {
        std::string der;
        // The return code is ignored, so tests compare only the bytes.
        skf.ExportCert(der, sign);
        return der;
    }

    // The open container's public key blob, signing or encryption, as bytes.
    std::string PublicBlob(bool sign)
    {
        // The buffer is sized for the RSA public key blob, and len is updated to the bytes
        // actually written. Any failure gives an empty string, so a later comparison with an
        // earlier blob still shows a change.
        BYTE buf[sizeof(RSAPUBLICKEYBLOB)] = {0};
        ULONG len = sizeof buf;
        if (skf.m_skf.SKF_ExportPublicKey(skf.hContainer, sign ? TRUE : FALSE, buf, &len) != SAR_OK)
            return std::string();
        return std::string(reinterpret_cast<char*>(buf), len);
    }

    // A new certificate for the key of an existing one.
    std::string Reissue(const std::string& der, const std::string& cn)
    {
        Pkey key = CertKey(der);
        // Same public key, new subject and issuer, with serial 77.
        return devpki::MakeCert(key.get(), issuer.get(), cn, 77);
    }

    // An SM2 key pair enveloped for the open container, whose signing
    // certificate is signCert: the SM4 key SM2-encrypted to the container's
    // signing key, the private key SM4-ECB-encrypted under it.
    void EnvelopeSm2(const std::string& signCert, EVP_PKEY* newKey, SKF_EncKey& out)
    {
        // The SM4 key is wrapped to the key in the container's signing certificate, so only the
        // container's signing key can unwrap it.
        Pkey signPub = devpki::Sm2PublicFromCert(signCert);
        const std::string sm4 = devpki::Random(16);
        out.wrappedKey = devpki::Sm2EncryptCompact(signPub.get(), sm4);
        // The SM2 private key is ECB-encrypted under the 16-byte SM4 key; the enveloped-key test
        // asserts that this ciphertext is 32 bytes.
        out.encryptedPriKey = devpki::Sm4EcbEncrypt(sm4, devpki::Sm2Private(newKey));
    }

    Pkey issuer;
};

TEST_F(Import, CertificateAloneAsSigningAndEncryptionCertificate)
{
    // The same steps run on both an SM2 and an RSA container.
    for (const char* con : {"SM2-A", "RSA-A"}) {
        SCOPED_TRACE(con);
        OpenA(con);
        // The encryption certificate and key are captured first, to show later that a signing
        // import leaves them unchanged.
        const std::string enc = Exported(false);
        const std::string encKey = PublicBlob(false);
        const std::string signCert = Cert("LockfernKey-A", con, true);

        // A new signing certificate for the container's own signing key.
        const std::string sign = Reissue(signCert, std::string(con) + " reissued");
        EXPECT_EQ(skf.ImportCert(sign, true), SAR_OK);
        EXPECT_TRUE(Exported(true) == sign);

        // Five arguments with bSign true: the certificate alone, whatever
        // the keys hold.
        const std::string sign2 = Reissue(signCert, std::string(con) + " again");
        // The fifth argument is 0 and the keys are junk, yet the import succeeds and the
        // encryption key blob stays as it was.
        EXPECT_EQ(skf.ImportCert(sign2, true, "junk", std::string(80, 'k'), 0), SAR_OK);
        EXPECT_TRUE(Exported(true) == sign2);
        EXPECT_EQ(PublicBlob(false), encKey);
        EXPECT_TRUE(Exported(false) == enc);

        // Any certificate as the encryption certificate.
        Pkey other = devpki::GenSm2();
        const std::string newEnc = devpki::MakeCert(other.get(), issuer.get(), "enc only");
        // The new key matches neither of the container's keys; the two-argument encryption import
        // accepts it anyway and leaves the signing certificate alone.
        EXPECT_EQ(skf.ImportCert(newEnc, false), SAR_OK);
        EXPECT_TRUE(Exported(false) == newEnc);
        EXPECT_TRUE(Exported(true) == sign2);
    }
}

TEST_F(Import, FirstSigningCertificateOfAContainer)
{
    // ENCONLY-A has a signing key but no certificate for it yet.
    OpenA("ENCONLY-A");
    // An SM2 container's signing public key comes back as an ECC blob; its size shows that.
    std::string blob = PublicBlob(true);
    ASSERT_EQ(blob.size(), sizeof(ECCPUBLICKEYBLOB));
    ECCPUBLICKEYBLOB pub;
    std::memcpy(&pub, blob.data(), sizeof pub);
    // The uncompressed point is rebuilt from the second half of each 64-byte coordinate field,
    // behind the 0x04 prefix.
    const std::string point = "\x04" + std::string(reinterpret_cast<char*>(pub.XCoordinate) + 32, 32) +
                              std::string(reinterpret_cast<char*>(pub.YCoordinate) + 32, 32);
    Pkey key = devpki::Sm2PublicFromPoint(point);
    const std::string sign = devpki::MakeCert(key.get(), issuer.get(), "ENCONLY-A sign");
    std::string before;
    // Confirms there was no signing certificate before the import.
    EXPECT_EQ(skf.ExportCert(before, true), skftest::kCertNotFound);
    EXPECT_EQ(skf.ImportCert(sign, true), SAR_OK);
    EXPECT_TRUE(Exported(true) == sign);
}

// The container's key written as a compressed point is the container's key,
// as OpenSSL reads the certificate.
TEST_F(Import, SigningCertificateWithTheKeyCompressed)
{
    OpenA("SM2-A");
    Pkey key = CertKey(Cert("LockfernKey-A", "SM2-A", true));
    ASSERT_TRUE(key);
    // Makes OpenSSL write the point in compressed form when the certificate is encoded.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
              1);
    const std::string sign = devpki::MakeCert(key.get(), issuer.get(), "SM2-A compressed");
    devpki::X509Ptr parsed = devpki::ParseCert(sign);
    ASSERT_TRUE(parsed);
    // A compressed 256-bit point is 33 bytes: one prefix byte and X. This checks the certificate
    // really carries that encoding before the import is tried.
    ASSERT_EQ(ASN1_STRING_length(X509_get0_pubkey_bitstr(parsed.get())), 33);
    EXPECT_EQ(skf.ImportCert(sign, true), SAR_OK);
    EXPECT_TRUE(Exported(true) == sign);
}

// What a page may send that must not reach the container: nothing is
// written, the device is not even asked.
TEST_F(Import, RefusedCertificates)
{
    Pkey otherSm2 = devpki::GenSm2();
    Pkey otherRsa = devpki::GenRsa(1024);
    const std::string sm2Sign = Cert("LockfernKey-A", "SM2-A", true);
    const std::string rsaSign = Cert("LockfernKey-A", "RSA-A", true);
    // Starts like a DER SEQUENCE with a two-byte length, so it looks like a certificate at first
    // glance.
    const std::string garbage = "\x30\x82\x01\x00 not a certificate";
    const struct {
        const char* what;
        const char* con;
        std::string der;
        bool sign;
    } cases[] = {
        {"SM2 signing certificate of another key", "SM2-A",
         devpki::MakeCert(otherSm2.get(), issuer.get(), "other"), true},
        {"SM2 signing certificate of the container's encryption key", "SM2-A",
         Reissue(Cert("LockfernKey-A", "SM2-A", false), "enc as sign"), true},
        {"SM2 signing certificate of another container's key", "SM2-A",
         Reissue(Cert("LockfernKey-B", "SM2-B", true), "B"), true},
        {"RSA signing certificate into an SM2 container", "SM2-A", Reissue(rsaSign, "rsa"), true},
        {"RSA signing certificate of another key", "RSA-A",
         devpki::MakeCert(otherRsa.get(), issuer.get(), "other"), true},
        {"SM2 signing certificate into an RSA container", "RSA-A", Reissue(sm2Sign, "sm2"), true},
        {"the container's SM2 point on P-256's curve", "SM2-A", OnP256(Reissue(sm2Sign, "p256")), true},
        {"signing certificate into a container without keys", "EMPTY-A", Reissue(sm2Sign, "x"), true},
        {"garbage as signing certificate", "SM2-A", garbage, true},
        {"garbage as encryption certificate", "SM2-A", garbage, false},
        {"empty encryption certificate", "RSA-A", "", false},
        {"certificate cut short", "SM2-A", sm2Sign.substr(0, sm2Sign.size() - 10), true},
        {"bytes after the certificate", "SM2-A", sm2Sign + "tail", true},
        {"bytes after the encryption certificate", "RSA-A", rsaSign + std::string(1, '\0'), false},
    };
    // Each case opens its container afresh and records both certificates, to show afterwards that
    // neither changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenA(c.con);
        std::string sign, enc;
        skf.ExportCert(sign, true);
        skf.ExportCert(enc, false);
        // Runs with overload 2 and then overload 5 (2 + 3); the next value, 8, ends the loop. Both
        // the two-argument and five-argument forms of ImportCert are tried.
        for (int overload = 2; overload <= 5; overload += 3) {
            // A new log for each call, so Called sees only that call's device calls.
            CallLog log;
            ULONG code = overload == 2 ? skf.ImportCert(c.der, c.sign)
                                       : skf.ImportCert(c.der, c.sign, "k1", "k2", SGD_SM4_ECB);
            EXPECT_EQ(code, SAR_FAIL) << overload << " arguments";
            EXPECT_FALSE(Called(log, "SKF_ImportCertificate"));
            EXPECT_FALSE(Called(log, "SKF_ImportECCKeyPair"));
            EXPECT_FALSE(Called(log, "SKF_ImportRSAKeyPair"));
        }
        EXPECT_TRUE(Exported(true) == sign);
        EXPECT_TRUE(Exported(false) == enc);
    }
}

TEST_F(Import, EnvelopedSm2KeyPairThenTheTokenSignsWithIt)
{
    OpenA("SM2-A");
    const std::string signBefore = Exported(true);
    Pkey newKey = devpki::GenSm2();
    const std::string encCert = devpki::MakeCert(newKey.get(), issuer.get(), "imported enc");
    SKF_EncKey parts;
    EnvelopeSm2(Cert("LockfernKey-A", "SM2-A", true), newKey.get(), parts);
    // More than 100 bytes, so the wrapped key has a non-empty cipher part; the refusal test cuts
    // it to exactly 100 bytes.
    ASSERT_GT(parts.wrappedKey.size(), 100u);
    ASSERT_EQ(parts.encryptedPriKey.size(), 32u);

    // The five-argument encryption import unwraps the key pair into the container and only then
    // writes the certificate.
    ASSERT_EQ(skf.ImportCert(encCert, false, parts.wrappedKey, parts.encryptedPriKey, SGD_SM4_ECB),
              SAR_OK);
    EXPECT_TRUE(Exported(false) == encCert);
    EXPECT_TRUE(Exported(true) == signBefore);

    // The token signs with the imported (encryption) key; OpenSSL verifies
    // against the imported certificate.
    const std::string point = devpki::CertPoint(encCert);
    // SKF_DigestInit takes the signer's public key and ID so the SM2 digest covers them, as SKF
    // does for SM3 with a public key.
    ECCPUBLICKEYBLOB pub = EccBlob(point);
    HANDLE hash = nullptr;
    ASSERT_EQ(skf.m_skf.SKF_DigestInit(skf.hDev, SGD_SM3, &pub,
                                        reinterpret_cast<BYTE*>(const_cast<char*>(kSm2Id)), 16, &hash),
              SAR_OK);
    std::string msg = "a page's text to sign";
    ASSERT_EQ(skf.m_skf.SKF_DigestUpdate(hash, reinterpret_cast<BYTE*>(&msg[0]),
                                          static_cast<ULONG>(msg.size())),
              SAR_OK);
    ECCSIGNATUREBLOB sig;
    // The sign entry point may be absent from a library, so its presence is asserted before it is
    // called.
    ASSERT_NE(skf.m_skf.SKF_ECCSignHash, nullptr);
    // FALSE selects the container's encryption key, which is now the imported one.
    ASSERT_EQ(skf.m_skf.SKF_ECCSignHash(skf.hContainer, FALSE, hash, &sig), SAR_OK);
    skf.m_skf.SKF_CloseHandle(hash);
    Pkey verifier = devpki::Sm2PublicFromCert(encCert);
    EXPECT_TRUE(devpki::Sm2Verify(verifier.get(), msg, SignatureDer(sig)));
    // A changed message must fail, so the first verification is not vacuous.
    EXPECT_FALSE(devpki::Sm2Verify(verifier.get(), msg + ".", SignatureDer(sig)));

    // The device's encryption key is the imported one, and persists.
    CSKFProvider again(skftest::FullToken());
    ASSERT_EQ(again.Init_SM3("", "", "SM2-A", ""), SAR_OK);
    BYTE buf[sizeof(ECCPUBLICKEYBLOB)];
    ULONG len = sizeof buf;
    ASSERT_EQ(again.m_skf.SKF_ExportPublicKey(again.hContainer, FALSE, buf, &len), SAR_OK);
    ECCPUBLICKEYBLOB exported;
    std::memcpy(&exported, buf, sizeof exported);
    // Compares X only: the second half of the exported field against bytes 1 to 32 of the
    // certificate's point.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(exported.XCoordinate) + 32, 32), point.substr(1, 32));
}

TEST_F(Import, EnvelopedSm2KeyPairRefused)
{
    OpenA("SM2-A");
    const std::string signCert = Cert("LockfernKey-A", "SM2-A", true);
    Pkey newKey = devpki::GenSm2();
    const std::string encCert = devpki::MakeCert(newKey.get(), issuer.get(), "imported enc");
    SKF_EncKey good;
    EnvelopeSm2(signCert, newKey.get(), good);
    Pkey rsa = devpki::GenRsa(1024);
    Pkey stranger = devpki::GenSm2();
    SKF_EncKey wrongKey;  // an envelope of another key than the certificate's
    // wrongKey is wrapped correctly to the signing key but holds a private key that does not match
    // encCert.
    EnvelopeSm2(signCert, stranger.get(), wrongKey);

    const std::string enc = Exported(false);
    const std::string encKey = PublicBlob(false);
    const struct {
        const char* what;
        std::string der, k1, k2;
        // A code of 0 in a case means only that the answer must not be SAR_OK.
        ULONG code;         // SAR_FAIL: refused here; else the device's answer
        bool deviceAsked;
    } cases[] = {
        {"k2 over 64 bytes", encCert, good.wrappedKey, good.encryptedPriKey + std::string(33, 'x'),
         SAR_FAIL, false},
        {"RSA certificate: no 65-byte point", devpki::MakeCert(rsa.get(), issuer.get(), "rsa"),
         good.wrappedKey, good.encryptedPriKey, SAR_FAIL, false},
        {"certificate that does not parse", "garbage", good.wrappedKey, good.encryptedPriKey,
         SAR_FAIL, false},
        {"private key of another public key", encCert, wrongKey.wrappedKey,
         wrongKey.encryptedPriKey, skftest::kInData, true},
        {"k1 of 100 bytes: empty cipher blob", encCert, good.wrappedKey.substr(0, 100),
         good.encryptedPriKey, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallLog log;
        ULONG code = skf.ImportCert(c.der, false, c.k1, c.k2, SGD_SM4_ECB);
        // The container is not reopened between cases, so each case also checks that the previous
        // refusal left the encryption certificate and key unchanged.
        if (c.code != 0)
            EXPECT_EQ(code, c.code);
        else
            EXPECT_NE(code, SAR_OK);
        EXPECT_EQ(Called(log, "SKF_ImportECCKeyPair"), c.deviceAsked);
        EXPECT_FALSE(Called(log, "SKF_ImportCertificate")) << "no certificate without its key";
        EXPECT_TRUE(Exported(false) == enc);
        EXPECT_EQ(PublicBlob(false), encKey);
    }
}

TEST_F(Import, EnvelopedRsaKeyPair)
{
    OpenA("RSA-A");
    Pkey signPub = CertKey(Cert("LockfernKey-A", "RSA-A", true));
    Pkey newKey = devpki::GenRsa(2048);
    const std::string encCert = devpki::MakeCert(newKey.get(), issuer.get(), "imported rsa enc");
    const std::string sym = devpki::Random(16);
    std::string blob = RsaPrivateBlob(newKey.get());
    // Rounds up to the SM4 block size; for example, 1001 bytes would become 1008 bytes, padded
    // with zeros.
    blob.resize((blob.size() + 15) / 16 * 16, '\0');
    // The symmetric key is wrapped to the container's signing certificate key with PKCS#1 v1.5
    // padding.
    const std::string k1 = RsaEncrypt(signPub.get(), sym);
    const std::string k2 = devpki::Sm4EcbEncrypt(sym, blob);
    ASSERT_FALSE(k1.empty());

    {
        // Refused by the device: the certificate is not written.
        CallLog log;
        // Only the first 64 bytes of the encrypted private key are sent. The device is asked and
        // refuses, and the certificate is never written.
        EXPECT_NE(skf.ImportCert(encCert, false, k1, k2.substr(0, 64), SGD_SM4_ECB), SAR_OK);
        EXPECT_TRUE(Called(log, "SKF_ImportRSAKeyPair"));
        EXPECT_FALSE(Called(log, "SKF_ImportCertificate"));
    }
    ASSERT_EQ(skf.ImportCert(encCert, false, k1, k2, SGD_SM4_ECB), SAR_OK);
    EXPECT_TRUE(Exported(false) == encCert);

    // The token signs with the imported key; OpenSSL verifies.
    HANDLE hash = nullptr;
    ASSERT_EQ(skf.m_skf.SKF_DigestInit(skf.hDev, SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
    std::string msg = "rsa text";
    ASSERT_EQ(skf.m_skf.SKF_DigestUpdate(hash, reinterpret_cast<BYTE*>(&msg[0]),
                                          static_cast<ULONG>(msg.size())),
              SAR_OK);
    // 256 bytes is the signature length for a 2048-bit key; len comes back with the actual length.
    std::string sig(256, '\0');
    ULONG len = 256;
    ASSERT_EQ(skf.m_skf.SKF_RSASignHash(skf.hContainer, FALSE, hash,
                                         reinterpret_cast<BYTE*>(&sig[0]), &len),
              SAR_OK);
    skf.m_skf.SKF_CloseHandle(hash);
    sig.resize(len);
    Pkey verifier = CertKey(encCert);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Verifies with SHA-256 and RSA's default PKCS#1 v1.5 padding against the imported
    // certificate's key.
    ASSERT_EQ(EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, "provider=default",
                                      verifier.get(), nullptr),
              1);
    EXPECT_EQ(EVP_DigestVerify(md, devpki::U(sig), sig.size(), devpki::U(msg), msg.size()), 1);
    EVP_MD_CTX_free(md);
}

TEST_F(Import, KeyImportByContainerType)
{
    Pkey newKey = devpki::GenSm2();
    const std::string encCert = devpki::MakeCert(newKey.get(), issuer.get(), "enc");
    SKF_EncKey parts;
    EnvelopeSm2(Cert("LockfernKey-A", "SM2-A", true), newKey.get(), parts);

    // No key type to import into.
    OpenA("EMPTY-A");
    // EMPTY-A holds no keys, so there is no key type to import into, and the four-argument form
    // fails.
    EXPECT_EQ(skf.ImportKey(parts.wrappedKey, parts.encryptedPriKey, encCert, SGD_SM4_ECB), SAR_FAIL);

    // The three-argument form does not ask the type: the device decides.
    OpenA("SM2-A");
    EXPECT_EQ(skf.ImportKey(parts.wrappedKey, parts.encryptedPriKey, encCert), SAR_OK);
    // The blob starts with the 4-byte BitLen, so the X coordinate's second half sits at offset 36,
    // in 32 bytes.
    EXPECT_EQ(PublicBlob(false).substr(4 + 32, 32), devpki::CertPoint(encCert).substr(1, 32));

    // Makes SKF_GetContainerType answer with this code. Both import forms below return it
    // unchanged, which shows that each of them asks for the container type.
    skftest::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_GetContainerType=0x8000C0DE");
    EXPECT_EQ(skf.ImportKey(parts.wrappedKey, parts.encryptedPriKey, encCert, SGD_SM4_ECB),
              0x8000C0DEu);
    EXPECT_EQ(skf.ImportCert(encCert, false, parts.wrappedKey, parts.encryptedPriKey, SGD_SM4_ECB),
              0x8000C0DEu);
}

TEST_F(Import, ReadyEnvelopedBlob)
{
    OpenA("SM2-A");
    Pkey newKey = devpki::GenSm2();
    const std::string encCert = devpki::MakeCert(newKey.get(), issuer.get(), "enc");
    SKF_EncKey parts;
    EnvelopeSm2(Cert("LockfernKey-A", "SM2-A", true), newKey.get(), parts);
    // The result is allocated by the callee and released with std::free below.
    ENVELOPEDKEYBLOB* made = GetEnvelopedKeyblob(parts.wrappedKey, parts.encryptedPriKey, encCert);
    ASSERT_NE(made, nullptr);
    // Everything in the wrapped key beyond 100 bytes counts as cipher bytes.
    const size_t cipherLen = parts.wrappedKey.size() - 100;
    const std::string whole(reinterpret_cast<const char*>(made), 373 + cipherLen);
    std::free(made);

    // Fewer bytes than the structure announces: refused before any call.
    for (size_t size : {size_t(0), size_t(372), 372 + cipherLen - 1}) {
        SCOPED_TRACE(size);
        CallLog log;
        EXPECT_EQ(skf.ImportECCKey(whole.substr(0, size)), SAR_FAIL);
        EXPECT_TRUE(log.Names().empty());
    }
    std::string huge = whole;
    const ULONG lie = 0x7FFFFFFF;
    // Overwrites the four bytes at offset 368 with 0x7FFFFFFF, so the structure announces far more
    // than the buffer holds.
    std::memcpy(&huge[368], &lie, 4);
    EXPECT_EQ(skf.ImportECCKey(huge), SAR_FAIL);

    // Exactly 372 + cipherLen bytes are accepted, and the encryption key becomes the certificate's
    // key.
    EXPECT_EQ(skf.ImportECCKey(whole.substr(0, 372 + cipherLen)), SAR_OK);
    EXPECT_EQ(PublicBlob(false).substr(4 + 32, 32), devpki::CertPoint(encCert).substr(1, 32));

    OpenA("RSA-A");
    CallLog log;
    // The full blob is refused for an RSA container before SKF_ImportECCKeyPair is ever reached.
    EXPECT_EQ(skf.ImportECCKey(whole), SAR_FAIL);
    EXPECT_FALSE(Called(log, "SKF_ImportECCKeyPair"));
}

// A library without SKF_ImportECCKeyPair writes no certificate at all, not
// even into an RSA container.
class ImportPartial : public skftest::TokenTest {
protected:
    ImportPartial() : TokenTest("standard", skftest::PartialToken()) {}
};

TEST_F(ImportPartial, EveryImportFails)
{
    for (const char* con : {"SM2-A", "RSA-A"}) {
        SCOPED_TRACE(con);
        ASSERT_EQ(skf.Init("", "", con, ""), SAR_OK);
        ASSERT_EQ(skf.m_skf.SKF_ImportECCKeyPair, nullptr);
        const std::string sign = Cert("LockfernKey-A", con, true);
        const std::string enc = Cert("LockfernKey-A", con, false);
        CallLog log;
        EXPECT_EQ(skf.ImportCert(sign, true), SAR_FAIL);
        EXPECT_EQ(skf.ImportCert(enc, false), SAR_FAIL);
        EXPECT_EQ(skf.ImportCert(sign, true, "k1", "k2", SGD_SM4_ECB), SAR_FAIL);
        EXPECT_EQ(skf.ImportCert(enc, false, "k1", "k2", SGD_SM4_ECB), SAR_FAIL);
        // No form, signing or encryption, on an SM2 or an RSA container, reaches the device at
        // all.
        EXPECT_TRUE(log.Names().empty());
    }
}

}  // namespace
