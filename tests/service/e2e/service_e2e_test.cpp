// The service executable, started as a child process and called over TLS
// on loopback as a page would call it. These tests bind the service's fixed
// ports and never run beside each other.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PageClient.h"
#include "test_bytes.h"

namespace {

using pageclient::Exchange;
using pageclient::Get200;
using pageclient::Post200;

const char kVersionQuery[] = R"({"interfacetype":1,"id":"page"})";
// Letters and digits only, so that no piece of an object is JSON by chance.
const std::string kPlainKey = "0123456789abcdefghijKLMNOPQRSTUV";
// The version reply where no distribution is recognised.
const char kVersionPlain[] = R"({"code":0,"data":"1.0.0.1 "})";

// Whether this run is the continuous-integration run, where nothing but
// these tests may hold the service's ports.
bool InCi()
{
    const char* ci = getenv("CI");
    return ci != nullptr && *ci != '\0' && strcmp(ci, "false") != 0 && strcmp(ci, "0") != 0;
}

// Ports taken by something else: on a developer's machine another service
// may hold them and the test is skipped; in CI it fails, since there only a
// service left running by an earlier test can hold them, and a skip would
// hide that and every test after it.
#define PORTS_BUSY(message)           \
    do {                              \
        if (InCi())                   \
            FAIL() << message;        \
        GTEST_SKIP() << message;      \
    } while (0)

bool PortsFree(int from, int to)
{
    for (int port = from; port <= to; ++port) {
        if (!pageclient::PortFree(port))
            return false;
    }
    return true;
}

// A plain TCP connection to the service on 5526, retried while the service
// starts; -1 when none came.
int ConnectRaw()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5526);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 500; ++i) {
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        usleep(20000);
    }
    close(fd);
    return -1;
}

// What connecting to address:port (network order) ends in: 0 connected,
// else the errno of the refusal.
int ConnectError(in_addr_t address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = address;
    int err = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return err;
}

std::string AddressText(in_addr_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A service with no lsb_release on its PATH, so that its version reply is
// the same on every machine.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PortsFree(5526, 5530))
            PORTS_BUSY("ports 5526..5530 are not all free on this machine");
        m_service.reset(new pageclient::ServiceProcess(m_path.Dir()));
        ASSERT_TRUE(m_service->Start());
    }

    std::string Call(const std::string& request, int port = 5526,
                     const pageclient::ExchangeOptions& options = pageclient::ExchangeOptions())
    {
        std::string reply;
        EXPECT_TRUE(Exchange(port, request, reply, options)) << request;
        return reply;
    }

    pageclient::StandInPath m_path;
    std::unique_ptr<pageclient::ServiceProcess> m_service;
};

TEST_F(Service, VersionQueryByPostAndByEncryptedGet)
{
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery)), Post200(kVersionPlain));
    EXPECT_EQ(Call(pageclient::EncryptedGet("jQuery3_1", kVersionQuery)),
              Get200("jQuery3_1", kVersionPlain));

    std::string out = m_service->Output();
    std::regex versionLine(
        "^版本号\\[1\\.0\\.0\\.3\\], 发布日期\\[2023\\.10\\.07 9:30\\]  "
        "\\[[1-9][0-9]*-[1-9][0-9]?-[1-9][0-9]?, [0-9]{1,2}:[0-9]{1,2}\\]\n端口重用 ok\n"
        "listening on 127\\.0\\.0\\.1:5526\n");
    EXPECT_TRUE(std::regex_search(out, versionLine)) << out;
}

