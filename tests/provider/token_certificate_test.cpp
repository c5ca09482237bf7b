// Certificates on PKCS#11 tokens: the signing flags on SoftHSM2 (RSA) and
// the SM2 test module, each result checked by OpenSSL and by the service's
// own verification; encryption and decryption.

#include <openssl/rsa.h>

#include "provider_fixtures.h"

namespace {

using namespace provtest;

// The text ends in non-ASCII bytes, so every signature and verification below also carries bytes
// outside ASCII.
const std::string kData = "token text \xE7\xAD\xBE\xE5\x90\x8D";

// One RSA certificate, made from test key 0, on a SoftHSM2 token; each test gets a fresh token and
// a provider that has listed it once.
class TokenRsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops before anything is added when SoftHSM2 could not be set up.
        ASSERT_TRUE(t.hsm.ok);
        cert = t.AddRsa(0, "token rsa", "k1");
        ASSERT_NE(nullptr, t.Start());
        ASSERT_TRUE(t.provider->isValid());
        // The listing must show exactly this certificate, so index 0 in Cert() is the one added
        // here.
        ASSERT_EQ(std::vector<std::string>{"token rsa"}, ListAll(*t.provider));
    }
    SMCertificate* Cert() { return t.provider->m_certvec.at(0); }

    SoftHsmToken t;
    std::string cert;
};

TEST_F(TokenRsa, SigningFlagsVerifyWithOpenSSL)
{
    // Each row gives the digest OpenSSL should find and whether the service's own verify accepts
    // what was signed.
    const struct {
        unsigned int flags;
        const char* md;  // null: the token refuses
        int digestNid;   // in the PKCS#7; 0 for a raw signature
        bool verifies;   // the service's own verification
    } rows[] = {
        {0x00, "SHA1", NID_sha1, true},
        {0x10, "SHA1", NID_sha1, true},
        {0x20, "SHA1", 0, true},
        {0x03, "MD5", NID_md5, true},
        {0x13, "MD5", NID_md5, true},
        {0x23, "MD5", 0, true},
        {0x06, "SHA256", NID_sha256, true},
        {0x26, "SHA256", 0, true},
        // Selectors 2 and 4 sign with SHA-1 and the message says so.
        {0x02, "SHA1", NID_sha1, true},
        {0x14, "SHA1", NID_sha1, true},
        {0x24, "SHA1", 0, true},
        {0x0B, "SHA1", NID_sha1, true},
        // Variant bits mean nothing to a token.
        {0x18000, "SHA1", NID_sha1, true},
        // Other form bits: attached when signing, raw when verifying.
        {0x40, "SHA1", NID_sha1, false},
        // SoftHSM2 signs no MD2.
        {0x01, nullptr, 0, false},
    };
    Pkey key = sslcheck::CertKey(cert, false);
    for (const auto& r : rows) {
        SCOPED_TRACE(Hex(r.flags));
        std::string data = kData;
        std::string out;
        int code = Cert()->sign(data, static_cast<int>(r.flags), out);
        // A refused digest makes sign return -2, and the row ends there.
        if (r.md == nullptr) {
            EXPECT_EQ(-2, code);
            continue;
        }
        ASSERT_EQ(0, code);
        const EVP_MD* md = EVP_get_digestbyname(r.md);
        // Bits 4 to 7 give the form. For example, 0x10, 0x13 and 0x14 have form 1, so they are
        // detached; 0x00 and 0x40 are attached; form 2 is raw, but raw is taken from the row's
        // digestNid.
        const bool detached = (r.flags & 0xF0) == 0x10;
        const bool raw = r.digestNid == 0;
        if (raw) {
            EXPECT_TRUE(sslcheck::RsaVerify(key.get(), md, kData, out));
        } else {
            Signed s = ReadSigned(out);
            ASSERT_TRUE(s.ok);
            EXPECT_EQ(Oid(r.digestNid), s.digestAlg);
            EXPECT_EQ(!detached, s.attached);
            EXPECT_TRUE(s.cert == cert);
            EXPECT_TRUE(OpensslPkcs7Verify(out, kData, cert));
        }
        // Detached and raw outputs do not carry the data, so verify gets it separately; attached
        // ones get an empty message.
        const std::string msg = detached || raw ? kData : "";
        // Verify returns 0 when the signature holds and 3 when it does not. Row 0x40 signs
        // attached, but verify reads it as raw and gets 3.
        EXPECT_EQ(r.verifies ? 0 : 3, Cert()->verify(out, static_cast<int>(r.flags), msg));
        if (r.verifies) {
            // Changing the last byte must make verify fail, so a pass above means the signature
            // was really checked.
            std::string changed = Flip(out, out.size() - 1);
            EXPECT_EQ(3, Cert()->verify(changed, static_cast<int>(r.flags), msg));
        }
    }
}

