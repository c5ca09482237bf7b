#pragma once

// The sockets and addresses of the plain-HTTP server variant, closed when
// the server goes.

#include <netinet/in.h>

struct CPlainSockets {
    CPlainSockets();
    ~CPlainSockets();
    CPlainSockets(const CPlainSockets&) = delete;
    CPlainSockets& operator=(const CPlainSockets&) = delete;

    // Closes an open socket and marks it -1.
    static void Close(int& fd);

    struct sockaddr_in address;  // where the server listens
    struct sockaddr_in peer;     // the client of the current connection
    int connection;              // -1 when none
    int listening;               // -1 when none
};
