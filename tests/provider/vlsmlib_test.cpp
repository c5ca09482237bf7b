// The command library: its fallback reply, the "codepage" member, the
// provider table and the traces of the dispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <openssl/objects.h>

#include "CodePage.h"
#include "VLSMLib.h"
#include "fp7.h"

namespace {

// The integer becomes a pointer that these tests only compare and see printed in hex without a
// prefix, so 0x1234abcd is traced as 1234abcd.
SMProvider* fakeProvider(std::uintptr_t n)
{
    return reinterpret_cast<SMProvider*>(n);
}

// Restores the process-wide code page after a test that changes it.
class CodePageTest : public testing::Test
{
protected:
    // Both hooks set 65001, so every test starts from that page and a page a case leaves behind,
    // such as -1, cannot reach a later test.
    void SetUp() override { CodePage::Set(65001); }
    void TearDown() override { CodePage::Set(65001); }
};

TEST(VLSMLib, StartsEmptyWithTheSmObjectsRegistered)
{
    VLSMLib lib;
    EXPECT_TRUE(lib.m_pl.empty());
    EXPECT_EQ(lib.m_cert, nullptr);
    EXPECT_EQ(lib.m_request, nullptr);

    // The SM2 PKCS#7 signed-data type is not one of OpenSSL's own objects.
    EXPECT_NE(internalsm2signedoid, -1);
    // The dotted text has to resolve to the nid the library registered, and the library's SM2 id
    // has to map to that same object.
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.6.1.4.2.2"), internalsm2signedoid);
    EXPECT_EQ(SM2_OBJ_nid2obj(SM_ID_SM2P7SIGNED), OBJ_nid2obj(internalsm2signedoid));
}

TEST(VLSMLib, FallbackReply)
{
    struct Case
    {
        std::string request;
        int code;
        const char* reply;
    } cases[] = {
        // nothing usable
        {"", -2, "{\"code\":-2}"},
        {"not json", -2, "{\"code\":-2}"},
        {"null", -2, "{\"code\":-2}"},
        {"42", -2, "{\"code\":-2}"},
        {"\"{}\"", -2, "{\"code\":-2}"},
        {"/**/{\"pcode\":8}", -2, "{\"code\":-2}"},
        {"{}", -2, "{\"code\":-2}"},
        // a code without a handler runs nothing
        {"{\"pcode\":10}", -2, "{\"code\":-2,\"pid\":10}"},
        {"{\"pcode\":42}", -2, "{\"code\":-2,\"pid\":42}"},
        {"{\"ccode\":7}", -2, "{\"ccode\":7,\"code\":-2}"},
        {"{\"ccode\":6,\"pcode\":10}", -2, "{\"ccode\":6,\"code\":-2,\"pid\":10}"},
        {"{\"pcode\":-2147483648}", -2, "{\"code\":-2,\"pid\":-2147483648}"},
        // a handler that writes no reply: its code under the fallback
        {"{\"pcode\":8}", -1, "{\"code\":-1,\"pid\":8}"},
        {"{\"pcode\":7,\"pid\":0,\"type\":1}", -1, "{\"code\":-1,\"pid\":7}"},
        // integers only; 10.0 is one
        {"{\"pcode\":10.0,\"ccode\":6.0}", -2, "{\"ccode\":6,\"code\":-2,\"pid\":10}"},
        {"{\"pcode\":\"6\",\"ccode\":\"0\"}", -2, "{\"code\":-2}"},
        {"{\"pcode\":6.5,\"ccode\":true}", -2, "{\"code\":-2}"},
        {"{\"pcode\":2147483648,\"ccode\":null}", -2, "{\"code\":-2}"},
        {"{\"pcode\":[6],\"ccode\":{\"a\":0}}", -2, "{\"code\":-2}"},
        // -1 is the value of "not given"
        {"{\"pcode\":-1,\"ccode\":-1}", -2, "{\"code\":-2}"},
        // members are case-sensitive
        {"{\"PCODE\":1,\"Ccode\":1}", -2, "{\"code\":-2}"},
    };
    // One library serves every case. Each reply starts as "stale", so a case also checks that the
    // reply is replaced rather than appended to.
    VLSMLib lib;
    for (Case& c : cases) {
        std::string reply = "stale";
        EXPECT_EQ(lib.invoke(c.request, reply), c.code) << c.request;
        // Fallback members come out in name order (ccode, code, pid). The "pid" member comes from
        // pcode: a request's own "pid" of 0 still yields "pid":7. Only values that fit an int
        // count, so -2147483648 is kept and 2147483648 is dropped.
        EXPECT_EQ(reply, std::string(c.reply) + "\n") << c.request;
    }
}

// An array root is not folded into the fallback reply; the exception leaves invoke.
TEST(VLSMLib, ArrayRootThrowsOutOfInvoke)
{
    VLSMLib lib;
    for (std::string request : {"[]", "[{\"pcode\":8}]"}) {
        std::string reply;
        EXPECT_ANY_THROW(lib.invoke(request, reply)) << request;
    }
}

TEST_F(CodePageTest, CodePageTakesEffectOnlyWithAnIntegerPcode)
{
    struct Case
    {
        std::string request;
        // The expected pages follow the code. 963.9 truncates to 963 and true becomes 1. A page of
        // 0 or null leaves 65001, as does a request whose pcode is missing or is not an integer.
        int page;  // the code page afterwards, from 65001
    } cases[] = {
        {"{\"pcode\":42,\"codepage\":963}", 963},
        {"{\"pcode\":8,\"codepage\":-1}", -1},
        {"{\"pcode\":6.0,\"codepage\":936}", 936},
        {"{\"pcode\":42,\"codepage\":963.9}", 963},
        {"{\"pcode\":42,\"codepage\":true}", 1},
        {"{\"pcode\":42,\"codepage\":0}", 65001},
        {"{\"pcode\":42,\"codepage\":null}", 65001},
        {"{\"pcode\":42}", 65001},
        {"{\"codepage\":963}", 65001},
        {"{\"pcode\":\"42\",\"codepage\":963}", 65001},
        {"{\"ccode\":7,\"codepage\":963}", 65001},
        // without a pcode a "codepage" of any type is not looked at
        {"{\"codepage\":\"963\"}", 65001},
        {"{\"ccode\":1,\"codepage\":[963]}", 65001},
    };
    VLSMLib lib;
    for (Case& c : cases) {
        // This reset is needed because the previous case may have left another page.
        CodePage::Set(65001);
        std::string reply;
        lib.invoke(c.request, reply);
        EXPECT_EQ(CodePage::Get(), c.page) << c.request;
    }
}

TEST_F(CodePageTest, CodePageOfAnotherTypeThrowsAndChangesNothing)
{
    VLSMLib lib;
    // Each of these throws before the page is set, so 65001 survives. They cover a text, an array,
    // an object, and numbers too large for an int.
    for (std::string request : {
             "{\"pcode\":42,\"codepage\":\"963\"}",
             "{\"pcode\":42,\"codepage\":[963]}",
             "{\"pcode\":42,\"codepage\":{}}",
             "{\"pcode\":42,\"codepage\":1e20}",
             "{\"pcode\":42,\"codepage\":3000000000}",
         }) {
        std::string reply;
        EXPECT_ANY_THROW(lib.invoke(request, reply)) << request;
        EXPECT_EQ(CodePage::Get(), 65001) << request;
    }
}

TEST_F(CodePageTest, CodePageIsSharedByEveryLibrary)
{
    VLSMLib first;
    VLSMLib second;
    std::string request = "{\"pcode\":42,\"codepage\":963}";
    std::string reply;
    first.invoke(request, reply);
    EXPECT_EQ(CodePage::Get(), 963);
    // The page lives in CodePage and not in either library, so the second library overwrites what
    // the first one's request set.
    second.setCodePage(-1);
    EXPECT_EQ(CodePage::Get(), -1);
}

TEST(VLSMLib, ProviderTable)
{
    VLSMLib lib;
    EXPECT_EQ(lib.getProviderByID(0), nullptr);
    EXPECT_TRUE(lib.m_pl.empty());

    lib.addProvider(0, fakeProvider(0x10));
    lib.addProvider(1, fakeProvider(0x20));
    // an occupied pid keeps its provider
    lib.addProvider(0, fakeProvider(0x30));

    EXPECT_EQ(lib.getProviderByID(0), fakeProvider(0x10));
    EXPECT_EQ(lib.getProviderByID(1), fakeProvider(0x20));
    EXPECT_EQ(lib.getProviderByID(2), nullptr);
    // Lookups of absent pids, negative ones included, return null and insert nothing.
    EXPECT_EQ(lib.getProviderByID(-1), nullptr);
    // looking up adds nothing
    EXPECT_EQ(lib.m_pl.size(), 2u);

    VLSMLib other;
    // Each library has a table of its own, so providers added to lib are not seen here.
    EXPECT_EQ(other.getProviderByID(0), nullptr);
}

TEST(VLSMLib, SetRequestKeepsTheLastRequest)
{
    VLSMLib lib;
    // The pointer is stored as given and is never dereferenced, so an arbitrary value such as 0x40
    // will do.
    lib.setrequest(reinterpret_cast<CHttpRequest*>(0x40));
    EXPECT_EQ(lib.m_request, reinterpret_cast<CHttpRequest*>(0x40));
    lib.setrequest(nullptr);
    EXPECT_EQ(lib.m_request, nullptr);
}

TEST(VLSMLib, ProviderTableTraces)
{
    VLSMLib lib;
    testing::internal::CaptureStdout();
    lib.getProviderByID(3);
    lib.addProvider(0, fakeProvider(0x1234abcd));
    lib.addProvider(0, fakeProvider(0x55));
    lib.getProviderByID(0);
    lib.getProviderByID(7);
    std::string out = testing::internal::GetCapturedStdout();
    // The exact text fixes the trace order. The lookup on the empty table prints no "pret" line.
    // The repeated add for pid 0 still traces the kept provider 1234abcd.
    EXPECT_EQ(out,
              "getProviderByID pid == 3,\n"
              "m_pl <= 0\n"
              "m_pl <= 1\n"
              "addprovider  smp = 1234abcd\n"
              "addprovider  smp = 1234abcd\n"
              "addprovider  smp = 55\n"
              "getProviderByID pid == 0,\n"
              "pret == 1234abcd\n"
              "m_pl <= 1\n"
              "getProviderByID pid == 7,\n"
              "pret == 0\n"
              "m_pl <= 1\n");
}

TEST(VLSMLib, InvokeTraces)
{
    VLSMLib lib;
    std::string both = "{\"pcode\":42,\"ccode\":9}";
    std::string ccodeOnly = "{\"ccode\":7}";
    std::string none = "{\"pcode\":\"1\"}";
    std::string broken = "{";
    std::string empty;
    std::string reply;

    testing::internal::CaptureStdout();
    lib.invoke(both, reply);
    lib.invoke(ccodeOnly, reply);
    lib.invoke(none, reply);
    lib.invoke(broken, reply);
    lib.invoke(empty, reply);
    std::string out = testing::internal::GetCapturedStdout();
    // Steps 1 to 3 run for every object. The pcode banner appears only for an integer pcode, which
    // is why "\"1\"" prints none. The ccode line appears whenever ccode is an integer. The broken
    // and empty requests together add a single step-1 line.
    EXPECT_EQ(out,
              "VLSMLib invoke 1 \n"
              "VLSMLib invoke 2 \n"
              "VLSMLib invoke 3 \n"
              "\n///////////////\npcode === 42\n"
              "/////////////ccode ==== 9//////////////\n"
              "VLSMLib invoke 1 \n"
              "VLSMLib invoke 2 \n"
              "VLSMLib invoke 3 \n"
              "/////////////ccode ==== 7//////////////\n"
              "VLSMLib invoke 1 \n"
              "VLSMLib invoke 2 \n"
              "VLSMLib invoke 3 \n"
              "VLSMLib invoke 1 \n");
}

}  // namespace
