// SKF certificates: every signing flag that matters, each result checked by
// OpenSSL and by the service's own verification; the container each
// certificate signs with; details and failures.

#include <algorithm>
#include <functional>

#include "provider_fixtures.h"

namespace {

using namespace provtest;

const std::string kData = "sign me: \xE7\xAD\xBE\xE5\x90\x8D 2024";

bool Called(const skftest::CallLog& log, const std::string& entry)
{
    std::vector<std::string> names = log.Names();
    return std::find(names.begin(), names.end(), entry) != names.end();
}

class SkfSign : public SkfProviderTest {
protected:
    SkfSign() { ListAll(); }
    skftest::CallLog calls;
};

enum Check {
    kP7,         // PKCS#7 SignedData around an RSA signature
    kP7Text,     // PKCS#7 SignedData around a "UD65001:" text
    kSm2P7,      // SM2 PKCS#7 around r || s
    kSm2P7Text,  // SM2 PKCS#7 around a "UD65001:" text
    kRaw,        // the bare signature
    kText,       // the bare "UD65001:" text
};

struct Row {
    const char* container;  // on LockfernKey-A
    unsigned int flags;
    Check check;
    const char* md;         // the RSA digest ("" for SM2)
    int digestNid;          // the digest a PKCS#7 names (0: SM3 or none)
    const char* entry;      // the token entry that signed
    bool verifies;          // the service's own verification with the same flags
};

const Row kRows[] = {
    // RSA: forms and digests
    {"RSA-A", 0x00, kP7, "SHA1", NID_sha1, "SKF_RSASignData", true},
    {"RSA-A", 0x10, kP7, "SHA1", NID_sha1, "SKF_RSASignData", true},
    {"RSA-A", 0x20, kRaw, "SHA1", 0, "SKF_RSASignData", true},
    {"RSA-A", 0x03, kP7, "MD5", NID_md5, "SKF_RSASignData", true},
    {"RSA-A", 0x13, kP7, "MD5", NID_md5, "SKF_RSASignData", true},
    {"RSA-A", 0x23, kRaw, "MD5", 0, "SKF_RSASignData", true},
    {"RSA-A", 0x06, kP7, "SHA256", NID_sha256, "SKF_RSASignData", true},
    {"RSA-A", 0x16, kP7, "SHA256", NID_sha256, "SKF_RSASignData", true},
    {"RSA-A", 0x26, kRaw, "SHA256", 0, "SKF_RSASignData", true},
    // The default row (selectors 1, 2, 4): SHA-256, named by its
    // signature algorithm.
    {"RSA-A", 0x01, kP7, "SHA256", NID_sha256WithRSAEncryption, "SKF_RSASignData", true},
    {"RSA-A", 0x02, kP7, "SHA256", NID_sha256WithRSAEncryption, "SKF_RSASignData", true},
    {"RSA-A", 0x14, kP7, "SHA256", NID_sha256WithRSAEncryption, "SKF_RSASignData", true},
    // Selectors 7 to 15 are SHA-1.
    {"RSA-A", 0x0A, kP7, "SHA1", NID_sha1, "SKF_RSASignData", true},
    {"RSA-A", 0x2F, kRaw, "SHA1", 0, "SKF_RSASignData", true},
    // Other form bits sign attached and verify as raw.
    {"RSA-A", 0x30, kP7, "SHA1", NID_sha1, "SKF_RSASignData", false},
    {"RSA-A", 0xF0, kP7, "SHA1", NID_sha1, "SKF_RSASignData", false},
    // RSA variants; 0x2000 has none on RSA.
    {"RSA-A", 0x4000, kP7, "SHA1", NID_sha1, "SKF_RSASignHash", true},
    {"RSA-A", 0x4026, kRaw, "SHA256", 0, "SKF_RSASignHash", true},
    {"RSA-A", 0x8000, kP7Text, "SHA1", NID_sha1, "SKF_RSASignDataEx", false},
    {"RSA-A", 0x10013, kP7Text, "MD5", NID_md5, "SKF_RSASignDataEx", false},
    {"RSA-A", 0x8020, kText, "SHA1", 0, "SKF_RSASignDataEx", false},
    {"RSA-A", 0x10026, kText, "SHA256", 0, "SKF_RSASignDataEx", false},
    {"RSA-A", 0x2000, kP7, "SHA1", NID_sha1, "SKF_RSASignData", true},
    {"RSA-A", 0xA000, kP7Text, "SHA1", NID_sha1, "SKF_RSASignDataEx", false},
    // SM2: selector 5
    {"SM2-A", 0x05, kSm2P7, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x15, kSm2P7, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x25, kRaw, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x2005, kSm2P7, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x2025, kRaw, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x4005, kSm2P7, "", 0, "SKF_ECCSignHash", true},
    {"SM2-A", 0x4025, kRaw, "", 0, "SKF_ECCSignHash", true},
    {"SM2-A", 0x8005, kSm2P7Text, "", 0, "SKF_SM2SignDataEx", false},
    {"SM2-A", 0x8025, kText, "", 0, "SKF_SM2SignDataEx", false},
    {"SM2-A", 0x10015, kSm2P7Text, "", 0, "SKF_ECCSignDataEx", false},
    {"SM2-A", 0x10025, kText, "", 0, "SKF_ECCSignDataEx", false},
    // The first variant bit wins: 0x2000 before 0x8000.
    {"SM2-A", 0xA005, kSm2P7, "", 0, "SKF_ECCSignData", true},
    {"SM2-A", 0x35, kSm2P7, "", 0, "SKF_ECCSignData", false},
    // Flags that do not suit the key never reach the device
    // (selection_test.cpp).
};

TEST_F(SkfSign, EveryFlagsCombinationVerifiesWithOpenSSL)
{
    for (const Row& r : kRows) {
        SCOPED_TRACE(std::string(r.container) + " flags 0x" + [&] {
            char b[16];
            snprintf(b, sizeof b, "%X", r.flags);
            return std::string(b);
        }());
        const bool sm2 = std::string(r.container).find("SM2") == 0;
        const std::string certDer = StoreCert("LockfernKey-A", r.container);
        Pkey key = sslcheck::CertKey(certDer, sm2);
        const EVP_MD* md = r.md[0] != '\0' ? EVP_get_digestbyname(r.md) : nullptr;
        SMCertificate* cert = Listed("LockfernKey-A " + std::string(r.container) + " sign");
        ASSERT_NE(nullptr, cert);

        calls.Clear();
        std::string data = kData;
        std::string out;
        const int code = cert->sign(data, static_cast<int>(r.flags), out);
        EXPECT_TRUE(Called(calls, r.entry));
        ASSERT_EQ(0, code);

        // The signature value and what OpenSSL says of it.
        const bool detached = (r.flags & 0xF0) == 0x10;
        std::string value = out;
        if (r.check != kRaw && r.check != kText) {
            Signed s = ReadSigned(out);
            ASSERT_TRUE(s.ok);
            const bool smType = r.check == kSm2P7 || r.check == kSm2P7Text;
            EXPECT_EQ(smType ? Sm2SignedOid() : Oid(NID_pkcs7_signed), s.type);
            EXPECT_EQ(smType ? Sm3Oid() : Oid(r.digestNid), s.digestAlg);
            EXPECT_EQ(!detached, s.attached);
            if (!detached) {
                EXPECT_EQ(kData, s.content);
            }
            EXPECT_TRUE(s.cert == certDer) << "the message must carry the signer's certificate";
            value = s.sig;
            if (r.check == kP7) {
                EXPECT_TRUE(OpensslPkcs7Verify(out, kData, certDer));
            }
        }
        if (r.check == kP7Text || r.check == kSm2P7Text || r.check == kText) {
            sslcheck::TextForm t = sslcheck::ParseTextForm(value);
            ASSERT_TRUE(t.ok) << value;
            EXPECT_EQ(kData, t.msg);
            value = t.sig;
        }
        if (sm2) {
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), kData, value));
        } else {
            EXPECT_TRUE(sslcheck::RsaVerify(key.get(), md, kData, value));
        }

        // The service's own verification, with the same flags, and after a
        // changed byte of the signature or of the data.
        std::string sig = out;
        EXPECT_EQ(r.verifies ? 0 : 3, cert->verify(sig, static_cast<int>(r.flags), detached || r.check == kRaw ? kData : ""));
        if (r.verifies) {
            std::string changed = Flip(out, out.size() - 1);
            EXPECT_EQ(3, cert->verify(changed, static_cast<int>(r.flags), detached || r.check == kRaw ? kData : ""));
            if (detached || r.check == kRaw) {
                EXPECT_EQ(3, cert->verify(sig, static_cast<int>(r.flags), Flip(kData, 3)));
            }
        }
    }
}

