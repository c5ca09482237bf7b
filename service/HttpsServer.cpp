#include "HttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "OpensslHelper.h"
#include "Replies.h"
#include "SocketIo.h"
#include "TlsMaterial.h"

namespace {

// Pass phrase of the built-in server key.
const char kKeyPassphrase[] = "7c3e91ad";

// Strongest first; names this TLS library does not know are passed over.
const char kCipherList[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "SRP-DSS-AES-256-CBC-SHA:SRP-RSA-AES-256-CBC-SHA:DHE-DSS-AES256-GCM-SHA384:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:DHE-RSA-CAMELLIA256-SHA:DHE-DSS-CAMELLIA256-SHA:"
    "ECDH-RSA-AES256-GCM-SHA384:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES256-SHA384:"
    "ECDH-ECDSA-AES256-SHA384:ECDH-RSA-AES256-SHA:ECDH-ECDSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:CAMELLIA256-SHA:PSK-AES256-CBC-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "ECDHE-ECDSA-DES-CBC3-SHA:SRP-DSS-3DES-EDE-CBC-SHA:SRP-RSA-3DES-EDE-CBC-SHA:"
    "EDH-RSA-DES-CBC3-SHA:EDH-DSS-DES-CBC3-SHA:ECDH-RSA-DES-CBC3-SHA:ECDH-ECDSA-DES-CBC3-SHA:"
    "DES-CBC3-SHA:PSK-3DES-EDE-CBC-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:SRP-DSS-AES-128-CBC-SHA:"
    "SRP-RSA-AES-128-CBC-SHA:DHE-DSS-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES128-SHA256:DHE-DSS-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:"
    "DHE-RSA-SEED-SHA:DHE-DSS-SEED-SHA:DHE-RSA-CAMELLIA128-SHA:DHE-DSS-CAMELLIA128-SHA:"
    "ECDH-RSA-AES128-GCM-SHA256:ECDH-ECDSA-AES128-GCM-SHA256:ECDH-RSA-AES128-SHA256:"
    "ECDH-ECDSA-AES128-SHA256:ECDH-RSA-AES128-SHA:ECDH-ECDSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA:SEED-SHA:CAMELLIA128-SHA:PSK-AES128-CBC-SHA:ECDHE-RSA-RC4-SHA:"
    "ECDHE-ECDSA-RC4-SHA:ECDH-RSA-RC4-SHA:ECDH-ECDSA-RC4-SHA:RC4-SHA:RC4-MD5:PSK-RC4-SHA:"
    "EDH-RSA-DES-CBC-SHA:EDH-DSS-DES-CBC-SHA:DES-CBC-SHA:EXP-EDH-RSA-DES-CBC-SHA:"
    "EXP-EDH-DSS-DES-CBC-SHA:EXP-DES-CBC-SHA:EXP-RC2-CBC-MD5:EXP-RC4-MD5";

// Runs a TLS step on a non-blocking socket until it completes, fails or
// the deadline passes (then kReadTimedOut).
template <typename Step>
int RunUntil(SSL* ssl, int fd, SteadyClock::time_point deadline, Step step)
{
    for (;;) {
        ERR_clear_error();
        int r = step();
        if (r > 0)
            return r;
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!WaitSocket(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return static_cast<int>(kReadTimedOut);
            continue;
        }
        return r;
    }
}

}  // namespace

CHttpsServer::CHttpsServer() : m_ssl(nullptr), m_ctx(nullptr), m_listenSocket(-1), m_socket(-1) {}

CHttpsServer::~CHttpsServer()
{
    if (m_ssl != nullptr) {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ReleaseTls();
    if (m_socket != -1) {
        close(m_socket);
        m_socket = -1;
    }
    if (m_listenSocket != -1) {
        close(m_listenSocket);
        m_listenSocket = -1;
    }
}

void CHttpsServer::ReleaseTls()
{
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

int CHttpsServer::InitServer(int, int port)
{
    // What an earlier failed attempt left is released first.
    delete[] m_buffer;
    m_buffer = nullptr;
    ReleaseTls();

    m_buffer = new (std::nothrow) char[kBufferSize];
    if (m_buffer == nullptr) {
        m_initError = std::string("receive buffer: ") + strerror(ENOMEM);
        return 1;
    }
    memset(m_buffer, 0, kBufferSize);

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx != nullptr) {
        // Client certificates are never asked for.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(m_ctx, const_cast<char*>(kKeyPassphrase));

        // Certificate, key and their match are not checked here: a context
        // whose key does not load still listens, and its handshakes fail.
        std::string der = OpensslHelper::Base64Decode(kServerCertificateBase64);
        SSL_CTX_use_certificate_ASN1(m_ctx, static_cast<int>(der.size()),
                                     reinterpret_cast<const unsigned char*>(der.data()));
        BIO* bio = BIO_new_mem_buf(kServerKeyPem, -1);
        EVP_PKEY* key = bio == nullptr ? nullptr
                                       : PEM_read_bio_PrivateKey(
                                             bio, nullptr, SSL_CTX_get_default_passwd_cb(m_ctx),
                                             SSL_CTX_get_default_passwd_cb_userdata(m_ctx));
        if (key != nullptr)
            SSL_CTX_use_PrivateKey(m_ctx, key);
        EVP_PKEY_free(key);
        BIO_free(bio);
        SSL_CTX_check_private_key(m_ctx);

        srand(static_cast<unsigned>(time(nullptr)));
        int seed[100];
        for (int& s : seed)
            s = rand();
        RAND_seed(seed, sizeof seed);

        SSL_CTX_set_cipher_list(m_ctx, kCipherList);
        ERR_clear_error();
    }

    m_listenSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_listenSocket == -1) {
        m_initError = std::string("socket: ") + strerror(errno);
        return -2;
    }
    int on = 1;
    int set = setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (set == 0)
        puts("端口重用 ok");
    else
        printf("端口重用 error set_prot = %d, i = %d\n", set, errno);

    // The loopback address only: pages reach the service from the user's
    // own browser, and nothing on another machine may.
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(m_listenSocket, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        m_initError = std::string("bind: ") + strerror(errno);
        close(m_listenSocket);
        m_listenSocket = -1;
        return -3;
    }
    if (listen(m_listenSocket, 10) != 0) {
        m_initError = std::string("listen: ") + strerror(errno);
        close(m_listenSocket);
        m_listenSocket = -1;
        return -4;
    }
    printf("listening on 127.0.0.1:%d\n", port);
    return 0;
}

void CHttpsServer::StartServer()
{
    for (;;) {
        ServeOneConnection();
        usleep(100000);
    }
}

void CHttpsServer::CloseConnection(bool replied, SteadyClock::time_point sendBy)
{
    m_request.Dettach();
    if (m_buffer != nullptr)
        memset(m_buffer, 0, kBufferSize);
    if (m_ssl != nullptr) {
        // One close notification, no wait for the peer's (0: ours went).
        RunUntil(m_ssl, m_socket, sendBy, [this] {
            int r = SSL_shutdown(m_ssl);
            return r == 0 ? 1 : r;
        });
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socket != -1) {
        if (replied)
            CloseAfterReply(m_socket, m_limits.lingerMillis);
        else
            close(m_socket);
        m_socket = -1;
    }
    ERR_clear_error();
}

RequestRead CHttpsServer::ReadTlsRequest()
{
    SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(m_limits.readMillis);
    return ReadRequest(m_buffer, kBufferSize - 1, [this, deadline](char* into, size_t room) -> long {
        int want = static_cast<int>(std::min<size_t>(room, INT_MAX));
        int r = RunUntil(m_ssl, m_socket, deadline,
                         [this, into, want] { return SSL_read(m_ssl, into, want); });
        if (r > 0 || r == static_cast<int>(kReadTimedOut))
            return r;
        return r == 0 ? kReadEnded : kReadFailed;
    });
}

void CHttpsServer::WriteReply(const std::string& reply, SteadyClock::time_point sendBy)
{
    // The whole reply, whatever its length, in as many writes as it takes:
    // each write may take part of what it is given (a peer that reads
    // slowly), and the rest goes in the next. All of them share one
    // deadline, so that a peer that keeps taking a little at a time cannot
    // hold the connection (and every page after it) for longer: what has
    // not gone by then is cut.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    const size_t sent = WriteAll(reply.size(), [this, &reply, sendBy](size_t offset, size_t count) -> long {
        size_t written = 0;
        int r = RunUntil(m_ssl, m_socket, sendBy, [this, &reply, offset, count, &written] {
            return SSL_write_ex(m_ssl, reply.data() + offset, count, &written);
        });
        return r == 1 ? static_cast<long>(written) : -1;
    });
    if (sent < reply.size())
        printf("reply cut after [%zu] of [%zu] bytes\n", sent, reply.size());
}

