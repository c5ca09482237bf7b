// The per-connection handler: a connection accepted and shaken hands with
// here (on a port the system picks, with the service's certificate and key)
// is served by ReadWriteThread0 with the replies of the service loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "ConnectionThread.h"
#include "HttpServer.h"
#include "HttpsServer.h"
#include "OpensslHelper.h"
#include "PageClient.h"
#include "SpliceStore.h"
#include "TlsMaterial.h"

namespace {

// A listening socket on loopback and a TLS context with the service's own
// certificate and key.
class Listener {
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);

        m_ctx = SSL_CTX_new(TLS_server_method());
        std::string der = OpensslHelper::Base64Decode(kServerCertificateBase64);
        BIO* bio = BIO_new_mem_buf(kServerKeyPem, -1);
        EVP_PKEY* key =
            PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("7c3e91ad"));
        BIO_free(bio);
        m_ready = m_ctx != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate_ASN1(m_ctx, static_cast<int>(der.size()),
                                               reinterpret_cast<const unsigned char*>(der.data())) ==
                      1 &&
                  SSL_CTX_use_PrivateKey(m_ctx, key) == 1;
        EVP_PKEY_free(key);
    }

    ~Listener()
    {
        SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            close(m_fd);
    }

    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }

    // Accepts one connection and runs the TLS handshake; the parameter of
    // ReadWriteThread0 for it, or null.
    ThreadPara* Accept()
    {
        int fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0)
            return nullptr;
        SSL* ssl = SSL_new(m_ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
            return nullptr;
        }
        return new ThreadPara{ssl, fd, nullptr};
    }

private:
    int m_fd = -1;
    int m_port = 0;
    SSL_CTX* m_ctx = nullptr;
    bool m_ready = false;
};

const char kCommand[] = R"({"interfacetype":0,"id":"thread","data":{"pcode":42}})";
const char kResult[] = R"({"code":-2,"pid":42})";

class ConnectionThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Ready());
        g_splicemap.Clear();
    }
    void TearDown() override { g_splicemap.Clear(); }

    // Sends request from a client thread while the connection is served here
    // by ReadWriteThread0; the reply the client read.
    std::string Serve(const std::string& request, bool firstByteAlone = false)
    {
        std::string reply;
        bool exchanged = false;
        std::thread client([&] {
            pageclient::ExchangeOptions options;
            options.firstByteAlone = firstByteAlone;
            options.timeoutMillis = 10000;
            exchanged = pageclient::Exchange(m_listener.Port(), request, reply, options);
        });
        ThreadPara* para = m_listener.Accept();
        EXPECT_NE(para, nullptr);
        testing::internal::CaptureStdout();
        void* result = ReadWriteThread0(para);
        std::string traces = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(traces.rfind("开始pthread.\n", 0), 0u) << traces;
        client.join();
        EXPECT_TRUE(exchanged);
        return reply;
    }

    Listener m_listener;
};

// The requests a page sends get the replies the service loop gives them.
TEST_F(ConnectionThread, ServesOneRequestAsTheServiceLoopDoes)
{
    using pageclient::Get200;
    using pageclient::Post200;
    const struct {
        const char* what;
        std::string request;
        bool firstByteAlone;
        std::string reply;
    } cases[] = {
        {"POST", pageclient::PostRequest(kCommand), false, Post200(kResult)},
        {"POST, first byte alone", pageclient::PostRequest(kCommand), true, Post200(kResult)},
        {"encrypted GET", pageclient::EncryptedGet("cb", kCommand), false, Get200("cb", kResult)},
        {"GET without callback", pageclient::GetRequest("str=x"), false, pageclient::kReply400},
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, pageclient::kReply400},
    };
    CHttpServer::LockfernNotify("");
    for (const auto& c : cases)
        EXPECT_EQ(Serve(c.request, c.firstByteAlone), c.reply) << c.what;
    // The command's result became the process's last result.
    EXPECT_EQ(str_m_strLockfernNotify, kResult);
}

// A chunked command joins across connections served by different handlers,
// through the process-wide chunk store.
TEST_F(ConnectionThread, ChunksJoinAcrossHandlers)
{
    std::vector<std::string> gets = pageclient::ChunkedGets(
        "cb", pageclient::EncryptCommand(kCommand), "thread-chunks", 40);
    ASSERT_GT(gets.size(), 2u);
    std::string last;
    for (const std::string& get : gets)
        last = Serve(get);
    EXPECT_EQ(last, pageclient::Get200("cb", kResult));
    EXPECT_FALSE(g_splicemap.Holds("thread-chunks"));
}

