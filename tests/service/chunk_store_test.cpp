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

TEST(SpliceStore, PiecesThatCannotFitAreNotStored)
{
    SpliceLimits limits = TextOnly();
    limits.maxIds = 2;
    limits.maxPieces = 3;
    limits.maxBytes = 40;
    CSpliceStore store(limits);

    // A new id whose piece the empty store could not hold is not taken and
    // pushes nothing out.
    EXPECT_TRUE(store.Store("a", "1", "1"));
    EXPECT_FALSE(store.Store("c", "1", std::string(40, 'x')));
    EXPECT_FALSE(store.Holds("c"));
    EXPECT_TRUE(store.Holds("a"));

    // Bytes in all: a replacement that fits is taken.
    EXPECT_TRUE(store.Store("b", "1", "1"));
    EXPECT_TRUE(store.Store("b", "2", std::string(36, 'x')));
    EXPECT_EQ(store.Bytes(), 40u);
    EXPECT_TRUE(store.Store("b", "2", std::string(2, 'x')));
    EXPECT_EQ(store.Bytes(), 6u);
    EXPECT_TRUE(store.Store("b", "2", std::string(36, 'x')));

    // A piece of a held id that would not fit beside the id's own pieces
    // even with every other id gone spoils the id: its pieces are released,
    // later pieces are refused, the id stays until its final piece so that
    // the command is known to be incomplete, and no other id is pushed out.
    EXPECT_FALSE(store.Store("b", "3", "yyy"));
    EXPECT_TRUE(store.Holds("a"));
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

std::string PushedOut(const std::string& id)
{
    return "chunk store full: id [" + id + "] pushed out\n";
}

// Ids whose final piece never comes fill the store; a command sent after
// them still gets its pieces kept and joined, and each id it pushes out is
// the one that had a piece least recently, named in the trace.
TEST(SpliceStore, ANewIdTakesThePlaceOfTheLeastRecentlyUsed)
{
    CSpliceStore store;
    const size_t maxIds = store.Limits().maxIds;
    ASSERT_EQ(maxIds, 64u);
    std::vector<bool> stored;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 70; ++i)
        stored.push_back(store.Store("hog" + std::to_string(i), "1", "A"));
    // A stale id that has a piece again is no longer the least recent.
    stored.push_back(store.Store("hog6", "1", "A"));
    stored.push_back(store.Store("cmd", "1", "a"));
    stored.push_back(store.Store("cmd", "2", "b"));
    stored.push_back(store.Store("cmd", "-1", "c"));
    const std::string traces = testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_TRUE(stored[i]) << i;
    EXPECT_TRUE(store.Whole("cmd"));
    EXPECT_EQ(store.Join("cmd"), "abc");
    EXPECT_EQ(store.Ids(), maxIds);
    EXPECT_EQ(traces, PushedOut("hog0") + PushedOut("hog1") + PushedOut("hog2") +
                          PushedOut("hog3") + PushedOut("hog4") + PushedOut("hog5") +
                          PushedOut("hog7"));
    EXPECT_TRUE(store.Holds("hog6"));
    EXPECT_FALSE(store.Holds("hog7"));
    EXPECT_TRUE(store.Holds("hog8"));

    // An id a page made up is traced on one line, and a long one cut.
    CSpliceStore one([] {
        SpliceLimits limits;
        limits.maxIds = 1;
        return limits;
    }());
    testing::internal::CaptureStdout();
    one.Store("a\nb\x7f", "1", "p");
    one.Store(std::string(100, 'i'), "1", "p");
    one.Store("next", "1", "p");
    const std::string named = testing::internal::GetCapturedStdout();
    EXPECT_EQ(named, PushedOut("a\\x0Ab\\x7F") + PushedOut(std::string(64, 'i') + "...(100 bytes)"));
}

