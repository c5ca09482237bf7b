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

TEST(SpliceStore, IdsAreKeptApart)
{
    CSpliceStore store;
    store.Store("a", "1", "x");
    store.Store("b", "1", "y");
    store.Store("a", "-1", "z");
    EXPECT_EQ(store.Join("a"), "xz");
    EXPECT_EQ(store.Join("b"), "y");
    EXPECT_EQ(store.Join("missing"), "");
    EXPECT_EQ(store.Ids(), 2u);
    EXPECT_EQ(store.Bytes(), (1u + 2u) + (1u + 1u));  // ids and pieces
}

TEST(SpliceStore, PiecesOverABoundAreNotStored)
{
    SpliceLimits limits;
    limits.maxIds = 2;
    limits.maxPieces = 3;
    limits.maxBytes = 40;
    CSpliceStore store(limits);

    // Ids.
    EXPECT_TRUE(store.Store("a", "1", "1"));
    EXPECT_TRUE(store.Store("b", "1", "1"));
    EXPECT_FALSE(store.Store("c", "1", "1"));
    EXPECT_FALSE(store.Holds("c"));

    // Pieces of one id: a new number is refused, a replacement is not.
    EXPECT_TRUE(store.Store("a", "2", "2"));
    EXPECT_TRUE(store.Store("a", "3", "3"));
    EXPECT_FALSE(store.Store("a", "4", "4"));
    EXPECT_FALSE(store.Store("a", "-1", "f"));
    EXPECT_TRUE(store.Store("a", "3", "three"));
    EXPECT_EQ(store.Join("a"), "12three");

    // Bytes in all: 1+1+1+5 (a) + 1+1 (b) = 10 held.
    EXPECT_EQ(store.Bytes(), 10u);
    EXPECT_FALSE(store.Store("b", "2", std::string(31, 'x')));
    EXPECT_TRUE(store.Store("b", "2", std::string(30, 'x')));
    EXPECT_EQ(store.Bytes(), 40u);
    EXPECT_FALSE(store.Store("b", "2", std::string(31, 'x')));  // replacing, still too big
    EXPECT_TRUE(store.Store("b", "2", std::string(2, 'x')));    // smaller replacement
    EXPECT_EQ(store.Bytes(), 12u);

    // Erasing frees room for a new id.
    store.Erase("a");
    EXPECT_TRUE(store.Store("c", "1", "1"));
    EXPECT_EQ(store.Bytes(), 1u + 1u + 2u + 1u + 1u);
}

TEST(SpliceStore, DefaultBoundsHoldAGoodCommand)
{
    // A command of a whole megabyte in the largest pieces one request carries.
    CSpliceStore store;
    const std::string piece(16000, 'p');
    size_t stored = 0;
    for (int i = 1; i <= 70; ++i)
        stored += store.Store("big", std::to_string(i), piece) ? 1 : 0;
    EXPECT_EQ(stored, 70u);
    EXPECT_TRUE(store.Store("big", "-1", "end"));
    EXPECT_EQ(store.Join("big").size(), 70u * 16000u + 3u);
}

TEST(SpliceStore, AnIdWithoutItsFinalPieceExpires)
{
    SpliceLimits limits;
    limits.maxAge = std::chrono::seconds(120);
    CSpliceStore store(limits);
    CSpliceStore::Clock::time_point t0 = CSpliceStore::Clock::now();

    EXPECT_TRUE(store.Store("old", "1", "a", t0));
    EXPECT_TRUE(store.Store("young", "1", "b", t0 + std::chrono::seconds(100)));
    EXPECT_TRUE(store.Store("old", "2", "c", t0 + std::chrono::seconds(119)));
    EXPECT_EQ(store.Join("old"), "ac");

    // The age counts from the first piece; any store drops what is too old.
    EXPECT_TRUE(store.Store("other", "1", "d", t0 + std::chrono::seconds(120)));
    EXPECT_FALSE(store.Holds("old"));
    EXPECT_TRUE(store.Holds("young"));
    EXPECT_EQ(store.Bytes(), 5u + 1u + 5u + 1u);

    // A final piece that comes too late starts a new id of its own.
    EXPECT_TRUE(store.Store("young", "-1", "e", t0 + std::chrono::seconds(221)));
    EXPECT_EQ(store.Join("young"), "e");
    EXPECT_EQ(store.Find("young")->begin()->first, -1);
}

}  // namespace
