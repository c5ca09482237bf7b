#pragma once

// Serving one accepted TLS connection on a thread of its own. The service
// serves its connections one after another on its only thread and never
// starts one.

#include <openssl/ssl.h>

// One accepted connection: the TLS session, after its handshake, and its
// socket. context is not read.
struct ThreadPara {
    SSL* ssl;
    int socket;
    void* context;
};

// Serves the connection as the service loop serves its own, from the read
// of the request to the close, with its own request record and buffer.
void start_int(ThreadPara para);

// A thread's entry: parameter is a ThreadPara made with new (or null), which
// is served and then deleted. Returns null.
void* ReadWriteThread0(void* parameter);
