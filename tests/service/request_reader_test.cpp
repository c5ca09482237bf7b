// Reading one whole request: when the bytes read so far are a whole
// request, and the read loop over a connection that hands them out in
// pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpRequest.h"
#include "RequestReader.h"

namespace {

struct ProgressCase {
    const char* what;
    std::string data;
    size_t capacity;
    RequestProgress progress;
};

std::string Post(const std::string& length, const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

TEST(CheckRequest, HeaderBlockThenTheBodyItNames)
{
    const std::string get = "GET /?a=1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const ProgressCase cases[] = {
        {"GET, whole", get, 1000, RequestProgress::Complete},
        {"GET, no blank line yet", get.substr(0, get.size() - 1), 1000, RequestProgress::Incomplete},
        {"nothing", "", 1000, RequestProgress::Incomplete},
        {"POST, whole", Post("4", "body"), 1000, RequestProgress::Complete},
        {"POST, body short", Post("5", "body"), 1000, RequestProgress::Incomplete},
        {"POST, more than named", Post("2", "body"), 1000, RequestProgress::Complete},
        {"POST, no body yet", Post("4", ""), 1000, RequestProgress::Incomplete},
        {"POST, zero", Post("0", ""), 1000, RequestProgress::Complete},
        {"no Content-Length", "POST / HTTP/1.1\r\n\r\n", 1000, RequestProgress::Complete},
        {"blanks around the number", Post(" 4\t", "body"), 1000, RequestProgress::Complete},
        {"not a number asks for no body", Post("4x", ""), 1000, RequestProgress::Complete},
        {"negative asks for no body", Post("-4", ""), 1000, RequestProgress::Complete},
        {"the last line counts", "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nb",
         1000, RequestProgress::Complete},
        {"exact case only", "POST / HTTP/1.1\r\ncontent-length: 9\r\n\r\n", 1000,
         RequestProgress::Complete},
        {"the body's lines are no header", Post("4", "body") + "\r\nContent-Length: 99\r\n\r\n", 1000,
         RequestProgress::Complete},
        {"a header block filling the buffer", std::string(64, 'h'), 64, RequestProgress::TooLarge},
        {"a header block one byte short of it", std::string(63, 'h'), 64,
         RequestProgress::Incomplete},
        {"a body that cannot fit", Post("1000", ""), 1000, RequestProgress::TooLarge},
        {"a body that just fits", Post(std::to_string(1000 - Post("1000", "").size()), ""), 1000,
         RequestProgress::Incomplete},
        {"a huge length", Post("99999999999999999999999999", "b"), 1000, RequestProgress::TooLarge},
    };
    for (const ProgressCase& c : cases)
        EXPECT_EQ(CheckRequest(c.data.data(), c.data.size(), c.capacity), c.progress) << c.what;
}

// A connection that hands out its bytes in the given pieces, then ends
// with the given result.
struct Script {
    std::vector<std::string> pieces;
    long end;
    size_t next = 0;
    size_t reads = 0;
    long operator()(char* into, size_t room)
    {
        ++reads;
        if (next == pieces.size())
            return end;
        std::string& piece = pieces[next];
        size_t n = std::min(room, piece.size());
        memcpy(into, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty())
            ++next;
        return static_cast<long>(n);
    }
};

TEST(ReadRequest, JoinsPiecesUntilTheRequestIsWhole)
{
    const std::string body(16385, 'b');
    const std::string request = Post(std::to_string(body.size()), body);
    std::vector<char> buffer(1 << 20);
    struct {
        const char* what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one piece", {request}},
        {"a first byte alone", {request.substr(0, 1), request.substr(1)}},
        {"records of 16 KiB", {request.substr(0, 16384), request.substr(16384)}},
        {"the header block cut", {request.substr(0, 20), request.substr(20, 40), request.substr(60)}},
    };
    for (auto& c : cases) {
        Script script{c.pieces, kReadFailed};
        RequestRead got = ReadRequest(buffer.data(), buffer.size() - 1,
                                      [&](char* into, size_t room) { return script(into, room); });
        EXPECT_EQ(got.end, ReadEnd::Complete) << c.what;
        ASSERT_EQ(got.length, request.size()) << c.what;
        EXPECT_EQ(std::string(buffer.data(), got.length), request) << c.what;
        EXPECT_EQ(buffer[got.length], '\0') << c.what;
        EXPECT_EQ(script.reads, c.pieces.size()) << c.what << ": no read after the request was whole";

        CHttpRequest parsed;
        ASSERT_EQ(parsed.Attach(buffer.data()), 0) << c.what;
        EXPECT_EQ(parsed.GetPostContent(), body) << c.what;
    }
}

TEST(ReadRequest, EndsWhenTheConnectionDoesOrTheBufferIsFull)
{
    std::vector<char> buffer(1025);
    const size_t capacity = buffer.size() - 1;
    struct {
        const char* what;
        std::vector<std::string> pieces;
        long end;
        ReadEnd expected;
        size_t length;
    } cases[] = {
        {"peer ends at once", {}, kReadEnded, ReadEnd::PeerEnded, 0},
        {"peer ends with a header cut", {"GET / HT"}, kReadEnded, ReadEnd::PeerEnded, 8},
        {"time up with a body short", {Post("10", "abcd")}, kReadTimedOut, ReadEnd::TimedOut,
         Post("10", "abcd").size()},
        {"failure", {"GET"}, kReadFailed, ReadEnd::Failed, 3},
        {"header block over the buffer", {std::string(capacity + 10, 'h')}, kReadFailed,
         ReadEnd::TooLarge, capacity},
        {"body over the buffer", {Post("2000", "x")}, kReadFailed, ReadEnd::TooLarge,
         Post("2000", "x").size()},
    };
    for (auto& c : cases) {
        Script script{c.pieces, c.end};
        RequestRead got = ReadRequest(buffer.data(), capacity,
                                      [&](char* into, size_t room) { return script(into, room); });
        EXPECT_EQ(got.end, c.expected) << c.what;
        EXPECT_EQ(got.length, c.length) << c.what;
        EXPECT_EQ(buffer[got.length], '\0') << c.what;
    }
}

}  // namespace
