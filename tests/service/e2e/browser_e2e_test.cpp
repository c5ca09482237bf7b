// Real browsers: headless Chromium and Firefox ESR load the example page
// (page/ at the top of the tree) from a loopback web server, and the page's
// own JavaScript finds the service (another listener holds 5526, so the
// service took 5527) and drives it by encrypted JSONP through register,
// list, select, sign and verify, once on the software SKF token and once on
// a SoftHSM2 token, and once more on the SKF token with neither certificate
// nor flags named, when the page signs with the first certificate listed and
// the flags that suit its key; flags named that do not suit the key fail,
// and so does a certificate named that the token does not list, and the
// page says why. The page's search waits out a connection that says nothing
// and holds the service for as long as the service lets it. Each browser trusts the service's root through the
// NSS database of its profile, made as the README tells a user. The page
// reports its outcome back to the web server; the signature it got is
// checked with OpenSSL too, and a screenshot of each run is kept in the
// build folder. Served over plain http from another address of the machine,
// the page has no WebCrypto and says so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../../device/p11_fixtures.h"
#include "e2e_support.h"
#include "sign_checks.h"

namespace {

std::string SourceDir()
{
    return LOCKFERN_SOURCE_DIR;
}

std::string BinaryDir()
{
    return LOCKFERN_BINARY_DIR;
}

// A web server on a free port of an IPv4 address of this machine (the
// loopback address unless told): serves the files of one folder and keeps
// the body of the last POST to /report.
class PageServer {
public:
    explicit PageServer(const std::string& root, in_addr_t address = htonl(INADDR_LOOPBACK)) : m_root(root)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = address;
        socklen_t len = sizeof addr;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }

    ~PageServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    int Port() const { return m_port; }

    std::string Report()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_report;
    }

    void ClearReport()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_report.clear();
    }

    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

    // Runs on the server's thread each time the page itself is asked for,
    // before it is served.
    void OnPage(std::function<void()> hook) { m_onPage = std::move(hook); }

