// Every result the binding sizes by a library's length answer, driven with
// a token that lies on the length question: past kSkfMaxLength the road
// answers SAR_FAIL without the call that would fill a buffer (so nothing
// was allocated for it); at the bound it still works.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "openssl_check.h"
#include "skf_internal.h"
#include "skf_test_fixture.h"

namespace {

using sslcheck::Pkey;

const char kDev[] = "LockfernKey-A";
const char kApp[] = "LockfernApp";

class SkfBounds : public skftest::TokenTest {
protected:
    void Open(const std::string& con) { ASSERT_EQ(skf.Init(kDev, kApp, con, ""), SAR_OK); }
};

// One road: the container it needs open, the entry whose length answer
// sizes its buffer, the road itself (its code; out receives the result),
// and what a sound result is.
struct Road {
    const char* name;
    const char* container;
    const char* entry;
    std::function<ULONG(CSKFProvider&, std::string& out)> run;
    std::function<bool(const std::string& out)> sound;
};

std::string Joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += n + ";";
    return s;
}

TEST_F(SkfBounds, LengthAnswersPastTheBoundAllocateNothing)
{
    const std::string rsaCert = Cert(kDev, "RSA-A");
    Pkey rsaSign = sslcheck::CertKey(rsaCert, false);
    Pkey rsaEnc = sslcheck::CertKey(Cert(kDev, "RSA-A", false), false);
    Pkey sm2Enc = sslcheck::CertKey(Cert(kDev, "SM2-A", false), true);
    Pkey mine = devpki::GenRsa(1024);
    const RSAPUBLICKEYBLOB mineBlob = skftest::RsaBlob(mine.get());
    const std::string minePub(reinterpret_cast<const char*>(&mineBlob), sizeof mineBlob);
    const std::string rsaBlock = sslcheck::RsaOp(rsaEnc.get(), true, RSA_PKCS1_PADDING, "secret");
    const std::string sm2Blob = sslcheck::Sm2EncryptBlob(sm2Enc.get(), "secret");
    const std::string padded = std::string(1, '\0') + std::string(255, '\x42');
    const std::string msg = "bounded";

    const Road roads[] = {
        {"device names", "RSA-A", "SKF_EnumDev",
         [](CSKFProvider& p, std::string& out) {
             std::vector<std::string> names;
             ULONG code = p.GetDevNameList(names);
             out = Joined(names);
             return code;
         },
         [](const std::string& out) { return out == "LockfernKey-A;LockfernKey-B;"; }},
        {"application names", "RSA-A", "SKF_EnumApplication",
         [](CSKFProvider& p, std::string& out) {
             std::vector<std::string> names;
             ULONG code = p.GetAppNameList(names);
             out = Joined(names);
             return code;
         },
         [](const std::string& out) { return out == "LockfernApp;"; }},
        {"container names", "RSA-A", "SKF_EnumContainer",
         [](CSKFProvider& p, std::string& out) {
             std::vector<std::string> names;
             ULONG code = p.GetContainerNameList(names);
             out = Joined(names);
             return code;
         },
         [](const std::string& out) { return out == "RSA-A;SM2-A;EMPTY-A;ENCONLY-A;"; }},
        {"certificate export", "RSA-A", "SKF_ExportCertificate",
         [](CSKFProvider& p, std::string& out) { return p.ExportCert(out, true); },
         [&](const std::string& out) { return out == rsaCert; }},
        {"RSA signature", "RSA-A", "SKF_RSASignData",
         [&](CSKFProvider& p, std::string& out) { return p.SignRsa(out, msg, true, SGD_SHA256); },
         [&](const std::string& out) { return sslcheck::RsaVerify(rsaSign.get(), EVP_sha256(), msg, out); }},
        {"RSA signature of a hash handle", "RSA-A", "SKF_RSASignHash",
         [&](CSKFProvider& p, std::string& out) { return p.SignRsaWDC1(out, msg, true, SGD_SHA256, true); },
         [&](const std::string& out) { return sslcheck::RsaVerify(rsaSign.get(), EVP_sha256(), msg, out); }},
        {"RSA public-key operation", "RSA-A", "SKF_ExtRSAPubKeyOperation",
         [&](CSKFProvider& p, std::string& out) { return p.AsymEncrypt(out, padded); },
         [&](const std::string& out) { return out == sslcheck::RsaOp(rsaEnc.get(), true, RSA_NO_PADDING, padded); }},
        {"RSA decryption", "RSA-A", "SKF_RSADecrypt",
         [&](CSKFProvider& p, std::string& out) { return p.AsymDecrypt(out, rsaBlock); },
         [](const std::string& out) { return out == "secret"; }},
        {"SM2 decryption", "SM2-A", "SKF_ECCDecrypt",
         [&](CSKFProvider& p, std::string& out) { return p.AsymDecrypt(out, sm2Blob); },
         [](const std::string& out) { return out == "secret"; }},
        {"session key export", "RSA-A", "SKF_RSAExportSessionKey",
         [&](CSKFProvider& p, std::string& out) {
             std::string pub = minePub;
             return p.ExportSessionKey(SGD_SM4_ECB, pub, out);
         },
         [&](const std::string& out) {
             return sslcheck::RsaOp(mine.get(), false, RSA_PKCS1_PADDING, out).size() == 16;
         }},
    };

    const ULONG over[] = {kSkfMaxLength + 1, 512u << 20, 0xFFFFFFF0u};
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        Open(r.container);
        for (ULONG lie : over) {
            SCOPED_TRACE(lie);
            skftest::ScopedEnv env("SKFTOKEN_LIE", std::string(r.entry) + "=size:" + std::to_string(lie));
            skftest::CallLog log;
            std::string out = "kept";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(r.run(skf, out), SAR_FAIL);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
            if (std::string(r.name).find("names") == std::string::npos) {
                EXPECT_EQ(out, "kept");
            } else {
                EXPECT_EQ(out, "");
            }
            // The length question only: no buffer was made for the answer.
            std::vector<std::string> names = log.Names();
            EXPECT_EQ(std::count(names.begin(), names.end(), r.entry), 1) << r.entry;
        }
        // An answer of exactly the bound is taken; the data call reports
        // the true length.
        skftest::ScopedEnv env("SKFTOKEN_LIE", std::string(r.entry) + "=size:" + std::to_string(kSkfMaxLength));
        std::string out;
        EXPECT_EQ(r.run(skf, out), SAR_OK);
        EXPECT_TRUE(r.sound(out));
    }
}