// A raw RSA signature carries no digest name: the service's verification
// must take the digest the device signed with for the same selector,
// SHA-256 for the default row (1, 2, 4) among them.
TEST_F(SkfSign, RawRsaSignaturesVerifyWithTheFlagsTheyWereMadeWith)
{
    const char* const signedWith[16] = {"SHA1",   "SHA256", "SHA256", "MD5",  "SHA256", nullptr,
                                        "SHA256", "SHA1",   "SHA1",   "SHA1", "SHA1",   "SHA1",
                                        "SHA1",   "SHA1",   "SHA1",   "SHA1"};
    const std::string certDer = StoreCert("LockfernKey-A", "RSA-A");
    Pkey key = sslcheck::CertKey(certDer, false);
    SMCertificate* cert = Listed("LockfernKey-A RSA-A sign");
    ASSERT_NE(nullptr, cert);
    // The plain variant signs the data; WDC1 signs the digest the service
    // computed itself.
    for (unsigned int variant : {0u, 0x4000u}) {
        for (unsigned int sel = 0; sel < 16; ++sel) {
            const unsigned int flags = variant | 0x20 | sel;
            SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
            std::string data = kData;
            std::string sig;
            const int code = cert->sign(data, static_cast<int>(flags), sig);
            if (signedWith[sel] == nullptr) {
                // Selector 5 asks for SM2 with SM3, which an RSA key does not sign.
                EXPECT_EQ(-2, code);
                continue;
            }
            ASSERT_EQ(0, code);
            EXPECT_TRUE(sslcheck::RsaVerify(key.get(), EVP_get_digestbyname(signedWith[sel]), kData, sig));
            EXPECT_EQ(0, cert->verify(sig, static_cast<int>(flags), kData));
            std::string changed = Flip(sig, sig.size() / 2);
            EXPECT_EQ(3, cert->verify(changed, static_cast<int>(flags), kData));
            EXPECT_EQ(3, cert->verify(sig, static_cast<int>(flags), Flip(kData, 0)));
        }
    }
}