private:
    void Loop()
    {
        while (!m_stop) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                Serve(c);
                close(c);
            }
        }
    }

    void Serve(int c)
    {
        struct timeval tv = {5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        size_t headerEnd = std::string::npos;
        size_t want = 0;
        for (;;) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            if (headerEnd == std::string::npos) {
                headerEnd = in.find("\r\n\r\n");
                if (headerEnd == std::string::npos)
                    continue;
                size_t cl = in.find("Content-Length: ");
                if (cl == std::string::npos)
                    cl = in.find("content-length: ");
                want = cl != std::string::npos && cl < headerEnd ? std::stoul(in.substr(cl + 16)) : 0;
            }
            if (in.size() >= headerEnd + 4 + want)
                break;
        }
        std::string line = in.substr(0, in.find("\r\n"));
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_requests.push_back(line);
        }
        std::string reply;
        if (line.rfind("POST /report ", 0) == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            m_report = in.substr(headerEnd + 4, want);
            reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            std::string path = line.substr(line.find(' ') + 1);
            path = path.substr(0, path.find_first_of(" ?"));
            if (path == "/")
                path = "/index.html";
            std::map<std::string, std::string> types = {{"/index.html", "text/html; charset=utf-8"},
                                                        {"/lockfern.js", "text/javascript"}};
            auto type = types.find(path);
            if (line.rfind("GET ", 0) == 0 && type != types.end()) {
                if (path == "/index.html" && m_onPage)
                    m_onPage();
                std::string body = e2e::ReadFile(m_root + path);
                reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type->second +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
            } else {
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
        }
        for (size_t done = 0; done < reply.size();) {
            ssize_t n = write(c, reply.data() + done, reply.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }

    std::string m_root;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_report;
    std::vector<std::string> m_requests;
    std::function<void()> m_onPage;
};

// Runs a program with its arguments and the given environment added, its
// standard output and error into two files; its exit status, or -1 when it
// did not end within the time.
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               int timeoutSeconds, const std::string& outputPath, const std::string& errorPath = "")
{
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string s = *e;
        if (env.count(s.substr(0, s.find('='))) == 0)
            envText.push_back(s);
    }
    for (const auto& e : env)
        envText.push_back(e.first + "=" + e.second);
    std::vector<char*> envp, argv;
    for (std::string& s : envText)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argsCopy = args;
    for (std::string& s : argsCopy)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = errorPath.empty() ? -1 : open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
            dup2(err >= 0 ? err : out, 2);
        }
        // Its own process group, so that a browser that hangs goes with all
        // its helpers.
        setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
    if (pid < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::string Which(const char* program)
{
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + program;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return std::string();
}

struct Browser {
    const char* name;    // as browser_driver.py knows it
    const char* binary;  // looked for in /usr/bin and /bin
    const char* package;
    // Where the browser keeps its NSS database: Chromium in the user's
    // home, Firefox in its profile.
    bool nssInProfile;
};

void PrintTo(const Browser& b, std::ostream* os)
{
    *os << b.name;
}

std::string BrowserName(const testing::TestParamInfo<Browser>& info)
{
    return info.param.name;
}

// The text the page shows for the payment it signs.
const char kPageText[] = "Pay 100 to Lockfern: 付款一百元";

class BrowserE2e : public testing::TestWithParam<Browser> {
protected:
    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        m_browser = Which(GetParam().binary);
        m_certutil = Which("certutil");
        m_python = Which("python3");
        if (m_browser.empty() || m_certutil.empty() || m_python.empty()) {
            const std::string need = std::string(GetParam().package) + ", libnss3-tools and python3";
            if (e2e::InCi())
                FAIL() << need << " are needed; scripts/setup.sh installs them";
            GTEST_SKIP() << GetParam().binary << ", certutil or python3 is not installed (" << need << ")";
        }
        char tmpl[] = "/tmp/lockfern-browser-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_home = tmpl;
        m_artefacts = BinaryDir() + "/artefacts";
        std::filesystem::create_directories(m_artefacts);
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!m_home.empty())
            std::filesystem::remove_all(m_home, ec);
    }

    std::string Profile() const { return m_home + "/profile"; }
    std::string NssDb() const { return GetParam().nssInProfile ? Profile() : m_home + "/.pki/nssdb"; }

    // A fresh profile with an empty NSS database of its own.
    void NewProfile()
    {
        std::error_code ec;
        std::filesystem::remove_all(Profile(), ec);
        std::filesystem::remove_all(m_home + "/.pki", ec);
        std::filesystem::create_directories(Profile());
        std::filesystem::create_directories(NssDb());
        const std::string log = m_home + "/certutil.log";
        ASSERT_EQ(RunProgram({m_certutil, "-d", "sql:" + NssDb(), "-N", "--empty-password"}, Env(), 60, log), 0)
            << e2e::ReadFile(log);
    }

    // The service's root trusted in the profile, as the README has a user do.
    void TrustServiceRoot()
    {
        const std::string log = m_home + "/certutil.log";
        ASSERT_EQ(RunProgram({m_certutil, "-d", "sql:" + NssDb(), "-A", "-t", "C,,", "-n", "lockfernservice", "-i",
                              SourceDir() + "/service/tls/root.pem"},
                             Env(), 60, log),
                  0)
            << e2e::ReadFile(log);
    }

    std::map<std::string, std::string> Env() const { return {{"HOME", m_home}}; }

    // The page opened with query in the browser until it shows its outcome;
    // what it reported, with the screenshot kept under name.
    Json::Value Browse(PageServer& web, const std::string& query, const std::string& name,
                       const std::string& host = "127.0.0.1")
    {
        const std::string screenshot = m_artefacts + "/" + name + ".png";
        const std::string browserLog = m_artefacts + "/" + name + ".log";
        const std::string pageText = m_home + "/page.txt";
        std::filesystem::remove(screenshot);
        web.ClearReport();
        const std::string url = "http://" + host + ":" + std::to_string(web.Port()) + "/index.html?" + query +
                                "&report=/report";
        int status = RunProgram({m_python, SourceDir() + "/tests/service/e2e/browser_driver.py", GetParam().name,
                                 m_browser, Profile(), url, screenshot, "60"},
                                Env(), 120, pageText, browserLog);
        m_pageText = e2e::ReadFile(pageText);
        m_log = e2e::ReadFile(browserLog);
        EXPECT_EQ(status, 0) << Why();
        EXPECT_TRUE(std::filesystem::exists(screenshot)) << "no screenshot at " << screenshot;
        // The page reports before it shows its outcome; a report still on its
        // way has a moment to arrive.
        for (int i = 0; i < 50 && web.Report().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return e2e::ParseJson(web.Report());
    }

    // What the page showed and what the browser said, for a failure message.
    std::string Why() const
    {
        return "the page showed:\n" + m_pageText + "\nthe browser said:\n" +
               m_log.substr(m_log.size() > 6000 ? m_log.size() - 6000 : 0);
    }

    std::string m_browser, m_certutil, m_python, m_home, m_artefacts;
    std::string m_pageText, m_log;
};