// How much traffic of other ids between two pieces of one command pushes
// the command out, in a store full of stale ids: only when every id held
// beside it has had a piece since the command's last one, and then one
// more new id comes. With 64 ids that is 64 new ids, or the 63 other ids
// each with a piece again and then a new id.
TEST(SpliceStore, ACommandIsPushedOutOnlyWhenItIsTheLeastRecent)
{
    const struct {
        int renewed;  // held ids that have a piece again, oldest first
        int fresh;    // new ids after them
        bool completes;
    } cases[] = {
        {0, 3, true}, {0, 63, true}, {0, 64, false}, {0, 200, false},
        {63, 0, true}, {62, 1, true}, {63, 1, false},
    };
    for (const auto& c : cases) {
        CSpliceStore store;
        const int maxIds = static_cast<int>(store.Limits().maxIds);
        testing::internal::CaptureStdout();
        for (int i = 0; i < maxIds; ++i)
            store.Store("old" + std::to_string(i), "1", "A");
        store.Store("cmd", "1", "a");  // pushes out old0
        for (int i = 1; i <= c.renewed; ++i)
            store.Store("old" + std::to_string(i), "1", "A");
        for (int i = 0; i < c.fresh; ++i)
            store.Store("new" + std::to_string(i), "1", "A");
        store.Store("cmd", "2", "b");
        store.Store("cmd", "-1", "c");
        const std::string traces = testing::internal::GetCapturedStdout();
        const std::string what =
            std::to_string(c.renewed) + " renewed, " + std::to_string(c.fresh) + " new";
        EXPECT_EQ(store.Join("cmd") == "abc", c.completes) << what << ": " << store.Join("cmd");
        EXPECT_EQ(traces.find(PushedOut("cmd")) != std::string::npos, !c.completes) << what;
        EXPECT_EQ(store.Ids(), store.Limits().maxIds) << what;
    }
}

// A command sent while another page keeps making new ids, a few between
// each of its pieces, completes every time.
TEST(SpliceStore, ACommandAmidAStreamOfNewIdsCompletes)
{
    CSpliceStore store;
    struct Outcome {
        int refused = 0;  // pieces not stored
        bool whole = false;
        std::string joined, expected;
    } outcomes[5];
    testing::internal::CaptureStdout();
    int made = 0;
    auto flood = [&](int count) {
        for (int i = 0; i < count; ++i)
            store.Store("hog" + std::to_string(made++), "1", "A");
    };
    flood(100);
    for (int command = 0; command < 5; ++command) {
        Outcome& o = outcomes[command];
        const std::string id = "cmd" + std::to_string(command);
        for (int piece = 1; piece <= 10; ++piece) {
            flood(5);
            const std::string text = id + "/" + std::to_string(piece) + ";";
            if (!store.Store(id, piece == 10 ? "-1" : std::to_string(piece), text))
                ++o.refused;
            o.expected += text;
        }
        o.whole = store.Whole(id);
        o.joined = store.Join(id);
        store.Erase(id);
    }
    const std::string traces = testing::internal::GetCapturedStdout();
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.refused, 0) << o.expected;
        EXPECT_TRUE(o.whole) << o.expected;
        EXPECT_EQ(o.joined, o.expected);
    }
    EXPECT_EQ(traces.find("[cmd"), std::string::npos) << traces;
    EXPECT_NE(traces.find(PushedOut("hog0")), std::string::npos);
}

// The byte bound makes room by pushing out the ids that hold the most
// bytes first, of ids that hold as many the one that had a piece least
// recently, as many as it takes, but never the id the piece is for.
TEST(SpliceStore, TheByteBoundPushesOutTheLargestFirst)
{
    SpliceLimits limits = TextOnly();
    limits.maxBytes = 100;
    CSpliceStore store(limits);
    testing::internal::CaptureStdout();
    const bool stored[] = {
        store.Store("h1", "1", std::string(20, 'x')),
        store.Store("h2", "1", std::string(40, 'x')),
        store.Store("h3", "1", std::string(30, 'x')),
        // A new id: the largest, not the oldest, makes room.
        store.Store("c", "1", "aaaa"),
        store.Store("h4", "1", std::string(30, 'x')),
        // A piece of a held id: of h3 and h4, as large as each other, the
        // older goes.
        store.Store("c", "2", std::string(40, 'b')),
    };
    const size_t bytesAfter = store.Bytes();
    // A piece that would not fit even with every other id gone spoils its
    // own command and pushes nothing out.
    const bool spoiling = store.Store("c", "3", std::string(60, 'c'));
    const std::string traces = testing::internal::GetCapturedStdout();

    for (size_t i = 0; i < sizeof stored / sizeof stored[0]; ++i)
        EXPECT_TRUE(stored[i]) << i;
    EXPECT_EQ(bytesAfter, 22u + 32u + 45u);  // h1, h4, c
    EXPECT_FALSE(spoiling);
    EXPECT_FALSE(store.Whole("c"));
    EXPECT_TRUE(store.Holds("h1"));
    EXPECT_TRUE(store.Holds("h4"));
    EXPECT_EQ(traces, PushedOut("h2") + PushedOut("h3"));
}

