// What one page does stays that page's, through the running service: a
// certid means only what the same page's own listing showed, also once the
// page's command library was dropped from the bounded client table; and a
// rebind (pcode 9) points only the caller's pid at another library, while
// every file keeps its one provider and the registry its bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "sign_checks.h"
#include "test_bytes.h"

namespace {

using e2e::Road;

Json::Value J(const std::string& text)
{
    Json::Value v = e2e::ParseJson(text);
    EXPECT_FALSE(v.isNull()) << text;
    return v;
}

const char* const kListed[] = {
    "LockfernKey-A RSA-A sign", "LockfernKey-A SM2-A sign", "LockfernKey-B SM2-B sign",
    "LockfernKey-B RSA-B sign", "LockfernKey-B RSA-B2 sign",
};

std::vector<std::string> Listed()
{
    return std::vector<std::string>(std::begin(kListed), std::end(kListed));
}

// The service over the software SKF token (libskftoken.so, the "standard"
// store) and a second SKF library with devices of its own
// (libskftoken_other.so, the "twins" store).
class ClientE2e : public e2e::SigningTest {
protected:
    ClientE2e() : SigningTest(true) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_store = skftoken_test::FreshStore("standard");
        m_otherStore = skftoken_test::FreshStore("twins");
        m_service.reset(
            new e2e::Service({{"SKFTOKEN_STORE", m_store}, {"SKFTOKEN_OTHER_STORE", m_otherStore}}));
        ASSERT_TRUE(m_service->Start());
    }

    Json::Value Register(const std::string& id, const std::string& name = skftoken_test::TokenPath())
    {
        Json::Value cmd(Json::objectValue);
        cmd["pcode"] = 0;
        cmd["name"] = name;
        cmd["type"] = 3;
        return Run(cmd, Road::Post, id);
    }

    Json::Value Rebind(const std::string& id, const std::string& name, int type = 3)
    {
        Json::Value cmd(Json::objectValue);
        cmd["pcode"] = 9;
        cmd["pid"] = 0;
        cmd["name"] = name;
        cmd["type"] = type;
        return Run(cmd, Road::Post, id);
    }

    // The page's listing of pid 0 with the query: display names and DER.
    std::vector<std::pair<std::string, std::string>> List(const std::string& id,
                                                          const std::string& query = "{}")
    {
        Json::Value cmd = J(R"({"pcode":5,"pid":0})");
        cmd["query"] = J(query);
        std::vector<std::pair<std::string, std::string>> listed;
        Json::Value r = Run(cmd, Road::Post, id);
        EXPECT_EQ(r["code"], 0) << r;
        for (const Json::Value& item : r["certlist"])
            listed.emplace_back(item["name"].asString(), e2e::Unbase64(item["pub"].asString()));
        return listed;
    }

    static std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& listed)
    {
        std::vector<std::string> names;
        for (const auto& entry : listed)
            names.push_back(entry.first);
        return names;
    }

    Json::Value Select(const std::string& id, int certid)
    {
        Json::Value cmd = J(R"({"pcode":6,"pid":0,"type":1})");
        cmd["certid"] = certid;
        return Run(cmd, Road::Post, id);
    }

    // Whether the page's selection is the certificate: its details name it
    // and a raw SM2 signature (0x25) of the selected key verifies, by
    // OpenSSL, with it.
    ::testing::AssertionResult SignsAs(const std::string& id, const std::string& name, const std::string& der)
    {
        Json::Value details = Run(R"({"ccode":0,"pid":0})", Road::Post, id);
        if (details["certinfo"]["cn"] != name || e2e::Unbase64(details["certinfo"]["pub"].asString()) != der)
            return ::testing::AssertionFailure() << "selected: " << details;
        Json::Value s = Sign(0, "whose key", 0x25, Road::Post, id);
        if (s["code"] != 0)
            return ::testing::AssertionFailure() << "no signature: " << s;
        if (!e2e::Sm2Verify(der, "whose key", e2e::Unbase64(s["signed"].asString())))
            return ::testing::AssertionFailure() << "the signature is not " << name << "'s";
        return ::testing::AssertionSuccess();
    }

    std::string m_store;
    std::string m_otherStore;
};

// Page A selects certid 1; page B lists with a filter that leaves one entry
// (which certid 1, one past the end, would reach); so many pages come that
// A's command library is dropped. A, registered anew, has listed nothing:
// its certid 1 selects nothing, until its own listing.
TEST_F(ClientE2e, ACertidSelectsOnlyFromThePagesOwnListingAfterEvictionToo)
{
    ASSERT_EQ(Register("a"), J(R"({"code":0,"pcode":0,"pid":0})"));
    auto mine = List("a");
    ASSERT_EQ(Names(mine), Listed());
    ASSERT_EQ(Select("a", 1)["code"], 0);
    ASSERT_TRUE(SignsAs("a", mine[1].first, mine[1].second));

    ASSERT_EQ(Register("b")["code"], 0);
    ASSERT_EQ(Names(List("b", R"({"cn":"LockfernKey-B RSA-B2 sign"})")),
              std::vector<std::string>{"LockfernKey-B RSA-B2 sign"});
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(Register("fresh-" + std::to_string(i))["code"], 0) << i;

    // A new library: the registration is new to it.
    ASSERT_EQ(Register("a"), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(Select("a", 1), J(R"({"certid":1,"code":-2,"pcode":6,"pid":0})"));
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})", Road::Post, "a")["code"], -2);
    EXPECT_EQ(Sign(0, "not mine", 0x25, Road::Post, "a"), J(R"({"ccode":1,"code":-2,"pid":0,"signed":""})"));
    const std::string out = m_service->Output();
    EXPECT_NE(out.find("pid 0: this client has not listed this provider, certid 1 names nothing"),
              std::string::npos);

    // Its own listing gives it certids again.
    mine = List("a");
    ASSERT_EQ(Names(mine), Listed());
    ASSERT_EQ(Select("a", 1)["code"], 0);
    EXPECT_TRUE(SignsAs("a", mine[1].first, mine[1].second));
    EXPECT_EQ("", m_service->Process().Faults());
}

