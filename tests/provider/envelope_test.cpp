// The command envelope: client ids, the version reply, failures that must
// never leave the envelope, and its traces.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CodePage.h"
#include "LockfernEntry.h"
#include "VLSMLib.h"

namespace {

std::vector<std::string> g_notified;

int recordNotify(const std::string& reply)
{
    g_notified.push_back(reply);
    return 0;
}

// Runs an envelope with a fresh record of what notify received.
int run(const std::string& text, CHttpRequest* request = nullptr)
{
    g_notified.clear();
    return LockfernEntry(text, recordNotify, request);
}

// An id no earlier test (or earlier repeat of the tests) has used.
std::string freshId(const std::string& stem)
{
    static int serial = 0;
    std::string id;
    do {
        id = stem + "-" + std::to_string(serial++);
    } while (m_sm.count(id) != 0);
    return id;
}

CHttpRequest* fakeRequest(std::uintptr_t n)
{
    return reinterpret_cast<CHttpRequest*>(n);
}

SMProvider* fakeProvider(std::uintptr_t n)
{
    return reinterpret_cast<SMProvider*>(n);
}

std::string makeTempDir()
{
    std::string templ = testing::TempDir() + "lockfern_envXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    return made != nullptr ? std::string(made) : std::string();
}

std::string findGrep()
{
    for (const char* p : {"/usr/bin/grep", "/bin/grep"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

// Puts a directory first on PATH for the life of the object. The directory
// holds grep and, when a distributor name is given, a stand-in lsb_release
// that prints the lines the real one prints. Without a name the PATH holds
// nothing but that directory, so there is no lsb_release at all.
class DistributionPath
{
public:
    explicit DistributionPath(const char* distributor,
                              const char* description = "Linux desktop")
    {
        const char* old = getenv("PATH");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        dir_ = makeTempDir();
        std::string grep = findGrep();
        EXPECT_FALSE(grep.empty());
        EXPECT_EQ(symlink(grep.c_str(), (dir_ + "/grep").c_str()), 0);
        std::string path = dir_;
        if (distributor != nullptr) {
            std::string script = dir_ + "/lsb_release";
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                << "echo 'Distributor ID:\t" << distributor << "'\n"
                << "echo 'Description:\t" << description << "'\n"
                << "echo 'Release:\t20'\n"
                << "echo 'Codename:\tn/a'\n";
            out.close();
            EXPECT_EQ(chmod(script.c_str(), 0755), 0);
            if (had_)
                path += ":" + old_;
        }
        setenv("PATH", path.c_str(), 1);
    }

    ~DistributionPath()
    {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
        unlink((dir_ + "/lsb_release").c_str());
        unlink((dir_ + "/grep").c_str());
        rmdir(dir_.c_str());
    }

private:
    bool had_ = false;
    std::string old_;
    std::string dir_;
};

// ---------------------------------------------------------------------------
// Client ids and libraries

TEST(Envelope, EmptyObjectRunsTheEmptyIdsLibraryAndAnswersTheFallback)
{
    EXPECT_EQ(run("{}"), -2);
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0], "{\"code\":-2}");
    ASSERT_EQ(m_sm.count(""), 1u);
    EXPECT_NE(m_sm[""], nullptr);
}

TEST(Envelope, OtherInterfaceTypesRunNothingAndCreateNoLibrary)
{
    for (const char* type : {"2", "3", "-1", "2147483647"}) {
        std::string id = std::string("type-") + type;
        std::string text = std::string("{\"interfacetype\":") + type + ",\"id\":\"" + id +
                           "\",\"data\":{\"pcode\":1,\"codepage\":\"not run\"}}";
        EXPECT_EQ(run(text), 0) << text;
        ASSERT_EQ(g_notified.size(), 1u) << text;
        EXPECT_EQ(g_notified[0], "") << text;
        EXPECT_EQ(m_sm.count(id), 0u) << text;
    }
}

TEST(Envelope, SameIdReachesTheSameLibraryAndIdsAreKeptApart)
{
    ASSERT_EQ(run("{\"interfacetype\":0,\"id\":\"same-a\",\"data\":{\"pcode\":42}}"), -2);
    ASSERT_EQ(m_sm.count("same-a"), 1u);
    VLSMLib* a = m_sm["same-a"];
    a->addProvider(0, fakeProvider(0x1000));

    // A version query of the same id also uses that library.
    DistributionPath none(nullptr);
    ASSERT_EQ(run("{\"interfacetype\":1,\"id\":\"same-a\"}"), 0);
    ASSERT_EQ(run("{\"interfacetype\":0,\"id\":\"same-a\",\"data\":{\"ccode\":3}}"), -2);
    EXPECT_EQ(m_sm["same-a"], a);
    EXPECT_EQ(m_sm["same-a"]->getProviderByID(0), fakeProvider(0x1000));

    ASSERT_EQ(run("{\"interfacetype\":0,\"id\":\"same-b\",\"data\":{}}"), -2);
    ASSERT_EQ(m_sm.count("same-b"), 1u);
    EXPECT_NE(m_sm["same-b"], a);
    EXPECT_EQ(m_sm["same-b"]->getProviderByID(0), nullptr);
}

TEST(Envelope, IdOfAnyScalarTypeSelectsItsText)
{
    struct Case
    {
        const char* id;
        const char* key;
    } cases[] = {
        {"5", "5"},
        {"-17", "-17"},
        {"true", "true"},
        {"\"5\"", "5"},
        {"\"caf\\u00e9\"", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(std::string("{\"interfacetype\":0,\"id\":") + c.id + "}"), -2) << c.id;
        EXPECT_EQ(g_notified.size(), 1u) << c.id;
        EXPECT_EQ(m_sm.count(c.key), 1u) << c.id;
    }
    // The number 5 and the text "5" are one client.
    VLSMLib* lib = m_sm["5"];
    run("{\"interfacetype\":0,\"id\":5}");
    EXPECT_EQ(m_sm["5"], lib);
}

TEST(Envelope, ClientTableIsBounded)
{
    ReleaseClientLibraries();
    auto command = [](const std::string& id) {
        return run("{\"interfacetype\":0,\"id\":\"" + id + "\",\"data\":{}}");
    };
    auto client = [](size_t i) { return "client-" + std::to_string(i); };
    for (size_t i = 0; i < kMaxClients; ++i)
        ASSERT_EQ(command(client(i)), -2);
    ASSERT_EQ(m_sm.size(), kMaxClients);

    // Clients 0 and 1 have providers; client 2 has just sent a command.
    m_sm[client(0)]->addProvider(0, fakeProvider(0x10));
    m_sm[client(1)]->addProvider(0, fakeProvider(0x11));
    ASSERT_EQ(command(client(2)), -2);

    // New clients take the room of the least recent ones without providers.
    VLSMLib* kept = m_sm[client(2)];
    EXPECT_EQ(command("new-a"), -2);
    EXPECT_EQ(command("new-b"), -2);
    EXPECT_EQ(m_sm.size(), kMaxClients);
    EXPECT_EQ(m_sm.count(client(3)), 0u);
    EXPECT_EQ(m_sm.count(client(4)), 0u);
    for (size_t i : {0, 1, 2, 5})
        EXPECT_EQ(m_sm.count(client(i)), 1u) << i;
    EXPECT_EQ(m_sm[client(2)], kept);
    EXPECT_EQ(m_sm[client(0)]->getProviderByID(0), fakeProvider(0x10));

    // When every client has a provider, the least recent of them goes.
    for (auto& entry : m_sm)
        entry.second->addProvider(0, fakeProvider(0x20));
    EXPECT_EQ(command("new-c"), -2);
    EXPECT_EQ(m_sm.size(), kMaxClients);
    EXPECT_EQ(m_sm.count(client(0)), 0u);
    EXPECT_EQ(m_sm.count(client(1)), 1u);

    // A returning client starts with a new library.
    EXPECT_EQ(command(client(3)), -2);
    EXPECT_EQ(m_sm[client(3)]->getProviderByID(0), nullptr);
    EXPECT_EQ(m_sm.size(), kMaxClients);

    ReleaseClientLibraries();
    EXPECT_TRUE(m_sm.empty());
}

TEST(Envelope, ClientIdsHaveABoundedLength)
{
    DistributionPath none(nullptr);
    const std::string longest(kMaxClientIdLength, 'i');
    const std::string tooLong(kMaxClientIdLength + 1, 'i');
    EXPECT_EQ(run("{\"interfacetype\":0,\"id\":\"" + longest + "\"}"), -2);
    EXPECT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(m_sm.count(longest), 1u);

    for (const char* type : {"0", "1"}) {
        std::string text = std::string("{\"interfacetype\":") + type + ",\"id\":\"" + tooLong + "\"}";
        EXPECT_EQ(run(text), -1) << type;
        EXPECT_TRUE(g_notified.empty()) << type;
        EXPECT_EQ(m_sm.count(tooLong), 0u) << type;
    }
    // An envelope that takes no library takes any id.
    EXPECT_EQ(run("{\"interfacetype\":2,\"id\":\"" + tooLong + "\"}"), 0);
    EXPECT_EQ(g_notified, std::vector<std::string>{""});
}

TEST(Envelope, RequestReachesTheLibraryOnlyThroughAVersionQuery)
{
    DistributionPath none(nullptr);
    ASSERT_EQ(run("{\"interfacetype\":1,\"id\":\"req\"}", fakeRequest(0x2000)), 0);
    ASSERT_EQ(m_sm.count("req"), 1u);
    EXPECT_EQ(m_sm["req"]->m_request, fakeRequest(0x2000));

    ASSERT_EQ(run("{\"interfacetype\":0,\"id\":\"req\"}", fakeRequest(0x3000)), -2);
    EXPECT_EQ(m_sm["req"]->m_request, fakeRequest(0x2000));

    // A version query creates the library of a new id too.
    ASSERT_EQ(run("{\"interfacetype\":1,\"id\":\"req-new\"}", fakeRequest(0x4000)), 0);
    ASSERT_EQ(m_sm.count("req-new"), 1u);
    EXPECT_EQ(m_sm["req-new"]->m_request, fakeRequest(0x4000));
}

// ---------------------------------------------------------------------------
// The version reply

TEST(Envelope, VersionReplyNamesTheDistribution)
{
    struct Case
    {
        const char* distributor;  // null: no lsb_release on the PATH
        const char* description;
        const char* data;
    } cases[] = {
        {"Uos", "UnionTech OS", "1.0.0.1  1"},
        {"UOS", "desktop", "1.0.0.1  1"},
        {"uos", "desktop", "1.0.0.1  1"},
        {"Kylin", "Kylin V10", "1.0.0.1  2"},
        {"KYLIN", "desktop", "1.0.0.1  2"},
        {"NeoKylin", "NeoKylin 7", "1.0.0.1  3"},
        {"NEOKYLIN", "desktop", "1.0.0.1  3"},
        {"nEoKyLiN", "desktop", "1.0.0.1  3"},
        {"Debian", "Debian GNU/Linux 12", "1.0.0.1 "},
        // Only the distributor line counts.
        {"Debian", "looks like Kylin", "1.0.0.1 "},
        {nullptr, "", "1.0.0.1 "},
    };
    for (const Case& c : cases) {
        DistributionPath path(c.distributor, c.description);
        SCOPED_TRACE(c.distributor != nullptr ? c.distributor : "(no lsb_release)");
        EXPECT_EQ(run("{\"interfacetype\":1,\"id\":\"version\"}"), 0);
        ASSERT_EQ(g_notified.size(), 1u);
        EXPECT_EQ(g_notified[0], std::string("{\"code\":0,\"data\":\"") + c.data + "\"}");
    }
}

TEST(Envelope, VersionQueryStillRunsItsCommand)
{
    DistributionPath path("Uos");
    CodePage::Set(65001);
    EXPECT_EQ(run("{\"interfacetype\":1,\"id\":\"vq\",\"data\":{\"pcode\":42,\"codepage\":963}}"), 0);
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0], "{\"code\":0,\"data\":\"1.0.0.1  1\"}");
    EXPECT_EQ(CodePage::Get(), 963);
    CodePage::Set(65001);
}

