// The process-wide code page and the GB2312, GBK and UTF-16LE conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <stdexcept>
#include <string>

#include "CodePage.h"
#include "test_bytes.h"

namespace {

const std::string kZhongWen = "\xE4\xB8\xAD\xE6\x96\x87";  // U+4E2D U+6587
// The GB2312 form the tests expect for kZhongWen: two bytes per character, so six UTF-8 bytes
// become four.
const std::string kZhongWenGb = Bytes({0xD6, 0xD0, 0xCE, 0xC4});

// Every test leaves the process-wide page as the process starts with it.
class CodePageTest : public ::testing::Test {
protected:
    // Set changes a value the whole process shares. Resetting to 65001 after each test keeps a
    // page left at 963 or 0 from making later tests convert text they expect to pass through
    // unchanged.
    void TearDown() override { CodePage::Set(65001); }
};

}  // namespace

TEST_F(CodePageTest, StartsAsUtf8AndLeavesTextUnchanged)
{
    // The accessor and the public field are both read, so the test holds whether callers use Get
    // or read g_nCodePage directly.
    EXPECT_EQ(CodePage::Get(), 65001);
    EXPECT_EQ(CodePage::g_nCodePage, 65001);
    // At 65001 GetTranslate returns its input byte for byte.
    EXPECT_EQ(CodePage::GetTranslate(kZhongWen), kZhongWen);
    // Not even checked: ill-formed text passes through.
    EXPECT_EQ(CodePage::GetTranslate("\xFF"), "\xFF");
}

TEST_F(CodePageTest, SetStoresAnyValue)
{
    // No page is rejected: zero, negatives and unknown numbers are stored and read back as given.
    // The loop ends on 65001, the same value TearDown restores.
    for (int page : {963, 936, 0, -1, 12345, 65001}) {
        CodePage::Set(page);
        EXPECT_EQ(CodePage::Get(), page);
    }
}

TEST_F(CodePageTest, OtherPagesLeaveTextUnchanged)
{
    // 936 is not the GB2312 value here; 963 is.
    for (int page : {936, 65001, 1, 950, 54936, 65000}) {
        // Only 963, and values of zero or below, change text. Every page listed here hands the
        // text back unchanged.
        CodePage::Set(page);
        EXPECT_EQ(CodePage::GetTranslate(kZhongWen), kZhongWen) << page;
        // Empty input stays empty on each of these pages.
        EXPECT_EQ(CodePage::GetTranslate(""), "") << page;
    }
}

TEST_F(CodePageTest, Gb2312)
{
    CodePage::Set(963);
    // Each case carries a name so a failing expectation reports which input went wrong.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"two Chinese characters", kZhongWen, kZhongWenGb},
        {"ASCII", "Hello, World 123", "Hello, World 123"},
        {"mixed", "A" + kZhongWen + "z", "A" + kZhongWenGb + "z"},
        {"empty", "", ""},
        {"zero byte inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        // Characters GB2312 lacks, and ill-formed UTF-8, give nothing.
        {"traditional character (GBK only)", "\xE4\xB8\x9F", ""},
        {"emoji", "ok\xF0\x9F\x98\x80", ""},
        {"ill-formed", "ab\xFF", ""},
        {"truncated", "ab\xE4\xB8", ""},
    };
    // Any character GB2312 lacks, or any ill-formed byte, empties the whole result rather than
    // giving a partial conversion. For example, "ok" followed by an emoji gives "", not "ok".
    for (const auto& c : cases)
        EXPECT_EQ(CodePage::GetTranslate(c.in), c.out) << c.name;
}

TEST_F(CodePageTest, Gb2312OutputIsLimitedTo4095Bytes)
{
    CodePage::Set(963);
    // 2047 copies of U+4E2D take 6141 UTF-8 bytes but 4094 GB2312 bytes, so one more ASCII byte
    // brings the output to exactly 4095.
    std::string zh2047;
    for (int i = 0; i < 2047; ++i)
        zh2047 += "\xE4\xB8\xAD";  // two bytes each in GB2312

    struct Case {
        const char* name;
        std::string in;
        // The limit is on the converted output, not the input: the 6142-byte Chinese input
        // converts, while 4096 ASCII bytes fail.
        size_t outlen;  // 0: empty result
    } cases[] = {
        {"4095 ASCII", std::string(4095, 'a'), 4095},
        {"4096 ASCII", std::string(4096, 'a'), 0},
        {"2047 Chinese + 1 ASCII = 4095", zh2047 + "a", 4095},
        {"2048 Chinese = 4096", zh2047 + "\xE4\xB8\xAD", 0},
        {"far too long", std::string(100000, 'a'), 0},
    };
    // One byte past 4095 empties the whole result; nothing is cut down to fit.
    for (const auto& c : cases)
        EXPECT_EQ(CodePage::GetTranslate(c.in).size(), c.outlen) << c.name;
}