TEST_P(BrowserE2e, PageFindsTheServiceSignsAndVerifies)
{
    // Another listener holds 5526 and never answers: the service takes
    // 5527, and the page has to look for it.
    pageclient::PortHolder holder(5526);
    ASSERT_TRUE(holder.Held());

    // A SoftHSM2 token with an RSA key pair and its certificate, token
    // objects that need no login; the service finds it through the
    // configuration this sets in the environment it inherits.
    p11test::SoftHsm hsm;
    ASSERT_TRUE(hsm.ok);
    const std::string rsaCert = p11test::MakeCert("Lockfern Page RSA", p11test::RsaKey(0).get());
    hsm.ImportRsa(p11test::RsaKey(0).get(), "\x01");
    hsm.ImportCert(rsaCert, "\x01");

    const std::string store = skftoken_test::FreshStore("standard");
    e2e::Service service({{"SKFTOKEN_STORE", store}});
    ASSERT_TRUE(service.Start());
    PageServer web(SourceDir() + "/page");
    ASSERT_GT(web.Port(), 0);
    const std::string browser = std::string("browser-page-") + GetParam().name;
    const std::string skfQuery = "lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()) +
                                 "&cert=" + pageclient::UrlEncode("LockfernKey-A SM2-A sign") + "&flags=5";

    // Without the service's root the browser refuses the service: the page
    // says that nothing answered, and where it looked.
    NewProfile();
    Json::Value refused = Browse(web, skfQuery, browser + "-untrusted");
    EXPECT_EQ(refused["outcome"], "failed") << refused << Why();
    EXPECT_NE(refused["error"].asString().find("did not answer at https://127.0.0.1 on ports 5526, 5527, 5528, "
                                               "5529, 5530"),
              std::string::npos)
        << refused;

    TrustServiceRoot();
    struct Run {
        const char* device;
        std::string query;
        unsigned flags;
        std::string certDer;
        bool sm2;
        bool skf;
    } runs[] = {
        // The SKF token's SM2 key: an SM2 signed message over the text.
        {"skf", skfQuery, 0x05, e2e::PemCertDer(store + "/certs/LockfernKey-A_SM2-A_sign.pem"), true,
         true},
        // The SoftHSM2 key: PKCS#7 signed data with SHA-256 and RSA.
        {"softhsm", "type=4&lib=" + pageclient::UrlEncode(p11test::kSoftHsmModule) + "&flags=6", 0x06, rsaCert,
         false, false},
        // Neither certificate nor flags: the first certificate the token
        // lists, an RSA one, signed with the flags that suit its key.
        {"skf-default", "lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()), 0x06,
         e2e::PemCertDer(store + "/certs/LockfernKey-A_RSA-A_sign.pem"), false, true},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.device);
        Json::Value report = Browse(web, run.query, browser + "-" + run.device);
        ASSERT_TRUE(report.isObject()) << "the page reported nothing; requests seen: " << web.Requests().size()
                                       << "\n"
                                       << Why() << "\nthe service said:\n"
                                       << service.Output().substr(0, 4000);
        EXPECT_EQ(report["outcome"], "verified") << report << Why();
        EXPECT_EQ(report["service"], "https://127.0.0.1:5527") << report;
        EXPECT_EQ(report["verify"], 1);
        EXPECT_EQ(report["flags"].asUInt(), run.flags) << report;
        EXPECT_EQ(report["key"], run.sm2 ? "SM2" : "RSA") << report;
        // The signature the page got, checked by OpenSSL: the text in UTF-8
        // signed with the certificate the page chose.
        const std::string certDer = e2e::Unbase64(report["certificate"].asString());
        EXPECT_TRUE(certDer == run.certDer) << "the page signed with another certificate";
        e2e::CheckSignature(e2e::Unbase64(report["signed"].asString()), run.flags, kPageText, certDer, run.sm2,
                            run.skf);
    }

    // A certificate named that the token does not list: the page signs with
    // no other one in its place, and says what it looked for and what the
    // token lists.
    Json::Value absent = Browse(web,
                                "lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()) +
                                    "&cert=" + pageclient::UrlEncode("LockfernKey-A SM2-Z sign"),
                                browser + "-skf-absent");
    EXPECT_EQ(absent["outcome"], "failed") << absent << Why();
    EXPECT_FALSE(absent.isMember("signed")) << absent;
    const std::string absentError = absent["error"].asString();
    EXPECT_NE(absentError.find("no certificate named \"LockfernKey-A SM2-Z sign\" is listed; the device lists "),
              std::string::npos)
        << absent << Why();
    for (const char* listed : {"\"LockfernKey-A RSA-A sign\"", "\"LockfernKey-A SM2-A sign\""})
        EXPECT_NE(absentError.find(listed), std::string::npos) << listed << " not named in: " << absent;

    // Flags in the query win, even flags that do not suit the key: the page
    // says what failed, with the code and its likely cause.
    Json::Value unsuited =
        Browse(web, "lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()) + "&flags=5", browser + "-skf-unsuited");
    EXPECT_EQ(unsuited["outcome"], "failed") << unsuited << Why();
    EXPECT_NE(unsuited["error"].asString().find("nothing was signed (code -2): the flags (5) do not suit the RSA key"),
              std::string::npos)
        << unsuited << Why();

    // The same page over plain http from another address of the machine is
    // no secure context: no WebCrypto, and the page says so before it asks
    // the service anything.
    const in_addr_t other = pageclient::OtherAddress();
    if (other == 0)
        return;
    PageServer elsewhere(SourceDir() + "/page", other);
    ASSERT_GT(elsewhere.Port(), 0);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &other, host, sizeof host);
    Json::Value insecure = Browse(elsewhere, skfQuery, browser + "-insecure", host);
    EXPECT_EQ(insecure["outcome"], "failed") << insecure << Why();
    EXPECT_NE(insecure["error"].asString().find("WebCrypto needs a page served over https"), std::string::npos)
        << insecure << Why();
}