TEST(Envelope, ExecuteCmdAppendsAndStopsAtTheBufferEnd)
{
    char small[1024] = "ab";
    executeCMD("echo cd; echo ef", small);
    EXPECT_STREQ(small, "abcd\nef\n");

    // 300 lines of 11 bytes: the result keeps 1023 characters and its
    // terminator, and nothing past the 1024 bytes is written.
    std::vector<char> big(1024 + 64, 'Z');
    std::memset(big.data(), 0, 1024);
    executeCMD("i=0; while [ $i -lt 300 ]; do echo 0123456789; i=$((i+1)); done", big.data());
    EXPECT_EQ(std::strlen(big.data()), 1023u);
    EXPECT_EQ(std::string(big.data(), 11), "0123456789\n");
    for (size_t i = 1024; i < big.size(); ++i)
        ASSERT_EQ(big[i], 'Z') << i;

    // A line shorter than the line buffer arrives whole; one longer than it
    // is read in parts and kept up to the buffer's end.
    char line[1024] = {0};
    executeCMD("printf '%0700d\\n' 0", line);
    EXPECT_EQ(std::strlen(line), 701u);
    std::vector<char> longLine(1024 + 64, 'Z');
    std::memset(longLine.data(), 0, 1024);
    executeCMD("printf '%02000d\\n' 0", longLine.data());
    EXPECT_EQ(std::string(longLine.data()), std::string(1023, '0'));
    for (size_t i = 1024; i < longLine.size(); ++i)
        ASSERT_EQ(longLine[i], 'Z') << i;
}

