// The plain-HTTP server variant on loopback, on ports the system picks (never
// the service's own): it answers whatever a page sends the HTTPS service with
// the same small test page, and runs no command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "PageClient.h"

namespace {

const char kPageHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

struct PlainServer : CHttpServer {
    // The address the listening socket is bound to; zeroes when none.
    struct sockaddr_in Bound() const
    {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        socklen_t len = sizeof addr;
        if (m_plain.listening != -1)
            getsockname(m_plain.listening, reinterpret_cast<struct sockaddr*>(&addr), &len);
        return addr;
    }
    // The port the listening socket got.
    int Port() const { return Listening() ? ntohs(Bound().sin_port) : -1; }
    bool Listening() const { return m_plain.listening != -1; }
    const struct sockaddr_in& Peer() const { return m_plain.peer; }
};

int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends request (nothing when empty), then reads until the server closes.
std::string Exchange(int port, const std::string& request)
{
    int fd = Connect(port);
    if (fd < 0)
        return "<no connection>";
    if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return "<send failed>";
    }
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

// One connection served by ServePlainConnection on this thread while a
// client on another sends request.
std::string ServeOne(PlainServer& server, const std::string& request)
{
    std::string reply;
    std::thread client([&] { reply = Exchange(server.Port(), request); });
    server.ServePlainConnection();
    client.join();
    return reply;
}

TEST(PlainServer, AnswersTheServicesRequestsWithTheTestPageAndRunsNothing)
{
    PlainServer server;
    ASSERT_EQ(server.InitServer(10, 0), 0);
    ASSERT_GT(server.Port(), 0);
    CHttpServer::LockfernNotify("before");

    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"encrypted GET", pageclient::EncryptedGet("cb", R"({"interfacetype":1,"id":"p"})")},
        {"POST", pageclient::PostRequest(R"({"interfacetype":0,"id":"p","data":{"pcode":8}})")},
        {"GET without callback", pageclient::GetRequest("str=x")},
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"no HTTP at all", "hello"},
        // More than the one read takes: the page arrives all the same.
        {"POST of 3 MiB", pageclient::PostRequest(std::string(3 << 20, 'x'))},
    };
    std::string page;
    for (const auto& c : cases) {
        std::string reply = ServeOne(server, c.request);
        ASSERT_EQ(reply.rfind(kPageHead, 0), 0u) << c.what << ": " << reply;
        EXPECT_NE(reply.find("<h1>Hello CEF</h1>"), std::string::npos) << c.what;
        if (page.empty())
            page = reply;
        EXPECT_EQ(reply, page) << c.what;
    }
    EXPECT_EQ(CHttpServer::m_strLockfernNotify, "before");
    EXPECT_EQ(server.Peer().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// A client that sends nothing gets nothing: at once when it closes, after
// the receive time bound when it stays silent; the server is then free for
// the next.
TEST(PlainServer, SilentClientsGetNoReply)
{
    PlainServer server;
    ASSERT_EQ(server.InitServer(10, 0), 0);

    std::thread closer([&] {
        int fd = Connect(server.Port());
        if (fd >= 0)
            close(fd);
    });
    server.ServePlainConnection();
    closer.join();

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ServeOne(server, ""), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    EXPECT_NE(ServeOne(server, "GET / HTTP/1.1\r\n\r\n").find("Hello CEF"), std::string::npos);
}

// Only the loopback address: no other machine reaches the test page.
TEST(PlainServer, ListensOnTheLoopbackAddressOnly)
{
    PlainServer server;
    ASSERT_EQ(server.InitServer(10, 0), 0);
    char text[INET_ADDRSTRLEN] = {};
    const struct sockaddr_in bound = server.Bound();
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(PlainServer, PortInUseGivesThree)
{
    PlainServer first;
    ASSERT_EQ(first.InitServer(10, 0), 0);
    PlainServer second;
    EXPECT_EQ(second.InitServer(10, first.Port()), 3);
    EXPECT_FALSE(second.Listening());
}

// The loop itself, in a child process: one connection after another.
TEST(PlainServer, LoopServesOneConnectionAfterAnother)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        PlainServer server;
        int port = server.InitServer(10, 0) == 0 ? server.Port() : -1;
        if (write(fds[1], &port, sizeof port) != sizeof port)
            _exit(2);
        server.StartServer();
        _exit(3);
    }
    close(fds[1]);
    int port = -1;
    ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(fds[0]);
    ASSERT_GT(port, 0);
    for (int i = 0; i < 3; ++i) {
        std::string reply = Exchange(port, pageclient::GetRequest("jsoncallback=cb&n=" +
                                                                  std::to_string(i)));
        EXPECT_NE(reply.find("Hello CEF"), std::string::npos) << i;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(PlainServer, MonitorThreadDoesNothing)
{
    EXPECT_EQ(CHttpServer::MonitorThread(nullptr), nullptr);
    int dummy = 0;
    EXPECT_EQ(CHttpServer::MonitorThread(&dummy), nullptr);
    EXPECT_EQ(dummy, 0);
}

}  // namespace
