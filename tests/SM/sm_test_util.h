// Small helpers shared by the SM library tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace smtest {

using Bytes = std::vector<unsigned char>;

// Writes two lowercase hex digits per byte, high nibble first, so byte 0xA5 gives "a5"; n of zero
// gives an empty string.
inline std::string ToHex(const unsigned char* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

// Reads two digits at a time in base 16; the i + 1 bound drops an odd last digit, so "abc" gives
// the single byte 0xab. A pair that is not hex makes std::stoi throw.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes FromText(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Deterministic pseudo-random bytes, so that a failure can be reproduced.
class Random {
public:
    explicit Random(uint32_t seed) : gen_(seed) {}
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (auto& c : b)
            c = static_cast<unsigned char>(gen_());
        return b;
    }
    // Reduces a draw modulo n to [0, n); n of zero returns 0 rather than dividing by zero.
    size_t below(size_t n) { return n == 0 ? 0 : gen_() % n; }

private:
    std::mt19937 gen_;
};

}  // namespace smtest
