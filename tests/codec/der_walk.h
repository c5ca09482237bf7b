#pragma once

// A strict DER reader for the tests: definite, minimal lengths only, every
// constructed element filled exactly by its children, nothing left over.

#include <cstddef>
#include <string>
#include <vector>

namespace der {

struct Tlv {
    unsigned char tag = 0;
    size_t start = 0;    // offset of the tag byte
    size_t content = 0;  // offset of the first content byte
    size_t len = 0;      // content length
    size_t end() const { return content + len; }
};

// Reads the elements that exactly fill [off, end); false on any flaw.
inline bool ReadAll(const std::string& d, size_t off, size_t end, std::vector<Tlv>* out)
{
    while (off < end) {
        Tlv t;
        t.start = off;
        t.tag = static_cast<unsigned char>(d[off++]);
        if ((t.tag & 0x1F) == 0x1F || off >= end)
            return false;  // high tag numbers are not used here
        unsigned char l0 = static_cast<unsigned char>(d[off++]);
        if (l0 < 0x80) {
            t.len = l0;
        } else {
            size_t n = l0 & 0x7F;
            if (n == 0 || n > 4 || off + n > end)
                return false;  // indefinite or absurd
            if (static_cast<unsigned char>(d[off]) == 0)
                return false;  // not minimal
            for (size_t i = 0; i < n; ++i)
                t.len = (t.len << 8) | static_cast<unsigned char>(d[off++]);
            if (t.len < 0x80)
                return false;  // not minimal
        }
        t.content = off;
        if (t.len > end - off)
            return false;
        if (t.tag & 0x20) {
            std::vector<Tlv> inner;
            if (!ReadAll(d, t.content, t.end(), &inner))
                return false;
        }
        off = t.end();
        if (out != nullptr)
            out->push_back(t);
    }
    return off == end;
}

inline bool Strict(const std::string& d)
{
    std::vector<Tlv> top;
    return !d.empty() && ReadAll(d, 0, d.size(), &top) && top.size() == 1;
}

inline std::vector<Tlv> Children(const std::string& d, const Tlv& t)
{
    std::vector<Tlv> out;
    ReadAll(d, t.content, t.end(), &out);
    return out;
}

inline Tlv Top(const std::string& d)
{
    std::vector<Tlv> top;
    ReadAll(d, 0, d.size(), &top);
    return top.empty() ? Tlv() : top[0];
}

inline std::string Bytes(const std::string& d, const Tlv& t)
{
    return d.substr(t.start, t.end() - t.start);
}

// The children of SignedData in a ContentInfo { type, [0] { SignedData } }.
inline std::vector<Tlv> SignedDataFields(const std::string& d)
{
    std::vector<Tlv> ci = Children(d, Top(d));
    if (ci.size() != 2)
        return {};
    std::vector<Tlv> wrap = Children(d, ci[1]);
    if (wrap.size() != 1)
        return {};
    return Children(d, wrap[0]);
}

}  // namespace der
