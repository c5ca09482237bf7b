// A real browser: headless Chromium loads the example page from a loopback
// web server, and the page's own JavaScript drives the service by encrypted
// JSONP through register, list, select, sign and verify on the software SKF
// token. The browser trusts the service's root through an NSS database made
// as the README tells a user. The page reports its outcome back to the web
// server; the signature it got is checked with OpenSSL too, and a
// screenshot of the page is kept in the build folder.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A web server on a free loopback port: serves the files of one folder and
// keeps the body of the last POST to /report.
class PageServer {
public:
    explicit PageServer(const std::string& root) : m_root(root)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
};

// Runs a program with its arguments and the given environment added;
// its exit status, or -1 when it did not end within the time.
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               int timeoutSeconds, const std::string& outputPath)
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
    pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // Its own process group, so that a browser that hangs goes with all
        // its helpers.
        setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0)
        close(out);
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

TEST(BrowserE2e, PageSignsAndVerifiesThroughTheService)
{
    E2E_REQUIRE_FREE_PORTS();
    const std::string chromium = Which("chromium");
    const std::string certutil = Which("certutil");
    if (chromium.empty() || certutil.empty()) {
        if (e2e::InCi())
            FAIL() << "chromium and certutil (libnss3-tools) are needed; scripts/setup.sh installs them";
        GTEST_SKIP() << "chromium or certutil is not installed";
    }

    const std::string store = skftoken_test::FreshStore("standard");
    e2e::Service service({{"SKFTOKEN_STORE", store}});
    ASSERT_TRUE(service.Start());
    PageServer web(SourceDir() + "/tests/service/e2e/page");
    ASSERT_GT(web.Port(), 0);

    // A home of the browser's own with an NSS database of its own.
    char tmpl[] = "/tmp/lockfern-browser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    const std::string nssdb = home + "/.pki/nssdb";
    std::filesystem::create_directories(nssdb);
    const std::map<std::string, std::string> env = {{"HOME", home}};
    const std::string log = home + "/commands.log";
    ASSERT_EQ(RunProgram({certutil, "-d", "sql:" + nssdb, "-N", "--empty-password"}, env, 60, log), 0)
        << e2e::ReadFile(log);

    const std::string artefacts = BinaryDir() + "/artefacts";
    std::filesystem::create_directories(artefacts);
    const std::string cert = "LockfernKey-A SM2-A sign";
    const std::string url = "http://127.0.0.1:" + std::to_string(web.Port()) +
                            "/index.html?lib=" + pageclient::UrlEncode(skftoken_test::TokenPath()) +
                            "&cert=" + pageclient::UrlEncode(cert) + "&flags=5&report=/report";
    // The page in a new profile; the screenshot when it has done.
    auto browse = [&](const std::string& name) {
        const std::string screenshot = artefacts + "/" + name + ".png";
        const std::string browserLog = artefacts + "/" + name + ".log";
        std::filesystem::remove(screenshot);
        web.ClearReport();
        std::error_code ec;
        std::filesystem::remove_all(home + "/profile", ec);
        int status = RunProgram({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                 "--no-first-run", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync",
                                 "--user-data-dir=" + home + "/profile", "--window-size=1000,700",
                                 // Virtual time waits for the page's requests
                                 // and runs its timers at once.
                                 "--virtual-time-budget=60000", "--screenshot=" + screenshot, url},
                                env, 240, browserLog);
        EXPECT_EQ(status, 0) << e2e::ReadFile(browserLog);
        EXPECT_TRUE(std::filesystem::exists(screenshot)) << "no screenshot at " << screenshot;
        return e2e::ParseJson(web.Report());
    };

    // Without the service's root the browser refuses the service: the page
    // says it got no answer.
    Json::Value refused = browse("browser-page-untrusted");
    EXPECT_EQ(refused["outcome"], "failed") << refused;
    EXPECT_NE(refused["error"].asString().find("did not answer"), std::string::npos) << refused;

    // Trusted as the README has a user do it.
    ASSERT_EQ(RunProgram({certutil, "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "lockfernservice", "-i",
                          SourceDir() + "/service/tls/root.pem"},
                         env, 60, log),
              0)
        << e2e::ReadFile(log);
    Json::Value report = browse("browser-page");
    ASSERT_TRUE(report.isObject()) << "the page reported nothing; requests seen: "
                                   << web.Requests().size() << "\n"
                                   << service.Output().substr(0, 4000);
    EXPECT_EQ(report["outcome"], "verified") << report;
    EXPECT_EQ(report["verify"], 1);
    // The signature the page got, checked by OpenSSL: an SM2 signed message
    // with the text as its content, in UTF-8.
    const std::string certDer = e2e::Unbase64(report["certificate"].asString());
    EXPECT_TRUE(certDer == e2e::PemCertDer(store + "/certs/LockfernKey-A_SM2-A_sign.pem"))
        << "the page signed with another certificate";
    e2e::CheckSignature(e2e::Unbase64(report["signed"].asString()), 0x05,
                        "Pay 100 to Lockfern: 付款一百元", certDer, true, true);

    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
