// A signature is answered as made only when it verifies under the
// certificate of the key that signed. Devices that answer success with a
// well-formed signature of nothing (the software SKF token's
// SKFTOKEN_SIG_WRONG, the SM2 test module's fixed C_Sign output) are refused
// in every form and variant, with a trace naming the device and the form;
// the same devices answering honestly still sign, checked by OpenSSL.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "provider_fixtures.h"

namespace {

using namespace provtest;

const std::string kData = "checked before it is answered \xE7\xAD\xBE";

enum Form { kAttached, kDetached, kRaw };

Form FormOf(unsigned int flags)
{
    return (flags & 0xF0) == 0x10 ? kDetached : (flags & 0xF0) == 0x20 ? kRaw : kAttached;
}

// The form as the refusal trace names it; forms other than the three
// known sign attached.
TEST(SignatureForms, TracesNameTheFormTheFlagsAskFor)
{
    const struct {
        unsigned int flags;
        const char* name;
    } rows[] = {{0x00, "attached PKCS#7"}, {0x15, "detached PKCS#7"}, {0x8025, "raw"},
                {0x30, "attached PKCS#7"}, {0xF5, "attached PKCS#7"}};
    for (const auto& r : rows)
        EXPECT_STREQ(r.name, FormName(r.flags)) << r.flags;
}

// One signing request and what the answer must be.
struct Case {
    unsigned int flags;
    const char* md;       // the RSA digest the device signs with; null for SM2
    bool text;            // the device text form carries the signature
    const char* variant;  // as the refusal names it
};

// The signature value an answer carries, taken apart without the
// service's code: from the signer of a message, from a text form.
std::string ValueOf(const Case& c, const std::string& out, const std::string& certDer)
{
    std::string value = out;
    if (FormOf(c.flags) != kRaw) {
        Signed s = ReadSigned(out);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(FormOf(c.flags) == kAttached, s.attached);
        EXPECT_TRUE(s.cert == certDer) << "the message carries another certificate";
        value = s.sig;
    }
    if (c.text) {
        sslcheck::TextForm t = sslcheck::ParseTextForm(value);
        EXPECT_TRUE(t.ok) << value.substr(0, 40);
        EXPECT_EQ(kData, t.msg);
        value = t.sig;
    }
    return value;
}

// Signs each case with the device honest, then with it lying (lie(true)):
// honest answers verify with OpenSSL; wrong ones answer -2, nothing, and
// one trace line naming the device, the variant and the form.
void CheckCases(SMCertificate* cert, const std::string& certDer, const std::vector<Case>& cases,
                const std::string& device, const std::function<void(bool)>& lie)
{
    ASSERT_NE(nullptr, cert);
    for (const Case& c : cases) {
        SCOPED_TRACE(device + " " + c.variant + " flags " + Hex(c.flags));
        const bool sm2 = c.md == nullptr;
        std::string data = kData;
        std::string out;
        lie(false);
        ASSERT_EQ(0, cert->sign(data, static_cast<int>(c.flags), out));
        const std::string value = ValueOf(c, out, certDer);
        Pkey key = sslcheck::CertKey(certDer, sm2);
        if (sm2) {
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), kData, value));
        } else {
            EXPECT_TRUE(sslcheck::RsaVerify(key.get(), EVP_get_digestbyname(c.md), kData, value));
        }

        lie(true);
        out = "left over";
        testing::internal::CaptureStdout();
        const int code = cert->sign(data, static_cast<int>(c.flags), out);
        const std::string trace = testing::internal::GetCapturedStdout();
        lie(false);
        EXPECT_EQ(-2, code);
        EXPECT_EQ("", out);
        const std::string line = std::string("signature refused: the ") + (sm2 ? "SM2" : "RSA") +
                                 " signature of the " + device + " (" + c.variant + ", " +
                                 FormName(c.flags) + ") does not verify under the signer's certificate\n";
        EXPECT_NE(std::string::npos, trace.find(line)) << trace;
        EXPECT_EQ(trace.find("signature refused"), trace.rfind("signature refused")) << trace;
    }
}

// ---- SM2 values a device writes otherwise than r || s big-endian ----