TEST_F(Service, RepliesCarryOnlyTheirOwnResult)
{
    // The first GET of the process stores nothing: the empty object.
    EXPECT_EQ(Call(pageclient::GetRequest("jsoncallback=cb&str=abc")), Get200("cb", "{}"));

    // Two pages take turns: one runs commands, the other sends requests
    // whose commands store nothing. The second never sees the first's
    // result.
    const std::string pageA = R"({"interfacetype":1,"id":"page-a"})";
    std::string wrongKey = pageclient::EncryptCommand(kVersionQuery, kPlainKey);
    wrongKey[wrongKey.find("rankey\":\"") + 9] = 'Z';  // was '0'
    const std::string fromB[] = {
        pageclient::GetRequest("jsoncallback=cbB&str=" + pageclient::UrlEncode(wrongKey)),
        pageclient::GetRequest("jsoncallback=cbB"),
        pageclient::EncryptedGet("cbB", "not json"),
        pageclient::GetRequest("jsoncallback=cbB&spliceid=b&splicenum=1&str=piece"),
    };
    for (const std::string& request : fromB) {
        EXPECT_EQ(Call(pageclient::EncryptedGet("cbA", pageA)), Get200("cbA", kVersionPlain));
        EXPECT_EQ(Call(request), Get200("cbB", "{}")) << request;
    }
    EXPECT_EQ(Call(pageclient::PostRequest(pageA)), Post200(kVersionPlain));
    EXPECT_EQ(Call(pageclient::PostRequest("{\"interfacetype\":\"0\"}")), Post200("{}"));
    EXPECT_EQ(Call(pageclient::PostRequest(pageA)), Post200(kVersionPlain));
    EXPECT_EQ(Call(pageclient::PostRequest("nonsense")), Post200("{}"));

    // A command that stores an empty result answers empty; the fallback
    // object of a command the library cannot run is that command's own.
    EXPECT_EQ(Call(pageclient::PostRequest(R"({"interfacetype":2})")), Post200(""));
    EXPECT_EQ(Call(pageclient::PostRequest("{}")), Post200(R"({"code":-2})"));
}

TEST_F(Service, ChunkedGetRunsOnItsFinalPiece)
{
    std::string object = pageclient::EncryptCommand(kVersionQuery, kPlainKey);
    std::vector<std::string> gets = pageclient::ChunkedGets("cb", object, "page-1", 40);
    ASSERT_GE(gets.size(), 4u);
    // Pieces of a second command in between do not disturb the first.
    std::string other = pageclient::EncryptCommand(R"({"interfacetype":2})", kPlainKey);
    std::vector<std::string> others = pageclient::ChunkedGets("cb", other, "page-2", 60, 0);
    EXPECT_EQ(Call(others[0]), Get200("cb", "{}"));
    for (size_t i = 0; i + 1 < gets.size(); ++i)
        EXPECT_EQ(Call(gets[i]), Get200("cb", "{}")) << "piece " << i;
    EXPECT_EQ(Call(gets.back()), Get200("cb", kVersionPlain));
    for (size_t i = 1; i + 1 < others.size(); ++i)
        EXPECT_EQ(Call(others[i]), Get200("cb", "{}")) << "piece " << i;
    EXPECT_EQ(Call(others.back()), Get200("cb", "")) << "the second command stores an empty result";
    // The first command's final piece once more: its id is gone, the piece
    // alone is no command.
    EXPECT_EQ(Call(gets.back()), Get200("cb", "{}"));
}

// A megabyte of command text in pieces of 2 KiB: far more pieces than a
// command of a few kilobytes needs, every one kept until the last.
TEST_F(Service, AMegabyteInPiecesOf2KiBRunsAsOneCommand)
{
    const std::string pad(786432, 'x');  // the object text comes to about 1 MiB
    const std::string command =
        R"({"interfacetype":1,"id":"big","data":{"pad":")" + pad + R"("}})";
    std::string object = pageclient::EncryptCommand(command, kPlainKey);
    ASSERT_GE(object.size(), 1u << 20);
    std::vector<std::string> gets = pageclient::ChunkedGets("cb", object, "big-1", 2048);
    ASSERT_GE(gets.size(), 512u);
    // Another page's command in the middle gets its own result.
    const size_t middle = gets.size() / 2;
    for (size_t i = 0; i + 1 < gets.size(); ++i) {
        if (i == middle) {
            EXPECT_EQ(Call(pageclient::PostRequest(R"({"interfacetype":2})")), Post200(""));
        }
        ASSERT_EQ(Call(gets[i]), Get200("cb", "{}")) << "piece " << i;
    }
    EXPECT_EQ(Call(gets.back()), Get200("cb", kVersionPlain));
}

