#pragma once

// Reading one whole request from a connection: the header block up to its
// blank line, then as many body bytes as its Content-Length names, all
// within the receive buffer. The read itself is handed in, so that a TLS
// connection and a plain socket share the rule.

#include <cstddef>
#include <functional>

enum class RequestProgress {
    Incomplete,  // more bytes are needed
    Complete,    // the header block and the whole body are there
    TooLarge,    // the request cannot fit in the buffer
};

// How far the len bytes at data go towards a whole request when at most
// capacity bytes fit. The body length is read from the last header line
// holding "Content-Length: ", as the request parser reads it; a value that
// is not a plain decimal number asks for no body.
RequestProgress CheckRequest(const char* data, std::size_t len, std::size_t capacity);

// Results of one read besides a count of bytes.
constexpr long kReadEnded = 0;      // the peer ended the connection
constexpr long kReadFailed = -1;    // the connection failed
constexpr long kReadTimedOut = -2;  // the time for the request is up

// One read into [into, into + room): the count of bytes read (> 0) or one
// of the results above. The read bounds its own time.
using ReadFn = std::function<long(char* into, std::size_t room)>;

enum class ReadEnd { Complete, TooLarge, PeerEnded, TimedOut, Failed };

struct RequestRead {
    std::size_t length;  // bytes in the buffer, followed by a zero byte
    ReadEnd end;
};

// Reads until the request is whole or cannot fit, or the read stops.
// buffer holds capacity + 1 bytes: a zero byte always follows what was read.
RequestRead ReadRequest(char* buffer, std::size_t capacity, const ReadFn& read);