// The listing and the registration-time Init walk every container: a
// certificate whose length answer is past the bound is no certificate.
TEST_F(SkfBounds, ListingSkipsCertificatesPastTheBound)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    {
        skftest::ScopedEnv env("SKFTOKEN_LIE", "SKF_ExportCertificate=size:536870912");
        std::vector<CertContext> certs;
        const auto start = std::chrono::steady_clock::now();
        skf.GetCertList(certs, true);
        EXPECT_TRUE(certs.empty());
        EXPECT_EQ(skf.Init("", "", "", ""), static_cast<ULONG>(-1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    skftest::ScopedEnv env("SKFTOKEN_LIE", "SKF_ExportCertificate=size:" + std::to_string(kSkfMaxLength));
    std::vector<CertContext> certs;
    EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
    ASSERT_EQ(certs.size(), 5u);
    for (const CertContext& c : certs)
        EXPECT_TRUE(c.cert == Cert(c.devName, c.containerName));
}

// Results read into fixed buffers: a length answer past the buffer claims
// bytes the library cannot have written there, so the result is none (a
// signature padded with whatever the buffer held is no signature).
// Counts the caller asks for are bounded too.
TEST_F(SkfBounds, FixedBuffersAndAskedCounts)
{
    Open("RSA-A");
    const struct {
        const char* lie;
        std::function<ULONG(std::string&)> run;
    } cases[] = {
        {"SKF_RSASignDataEx=over:1793", [&](std::string& o) { return skf.SignRsaTDR(o, "m", true, SGD_SHA256); }},
        {"SKF_Digest=over:225", [&](std::string& o) { return skf.Hash(o, "abc", SGD_SHA256); }},
        {"SKF_Digest=over:2147483392", [&](std::string& o) { return skf.SignRsa(o, "m", true, SGD_SHA256); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lie);
        std::string out = "kept";
        {
            skftest::ScopedEnv env("SKFTOKEN_LIE", c.lie);
            EXPECT_EQ(c.run(out), SAR_FAIL);
            EXPECT_EQ(out, "kept");
        }
        EXPECT_EQ(c.run(out), SAR_OK);
    }
    std::string digest;
    ASSERT_EQ(skf.Hash(digest, "abc", SGD_SHA256), SAR_OK);
    EXPECT_EQ(digest, sslcheck::Digest("SHA256", "abc"));

    skftest::CallLog log;
    std::string out = "kept";
    EXPECT_EQ(skf.GenRandom(out, kSkfMaxLength + 1), SAR_FAIL);
    EXPECT_EQ(skf.GenRandom(out, 0xFFFFFFFFu), SAR_FAIL);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.Names().empty());
    ASSERT_EQ(skf.GenRandom(out, kSkfMaxLength), SAR_OK);
    EXPECT_EQ(out.size(), kSkfMaxLength);
}

}  // namespace
