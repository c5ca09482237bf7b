// A token that answers one certificate at the listing and another later
// (the SM2 test module's reads line), or replaces it while it signs (its
// signswap line): an object signs, decrypts and encrypts only with the key
// of the certificate the listing showed, or not at all. Every result is
// checked with OpenSSL under that certificate's key.

#include <string>
#include <vector>

#include <openssl/rsa.h>

#include "provider_fixtures.h"
#include "test_bytes.h"

namespace {

using namespace provtest;

const std::string kData = "what the page listed \xE7\xAD\xBE";

std::string ChangedTrace(const std::string& cn)
{
    return "PKCS#11 certificate \"" + cn + "\": its certificate changed since selection; not used\n";
}

// Handles, in the order the fixture writes the objects: each certificate
// is followed by its private and public key objects.
const CK_OBJECT_HANDLE kSm2A = 1;
const CK_OBJECT_HANDLE kRsaA = 7;

// SM2 A and B, RSA A and B, each certificate with its key pair on the
// token, so that whatever the token answers has its key there.
class TokenAnswers : public TwoOfEachToken {
protected:
    void SetUp() override
    {
        AddTwoOfEach();
        ASSERT_NE(nullptr, t.Start());
    }

    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = t.token.dir.file(name);
        p11test::WriteFile(path, bytes);
        return path;
    }

    // The module configured with these state lines (its read counts start
    // afresh), then a new listing; the listed object whose listing read
    // gave der. A listing reads each certificate object twice: whether it
    // holds a certificate, then what it shows.
    SMCertificate* ListWith(const std::vector<std::string>& lines, const std::string& der)
    {
        t.token.Clear();
        t.token.Set("# round " + std::to_string(++round));
        for (const std::string& l : lines)
            t.token.Set(l);
        t.token.Write();
        if (ListAll(*t.provider).size() != 4u) {
            ADD_FAILURE() << "not all listed";
            return nullptr;
        }
        for (size_t i = 0; i < t.provider->m_certvec.size(); ++i)
            if (t.provider->m_listed[i].der == der)
                return t.provider->m_certvec[i];
        ADD_FAILURE() << "not listed";
        return nullptr;
    }

    // The object's value rewritten, in a session of the test's own.
    void SetValue(CK_OBJECT_HANDLE object, const std::string& der)
    {
        CK_FUNCTION_LIST* f = nullptr;
        CK_SESSION_HANDLE s = 0;
        OwnSession(f, s);
        if (HasFatalFailure())
            return;
        std::string value = der;
        CK_ATTRIBUTE a = {CKA_VALUE, &value[0], value.size()};
        EXPECT_EQ(CKR_OK, f->C_SetAttributeValue(s, object, &a, 1));
        f->C_CloseSession(s);
    }

    int round = 0;
};

struct Signing {
    int code = 0;
    std::string out;
    std::string said;
};

Signing Sign(SMCertificate* cert, unsigned int flags)
{
    Signing s;
    std::string data = kData;
    s.said = skftest::Stdout([&] { s.code = cert->sign(data, static_cast<int>(flags), s.out); });
    return s;
}

// The listing read A and the token answers B (or fails) at the next read:
// the object compares against A and signs nothing, in every form.
TEST_F(TokenAnswers, AnObjectSignsOnlyAsTheCertificateItsListingRead)
{
    const std::string sm2BFile = File("sm2B.der", sm2B);
    const std::string rsaBFile = File("rsaB.der", rsaB);
    const struct {
        const char* what;
        CK_OBJECT_HANDLE object;
        const std::string& listed;
        std::string reads;  // after the listing's read
        const char* cn;
        std::vector<unsigned int> flags;
    } cases[] = {
        {"SM2, B after the listing", kSm2A, sm2A, sm2BFile, "token sm2 A", {0x05, 0x15, 0x25}},
        {"SM2, one failed read, then B", kSm2A, sm2A, "fail " + sm2BFile, "token sm2 A", {0x05, 0x15, 0x25}},
        {"RSA, B after the listing", kRsaA, rsaA, rsaBFile, "token rsa A", {0x00, 0x10, 0x20, 0x06, 0x26}},
        {"RSA, one failed read, then B", kRsaA, rsaA, "fail " + rsaBFile, "token rsa A",
         {0x00, 0x10, 0x20, 0x06, 0x26}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned int flags : c.flags) {
            SCOPED_TRACE(Hex(flags));
            SMCertificate* cert = ListWith({"reads " + std::to_string(c.object) + " - - " + c.reads}, c.listed);
            ASSERT_NE(nullptr, cert);
            Signing s = Sign(cert, flags);
            EXPECT_EQ(-2, s.code);
            EXPECT_TRUE(s.out.empty());
            EXPECT_EQ(1u, Occurrences(s.said, ChangedTrace(c.cn))) << s.said;
        }
    }
    // Answering A again, the same object signs as A.
    SMCertificate* cert = ListWith({"reads 1 - - fail -"}, sm2A);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(-2, Sign(cert, 0x25).code);
    Signing s = Sign(cert, 0x25);
    ASSERT_EQ(0, s.code) << s.said;
    Pkey key = sslcheck::CertKey(sm2A, true);
    EXPECT_TRUE(sslcheck::Sm2VerifyRaw(key.get(), kData, s.out));
}

