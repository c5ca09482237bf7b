// Base64, hex and PEM codecs, and the UTF-8 to wide-character conversion.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Codec.h"
#include "test_bytes.h"

namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, EncodesTheRfc4648Vectors)
{
    for (const auto& v : kRfc4648)
        EXPECT_EQ(Base64::encode64(v.plain), v.encoded) << v.plain;
}

TEST(Base64, DecodesTheRfc4648VectorsWithAndWithoutPadding)
{
    for (const auto& v : kRfc4648) {
        std::string enc = v.encoded;
        EXPECT_EQ(Base64::decode64(enc), v.plain) << enc;
        while (!enc.empty() && enc.back() == '=')
            enc.pop_back();
        EXPECT_EQ(Base64::decode64(enc), v.plain) << enc;
    }
}

TEST(Base64, RoundTripsEveryByteValueWithoutLineBreaks)
{
    std::string all;
    for (int rep = 0; rep < 8; ++rep)
        for (int b = 0; b < 256; ++b)
            all += static_cast<char>(b);
    for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(255), all.size()}) {
        const std::string in = all.substr(0, len);
        const std::string enc = Base64::encode64(in);
        EXPECT_EQ(enc.size() % 4, 0u);
        EXPECT_EQ(enc.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(Base64::decode64(enc), in) << len;
    }
}

TEST(Base64, LenientDecoderQuirks)
{
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    } cases[] = {
        // A lone last character: its six bits followed by the bits 11.
        {"lone Z", "Z", Bytes({0x67})},
        {"lone after a group", "Zm9vZ", std::string("foo") + Bytes({0x67})},
        // The first '=' in a third or fourth place ends decoding.
        {"two encodings joined", "Zg==Zm8=", "f"},
        {"pad in fourth place", "Zm8=Zm9v", "fo"},
        // '=' in the first or second place is just an invalid character.
        {"pad in first place", "=AAA", Bytes({0xFC, 0x00, 0x00})},
        // An invalid fourth character makes the whole last byte 0xFF.
        {"invalid fourth", "AAA*", Bytes({0x00, 0x00, 0xFF})},
        // Invalid characters leak their bits into the neighbouring bytes.
        {"invalid first", "*AAA", Bytes({0xFC, 0x00, 0x00})},
        {"invalid second", "A*AA", Bytes({0x03, 0xF0, 0x00})},
        {"all invalid", "----", Bytes({0xFF, 0xFF, 0xFF})},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64::decode64(c.text), c.bytes) << c.name;
}

TEST(Base64, DoesNotSkipLineBreaksOrBlanks)
{
    const std::string clean = "Zm9vYmFy";
    for (const char* dirty : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9vYmFy\n"}) {
        const std::string out = Base64::decode64(dirty);
        EXPECT_NE(out, Base64::decode64(clean)) << dirty;
    }
    // The break becomes part of the next group instead of being dropped.
    EXPECT_EQ(Base64::decode64("Zm9v\nYmF").size(), 6u);
}

TEST(HexCode, EncodesInEitherCase)
{
    EXPECT_EQ(HexCode::encode(Bytes({0x01, 0xAB}), true), "01AB");
    EXPECT_EQ(HexCode::encode(Bytes({0x01, 0xAB}), false), "01ab");
    EXPECT_EQ(HexCode::encode(Bytes({0x00, 0xFF, 0x7F, 0x80}), true), "00FF7F80");
    EXPECT_EQ(HexCode::encode("", true), "");
    EXPECT_EQ(HexCode::encode("", false), "");
}

TEST(HexCode, DecodesLeniently)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"01ab", Bytes({0x01, 0xAB})},
        {"01AB", Bytes({0x01, 0xAB})},
        {"00ff7F80", Bytes({0x00, 0xFF, 0x7F, 0x80})},
        {"1AB", Bytes({0x1A})},  // trailing odd character ignored
        {"A", ""},
        {"", ""},
        {"zz", Bytes({0xFA})},  // 'z' counts as its own byte value 0x7A
        {"0g", Bytes({0x67})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexCode::decode(c.text), c.bytes) << c.text;
}