// A page that fills the chunk store with ids whose final piece never comes
// (one piece each, no encryption needed) does not keep another page's
// chunked command out: the ids that had a piece least recently make room.
TEST_F(Service, ChunkedCommandRunsAfterAFloodOfUnfinishedIds)
{
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(Call(pageclient::GetRequest("jsoncallback=cb&spliceid=hog" + std::to_string(i) +
                                              "&splicenum=1&str=A")),
                  Get200("cb", "{}"))
            << i;
    }
    const std::string object = pageclient::EncryptCommand(kVersionQuery, kPlainKey);
    std::vector<std::string> gets =
        pageclient::ChunkedGets("cb", object, "page-1", (object.size() + 2) / 3);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(Call(gets[0]), Get200("cb", "{}"));
    EXPECT_EQ(Call(gets[1]), Get200("cb", "{}"));
    EXPECT_EQ(Call(gets[2]), Get200("cb", kVersionPlain));
    // Six ids made room for the last six of the flood, one for the command.
    const std::string out = m_service->Output();
    EXPECT_EQ(Occurrences(out, "pushed out\n"), 7u) << out;
    EXPECT_EQ(Occurrences(out, "chunk store full: id [hog0] pushed out\n"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "chunk store full: id [hog6] pushed out\n"), 1u) << out;
}

// Ten connections that keep sending pieces of about a megabyte, each for a
// new id, as fast as the service takes them, while a page sends a command
// in six small pieces: about ten large pieces come between two of the
// page's, more than the store's bytes hold, and each pushes out an earlier
// one of the flood, never the page's command, which gets its own result.
TEST_F(Service, ChunkedCommandRunsThroughAFloodOfLargePieces)
{
    const std::string object = pageclient::EncryptCommand(kVersionQuery, kPlainKey);
    std::vector<std::string> gets =
        pageclient::ChunkedGets("cb", object, "page-1", (object.size() + 5) / 6);
    ASSERT_EQ(gets.size(), 6u);

    const int kFlooders = 10;
    const int kMostPieces = 25;  // per connection, so that the flood ends whatever happens
    const std::string large(1000000, 'F');
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> flooders;
    for (int c = 0; c < kFlooders; ++c) {
        flooders.emplace_back([&, c] {
            for (int i = 0; i < kMostPieces && !stop; ++i) {
                const std::string request = pageclient::GetRequest(
                    "jsoncallback=cb&spliceid=flood" + std::to_string(c) + "-" + std::to_string(i) +
                    "&splicenum=1&str=" + large);
                std::string reply;
                if (Exchange(5526, request, reply) && reply == Get200("cb", "{}"))
                    ++answered;
            }
        });
    }
    // The flood under way before the page's first piece.
    for (int i = 0; i < 1000 && answered == 0; ++i)
        usleep(10000);
    const int before = answered;
    std::vector<std::string> replies;
    for (const std::string& get : gets)
        replies.push_back(Call(get));
    const int during = answered - before;
    stop = true;
    for (std::thread& t : flooders)
        t.join();

    for (size_t i = 0; i + 1 < replies.size(); ++i)
        EXPECT_EQ(replies[i], Get200("cb", "{}")) << "piece " << i;
    EXPECT_EQ(replies.back(), Get200("cb", kVersionPlain));
    const std::string out = m_service->Output();
    EXPECT_EQ(out.find("id [page-1] pushed out"), std::string::npos);
    // The flood was as large as it has to be: more pieces between the
    // page's first and last than the store holds bytes for.
    EXPECT_GE(before, 1);
    EXPECT_GE(during, 9) << "large pieces while the page sent its own";
    EXPECT_GE(Occurrences(out, "pushed out\n"), 10u);
}