// One way a device answers an SM2 signature, by the switch of the software
// token (SKFTOKEN_SIG_FORM) and the line of the SM2 test module (sm2sig).
// Only r and s little-endian is a signature the service may answer, turned
// round to big-endian; the others are refused.
struct Answer {
    const char* name;
    const char* form;
    bool reversed;
    // The trace of the refusal on an SKF device when its device layer
    // already refuses the blob; null: the signature check's own.
    const char* skfRefusal;
};
const Answer kAnswers[] = {
    {"r and s little-endian", "le", true, nullptr},
    {"r || s and 8 bytes more", "trail", false, "SKF SM2 signature refused: r or s out of range\n"},
    {"DER", "der", false, "SKF SM2 signature refused: r or s out of range\n"},
    {"a signature of other data", "otherdata", false, nullptr},
    {"a signature under another identity", "otherid", false, nullptr},
};

// Signs every case with the device answering each way (answer(form), then
// answer(nullptr) for the honest device again). What comes back as made is
// checked with OpenSSL as a standard verifier reads it: exactly 64 bytes,
// big-endian, raw, inside the text form and inside the messages.
void CheckAnswers(SMCertificate* cert, const std::string& certDer, const std::vector<Case>& cases,
                  const std::string& device, bool skf, const std::function<void(const char*)>& answer)
{
    ASSERT_NE(nullptr, cert);
    Pkey key = sslcheck::CertKey(certDer, true);
    ASSERT_TRUE(key);
    for (const Answer& a : kAnswers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(device + " " + c.variant + " flags " + Hex(c.flags) + ": " + a.name);
            std::string data = kData;
            std::string out;
            answer(a.form);
            testing::internal::CaptureStdout();
            const int code = cert->sign(data, static_cast<int>(c.flags), out);
            const std::string trace = testing::internal::GetCapturedStdout();
            answer(nullptr);
            const std::string named = device + " (" + c.variant + ", " + FormName(c.flags) + ")";
            if (!a.reversed) {
                EXPECT_EQ(-2, code);
                EXPECT_EQ("", out);
                const std::string line =
                    skf && a.skfRefusal != nullptr
                        ? std::string(a.skfRefusal)
                        : "signature refused: the SM2 signature of the " + named +
                              " does not verify under the signer's certificate\n";
                EXPECT_NE(std::string::npos, trace.find(line)) << trace;
                continue;
            }
            ASSERT_EQ(0, code) << trace;
            const std::string value = ValueOf(c, out, certDer);
            EXPECT_TRUE(sslcheck::Sm2VerifyRaw(key.get(), kData, value)) << value.size() << " bytes";
            EXPECT_NE(std::string::npos,
                      trace.find("SM2 signature: the " + named +
                                 " answered r and s little-endian; reversed to big-endian\n"))
                << trace;
            EXPECT_EQ(std::string::npos, trace.find("signature refused")) << trace;
            if (FormOf(c.flags) == kRaw && !c.text) {
                // The service's own verification still takes the device's
                // way of writing it, and its own.
                std::string reversed = value;
                std::reverse(reversed.begin(), reversed.begin() + 32);
                std::reverse(reversed.begin() + 32, reversed.end());
                EXPECT_EQ(0, cert->verify(reversed, static_cast<int>(c.flags), kData));
                std::string written = value;
                EXPECT_EQ(0, cert->verify(written, static_cast<int>(c.flags), kData));
            }
        }
    }
}

// Every SM2 variant of an SKF device in the three forms.
std::vector<Case> SkfSm2Cases()
{
    std::vector<Case> cases;
    const struct {
        unsigned int bit;
        bool text;
        const char* name;
    } variants[] = {{0, false, "Sign"},          {0x2000, false, "Signex"}, {0x4000, false, "SignWDC1"},
                    {0x8000, true, "SignTDR"},   {0x10000, true, "SignFT"}};
    for (const auto& v : variants)
        for (unsigned int form : {0x00u, 0x10u, 0x20u})
            cases.push_back({v.bit | form | 0x05, nullptr, v.text, v.name});
    return cases;
}

// ---- SKF ----

class SkfSignatureCheck : public SkfProviderTest {
protected:
    SkfSignatureCheck() { ListAll(); }
    static void Lie(const std::string& names, bool on)
    {
        if (on)
            setenv("SKFTOKEN_SIG_WRONG", names.c_str(), 1);
        else
            unsetenv("SKFTOKEN_SIG_WRONG");
    }
    ~SkfSignatureCheck() override
    {
        unsetenv("SKFTOKEN_SIG_WRONG");
        unsetenv("SKFTOKEN_SIG_FORM");
    }
};

