// Byte strings written as lists of numbers, for expected values in tests.
#pragma once

#include <initializer_list>
#include <string>

inline std::string Bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v)
        s += static_cast<char>(b);
    return s;
}
