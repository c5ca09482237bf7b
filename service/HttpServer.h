#pragma once

// What every server variant of the service shares: the receive
// buffer, the request record, the last result and the handling of one
// request, from its text to the whole reply.

#include <cstddef>
#include <string>

#include "HttpRequest.h"
#include "PlainSockets.h"

// The last result text; set through CHttpServer::LockfernNotify.
extern std::string str_m_strLockfernNotify;

class CHttpServer {
public:
    // The command envelope: text, result sink, parsed request.
    using EntryFn = int (*)(const std::string&, int (*)(const std::string&), CHttpRequest*);

    static constexpr std::size_t kBufferSize = 1048576;

    CHttpServer();
    virtual ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // The plain-HTTP variant, without TLS, which the service does not run:
    // listens on the loopback address only. 0 listening; 1 no buffer; 2 no
    // socket; 3 bind failed; 5 listen failed.
    virtual int InitServer(int backlog, int port);

    // Stores text as the last result (and its global copy) and as the
    // result of the request being served; returns 0.
    static int LockfernNotify(const std::string& text);

    // Serves one request held zero-terminated in text: parses it, stores a
    // chunk piece, runs the command through entry and returns the whole
    // reply. Leaves the request record attached; Dettach it afterwards.
    std::string HandleRequest(const char* text, EntryFn entry);
    std::string HandleRequest(const char* text);

    // Runs one command text through entry and returns the result that this
    // command stored, or "{}" when it stored none. A reply never carries
    // what an earlier request (another page's, perhaps) produced.
    static std::string RunCommand(EntryFn entry, const std::string& command,
                                  CHttpRequest* request);

    static std::string m_strLockfernNotify;

    // The plain-HTTP loop: answers every request with a fixed test page,
    // without parsing it; never returns.
    void StartServer();
    // One turn of that loop (without the pause that follows).
    void ServePlainConnection();
    // Meant for a monitoring thread; does nothing.
    static void* MonitorThread(void* parameter);

protected:
    // Whether LockfernNotify ran since the current command started.
    static bool m_resultStored;

    char* m_buffer;
    CHttpRequest m_request;
    CPlainSockets m_plain;
};