TEST_F(SkfSign, SignexLeavesThePublicKeyAloneAndPlainSignReadsIt)
{
    SMCertificate* cert = Listed("LockfernKey-A SM2-A sign");
    ASSERT_NE(nullptr, cert);
    for (unsigned int flags : {0x25u, 0x2025u}) {
        std::string data = kData;
        std::string out;
        ASSERT_EQ(0, cert->OpenOwnContainer() ? 0 : 1);
        calls.Clear();
        ASSERT_EQ(0, cert->sign(data, static_cast<int>(flags), out));
        EXPECT_EQ(flags == 0x25u, Called(calls, "SKF_ExportPublicKey"));
    }
}

TEST_F(SkfSign, TextIsSignedInTheProcessCodePage)
{
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 text";  // "中文 text"
    const std::string gb2312 = "\xD6\xD0\xCE\xC4 text";
    const std::string certDer = StoreCert("LockfernKey-A", "RSA-A");
    SMCertificate* cert = Listed("LockfernKey-A RSA-A sign");
    ASSERT_NE(nullptr, cert);
    const struct {
        int page;
        std::string signedBytes;
    } cases[] = {{65001, utf8}, {963, gb2312}, {936, utf8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        CodePage::Set(c.page);
        std::string data = utf8;
        std::string out;
        ASSERT_EQ(0, cert->sign(data, 0x00, out));
        Signed s = ReadSigned(out);
        EXPECT_EQ(c.signedBytes, s.content);
        EXPECT_TRUE(OpensslPkcs7Verify(out, "", certDer));
        // Verification takes the bytes that were signed.
        std::string raw;
        ASSERT_EQ(0, cert->sign(data, 0x20, raw));
        EXPECT_EQ(0, cert->verify(raw, 0x20, c.signedBytes));
    }
}

// ---- each certificate signs with its own container ----

class SkfMulti : public SkfProviderTest {
protected:
    SkfMulti() : SkfProviderTest("multi") { ListAll(); }
};

TEST_F(SkfMulti, EachCertificateSignsWithItsOwnContainerWhateverWasUsedBefore)
{
    // A, B, A again, across key types, and a container opened by hand in
    // between.
    const char* order[] = {"SM2-1", "SM2-2", "SM2-1", "RSA-1", "RSA-2", "SM2-2", "RSA-1"};
    for (const char* con : order) {
        SCOPED_TRACE(con);
        const bool sm2 = std::string(con).find("SM2") == 0;
        const std::string certDer = StoreCert("MultiKey", con);
        SMCertificate* cert = Listed("MultiKey " + std::string(con) + " sign");
        ASSERT_NE(nullptr, cert);
        std::string data = kData;
        std::string out;
        ASSERT_EQ(0, cert->sign(data, sm2 ? 0x05 : 0x00, out));
        Signed s = ReadSigned(out);
        EXPECT_TRUE(s.cert == certDer);
        Pkey key = sslcheck::CertKey(certDer, sm2);
        if (sm2) {
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), kData, s.sig));
        } else {
            EXPECT_TRUE(OpensslPkcs7Verify(out, "", certDer));
        }

        // Details and the certificate text are this certificate's too.
        _CERTIFICATE_INFO_ info;
        ASSERT_EQ(1, cert->getCertInfo(info, 7));
        EXPECT_EQ("MultiKey " + std::string(con) + " sign", info.cn);
        EXPECT_EQ(Base64::encode64(certDer), info.pub);

        provider->m_skf->UnInit();
        provider->m_skf->Init("", "", con == std::string("RSA-2") ? "RSA-1" : "RSA-2", "");
    }
}

