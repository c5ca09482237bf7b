/*
 * Holds one process-wide code-page number in a plain static that Set and Get write and read with
 * no synchronisation, and converts UTF-8 text into that code page. GetTranslate branches on the
 * number: to UTF-16LE through ICodec::utf82unicode, to GB2312 through u2g and the iconv call in
 * code_convert, or returns the text as it is. utf82gbk follows a separate route through the C
 * library's locale-dependent conversions.
 */
#include "CodePage.h"

#include <iconv.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Codec.h"

int CodePage::g_nCodePage = 65001;

void CodePage::Set(int page)
{
    g_nCodePage = page;
}

int CodePage::Get()
{
    return g_nCodePage;
}

std::string CodePage::GetTranslate(const std::string& utf8)
{
    // The value is read once, so the branch test and the conversion both use the same page.
    const int page = g_nCodePage;
    if (page <= 0) {
        const std::wstring wide = ICodec::utf82unicode(utf8);
        std::string out;
        out.reserve(wide.size() * 2);
        // Each code point is written low byte first and only two bytes are kept: U+4E2D gives 0x2D
        // 0x4E, and a code point above U+FFFF loses its upper bits.
        for (wchar_t w : wide) {
            const unsigned long u = static_cast<unsigned long>(w);
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>((u >> 8) & 0xFF);
        }
        return out;
    }
    if (page == 963) {
        // Larger input could never fit the 4095 bytes anyway.
        if (utf8.size() > 0x7FFFFFFF)
            return std::string();
        char buffer[4096];
        std::memset(buffer, 0, sizeof buffer);
        // iconv reads the input without writing to it.
        const int n = u2g(const_cast<char*>(utf8.data()), static_cast<int>(utf8.size()), buffer,
                          4095);
        // Only a positive count gives output, so an empty input and a failed conversion both give
        // an empty string.
        if (n > 0)
            return std::string(buffer, static_cast<size_t>(n));
        return std::string();
    }
    return utf8;
}

int code_convert(char* from_charset, char* to_charset, char* in, size_t inlen, char* out,
                 size_t outlen)
{
    // No output buffer at all is refused even with a zero length: iconv
    // asserts on a null output pointer.
    if (from_charset == nullptr || to_charset == nullptr || (in == nullptr && inlen != 0) ||
        out == nullptr)
        return -1;
    // iconv_open takes the target charset first and the source charset second.
    iconv_t cd = iconv_open(to_charset, from_charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    // Zeroing means the output is NUL-terminated whenever the converted text is shorter than
    // outlen.
    std::memset(out, 0, outlen);
    char* pin = in;
    char* pout = out;
    size_t inleft = inlen;
    size_t outleft = outlen;
    // Any stop, including an output buffer that is too small or input that cannot be converted,
    // returns -1 and drops the count of bytes already written.
    if (iconv(cd, &pin, &inleft, &pout, &outleft) == static_cast<size_t>(-1)) {
        iconv_close(cd);
        return -1;
    }
    iconv_close(cd);
    return static_cast<int>(outlen - outleft);
}

int u2g(char* in, int inlen, char* out, int outlen)
{
    // Negative lengths are refused before the cast to size_t would turn them into huge values.
    if (inlen < 0 || outlen < 0)
        return -1;
    char from[] = "utf-8";
    char to[] = "gb2312";
    return code_convert(from, to, in, static_cast<size_t>(inlen), out, static_cast<size_t>(outlen));
}

int g2u(char* in, size_t inlen, char* out, size_t outlen)
{
    char from[] = "gb2312";
    char to[] = "utf-8";
    return code_convert(from, to, in, inlen, out, outlen);
}

int utf82gbk(char* dst, const char* src, int dstsize)
{
    if (src == nullptr || dst == nullptr) {
        puts("Bad Parameter");
        return -1;
    }
    // setlocale changes the locale of the whole process; mbstowcs then reads src as UTF-8.
    if (setlocale(LC_ALL, "zh_CN.UTF-8") == nullptr) {
        puts("Bad Parameter");
        return -1;
    }
    // A null destination only counts the wide characters, and a count of 0 means an empty source
    // is refused.
    const size_t count = mbstowcs(nullptr, src, 0);
    if (count == static_cast<size_t>(-1) || count == 0) {
        puts("Can not Transfer!!!");
        return -1;
    }
    std::vector<wchar_t> wide(count + 1, L'\0');
    mbstowcs(wide.data(), src, count);

    if (setlocale(LC_ALL, "zh_CN.GBK") == nullptr) {
        puts("Bad Parameter");
        return -1;
    }
    const size_t need = wcstombs(nullptr, wide.data(), 0);
    if (need == static_cast<size_t>(-1) || need < 1) {
        puts("Can not Transfer!!!");
        return -1;
    }
    // need must be smaller than dstsize to leave room for the terminator, so a dstsize of 5
    // accepts at most 4 bytes.
    if (dstsize < 0 || need >= static_cast<size_t>(dstsize)) {
        puts("Dst Str memory not enough");
        return -1;
    }
    wcstombs(dst, wide.data(), need);
    dst[need] = '\0';
    return static_cast<int>(need);
}
