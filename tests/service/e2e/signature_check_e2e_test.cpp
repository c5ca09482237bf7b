// Through the running service: a device that answers success with a
// well-formed signature of nothing gets {"code":-2,"signed":""} and a trace
// naming the device and the form, in every form; an honest device beside it
// still signs, checked by OpenSSL and by the service's own verification.
// The software SKF token lies for one of its devices (SKFTOKEN_SIG_WRONG),
// the SM2 test module for every key while its configuration says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../../device/p11_fixtures.h"
#include "SMCertificate.h"
#include "e2e_support.h"
#include "sign_checks.h"

namespace {

using e2e::Road;

const Road kRoads[] = {Road::Post, Road::Get, Road::Pieces};
const std::string kMsg = "a signature the page can trust";

Json::Value J(const std::string& text)
{
    Json::Value v = e2e::ParseJson(text);
    EXPECT_FALSE(v.isNull()) << text;
    return v;
}

class SignatureCheckE2e : public e2e::SigningTest {
protected:
    explicit SignatureCheckE2e(bool skf) : SigningTest(skf) {}

    // Registers the library; its pid.
    int Register(const std::string& library, int type)
    {
        Json::Value cmd = J(R"({"pcode":0})");
        cmd["name"] = library;
        cmd["type"] = type;
        Json::Value r = Run(cmd);
        EXPECT_EQ(r["code"], 0) << r;
        return r["pid"].asInt();
    }

    // Selects the certificate listed under that name; its DER.
    std::string Select(int pid, const std::string& name)
    {
        Json::Value listCmd = J(R"({"pcode":5,"query":{}})");
        listCmd["pid"] = pid;
        Json::Value list = Run(listCmd);
        for (const Json::Value& item : list["certlist"]) {
            if (item["name"].asString() != name)
                continue;
            Json::Value cmd = J(R"({"pcode":6,"type":1})");
            cmd["pid"] = pid;
            cmd["certid"] = item["certid"];
            EXPECT_EQ(Run(cmd)["code"], 0);
            return e2e::Unbase64(item["pub"].asString());
        }
        ADD_FAILURE() << name << " is not listed: " << list;
        return std::string();
    }

    // A wrong signature: refused with nothing signed, and one more trace
    // line that names the device, the variant and the form.
    void Refused(int pid, unsigned flags, Road road, const std::string& line)
    {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << " over "
                                        << e2e::RoadName(road));
        const std::string before = m_service->Output();
        Json::Value r = Sign(pid, kMsg, flags, road);
        Json::Value expected = J(R"({"ccode":1,"code":-2,"signed":""})");
        expected["pid"] = pid;
        EXPECT_EQ(r, expected);
        const std::string after = m_service->Output();
        ASSERT_GE(after.size(), before.size());
        const std::string trace = after.substr(before.size());
        EXPECT_NE(trace.find(line), std::string::npos) << trace;
    }
};

// ---- SKF: LockfernKey-B lies, LockfernKey-A does not ----

class SkfSignatureCheckE2e : public SignatureCheckE2e {
protected:
    SkfSignatureCheckE2e() : SignatureCheckE2e(true) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_store = skftoken_test::FreshStore("standard");
        m_service.reset(new e2e::Service(
            {{"SKFTOKEN_STORE", m_store}, {"SKFTOKEN_SIG_WRONG", "LockfernKey-B"}}));
        ASSERT_TRUE(m_service->Start());
    }

    std::string m_store;
};

