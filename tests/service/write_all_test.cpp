// Writing a reply whole: pieces no larger than one write may take, partial
// writes followed by the rest, the length a size_t whatever it is, the
// count of what went when the connection takes no more, and the time the
// whole reply may take.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "SocketIo.h"

namespace {

struct Piece {
    size_t offset, count;
};

TEST(WriteAll, PartialWritesAreFollowedByTheRest)
{
    std::string reply;
    for (int i = 0; reply.size() < 100000; ++i)
        reply += std::to_string(i) + ",";
    // A peer that takes at most 1000 bytes, and only half of what it is
    // offered beyond that.
    std::string got;
    const size_t sent = WriteAll(
        reply.size(),
        [&](size_t offset, size_t count) -> long {
            size_t take = count > 1000 ? 1000 : (count + 1) / 2;
            got.append(reply, offset, take);
            return static_cast<long>(take);
        },
        4096);
    EXPECT_EQ(sent, reply.size());
    EXPECT_EQ(got, reply);
}

// Lengths past INT_MAX go in pieces that one write can take; the pieces
// cover the reply once, in order. Nothing is read here: the writer only
// records what it is handed.
TEST(WriteAll, LengthsPastIntMaxGoInPieces)
{
    const size_t size = 5ull * 1024 * 1024 * 1024 + 7;  // 5 GiB and a bit
    std::vector<Piece> pieces;
    const size_t sent = WriteAll(size, [&](size_t offset, size_t count) -> long {
        pieces.push_back({offset, count});
        return static_cast<long>(count);
    }, size);
    EXPECT_EQ(sent, size);
    size_t next = 0;
    for (const Piece& p : pieces) {
        EXPECT_EQ(p.offset, next);
        EXPECT_LE(p.count, static_cast<size_t>(INT_MAX));
        next += p.count;
    }
    EXPECT_EQ(next, size);
    EXPECT_EQ(pieces.size(), 3u);
}

TEST(WriteAll, StopsWhereTheConnectionTakesNoMore)
{
    for (long refusal : {0L, -1L}) {
        size_t calls = 0;
        const size_t sent = WriteAll(10000, [&](size_t, size_t count) -> long {
            return ++calls <= 3 ? static_cast<long>(count) : refusal;
        }, 1000);
        EXPECT_EQ(sent, 3000u);
        EXPECT_EQ(calls, 4u);
    }
    // Nothing to write: no write at all.
    size_t calls = 0;
    EXPECT_EQ(WriteAll(0, [&](size_t, size_t) -> long { return ++calls, 1; }), 0u);
    EXPECT_EQ(calls, 0u);
}

// The send bound plus the size at the floor rate, to the millisecond below;
// sizes no product can hold come out as a year, not as a wrapped number.
TEST(ReplyTime, SendBoundPlusTheSizeAtTheFloorRate)
{
    const struct {
        size_t size;
        int sendMillis;
        size_t rate;
        long long millis;
    } cases[] = {
        {0, 3000, 1 << 20, 3000},
        {1 << 20, 3000, 1 << 20, 4000},
        {(1 << 20) + (1 << 19), 3000, 1 << 20, 4500},
        {4823449, 3000, 1 << 20, 7599},  // 4.6 MB
        {999, 0, 1000, 999},
        {10, 3000, 0, 13000},  // a rate of 0 counts as 1 byte a second
        {SIZE_MAX, 3000, 1, 3000 + 365LL * 24 * 3600 * 1000},
        {SIZE_MAX, 3000, SIZE_MAX, 3000 + 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyTime(c.size, c.sendMillis, c.rate).count(), c.millis)
            << c.size << " bytes at " << c.rate << " a second";
    }
}

}  // namespace