TEST_F(CodePageTest, Utf16LeForZeroAndBelow)
{
    // Zero and any negative page select the UTF-16LE conversion, so 0, -1 and -65001 must all
    // behave alike.
    for (int page : {0, -1, -65001}) {
        CodePage::Set(page);
        // Each ASCII character becomes its code followed by a zero high byte.
        EXPECT_EQ(CodePage::GetTranslate("AB"), Bytes({0x41, 0x00, 0x42, 0x00})) << page;
        // U+4E2D and U+6587 come out low byte first: 2D 4E, then 87 65.
        EXPECT_EQ(CodePage::GetTranslate(kZhongWen), Bytes({0x2D, 0x4E, 0x87, 0x65})) << page;
        // Above U+FFFF only the low 16 bits are kept: no surrogate pair.
        EXPECT_EQ(CodePage::GetTranslate("\xF0\x9F\x98\x80"), Bytes({0x00, 0xF6})) << page;
        EXPECT_EQ(CodePage::GetTranslate(""), "") << page;
        // An embedded zero byte converts like any other character, to two zero bytes, so the
        // string's length rather than a terminator bounds the conversion.
        EXPECT_EQ(CodePage::GetTranslate(std::string(1, '\0')), Bytes({0x00, 0x00})) << page;
        // Unlike the GB2312 path, which returns an empty string on bad input, this path throws
        // std::range_error, both for an invalid lead byte and for a sequence cut short.
        EXPECT_THROW(CodePage::GetTranslate("\xFF"), std::range_error) << page;
        EXPECT_THROW(CodePage::GetTranslate("A\xC3"), std::range_error) << page;  // truncated
    }
}

TEST(CodeConvert, ConvertsAndCountsBytesWritten)
{
    // The array holds a terminating zero, but the length 6 passed below leaves it out of the
    // conversion.
    char in[] = "\xE4\xB8\xAD\xE6\x96\x87";
    char out[16];
    // Filling out with 'x' first lets the check after the call tell written or zeroed bytes from
    // untouched ones.
    std::memset(out, 'x', sizeof out);
    char from[] = "utf-8";
    char to[] = "gb2312";
    // The result is the count of bytes written: 6 UTF-8 bytes give 4 GB2312 bytes, and the
    // remaining 12 of the 16 are zero.
    ASSERT_EQ(code_convert(from, to, in, 6, out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), kZhongWenGb);
    // The rest of out was zeroed.
    EXPECT_EQ(std::string(out + 4, sizeof out - 4), std::string(sizeof out - 4, '\0'));
}

TEST(CodeConvert, Failures)
{
    char in[] = "\xE4\xB8\xAD\xE6\x96\x87";
    char out[16];
    char utf8[] = "utf-8";
    char gb[] = "gb2312";
    char unknown[] = "no-such-charset";
    // An unknown charset name on either side gives -1.
    EXPECT_EQ(code_convert(unknown, gb, in, 6, out, sizeof out), -1);
    EXPECT_EQ(code_convert(utf8, unknown, in, 6, out, sizeof out), -1);
    // Too little room for the whole conversion.
    EXPECT_EQ(code_convert(utf8, gb, in, 6, out, 3), -1);
    // Ill-formed input.
    char bad[] = "a\xFF";
    // An invalid byte after a valid 'a' fails the whole call with -1 rather than returning a
    // partial count.
    EXPECT_EQ(code_convert(utf8, gb, bad, 2, out, sizeof out), -1);
    // Nothing to convert writes nothing.
    EXPECT_EQ(code_convert(utf8, gb, in, 0, out, sizeof out), 0);
    // Unusable buffers are refused rather than touched.
    EXPECT_EQ(code_convert(utf8, gb, in, 6, nullptr, 16), -1);
    EXPECT_EQ(code_convert(utf8, gb, in, 6, nullptr, 0), -1);
    // A null output buffer gives -1 even with empty input, where the same empty input with a real
    // buffer returns 0.
    EXPECT_EQ(code_convert(utf8, gb, in, 0, nullptr, 0), -1);
    // u2g refuses a null output buffer the same way.
    EXPECT_EQ(u2g(in, 6, nullptr, 0), -1);
    // A null input pointer, and below a null charset name, are refused too.
    EXPECT_EQ(code_convert(utf8, gb, nullptr, 6, out, sizeof out), -1);
    EXPECT_EQ(code_convert(nullptr, gb, in, 6, out, sizeof out), -1);
}

