// The names of what the device object holds open: certificate objects read
// them to tell whether the open container is theirs, also where two devices
// hold containers of one name.

#include <gtest/gtest.h>

#include <string>

#include "skf_test_fixture.h"

namespace {

class OpenNamesTwins : public skftest::TokenTest {
protected:
    OpenNamesTwins() : TokenTest("twins") {}
};

TEST_F(OpenNamesTwins, InitAndGetConnectTypeRecordDeviceApplicationAndContainer)
{
    struct Step {
        const char* name;
        std::function<void(CSKFProvider&)> run;
        const char* dev;
        const char* app;
        const char* container;
    } steps[] = {
        {"Init, second device named",
         [](CSKFProvider& p) { EXPECT_EQ(SAR_OK, p.Init("TwinKey-2", "", "C", "")); }, "TwinKey-2",
         "LockfernApp", "C"},
        {"Init_SM3, first device by listing order",
         [](CSKFProvider& p) { EXPECT_EQ(SAR_OK, p.Init_SM3("", "", "C", "")); }, "TwinKey-1",
         "LockfernApp", "C"},
        {"getConnectType on the second device",
         [](CSKFProvider& p) { EXPECT_EQ(2, p.getConnectType("TwinKey-2", "LockfernApp", "C")); },
         "TwinKey-2", "LockfernApp", "C"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.run(skf);
        EXPECT_EQ(s.dev, skf.m_devName);
        EXPECT_EQ(s.app, skf.m_appName);
        EXPECT_EQ(s.container, skf.m_containerName);
        ASSERT_NE(nullptr, skf.hContainer);
        std::string der;
        ASSERT_EQ(SAR_OK, skf.ExportCert(der, true));
        EXPECT_TRUE(der == Cert(s.dev, "C")) << "the open container is not " << s.dev << "'s";
    }
    skf.UnInit();
    EXPECT_EQ("", skf.m_devName);
    EXPECT_EQ("", skf.m_appName);
}

}  // namespace