TEST(Envelope, Int2String)
{
    EXPECT_EQ(int2string(0), "0");
    EXPECT_EQ(int2string(-42), "-42");
    EXPECT_EQ(int2string(INT_MAX), "2147483647");
    EXPECT_EQ(int2string(INT_MIN), "-2147483648");
}

// ---------------------------------------------------------------------------
// Inputs that end the request with -1 and no reply

TEST(Envelope, MalformedInputsAnswerMinusOneWithoutNotify)
{
    const std::string deep(1100, '[');
    const std::string deepCommand = "{\"data\":{\"pcode\":42,\"x\":" + std::string(900, '[') +
                                    std::string(900, ']') + "}}";
    const std::string cases[] = {
        // not a JSON object or array
        "",
        "   ",
        "not json",
        "42",
        "\"text\"",
        "null",
        "true",
        "{",
        "{\"a\":1,}",
        "{'a':1}",
        "/* comment */ {}",
        deep,
        // an array root: its first member access throws
        "[]",
        "[{\"interfacetype\":0}]",
        // wrong member types in the envelope
        "{\"interfacetype\":\"0\"}",
        "{\"interfacetype\":\"1\"}",
        "{\"interfacetype\":[0]}",
        "{\"interfacetype\":{}}",
        "{\"interfacetype\":1e20}",
        "{\"interfacetype\":4294967296}",
        "{\"interfacetype\":-2147483649}",
        "{\"id\":[]}",
        "{\"id\":{\"a\":1}}",
        // wrong member types in the command
        "{\"data\":[]}",
        "{\"data\":[{\"pcode\":1}]}",
        "{\"data\":{\"pcode\":1,\"codepage\":\"963\"}}",
        "{\"data\":{\"pcode\":1,\"codepage\":[963]}}",
        "{\"data\":{\"pcode\":1,\"codepage\":{}}}",
        "{\"data\":{\"pcode\":1,\"codepage\":1e20}}",
        "{\"data\":{\"pcode\":1,\"codepage\":3000000000}}",
        "{\"interfacetype\":1,\"data\":{\"pcode\":1,\"codepage\":\"963\"}}",
        "{\"interfacetype\":1,\"data\":[]}",
    };
    DistributionPath none(nullptr);
    CodePage::Set(65001);
    for (const std::string& text : cases) {
        int ret = 0;
        EXPECT_NO_THROW(ret = run(text)) << text;
        EXPECT_EQ(ret, -1) << text;
        EXPECT_TRUE(g_notified.empty()) << text;
    }
    EXPECT_EQ(CodePage::Get(), 65001);
    // Deep but acceptable nesting reaches the command.
    EXPECT_EQ(run(deepCommand), -2);
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0], "{\"code\":-2,\"pid\":42}");
}

