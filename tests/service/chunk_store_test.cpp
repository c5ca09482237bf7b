// The store of chunked command pieces: numbering, joining and its bounds.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "SpliceStore.h"

namespace {

using Piece = std::pair<const char*, const char*>;  // number text, piece text

struct JoinCase {
    const char* what;
    std::vector<Piece> pieces;
    const char* joined;
    std::vector<int> numbers;
};

TEST(SpliceStore, NumbersAndJoinsPieces)
{
    const JoinCase cases[] = {
        {"1, 2, final", {{"1", "a"}, {"2", "b"}, {"-1", "c"}}, "abc", {1, 2, 3}},
        {"0, 1, final", {{"0", "a"}, {"1", "b"}, {"-1", "c"}}, "abc", {0, 1, 3}},
        {"2, 3, final replaces 3", {{"2", "a"}, {"3", "b"}, {"-1", "c"}}, "ac", {2, 3}},
        {"final first is -1", {{"-1", "a"}}, "a", {-1}},
        {"final first, then more", {{"-1", "a"}, {"-1", "b"}}, "ab", {-1, 2}},
        {"out of order", {{"3", "c"}, {"1", "a"}, {"2", "b"}}, "abc", {1, 2, 3}},
        {"same number replaces", {{"1", "a"}, {"1", "b"}}, "b", {1}},
        {"negative first", {{"5", "b"}, {"-7", "a"}}, "ab", {-7, 5}},
        {"atoi forms", {{" 4", "d"}, {"+2", "b"}, {"x", "z"}, {"3y", "c"}}, "zbcd", {0, 2, 3, 4}},
        {"huge numbers are held", {{"99999999999", "b"}, {"-99999999999", "a"}}, "ab",
         {INT_MIN, INT_MAX}},
    };
    for (const JoinCase& c : cases) {
        CSpliceStore store;
        for (const Piece& p : c.pieces)
            EXPECT_TRUE(store.Store("id", p.first, p.second)) << c.what;
        ASSERT_TRUE(store.Holds("id")) << c.what;
        EXPECT_EQ(store.Join("id"), c.joined) << c.what;
        std::vector<int> numbers;
        for (const auto& piece : *store.Find("id"))
            numbers.push_back(piece.first);
        EXPECT_EQ(numbers, c.numbers) << c.what;
        store.Erase("id");
        EXPECT_FALSE(store.Holds("id"));
        EXPECT_EQ(store.Bytes(), 0u) << c.what;
    }
}

// Byte counts in these tests leave the bookkeeping out unless they test it.
SpliceLimits TextOnly()
{
    SpliceLimits limits;
    limits.entryCost = 0;
    return limits;
}

TEST(SpliceStore, IdsAreKeptApart)
{
    CSpliceStore store(TextOnly());
    store.Store("a", "1", "x");
    store.Store("b", "1", "y");
    store.Store("a", "-1", "z");
    EXPECT_EQ(store.Join("a"), "xz");
    EXPECT_EQ(store.Join("b"), "y");
    EXPECT_EQ(store.Join("missing"), "");
    EXPECT_EQ(store.Ids(), 2u);
    EXPECT_EQ(store.Bytes(), (1u + 2u) + (1u + 1u));  // ids and pieces
}

TEST(SpliceStore, BookkeepingCountsForEachIdAndPiece)
{
    CSpliceStore store;
    const size_t cost = SpliceLimits::kEntryCost;
    store.Store("a", "1", "xy");
    store.Store("a", "2", "z");
    EXPECT_EQ(store.Bytes(), (1 + cost) + (2 + cost) + (1 + cost));
    store.Store("a", "2", "zzz");  // a replacement counts once
    EXPECT_EQ(store.Bytes(), (1 + cost) + (2 + cost) + (3 + cost));
    store.Erase("a");
    EXPECT_EQ(store.Bytes(), 0u);
}

TEST(SpliceStore, PiecesOverABoundAreNotStored)
{
    SpliceLimits limits = TextOnly();
    limits.maxIds = 2;
    limits.maxPieces = 3;
    limits.maxBytes = 40;
    CSpliceStore store(limits);

    // Ids: a new id over a bound is not taken at all.
    EXPECT_TRUE(store.Store("a", "1", "1"));
    EXPECT_TRUE(store.Store("b", "1", "1"));
    EXPECT_FALSE(store.Store("c", "1", "1"));
    EXPECT_FALSE(store.Holds("c"));

    // Bytes in all: a replacement that fits is taken.
    EXPECT_TRUE(store.Store("b", "2", std::string(36, 'x')));
    EXPECT_EQ(store.Bytes(), 40u);
    EXPECT_TRUE(store.Store("b", "2", std::string(2, 'x')));
    EXPECT_EQ(store.Bytes(), 6u);
    EXPECT_TRUE(store.Store("b", "2", std::string(36, 'x')));

    // A piece of a held id over a bound spoils the id: its pieces are
    // released, later pieces are refused, and the id stays until its final
    // piece so that the command is known to be incomplete.
    EXPECT_FALSE(store.Store("b", "3", "y"));
    EXPECT_TRUE(store.Holds("b"));
    EXPECT_FALSE(store.Whole("b"));
    EXPECT_EQ(store.Join("b"), "");
    EXPECT_EQ(store.Bytes(), 2u + 1u);  // "a" and its piece, "b" itself
    EXPECT_FALSE(store.Store("b", "4", "z"));
    EXPECT_FALSE(store.Store("b", "-1", "z"));
    store.Erase("b");
    EXPECT_EQ(store.Bytes(), 2u);

    // Pieces of one id: the piece limit spoils the id the same way.
    EXPECT_TRUE(store.Store("a", "2", "2"));
    EXPECT_TRUE(store.Store("a", "3", "3"));
    EXPECT_TRUE(store.Store("a", "3", "three"));  // a replacement is no new piece
    EXPECT_TRUE(store.Whole("a"));
    EXPECT_EQ(store.Join("a"), "12three");
    EXPECT_FALSE(store.Store("a", "-1", "f"));
    EXPECT_FALSE(store.Whole("a"));
    EXPECT_FALSE(store.Whole("missing"));

    // Erasing frees room for a new id.
    store.Erase("a");
    EXPECT_EQ(store.Bytes(), 0u);
    EXPECT_TRUE(store.Store("c", "1", "1"));
}

TEST(SpliceStore, DefaultBoundsHoldPiecesOfAnyLength)
{
    // The piece limit follows from the byte bound: whatever the pieces'
    // length, the store holds them until the bytes are used up.
    struct {
        size_t pieceLen;
        size_t pieces;
    } cases[] = {
        {16000, 70},     // a megabyte in the largest pieces one record carries
        {2048, 700},     // a megabyte and more in 2 KiB pieces
        {1, 20000},      // many tiny pieces
    };
    for (const auto& c : cases) {
        CSpliceStore store;
        const std::string piece(c.pieceLen, 'p');
        size_t stored = 0;
        for (size_t i = 1; i <= c.pieces; ++i)
            stored += store.Store("big", std::to_string(i), piece) ? 1 : 0;
        EXPECT_EQ(stored, c.pieces) << c.pieceLen;
        EXPECT_TRUE(store.Store("big", "-1", "end"));
        EXPECT_TRUE(store.Whole("big"));
        EXPECT_EQ(store.Join("big").size(), c.pieces * c.pieceLen + 3u);
    }

    // Up to the byte bound in pieces of 2 KiB: every counted byte is used,
    // the next piece spoils the id.
    CSpliceStore store;
    const std::string piece(2048, 'p');
    size_t cost = piece.size() + SpliceLimits::kEntryCost;
    size_t fit = (SpliceLimits::kBytes - (3 + SpliceLimits::kEntryCost)) / cost;
    for (size_t i = 1; i <= fit; ++i)
        ASSERT_TRUE(store.Store("big", std::to_string(i), piece)) << i;
    EXPECT_FALSE(store.Store("big", std::to_string(fit + 1), piece));
    EXPECT_FALSE(store.Whole("big"));
}

TEST(SpliceStore, AnIdWithoutPiecesForAWhileExpires)
{
    SpliceLimits limits = TextOnly();
    limits.maxIdle = std::chrono::seconds(120);
    CSpliceStore store(limits);
    CSpliceStore::Clock::time_point t0 = CSpliceStore::Clock::now();
    auto at = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };

    EXPECT_TRUE(store.Store("slow", "1", "a", at(0)));
    EXPECT_TRUE(store.Store("idle", "1", "b", at(10)));
    // A long command keeps its id as long as pieces keep coming.
    for (int t = 100; t <= 400; t += 100)
        EXPECT_TRUE(store.Store("slow", std::to_string(t), "c", at(t)));
    EXPECT_TRUE(store.Holds("slow"));
    EXPECT_FALSE(store.Holds("idle"));  // dropped by any store once idle too long
    EXPECT_EQ(store.Join("slow"), "acccc");

    // Idle for exactly the bound: dropped.
    EXPECT_TRUE(store.Store("other", "1", "d", at(520)));
    EXPECT_FALSE(store.Holds("slow"));
    EXPECT_EQ(store.Bytes(), 5u + 1u);

    // A final piece that comes too late starts a new id of its own.
    EXPECT_TRUE(store.Store("slow", "-1", "e", at(521)));
    EXPECT_EQ(store.Join("slow"), "e");
    EXPECT_EQ(store.Find("slow")->begin()->first, -1);
}

}  // namespace