TEST_F(TokenRsa, EncryptsAndDecryptsWithTheTokensKey)
{
    // Index 0 is the key the fixture put on the token, so OpenSSL holds the private half of what
    // the token uses.
    p11test::Pkey priv = p11test::RsaKey(0);
    std::string plain = "secret for the token";
    std::string cipher;
    ASSERT_EQ(0, Cert()->encrypt(plain, cipher, 0));
    EXPECT_EQ(plain, sslcheck::RsaOp(priv.get(), false, RSA_PKCS1_PADDING, cipher));

    // Encrypted by OpenSSL with that key, then decrypted on the token: the round trip goes both
    // ways.
    std::string fromOpenssl = sslcheck::RsaOp(priv.get(), true, RSA_PKCS1_PADDING, plain);
    std::string back;
    ASSERT_EQ(0, Cert()->decrypt(fromOpenssl, back, 0));
    EXPECT_EQ(plain, back);

    // Bytes that are not a PKCS#1 ciphertext for this key make decrypt return 5.
    std::string junk(256, 'x');
    EXPECT_EQ(5, Cert()->decrypt(junk, back, 0));
    // A 300-byte plaintext is refused with code 4.
    std::string tooLong(300, 'p');
    EXPECT_EQ(4, Cert()->encrypt(tooLong, cipher, 0));
}

TEST_F(TokenRsa, DetailsComeFromTheToken)
{
    _CERTIFICATE_INFO_ info;
    // getCertInfo reports success with 1, unlike sign, verify, encrypt and decrypt, which use 0.
    ASSERT_EQ(1, Cert()->getCertInfo(info, 0));
    EXPECT_EQ("token rsa", info.cn);
    EXPECT_EQ("01", info.sn);
    // The pub field holds the whole DER certificate in Base64, not just its key.
    EXPECT_EQ(Base64::encode64(cert), info.pub);
    EXPECT_TRUE(Cert()->toDer() == cert);
    EXPECT_FALSE(Cert()->isgmcert());
}

// Each test gets a fresh SM2 key, certified as "token sm2" with serial 01 on the SM2 test module.
class TokenSm2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = p11test::Sm2Key();
        cert = t.AddSm2(key.get(), "token sm2", "01");
        ASSERT_NE(nullptr, t.Start());
        ASSERT_TRUE(t.provider->isValid());
        ASSERT_EQ(std::vector<std::string>{"token sm2"}, ListAll(*t.provider));
    }
    SMCertificate* Cert() { return t.provider->m_certvec.at(0); }

    Sm2ModuleToken t;
    p11test::Pkey key;
    std::string cert;
};

TEST_F(TokenSm2, SigningFlagsVerifyWithOpenSSL)
{
    // p7 says whether the output is a PKCS#7 message or a bare signature.
    const struct {
        unsigned int flags;
        bool p7;
        bool verifies;
    } rows[] = {
        {0x05, true, true},   {0x15, true, true},   {0x25, false, true},
        {0x8025, false, true}, {0x12005, true, true}, {0x55, true, false},
    };
    Pkey pub = sslcheck::CertKey(cert, true);
    for (const auto& r : rows) {
        SCOPED_TRACE(Hex(r.flags));
        std::string data = kData;
        std::string out;
        ASSERT_EQ(0, Cert()->sign(data, static_cast<int>(r.flags), out));
        // 0x12005 has form 0, so it is attached, and its high bits change nothing. 0x8025 has form
        // 2, so it is raw.
        const bool detached = (r.flags & 0xF0) == 0x10;
        std::string value = out;
        if (r.p7) {
            Signed s = ReadSigned(out);
            ASSERT_TRUE(s.ok);
            EXPECT_EQ(Sm2SignedOid(), s.type);
            EXPECT_EQ(Sm3Oid(), s.digestAlg);
            EXPECT_EQ(!detached, s.attached);
            if (!detached) {
                EXPECT_EQ(kData, s.content);
            }
            EXPECT_TRUE(s.cert == cert);
            // For PKCS#7 output the inner signature is checked, so both forms face the same
            // 64-byte test.
            value = s.sig;
        }
        EXPECT_EQ(64u, value.size());
        EXPECT_TRUE(sslcheck::Sm2VerifyAny(pub.get(), kData, value));
        const std::string msg = detached || !r.p7 ? kData : "";
        // Row 0x55 signs, but the service's verify refuses it with 3.
        EXPECT_EQ(r.verifies ? 0 : 3, Cert()->verify(out, static_cast<int>(r.flags), msg));
        if (r.verifies) {
            std::string changed = Flip(out, out.size() - 1);
            EXPECT_EQ(3, Cert()->verify(changed, static_cast<int>(r.flags), msg));
        }
    }
    // An RSA selector asks the module for a mechanism it does not have.
    std::string data = kData;
    std::string out;
    // Code 0x00 is an RSA selector, which this module cannot serve, so sign returns -2.
    EXPECT_EQ(-2, Cert()->sign(data, 0x00, out));
    // SM2 certificates neither encrypt nor decrypt here.
    EXPECT_EQ(4, Cert()->encrypt(data, out, 0));
    // These refusals return the same codes as the RSA size and padding failures: 4 for encrypt, 5
    // for decrypt.
    EXPECT_EQ(5, Cert()->decrypt(data, out, 0));
    EXPECT_TRUE(Cert()->isgmcert());
}

}  // namespace