TEST(Envelope, CommandDataOfEveryShape)
{
    struct Case
    {
        const char* data;  // the text after "data": (null: no member)
        int ret;
        const char* reply;  // null: notify not called
    } cases[] = {
        {nullptr, -2, "{\"code\":-2}"},
        {"null", -2, "{\"code\":-2}"},
        {"{}", -2, "{\"code\":-2}"},
        {"\"{\\\"pcode\\\":8}\"", -2, "{\"code\":-2}"},
        {"8", -2, "{\"code\":-2}"},
        {"true", -2, "{\"code\":-2}"},
        {"{\"pcode\":8}", -1, "{\"code\":-1,\"pid\":8}"},
        {"{\"pcode\":42}", -2, "{\"code\":-2,\"pid\":42}"},
        {"{\"ccode\":7}", -2, "{\"ccode\":7,\"code\":-2}"},
        {"{\"pcode\":\"6\",\"ccode\":6.0}", -2, "{\"ccode\":6,\"code\":-2}"},
        {"{\"codepage\":\"x\"}", -2, "{\"code\":-2}"},
        {"[]", -1, nullptr},
        {"[1,2]", -1, nullptr},
    };
    for (const Case& c : cases) {
        std::string text = "{\"interfacetype\":0,\"id\":\"shapes\"";
        if (c.data != nullptr)
            text += std::string(",\"data\":") + c.data;
        text += "}";
        EXPECT_EQ(run(text), c.ret) << text;
        if (c.reply == nullptr) {
            EXPECT_TRUE(g_notified.empty()) << text;
        } else {
            ASSERT_EQ(g_notified.size(), 1u) << text;
            EXPECT_EQ(g_notified[0], c.reply) << text;
        }
    }
}

