#pragma once

// Socket helpers of the service loop: waiting with a deadline, blocking
// mode, send and receive time bounds, writing a reply whole, and the close
// after a reply.

#include <chrono>
#include <cstddef>
#include <functional>

using SteadyClock = std::chrono::steady_clock;

// Waits until fd is ready for events (poll's POLLIN, POLLOUT) or the
// deadline passes; false when the time is up or poll fails.
bool WaitSocket(int fd, short events, SteadyClock::time_point deadline);

bool SetBlocking(int fd, bool blocking);

// SO_SNDTIMEO or SO_RCVTIMEO in milliseconds.
void SetTimeout(int fd, int option, int millis);

// The most bytes one write of a reply hands on.
constexpr size_t kWritePiece = 1 << 20;

// Writes a reply of size bytes, of any length, through write(offset,
// count), which sends count bytes from offset on and answers how many it
// took (at least one), or 0 or less when the connection takes no more.
// Each call gets at most maxPiece bytes (never more than INT_MAX); what a
// call did not take goes in the next. Returns the bytes written in all:
// size when the whole reply went.
size_t WriteAll(size_t size, const std::function<long(size_t offset, size_t count)>& write,
                size_t maxPiece = kWritePiece);

// The time a reply of size bytes may take to go out whole: sendMillis plus
// its size at floorRate bytes a second (a rate of 0 counts as 1).
std::chrono::milliseconds ReplyTime(size_t size, int sendMillis, size_t floorRate);

// Closes a connection whose reply has been written: ends the sending side,
// then reads and drops what the peer still sends until it closes or
// lingerMillis pass. Closing with unread bytes would make the kernel answer
// with a reset, which can destroy the reply before the peer has read it.
void CloseAfterReply(int fd, int lingerMillis);
