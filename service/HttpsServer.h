#pragma once

// The HTTPS service: one listening socket on the loopback address, on the
// first free port of 5526..5530, one connection served at a time on the
// process's only thread.

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "HttpServer.h"
#include "RequestReader.h"
#include "SocketIo.h"

// How long a connection may take before it is dropped without a reply, how
// long the reply may take to go out, and how long the close after a reply
// waits for the peer to finish.
struct ConnectionLimits {
    int handshakeMillis = 3000;
    int readMillis = 3000;   // the whole request, however many records it takes
    // The whole reply, however many writes it takes: sendMillis plus its
    // size at replyFloorRate bytes a second (3 s and 1 s a MiB).
    int sendMillis = 3000;
    std::size_t replyFloorRate = 1 << 20;
    int lingerMillis = 1000;
};

class CHttpsServer : public CHttpServer {
public:
    CHttpsServer();
    ~CHttpsServer() override;

    // The first argument is ignored. 0 listening; 1 no buffer; -2 no
    // socket; -3 bind failed; -4 listen failed.
    int InitServer(int ignored, int port) override;

    // What the last InitServer that failed failed at, as "<step>: <system
    // error text>" (e.g. "bind: Address already in use").
    const std::string& InitError() const { return m_initError; }

    // The service loop; never returns.
    void StartServer();

    // One turn of the loop: accepts a connection, serves it and closes it
    // (without the pause that follows).
    void ServeOneConnection();

    // Serves a connection accepted and shaken hands with elsewhere, as the
    // loop serves its own from the read of the request to the close; the
    // server takes the connection over and frees it.
    void ServeAccepted(SSL* ssl, int socket);

    ConnectionLimits m_limits;

private:
    // From the read of the request to the close, on the held connection.
    void ServeConnection();
    void ReleaseTls();
    // Ends the connection; replied: the close waits for the peer (see
    // CloseAfterReply). The close notification may wait until sendBy to go
    // out; by default it gets one try.
    void CloseConnection(bool replied, SteadyClock::time_point sendBy = SteadyClock::time_point());
    // The request, read whole from the TLS connection into the buffer.
    RequestRead ReadTlsRequest();
    // Writes the reply until it has gone whole or sendBy passes.
    void WriteReply(const std::string& reply, SteadyClock::time_point sendBy);

    SSL* m_ssl;
    SSL_CTX* m_ctx;
    int m_listenSocket;
    int m_socket;
    std::string m_initError;
};

// Binds the first port of 5526..5530 that it can get and serves for ever;
// returns only when all five fail, after a line that names the ports and
// the last error.
void startservice();