TEST(Envelope, LibraryCreatedBeforeAThrowStaysRegistered)
{
    const std::string command = freshId("throws-command");
    EXPECT_EQ(run("{\"id\":\"" + command + "\",\"data\":{\"pcode\":0,\"codepage\":\"x\"}}"), -1);
    EXPECT_TRUE(g_notified.empty());
    EXPECT_EQ(m_sm.count(command), 1u);

    DistributionPath none(nullptr);
    const std::string version = freshId("throws-version");
    EXPECT_EQ(run("{\"interfacetype\":1,\"id\":\"" + version + "\",\"data\":[]}"), -1);
    EXPECT_TRUE(g_notified.empty());
    EXPECT_EQ(m_sm.count(version), 1u);
}

TEST(Envelope, NullNotifyIsTolerated)
{
    EXPECT_EQ(LockfernEntry("{\"id\":\"no-notify\"}", nullptr, nullptr), -2);
}

// ---------------------------------------------------------------------------
// Traces

TEST(Envelope, TracesOfACommandAVersionQueryAndFailures)
{
    DistributionPath path("NeoKylin");
    const std::string id = freshId("trace");
    const int size = static_cast<int>(m_sm.size()) + 1;
    const std::string command = "{\"interfacetype\":0,\"id\":\"" + id + "\",\"data\":{\"pcode\":42}}";
    const std::string version = "{\"interfacetype\":1,\"id\":\"" + id + "\"}";
    const std::string other = "{\"interfacetype\":2,\"id\":\"" + id + "\"}";
    const std::string thrown = "{\"interfacetype\":\"1\"}";

    testing::internal::CaptureStdout();
    run(command);
    run(command);
    run(version);
    run(other);
    run("nonsense");
    run(thrown);
    std::string out = testing::internal::GetCapturedStdout();

    std::string expected =
        // first command of the id: its library is made
        "2222222222222333333333333   strJson = " + command + "\n" +
        "editID " + id + "\n" +
        "interfacetype = 0, editID = " + id + "\n"
        "bbbbbbbbbbbbb [" + std::to_string(size) + "].............\n"
        "AAAAbbbcccAAAAA\n"
        "VLSMLib invoke 1 \n"
        "VLSMLib invoke 2 \n"
        "VLSMLib invoke 3 \n"
        "\n///////////////\npcode === 42\n"
        "3333333333 ret ====== -2\n"
        // the same again: the library exists
        "2222222222222333333333333   strJson = " + command + "\n" +
        "editID " + id + "\n" +
        "interfacetype = 0, editID = " + id + "\n"
        "AAAAbbbcccAAAAA\n"
        "VLSMLib invoke 1 \n"
        "VLSMLib invoke 2 \n"
        "VLSMLib invoke 3 \n"
        "\n///////////////\npcode === 42\n"
        "3333333333 ret ====== -2\n"
        // a version query; its command text is "null", which does not parse
        "2222222222222333333333333   strJson = " + version + "\n" +
        "editID " + id + "\n" +
        "interfacetype = 1, editID = " + id + "\n"
        "BBBBBBBBB\n"
        "VLSMLib invoke 1 \n"
        "interfacetype *ret 1 *==================== -2\n"
        "getosname  start\n"
        "getosname  start 2\n"
        "getosname  start 3 strret ==  3\n"
        "3333333333 ret ====== 0\n"
        // any other interfacetype
        "2222222222222333333333333   strJson = " + other + "\n" +
        "editID " + id + "\n" +
        "interfacetype = 2, editID = " + id + "\n" +
        "3333333333 ret ====== 0\n"
        // a text that does not parse: no result trace
        "2222222222222333333333333   strJson = nonsense\n"
        // a conversion that throws
        "2222222222222333333333333   strJson = " + thrown + "\n" +
        "3333333333 ret ====== -1\n";
    EXPECT_EQ(out, expected);
}