// Compared as A, then answering B: a raw signature, which nothing reads
// after, is made with A's key.
TEST_F(TokenAnswers, SigningUsesTheKeyOfTheCertificateCompared)
{
    const struct {
        CK_OBJECT_HANDLE object;
        const std::string& listed;
        const std::string& later;
        bool sm2;
        unsigned int flags;
    } cases[] = {
        {kSm2A, sm2A, sm2B, true, 0x25},
        {kRsaA, rsaA, rsaB, false, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.flags));
        const std::string later = File("later.der", c.later);
        SMCertificate* cert = ListWith({"reads " + std::to_string(c.object) + " - - - " + later}, c.listed);
        ASSERT_NE(nullptr, cert);
        Signing s = Sign(cert, c.flags);
        ASSERT_EQ(0, s.code) << s.said;
        Pkey key = sslcheck::CertKey(c.listed, c.sm2);
        EXPECT_TRUE(c.sm2 ? sslcheck::Sm2VerifyRaw(key.get(), kData, s.out)
                          : sslcheck::RsaVerify(key.get(), EVP_sha1(), kData, s.out));
    }
}

// Compared as A, then answering B: decryption and encryption use A's key
// (an SM2 certificate none), never B's.
TEST_F(TokenAnswers, DecryptionAndEncryptionUseTheKeyOfTheCertificateCompared)
{
    const std::string rsaBFile = File("rsaB.der", rsaB);
    Pkey keyA = sslcheck::CertKey(rsaA, false);
    Pkey keyB = sslcheck::CertKey(rsaB, false);
    const std::string plain = "sixteen bytes!!!";
    const std::string toA = sslcheck::RsaOp(keyA.get(), true, RSA_PKCS1_PADDING, plain);
    const std::string toB = sslcheck::RsaOp(keyB.get(), true, RSA_PKCS1_PADDING, plain);
    // The listing's reads and the comparison answer A, every later read B.
    const std::string rsaReads = "reads 7 - - - " + rsaBFile;

    SMCertificate* cert = ListWith({rsaReads}, rsaA);
    ASSERT_NE(nullptr, cert);
    std::string cipher = toA;
    std::string out;
    EXPECT_EQ(0, cert->decrypt(cipher, out, 0));
    EXPECT_EQ(plain, out);

    cert = ListWith({rsaReads}, rsaA);
    ASSERT_NE(nullptr, cert);
    cipher = toB;
    out.clear();
    EXPECT_EQ(5, cert->decrypt(cipher, out, 0));
    EXPECT_TRUE(out.empty());

    cert = ListWith({rsaReads}, rsaA);
    ASSERT_NE(nullptr, cert);
    std::string text = plain;
    out.clear();
    ASSERT_EQ(0, cert->encrypt(text, out, 0));
    EXPECT_EQ(plain, sslcheck::RsaOp(keys[2].get(), false, RSA_PKCS1_PADDING, out));

    // An SM2 certificate compared, an RSA one answered later: no RSA key is
    // used for it.
    const std::string sm2Reads = "reads 1 - - - " + rsaBFile;
    cert = ListWith({sm2Reads}, sm2A);
    ASSERT_NE(nullptr, cert);
    cipher = toB;
    out.clear();
    EXPECT_EQ(5, cert->decrypt(cipher, out, 0));
    EXPECT_TRUE(out.empty());
    cert = ListWith({sm2Reads}, sm2A);
    ASSERT_NE(nullptr, cert);
    text = plain;
    out.clear();
    EXPECT_EQ(4, cert->encrypt(text, out, 0));
    EXPECT_TRUE(out.empty());
}

// The token replaces the certificate while it signs, with another one for
// the same key: a message would carry a certificate nobody selected. The
// comparison after signing refuses it; a raw signature, checked under the
// certificate selected, stands.
TEST_F(TokenAnswers, ACertificateReplacedWhileTheTokenSignsIsNotSigned)
{
    const struct {
        const char* cn;
        CK_OBJECT_HANDLE object;
        const std::string& listed;
        EVP_PKEY* key;
        bool sm2;
        std::vector<unsigned int> messages;
        unsigned int raw;
    } cases[] = {
        {"token sm2 A", kSm2A, sm2A, keys[0].get(), true, {0x05, 0x15}, 0x25},
        {"token rsa A", kRsaA, rsaA, keys[2].get(), false, {0x00, 0x10, 0x06, 0x13}, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cn);
        const std::string other = p11test::MakeCert(c.cn, c.key, nullptr, 99);
        ASSERT_NE(other, c.listed);
        const std::string swap = "signswap " + std::to_string(c.object) + " " + File("other.der", other);
        for (unsigned int flags : c.messages) {
            SCOPED_TRACE(Hex(flags));
            SMCertificate* cert = ListWith({swap}, c.listed);
            ASSERT_NE(nullptr, cert);
            Signing s = Sign(cert, flags);
            SetValue(c.object, c.listed);
            EXPECT_EQ(-2, s.code);
            EXPECT_TRUE(s.out.empty());
            EXPECT_EQ(1u, Occurrences(s.said, ChangedTrace(c.cn))) << s.said;
        }
        SMCertificate* cert = ListWith({swap}, c.listed);
        ASSERT_NE(nullptr, cert);
        Signing s = Sign(cert, c.raw);
        SetValue(c.object, c.listed);
        ASSERT_EQ(0, s.code) << s.said;
        Pkey key = sslcheck::CertKey(c.listed, c.sm2);
        EXPECT_TRUE(c.sm2 ? sslcheck::Sm2VerifyRaw(key.get(), kData, s.out)
                          : sslcheck::RsaVerify(key.get(), EVP_sha1(), kData, s.out));
    }
}

}  // namespace
