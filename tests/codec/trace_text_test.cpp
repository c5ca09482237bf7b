// Texts a page sent, as the traces show them.
#include <gtest/gtest.h>

#include <string>

#include "TraceText.h"

namespace {

// Texts up to 4096 bytes appear whole, zero bytes included. Longer ones keep the first 4096 bytes,
// then " ... (N bytes)" with the full length, for example 4097.
TEST(TraceText, LongTextsAreCutWithTheirLength)
{
    const std::string k4(4096, 'a');
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"short", "{\"id\":\"page\"}", "{\"id\":\"page\"}"},
        {"zero byte inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"exactly 4 KiB", k4, k4},
        {"one byte more", k4 + "b", k4 + " ... (4097 bytes)"},
        {"a megabyte", k4 + std::string((1u << 20) - 4096, 'c'), k4 + " ... (1048576 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(TraceText(c.text) == c.shown) << c.what << ": " << TraceText(c.text).size() << " bytes";
}

}  // namespace
