#include "SpliceStore.h"

#include <climits>

CSpliceStore g_splicemap;

int SpliceNumber(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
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
    for (std::map<std::string, Entry>::iterator it = m_ids.begin(); it != m_ids.end();) {
        if (now - it->second.last >= m_limits.maxIdle) {
            std::map<std::string, Entry>::iterator gone = it++;
            Erase(gone->first);
        } else {
            ++it;
        }
    }
}

void CSpliceStore::Spoil(Entry& entry)
{
    for (const Pieces::value_type& piece : entry.pieces)
        m_bytes -= Cost(piece.second);
    entry.pieces.clear();
    entry.whole = false;
}

bool CSpliceStore::Store(const std::string& id, const std::string& number,
                         const std::string& piece, Clock::time_point now)
{
    DropExpired(now);
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end()) {
        size_t add = Cost(id) + Cost(piece);
        if (m_ids.size() >= m_limits.maxIds || add > m_limits.maxBytes - m_bytes)
            return false;
        Entry entry;
        entry.last = now;
        entry.pieces[SpliceNumber(number)] = piece;
        m_ids.emplace(id, std::move(entry));
        m_bytes += add;
        return true;
    }
    Entry& entry = it->second;
    entry.last = now;
    if (!entry.whole)
        return false;
    Pieces& pieces = entry.pieces;
    int n = number == "-1" ? static_cast<int>(pieces.size()) + 1 : SpliceNumber(number);
    Pieces::iterator old = pieces.find(n);
    size_t oldCost = old == pieces.end() ? 0 : Cost(old->second);
    if ((old == pieces.end() && pieces.size() >= m_limits.maxPieces) ||
        Cost(piece) > m_limits.maxBytes - (m_bytes - oldCost)) {
        Spoil(entry);
        return false;
    }
    pieces[n] = piece;
    m_bytes = m_bytes - oldCost + Cost(piece);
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
    size_t bytes = Cost(id);
    for (const Pieces::value_type& piece : it->second.pieces)
        bytes += Cost(piece.second);
    m_bytes -= bytes;
    m_ids.erase(it);
}

void CSpliceStore::Clear()
{
    m_ids.clear();
    m_bytes = 0;
}