TEST_F(SkfSignatureCheck, WrongRsaSignaturesAreRefusedInEveryVariantAndForm)
{
    // Every variant in every form; the digests of the selectors in turn
    // (3 MD5, 6 SHA-256, 1 the default row's SHA-256, 0 SHA-1).
    const std::vector<Case> cases = {
        {0x00, "SHA1", false, "SignRsa"},           {0x13, "MD5", false, "SignRsa"},
        {0x26, "SHA256", false, "SignRsa"},         {0x01, "SHA256", false, "SignRsa"},
        {0x4003, "MD5", false, "SignRsaWDC1"},      {0x4016, "SHA256", false, "SignRsaWDC1"},
        {0x4021, "SHA256", false, "SignRsaWDC1"},   {0x8006, "SHA256", true, "SignRsaTDR"},
        {0x8010, "SHA1", true, "SignRsaTDR"},       {0x8023, "MD5", true, "SignRsaTDR"},
        {0x10001, "SHA256", true, "SignRsaFT"},     {0x10010, "SHA1", true, "SignRsaFT"},
        {0x10026, "SHA256", true, "SignRsaFT"},     {0x2020, "SHA1", false, "SignRsa"},
    };
    CheckCases(Listed("LockfernKey-A RSA-A sign"), StoreCert("LockfernKey-A", "RSA-A"), cases,
               "SKF device LockfernKey-A", [](bool on) { Lie("RSA-A", on); });
}

TEST_F(SkfSignatureCheck, WrongSm2SignaturesAreRefusedInEveryVariantAndForm)
{
    CheckCases(Listed("LockfernKey-A SM2-A sign"), StoreCert("LockfernKey-A", "SM2-A"), SkfSm2Cases(),
               "SKF device LockfernKey-A", [](bool on) { Lie("SM2-A", on); });
}

TEST_F(SkfSignatureCheck, Sm2SignaturesGoOutBigEndianOrNotAtAll)
{
    CheckAnswers(Listed("LockfernKey-A SM2-A sign"), StoreCert("LockfernKey-A", "SM2-A"), SkfSm2Cases(),
                 "SKF device LockfernKey-A", true, [](const char* form) {
                     if (form != nullptr)
                         setenv("SKFTOKEN_SIG_FORM", form, 1);
                     else
                         unsetenv("SKFTOKEN_SIG_FORM");
                 });
}

// The encryption certificate of a container signs with its own key only in
// the WDC1 variants; otherwise the signing key signs, and the signature is
// checked under the signing certificate, the one its message carries.
TEST_F(SkfSignatureCheck, TheCertificateOfTheKeyThatSignedIsTheMeasure)
{
    SMCertificate enc(false);
    enc.InitialzeSKF(provider->m_skf, "RSA-A", "LockfernKey-A", "LockfernApp");
    const std::vector<Case> signing = {{0x20, "SHA1", false, "SignRsa"}, {0x10, "SHA1", false, "SignRsa"}};
    CheckCases(&enc, StoreCert("LockfernKey-A", "RSA-A", true), signing, "SKF device LockfernKey-A",
               [](bool on) { Lie("RSA-A", on); });
    const std::vector<Case> own = {{0x4020, "SHA1", false, "SignRsaWDC1"},
                                   {0x4000, "SHA1", false, "SignRsaWDC1"}};
    CheckCases(&enc, StoreCert("LockfernKey-A", "RSA-A", false), own, "SKF device LockfernKey-A",
               [](bool on) { Lie("RSA-A", on); });

    // A signing key without a certificate (ENCONLY-A) has nothing to verify
    // its signature: refused in every form, the raw one too.
    SMCertificate encOnly(false);
    encOnly.InitialzeSKF(provider->m_skf, "ENCONLY-A", "LockfernKey-A", "LockfernApp");
    for (unsigned int flags : {0x25u, 0x05u}) {
        std::string data = kData;
        std::string out;
        testing::internal::CaptureStdout();
        const int code = encOnly.sign(data, static_cast<int>(flags), out);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-2, code) << flags;
        EXPECT_EQ("", out);
        EXPECT_NE(std::string::npos, trace.find("signature refused: the SM2 signature of the SKF device "
                                                "LockfernKey-A (Sign, "))
            << trace;
    }
    // Its WDC1 variant signs with the encryption key, whose certificate
    // there is.
    std::string data = kData;
    std::string out;
    ASSERT_EQ(0, encOnly.sign(data, 0x4025, out));
    Pkey key = sslcheck::CertKey(StoreCert("LockfernKey-A", "ENCONLY-A", false), true);
    EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), kData, out));
}