TEST(HexCode, NonAsciiBytesDecodeWithoutSignTrouble)
{
    // A byte above 0x7F is not a digit: it counts as its own value.
    EXPECT_EQ(HexCode::decode(Bytes({0xC8, '1'})), Bytes({0x81}));
    EXPECT_EQ(HexCode::decode(Bytes({'1', 0xC8})), Bytes({0xD8}));
}

TEST(HexCode, Hex2Val)
{
    EXPECT_EQ(HexCode::hex2val('0'), 0);
    EXPECT_EQ(HexCode::hex2val('9'), 9);
    EXPECT_EQ(HexCode::hex2val('a'), 10);
    EXPECT_EQ(HexCode::hex2val('F'), 15);
    EXPECT_EQ(HexCode::hex2val('g'), 'g');
    EXPECT_EQ(HexCode::hex2val('\0'), '\0');
}

TEST(HexCode, RoundTripsEveryByteValue)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(HexCode::decode(HexCode::encode(all, true)), all);
    EXPECT_EQ(HexCode::decode(HexCode::encode(all, false)), all);
}

TEST(ICodec, EncodeIsBase64)
{
    for (const auto& v : kRfc4648)
        EXPECT_EQ(ICodec::encode(v.plain), v.encoded);
}

TEST(ICodec, PemLineBreaking)
{
    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n";
    const std::string end = "-----END CERTIFICATE REQUEST-----";
    const std::string label = "CERTIFICATE REQUEST";

    // Empty data: the BEGIN line and its break, then the END line.
    EXPECT_EQ(ICodec::pemencode("", label), begin + end);

    // 48 bytes are exactly one 64-character line.
    const std::string d48(48, '\x5a');
    const std::string b48 = Base64::encode64(d48);
    ASSERT_EQ(b48.size(), 64u);
    EXPECT_EQ(ICodec::pemencode(d48, label), begin + b48 + "\n" + end);

    // 49 bytes: a full line and a 4-character line.
    const std::string d49(49, '\x5a');
    const std::string b49 = Base64::encode64(d49);
    ASSERT_EQ(b49.size(), 68u);
    EXPECT_EQ(ICodec::pemencode(d49, label),
              begin + b49.substr(0, 64) + "\n" + b49.substr(64) + "\n" + end);

    // 3 bytes: one short line.
    EXPECT_EQ(ICodec::pemencode("foo", label), begin + "Zm9v\n" + end);
}

TEST(ICodec, PemOfLongDataHasFullLinesAndDecodesBack)
{
    std::string data;
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>(i * 7);
    const std::string pem = ICodec::pemencode(data, "X");
    const std::string head = "-----BEGIN X-----\n";
    const std::string tail = "-----END X-----";
    ASSERT_EQ(pem.compare(0, head.size(), head), 0);
    ASSERT_EQ(pem.compare(pem.size() - tail.size(), tail.size(), tail), 0);
    const std::string body = pem.substr(head.size(), pem.size() - head.size() - tail.size());

    std::string joined;
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t nl = body.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = body.substr(pos, nl - pos);
        if (nl + 1 < body.size())
            EXPECT_EQ(line.size(), 64u);
        else
            EXPECT_LE(line.size(), 64u);
        EXPECT_FALSE(line.empty());
        joined += line;
        pos = nl + 1;
    }
    EXPECT_EQ(Base64::decode64(joined), data);
}

TEST(ICodec, Utf82UnicodeGivesOneWideCharacterPerCodePoint)
{
    EXPECT_EQ(ICodec::utf82unicode("A\xC3\xA9"), (std::wstring{L'\x41', L'\xE9'}));
    EXPECT_EQ(ICodec::utf82unicode("\xE4\xB8\xAD\xF0\x9F\x98\x80"),
              (std::wstring{wchar_t(0x4E2D), wchar_t(0x1F600)}));
    EXPECT_EQ(ICodec::utf82unicode(""), L"");
    // A byte-order mark is an ordinary character.
    EXPECT_EQ(ICodec::utf82unicode("\xEF\xBB\xBF"), std::wstring(1, wchar_t(0xFEFF)));
}

TEST(ICodec, Utf82UnicodeThrowsOnIllFormedInput)
{
    for (const char* bad : {"\xFF", "A\xC3", "\xE4\xB8", "\x80", "\xF4\x90\x80\x80"})
        EXPECT_THROW(ICodec::utf82unicode(bad), std::range_error) << testing::PrintToString(bad);
}
