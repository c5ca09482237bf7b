#include "HttpUrl.h"

namespace {

bool IsUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

}  // namespace

std::string::size_type TextLength(const std::string& text)
{
    std::string::size_type z = text.find('\0');
    return z == std::string::npos ? text.size() : z;
}

std::string CHttpUrl::EncodeUrl(std::string text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::string::size_type len = TextLength(text);
    out.reserve(len);
    for (std::string::size_type i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string CHttpUrl::DecodeUrl(std::string text)
{
    std::string out;
    std::string::size_type len = TextLength(text);
    out.reserve(len);
    for (std::string::size_type i = 0; i < len;) {
        char c = text[i];
        if (c == '%') {
            if (i + 1 == len) {
                out += '%';
                ++i;
            } else if (i + 2 < len && IsUpperHexDigit(text[i + 1]) &&
                       IsUpperHexDigit(text[i + 2])) {
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 3;
            } else {
                ++i;  // a stray "%" is dropped; what follows is read as usual
            }
        } else if (c == '+') {
            out += ' ';
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}