TEST_F(Service, BadRequestsGetThe400ReplyAndTheLoopGoesOn)
{
    std::string valid = pageclient::PostRequest(kVersionQuery);
    const std::string cases[] = {
        "OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "HEAD /?jsoncallback=cb HTTP/1.1\r\n\r\n",
        pageclient::GetRequest("str=abc"),
        pageclient::GetRequest("jsoncallback=%3Cscript%3E&str=abc"),
        pageclient::GetRequest("jsoncallback=cb%0D%0AX:1&str=abc"),
        "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n{}",
        "GET /?jsoncallback=cb HTTP/1.1\r\nHost: localhost\r\n",
        valid.substr(0, valid.find("Content-Type")),  // a first record ending inside the header block
        "GET\r\n\r\n",
        "\r\n\r\n",
        std::string("\0\0\0\0", 4),
        "%%%%%%%% %% %%\r\n\r\n",
    };
    for (const std::string& request : cases)
        EXPECT_EQ(Call(request), pageclient::kReply400) << request;
    EXPECT_EQ(Call(valid), Post200(kVersionPlain));
}

// A body of the given size: a version query that carries padding.
std::string PaddedVersionQuery(size_t size)
{
    const std::string head = R"({"interfacetype":1,"id":"page","data":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(Service, RequestsLongerThanOneRecordAreReadWhole)
{
    // 16 KiB + 1 is one byte past a TLS record; 900 KiB takes many.
    for (size_t size : {size_t(16385), size_t(900 * 1024)}) {
        std::string body = PaddedVersionQuery(size);
        ASSERT_EQ(body.size(), size);
        EXPECT_EQ(Call(pageclient::PostRequest(body)), Post200(kVersionPlain)) << size;
    }
    // A GET whose target passes one record.
    std::string get = pageclient::EncryptedGet("cb", PaddedVersionQuery(20000));
    ASSERT_GT(get.size(), 16384u);
    EXPECT_EQ(Call(get), Get200("cb", kVersionPlain));
}

TEST_F(Service, RequestsOverTheBufferGetThe400Reply)
{
    // A body that cannot fit, and a header block that does not end within
    // the buffer. Both replies arrive whole; the loop goes on.
    std::string body = PaddedVersionQuery(1 << 20);
    std::string overHeader = "GET /?jsoncallback=cb&x=" + std::string(1 << 20, 'h');
    for (const std::string& request : {pageclient::PostRequest(body), overHeader})
        EXPECT_EQ(Call(request), pageclient::kReply400) << request.size();
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery)), Post200(kVersionPlain));
}

TEST_F(Service, FirstRecordOfOneByteIsJoinedToTheNext)
{
    pageclient::ExchangeOptions oneByte;
    oneByte.firstByteAlone = true;
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery), 5526, oneByte), Post200(kVersionPlain));
    EXPECT_EQ(Call(pageclient::EncryptedGet("cb", kVersionQuery), 5526, oneByte),
              Get200("cb", kVersionPlain));
}

TEST_F(Service, Tls12UsesTheServicesSuites)
{
    pageclient::ExchangeOptions tls12;
    tls12.maxVersion = TLS1_2_VERSION;
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery), 5526, tls12), Post200(kVersionPlain));

    // A suite outside the service's list: no session, and the loop goes on.
    tls12.cipherList = "ECDHE-RSA-CHACHA20-POLY1305";
    std::string reply;
    EXPECT_FALSE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply, tls12));
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery)), Post200(kVersionPlain));
}

TEST_F(Service, Tls10And11AreRefused)
{
    // A client that would take any version and any suite: the service
    // refuses TLS 1.0 and 1.1 under OpenSSL's default security level, and
    // serves the same client with TLS 1.2.
    pageclient::ExchangeOptions old;
    old.securityLevel = 0;
    old.cipherList = "DEFAULT:@SECLEVEL=0";
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        old.minVersion = old.maxVersion = version;
        std::string reply;
        EXPECT_FALSE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply, old)) << version;
        EXPECT_EQ(reply, "") << version;
    }
    old.minVersion = old.maxVersion = TLS1_2_VERSION;
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery), 5526, old), Post200(kVersionPlain));
}