class SkfTwins : public SkfProviderTest {
protected:
    SkfTwins() : SkfProviderTest("twins") {}
};

TEST_F(SkfTwins, TwoDevicesWithAContainerOfOneNameEachSignAsThemselves)
{
    std::vector<std::string> names = ListAll();
    ASSERT_EQ(2u, names.size());
    const std::string one = StoreCert("TwinKey-1", "C");
    const std::string two = StoreCert("TwinKey-2", "C");
    ASSERT_FALSE(one == two);
    for (int round = 0; round < 2; ++round) {
        for (size_t i : {1u, 0u}) {
            SCOPED_TRACE(names[i]);
            const std::string& certDer = names[i].find("TwinKey-1") == 0 ? one : two;
            SMCertificate* cert = provider->m_certvec[i];
            std::string data = kData;
            std::string out;
            ASSERT_EQ(0, cert->sign(data, 0x25, out));
            Pkey key = sslcheck::CertKey(certDer, true);
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), kData, out));
            EXPECT_EQ(0, cert->verify(out, 0x25, kData));
            std::string p7;
            ASSERT_EQ(0, cert->sign(data, 0x05, p7));
            EXPECT_TRUE(ReadSigned(p7).cert == certDer);
            EXPECT_EQ(Base64::encode64(certDer), cert->toString());
        }
    }
}

// ---- the certificate in the message is the one whose key signed ----