// As a thread's entry; and without a parameter it only writes its trace.
TEST_F(ConnectionThread, RunsAsAThreadEntry)
{
    std::string reply;
    std::thread client([&] {
        pageclient::Exchange(m_listener.Port(), pageclient::PostRequest(kCommand), reply);
    });
    ThreadPara* para = m_listener.Accept();
    ASSERT_NE(para, nullptr);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, ReadWriteThread0, para), 0);
    void* result = reinterpret_cast<void*>(1);
    pthread_join(thread, &result);
    client.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(reply, pageclient::Post200(kResult));

    testing::internal::CaptureStdout();
    void* none = ReadWriteThread0(nullptr);
    const std::string traces = testing::internal::GetCapturedStdout();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(traces, "开始pthread.\n");
}

// A filter in front of the server's socket that answers "try again" to the
// first writes of the close notification, as a full send buffer does while
// the peer has yet to read the end of the reply. Everything else passes.
class CloseNotifyHeldBack {
public:
    CloseNotifyHeldBack(SSL* ssl, int socket, int refusals) : m_ssl(ssl), m_refusals(refusals)
    {
        BIO* filter = BIO_new(Method());
        BIO_set_data(filter, this);
        BIO_set_init(filter, 1);
        SSL_set0_wbio(ssl, BIO_push(filter, BIO_new_socket(socket, BIO_NOCLOSE)));
    }

    int Refused() const { return m_refused; }

private:
    static BIO_METHOD* Method()
    {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "held back");
            BIO_meth_set_write(m, Write);
            BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long num, void* ptr) {
                return BIO_ctrl(BIO_next(b), cmd, num, ptr);
            });
            return m;
        }();
        return method;
    }

    // As a socket's write fails while its send buffer is full: -1, with
    // the flag that asks for a retry.
    static int Write(BIO* b, const char* data, int size)
    {
        CloseNotifyHeldBack* self = static_cast<CloseNotifyHeldBack*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if ((SSL_get_shutdown(self->m_ssl) & SSL_SENT_SHUTDOWN) != 0 &&
            self->m_refused < self->m_refusals) {
            ++self->m_refused;
            BIO_set_retry_write(b);
            return -1;
        }
        int r = BIO_write(BIO_next(b), data, size);
        BIO_copy_next_retry(b);
        return r;
    }

    SSL* m_ssl;
    int m_refusals;
    int m_refused = 0;
};

// The close notification after a reply goes out against the reply's
// deadline: when the connection takes no more for a while, it is tried
// again until it goes, so that the page sees the reply end as a finished
// one and not as a connection cut off; one that never goes is given up at
// the deadline.
TEST_F(ConnectionThread, CloseNotificationIsTriedAgainUntilTheReplysDeadline)
{
    const struct {
        int refusals;
        bool notified;
    } cases[] = {{1, true}, {3, true}, {INT_MAX, false}};
    for (const auto& c : cases) {
        std::string reply;
        bool closeNotified = !c.notified;
        std::thread client([&] {
            pageclient::ExchangeOptions options;
            options.timeoutMillis = 10000;
            options.closeNotified = &closeNotified;
            pageclient::Exchange(m_listener.Port(), pageclient::PostRequest(kCommand), reply,
                                 options);
        });
        ThreadPara* para = m_listener.Accept();
        ASSERT_NE(para, nullptr);
        CloseNotifyHeldBack heldBack(para->ssl, para->socket, c.refusals);
        CHttpsServer server;
        // Time enough for the first cases; the last spins until it passes.
        server.m_limits.sendMillis = c.notified ? 3000 : 200;
        server.ServeAccepted(para->ssl, para->socket);
        delete para;
        client.join();
        EXPECT_EQ(reply, pageclient::Post200(kResult)) << c.refusals;
        EXPECT_EQ(closeNotified, c.notified) << c.refusals;
        if (c.notified)
            EXPECT_EQ(heldBack.Refused(), c.refusals);
        else
            EXPECT_GT(heldBack.Refused(), 1);
    }
}

}  // namespace
