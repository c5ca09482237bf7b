#pragma once

// The store of chunked command pieces: a command too long for one request
// travels as pieces of its encrypted object, kept by id until the final
// piece arrives.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

// Bounds of the chunk store. Every piece and every id counts with its text
// and entryCost bytes for the bookkeeping around it, so that the byte bound
// holds the memory the store takes whatever the length of the pieces.
struct SpliceLimits {
    static constexpr std::size_t kBytes = 8u << 20;
    static constexpr std::size_t kEntryCost = 96;

    std::size_t maxIds = 64;                     // ids held at once
    std::size_t maxBytes = kBytes;               // counted bytes held in all
    std::size_t entryCost = kEntryCost;          // counted for each piece and each id
    // Pieces held for one id: as many as the byte bound allows, so that
    // pieces of any length reach the byte bound first.
    std::size_t maxPieces = kBytes / kEntryCost;
    std::chrono::seconds maxIdle{120};           // an id is dropped after this long without a piece
};

// Pieces of chunked commands: id -> piece number -> piece text.
class CSpliceStore {
public:
    using Clock = std::chrono::steady_clock;
    using Pieces = std::map<int, std::string>;

    explicit CSpliceStore(SpliceLimits limits = SpliceLimits());

    // Stores a piece. For an id already held, "-1" numbers the piece one
    // past the count of its pieces; any other number text is read as atoi
    // reads it, and a piece with the same number is replaced. Ids that have
    // had no piece for maxIdle are dropped first.
    //
    // When the store is full, the other ids make room, each with a trace,
    // so that no page can keep another page's command out by filling the
    // store:
    // - at the id bound, the id that had a piece least recently goes first:
    //   a command whose pieces come one after another completes, and is
    //   pushed out only once every id held that had no piece since its own
    //   last one has gone before it;
    // - at the byte bound, the id that holds the most bytes goes first (of
    //   ids holding as many, the one that had a piece least recently): a
    //   large unfinished command gives way before a small one, so that
    //   large pieces for other ids, however many, do not push a smaller
    //   command out. Only an id that comes to hold all the store's bytes
    //   but the command's own and those of ids no larger than it pushes it
    //   out.
    //
    // Returns false when the piece is not stored: a new id whose piece
    // would not fit in the empty store is not taken (and pushes nothing
    // out); a piece of a held id that would not fit beside the id's own
    // pieces in an otherwise empty store, or one past the piece limit,
    // spoils the id (see Whole), and so does any piece after that.
    bool Store(const std::string& id, const std::string& number, const std::string& piece,
               Clock::time_point now = Clock::now());

    bool Holds(const std::string& id) const;

    // False when a piece of id was refused: its command is incomplete and
    // its pieces are already released. The id stays held until its final
    // piece erases it or it expires.
    bool Whole(const std::string& id) const;

    // The pieces of id joined in ascending order of number.
    std::string Join(const std::string& id) const;

    void Erase(const std::string& id);
    void Clear();

    const Pieces* Find(const std::string& id) const;
    std::size_t Ids() const { return m_ids.size(); }
    std::size_t Bytes() const { return m_bytes; }
    const SpliceLimits& Limits() const { return m_limits; }

private:
    struct Entry {
        Pieces pieces;
        Clock::time_point last;  // when the last piece came
        unsigned long long touched = 0;  // the order of the last piece among all
        std::size_t bytes = 0;  // counted bytes of the id and its pieces
        bool whole = true;
    };
    void DropExpired(Clock::time_point now);
    // Pushes out the id other than keep that had a piece least recently;
    // false when there is none.
    bool PushOutLeastRecent(const std::string& keep);
    // Pushes out the id other than keep that holds the most bytes, of those
    // the one that had a piece least recently; false when there is none.
    bool PushOutLargest(const std::string& keep);
    void PushOut(std::map<std::string, Entry>::iterator it);
    std::size_t Cost(const std::string& text) const { return text.size() + m_limits.entryCost; }
    void Spoil(Entry& entry);

    SpliceLimits m_limits;
    std::map<std::string, Entry> m_ids;
    std::size_t m_bytes = 0;
    unsigned long long m_touches = 0;
};

// The number text of a piece as atoi reads it (leading blanks, an optional
// sign, digits); values beyond int are held at INT_MIN or INT_MAX.
int SpliceNumber(const std::string& text);

extern CSpliceStore g_splicemap;
