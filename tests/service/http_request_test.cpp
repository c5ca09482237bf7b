// Request parsing and the URL codec.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "HttpRequest.h"
#include "HttpUrl.h"

namespace {

struct DecodeCase {
    std::string in;
    std::string out;
};

TEST(UrlCodec, DecodesEscapesPlusAndStrayPercents)
{
    const DecodeCase cases[] = {
        {"%41%2b%2B+%", std::string("A2b+ %")},   // lower-case escape is no escape
        {"a%:b", "a:b"},                           // "%" before a non-digit is dropped
        {"%zz", "zz"},
        {"%4", "4"},                               // one character left: dropped "%"
        {"%%41", "A"},                             // the second "%" starts an escape
        {"%", "%"},
        {"%2", "2"},
        {"a+b%20c", "a b c"},
        {"%C3%A4", "\xC3\xA4"},
        {"%00x", std::string("\0x", 2)},           // an escaped zero byte is kept here
        {"", ""},
    };
    CHttpUrl url;
    for (const DecodeCase& c : cases)
        EXPECT_EQ(url.DecodeUrl(c.in), c.out) << "input " << c.in;
    // Only the text before a raw zero byte is read.
    EXPECT_EQ(url.DecodeUrl(std::string("ab\0%41", 5)), "ab");
}

TEST(UrlCodec, EncodesOutsideTheSafeSetAndRoundTrips)
{
    CHttpUrl url;
    EXPECT_EQ(url.EncodeUrl("Az09*-._ ~+/=&%"), "Az09*-._+%7E%2B%2F%3D%26%25");
    EXPECT_EQ(url.EncodeUrl("\xff\x01"), "%FF%01");
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(url.DecodeUrl(url.EncodeUrl(all)), all);
}

TEST(DecstringToInt, ReadsDigitsWithoutChecks)
{
    EXPECT_EQ(DecstringToInt("1024"), 1024);
    EXPECT_EQ(DecstringToInt(""), 0);
    EXPECT_EQ(DecstringToInt("007"), 7);
    EXPECT_EQ(DecstringToInt("-5"), -25);          // ('-' - '0') * 10 + 5
    EXPECT_EQ(DecstringToInt("1a"), 1 * 10 + 49);  // no digit check
    EXPECT_EQ(DecstringToInt("2147483648"), INT_MIN);  // 32-bit wrap, no trap
    EXPECT_EQ(DecstringToInt("4294967296"), 0);
    (void)DecstringToInt(std::string(5000, '9'));  // any length is safe
}

TEST(CHttpRequest, SplitsAPlainGet)
{
    const char text[] = "GET /?jsoncallback=cb&str=abc HTTP/1.1\r\nHost: localhost\r\n\r\n";
    CHttpRequest req;
    ASSERT_EQ(req.Attach(text), 0);
    ASSERT_EQ(m_vHeader.size(), 2u);
    EXPECT_EQ(m_vHeader[0], "GET /?jsoncallback=cb&str=abc HTTP/1.1");
    EXPECT_EQ(m_vHeader[1], "Host: localhost");
    EXPECT_EQ(req.GetRequestMethod(), "GET");
    EXPECT_EQ(req.GetTarget(), "/?jsoncallback=cb&str=abc");
    EXPECT_EQ(req.GetVersion(), "HTTP/1.1");
    EXPECT_EQ(req.GetQuery().size(), 2u);
    EXPECT_EQ(req.QueryRequestPara("jsoncallback"), "cb");
    EXPECT_EQ(req.QueryRequestPara("str"), "abc");  // no JSON: left as it came
    EXPECT_EQ(req.QueryRequestPara("spliceid"), "");
    EXPECT_FALSE(req.IsKeepAlive());
    EXPECT_EQ(req.Dettach(), 0);
    EXPECT_TRUE(m_vHeader.empty());
    EXPECT_EQ(req.GetRequestMethod(), "");
    EXPECT_TRUE(req.GetQuery().empty());
}

struct AttachCase {
    const char* text;
    int result;
    const char* method;
};

TEST(CHttpRequest, AttachResults)
{
    const AttachCase cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n", 1, ""},                  // no blank line
        {"", 1, ""},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 2, ""},                 // blank line first
        {"GET\r\n\r\n", 3, ""},                                     // no space
        {"GET /\r\nHost: a\r\n\r\n", 4, ""},                        // one space
        {"OPTIONS / HTTP/1.1\r\n\r\n", 5, "OPTIONS"},
        {"HEAD / HTTP/1.1\r\n\r\n", 5, "HEAD"},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\nbody", 5, "POST"},      // no Content-Length
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 0, "POST"},
        {"GET  HTTP/1.1\r\n\r\n", 0, "GET"},                        // empty target
        {"get / HTTP/1.1\r\n\r\n", 5, "get"},                       // exact case only
    };
    CHttpRequest req;
    for (const AttachCase& c : cases) {
        EXPECT_EQ(req.Attach(c.text), c.result) << c.text;
        EXPECT_EQ(req.GetRequestMethod(), c.method) << c.text;
        req.Dettach();
    }
}

