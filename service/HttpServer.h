#pragma once

// The HTTPS service: one listening socket on the first free port of
// 5526..5530, one connection served at a time on the process's only thread.

#include <openssl/ssl.h>

#include <string>

#include "HttpRequest.h"
#include "SpliceStore.h"

// The last result text, carried by every 200 reply; set through
// CHttpServer::LockfernNotify.
extern std::string str_m_strLockfernNotify;

// How long a connection may take before it is dropped without a reply,
// and how long one send of the reply may block.
struct ConnectionLimits {
    int handshakeMillis = 3000;
    int readMillis = 3000;
    int sendMillis = 3000;
};

class CHttpServer {
public:
    // The command envelope: text, result sink, parsed request.
    using EntryFn = int (*)(const std::string&, int (*)(const std::string&), CHttpRequest*);

    static constexpr size_t kBufferSize = 1048576;

    CHttpServer();
    virtual ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    virtual int InitServer(int backlog, int port) = 0;

    // Stores text as the last result (and its global copy); returns 0.
    static int LockfernNotify(const std::string& text);

    // Serves one request held zero-terminated in text: parses it, stores a
    // chunk piece, runs the command through entry and returns the whole
    // reply. Leaves the request record attached; Dettach it afterwards.
    std::string HandleRequest(const char* text, EntryFn entry);
    std::string HandleRequest(const char* text);

    static std::string m_strLockfernNotify;

protected:
    char* m_buffer;
    CHttpRequest m_request;
};

class CHttpsServer : public CHttpServer {
public:
    CHttpsServer();
    ~CHttpsServer() override;

    // The first argument is ignored. 0 listening; 1 no buffer; -2 no
    // socket; -3 bind failed; -4 listen failed.
    int InitServer(int ignored, int port) override;

    // The service loop; never returns.
    void StartServer();

    // One turn of the loop: accepts a connection, serves it and closes it
    // (without the pause that follows).
    void ServeOneConnection();

    ConnectionLimits m_limits;

private:
    void ReleaseTls();
    void CloseConnection();

    SSL* m_ssl;
    SSL_CTX* m_ctx;
    int m_listenSocket;
    int m_socket;
};

// Binds the first port of 5526..5530 that it can get and serves for ever;
// returns only when all five fail.
void startservice();
