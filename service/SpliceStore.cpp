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
        if (now - it->second.first >= m_limits.maxAge) {
            std::map<std::string, Entry>::iterator gone = it++;
            Erase(gone->first);
        } else {
            ++it;
        }
    }
}

bool CSpliceStore::Store(const std::string& id, const std::string& number,
                         const std::string& piece, Clock::time_point now)
{
    DropExpired(now);
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end()) {
        size_t add = id.size() + piece.size();
        if (m_ids.size() >= m_limits.maxIds || add > m_limits.maxBytes - m_bytes)
            return false;
        Entry entry;
        entry.first = now;
        entry.pieces[SpliceNumber(number)] = piece;
        m_ids.emplace(id, std::move(entry));
        m_bytes += add;
        return true;
    }
    Pieces& pieces = it->second.pieces;
    int n = number == "-1" ? static_cast<int>(pieces.size()) + 1 : SpliceNumber(number);
    Pieces::iterator old = pieces.find(n);
    size_t oldSize = old == pieces.end() ? 0 : old->second.size();
    if (old == pieces.end() && pieces.size() >= m_limits.maxPieces)
        return false;
    if (piece.size() > m_limits.maxBytes - (m_bytes - oldSize))
        return false;
    pieces[n] = piece;
    m_bytes = m_bytes - oldSize + piece.size();
    return true;
}

bool CSpliceStore::Holds(const std::string& id) const
{
    return m_ids.count(id) != 0;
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
    for (const Pieces::value_type& piece : *pieces)
        joined += piece.second;
    return joined;
}

void CSpliceStore::Erase(const std::string& id)
{
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end())
        return;
    size_t bytes = id.size();
    for (const Pieces::value_type& piece : it->second.pieces)
        bytes += piece.second.size();
    m_bytes -= bytes;
    m_ids.erase(it);
}

void CSpliceStore::Clear()
{
    m_ids.clear();
    m_bytes = 0;
}
