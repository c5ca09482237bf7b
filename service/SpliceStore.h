#pragma once

// The store of chunked command pieces: a command too long for one request
// travels as pieces of its encrypted object, kept by id until the final
// piece arrives.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

// Bounds of the chunk store.
struct SpliceLimits {
    std::size_t maxIds = 64;            // ids held at once
    std::size_t maxPieces = 256;        // pieces held for one id
    std::size_t maxBytes = 8u << 20;    // bytes of ids and pieces held in all
    std::chrono::seconds maxAge{120};   // an id is dropped this long after its first piece
};

// Pieces of chunked commands: id -> piece number -> piece text.
class CSpliceStore {
public:
    using Clock = std::chrono::steady_clock;
    using Pieces = std::map<int, std::string>;

    explicit CSpliceStore(SpliceLimits limits = SpliceLimits());

    // Stores a piece. For an id already held, "-1" numbers the piece one
    // past the count of its pieces; any other number text is read as atoi
    // reads it, and a piece with the same number is replaced. Ids older
    // than maxAge are dropped first. Returns false when the piece would
    // pass a bound; it is then not stored.
    bool Store(const std::string& id, const std::string& number, const std::string& piece,
               Clock::time_point now = Clock::now());

    bool Holds(const std::string& id) const;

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
        Clock::time_point first;
    };
    void DropExpired(Clock::time_point now);

    SpliceLimits m_limits;
    std::map<std::string, Entry> m_ids;
    std::size_t m_bytes = 0;
};

// The number text of a piece as atoi reads it (leading blanks, an optional
// sign, digits); values beyond int are held at INT_MIN or INT_MAX.
int SpliceNumber(const std::string& text);

extern CSpliceStore g_splicemap;