void CHttpsServer::ServeOneConnection()
{
    if (m_listenSocket == -1 || m_buffer == nullptr)
        return;
    m_socket = accept(m_listenSocket, nullptr, nullptr);
    if (m_socket == -1)
        return;

    // The handshake, the read and the reply run on a non-blocking socket
    // against a deadline each, so that no client can hold the connection.
    bool ready = SetBlocking(m_socket, false);
    m_ssl = ready ? SSL_new(m_ctx) : nullptr;
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_socket) != 1) {
        CloseConnection(false);
        return;
    }
    int shaken = RunUntil(m_ssl, m_socket,
                          SteadyClock::now() + std::chrono::milliseconds(m_limits.handshakeMillis),
                          [this] { return SSL_accept(m_ssl); });
    if (shaken != 1) {
        puts("ssl_read Error ");
        CloseConnection(false);
        return;
    }
    X509_free(SSL_get1_peer_certificate(m_ssl));
    ServeConnection();
}

void CHttpsServer::ServeAccepted(SSL* ssl, int socket)
{
    if (m_buffer == nullptr)
        m_buffer = new (std::nothrow) char[kBufferSize];
    m_ssl = ssl;
    m_socket = socket;
    if (m_ssl == nullptr || m_buffer == nullptr || !SetBlocking(m_socket, false)) {
        CloseConnection(false);
        return;
    }
    memset(m_buffer, 0, kBufferSize);
    ServeConnection();
}

