/*
 * Implements table-driven Base64 and hex codecs, PEM armour and the UTF-8 to wide-string step that
 * the code-page translation uses. Base64 decoding looks characters up in a table built at compile
 * time, and ICodec wraps encode64 for both plain and PEM output. No state is kept between calls
 * apart from constant tables.
 */
#include "Codec.h"

#include <codecvt>
#include <locale>
#include <stdexcept>

std::string Base64::encode64(const std::string& bytes)
{
    static const char alphabet64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    std::string out;
    out.reserve(bytes.size() * 2);
    const size_t n = bytes.size();
    // Each group of three bytes gives four characters, and missing bytes count as zero with '=' in
    // place of their characters. For example "M" (0x4D) gives 0x4D>>2 = 19 'T', then (1<<4)|0 = 16
    // 'Q', so the result is "TQ==".
    for (size_t i = 0; i < n; i += 3) {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const bool has1 = i + 1 < n;
        const bool has2 = i + 2 < n;
        const unsigned b1 = has1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned b2 = has2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        out += alphabet64[b0 >> 2];
        out += alphabet64[((b0 & 3) << 4) | (b1 >> 4)];
        out += has1 ? alphabet64[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += has2 ? alphabet64[b2 & 63] : '=';
    }
    return out;
}

namespace {
// 0xFF marks every byte outside the alphabet, '=' included, so decode64 can index the table with
// any character.
struct Table64 {
    unsigned char v[256];
    constexpr Table64() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = 0xFF;
        for (int i = 0; i < 26; ++i) {
            v['A' + i] = static_cast<unsigned char>(i);
            v['a' + i] = static_cast<unsigned char>(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            v['0' + i] = static_cast<unsigned char>(52 + i);
        v[static_cast<unsigned char>('+')] = 62;
        v[static_cast<unsigned char>('/')] = 63;
    }
};
}  // namespace

std::string Base64::decode64(const std::string& text)
{
    static constexpr Table64 table64;
    auto val = [&](size_t i) -> unsigned { return table64.v[static_cast<unsigned char>(text[i])]; };

    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; i += 4) {
        const unsigned c0 = val(i);
        // A lone last character pairs with 0xFF: "T" gives (19<<2)|3 = 0x4F.
        const unsigned c1 = i + 1 < n ? val(i + 1) : 0xFF;
        // The masks keep each output in 0..255, because the 0xFF of an invalid character would
        // otherwise spill into higher bits.
        out += static_cast<char>(((c0 << 2) | ((c1 >> 4) & 3)) & 0xFF);

        unsigned c2 = 0;
        if (i + 2 < n) {
            // '=' is tested before the lookup so that padding ends decoding instead of adding 0xFF
            // bits. "TQ==" gives 'M' from the first byte and then stops here.
            if (text[i + 2] == '=')
                break;
            c2 = val(i + 2);
            out += static_cast<char>(((c1 << 4) | ((c2 >> 2) & 15)) & 0xFF);
        }
        if (i + 3 < n) {
            if (text[i + 3] == '=')
                break;
            // The last value is not masked: an invalid fourth character
            // turns the whole byte into 0xFF.
            out += static_cast<char>(((c2 << 6) | val(i + 3)) & 0xFF);
        }
    }
    return out;
}

std::string HexCode::encode(const std::string& bytes, bool upper)
{
    static const char hextableU[] = "0123456789ABCDEF";
    static const char hextableL[] = "0123456789abcdef";
    const char* table = upper ? hextableU : hextableL;

    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += table[b >> 4];
        out += table[b & 15];
    }
    return out;
}

char HexCode::hex2val(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<char>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<char>(c - 'A' + 10);
    // A non-hex character keeps its own value: decoding "g0" gives (0x67<<4)&0xFF = 0x70.
    return c;
}

std::string HexCode::decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 2);
    // The condition i + 1 < size stops before a lone final character.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const unsigned hi = static_cast<unsigned char>(hex2val(text[i]));
        const unsigned lo = static_cast<unsigned char>(hex2val(text[i + 1]));
        out += static_cast<char>(((hi << 4) | lo) & 0xFF);
    }
    return out;
}

std::string ICodec::encode(const std::string& bytes)
{
    return Base64::encode64(bytes);
}

std::string ICodec::pemencode(const std::string& data, const std::string& label)
{
    std::string text = Base64::encode64(data);
    // From the end backwards, so each position is that of the unbroken body.
    for (size_t k = text.size() / 64; k >= 1; --k)
        text.insert(k * 64, "\n");
    text.insert(0, "-----\n");
    text.insert(0, label);
    text.insert(0, "-----BEGIN ");
    if (text.back() != '\n')
        text += '\n';
    text += "-----END ";
    text += label;
    text += "-----";
    return text;
}

std::wstring ICodec::utf82unicode(const std::string& utf8)
{
    // std::wstring_convert is deprecated since C++17 but has no standard
    // replacement; its exact behaviour (std::range_error on bad input) is
    // what the code-page translation relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::wstring_convert<std::codecvt_utf8<wchar_t>, wchar_t> conv;
    // from_bytes throws std::range_error when it meets a sequence that is not valid UTF-8.
    std::wstring wide = conv.from_bytes(utf8);
    // libstdc++ drops a truncated sequence at the very end without a word;
    // treat it as ill-formed like any other.
    if (conv.converted() != utf8.size())
        throw std::range_error("wstring_convert::from_bytes");
    return wide;
#pragma GCC diagnostic pop
}