TEST(CHttpRequest, PostBodyIsBoundedByWhatArrived)
{
    struct {
        const char* contentLength;
        const char* body;
        const char* taken;
    } cases[] = {
        {"4", "body", "body"},
        {"10", "abcd", "abcd"},        // longer than received: the 4 bytes
        {"2", "abcd", "ab"},
        {"0", "abcd", ""},
        {"-1", "abcd", "abcd"},        // below zero: everything received
        {"2147483648", "abcd", "abcd"},
        {"x", "abcd", "abcd"},         // 'x' - '0' = 72: more than received
    };
    CHttpRequest req;
    for (const auto& c : cases) {
        std::string text = std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.contentLength +
                           "\r\nHost: a\r\n\r\n" + c.body;
        ASSERT_EQ(req.Attach(text.c_str()), 0) << text;
        EXPECT_EQ(req.GetContentLength(), c.contentLength);
        EXPECT_EQ(req.GetPostContent(), c.taken) << text;
        EXPECT_TRUE(req.GetQuery().empty());  // only a GET fills the query
        req.Dettach();
    }
}

TEST(CHttpRequest, HeaderLinesAndFlags)
{
    const char text[] =
        "POST /x?jsoncallback=cb HTTP/1.1\r\nX-Content-Length: 9\r\nConnection: keep-alive\r\n"
        "Content-Length: 3\r\n\r\nabc\r\nNot-A-Header: 1\r\n\r\n";
    CHttpRequest req;
    ASSERT_EQ(req.Attach(text), 0);
    EXPECT_EQ(m_vHeader.size(), 4u);  // the body's lines are no header lines
    EXPECT_EQ(req.GetContentLength(), "3");  // a later line replaces an earlier one
    EXPECT_TRUE(req.IsKeepAlive());
    EXPECT_EQ(req.GetPostContent(), "abc");
    EXPECT_EQ(req.QueryRequestPara("jsoncallback"), "");
    EXPECT_EQ(req.GetHeaderField("Connection"), "keep-alive");
    EXPECT_EQ(req.GetHeaderField("Missing"), "");
}

// A header's value is traced up to 4 KiB, and returned whole.
TEST(CHttpRequest, ALongHeaderValueIsCutInTheTrace)
{
    const std::string value(10000, 'v');
    const std::string text = "GET / HTTP/1.1\r\nX-Long: " + value + "\r\n\r\n";
    CHttpRequest req;
    ASSERT_EQ(req.Attach(text.c_str()), 0);
    testing::internal::CaptureStdout();
    const std::string found = req.GetHeaderField("X-Long");
    const std::string traces = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(found == value) << found.size() << " bytes";
    EXPECT_EQ(traces, "CHttpRequest GetHeaderField : X-Long\nCHttpRequest return value[10000] : " +
                          value.substr(0, 4096) + " ... (10000 bytes)\n");
}

TEST(CHttpRequest, QuerySplitting)
{
    struct {
        const char* target;
        int result;
        std::map<std::string, std::string> query;
    } cases[] = {
        {"/", 0, {}},
        {"/?bare&a=1", -1, {}},                           // first pair without "=": nothing
        {"/?a=1&bare&b=2", -1, {{"a", "1"}}},             // splitting stops at the bare key
        {"/?k=1&k=2", -1, {{"k", "2"}}},
        {"/?k=a=b", -1, {{"k", "a=b"}}},
        {"/?a=1%26b%3D2", -1, {{"a", "1"}, {"b", "2"}}},  // escapes separate like plain text
        {"/?a=x%00&b=2", -1, {{"a", "x"}}},               // a decoded zero byte ends the text
        {"/?=v&a=", -1, {{"", "v"}, {"a", ""}}},
        {"/?a=1&", -1, {{"a", "1"}}},
        {"/?a=b+c%2Bd", -1, {{"a", "b c+d"}}},
        {"/?str=", -1, {{"str", ""}}},
    };
    for (const auto& c : cases) {
        CHttpRequest req;
        EXPECT_EQ(req.ParseRequestUrl(c.target), c.result) << c.target;
        EXPECT_EQ(req.GetQuery(), c.query) << c.target;
    }
}

TEST(CHttpRequest, RecordIsReusedWithoutLeftovers)
{
    CHttpRequest req;
    ASSERT_EQ(req.Attach("GET /?jsoncallback=cb&str=abc HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"),
              0);
    req.Dettach();
    // A request without a blank line leaves nothing of the one before it.
    EXPECT_EQ(req.Attach("GET /?jsoncallback=cb HTTP/1.1\r\n"), 1);
    EXPECT_EQ(req.GetRequestMethod(), "");
    EXPECT_EQ(req.QueryRequestPara("jsoncallback"), "");
    EXPECT_FALSE(req.IsKeepAlive());
    EXPECT_TRUE(m_vHeader.empty());
    // Attach without Dettach in between starts afresh as well.
    ASSERT_EQ(req.Attach("GET /?a=1 HTTP/1.1\r\n\r\n"), 0);
    ASSERT_EQ(req.Attach("GET /?b=2 HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(req.QueryRequestPara("a"), "");
    EXPECT_EQ(m_vHeader.size(), 1u);
}

}  // namespace
