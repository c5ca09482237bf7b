// Byte strings written as lists of numbers or as hexadecimal, for expected
// values in tests, and a count of what a text (a trace) holds.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

inline std::string Bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v)
        s += static_cast<char>(b);
    return s;
}

// The bytes as hexadecimal, two digits each, in lower case unless upper.
inline std::string HexOf(const std::string& bytes, bool upper = false)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// How many times what occurs in text, overlapping occurrences included.
inline size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