TEST_F(SkfSign, AnEncryptionCertificateWrapsOnlyWhatItsOwnKeySigned)
{
    const std::string signCert = StoreCert("LockfernKey-A", "RSA-A", true);
    const std::string encCert = StoreCert("LockfernKey-A", "RSA-A", false);
    SMCertificate enc(false);
    enc.InitialzeSKF(provider->m_skf, "RSA-A", "LockfernKey-A", "LockfernApp");
    EXPECT_TRUE(enc.toDer() == encCert);

    // The plain variant signs with the signing key: the signing certificate
    // goes into the message.
    std::string data = kData;
    std::string out;
    ASSERT_EQ(0, enc.sign(data, 0x00, out));
    EXPECT_TRUE(ReadSigned(out).cert == signCert);
    EXPECT_TRUE(OpensslPkcs7Verify(out, "", signCert));

    // WDC1 signs with this certificate's own key pair.
    ASSERT_EQ(0, enc.sign(data, 0x4000, out));
    EXPECT_TRUE(ReadSigned(out).cert == encCert);
    EXPECT_TRUE(OpensslPkcs7Verify(out, "", encCert));
}

TEST_F(SkfSign, NoMessageWithoutTheSignersCertificate)
{
    // ENCONLY-A holds a signing key pair but no signing certificate.
    SMCertificate enc(false);
    enc.InitialzeSKF(provider->m_skf, "ENCONLY-A", "LockfernKey-A", "LockfernApp");
    std::string data = kData;
    std::string out;
    EXPECT_EQ(-2, enc.sign(data, 0x05, out));
    EXPECT_TRUE(out.empty());
    // Nor a raw signature: without the signer's certificate nothing shows
    // that the device's answer is a signature of this data.
    EXPECT_EQ(-2, enc.sign(data, 0x25, out));
    EXPECT_TRUE(out.empty());

    // A signing certificate that is not a certificate: the builder makes
    // nothing, so nothing is reported as signed.
    ASSERT_EQ(SAR_OK, provider->m_skf->Init("LockfernKey-A", "LockfernApp", "SM2-A", ""));
    std::string junk = "not a certificate";
    ASSERT_EQ(SAR_OK, provider->m_skf->m_skf.SKF_ImportCertificate(
                          provider->m_skf->hContainer, TRUE, reinterpret_cast<BYTE*>(&junk[0]),
                          static_cast<ULONG>(junk.size())));
    SMCertificate broken(true);
    broken.InitialzeSKF(provider->m_skf, "SM2-A", "LockfernKey-A", "LockfernApp");
    out.clear();
    EXPECT_EQ(-2, broken.sign(data, 0x05, out));
    EXPECT_TRUE(out.empty());
    _CERTIFICATE_INFO_ info;
    info.cn = "untouched";
    EXPECT_EQ(0, broken.getCertInfo(info, 0));
    EXPECT_EQ("untouched", info.cn);
}

