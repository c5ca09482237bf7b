#pragma once

// The process-wide output code page of the text to be signed and of the
// certificate display names, and the conversions behind it.

#include <cstddef>
#include <string>

class CodePage {
public:
    // 65001 (UTF-8, text unchanged) from process start; 963 converts UTF-8 to
    // GB2312; 0 or below converts to UTF-16LE; every other value leaves the
    // text unchanged (936 included).
    static int g_nCodePage;

    static void Set(int page);
    static int Get();

    // The UTF-8 text in the current code page. GB2312 output is limited to
    // 4095 bytes: a longer or unconvertible text gives an empty result.
    // UTF-16LE keeps the low 16 bits of each code point (no surrogates) and
    // throws std::range_error on ill-formed UTF-8.
    static std::string GetTranslate(const std::string& utf8);
};

// iconv conversion of inlen bytes at in into out (zeroed first). Returns the
// number of bytes written, or -1 when the charsets are unknown or the input
// cannot be converted completely into outlen bytes.
int code_convert(char* from_charset, char* to_charset, char* in, size_t inlen, char* out,
                 size_t outlen);

// UTF-8 to GB2312 and back, through code_convert.
int u2g(char* in, int inlen, char* out, int outlen);
int g2u(char* in, size_t inlen, char* out, size_t outlen);

// UTF-8 to GBK through the C library's locale functions. Writes the bytes and
// a terminating zero into dst (dstsize bytes) and returns the count, or -1
// with a message on standard output. Leaves the process locale switched to
// "zh_CN.GBK" when it succeeds.
int utf82gbk(char* dst, const char* src, int dstsize);
