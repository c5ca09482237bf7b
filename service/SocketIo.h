#pragma once

// Socket helpers of the service loop: waiting with a deadline, blocking
// mode, send and receive time bounds, and the close after a reply.

#include <chrono>

using SteadyClock = std::chrono::steady_clock;

// Waits until fd is ready for events (poll's POLLIN, POLLOUT) or the
// deadline passes; false when the time is up or poll fails.
bool WaitSocket(int fd, short events, SteadyClock::time_point deadline);

bool SetBlocking(int fd, bool blocking);

// SO_SNDTIMEO or SO_RCVTIMEO in milliseconds.
void SetTimeout(int fd, int option, int millis);

// Closes a connection whose reply has been written: ends the sending side,
// then reads and drops what the peer still sends until it closes or
// lingerMillis pass. Closing with unread bytes would make the kernel answer
// with a reset, which can destroy the reply before the peer has read it.
void CloseAfterReply(int fd, int lingerMillis);