TEST_F(Service, SilentClientsDoNotHoldTheConnection)
{
    // One client connects and says nothing at all.
    int silent = ConnectRaw();
    ASSERT_GE(silent, 0);

    // One completes the handshake and then says nothing.
    std::atomic<bool> connected(false), done(false);
    std::thread handshakeOnly([&] {
        int fd = ConnectRaw();
        connected = true;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_connect(ssl);
        while (!done)
            usleep(20000);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    });
    while (!connected)
        usleep(1000);

    // One connects and leaves at once.
    int leaving = ConnectRaw();
    ASSERT_GE(leaving, 0);
    close(leaving);

    pageclient::ExchangeOptions patient;
    patient.timeoutMillis = 30000;
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery), 5526, patient), Post200(kVersionPlain));
    done = true;
    handshakeOnly.join();
    close(silent);
    EXPECT_GE(Occurrences(m_service->Output(), "ssl_read Error \n"), 2u);
}

TEST_F(Service, ClientLeavingAfterTheHandshakeIsNoReadError)
{
    // A peer that ends the connection after the handshake, with or without
    // its close notification, is a read of 0 bytes: closed without a trace.
    // TLS 1.2 keeps the order fixed: the service's handshake is over before
    // the peer closes.
    for (bool closeNotify : {false, true}) {
        int fd = ConnectRaw();
        ASSERT_GE(fd, 0);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        EXPECT_EQ(SSL_connect(ssl), 1) << closeNotify;
        if (closeNotify)
            SSL_shutdown(ssl);
        close(fd);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Served one after another: once this reply is in, both are done.
    EXPECT_EQ(Call(pageclient::PostRequest(kVersionQuery)), Post200(kVersionPlain));
    EXPECT_EQ(Occurrences(m_service->Output(), "ssl_read Error "), 0u) << m_service->Output();
}

TEST(ServicePorts, FallsBackToTheNextFreePort)
{
    if (!PortsFree(5526, 5530))
        PORTS_BUSY("ports 5526..5530 are not all free on this machine");
    pageclient::StandInPath path;
    {
        pageclient::PortHolder p26(5526), p27(5527);
        ASSERT_TRUE(p26.Held() && p27.Held());
        pageclient::ServiceProcess service(path.Dir());
        ASSERT_TRUE(service.Start());
        // The start-up traces name the port it took.
        EXPECT_EQ(service.ListeningPort(), 5528) << service.Output();
        std::string reply;
        EXPECT_TRUE(Exchange(5528, pageclient::PostRequest(kVersionQuery), reply));
        EXPECT_EQ(reply, Post200(kVersionPlain));
        EXPECT_TRUE(pageclient::PortFree(5529));
        EXPECT_EQ(Occurrences(service.Output(), "listening on"), 1u) << service.Output();
    }
    {
        // A second instance does not share the port of the first.
        pageclient::ServiceProcess first(path.Dir()), second(path.Dir());
        ASSERT_TRUE(first.Start());
        std::string reply;
        ASSERT_TRUE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply));
        ASSERT_TRUE(second.Start());
        EXPECT_TRUE(Exchange(5527, pageclient::PostRequest(kVersionQuery), reply));
        EXPECT_EQ(reply, Post200(kVersionPlain));
        EXPECT_EQ(first.ListeningPort(), 5526) << first.Output();
        EXPECT_EQ(second.ListeningPort(), 5527) << second.Output();
    }
}

