// The browser's certificate-exception record, edited in a copy of a
// profile's preferences file under a temporary HOME (never the real one).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <json/json.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserExceptions.h"
#include "OpensslHelper.h"
#include "TlsMaterial.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Json::Value Parse(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return root;
}

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// The SHA-256 of the certificate the service presents, through OpenSSL's
// own certificate digest.
std::string ServedCertificateSha256()
{
    std::string der = OpensslHelper::Base64Decode(kServerCertificateBase64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_NE(cert, nullptr);
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        len = 0;
    X509_free(cert);
    return std::string(reinterpret_cast<char*>(md), len);
}

class CertExceptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lockfern-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_home = tmpl;
        m_dir = m_home + "/.config/qaxbrowser/Default";
        ASSERT_EQ(system(("mkdir -p '" + m_dir + "'").c_str()), 0);
        m_path = m_dir + "/Preferences";
        const char* home = getenv("HOME");
        m_hadHome = home != nullptr;
        if (m_hadHome)
            m_oldHome = home;
        setenv("HOME", m_home.c_str(), 1);
    }

    void TearDown() override
    {
        if (m_hadHome)
            setenv("HOME", m_oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        if (!m_cwd.empty() && chdir(m_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_cwd;
        system(("rm -rf '" + m_home + "'").c_str());
    }

    void CopyProfile()
    {
        WriteFile(m_path, ReadFile(std::string(LOCKFERN_TEST_DATA) + "/Preferences"));
    }

    // Runs the editor and returns what it printed.
    std::string Edit()
    {
        testing::internal::CaptureStdout();
        modify_ssl_cert_desisions();
        return testing::internal::GetCapturedStdout();
    }

    std::string m_home, m_dir, m_path, m_oldHome, m_cwd;
    bool m_hadHome = false;
};

TEST_F(CertExceptions, AddsTheLoopbackEntryOnceAndKeepsEverythingElse)
{
    CopyProfile();
    chmod(m_path.c_str(), 0640);
    const std::string before = ReadFile(m_path);

    EXPECT_EQ(Edit(), "write exceptions\n");
    const std::string after = ReadFile(m_path);
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Preferences"});

    // Compact JSON on one line.
    EXPECT_EQ(after.find('\n'), after.size() - 1);
    EXPECT_EQ(after.find(": "), std::string::npos);

    Json::Value root = Parse(after);
    Json::Value& decisions = root["profile"]["content_settings"]["exceptions"]["ssl_cert_decisions"];
    ASSERT_TRUE(decisions.isMember("https://127.0.0.1:443,*"));
    Json::Value entry = decisions["https://127.0.0.1:443,*"];

    Json::Value expected(Json::objectValue);
    expected["expiration"] = "0";
    expected["last_modified"] = "13341115800000000";
    expected["model"] = 0;
    Json::Value setting(Json::objectValue);
    setting["cert_exceptions_map"][
        "-202" + OpensslHelper::Base64Encode(ServedCertificateSha256())] = 1;
    setting["decision_expiration_time"] = "16477099435000000";
    setting["version"] = 1;
    expected["setting"] = setting;
    EXPECT_EQ(entry, expected) << entry.toStyledString();

    // Without the new entry, the file says what it said before, the other
    // site's decision and the non-ASCII texts included.
    decisions.removeMember("https://127.0.0.1:443,*");
    EXPECT_EQ(root, Parse(before));

    // A second run finds the entry and leaves the file alone.
    EXPECT_EQ(Edit(), "");
    EXPECT_EQ(ReadFile(m_path), after);
}

// Files whose shape the editor does not recognise, or that already hold an
// entry for the loopback address, stay byte for byte as they were.
TEST_F(CertExceptions, LeavesFilesItDoesNotRecogniseUntouched)
{
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"not JSON", "{\"profile\": "},
        {"root is an array", R"([{"profile":{}}])"},
        {"root is a text", R"("profile")"},
        {"no profile", R"({"browser":{}})"},
        {"profile is a text", R"({"profile":"x"})"},
        {"content_settings is a number", R"({"profile":{"content_settings":5}})"},
        {"exceptions is an array",
         R"({"profile":{"content_settings":{"exceptions":[{"ssl_cert_decisions":{}}]}}})"},
        {"ssl_cert_decisions is a text",
         R"({"profile":{"content_settings":{"exceptions":{"ssl_cert_decisions":"none"}}}})"},
        {"ssl_cert_decisions is null",
         R"({"profile":{"content_settings":{"exceptions":{"ssl_cert_decisions":null}}}})"},
        {"no ssl_cert_decisions", R"({"profile":{"content_settings":{"exceptions":{}}}})"},
        {"loopback entry present",
         R"({"profile":{"content_settings":{"exceptions":{"ssl_cert_decisions":)"
         R"({"https://127.0.0.1:443,*":{"model":1}}}}}})"},
        {"loopback entry present as null",
         R"({"profile":{"content_settings":{"exceptions":{"ssl_cert_decisions":)"
         R"({"https://127.0.0.1:443,*":null}}}}})"},
        {"nesting deeper than the reader allows", R"({"profile":)" + deep + "}"},
    };
    for (const auto& c : cases) {
        WriteFile(m_path, c.text);
        EXPECT_EQ(Edit(), "") << c.what;
        EXPECT_EQ(ReadFile(m_path), c.text) << c.what;
        EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Preferences"}) << c.what;
    }
}

TEST_F(CertExceptions, NeedsAnAbsoluteHome)
{
    CopyProfile();
    const std::string before = ReadFile(m_path);

    unsetenv("HOME");
    EXPECT_EQ(Edit(), "");
    setenv("HOME", "", 1);
    EXPECT_EQ(Edit(), "");

    // A relative HOME would name a file below whatever the working folder
    // happens to be.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_cwd = cwd;
    ASSERT_EQ(chdir("/tmp"), 0);
    setenv("HOME", m_home.substr(5).c_str(), 1);  // "lockfern-home-..." relative to /tmp
    EXPECT_EQ(Edit(), "");
    EXPECT_EQ(ReadFile(m_path), before);
}

TEST_F(CertExceptions, NoFileNoLinkTargetNoFileMade)
{
    // No preferences file: none is made.
    EXPECT_EQ(Edit(), "");
    EXPECT_TRUE(Entries(m_dir).empty());

    // A link in the file's place: neither the link nor its target changes.
    std::string target = m_home + "/elsewhere.json";
    WriteFile(target, ReadFile(std::string(LOCKFERN_TEST_DATA) + "/Preferences"));
    const std::string before = ReadFile(target);
    ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
    EXPECT_EQ(Edit(), "");
    EXPECT_EQ(ReadFile(target), before);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A rewrite that fails half way (the file size limit stops the write) leaves
// the original whole and no temporary file behind.
TEST_F(CertExceptions, FailedRewriteLeavesTheOriginal)
{
    CopyProfile();
    const std::string before = ReadFile(m_path);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        modify_ssl_cert_desisions();
        fflush(stdout);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(m_path), before);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Preferences"});
}

}  // namespace