TEST(CodeConvert, U2gAndG2u)
{
    char utf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
    char gb[16];
    // u2g converts UTF-8 to GB2312 and returns the bytes written, 4 here.
    ASSERT_EQ(u2g(utf8, 6, gb, sizeof gb), 4);
    EXPECT_EQ(std::string(gb, 4), kZhongWenGb);

    char back[16];
    // g2u reverses it: the 4 GB2312 bytes give back the 6 UTF-8 bytes.
    ASSERT_EQ(g2u(gb, 4, back, sizeof back), 6);
    EXPECT_EQ(std::string(back, 6), kZhongWen);

    char badgb[] = "\xD6";  // half a character
    // A lone GB2312 lead byte cannot complete a character, so g2u fails with -1.
    EXPECT_EQ(g2u(badgb, 1, back, sizeof back), -1);
    // A negative input length, or below a negative output size, gives -1.
    EXPECT_EQ(u2g(utf8, -1, gb, sizeof gb), -1);
    EXPECT_EQ(u2g(utf8, 6, gb, -1), -1);
}

namespace {

bool HaveChineseLocales()
{
    // Both locales must exist for the fixture to run. setlocale changes the whole process, so the
    // probe resets to "C" before returning.
    const bool ok = setlocale(LC_ALL, "zh_CN.UTF-8") != nullptr &&
                    setlocale(LC_ALL, "zh_CN.GBK") != nullptr;
    setlocale(LC_ALL, "C");
    return ok;
}

// utf82gbk switches the process locale; put it back for the other tests.
class Utf82Gbk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps every test of this fixture from running utf82gbk where the two
        // locales are missing.
        if (!HaveChineseLocales())
            GTEST_SKIP() << "locales zh_CN.UTF-8 and zh_CN.GBK are not installed "
                            "(scripts/setup.sh generates them)";
    }
    void TearDown() override { setlocale(LC_ALL, "C"); }

    // Runs utf82gbk, returning its result and what it printed.
    int Run(char* dst, const char* src, int dstsize, std::string* printed)
    {
        // utf82gbk reports its failures by printing. Capturing stdout lets each test compare the
        // exact message as well as the return value.
        testing::internal::CaptureStdout();
        const int n = utf82gbk(dst, src, dstsize);
        *printed = testing::internal::GetCapturedStdout();
        return n;
    }
};

}  // namespace

TEST_F(Utf82Gbk, ConvertsAndTerminates)
{
    char dst[16];
    // Filling with 'x' lets the check see the zero written after the four converted bytes.
    std::memset(dst, 'x', sizeof dst);
    std::string printed;
    // The count 4 leaves out the terminating zero, which lands at dst[4].
    ASSERT_EQ(Run(dst, kZhongWen.c_str(), sizeof dst, &printed), 4);
    EXPECT_EQ(std::string(dst, 5), kZhongWenGb + std::string(1, '\0'));
    // A successful conversion prints nothing.
    EXPECT_EQ(printed, "");

    // GBK holds characters that GB2312 lacks.
    ASSERT_EQ(Run(dst, "a\xE4\xB8\x9F", sizeof dst, &printed), 3);
    // The character after 'a' is the one the Gb2312 test shows GB2312 cannot encode. GBK encodes
    // it in two bytes, so the count is 3.
    EXPECT_EQ(std::string(dst, 3), Bytes({'a', 0x81, 0x47}));

    // The process locale stays switched to GBK.
    const char* now = setlocale(LC_ALL, nullptr);
    ASSERT_NE(now, nullptr);
    // setlocale with a null name only queries the current locale, which must still be zh_CN.GBK
    // after the call.
    EXPECT_EQ(std::string(now), "zh_CN.GBK");
}

TEST_F(Utf82Gbk, RoomForTheTerminatingZeroIsNeeded)
{
    char dst[16];
    std::string printed;
    // Four converted bytes plus the terminator need 5. A size of 5 succeeds, 4 fails with -1 and a
    // message, and 0 fails the same way.
    EXPECT_EQ(Run(dst, kZhongWen.c_str(), 5, &printed), 4);
    EXPECT_EQ(Run(dst, kZhongWen.c_str(), 4, &printed), -1);
    EXPECT_EQ(printed, "Dst Str memory not enough\n");
    EXPECT_EQ(Run(dst, kZhongWen.c_str(), 0, &printed), -1);
    EXPECT_EQ(printed, "Dst Str memory not enough\n");
}

TEST_F(Utf82Gbk, Failures)
{
    char dst[16];
    struct Case {
        const char* name;
        char* dst;
        const char* src;
        const char* message;
    } cases[] = {
        {"null source", dst, nullptr, "Bad Parameter\n"},
        {"null destination", nullptr, "abc", "Bad Parameter\n"},
        {"empty source", dst, "", "Can not Transfer!!!\n"},
        {"ill-formed UTF-8", dst, "a\xFF", "Can not Transfer!!!\n"},
        {"character GBK lacks", dst, "\xF0\x9F\x98\x80", "Can not Transfer!!!\n"},
    };
    for (const auto& c : cases) {
        std::string printed;
        // Each failure returns -1. Null pointers print one message; everything the conversion
        // itself rejects, an empty source included, prints another.
        EXPECT_EQ(Run(c.dst, c.src, sizeof dst, &printed), -1) << c.name;
        EXPECT_EQ(printed, c.message) << c.name;
    }
}