TEST(ServicePorts, WithEveryPortTakenItSaysSoAndFails)
{
    std::vector<std::unique_ptr<pageclient::PortHolder>> holders;
    for (int port = 5526; port <= 5530; ++port) {
        holders.emplace_back(new pageclient::PortHolder(port));
        if (!holders.back()->Held())
            PORTS_BUSY("port " << port << " is taken on this machine");
    }
    pageclient::ServiceProcess service;
    ASSERT_TRUE(service.Start());
    int status = -1;
    ASSERT_TRUE(service.WaitExit(20000, status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string out = service.Output();
    EXPECT_EQ(out.rfind("版本号[1.0.0.3], 发布日期[2023.10.07 9:30]  [", 0), 0u) << out;
    EXPECT_EQ(Occurrences(out, "端口重用 ok\n"), 5u) << out;
    EXPECT_EQ(Occurrences(out, "listening on"), 0u) << out;
    // One line after the five tries, the last thing written.
    const std::string line = "no free port: 5526, 5527, 5528, 5529 and 5530 all failed "
                             "(last error: bind: Address already in use)\n";
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    EXPECT_EQ(Occurrences(out, "no free port"), 1u) << out;
}

// A service that ends on its own (as a sanitizer build's service does on a
// report) fails the test that started it, even when every reply was right.
TEST(ServiceHarness, AServiceThatEndsUnaskedFailsTheTest)
{
    if (!PortsFree(5526, 5530))
        PORTS_BUSY("ports 5526..5530 are not all free on this machine");
    EXPECT_NONFATAL_FAILURE(
        {
            pageclient::ServiceProcess service;
            ASSERT_TRUE(service.Start());
            std::string reply;
            Exchange(5526, pageclient::PostRequest(kVersionQuery), reply);
            kill(service.Pid(), SIGABRT);
            usleep(200000);
        },
        "the service ended before it was stopped");
}

// Only 127.0.0.1 reaches the service: another address of the machine, where
// another machine on the same network would come in, is refused, and so is
// another loopback address. The second address is one made on the loopback
// device in a network namespace of the test's own where the test may make
// one (root), else an address of the machine's network device.
TEST(ServiceListener, AnswersOnTheLoopbackAddressOnly)
{
    std::unique_ptr<pageclient::PrivateNetwork> net(new pageclient::PrivateNetwork());
    in_addr_t other = pageclient::PrivateNetwork::Second();
    std::string whyNot;
    if (!net->Ready()) {
        whyNot = net->Why();
        net.reset();
        other = pageclient::OtherAddress();
        if (!PortsFree(5526, 5530))
            PORTS_BUSY("ports 5526..5530 are not all free on this machine");
    }
    pageclient::StandInPath path;
    pageclient::ServiceProcess service(path.Dir());
    ASSERT_TRUE(service.Start());
    std::string reply;
    ASSERT_TRUE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply));
    EXPECT_EQ(reply, Post200(kVersionPlain));

    std::vector<in_addr_t> refused = {inet_addr("127.0.0.2")};
    if (other != 0)
        refused.push_back(other);
    for (in_addr_t address : refused)
        EXPECT_EQ(ConnectError(address, 5526), ECONNREFUSED) << AddressText(address);

    // The loopback address still answers afterwards.
    ASSERT_TRUE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply));
    EXPECT_EQ(reply, Post200(kVersionPlain));
    if (other == 0)
        GTEST_SKIP() << "no private network namespace (" << whyNot
                     << ") and no address of this machine but loopback ones: only 127.0.0.2 was tried";
}

struct Distribution {
    const char* lsbLine;
    const char* code;
};

TEST(ServiceVersion, NamesTheDistribution)
{
    if (!PortsFree(5526, 5530))
        PORTS_BUSY("ports 5526..5530 are not all free on this machine");
    const Distribution cases[] = {
        {"Distributor ID:\tUOS", " 1"},
        {"Distributor ID:\tKylin", " 2"},
        {"Distributor ID:\tNeoKylin", " 3"},
        {"Distributor ID:\tDebian", ""},
    };
    for (const Distribution& c : cases) {
        pageclient::StandInPath path(c.lsbLine);
        pageclient::ServiceProcess service(path.Dir());
        ASSERT_TRUE(service.Start());
        std::string reply;
        EXPECT_TRUE(Exchange(5526, pageclient::PostRequest(kVersionQuery), reply));
        EXPECT_EQ(reply, Post200(std::string(R"({"code":0,"data":"1.0.0.1 )") + c.code + "\"}"))
            << c.lsbLine;
        service.Stop();
    }
}

}  // namespace