// ---- the signer's certificate's key, read as OpenSSL reads it ----

// The container's signing certificate replaced, on the token, by one for the
// same key written otherwise, and listed anew.
class SkfSignerKey : public SkfProviderTest {
protected:
    // Listed under its common name, cn.
    SMCertificate* ListedWith(std::string der, const std::string& cn)
    {
        EXPECT_EQ(SAR_OK, provider->m_skf->Init("LockfernKey-A", "LockfernApp", "SM2-A", ""));
        EXPECT_EQ(SAR_OK, provider->m_skf->m_skf.SKF_ImportCertificate(provider->m_skf->hContainer, TRUE,
                                                                       reinterpret_cast<BYTE*>(&der[0]),
                                                                       static_cast<ULONG>(der.size())));
        ListAll();
        return Listed(cn);
    }

    // A certificate for the container's signing key, its point written
    // compressed when compressed.
    std::string Reissued(const std::string& cn, bool compressed)
    {
        devpki::X509Ptr own = devpki::ParseCert(StoreCert("LockfernKey-A", "SM2-A"));
        Pkey key(own ? X509_get_pubkey(own.get()) : nullptr);
        EXPECT_TRUE(key);
        if (compressed) {
            EXPECT_EQ(1, EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                        "compressed"));
        }
        p11test::Pkey issuer = p11test::RsaKey(0);
        return p11test::MakeCert(cn, key.get(), issuer.get());
    }
};

// Written compressed, the container's key is read as OpenSSL reads it: the
// service signs in every form, OpenSSL verifies the signature under the
// certificate as it reads it, and so does the service's verification.
TEST_F(SkfSignerKey, CompressedPointSigns)
{
    const std::string der = Reissued("SM2-A compressed", true);
    devpki::X509Ptr parsed = devpki::ParseCert(der);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(33, ASN1_STRING_length(X509_get0_pubkey_bitstr(parsed.get())));
    Pkey key(X509_get_pubkey(parsed.get()));
    ASSERT_TRUE(key);
    SMCertificate* cert = ListedWith(der, "SM2-A compressed");
    ASSERT_NE(nullptr, cert);
    for (const Case& c : {Case{0x05, nullptr, false, "Sign"}, Case{0x15, nullptr, false, "Sign"},
                          Case{0x25, nullptr, false, "Sign"}, Case{0x8025, nullptr, true, "SignTDR"}}) {
        SCOPED_TRACE(Hex(c.flags));
        std::string data = kData;
        std::string out;
        testing::internal::CaptureStdout();
        const int code = cert->sign(data, static_cast<int>(c.flags), out);
        const std::string trace = testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, code) << trace;
        EXPECT_TRUE(sslcheck::Sm2VerifyRaw(key.get(), kData, ValueOf(c, out, der)));
        // The service's own verification reads the key the same way.
        if (!c.text) {
            EXPECT_EQ(0, cert->verify(out, static_cast<int>(c.flags), kData));
        }
    }
}