// A page's command text and client id are traced up to 4 KiB each, with
// the full length after the cut.
TEST(Envelope, LongTextsOfAPageAreCutInTheTraces)
{
    const std::string id(5000, 'i');
    const std::string command =
        "{\"interfacetype\":0,\"id\":\"" + id + "\",\"data\":{\"pad\":\"" + std::string(1u << 20, 'p') + "\"}}";
    testing::internal::CaptureStdout();
    run(command);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string expected =
        "2222222222222333333333333   strJson = " + command.substr(0, 4096) + " ... (" +
        std::to_string(command.size()) + " bytes)\n" +
        "editID " + id.substr(0, 4096) + " ... (5000 bytes)\n" +
        "interfacetype = 0, editID = " + id.substr(0, 4096) + " ... (5000 bytes)\n";
    EXPECT_TRUE(out.compare(0, expected.size(), expected) == 0) << out.substr(0, 200) << "... ("
                                                                << out.size() << " bytes)";
    EXPECT_LT(out.size(), 3 * 4096 + 1000u);
}

// Texts of a command that the provider commands trace (a library's name, a
// query, a request's fields) are cut the same way: no trace line carries
// more than 4 KiB of them.
TEST(Envelope, ProviderCommandsCutThePagesTextsInTheirTraces)
{
    const std::string id = freshId("long-texts");
    const std::string name(10000, 'n');
    const std::string cut = name.substr(0, 4096) + " ... (10000 bytes)";
    const struct {
        const char* data;
        std::string shown;  // a trace line that shows the cut text
    } cases[] = {
        {R"({"pcode":0,"type":3,"name":"NAME"})", "pname == " + cut + "\n"},
        {R"({"pcode":0,"type":3,"name":"NAME"})", "#########strname == " + cut + ", itype == 3\n"},
        {R"({"pcode":9,"pid":0,"type":3,"name":"NAME"})", "pname == " + cut + "\n"},
        // a path, which the library check names in its refusal
        {R"({"pcode":0,"type":3,"name":"/NAME"})", "library refused: /nnn"},
        {R"({"pcode":0,"type":4,"name":"/NAME"})", "library refused: /nnn"},
        // the request's fields as JSON text (its length as the writer wrote it)
        {R"({"pcode":1,"pid":0,"csrinfo":{"CN":"NAME"}})", "csrinfo == {\"CN\":\"" + name.substr(0, 4089) +
                                                                " ... (100"},
    };
    for (const auto& c : cases) {
        std::string data = c.data;
        data.replace(data.find("NAME"), 4, name);
        const std::string command = "{\"interfacetype\":0,\"id\":\"" + id + "\",\"data\":" + data + "}";
        // The loader's own message goes to standard error: it is cut too.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run(command);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout() + err;
        size_t longest = 0;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            end = end == std::string::npos ? out.size() : end;
            longest = std::max(longest, end - at);
            at = end + 1;
        }
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.data << "\n" << out.substr(0, 600);
        EXPECT_LE(longest, 4096u + 100u) << c.data;
    }
}

TEST(Envelope, GetosnameTracesWithoutLsbRelease)
{
    DistributionPath none(nullptr);
    testing::internal::CaptureStdout();
    std::string name = getosname();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(name, "");
    EXPECT_EQ(out, "getosname  start\ngetosname  start 3 strret == \n");
}

}  // namespace