TEST_F(SkfSignatureCheckE2e, WrongSignaturesAreRefusedAndHonestOnesSign)
{
    const int pid = Register(skftoken_test::TokenPath(), 3);
    const struct {
        const char* honest;
        const char* lying;
        bool sm2;
        unsigned selector;
        const char* variants[5];  // by variant bit: none, 0x2000, 0x4000, 0x8000, 0x10000
    } keys[] = {
        {"LockfernKey-A RSA-A sign", "LockfernKey-B RSA-B sign", false, 0x06,
         {"SignRsa", "SignRsa", "SignRsaWDC1", "SignRsaTDR", "SignRsaFT"}},
        {"LockfernKey-A SM2-A sign", "LockfernKey-B SM2-B sign", true, 0x05,
         {"Sign", "Signex", "SignWDC1", "SignTDR", "SignFT"}},
    };
    const unsigned bits[] = {0, 0x2000, 0x4000, 0x8000, 0x10000};
    int n = 0;
    for (const auto& k : keys) {
        // The lying device's signatures are refused in every variant and
        // form; the honest device's are checked, each variant in one form
        // (the provider tests take every form).
        for (bool lying : {false, true}) {
            const std::string cert = Select(pid, lying ? k.lying : k.honest);
            for (int v = 0; v < 5; ++v) {
                for (unsigned form : {0x00u, 0x10u, 0x20u}) {
                    const unsigned flags = bits[v] | form | k.selector;
                    if (!lying && form != 0x10u * static_cast<unsigned>(v % 3))
                        continue;
                    const Road road = kRoads[n++ % 3];
                    if (!lying) {
                        const bool text = e2e::SkfTextVariant(flags, k.sm2);
                        SignAndCheck(pid, cert, k.sm2, flags, kMsg, road, !text);
                        continue;
                    }
                    Refused(pid, flags, road,
                            std::string("signature refused: the ") + (k.sm2 ? "SM2" : "RSA") +
                                " signature of the SKF device LockfernKey-B (" + k.variants[v] + ", " +
                                FormName(flags) + ") does not verify under the signer's certificate\n");
                }
            }
        }
    }
    EXPECT_EQ(m_service->Process().Faults(), "");
}

// ---- SKF: LockfernKey-A writes r and s little-endian ----

class SkfLittleEndianE2e : public SignatureCheckE2e {
protected:
    SkfLittleEndianE2e() : SignatureCheckE2e(true) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_store = skftoken_test::FreshStore("standard");
        m_service.reset(new e2e::Service({{"SKFTOKEN_STORE", m_store}, {"SKFTOKEN_SIG_FORM", "le"}}));
        ASSERT_TRUE(m_service->Start());
    }

    std::string m_store;
};

// What the page gets is the standard value, checked by OpenSSL and by the
// service; the service's own check still takes the device's way too.
TEST_F(SkfLittleEndianE2e, Sm2SignaturesGoOutBigEndian)
{
    const int pid = Register(skftoken_test::TokenPath(), 3);
    const std::string cert = Select(pid, "LockfernKey-A SM2-A sign");
    const struct {
        unsigned flags;
        const char* variant;
    } cases[] = {{0x25, "Sign"}, {0x2015, "Signex"}, {0x4005, "SignWDC1"}, {0x8025, "SignTDR"}, {0x10015, "SignFT"}};
    int n = 0;
    for (const auto& c : cases) {
        const Road road = kRoads[n++ % 3];
        const std::string before = m_service->Output();
        SignAndCheck(pid, cert, true, c.flags, kMsg, road, !e2e::SkfTextVariant(c.flags, true));
        const std::string trace = m_service->Output().substr(before.size());
        EXPECT_NE(trace.find(std::string("SM2 signature: the SKF device LockfernKey-A (") + c.variant + ", " +
                             FormName(c.flags) + ") answered r and s little-endian; reversed to big-endian\n"),
                  std::string::npos)
            << trace;
    }
    Json::Value r = Sign(pid, kMsg, 0x25);
    ASSERT_EQ(r["code"], 0) << r;
    std::string reversed = e2e::Unbase64(r["signed"].asString());
    ASSERT_EQ(reversed.size(), 64u);
    std::reverse(reversed.begin(), reversed.begin() + 32);
    std::reverse(reversed.begin() + 32, reversed.end());
    EXPECT_EQ(Verify(pid, reversed, 0x25, kMsg), 1);
    EXPECT_EQ(m_service->Process().Faults(), "");
}

// ---- PKCS#11: the SM2 test module with an SM2 and an RSA key pair ----

