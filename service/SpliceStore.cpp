/*
 * Holds chunked command pieces per id in an ordered map and keeps a running byte count in step
 * with every insert, replace and removal. Each id and each piece is counted with its text plus
 * entryCost. Store is the single entry point that adds data. It first drops idle ids, then makes
 * room by pushing out other ids, and may spoil an id whose pieces cannot all fit. Holds, Whole,
 * Find and Join read the held state. Erase and Clear release it.
 */
#include "SpliceStore.h"

#include <climits>
#include <cstdio>

CSpliceStore g_splicemap;

namespace {

// A page's id as one trace line: control bytes as \xNN, a long id cut.
std::string TraceName(const std::string& id)
{
    // Example: a 100-byte id prints its first 64 bytes followed by "...(100 bytes)", and a newline
    // byte prints as \x0A.
    const std::size_t kShown = 64;
    std::string out;
    for (std::size_t i = 0; i < id.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (id.size() > kShown)
        out += "...(" + std::to_string(id.size()) + " bytes)";
    return out;
}

}  // namespace

int SpliceNumber(const std::string& text)
{
    const char* p = text.c_str();
    // The accepted blanks are space and the characters from tab through carriage return, as
    // isspace counts them in the C locale.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Accumulation stops once the value passes INT_MAX+1, which keeps the long long from
        // overflowing on long digit runs. For example, "99999999999" stops growing and then clamps
        // to INT_MAX.
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

CSpliceStore::CSpliceStore(SpliceLimits limits) : m_limits(limits) {}

void CSpliceStore::DropExpired(Clock::time_point now)
{
    // The iterator is stepped past the entry before Erase removes it, because erasing invalidates
    // only the erased iterator.
    for (std::map<std::string, Entry>::iterator it = m_ids.begin(); it != m_ids.end();) {
        if (now - it->second.last >= m_limits.maxIdle) {
            std::map<std::string, Entry>::iterator gone = it++;
            Erase(gone->first);
        } else {
            ++it;
        }
    }
}

// The id itself stays in the map and its own entryCost stays counted, so a spoiled id still counts
// toward the id bound until it expires or is erased.
void CSpliceStore::Spoil(Entry& entry)
{
    for (const Pieces::value_type& piece : entry.pieces) {
        m_bytes -= Cost(piece.second);
        entry.bytes -= Cost(piece.second);
    }
    entry.pieces.clear();
    entry.whole = false;
}

bool CSpliceStore::PushOutLeastRecent(const std::string& keep)
{
    std::map<std::string, Entry>::iterator oldest = m_ids.end();
    // A linear scan over all ids. The touched counter rises strictly with every piece, so ties are
    // impossible and the smallest value is the least recent.
    for (std::map<std::string, Entry>::iterator it = m_ids.begin(); it != m_ids.end(); ++it) {
        if (it->first == keep)
            continue;
        if (oldest == m_ids.end() || it->second.touched < oldest->second.touched)
            oldest = it;
    }
    if (oldest == m_ids.end())
        return false;
    PushOut(oldest);
    return true;
}

bool CSpliceStore::PushOutLargest(const std::string& keep)
{
    std::map<std::string, Entry>::iterator largest = m_ids.end();
    for (std::map<std::string, Entry>::iterator it = m_ids.begin(); it != m_ids.end(); ++it) {
        if (it->first == keep)
            continue;
        if (largest == m_ids.end() || it->second.bytes > largest->second.bytes ||
            (it->second.bytes == largest->second.bytes &&
             it->second.touched < largest->second.touched))
            largest = it;
    }
    if (largest == m_ids.end())
        return false;
    PushOut(largest);
    return true;
}

void CSpliceStore::PushOut(std::map<std::string, Entry>::iterator it)
{
    printf("chunk store full: id [%s] pushed out\n", TraceName(it->first).c_str());
    m_bytes -= it->second.bytes;
    m_ids.erase(it);
}

bool CSpliceStore::Store(const std::string& id, const std::string& number,
                         const std::string& piece, Clock::time_point now)
{
    DropExpired(now);
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end()) {
        const size_t add = Cost(id) + Cost(piece);
        // A new id whose first piece alone exceeds the byte bound is refused before anything is
        // pushed out.
        if (m_limits.maxIds == 0 || add > m_limits.maxBytes)
            return false;
        while (m_ids.size() >= m_limits.maxIds) {
            if (!PushOutLeastRecent(id))
                return false;
        }
        // m_bytes never exceeds maxBytes, so this subtraction cannot wrap.
        while (add > m_limits.maxBytes - m_bytes) {
            if (!PushOutLargest(id))
                return false;
        }
        Entry entry;
        entry.last = now;
        entry.touched = ++m_touches;
        entry.bytes = add;
        // A new id takes its number through SpliceNumber even when the text is "-1", so its first
        // piece is then held under -1.
        entry.pieces[SpliceNumber(number)] = piece;
        m_ids.emplace(id, std::move(entry));
        m_bytes += add;
        return true;
    }
    Entry& entry = it->second;
    entry.last = now;
    entry.touched = ++m_touches;
    // A spoiled id refuses every later piece but still refreshes its idle time, which keeps it
    // from expiring while pieces keep coming.
    if (!entry.whole)
        return false;
    Pieces& pieces = entry.pieces;
    // Example: with pieces 1 and 2 held, "-1" stores the new piece as 3.
    int n = number == "-1" ? static_cast<int>(pieces.size()) + 1 : SpliceNumber(number);
    Pieces::iterator old = pieces.find(n);
    // A replaced piece's cost is subtracted before the comparison, so resending a piece of the
    // same size never counts twice.
    const size_t oldCost = old == pieces.end() ? 0 : Cost(old->second);
    const size_t cost = Cost(piece);
    // Too many pieces, or more bytes than the store holds with this id
    // alone in it: the command cannot complete.
    if ((old == pieces.end() && pieces.size() >= m_limits.maxPieces) ||
        cost > m_limits.maxBytes - (entry.bytes - oldCost)) {
        Spoil(entry);
        return false;
    }
    while (cost > m_limits.maxBytes - (m_bytes - oldCost)) {
        if (!PushOutLargest(id)) {
            Spoil(entry);
            return false;
        }
    }
    pieces[n] = piece;
    m_bytes = m_bytes - oldCost + cost;
    entry.bytes = entry.bytes - oldCost + cost;
    return true;
}

bool CSpliceStore::Holds(const std::string& id) const
{
    return m_ids.count(id) != 0;
}

bool CSpliceStore::Whole(const std::string& id) const
{
    std::map<std::string, Entry>::const_iterator it = m_ids.find(id);
    return it != m_ids.end() && it->second.whole;
}

const CSpliceStore::Pieces* CSpliceStore::Find(const std::string& id) const
{
    std::map<std::string, Entry>::const_iterator it = m_ids.find(id);
    return it == m_ids.end() ? nullptr : &it->second.pieces;
}

std::string CSpliceStore::Join(const std::string& id) const
{
    std::string joined;
    const Pieces* pieces = Find(id);
    if (pieces == nullptr)
        return joined;
    size_t size = 0;
    for (const Pieces::value_type& piece : *pieces)
        size += piece.second.size();
    // The total is summed first so that a single allocation holds the joined text.
    joined.reserve(size);
    for (const Pieces::value_type& piece : *pieces)
        joined += piece.second;
    return joined;
}

void CSpliceStore::Erase(const std::string& id)
{
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end())
        return;
    m_bytes -= it->second.bytes;
    m_ids.erase(it);
}

void CSpliceStore::Clear()
{
    m_ids.clear();
    m_bytes = 0;
}
