// Opening device, application and container: which container Init and
// Init_SM3 choose, getConnectType, UnInit, the name lists, and the codes
// that pass through from the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "skf_test_fixture.h"

namespace {

using skftest::CallLog;
using skftest::OpenHandles;
using skftest::ScopedEnv;

// Opens device, application and container through CSKFProvider against the software token's stored
// layouts. It checks which container Init and Init_SM3 choose, what getConnectType answers, how
// UnInit closes, and what the name lists return. Faults and false answers reach the token through
// SKFTOKEN_FAIL and SKFTOKEN_LIE, set for a limited scope by ScopedEnv. Fixture tests share one
// skf and one calls log across all their cases, so every repeated Open must leave exactly three
// objects open. kNoCandidate is the all-ones ULONG that Init returns when device and application
// opened but no container qualified.
const ULONG kNoCandidate = static_cast<ULONG>(-1);

// Chooses Init_SM3 or Init by sm3 and passes an empty last argument to both, so every table case
// can try both entry points with the same names.
ULONG Open(CSKFProvider& skf, bool sm3, const std::string& dev, const std::string& app,
           const std::string& con)
{
    return sm3 ? skf.Init_SM3(dev, app, con, "") : skf.Init(dev, app, con, "");
}

// What the provider holds open after an Init: its name, its signing
// certificate as the device exports it, and nothing else open in the token.
void ExpectOpen(CSKFProvider& skf, const CallLog& calls, const std::string& name,
                const std::string& cert)
{
    EXPECT_EQ(skf.m_containerName, name);
    ASSERT_NE(skf.hContainer, nullptr);
    std::string der;
    // ExportCert with true reads the signing certificate. Comparing its bytes with the stored one
    // proves the handle is the named container, not just some container that is open.
    EXPECT_EQ(skf.ExportCert(der, true), SAR_OK);
    EXPECT_TRUE(der == cert) << "the open container is not " << name;
    // The log lives across every case of a test, so this count of three holds only if each Init
    // closed what the previous one left open.
    EXPECT_EQ(calls.OpenObjects(), 3) << "device, application and container only";
}

// Every line is in out, each after the one before it.
void ExpectLinesInOrder(const std::string& out, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        // The next search starts one past the start of this match, which still forces order. A
        // line expected twice must therefore be found twice.
        at = found + 1;
    }
}

// Fixture on the "multi" store layout, whose single device MultiKey is described below.
class SessionMulti : public skftest::TokenTest {
protected:
    SessionMulti() : TokenTest("multi") {}
};