TEST_P(BrowserE2e, PageWaitsForTheServiceBehindASilentConnection)
{
    // The service on 5526, and a client that connects to it just before the
    // page loads and then says nothing: the service waits for its handshake
    // as long as it lets any client take, and the page's search, which
    // reaches 5526 meanwhile, has to wait behind it rather than give the
    // port up as one where nothing answers.
    const std::string store = skftoken_test::FreshStore("standard");
    e2e::Service service({{"SKFTOKEN_STORE", store}});
    ASSERT_TRUE(service.Start());
    std::mutex silentLock;
    std::vector<int> silent;
    PageServer web(SourceDir() + "/page");
    ASSERT_GT(web.Port(), 0);
    web.OnPage([&silentLock, &silent] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5526);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::lock_guard<std::mutex> g(silentLock);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            silent.push_back(fd);
        else if (fd >= 0)
            close(fd);
    });
    NewProfile();
    TrustServiceRoot();
    Json::Value report = Browse(web,
                                "lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()) +
                                    "&cert=" + pageclient::UrlEncode("LockfernKey-A SM2-A sign"),
                                std::string("browser-page-") + GetParam().name + "-behind-silent");
    size_t held = 0;
    {
        std::lock_guard<std::mutex> g(silentLock);
        held = silent.size();
        for (int fd : silent)
            close(fd);
        silent.clear();
    }
    ASSERT_GE(held, 1u) << "no silent connection was made";
    EXPECT_EQ(report["outcome"], "verified") << report << Why() << "\nthe service said:\n"
                                             << service.Output().substr(0, 4000);
    EXPECT_EQ(report["service"], "https://127.0.0.1:5526") << report;
    // The service gave the silent client up on its own.
    EXPECT_NE(service.Output().find("ssl_read Error \n"), std::string::npos) << service.Output().substr(0, 4000);
}

