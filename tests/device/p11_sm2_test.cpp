// SM2 certificates on the SM2 test module: signing with the vendor
// mechanism (checked by OpenSSL's own SM2), the pairing of certificates with
// their keys, and how the layer takes failing, broken and removed tokens.
#include <gtest/gtest.h>

#include <functional>

#include "CertInfo.h"
#include "p11_fixtures.h"

using namespace p11test;

namespace {

const std::string kData = "SM2 signed text \xE4\xB8\xAD";

// Handles of the SM2 test module follow the configuration's object order.
struct OnePair {
    Pkey key = Sm2Key();
    std::string cert = MakeCert("sm2 signer", key.get());

    // cert = 1, private key = 2, public key = 3
    void AddTo(Sm2Token& t) const
    {
        t.AddCert(cert, "01");
        t.AddPrivate(key.get(), "01");
        t.AddPublic(key.get(), "01");
    }
};

TEST(Pkcs11Sm2, SignsWithTheVendorMechanismAndOpenSslVerifies)
{
    Sm2Token t;
    OnePair p;
    p.AddTo(t);
    ASSERT_TRUE(t.Start());
    Listing l(t);
    ASSERT_EQ(1u, l.certs.size());
    p11::Cert* cert = l.certs[0];
    EXPECT_TRUE(cert->bisgm());

    std::string rs;
    ASSERT_EQ(CKR_OK, cert->Sign(kData, rs, 0));
    ASSERT_EQ(64u, rs.size());
    EXPECT_TRUE(VerifySm2(p.cert, kData, rs));
    EXPECT_FALSE(VerifySm2(p.cert, kData + "!", rs));

    // Any digest mechanism other than 0 asks for an RSA signature, which
    // this token does not make.
    std::string out = "untouched";
    EXPECT_EQ(CKR_MECHANISM_INVALID, cert->Sign(kData, out, 0x220));
    EXPECT_EQ("untouched", out);
}

TEST(Pkcs11Sm2, EncryptAndDecryptAreRefusedWithoutAskingTheToken)
{
    Sm2Token t;
    OnePair p;
    p.AddTo(t);
    // Were the token asked, these would answer.
    t.Set("output C_Encrypt 32");
    t.Set("output C_Decrypt 32");
    ASSERT_TRUE(t.Start());
    Listing l(t);
    ASSERT_EQ(1u, l.certs.size());
    t.Set("fail C_FindObjectsInit 0x30");
    t.Set("fail C_EncryptInit 0x30");
    t.Set("fail C_DecryptInit 0x30");
    t.Write();
    std::string out = "untouched";
    EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->Encrypt("plain", out));
    EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->Decrypt("cipher", out));
    EXPECT_EQ("untouched", out);
}

// ---- pairing ----

// A copy of the key whose public key is written in compressed form.
Pkey Compressed(const Pkey& key)
{
    Pkey copy = Adopt(EVP_PKEY_dup(key.get()));
    EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    return copy;
}

