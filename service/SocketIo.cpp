/*
 * Socket helpers for the service loop. WaitSocket polls one descriptor against a fixed deadline,
 * and CloseAfterReply uses it to drain the peer after half-closing. WriteAll hands a reply to a
 * caller-supplied writer in bounded pieces. ReplyTime turns a reply size into a send deadline.
 * SetBlocking and SetTimeout adjust descriptor flags and socket options.
 */
#include "SocketIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

bool WaitSocket(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        // The remaining time is recomputed on every pass, so a poll interrupted by a signal
        // retries with what is left and never extends the deadline. Less than a whole millisecond
        // left counts as 0, which ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          SteadyClock::now())
                        .count();
        if (left <= 0)
            return false;
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        // Only EINTR loops again; any other poll error ends the wait as if time had run out.
        if (errno != EINTR)
            return false;
    }
}

bool SetBlocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

void SetTimeout(int fd, int option, int millis)
{
    struct timeval tv;
    // The milliseconds are split into a timeval; for example, 1500 gives 1 second and 500000
    // microseconds.
    tv.tv_sec = millis / 1000;
    tv.tv_usec = (millis % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

size_t WriteAll(size_t size, const std::function<long(size_t offset, size_t count)>& write,
                size_t maxPiece)
{
    // A maxPiece of 0 still moves one byte per call, and INT_MAX caps a piece so a writer taking
    // an int count cannot overflow.
    const size_t piece = std::max<size_t>(1, std::min<size_t>(maxPiece, INT_MAX));
    size_t done = 0;
    while (done < size) {
        const size_t count = std::min(piece, size - done);
        const long took = write(done, count);
        if (took <= 0)
            break;
        // A writer that reports more than it was given advances only by count, so done never
        // passes size.
        done += std::min(static_cast<size_t>(took), count);
    }
    return done;
}

std::chrono::milliseconds ReplyTime(size_t size, int sendMillis, size_t floorRate)
{
    const uint64_t rate = std::max<size_t>(floorRate, 1);
    // Whole seconds and the rest apart, so that no product overflows; past
    // a year the bound means nothing more.
    const uint64_t kYear = 365ull * 24 * 3600;
    // Example: size 2500, floorRate 1000, sendMillis 500 gives 2 seconds and 500 ms of rest, so
    // 3000 ms in all.
    const uint64_t seconds = std::min<uint64_t>(size / rate, kYear);
    const uint64_t rest = static_cast<uint64_t>(static_cast<double>(size % rate) * 1000.0 /
                                                static_cast<double>(rate));
    return std::chrono::milliseconds(std::max(sendMillis, 0)) +
           std::chrono::milliseconds(seconds * 1000 + rest);
}

void CloseAfterReply(int fd, int lingerMillis)
{
    if (fd < 0)
        return;
    // When shutdown fails, the drain is skipped and the descriptor is closed at once.
    if (shutdown(fd, SHUT_WR) == 0) {
        SteadyClock::time_point deadline =
            SteadyClock::now() + std::chrono::milliseconds(lingerMillis);
        char scratch[16384];
        while (WaitSocket(fd, POLLIN, deadline)) {
            // MSG_DONTWAIT keeps a spurious readiness from blocking past the linger deadline.
            ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            break;  // the peer closed, or the connection failed
        }
    }
    close(fd);
}
