// What one page does stays that page's, through the running service: a
// certid means only what the same page's own listing showed, also once the
// page's command library was dropped from the bounded client table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "sign_checks.h"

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
// store).
class ClientE2e : public e2e::SigningTest {
protected:
    ClientE2e() : SigningTest(true) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_store = skftoken_test::FreshStore("standard");
        m_service.reset(new e2e::Service({{"SKFTOKEN_STORE", m_store}}));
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

}  // namespace