// Two SM2 key pairs, as on the usual token with a signing and an encryption
// pair. The first key's objects come first, so "the first 65-byte key" would
// sign the second certificate's data with the first key.
TEST(Pkcs11Sm2Pairing, EachCertificateSignsWithItsOwnKey)
{
    struct Layout {
        const char* name;
        const char* privateOption;
        const char* publicOption;
        bool ids;
        bool compressed;  // the certificates hold compressed points
    } layouts[] = {
        {"points, ids", "", "", true, false},
        {"points, no ids", "", "", false, false},
        {"public points in CKA_MODULUS", "", "form=modulus", false, false},
        {"compressed points in the certificates", "", "", false, true},
        {"modulus that is no point, ids", "modulus=junk", "", true, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Sm2Token t;
        Pkey k1 = Sm2Key();
        Pkey k2 = Sm2Key();
        std::string c1 = MakeCert("signing", layout.compressed ? Compressed(k1).get() : k1.get(), k1.get());
        std::string c2 = MakeCert("encryption", layout.compressed ? Compressed(k2).get() : k2.get(), k2.get());
        std::string id1 = layout.ids ? "a1" : "";
        std::string id2 = layout.ids ? "b2" : "";
        t.AddCert(c1, id1);
        t.AddCert(c2, id2);
        t.AddPrivate(k1.get(), id1, layout.privateOption);
        t.AddPrivate(k2.get(), id2, layout.privateOption);
        t.AddPublic(k1.get(), id1, layout.publicOption);
        t.AddPublic(k2.get(), id2, layout.publicOption);
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(2u, l.certs.size());
        for (int i = 0; i < 2; ++i) {
            const std::string& mine = i == 0 ? c1 : c2;
            const std::string& other = i == 0 ? c2 : c1;
            ASSERT_EQ(mine, l.certs[i]->toDer());
            std::string rs;
            ASSERT_EQ(CKR_OK, l.certs[i]->Sign(kData, rs, 0));
            EXPECT_TRUE(VerifySm2(mine, kData, rs)) << "certificate " << i;
            EXPECT_FALSE(VerifySm2(other, kData, rs));
        }
    }
}

// A token whose CKA_MODULUS is not the point and whose ids say nothing: the
// one SM2 key pair is still found, as tokens with one pair always worked.
TEST(Pkcs11Sm2Pairing, OneKeyPairWhoseModulusIsNoPoint)
{
    Sm2Token t;
    OnePair p;
    t.AddCert(p.cert, "01");
    t.AddPrivate(p.key.get(), "02", "modulus=junk");
    t.AddPublic(p.key.get(), "03", "form=modulus");
    ASSERT_TRUE(t.Start());
    Listing l(t);
    ASSERT_EQ(1u, l.certs.size());
    std::string rs;
    ASSERT_EQ(CKR_OK, l.certs[0]->Sign(kData, rs, 0));
    EXPECT_TRUE(VerifySm2(p.cert, kData, rs));
}

TEST(Pkcs11Sm2Pairing, StrangersKeysAreNeverTaken)
{
    struct Case {
        const char* name;
        const char* privateOption;  // the other key's modulus
    } cases[] = {
        // The private key's point shows it is somebody else's.
        {"other key's point", ""},
        // The private key tells nothing; its public key's point does.
        {"modulus that is no point", "modulus=junk"},
        // No 65-byte modulus: no SM2 key at all.
        {"no modulus", "modulus=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A CA certificate stored on the token without its key, beside
        // another key pair.
        Sm2Token t;
        Pkey ca = Sm2Key();
        OnePair p;
        std::string caCert = MakeCert("SM2 root", ca.get());
        t.AddCert(caCert, "cc");
        t.AddPrivate(p.key.get(), "01", c.privateOption);
        t.AddPublic(p.key.get(), "01");
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        std::string rs = "untouched";
        EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->Sign(kData, rs, 0));
        EXPECT_EQ("untouched", rs);
    }
}

// The key search takes no more objects than the listing: a certificate
// whose public key lies past the bound finds no key, and says why.
TEST(Pkcs11Sm2Pairing, KeySearchStopsAtTheObjectBound)
{
    for (bool past : {false, true}) {
        SCOPED_TRACE(past ? "past the bound" : "at the bound");
        Sm2Token t;
        OnePair p;
        Pkey other = Sm2Key();
        t.AddCert(p.cert, "01");
        t.AddPrivate(p.key.get(), "01");
        // Public keys of somebody else first, the certificate's own last.
        const CK_ULONG strangers = p11::kMaxObjects - (past ? 0 : 1);
        t.AddPublic(other.get(), "02", "copies=" + std::to_string(strangers));
        t.AddPublic(p.key.get(), "01");
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        std::string rs = "untouched";
        if (past) {
            EXPECT_EQ(CKR_HOST_MEMORY, l.certs[0]->Sign(kData, rs, 0));
            EXPECT_EQ("untouched", rs);
        } else {
            ASSERT_EQ(CKR_OK, l.certs[0]->Sign(kData, rs, 0));
            EXPECT_TRUE(VerifySm2(p.cert, kData, rs));
        }
    }
}

// Written with explicit curve parameters whose base point is not on the
// curve, the key is no SM2 key to isgmcert and GetPubkey cannot read it; it
// must not pair with a key whose own public key cannot be read either.
TEST(Pkcs11Sm2Pairing, CertificateWhosePublicKeyCannotBeReadPairsWithNoKey)
{
    Sm2Token t;
    Pkey ex = Sm2ExplicitKey();
    ASSERT_TRUE(ex);
    Pkey issuer = RsaKey(0);
    std::string cert = MakeCert("explicit", ex.get(), issuer.get());
    // SM2's explicit parameters are SM2's curve; the last byte of the base
    // point's y taken off the curve makes them none.
    EC_GROUP* sm2 = EC_GROUP_new_by_curve_name(NID_sm2);
    unsigned char g[65];
    ASSERT_EQ(sizeof g, EC_POINT_point2oct(sm2, EC_GROUP_get0_generator(sm2), POINT_CONVERSION_UNCOMPRESSED, g,
                                           sizeof g, nullptr));
    EC_GROUP_free(sm2);
    const size_t at = cert.find(std::string(reinterpret_cast<const char*>(g), sizeof g));
    ASSERT_NE(std::string::npos, at);
    cert[at + 64] = static_cast<char>(cert[at + 64] ^ 1);
    ASSERT_FALSE(isgmcert(cert));
    ASSERT_EQ("", GetPubkey(cert));
    Pkey k1 = Sm2Key();
    Pkey k2 = Sm2Key();
    t.AddCert(cert);
    t.AddPrivate(k1.get(), "", "modulus=none");
    t.AddPrivate(k2.get());
    t.AddPublic(k1.get());
    t.AddPublic(k2.get());
    ASSERT_TRUE(t.Start());
    Listing l(t);
    ASSERT_EQ(1u, l.certs.size());
    EXPECT_FALSE(l.certs[0]->bisgm());
    std::string out = "untouched";
    EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->Sign(kData, out, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->Sign(kData, out, 0x220));
    EXPECT_EQ("untouched", out);
}

// ---- removed, failing, incomplete and broken modules ----

TEST(Pkcs11Sm2, TokenRemovedBetweenListingAndSigning)
{
    for (bool signedBefore : {false, true}) {
        SCOPED_TRACE(signedBefore ? "key already found" : "key not yet found");
        Sm2Token t;
        OnePair p;
        p.AddTo(t);
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        std::string rs;
        if (signedBefore) {
            ASSERT_EQ(CKR_OK, l.certs[0]->Sign(kData, rs, 0));
        }
        t.Set("token none");
        t.Write();
        rs = "untouched";
        EXPECT_EQ(CKR_DEVICE_REMOVED, l.certs[0]->Sign(kData, rs, 0));
        EXPECT_EQ("untouched", rs);
        EXPECT_EQ("", l.certs[0]->toDer());
    }
}

// Every call's failure reaches the caller as the module's own code.
TEST(Pkcs11Sm2, ModuleCodesPassUpUnchanged)
{
    using Op = std::function<CK_RV(Sm2Token&, Listing&)>;
    Op sign = [](Sm2Token&, Listing& l) {
        std::string out;
        return l.certs[0]->Sign(kData, out, 0);
    };
    struct Case {
        const char* fault;
        CK_RV rv;
        Op op;
    } cases[] = {
        {"fail C_GetSlotList 0x30", 0x30,
         [](Sm2Token& t, Listing&) {
             std::vector<p11::Slot*> slots;
             CK_RV rv = t.dll.GetSlotList(slots);
             EXPECT_TRUE(slots.empty());
             return rv;
         }},
        {"fail C_GetSlotList 0x30 after 1", 0x30,
         [](Sm2Token& t, Listing&) {
             std::vector<p11::Slot*> slots;
             CK_RV rv = t.dll.GetSlotList(slots);
             EXPECT_TRUE(slots.empty());
             return rv;
         }},
        {"fail C_GetSlotInfo 0x6", 0x6,
         [](Sm2Token&, Listing& l) {
             CK_SLOT_INFO info;
             return l.slot->GetSlotInfo(info);
         }},
        {"fail C_OpenSession 0xB5", 0xB5,
         [](Sm2Token&, Listing& l) {
             p11::Session* s = nullptr;
             return l.slot->OpenSession(&s);
         }},
        {"fail C_Login 0xA0", 0xA0,
         [](Sm2Token&, Listing& l) {
             unsigned char pin[] = "1234";
             return l.session->Login(CKU_USER, pin, 4);
         }},
        {"fail C_GetAttributeValue 0x82", 0x82,
         [](Sm2Token&, Listing& l) {
             std::string a, b, c;
             return l.certs[0]->GetAttribute(a, b, c);
         }},
        {"fail C_GetAttributeValue 0x82", 0x82, sign},
        {"fail C_FindObjectsInit 0x30", 0x30, sign},
        {"fail C_FindObjects 0x30", 0x30, sign},
        {"fail C_FindObjects 0x30 after 1", 0x30, sign},  // the public-key search
        {"fail C_FindObjectsFinal 0x5", 0x5, sign},
        {"fail C_SignInit 0x68", 0x68, sign},
        {"fail C_Sign 0x30", 0x30, sign},
        {"fail C_CreateObject 0x13", 0x13,
         [](Sm2Token&, Listing& l) { return l.slot->CreateCert(*l.session, "value", "subject", "id"); }},
        {"fail C_GenerateKeyPair 0x30", 0x30,
         [](Sm2Token&, Listing& l) {
             velmora::crypto::Csr csr("cn", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
             std::string der = "untouched";
             CK_RV rv = l.slot->GenCsr(csr, *l.session, der, 2048);
             EXPECT_EQ("untouched", der);
             return rv;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Sm2Token t;
        OnePair p;
        p.AddTo(t);
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        t.Set(c.fault);
        t.Write();
        EXPECT_EQ(c.rv, c.op(t, l));
    }
}

// Entries the module leaves out of its function list.
TEST(Pkcs11Sm2, MissingEntries)
{
    using Op = std::function<CK_RV(Sm2Token&, Listing&)>;
    Op sign = [](Sm2Token&, Listing& l) {
        std::string out = "untouched";
        CK_RV rv = l.certs[0]->Sign(kData, out, 0);
        EXPECT_EQ("untouched", out);
        return rv;
    };
    // Key 3/2: the public and private key objects of the test's one pair.
    Op encrypt = [](Sm2Token& t, Listing& l) {
        p11::Key key(&t.dll, l.session.get(), 3, 2);
        std::string out;
        return key.Encrypt("plain", out);
    };
    Op decrypt = [](Sm2Token& t, Listing& l) {
        p11::Key key(&t.dll, l.session.get(), 3, 2);
        std::string out;
        return key.Decrypt("cipher", out);
    };
    struct Case {
        const char* missing;
        CK_RV rv;
        Op op;
    } cases[] = {
        {"missing C_SignInit", CKR_FUNCTION_FAILED, sign},
        {"missing C_Sign", CKR_FUNCTION_FAILED, sign},
        {"missing C_EncryptInit", CKR_FUNCTION_FAILED, encrypt},
        {"missing C_Encrypt", CKR_FUNCTION_FAILED, encrypt},
        {"missing C_DecryptInit", CKR_FUNCTION_FAILED, decrypt},
        {"missing C_Decrypt", CKR_FUNCTION_FAILED, decrypt},
        {"missing C_GenerateKeyPair", CKR_GENERAL_ERROR,
         [](Sm2Token&, Listing& l) {
             velmora::crypto::Csr csr("cn", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
             std::string der = "untouched";
             CK_RV rv = l.slot->GenCsr(csr, *l.session, der, 2048);
             EXPECT_EQ("untouched", der);
             return rv;
         }},
        // Entries the other operations need: no call through a null entry.
        {"missing C_FindObjects", CKR_FUNCTION_NOT_SUPPORTED, sign},
        {"missing C_GetAttributeValue", CKR_FUNCTION_NOT_SUPPORTED, sign},
        {"missing C_GetSlotInfo", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token&, Listing& l) {
             CK_SLOT_INFO info;
             return l.slot->GetSlotInfo(info);
         }},
        {"missing C_OpenSession", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token&, Listing& l) {
             p11::Session* s = nullptr;
             return l.slot->OpenSession(&s);
         }},
        {"missing C_FindObjectsFinal", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token&, Listing& l) {
             std::vector<p11::Cert*> certs;
             return l.session->GetAllCert(certs);
         }},
        {"missing C_Login", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token&, Listing& l) { return l.session->Login(CKU_USER, nullptr, 0); }},
        {"missing C_CreateObject", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token&, Listing& l) { return l.slot->CreateCert(*l.session, "v", "s", "i"); }},
        {"missing C_GetSlotList", CKR_FUNCTION_NOT_SUPPORTED,
         [](Sm2Token& t, Listing&) {
             std::vector<p11::Slot*> slots;
             return t.dll.GetSlotList(slots);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        Sm2Token t;
        OnePair p;
        p.AddTo(t);
        t.Set("output C_Encrypt 16");
        t.Set("output C_Decrypt 16");
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        t.Set(c.missing);
        t.Write();
        // The module takes the change at its next call.
        CK_INFO info;
        t.dll.GetFunctionList()->C_GetInfo(&info);
        EXPECT_EQ(c.rv, c.op(t, l));
    }
}

// Lengths a module reports are never taken beyond the buffer it was given.
TEST(Pkcs11Sm2, LengthsBeyondTheBuffer)
{
    using Op = std::function<CK_RV(p11::Key&, std::string&)>;
    Op sign = [](p11::Key& k, std::string& out) { return k.Sign(kData, out, 0); };
    Op encrypt = [](p11::Key& k, std::string& out) { return k.Encrypt("plain", out); };
    Op decrypt = [](p11::Key& k, std::string& out) { return k.Decrypt("cipher", out); };
    struct Case {
        const char* output;
        Op op;
        CK_RV rv;
        size_t size;  // of the output on success
    } cases[] = {
        {"output C_Sign 4096", sign, CKR_OK, 4096},
        {"output C_Sign 4097", sign, CKR_BUFFER_TOO_SMALL, 0},
        {"output C_Sign 5000 lie", sign, CKR_FUNCTION_FAILED, 0},
        {"output C_Encrypt 4096", encrypt, CKR_OK, 4096},
        {"output C_Encrypt 4097 lie", encrypt, CKR_FUNCTION_FAILED, 0},
        {"output C_Decrypt 2048", decrypt, CKR_OK, 2048},
        {"output C_Decrypt 2049", decrypt, CKR_BUFFER_TOO_SMALL, 0},
        {"output C_Decrypt 3000 lie", decrypt, CKR_FUNCTION_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Sm2Token t;
        OnePair p;
        p.AddTo(t);
        t.Set(c.output);
        ASSERT_TRUE(t.Start());
        Listing l(t);
        p11::Key key(&t.dll, l.session.get(), 3, 2);
        std::string out = "untouched";
        EXPECT_EQ(c.rv, c.op(key, out));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.size, out.size());
        } else {
            EXPECT_EQ("untouched", out);
        }
    }
}

TEST(Pkcs11Sm2, AttributeLengthsBeyondTheBuffer)
{
    for (const char* fault : {"attrlen 0x11 unavailable", "attrlen 0x11 grow"}) {
        SCOPED_TRACE(fault);
        Sm2Token t;
        OnePair p;
        p.AddTo(t);
        ASSERT_TRUE(t.Start());
        Listing l(t);
        ASSERT_EQ(1u, l.certs.size());
        t.Set(fault);
        t.Write();
        std::string id = "id", subject = "subject", value = "value";
        EXPECT_EQ(CKR_FUNCTION_FAILED, l.certs[0]->GetAttribute(id, subject, value));
        EXPECT_EQ("value", value);
        EXPECT_EQ("", l.certs[0]->toDer());
        std::vector<p11::Cert*> certs;
        EXPECT_EQ(CKR_FUNCTION_FAILED, l.session->GetAllCert(certs));
        EXPECT_TRUE(certs.empty());
    }
}

TEST(Pkcs11Sm2, KeyReadsOfAnSm2Token)
{
    Sm2Token t;
    OnePair p;
    p.AddTo(t);
    Pkey other = Sm2Key();
    t.AddPrivate(other.get(), "", "modulus=none");  // handle 4
    ASSERT_TRUE(t.Start());
    Listing l(t);
    EXPECT_EQ("64", p11::Key(&t.dll, l.session.get(), 0, 2).GetPubKeyFromePrivFT());
    EXPECT_EQ("", p11::Key(&t.dll, l.session.get(), 0, 4).GetPubKeyFromePrivFT());
    // No RSA key is made of an SM2 key's objects.
    EXPECT_EQ("", p11::Key(&t.dll, l.session.get(), 0, 2).GetPubKeyFromePriv());
    EXPECT_EQ(nullptr, p11::Key(&t.dll, l.session.get(), 3, 0).GetEvpKey());
}

}  // namespace
