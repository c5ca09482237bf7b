/*
 * Decides from the bytes read so far whether a request is whole, and keeps calling the supplied
 * read until it is whole, cannot fit, or stops. After every successful read, CheckRequest runs
 * again over the whole buffer: it finds the blank line, takes the Content-Length value and
 * compares header plus body with what has arrived. ReadRequest keeps the running length and always
 * ends the text with a zero byte at that length.
 */
#include "RequestReader.h"

#include <cstring>

namespace {

const char kContentLength[] = "Content-Length: ";

// Where the first "\r\n\r\n" starts, or null.
const char* FindBlankLine(const char* data, std::size_t len)
{
    // The bound i + 4 <= len keeps memcmp within the len bytes. With fewer than four bytes there
    // is no blank line, and the result is null.
    for (std::size_t i = 0; i + 4 <= len; ++i) {
        if (data[i] == '\r' && memcmp(data + i, "\r\n\r\n", 4) == 0)
            return data + i;
    }
    return nullptr;
}

// The text after "Content-Length: " on the last header line that holds it,
// as [first, last); false when no line does.
bool ContentLengthText(const char* data, const char* blank, const char*& first, const char*& last)
{
    bool found = false;
    for (const char* p = data; p < blank;) {
        const char* eol = p;
        // blank points at "\r\n\r\n", so every line walk stops there at the latest and never runs
        // past the header block.
        while (!(eol[0] == '\r' && eol[1] == '\n'))
            ++eol;  // the blank line stops the walk at the latest
        // An empty line means the walk has reached the blank line itself.
        if (eol == p)
            break;
        std::size_t n = static_cast<std::size_t>(eol - p);
        const std::size_t keyLen = sizeof kContentLength - 1;
        // The key may match anywhere in a line, not only at its start. A later line that matches
        // overwrites first and last, so the last line holding the key wins.
        for (std::size_t i = 0; i + keyLen <= n; ++i) {
            if (memcmp(p + i, kContentLength, keyLen) == 0) {
                first = p + i + keyLen;
                last = eol;
                found = true;
                break;
            }
        }
        p = eol + 2;
    }
    return found;
}

// A plain decimal number between optional blanks, held at limit + 1 when
// larger; 0 for anything else.
std::size_t BodyLength(const char* first, const char* last, std::size_t limit)
{
    while (first < last && (*first == ' ' || *first == '\t'))
        ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
        --last;
    if (first == last)
        return 0;
    std::size_t value = 0;
    for (const char* p = first; p < last; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        // Once value passes limit, further digits are not added, so the value cannot overflow.
        // With limit 100, "99999" goes 9, 99, 999 and then stops, and the function returns 101.
        if (value <= limit)
            value = value * 10 + static_cast<std::size_t>(*p - '0');
    }
    return value <= limit ? value : limit + 1;
}

}  // namespace

RequestProgress CheckRequest(const char* data, std::size_t len, std::size_t capacity)
{
    const char* blank = FindBlankLine(data, len);
    // No blank line in a full buffer means the header block alone cannot fit.
    if (blank == nullptr)
        return len >= capacity ? RequestProgress::TooLarge : RequestProgress::Incomplete;
    std::size_t header = static_cast<std::size_t>(blank - data) + 4;
    const char* first = nullptr;
    const char* last = nullptr;
    std::size_t body = ContentLengthText(data, blank, first, last) ? BodyLength(first, last, capacity)
                                                                   : 0;
    // header is at most len, which is at most capacity, so the subtraction cannot wrap. With
    // capacity 100 and a 40-byte header, a body of 60 fits exactly and 61 is too large.
    if (body > capacity - header)
        return RequestProgress::TooLarge;
    return len >= header + body ? RequestProgress::Complete : RequestProgress::Incomplete;
}

RequestRead ReadRequest(char* buffer, std::size_t capacity, const ReadFn& read)
{
    RequestRead got{0, ReadEnd::Failed};
    for (;;) {
        // A full buffer ends the loop before read is handed zero room.
        if (got.length >= capacity) {
            got.end = ReadEnd::TooLarge;
            break;
        }
        long r = read(buffer + got.length, capacity - got.length);
        if (r > 0) {
            got.length += static_cast<std::size_t>(r);
            RequestProgress progress = CheckRequest(buffer, got.length, capacity);
            if (progress == RequestProgress::Complete) {
                got.end = ReadEnd::Complete;
                break;
            }
            if (progress == RequestProgress::TooLarge) {
                got.end = ReadEnd::TooLarge;
                break;
            }
            continue;
        }
        // Zero and the two named negatives map to their ends. Any other result that is not
        // positive counts as Failed.
        got.end = r == kReadEnded ? ReadEnd::PeerEnded
                                  : r == kReadTimedOut ? ReadEnd::TimedOut : ReadEnd::Failed;
        break;
    }
    // buffer holds capacity + 1 bytes, so this zero byte stays in bounds even when length equals
    // capacity.
    buffer[got.length] = '\0';
    return got;
}