class TokenSignatureCheckE2e : public SignatureCheckE2e {
protected:
    TokenSignatureCheckE2e() : SignatureCheckE2e(false) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_sm2Key = p11test::Sm2Key();
        m_sm2Cert = p11test::MakeCert("module sm2", m_sm2Key.get(), nullptr, 1);
        m_token.AddCert(m_sm2Cert, "01");
        m_token.AddPrivate(m_sm2Key.get(), "01");
        m_token.AddPublic(m_sm2Key.get(), "01");
        p11test::Pkey rsa = p11test::RsaKey(0);
        m_rsaCert = p11test::MakeCert("module rsa", rsa.get(), nullptr, 2);
        m_token.AddCert(m_rsaCert, "02");
        m_token.AddPrivate(rsa.get(), "02");
        m_token.AddPublic(rsa.get(), "02");
        m_token.Write();
        m_service.reset(new e2e::Service());
        ASSERT_TRUE(m_service->Start());
    }

    // From now on the module answers every C_Sign with length bytes of
    // 'S' (0x53), or (0) signs again.
    void Lie(size_t length)
    {
        m_token.Clear();
        if (length > 0)
            m_token.Set("output C_Sign " + std::to_string(length));
        m_token.Write();
    }

    p11test::Sm2Token m_token;
    p11test::Pkey m_sm2Key;
    std::string m_sm2Cert, m_rsaCert;
};

TEST_F(TokenSignatureCheckE2e, WrongSignaturesAreRefusedAndHonestOnesSign)
{
    const int pid = Register(p11test::Sm2ModulePath(), 4);
    const struct {
        const char* name;
        const std::string& cert;
        bool sm2;
        unsigned selector;
        const char* mechanism;
        size_t wrongLength;
    } keys[] = {
        {"module sm2", m_sm2Cert, true, 0x05, "mechanism 0x0", 64},
        {"module rsa", m_rsaCert, false, 0x00, "mechanism 0x220", 256},
    };
    int n = 0;
    for (const auto& k : keys) {
        ASSERT_EQ(Select(pid, k.name), k.cert);
        for (unsigned form : {0x00u, 0x10u, 0x20u}) {
            const unsigned flags = form | k.selector;
            const Road road = kRoads[n++ % 3];
            Lie(0);
            SignAndCheck(pid, k.cert, k.sm2, flags, kMsg, road, true);
            Lie(k.wrongLength);
            Refused(pid, flags, road,
                    std::string("signature refused: the ") + (k.sm2 ? "SM2" : "RSA") +
                        " signature of the PKCS#11 token (" + k.mechanism + ", " + FormName(flags) +
                        ") does not verify under the signer's certificate\n");
        }
    }
    Lie(0);
    EXPECT_EQ(m_service->Process().Faults(), "");
}

// A token that writes r and s little-endian signs, big-endian; one that
// adds 8 bytes to r || s signs nothing.
TEST_F(TokenSignatureCheckE2e, Sm2SignaturesGoOutBigEndianOrNotAtAll)
{
    const int pid = Register(p11test::Sm2ModulePath(), 4);
    ASSERT_EQ(Select(pid, "module sm2"), m_sm2Cert);
    int n = 0;
    for (unsigned form : {0x00u, 0x10u, 0x20u}) {
        const unsigned flags = form | 0x05;
        const Road road = kRoads[n++ % 3];
        m_token.Clear();
        m_token.Set("sm2sig le");
        m_token.Write();
        const std::string before = m_service->Output();
        SignAndCheck(pid, m_sm2Cert, true, flags, kMsg, road, true);
        EXPECT_NE(m_service->Output().find(std::string("SM2 signature: the PKCS#11 token (mechanism 0x0, ") +
                                               FormName(flags) +
                                               ") answered r and s little-endian; reversed to big-endian\n",
                                           before.size()),
                  std::string::npos);
        m_token.Clear();
        m_token.Set("sm2sig trail");
        m_token.Write();
        Refused(pid, flags, road,
                std::string("signature refused: the SM2 signature of the PKCS#11 token (mechanism 0x0, ") +
                    FormName(flags) + ") does not verify under the signer's certificate\n");
    }
    Lie(0);
    EXPECT_EQ(m_service->Process().Faults(), "");
}

}  // namespace