// A key OpenSSL does not read as an SM2 key (a point written with form byte
// 05, the SM2 point under P-256's object) signs nothing: -2, nothing out,
// and the refusal names the certificate.
TEST_F(SkfSignerKey, NoSm2KeyNoSignature)
{
    const std::string good = Reissued("SM2-A unread", false);
    const std::string sm2Curve("\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d", 10);
    const std::string p256Curve("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    devpki::X509Ptr parsed = devpki::ParseCert(good);
    ASSERT_TRUE(parsed);
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(parsed.get());
    const std::string point(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                            static_cast<size_t>(ASN1_STRING_length(bits)));
    ASSERT_EQ(65u, point.size());
    std::string form05 = good;
    form05[good.find(point)] = '\x05';
    std::string onP256 = good;
    onP256.replace(good.find(sm2Curve), sm2Curve.size(), p256Curve);
    for (const std::string* der : {&form05, &onP256}) {
        SCOPED_TRACE(der == &form05 ? "form 05" : "P-256");
        devpki::X509Ptr x = devpki::ParseCert(*der);
        ASSERT_TRUE(x);
        ASSERT_EQ(nullptr, X509_get0_pubkey(x.get()));  // OpenSSL reads no key
        ERR_clear_error();
        SMCertificate* cert = ListedWith(*der, "SM2-A unread");
        ASSERT_NE(nullptr, cert);
        for (unsigned int flags : {0x05u, 0x15u, 0x25u, 0x8025u}) {
            std::string data = kData;
            std::string out = "left over";
            testing::internal::CaptureStdout();
            const int code = cert->sign(data, static_cast<int>(flags), out);
            const std::string trace = testing::internal::GetCapturedStdout();
            EXPECT_EQ(-2, code) << Hex(flags);
            EXPECT_EQ("", out) << Hex(flags);
            const std::string line = std::string("signature refused: the signer's certificate \"SM2-A unread\" "
                                                 "holds no SM2 public key; the SM2 signature of the SKF device "
                                                 "LockfernKey-A (") +
                                     (flags & 0x8000 ? "SignTDR" : "Sign") + ", " + FormName(flags) +
                                     ") cannot be checked\n";
            EXPECT_NE(std::string::npos, trace.find(line)) << Hex(flags) << "\n" << trace;
        }
    }
}

// ---- PKCS#11: the SM2 test module with an SM2 and an RSA key pair ----

class TokenSignatureCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        sm2Key = p11test::Sm2Key();
        sm2Cert = t.AddSm2(sm2Key.get(), "module sm2", "01");
        p11test::Pkey rsaKey = p11test::RsaKey(0);
        rsaCert = p11test::MakeCert("module rsa", rsaKey.get(), nullptr, 2);
        t.token.AddCert(rsaCert, "02");
        t.token.AddPrivate(rsaKey.get(), "02");
        t.token.AddPublic(rsaKey.get(), "02");
        ASSERT_NE(nullptr, t.Start());
        ASSERT_EQ((std::vector<std::string>{"module sm2", "module rsa"}), ListAll(*t.provider));
    }

    // The module answers every C_Sign with length bytes of 'S' (0x53).
    std::function<void(bool)> Output(size_t length)
    {
        return [this, length](bool on) {
            t.token.Clear();
            if (on)
                t.token.Set("output C_Sign " + std::to_string(length));
            t.token.Write();
        };
    }

    Sm2ModuleToken t;
    p11test::Pkey sm2Key;
    std::string sm2Cert, rsaCert;
};

TEST_F(TokenSignatureCheck, WrongSignaturesAreRefusedInEveryForm)
{
    const std::vector<Case> sm2 = {{0x05, nullptr, false, "mechanism 0x0"},
                                   {0x15, nullptr, false, "mechanism 0x0"},
                                   {0x25, nullptr, false, "mechanism 0x0"},
                                   {0x8025, nullptr, false, "mechanism 0x0"}};
    CheckCases(t.provider->m_certvec.at(0), sm2Cert, sm2, "PKCS#11 token", Output(64));
    const std::vector<Case> rsa = {{0x00, "SHA1", false, "mechanism 0x220"},
                                   {0x13, "MD5", false, "mechanism 0x210"},
                                   {0x26, "SHA256", false, "mechanism 0x250"},
                                   {0x24, "SHA1", false, "mechanism 0x220"}};
    CheckCases(t.provider->m_certvec.at(1), rsaCert, rsa, "PKCS#11 token", Output(256));
}

// The token's SM2 forms, those that name a form the token does not know
// and variant bits it does not read included.
TEST_F(TokenSignatureCheck, Sm2SignaturesGoOutBigEndianOrNotAtAll)
{
    const std::vector<Case> cases = {{0x05, nullptr, false, "mechanism 0x0"},
                                     {0x15, nullptr, false, "mechanism 0x0"},
                                     {0x25, nullptr, false, "mechanism 0x0"},
                                     {0x45, nullptr, false, "mechanism 0x0"},
                                     {0x8025, nullptr, false, "mechanism 0x0"}};
    CheckAnswers(t.provider->m_certvec.at(0), sm2Cert, cases, "PKCS#11 token", false,
                 [this](const char* form) {
                     t.token.Clear();
                     if (form != nullptr)
                         t.token.Set(std::string("sm2sig ") + form);
                     t.token.Write();
                 });
}

}  // namespace