// Pages A and B share the token's provider; B rebinds its pid to another
// SKF library. A lists and signs as before; B's pid drives the other
// library; a third page gets each file's one provider.
TEST_F(ClientE2e, RebindingChangesNothingAnotherPageSees)
{
    const std::string otherLib = skftoken_test::TokenPath("libskftoken_other.so");
    ASSERT_EQ(Register("a")["pid"], 0);
    ASSERT_EQ(Register("b")["pid"], 0);
    auto mine = List("a");
    ASSERT_EQ(Names(mine), Listed());
    ASSERT_EQ(Select("a", 1)["code"], 0);

    EXPECT_EQ(Rebind("b", otherLib), J(R"({"dev":0})"));

    EXPECT_TRUE(SignsAs("a", mine[1].first, mine[1].second));
    EXPECT_EQ(List("a"), mine);
    ASSERT_EQ(Select("a", 2)["code"], 0);
    EXPECT_TRUE(SignsAs("a", mine[2].first, mine[2].second));

    auto twins = List("b");
    ASSERT_EQ(Names(twins), (std::vector<std::string>{"TwinKey-1 C sign", "TwinKey-2 C sign"}));
    EXPECT_EQ(twins[1].second, e2e::PemCertDer(m_otherStore + "/certs/TwinKey-2_C_sign.pem"));
    ASSERT_EQ(Select("b", 1)["code"], 0);
    EXPECT_TRUE(SignsAs("b", twins[1].first, twins[1].second));

    // A third page: the token file is the token's provider, the other file
    // the provider B's pid drives.
    EXPECT_EQ(Register("c"), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(List("c"), mine);
    EXPECT_EQ(Rebind("c", otherLib), J(R"({"dev":0})"));
    EXPECT_EQ(List("c"), twins);
    EXPECT_EQ(Register("c", otherLib), J(R"({"code":6,"pcode":0,"pid":0})"));
    EXPECT_EQ(Register("d", otherLib), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(List("d"), twins);
    // One provider was made for each file.
    EXPECT_EQ(2u, Occurrences(m_service->Output(), "11111111222"));
    EXPECT_EQ("", m_service->Process().Faults());
}

// A rebind refuses what registration refuses, for the same reason, and
// with the registry full (32 libraries) maps nothing more.
TEST_F(ClientE2e, RebindingKeepsTheRegistrysRulesAndBound)
{
    std::string tmpl = "/tmp/lockfern-rebind-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    chmod(tmpl.c_str(), 0755);
    struct Remove {
        std::string dir;
        ~Remove()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{tmpl};
    ASSERT_EQ(Register("a")["pid"], 0);
    ASSERT_EQ(Register("b")["pid"], 0);
    auto mine = List("a");
    ASSERT_EQ(Select("a", 1)["code"], 0);

    const std::string plain = skftoken_test::TokenPath("liboddlib_plain.so");
    EXPECT_EQ(Rebind("a", plain), J(R"({"dev":-1})"));
    EXPECT_EQ(Register("b", plain), J(R"({"code":2,"pcode":0,"pid":-1})"));
    EXPECT_EQ(Rebind("a", skftoken_test::TokenPath(), 4), J(R"({"dev":-1})"));
    std::string out = m_service->Output();
    EXPECT_EQ(2u, Occurrences(out, "library refused: " + plain + ": ")) << out;
    EXPECT_EQ(1u, Occurrences(out, "ERROR : 不是SKF接口")) << out;
    EXPECT_TRUE(SignsAs("a", mine[1].first, mine[1].second));

    // The token and 31 copies of it fill the registry; more copies are not
    // loaded, and each refusal says why.
    std::vector<std::string> copies;
    for (int i = 0; i < 40; ++i) {
        copies.push_back(tmpl + "/libskf" + std::to_string(i) + ".so");
        std::filesystem::copy_file(skftoken_test::TokenPath(), copies.back());
    }
    for (size_t i = 0; i < copies.size(); ++i)
        EXPECT_EQ(Rebind("b", copies[i]), J(i < 31 ? R"({"dev":0})" : R"({"dev":-1})")) << copies[i];
    out = m_service->Output();
    EXPECT_EQ(9u, Occurrences(out, "provider registry full (32 libraries): ")) << out;
    std::set<std::string> mapped;
    std::ifstream maps("/proc/" + std::to_string(m_service->Process().Pid()) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find('/');
        const std::string path = at == std::string::npos ? std::string() : line.substr(at);
        if (path == skftoken_test::TokenPath() || path.compare(0, tmpl.size(), tmpl) == 0)
            mapped.insert(path);
    }
    EXPECT_EQ(32u, mapped.size());
    // A library the registry holds is still reached; page A is as it was.
    EXPECT_EQ(Rebind("b", copies[3]), J(R"({"dev":0})"));
    EXPECT_EQ(List("b"), mine);
    EXPECT_EQ(List("a"), mine);
    EXPECT_EQ("", m_service->Process().Faults());
}

}  // namespace