TEST_F(SkfSign, FailuresAnswerAsFailures)
{
    SMCertificate* rsa = Listed("LockfernKey-A RSA-A sign");
    SMCertificate* sm2 = Listed("LockfernKey-A SM2-A sign");
    ASSERT_TRUE(rsa != nullptr && sm2 != nullptr);
    std::string empty;
    std::string out;
    EXPECT_EQ(-2, rsa->sign(empty, 0, out));

    SMCertificate unbound(true);
    std::string data = kData;
    EXPECT_EQ(-2, unbound.sign(data, 0, out));
    // A certificate bound to nothing verifies nothing, not even a sound
    // message that carries its own certificate.
    std::string message;
    ASSERT_EQ(0, rsa->sign(data, 0x00, message));
    EXPECT_EQ(3, unbound.verify(message, 0x00, ""));
    EXPECT_EQ(3, unbound.verify(data, 0x20, kData));
    EXPECT_EQ(4, unbound.encrypt(data, out, 0));
    EXPECT_EQ(5, unbound.decrypt(data, out, 0));
    _CERTIFICATE_INFO_ info;
    EXPECT_EQ(0, unbound.getCertInfo(info, 0));
    EXPECT_FALSE(unbound.remove());
    EXPECT_EQ(-2, unbound.initFromCertObj(nullptr, std::string()));

    {
        skftest::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_RSASignData=0x0A000001,SKF_SM2SignDataEx=0x0A000005");
        EXPECT_EQ(-2, rsa->sign(data, 0x00, out));
        // No text around a signature the device did not make.
        std::string text;
        EXPECT_EQ(-2, sm2->sign(data, 0x8025, text));
        EXPECT_EQ("", text);
    }
    {
        // The device answers its signing call without a signature: nothing
        // was signed, in any form.
        skftest::ScopedEnv lie("SKFTOKEN_LIE", "SKF_RSASignData=zero,SKF_RSASignDataEx=zero");
        for (int flags : {0x00, 0x10, 0x20, 0x8000, 0x8010, 0x8020, 0x10000, 0x10020}) {
            out.clear();
            EXPECT_EQ(-2, rsa->sign(data, flags, out)) << flags;
            EXPECT_EQ(std::string::npos, out.find("UD65001:")) << flags;
        }
    }
    {
        // An SM2 blob with r = s = 0 (or a value not below the order) is no
        // signature: refused in the raw, PKCS#7 and text forms alike.
        for (const char* bad : {"zero", "rn"}) {
            skftest::ScopedEnv sig("SKFTOKEN_SIG_BAD", bad);
            for (int flags : {0x25, 0x05, 0x15, 0x2025, 0x4025, 0x8025, 0x8005, 0x10025}) {
                out.clear();
                EXPECT_EQ(-2, sm2->sign(data, flags, out)) << bad << " " << flags;
                EXPECT_EQ(std::string::npos, out.find("UD65001:")) << flags;
            }
        }
    }
    // SKF certificates neither encrypt nor decrypt.
    EXPECT_EQ(4, rsa->encrypt(data, out, 0));
    EXPECT_EQ(5, rsa->decrypt(data, out, 0));
    // A container that cannot be opened any more: no details, no signature.
    skftest::ScopedEnv gone("SKFTOKEN_FAIL", "SKF_OpenContainer@RSA-A=0x0A000031");
    provider->m_skf->UnInit();
    EXPECT_EQ(0, rsa->getCertInfo(info, 0));
    EXPECT_EQ(-2, rsa->sign(data, 0x00, out));
    EXPECT_EQ("", rsa->toDer());
}

TEST_F(SkfSign, DetailsAreReadAsUtf8AndFallBackToTheEncryptionCertificate)
{
    SMCertificate* cert = Listed("LockfernKey-A SM2-A sign");
    ASSERT_NE(nullptr, cert);
    _CERTIFICATE_INFO_ info;
    ASSERT_EQ(1, cert->getCertInfo(info, 0));
    EXPECT_EQ("LockfernKey-A SM2-A sign", info.cn);
    EXPECT_EQ("CN", info.c);
    EXPECT_EQ("Lockfern Test", info.o);
    EXPECT_EQ("LockfernKey-A", info.ou);
    EXPECT_EQ("sm2-a@lockfernkey-a.test", info.e);
    EXPECT_EQ("", info.subject);
    {
        devpki::X509Ptr x = devpki::ParseCert(StoreCert("LockfernKey-A", "SM2-A"));
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
        char* hex = BN_bn2hex(bn);
        EXPECT_EQ(hex, info.sn);
        OPENSSL_free(hex);
        BN_free(bn);
    }
    EXPECT_EQ(Base64::encode64(StoreCert("LockfernKey-A", "SM2-A")), info.pub);
    EXPECT_TRUE(cert->isgmcert());
    EXPECT_FALSE(Listed("LockfernKey-A RSA-A sign")->isgmcert());
    EXPECT_EQ("LockfernKey-A SM2-A sign", cert->subject()["CN"]);
    EXPECT_EQ("Lockfern Test SM2 CA", cert->issuer()["CN"]);

    // ENCONLY-A gives no signing certificate: its encryption one is read.
    SMCertificate enc(true);
    enc.InitialzeSKF(provider->m_skf, "ENCONLY-A", "LockfernKey-A", "LockfernApp");
    _CERTIFICATE_INFO_ encInfo;
    ASSERT_EQ(1, enc.getCertInfo(encInfo, 0));
    EXPECT_EQ("LockfernKey-A ENCONLY-A enc", encInfo.cn);
}

}  // namespace