// The largest piece one request carries: a little under 1 MiB.
const size_t kLargePiece = (1u << 20) - 64;

// A flood of the largest pieces, each for a new id, between two pieces of
// a small command: each new id pushes out an earlier one of the flood,
// never the command, however many come.
TEST(SpliceStore, AFloodOfLargePiecesForNewIdsDoesNotPushACommandOut)
{
    const std::string large(kLargePiece, 'L');
    CSpliceStore store;
    testing::internal::CaptureStdout();
    const bool first = store.Store("cmd", "1", std::string(1000, 'a'));
    for (int i = 0; i < 100; ++i)
        store.Store("big" + std::to_string(i), "1", large);
    const bool second = store.Store("cmd", "2", std::string(1000, 'b'));
    const bool third = store.Store("cmd", "-1", "c");
    const std::string traces = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(first && second && third);
    EXPECT_TRUE(store.Whole("cmd"));
    EXPECT_TRUE(store.Join("cmd") == std::string(1000, 'a') + std::string(1000, 'b') + "c")
        << store.Join("cmd").size() << " bytes joined";
    EXPECT_EQ(traces.find("[cmd]"), std::string::npos);
    EXPECT_NE(traces.find(PushedOut("big0")), std::string::npos);
    EXPECT_TRUE(store.Holds("big99"));
}

// What pushes a small command out at the byte bound: pieces of one other id
// that, with them, holds more than all the store's bytes but the command's
// own and those of the other ids no larger than it (an id exactly as large
// counts as no larger when it had a piece later). Larger ids go before it.
TEST(SpliceStore, OneIdHoldingAllButTheCommandsBytesPushesItOut)
{
    const size_t entry = SpliceLimits::kEntryCost;
    const size_t bound = SpliceLimits::kBytes;
    // The command: id "cmd" and one piece of 1000 bytes.
    const size_t command = (3 + entry) + (1000 + entry);
    struct Other {
        const char* id;  // three characters, as "cmd"
        size_t piece;
        bool beforeCommand;
    };
    const struct {
        const char* what;
        std::vector<Other> others;
        size_t grown;  // counted bytes the growing id holds in the end
        bool pushed;
        std::vector<const char*> pushedOut;
    } cases[] = {
        {"all but the command's bytes", {}, bound - command, false, {}},
        {"one byte more", {}, bound - command + 1, true, {"cmd"}},
        {"an id as large, later: one byte more than both", {{"tie", 1000, false}},
         bound - 2 * command + 1, true, {"cmd"}},
        {"an id as large, later: beside both", {{"tie", 1000, false}}, bound - 2 * command, false, {}},
        {"an id as large, earlier, goes first", {{"tie", 1000, true}}, bound - 2 * command + 1, false,
         {"tie"}},
        {"an id one byte larger goes first", {{"big", 1001, false}}, bound - command, false, {"big"}},
        {"then the command", {{"big", 1001, false}}, bound - command + 1, true, {"big", "cmd"}},
    };
    const std::string large(kLargePiece, 'L');
    for (const auto& c : cases) {
        CSpliceStore store;
        testing::internal::CaptureStdout();
        for (const Other& o : c.others) {
            if (o.beforeCommand)
                store.Store(o.id, "1", std::string(o.piece, 'o'));
        }
        store.Store("cmd", "1", std::string(1000, 'a'));
        for (const Other& o : c.others) {
            if (!o.beforeCommand)
                store.Store(o.id, "1", std::string(o.piece, 'o'));
        }
        // The growing id "x": pieces of the largest length, the last one cut
        // so that the id holds exactly what the case asks.
        size_t held = 1 + entry;
        int number = 0;
        while (c.grown - held > kLargePiece + entry) {
            store.Store("x", std::to_string(++number), large);
            held += kLargePiece + entry;
        }
        const std::string mid = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        const bool last = store.Store("x", std::to_string(++number), large.substr(0, c.grown - held - entry));
        const std::string traces = testing::internal::GetCapturedStdout();

        std::string expected;
        for (const char* id : c.pushedOut)
            expected += PushedOut(id);
        EXPECT_TRUE(mid.empty()) << c.what << ": " << mid;
        EXPECT_TRUE(last) << c.what;
        EXPECT_EQ(store.Holds("cmd"), !c.pushed) << c.what;
        EXPECT_EQ(traces, expected) << c.what;
        EXPECT_EQ(store.Find("x")->size(), static_cast<size_t>(number)) << c.what;
        EXPECT_LE(store.Bytes(), bound) << c.what;
    }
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
