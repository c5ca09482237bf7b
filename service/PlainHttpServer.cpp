// The plain-HTTP variant of the server: no TLS, no parsing; every request
// is answered with a small test page. The service itself never runs it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "HttpServer.h"
#include "PlainSockets.h"
#include "SocketIo.h"

namespace {

const char kTestPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
    "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Hello CEF</title></head>\n"
    "<body>\n<h1>Hello CEF</h1>\n<p>lockfernservice test page</p>\n</body>\n</html>\n";

// How long a client may keep the single connection without sending, how
// long a send of the page may block, and how long the close after the page
// waits for the client to finish (as the HTTPS loop does).
const int kReceiveMillis = 3000;
const int kSendMillis = 3000;
const int kLingerMillis = 1000;

bool SendAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CPlainSockets::CPlainSockets() : connection(-1), listening(-1)
{
    memset(&address, 0, sizeof address);
    memset(&peer, 0, sizeof peer);
}

CPlainSockets::~CPlainSockets()
{
    Close(connection);
    Close(listening);
}

void CPlainSockets::Close(int& fd)
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

int CHttpServer::InitServer(int backlog, int port)
{
    // What an earlier attempt left is released first.
    delete[] m_buffer;
    m_buffer = new (std::nothrow) char[kBufferSize];
    if (m_buffer == nullptr)
        return 1;
    memset(m_buffer, 0, kBufferSize);

    CPlainSockets::Close(m_plain.listening);
    m_plain.listening = socket(AF_INET, SOCK_STREAM, 0);
    if (m_plain.listening == -1)
        return 2;

    memset(&m_plain.address, 0, sizeof m_plain.address);
    m_plain.address.sin_family = AF_INET;
    m_plain.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_plain.address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(m_plain.listening, reinterpret_cast<struct sockaddr*>(&m_plain.address),
             sizeof m_plain.address) != 0) {
        CPlainSockets::Close(m_plain.listening);
        return 3;
    }
    if (listen(m_plain.listening, backlog) != 0) {
        CPlainSockets::Close(m_plain.listening);
        return 5;
    }
    return 0;
}

void CHttpServer::StartServer()
{
    for (;;) {
        ServePlainConnection();
        usleep(100000);
    }
}

void CHttpServer::ServePlainConnection()
{
    if (m_plain.listening == -1 || m_buffer == nullptr)
        return;
    socklen_t len = sizeof m_plain.peer;
    m_plain.connection =
        accept(m_plain.listening, reinterpret_cast<struct sockaddr*>(&m_plain.peer), &len);
    if (m_plain.connection == -1)
        return;
    SetTimeout(m_plain.connection, SO_RCVTIMEO, kReceiveMillis);
    SetTimeout(m_plain.connection, SO_SNDTIMEO, kSendMillis);

    memset(m_buffer, 0, kBufferSize);
    ssize_t n = recv(m_plain.connection, m_buffer, kBufferSize, 0);
    m_buffer[kBufferSize - 1] = '\0';
    if (n > 0 && SendAll(m_plain.connection, kTestPage, sizeof kTestPage - 1)) {
        // Whatever of the request was not read must not turn the close into
        // a reset that destroys the page before the client reads it.
        CloseAfterReply(m_plain.connection, kLingerMillis);
        m_plain.connection = -1;
        return;
    }
    CPlainSockets::Close(m_plain.connection);
}

void* CHttpServer::MonitorThread(void*)
{
    return nullptr;
}
