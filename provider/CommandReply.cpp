#include "CommandReply.h"

// Json::FastWriter gives the compact, sorted replies that pages rely on;
// newer JsonCpp releases mark it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace command {

bool isUtf8(const std::string& bytes)
{
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        unsigned char low = 0x80;  // the range of the byte after the lead
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0)
                low = 0xA0;  // overlong below U+0800
            else if (lead == 0xED)
                high = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0)
                low = 0x90;  // overlong below U+10000
            else if (lead == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;  // a continuation byte, C0, C1 or F5..FF
        }
        if (n - i - 1 < more)
            return false;
        const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high)
            return false;
        for (size_t k = 2; k <= more; ++k) {
            const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
            if (c < 0x80 || c > 0xBF)
                return false;
        }
        i += more + 1;
    }
    return true;
}

std::string write(const Json::Value& reply)
{
    Json::FastWriter writer;
    return writer.write(reply);
}

}  // namespace command

#pragma GCC diagnostic pop