void CHttpsServer::ServeConnection()
{
    // The request is read whole: its header block, then the body its
    // Content-Length names. What arrived before the peer ended or the time
    // ran out is served as it is (a header block cut short gets the 400
    // reply); a connection that failed, or brought nothing in time, is
    // closed without a reply.
    RequestRead got = ReadTlsRequest();
    bool serve = got.end == ReadEnd::Complete || got.end == ReadEnd::TooLarge ||
                 (got.length > 0 && (got.end == ReadEnd::PeerEnded || got.end == ReadEnd::TimedOut));
    if (!serve) {
        if (got.end != ReadEnd::PeerEnded)
            puts("ssl_read Error ");
        CloseConnection(false);
        return;
    }

    // A request larger than the buffer is not parsed at all.
    std::string reply = got.end == ReadEnd::TooLarge ? std::string(kReply400)
                                                     : HandleRequest(m_buffer);
    // The socket stays non-blocking: the reply and the close notification
    // after it go out against the reply's deadline.
    const SteadyClock::time_point sendBy =
        SteadyClock::now() + ReplyTime(reply.size(), m_limits.sendMillis, m_limits.replyFloorRate);
    WriteReply(reply, sendBy);
    CloseConnection(true, sendBy);
}

void startservice()
{
    const int kFirstPort = 5526;
    const int kPorts = 5;
    CHttpsServer server;
    std::string tried;
    for (int i = 0; i < kPorts; ++i) {
        if (server.InitServer(3, kFirstPort + i) == 0)
            server.StartServer();
        tried += (i == 0 ? "" : i + 1 < kPorts ? ", " : " and ") + std::to_string(kFirstPort + i);
    }
    printf("no free port: %s all failed (last error: %s)\n", tried.c_str(),
           server.InitError().c_str());
}
