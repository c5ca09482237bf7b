// Naming libraries to the running service: files that are not a library of
// the kind named are refused before the loader runs any of them, so no name
// a page sends ends the service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../device/p11_fixtures.h"
#include "e2e_support.h"
#include "sign_checks.h"

namespace {

const std::string kDevices = std::string(LOCKFERN_TEST_DEVICE_DIR) + "/";

Json::Value J(const std::string& text)
{
    Json::Value v = e2e::ParseJson(text);
    EXPECT_FALSE(v.isNull()) << text;
    return v;
}

Json::Value Registration(const std::string& name, int type)
{
    Json::Value cmd(Json::objectValue);
    cmd["pcode"] = 0;
    cmd["name"] = name;
    cmd["type"] = type;
    return cmd;
}

// The service over the software SKF token, a SoftHSM2 token and the SM2
// test module.
class ServiceLibraries : public e2e::SigningTest {
protected:
    ServiceLibraries() : SigningTest(true) {}

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        ASSERT_TRUE(m_hsm.ok);
        m_sm2.Write();
        m_store = skftoken_test::FreshStore("standard");
        m_service.reset(new e2e::Service({{"SKFTOKEN_STORE", m_store}}));
        ASSERT_TRUE(m_service->Start());
    }

    Json::Value Register(const std::string& name, int type, const std::string& id = "page")
    {
        return Run(Registration(name, type), e2e::Road::Post, id);
    }

    p11test::SoftHsm m_hsm;
    p11test::Sm2Token m_sm2;
    std::string m_store;
};

// Root's files in root's folders: one whose start-up code ends the process
// that loads it, one that exports none of the entry points, one that only
// calls them, and the compiler's sanitizer runtime (which ends a process
// that loads it late). None is loaded as an SKF library or a PKCS#11
// module; each answers code 2, and the service answers the next request and
// still loads the real libraries.
TEST_F(ServiceLibraries, FilesThatAreNotTheLibraryNamedAreRefusedAndTheServiceGoesOn)
{
    std::vector<std::string> files = {kDevices + "liboddlib_exit.so", kDevices + "liboddlib_plain.so",
                                      kDevices + "liboddlib_caller.so"};
    for (const char* runtime : {"/usr/lib/x86_64-linux-gnu/libasan.so.8", "/usr/lib/aarch64-linux-gnu/libasan.so.8"}) {
        if (access(runtime, R_OK) == 0)
            files.push_back(runtime);
    }
    const Json::Value refused = J(R"({"code":2,"pcode":0,"pid":-1})");
    for (const std::string& file : files) {
        for (int type : {3, 4}) {
            SCOPED_TRACE(file + " as type " + std::to_string(type));
            EXPECT_EQ(Register(file, type), refused);
            ASSERT_EQ("", m_service->Process().Faults()) << m_service->Output();
        }
    }
    const std::string out = m_service->Output();
    EXPECT_NE(std::string::npos,
              out.find("library refused: " + kDevices + "liboddlib_exit.so: does not export SKF_EnumDev"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("library refused: " + kDevices +
                       "liboddlib_caller.so: C_GetFunctionList is only referenced, not defined"))
        << out;

    // The devices behind the service load as before.
    EXPECT_EQ(Register(skftoken_test::TokenPath(), 3), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(Register(p11test::kSoftHsmModule, 4), J(R"({"code":0,"pcode":0,"pid":1})"));
    EXPECT_EQ(Register(p11test::Sm2ModulePath(), 4), J(R"({"code":0,"pcode":0,"pid":2})"));
    Json::Value list = Run(R"({"pcode":5,"pid":0,"query":{}})");
    EXPECT_EQ(list["certnumber"], 5) << list;
    EXPECT_EQ("", m_service->Process().Faults());
}

}  // namespace