// A page whose commands the service cannot decrypt (their check block is
// garbled), sent whole and in pieces: the service runs none and answers the
// empty object, and the page's call fails with an error that says so
// instead of resolving with a reply that has no code.
const char kNoCommandPage[] = R"(<!doctype html>
<meta charset="utf-8">
<p id="outcome"></p>
<script src="lockfern.js"></script>
<script>
"use strict";
const stringify = JSON.stringify;
JSON.stringify = function (value, ...rest) {
  if (value !== null && typeof value === "object" && "datab" in value)
    value = Object.assign({}, value, { datab: "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=" });
  return stringify.call(JSON, value, ...rest);
};
const service = new Lockfern("no-command-page", "https://127.0.0.1:5526");
async function attempt(data) {
  try {
    return { reply: await service.call(data) };
  } catch (e) {
    return { error: e.message };
  }
}
(async () => {
  const outcome = { whole: await attempt({ pcode: 9 }), pieces: await attempt({ pcode: 9, pad: "x".repeat(3000) }) };
  const where = new URLSearchParams(location.search).get("report");
  await fetch(where, { method: "POST", body: stringify(outcome) }).catch(() => {});
  const shown = document.getElementById("outcome");
  shown.textContent = stringify(outcome);
  shown.className = "done";
})();
</script>
)";

TEST_P(BrowserE2e, ACommandThatDidNotRunIsAnErrorOfThePage)
{
    e2e::Service service;
    ASSERT_TRUE(service.Start());
    const std::string root = m_home + "/no-command";
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(SourceDir() + "/page/lockfern.js", root + "/lockfern.js");
    {
        std::ofstream page(root + "/index.html", std::ios::binary);
        page << kNoCommandPage;
    }
    PageServer web(root);
    ASSERT_GT(web.Port(), 0);
    NewProfile();
    TrustServiceRoot();
    Json::Value report = Browse(web, "page=no-command", std::string("browser-page-") + GetParam().name + "-no-command");
    const char kError[] = "the service ran no command: its pieces were lost or could not be decrypted";
    for (const char* how : {"whole", "pieces"}) {
        EXPECT_EQ(report[how]["error"], kError) << how << ": " << report << Why();
        EXPECT_FALSE(report[how].isMember("reply")) << how << ": " << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Browser, BrowserE2e,
                         testing::Values(Browser{"chromium", "chromium", "chromium", false},
                                         Browser{"firefox", "firefox-esr", "firefox-esr", true}),
                         BrowserName);

}  // namespace
