// RSA certificates on a SoftHSM2 token: pairing with their key pairs,
// signing with each digest mechanism, encryption and decryption, each result
// checked by OpenSSL.
#include <gtest/gtest.h>

#include "p11_fixtures.h"

using namespace p11test;

namespace {

// Decrypts with OpenSSL's own copy of the private key under PKCS #1 v1.5 padding, the reference
// the token's Encrypt is checked against. Any failing step leaves the result empty, which never
// equals a real plaintext in these tests.
std::string RsaDecrypt(EVP_PKEY* key, const std::string& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    std::string out;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1) {
        // The sizing call gives only an upper bound (the modulus size, 256 bytes here); the second
        // call sets len to the true plaintext length, so the resize trims it, for example 256 down
        // to 15.
        out.resize(len);
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                             reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Mirrors RsaDecrypt to make a ciphertext that the token must then decrypt. The output is always
// the modulus size, and it is empty on failure.
std::string RsaEncrypt(EVP_PKEY* key, const std::string& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    std::string out;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                             reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A SoftHSM2 token with key pair A and its certificate.
class RsaToken : public testing::Test {
protected:
    // Key pair A and its certificate share the id "a". handlesA holds the public-key handle first
    // and the private-key handle second, as the later tests use them.
    void SetUp() override
    {
        ASSERT_TRUE(hsm.ok);
        handlesA = hsm.ImportRsa(a.get(), "a");
        hsm.ImportCert(certA, "a");
    }

    // Returns null instead of indexing an empty listing, so the caller's ASSERT_NE ends the test
    // cleanly.
    p11::Cert* Only(Listing& l)
    {
        EXPECT_EQ(CKR_OK, l.rv);
        EXPECT_EQ(1u, l.certs.size());
        return l.certs.empty() ? nullptr : l.certs[0];
    }

    // Members are built in declaration order: certA and certB need a and b to exist first.
    SoftHsm hsm;
    Pkey a = RsaKey(0);
    Pkey b = RsaKey(1);
    std::string certA = MakeCert("A", a.get());
    std::string certB = MakeCert("B", b.get());
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> handlesA;
};

TEST_F(RsaToken, SignsWithEachDigestMechanismOfTheTable)
{
    Listing l(hsm);
    p11::Cert* cert = Only(l);
    ASSERT_NE(nullptr, cert);
    struct Case {
        int hashMech;
        const EVP_MD* md;  // null: the token refuses the mechanism
    } cases[] = {
        {0x210, EVP_md5()},
        {0x220, EVP_sha1()},
        {0x250, EVP_sha256()},
        {0x230, EVP_sha1()},  // not in the table: SHA-1
        {0x255, EVP_sha1()},  // CKM_SHA224 is not in the table either
        {0x200, nullptr},     // MD2 with RSA: SoftHSM2 has no such mechanism
        {0, nullptr},         // the vendor's SM2 mechanism
    };
    const std::string data = "text to be signed\n\x01\x02";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hashMech);
        std::string sig = "untouched";
        CK_RV rv = cert->Sign(data, sig, c.hashMech);
        if (c.md == nullptr) {
            EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
            EXPECT_EQ("untouched", sig);
            continue;
        }
        ASSERT_EQ(CKR_OK, rv);
        // 256 bytes is one 2048-bit RSA signature.
        EXPECT_EQ(256u, sig.size());
        EXPECT_TRUE(VerifyRsa(certA, c.md, data, sig));
        // The altered data must fail, which shows the signature covers the data and not only the
        // key.
        EXPECT_FALSE(VerifyRsa(certA, c.md, data + "x", sig));
    }
}

// Both certificates share the id "a", so pairing by id alone would give one of them the other's
// key. The check against the other certificate catches that.
TEST_F(RsaToken, EachCertificateFindsItsOwnKeyPair)
{
    // B's certificate carries A's CKA_ID: the pairing goes by the key.
    hsm.ImportRsa(b.get(), "b");
    hsm.ImportCert(certB, "a");
    Listing l(hsm);
    ASSERT_EQ(2u, l.certs.size());
    for (p11::Cert* c : l.certs) {
        std::string der = c->toDer();
        const std::string& other = der == certA ? certB : certA;
        std::string sig;
        ASSERT_EQ(CKR_OK, c->Sign("data", sig, 0x250));
        EXPECT_TRUE(VerifyRsa(der, EVP_sha256(), "data", sig));
        EXPECT_FALSE(VerifyRsa(other, EVP_sha256(), "data", sig));
    }
}

TEST_F(RsaToken, WithoutItsKeyOnTheTokenACertificateFailsUntilTheKeyArrives)
{
    hsm.ImportCert(certB, "b");
    Listing l(hsm);
    ASSERT_EQ(2u, l.certs.size());
    // The test does not fix the listing order, so B's certificate is picked by its DER.
    p11::Cert* cb = l.certs[0]->toDer() == certB ? l.certs[0] : l.certs[1];

    std::string sig = "untouched";
    // With no private key for B, nothing is written, and sig is still "untouched" for the Encrypt
    // and Decrypt calls.
    EXPECT_EQ(CKR_FUNCTION_FAILED, cb->Sign("data", sig, 0x220));
    EXPECT_EQ("untouched", sig);
    EXPECT_EQ(CKR_FUNCTION_FAILED, cb->Encrypt("data", sig));
    EXPECT_EQ(CKR_FUNCTION_FAILED, cb->Decrypt("data", sig));

    // Only a public key: still no pair.
    CK_OBJECT_HANDLE pubB = hsm.CreatePublicRsa(b.get(), "b");
    EXPECT_EQ(CKR_FUNCTION_FAILED, cb->Sign("data", sig, 0x220));
    hsm.f->C_DestroyObject(hsm.setup, pubB);

    // The same Cert now succeeds, so a failed key search is not remembered.
    hsm.ImportRsa(b.get(), "b");
    ASSERT_EQ(CKR_OK, cb->Sign("data", sig, 0x220));
    EXPECT_TRUE(VerifyRsa(certB, EVP_sha1(), "data", sig));
}

TEST_F(RsaToken, KeyPairFoundOnceServesLaterCalls)
{
    Listing l(hsm);
    p11::Cert* cert = Only(l);
    ASSERT_NE(nullptr, cert);
    std::string sig;
    ASSERT_EQ(CKR_OK, cert->Sign("one", sig, 0x220));
    // Without its public-key object a new search would find no pair.
    ASSERT_EQ(CKR_OK, hsm.f->C_DestroyObject(hsm.setup, handlesA.first));
    ASSERT_EQ(CKR_OK, cert->Sign("two", sig, 0x220));
    EXPECT_TRUE(VerifyRsa(certA, EVP_sha1(), "two", sig));
}

TEST_F(RsaToken, EncryptAndDecryptAgreeWithOpenSsl)
{
    Listing l(hsm);
    p11::Cert* cert = Only(l);
    ASSERT_NE(nullptr, cert);
    // The explicit length keeps the embedded NUL byte: 7 + 1 + 1 + 6 = 15 bytes.
    const std::string plain("secret \x00\xff bytes", 15);

    std::string cipher;
    ASSERT_EQ(CKR_OK, cert->Encrypt(plain, cipher));
    EXPECT_EQ(256u, cipher.size());
    EXPECT_EQ(plain, RsaDecrypt(a.get(), cipher));

    std::string back = "untouched";
    ASSERT_EQ(CKR_OK, cert->Decrypt(RsaEncrypt(a.get(), plain), back));
    EXPECT_EQ(plain, back);

    // Bytes that are no ciphertext of this key: the module's answer.
    back = "untouched";
    // A block of 0x01 bytes does not decrypt to valid PKCS #1 padding under this key.
    EXPECT_NE(CKR_OK, cert->Decrypt(std::string(256, '\x01'), back));
    EXPECT_EQ("untouched", back);
    // Too long to encrypt under PKCS #1 v1.5 with a 2048-bit key.
    cipher = "untouched";
    // PKCS #1 v1.5 fits at most 256 − 11 = 245 bytes, so 246 is one byte over.
    EXPECT_NE(CKR_OK, cert->Encrypt(std::string(246, 'x'), cipher));
    EXPECT_EQ("untouched", cipher);
}

TEST_F(RsaToken, UnreadableCertificateObject)
{
    Listing l(hsm);
    p11::Cert* cert = Only(l);
    ASSERT_NE(nullptr, cert);
    std::vector<CK_OBJECT_HANDLE> certs = FindAll(hsm.f, hsm.setup, CKO_CERTIFICATE);
    ASSERT_EQ(1u, certs.size());
    // With the certificate object gone, every read goes back to the module and fails. GetKey and
    // Sign return the same code as GetAttribute and leave their outputs as they were.
    ASSERT_EQ(CKR_OK, hsm.f->C_DestroyObject(hsm.setup, certs[0]));

    std::string id = "id", subject = "subject", value = "value";
    CK_RV rv = cert->GetAttribute(id, subject, value);
    EXPECT_NE(CKR_OK, rv);
    EXPECT_EQ("id", id);
    EXPECT_EQ("subject", subject);
    EXPECT_EQ("value", value);
    EXPECT_EQ("", cert->toDer());
    EXPECT_FALSE(cert->bisgm());
    EXPECT_EQ(rv, cert->GetKey());
    std::string sig = "untouched";
    EXPECT_EQ(rv, cert->Sign("data", sig, 0x220));
    EXPECT_EQ("untouched", sig);
}

TEST_F(RsaToken, KeyReadsItsPublicKeyFromEitherObject)
{
    Listing l(hsm);
    std::string spki = PubkeyDer(a.get());

    // The arguments are the public handle and then the private handle, with 0 standing for none.
    // GetEvpKey reads from the public object, while the FT reads give nothing for an RSA key.
    p11::Key pub(&hsm.dll, l.session.get(), handlesA.first, 0);
    EVP_PKEY* k = pub.GetEvpKey();
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(spki, PubkeyDer(k));
    EVP_PKEY_free(k);
    EXPECT_EQ(nullptr, pub.GetEvpKeyFT());
    EXPECT_EQ("", pub.GetPubKeyFromePriv());  // no private-key object

    p11::Key priv(&hsm.dll, l.session.get(), 0, handlesA.second);
    EXPECT_EQ(spki, priv.GetPubKeyFromePriv());
    EXPECT_EQ("", priv.GetPubKeyFromePrivFT());  // a 256-byte modulus
    EXPECT_EQ(nullptr, priv.GetEvpKey());

    // The request builder's signature: SHA-1 with RSA.
    std::string sig = priv.Sign(std::string("tbs"));
    EXPECT_TRUE(VerifyRsa(certA, EVP_sha1(), "tbs", sig));
    // pub has no private handle, so it cannot sign.
    EXPECT_EQ("", pub.Sign(std::string("tbs")));

    // An empty modulus yields no key.
    EXPECT_EQ(nullptr, pub.GetRsaEvpKey("", "\x01"));
    // The leading zero byte is dropped: the modulus reads back as the single byte 0xC3 and the
    // exponent as 3.
    EVP_PKEY* small = pub.GetRsaEvpKey(std::string("\x00\xC3", 2), "\x03");
    ASSERT_NE(nullptr, small);
    EXPECT_EQ("\xC3", Bn(small, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ("\x03", Bn(small, OSSL_PKEY_PARAM_RSA_E));
    EVP_PKEY_free(small);
}

}  // namespace
