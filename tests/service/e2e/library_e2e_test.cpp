// Naming libraries to the running service: files that are not a library of
// the kind named are refused before the loader runs any of them, so no name
// a page sends ends the service; and every spelling of one library file is
// that file's one provider.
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
#include "test_devices.h"

namespace {

const std::string kDevices = TestDeviceDir() + "/";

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

// However the path of a registered library is spelled, the registration
// answers as a second one does: code 6 and the same pid for the same
// client; another client gets the one provider in its own table.
TEST_F(ServiceLibraries, EverySpellingOfOneFileIsItsOneProvider)
{
    const std::string lib = skftoken_test::TokenPath();
    const std::string dir = std::filesystem::path(lib).parent_path();
    const std::string folder = std::filesystem::path(dir).filename();
    std::string tmpl = "/tmp/lockfern-names-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    chmod(tmpl.c_str(), 0755);
    std::filesystem::create_symlink(lib, tmpl + "/token.so");

    EXPECT_EQ(Register(lib, 3), J(R"({"code":0,"pcode":0,"pid":0})"));
    const std::string spellings[] = {
        dir + "//libskftoken.so",
        dir + "/./libskftoken.so",
        dir + "/../" + folder + "/libskftoken.so",
        tmpl + "/token.so",
    };
    for (const std::string& name : spellings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Register(name, 3), J(R"({"code":6,"pcode":0,"pid":0})"));
        EXPECT_EQ(Register(name, 4), J(R"({"code":6,"pcode":0,"pid":0})"));
    }
    EXPECT_EQ(Register(spellings[3], 3, "other"), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(Register(spellings[1], 3, "other"), J(R"({"code":6,"pcode":0,"pid":0})"));

    Json::Value list = Run(R"({"pcode":5,"pid":0,"query":{}})");
    EXPECT_EQ(list["certnumber"], 5) << list;
    const std::string out = m_service->Output();
    size_t made = 0;
    for (size_t at = out.find("11111111222"); at != std::string::npos; at = out.find("11111111222", at + 1))
        ++made;
    EXPECT_EQ(1u, made) << out;
    std::filesystem::remove_all(tmpl);
}

}  // namespace