// MultiKey holds SM2-1, RSA-1, SM2-2, RSA-2 in this order, each with a
// signing certificate.
TEST_F(SessionMulti, TypePreferenceWithoutName)
{
    // Read together, the cases give the rule. Init takes the first RSA container whose signing
    // certificate exports and, without one, ends on the last SM2 container. Init_SM3 takes the
    // first SM2 container that qualifies.
    const struct {
        const char* failing;  // token fault that hides containers from the listing
        bool sm3;
        const char* opens;
    } cases[] = {
        {"", false, "RSA-1"},  // first RSA after the leading SM2 one
        {"", true, "SM2-1"},
        // Two SM2 containers and no RSA one: Init ends with the last, Init_SM3
        // with the first.
        {"SKF_ExportCertificate@RSA-1=0x0A00001C,SKF_ExportCertificate@RSA-2=0x0A00001C", false,
         "SM2-2"},
        {"SKF_ExportCertificate@RSA-1=0x0A00001C,SKF_ExportCertificate@RSA-2=0x0A00001C", true,
         "SM2-1"},
        // The leading RSA one and the first SM2 after it.
        {"SKF_ExportCertificate@SM2-1=0x0A00001C", false, "RSA-1"},
        {"SKF_ExportCertificate@SM2-1=0x0A00001C", true, "SM2-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sm3 ? "Init_SM3 " : "Init ") + c.failing);
        std::string expected = Cert("MultiKey", c.opens);
        {
            // The fault lives only for this Init, so ExpectOpen's export and the next case run
            // against a token without it.
            ScopedEnv fail("SKFTOKEN_FAIL", c.failing);
            ASSERT_EQ(Open(skf, c.sm3, "", "", ""), SAR_OK);
        }
        ExpectOpen(skf, calls, c.opens, expected);
    }
}

TEST_F(SessionMulti, NamedContainerOpensWhateverItsType)
{
    // A name overrides the type preference: every container opens under both entry points, SM2 or
    // RSA.
    for (const char* name : {"SM2-1", "RSA-1", "SM2-2", "RSA-2"}) {
        for (bool sm3 : {false, true}) {
            SCOPED_TRACE(std::string(sm3 ? "Init_SM3 " : "Init ") + name);
            ASSERT_EQ(Open(skf, sm3, "", "", name), SAR_OK);
            ExpectOpen(skf, calls, name, Cert("MultiKey", name));
        }
    }
}

TEST_F(SessionMulti, TracesOfInitAndInitSm3)
{
    ULONG rc = SAR_FAIL;
    // skftest::Stdout captures what the lambda prints. rc is set inside the lambda so the code can
    // be checked after the capture.
    std::string out = skftest::Stdout([&] { rc = skf.Init("", "", "", ""); });
    ASSERT_EQ(rc, SAR_OK) << out;
    // These lines must appear in this order, and other output may fall between them. The count
    // line reports all four MultiKey containers.
    const std::vector<std::string> lines = {
        "CSKFProvider::Init \n",
        "devName\n",
        "000 dev anme [MultiKey]\n",
        "ret SKF_ConnectDev [0][0] SAR_OK[0]\n",
        "000 app name [LockfernApp] [11]\n",
        "SKF_OpenApplication [0]\n",
        "1111 containerName == 4\n",
        "111 containerName[SM2-1]\n",
        "容器数量 4\n",
        "222 containerName [SM2-1]\n",
        "333 containerName ret[0]\n",
        "container_type_ok == 0, containerName == SM2-1, container_type == 2\n",
        "000 SKF_OpenContainer[0]\n",
    };
    ASSERT_NO_FATAL_FAILURE(ExpectLinesInOrder(out, lines));

    rc = SAR_FAIL;
    out = skftest::Stdout([&] { rc = skf.Init_SM3("", "", "", ""); });
    ASSERT_EQ(rc, SAR_OK) << out;
    // Init_SM3 prints its own SM3-prefixed lines and none of Init's opening or device lines.
    EXPECT_EQ(out.find("CSKFProvider::Init "), std::string::npos);
    EXPECT_EQ(out.find("000 dev anme"), std::string::npos);
    EXPECT_NE(out.find("SM3  container_type_ok == 0, m_containerName == SM2-1, container_type == 2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("SM3 2 "), std::string::npos) << "no walk past a leading SM2 container";
}

// Fixture with its default store. The tests below rely on the two-device layout described next.
class SessionStandard : public skftest::TokenTest {};

// LockfernKey-A: LockfernApp {RSA-A, SM2-A, EMPTY-A (no key), ENCONLY-A
// (encryption certificate only)}; LockfernKey-B: LockfernApp {SM2-B, RSA-B},
// SecondApp {RSA-B2}; LockfernKey-Z is not present.
TEST_F(SessionStandard, DeviceAndApplicationOfTheContainer)
{
    // opensDev names the device whose stored certificate must come back. The RSA-B2 and SM2-B
    // cases show that a named container is searched for past the first device and application when
    // no device is given.
    const struct {
        const char* dev;
        const char* app;
        const char* con;
        bool sm3;
        const char* opensDev;
        const char* opens;
    } cases[] = {
        {"", "", "", false, "LockfernKey-A", "RSA-A"},
        {"", "", "", true, "LockfernKey-A", "SM2-A"},
        {"LockfernKey-B", "", "", false, "LockfernKey-B", "RSA-B"},
        {"LockfernKey-B", "", "", true, "LockfernKey-B", "SM2-B"},
        {"LockfernKey-B", "SecondApp", "", true, "LockfernKey-B", "RSA-B2"},  // the only one
        // A name listed on the second device, in its second application.
        {"", "", "RSA-B2", false, "LockfernKey-B", "RSA-B2"},
        {"", "", "SM2-B", false, "LockfernKey-B", "SM2-B"},
        {"LockfernKey-B", "LockfernApp", "RSA-B", true, "LockfernKey-B", "RSA-B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sm3 ? "Init_SM3 " : "Init ") + c.dev + "/" + c.app + "/" + c.con);
        ASSERT_EQ(Open(skf, c.sm3, c.dev, c.app, c.con), SAR_OK);
        ExpectOpen(skf, calls, c.opens, Cert(c.opensDev, c.opens));
    }
}

TEST_F(SessionStandard, NamedContainerWithoutSigningCertificate)
{
    // Not a candidate of its own accord...
    ASSERT_EQ(skf.Init("", "", "", ""), SAR_OK);
    EXPECT_EQ(skf.m_containerName, "RSA-A");
    // ...but opened when named.
    ASSERT_EQ(skf.Init_SM3("", "", "ENCONLY-A", ""), SAR_OK);
    EXPECT_EQ(skf.m_containerName, "ENCONLY-A");
    std::string der;
    // ExportCert with false reads the encryption certificate, which is the only one ENCONLY-A
    // holds.
    EXPECT_EQ(skf.ExportCert(der, false), SAR_OK);
    EXPECT_TRUE(der == Cert("LockfernKey-A", "ENCONLY-A", false));
}

TEST_F(SessionStandard, NamedContainerThatDoesNotOpen)
{
    // The library's answer, no container handle (nor garbage in it), device
    // and application open; nothing else is opened in its place.
    for (const char* name : {"NO-SUCH", "SM2-Z"}) {
        SCOPED_TRACE(name);
        ULONG code = skf.Init("", "", name, "");
        EXPECT_NE(code, SAR_OK);
        EXPECT_NE(code, kNoCandidate);
        EXPECT_EQ(skf.hContainer, nullptr);
        EXPECT_NE(skf.hApp, nullptr);
        EXPECT_EQ(calls.OpenObjects(), 2);
    }
    // A container that exists but fails to open shows that the injected code comes back unchanged.
    ScopedEnv fail("SKFTOKEN_FAIL", "SKF_OpenContainer@RSA-A=0x8A00C0DE");
    EXPECT_EQ(skf.Init("", "", "RSA-A", ""), 0x8A00C0DEu);
    EXPECT_EQ(skf.hContainer, nullptr);
}

// A container named with its device and application opens in a handful of
// calls: no device walk, no certificate export, whatever the devices hold.
TEST_F(SessionStandard, LocatedContainerOpensWithoutWalkingTheDevices)
{
    // What a located container costs: connect, open the application, open the container, read its
    // type. Failing cases stop right after the call that failed.
    const std::vector<std::string> opened = {"SKF_ConnectDev", "SKF_OpenApplication",
                                             "SKF_OpenContainer", "SKF_GetContainerType"};
    const struct {
        const char* dev;
        const char* app;
        const char* con;
        ULONG code;
        std::vector<std::string> calls;
    } cases[] = {
        {"LockfernKey-B", "SecondApp", "RSA-B2", SAR_OK, opened},
        {"LockfernKey-B", "LockfernApp", "SM2-B", SAR_OK, opened},
        // No signing certificate, no key: opened all the same, being named.
        {"LockfernKey-A", "LockfernApp", "ENCONLY-A", SAR_OK, opened},
        {"LockfernKey-A", "LockfernApp", "EMPTY-A", SAR_OK, opened},
        {"LockfernKey-A", "LockfernApp", "NO-SUCH", 0x0A000031u,
         {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_OpenContainer"}},
        {"LockfernKey-B", "NoApp", "RSA-B", 0x0A00002Eu, {"SKF_ConnectDev", "SKF_OpenApplication"}},
        {"LockfernKey-Z", "LockfernApp", "SM2-Z", 0x0A000023u, {"SKF_ConnectDev"}},
    };
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    for (const auto& c : cases) {
        for (bool sm3 : {false, true}) {
            SCOPED_TRACE(std::string(sm3 ? "Init_SM3 " : "Init ") + c.dev + "/" + c.app + "/" + c.con);
            // UnInit first so each open starts from nothing. The log is created after it, so
            // closing calls are not recorded.
            skf.UnInit();
            CallLog log;
            EXPECT_EQ(Open(skf, sm3, c.dev, c.app, c.con), c.code);
            EXPECT_EQ(log.Names(), c.calls);
            if (c.code == SAR_OK) {
                // On success the provider keeps the three names exactly as given.
                EXPECT_EQ(skf.m_containerName, c.con);
                EXPECT_EQ(skf.m_devName, c.dev);
                EXPECT_EQ(skf.m_appName, c.app);
                EXPECT_EQ(log.OpenObjects(), 3);
            } else {
                EXPECT_EQ(skf.hContainer, nullptr);
            }
        }
    }
    // The certificate of the container that opened is the one the fixture
    // put there.
    ASSERT_EQ(skf.Init("LockfernKey-B", "SecondApp", "RSA-B2", ""), SAR_OK);
    std::string der;
    ASSERT_EQ(skf.ExportCert(der, true), SAR_OK);
    EXPECT_TRUE(der == Cert("LockfernKey-B", "RSA-B2"));

    // Init's own traces, the named container counted as the one candidate.
    ULONG rc = SAR_FAIL;
    // With a named container the count line reads 1, and no certificate listing is printed.
    std::string out = skftest::Stdout([&] { rc = skf.Init("LockfernKey-B", "LockfernApp", "SM2-B", ""); });
    ASSERT_EQ(rc, SAR_OK) << out;
    const std::vector<std::string> lines = {
        "CSKFProvider::Init \n",
        "000 dev anme [LockfernKey-B]\n",
        "ret SKF_ConnectDev [0][0] SAR_OK[0]\n",
        "000 app name [LockfernApp] [11]\n",
        "SKF_OpenApplication [0]\n",
        "111 containerName[SM2-B]\n",
        "容器数量 1\n",
        "222 containerName [SM2-B]\n",
        "333 containerName ret[0]\n",
        "container_type_ok == 0, containerName == SM2-B, container_type == 2\n",
        "000 SKF_OpenContainer[0]\n",
    };
    ASSERT_NO_FATAL_FAILURE(ExpectLinesInOrder(out, lines));
    EXPECT_EQ(out.find("skf begin GetCertList"), std::string::npos);
}

// Both devices hold a container named C with different certificates, which shows on which device
// Init opened it.
TEST(SessionTwins, SameContainerNameOnTwoDevices)
{
    skftest::ScopedStore store("twins");
    CallLog calls;
    CSKFProvider skf(skftest::FullToken());
    const std::string one = skftest::StoreCert(store.dir(), "TwinKey-1", "C", true);
    const std::string two = skftest::StoreCert(store.dir(), "TwinKey-2", "C", true);
    ASSERT_NE(one, two);
    // The provider is reused without UnInit, so each Open must replace the previous session.
    for (bool sm3 : {false, true}) {
        ASSERT_EQ(Open(skf, sm3, "TwinKey-2", "LockfernApp", "C"), SAR_OK);
        ExpectOpen(skf, calls, "C", two);
        // Device named with an empty application: C opens on TwinKey-1 even though TwinKey-2 holds
        // a C too.
        ASSERT_EQ(Open(skf, sm3, "TwinKey-1", "", "C"), SAR_OK);
        ExpectOpen(skf, calls, "C", one);
        // Device named without a container: C is chosen as TwinKey-2's candidate.
        ASSERT_EQ(Open(skf, sm3, "TwinKey-2", "", ""), SAR_OK);
        ExpectOpen(skf, calls, "C", two);
        ASSERT_EQ(Open(skf, sm3, "", "", "C"), SAR_OK);  // the first listed
        ExpectOpen(skf, calls, "C", one);
    }
}

TEST(SessionEmpty, NoDeviceNoContainer)
{
    {
        // Nothing present: the library refuses to connect the empty name.
        for (const char* layout : {"none", "absent"}) {
            SCOPED_TRACE(layout);
            skftest::ScopedStore store(layout);
            CSKFProvider skf(skftest::FullToken());
            ULONG code = skf.Init("", "", "", "");
            // The failure must be a real code, not kNoCandidate, which only follows an application
            // opened without candidates.
            EXPECT_NE(code, SAR_OK);
            EXPECT_NE(code, kNoCandidate);
            EXPECT_EQ(skf.hDev, nullptr);
        }
    }
    // A device whose application holds no container: -1, device and
    // application stay open.
    skftest::ScopedStore store("blank");
    CallLog calls;
    CSKFProvider skf(skftest::FullToken());
    for (bool sm3 : {false, true}) {
        // Both entry points give kNoCandidate. The repeat on the same provider still ends with
        // only two objects open.
        EXPECT_EQ(Open(skf, sm3, "", "", ""), kNoCandidate);
        EXPECT_NE(skf.hDev, nullptr);
        EXPECT_NE(skf.hApp, nullptr);
        EXPECT_EQ(skf.hContainer, nullptr);
        EXPECT_EQ(calls.OpenObjects(), 2);
    }
}

TEST_F(SessionStandard, LibraryCodesPassThroughBitForBit)
{
    // Codes with the top bit set come back as they are, not reduced to SAR_FAIL. devOpen tells
    // whether the fault came after the device connected.
    const struct {
        const char* rule;
        ULONG code;
        bool devOpen;
    } cases[] = {
        {"SKF_ConnectDev=0xE0000001", 0xE0000001u, false},
        {"SKF_ConnectDev=0x0A000023", 0x0A000023u, false},
        {"SKF_OpenApplication=0x80000000", 0x80000000u, true},
        {"SKF_OpenApplication=0xFFFFFFFE", 0xFFFFFFFEu, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ScopedEnv fail("SKFTOKEN_FAIL", c.rule);
        EXPECT_EQ(skf.Init("", "", "", ""), c.code);
        EXPECT_EQ(skf.Init_SM3("", "", "", ""), c.code);
        // hDev is checked after Init_SM3 has run too, so both entry points leave the device in the
        // same state.
        EXPECT_EQ(skf.hDev != nullptr, c.devOpen);
        EXPECT_EQ(skf.hContainer, nullptr);
    }
}

TEST_F(SessionStandard, MissingEntryFailsBeforeAnyDeviceCall)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    // A copy of the loaded table, restored before each drop so exactly one entry is missing per
    // round.
    SKFEntryTable full = skf.m_skf;
    const std::function<void(SKFEntryTable&)> drops[] = {
        [](SKFEntryTable& t) { t.SKF_ConnectDev = nullptr; },
        [](SKFEntryTable& t) { t.SKF_OpenApplication = nullptr; },
        [](SKFEntryTable& t) { t.SKF_OpenContainer = nullptr; },
        [](SKFEntryTable& t) { t.SKF_GetContainerType = nullptr; },
    };
    for (const auto& drop : drops) {
        skf.m_skf = full;
        drop(skf.m_skf);
        CallLog log;
        // With any of the four entries missing, Init, Init_SM3 and getConnectType all fail with
        // SAR_FAIL, whether or not a container is named.
        EXPECT_EQ(skf.Init("", "", "", ""), SAR_FAIL);
        EXPECT_EQ(skf.Init_SM3("", "", "RSA-A", ""), SAR_FAIL);
        EXPECT_EQ(skf.getConnectType("RSA-A"), static_cast<int>(SAR_FAIL));
        // No entry reached the token: the check comes before the first device call.
        EXPECT_TRUE(log.Names().empty());
    }
    skf.m_skf = full;
    std::string out = skftest::Stdout([&] {
        skf.m_skf.SKF_GetContainerType = nullptr;
        skf.Init("", "", "", "");
    });
    EXPECT_NE(out.find("SKF_ConnectDev NULL\n"), std::string::npos);
}

TEST_F(SessionStandard, ConnectType)
{
    // type is what getConnectType returns: 1 for the RSA containers, 2 for SM2, 0 for EMPTY-A, and
    // -1 when the device, application or container is not found.
    const struct {
        const char* dev;
        const char* app;
        const char* con;
        int type;
    } cases[] = {
        {"", "", "RSA-A", 1},
        {"", "", "SM2-A", 2},
        {"", "", "EMPTY-A", 0},
        {"", "", "NO-SUCH", -1},
        {"", "", "RSA-B", -1},  // the first device and application only
        {"LockfernKey-B", "", "RSA-B", 1},
        {"LockfernKey-B", "SecondApp", "RSA-B2", 1},
        {"LockfernKey-B", "NoApp", "RSA-B2", -1},
        {"LockfernKey-Z", "", "SM2-Z", -1},  // not present
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dev) + "/" + c.app + "/" + c.con);
        EXPECT_EQ(skf.getConnectType(c.dev, c.app, c.con), c.type);
        // A found container stays open with three objects, as after Init. A miss leaves no
        // container handle.
        if (c.type >= 0) {
            EXPECT_EQ(calls.OpenObjects(), 3);
            EXPECT_NE(skf.hContainer, nullptr);
        } else {
            EXPECT_EQ(skf.hContainer, nullptr);
        }
    }
    // The one-argument form finds SM2-A in the first device and application.
    EXPECT_EQ(skf.getConnectType("SM2-A"), 2);
    skf.UnInit();

    CSKFProvider missing("/nonexistent/libskf.so");
    // A library that cannot load gives -2, told apart from the -1 of a container not found.
    EXPECT_EQ(missing.getConnectType("RSA-A"), -2);
}

TEST(SessionTwins, ConnectTypeOpensTheNamedDevice)
{
    skftest::ScopedStore store("twins");
    CSKFProvider skf(skftest::FullToken());
    // Device and application are named outright. The exported certificate must be TwinKey-2's, not
    // that of the first device holding C.
    ASSERT_EQ(skf.getConnectType("TwinKey-2", "LockfernApp", "C"), 2);
    std::string der;
    ASSERT_EQ(skf.ExportCert(der, true), SAR_OK);
    EXPECT_TRUE(der == skftest::StoreCert(store.dir(), "TwinKey-2", "C", true));
}

TEST_F(SessionStandard, UnInitClosesKeysBeforeTheirDevice)
{
    ASSERT_EQ(skf.Init("", "", "", ""), SAR_OK);
    // Two key handles of the device, as the session-key and agreement
    // operations leave them.
    BYTE key[16] = {1, 2, 3};
    HANDLE k1 = nullptr, k2 = nullptr;
    // SKF_SetSymmKey is called through the provider's entry table straight at the token, so UnInit
    // must close these handles itself.
    ASSERT_EQ(skf.m_skf.SKF_SetSymmKey(skf.hDev, key, SGD_SM4_ECB, &k1), SAR_OK);
    ASSERT_EQ(skf.m_skf.SKF_SetSymmKey(skf.hDev, key, SGD_SM4_ECB, &k2), SAR_OK);
    skf.hSessionKey = k1;
    skf.hAgreement = k2;
    // OpenHandles counts key handles, and calls.OpenObjects counts device, application and
    // container, so the two numbers stay separate.
    ASSERT_EQ(OpenHandles(skf), 2u);
    ASSERT_EQ(calls.OpenObjects(), 3);

    CallLog log;
    EXPECT_EQ(skf.UnInit(), SAR_OK);
    // Keys close first, then the container, the application and the device, each before what it
    // was opened under.
    const std::vector<std::string> expected = {"SKF_CloseHandle", "SKF_CloseHandle",
                                               "SKF_CloseContainer", "SKF_CloseApplication",
                                               "SKF_DisConnectDev"};
    EXPECT_EQ(log.Names(), expected);
    EXPECT_EQ(OpenHandles(skf), 0u);
    EXPECT_EQ(skf.hDev, nullptr);
    EXPECT_EQ(skf.hApp, nullptr);
    EXPECT_EQ(skf.hContainer, nullptr);
    EXPECT_EQ(skf.hSessionKey, nullptr);
    EXPECT_EQ(skf.hAgreement, nullptr);
    // UnInit clears the handles but keeps the container name.
    EXPECT_EQ(skf.m_containerName, "RSA-A");

    // Nothing left: no call, 0.
    log.Clear();
    // A second UnInit with nothing open makes no call and returns SAR_OK.
    EXPECT_EQ(skf.UnInit(), SAR_OK);
    EXPECT_TRUE(log.Names().empty());
}

TEST_F(SessionStandard, UnInitAnswersTheLastCall)
{
    ASSERT_EQ(skf.Init("", "", "", ""), SAR_OK);
    ScopedEnv fail("SKFTOKEN_FAIL", "SKF_DisConnectDev=0x8000000F");
    // Only the disconnect fails. UnInit returns that last call's code and still clears hDev.
    EXPECT_EQ(skf.UnInit(), 0x8000000Fu);
    EXPECT_EQ(skf.hDev, nullptr);
}

TEST_F(SessionStandard, NameLists)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    const std::vector<std::string> devs = {"LockfernKey-A", "LockfernKey-B"};
    // Each lie makes SKF_EnumDev answer a malformed list. Parsing must still yield both device
    // names, or none for zero.
    const struct {
        const char* lie;
        std::vector<std::string> names;
    } cases[] = {
        {"", devs},
        {"SKF_EnumDev=noend", devs},         // no final empty name
        {"SKF_EnumDev=nonul", devs},         // the last name runs to the buffer's end
        {"SKF_EnumDev=over:4096", devs},     // a length past the buffer
        {"SKF_EnumDev=zero", {}},            // nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lie);
        ScopedEnv lie("SKFTOKEN_LIE", c.lie);
        // Names are appended, so the entry placed first must survive in front.
        std::vector<std::string> names = {"kept"};
        EXPECT_EQ(skf.GetDevNameList(names), SAR_OK);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, expected);
    }

    // Opening RSA-B makes LockfernKey-B's session current, so the list calls below read that
    // device and its application.
    ASSERT_EQ(skf.getConnectType("LockfernKey-B", "", "RSA-B"), 1);
    std::vector<std::string> apps;
    EXPECT_EQ(skf.GetAppNameList(apps), SAR_OK);
    EXPECT_EQ(apps, (std::vector<std::string>{"LockfernApp", "SecondApp"}));
    std::vector<std::string> containers;
    ULONG rc = SAR_FAIL;
    std::string out = skftest::Stdout([&] { rc = skf.GetContainerNameList(containers); });
    EXPECT_EQ(rc, SAR_OK);
    EXPECT_EQ(containers, (std::vector<std::string>{"SM2-B", "RSA-B"}));
    // The trace reports how many container names were parsed.
    EXPECT_NE(out.find("SKF_EnumContainer list size[2]\n"), std::string::npos) << out;

    {
        ScopedEnv lie("SKFTOKEN_LIE", "SKF_EnumContainer=nonul");
        containers.clear();
        // The handle overload reads the same list from the given application, even when the last
        // name has no terminator.
        EXPECT_EQ(skf.GetContainerNameList(skf.hApp, containers), SAR_OK);
        EXPECT_EQ(containers, (std::vector<std::string>{"SM2-B", "RSA-B"}));
    }
    for (const char* rule : {"SKF_EnumApplication:size=0x8A000001",
                             "SKF_EnumApplication:data=0x8A000001"}) {
        SCOPED_TRACE(rule);
        ScopedEnv fail("SKFTOKEN_FAIL", rule);
        apps.clear();
        // A failure of either the size query or the data query passes its code on and adds no
        // names.
        EXPECT_EQ(skf.GetAppNameList(skf.hDev, apps), 0x8A000001u);
        EXPECT_TRUE(apps.empty());
    }
    // A null handle fails with SAR_FAIL.
    EXPECT_EQ(skf.GetAppNameList(nullptr, apps), SAR_FAIL);
    EXPECT_EQ(skf.GetContainerNameList(nullptr, containers), SAR_FAIL);
}

TEST(SessionBlank, EmptyContainerList)
{
    skftest::ScopedStore store("blank");
    CSKFProvider skf(skftest::FullToken());
    // The application stays open after kNoCandidate, so the container list can still be read, and
    // it comes back empty.
    ASSERT_EQ(skf.Init("", "", "", ""), kNoCandidate);
    std::vector<std::string> containers;
    EXPECT_EQ(skf.GetContainerNameList(containers), SAR_OK);
    EXPECT_TRUE(containers.empty());
}

}  // namespace
