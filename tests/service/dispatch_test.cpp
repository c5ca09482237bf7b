// One request through the service loop's dispatch, with a stand-in for the
// command envelope that records what reaches it.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "HttpsServer.h"
#include "PageClient.h"
#include "Replies.h"
#include "SpliceStore.h"

namespace {

std::vector<std::string> g_received;
// Calls of the entry without the request record, checked after each test
// (the entry runs while tests capture standard output).
int g_withoutRequest = 0;

// Stores "got <text>" as the result when the text is JSON, as the envelope
// stores nothing for a text that is none; "empty" stores an empty result.
int StandInEntry(const std::string& text, int (*notify)(const std::string&), CHttpRequest* request)
{
    std::string trimmed = text.substr(0, text.find_last_not_of(' ') + 1);
    g_received.push_back(trimmed);
    if (request == nullptr)
        ++g_withoutRequest;
    if (trimmed == "empty") {
        notify("");
        return 0;
    }
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    if (reader.parse(trimmed, root))
        notify("got " + trimmed);
    return 0;
}

// Letters and digits only, so that no piece of an object is JSON by chance.
const std::string kPlainKey = "0123456789abcdefghijKLMNOPQRSTUV";

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_received.clear();
        g_withoutRequest = 0;
        g_splicemap.Clear();
        CHttpServer::LockfernNotify("");
    }
    void TearDown() override
    {
        g_splicemap.Clear();
        EXPECT_EQ(g_withoutRequest, 0) << "the entry was called without the request";
    }

    std::string Serve(const std::string& request)
    {
        std::string reply = m_server.HandleRequest(request.c_str(), StandInEntry);
        m_server.Detach();
        return reply;
    }

    struct Server : CHttpsServer {
        void Detach() { m_request.Dettach(); }
    };
    Server m_server;
};

TEST_F(Dispatch, RepliesCarryOnlyTheirOwnResult)
{
    using pageclient::Get200;
    using pageclient::Post200;
    // A request whose command stores nothing gets the empty object, also as
    // the first request of the process.
    EXPECT_EQ(Serve(pageclient::GetRequest("jsoncallback=cb&str=abc")), Get200("cb", "{}"));
    EXPECT_EQ(g_received, std::vector<std::string>{"abc"});

    // One page's command, then another page's requests that store nothing:
    // a GET whose command does not decrypt (the empty text reaches the
    // envelope), a GET without "str", a POST that is no command. None of
    // them sees the first page's result.
    EXPECT_EQ(Serve(pageclient::EncryptedGet("jQuery_1", R"({"a":1})")),
              Get200("jQuery_1", R"(got {"a":1})"));
    EXPECT_EQ(Serve(pageclient::GetRequest("jsoncallback=cb&str=" +
                                           pageclient::UrlEncode(R"({"rankey":"x"})"))),
              Get200("cb", "{}"));
    EXPECT_EQ(Serve(pageclient::GetRequest("jsoncallback=cb")), Get200("cb", "{}"));
    EXPECT_EQ(Serve(pageclient::PostRequest("not json")), Post200("{}"));
    EXPECT_EQ(g_received.size(), 5u);
    EXPECT_EQ(g_received[2], "");
    EXPECT_EQ(g_received[3], "");
    EXPECT_EQ(g_received[4], "not json");

    // POST: the body itself, no callback wrapper. A command that stores an
    // empty result answers empty.
    EXPECT_EQ(Serve(pageclient::PostRequest(R"({"b":2})")), Post200(R"(got {"b":2})"));
    EXPECT_EQ(Serve(pageclient::PostRequest("empty")), Post200(""));
    EXPECT_EQ(Serve(pageclient::EncryptedGet("cb", "empty")), Get200("cb", ""));

    // The process-wide last result is still kept.
    EXPECT_EQ(CHttpServer::m_strLockfernNotify, "");
    EXPECT_EQ(str_m_strLockfernNotify, "");
    EXPECT_EQ(Serve(pageclient::PostRequest(R"({"c":3})")), Post200(R"(got {"c":3})"));
    EXPECT_EQ(Serve(pageclient::PostRequest("not json")), Post200("{}"));
    EXPECT_EQ(CHttpServer::m_strLockfernNotify, R"(got {"c":3})");
    EXPECT_EQ(str_m_strLockfernNotify, R"(got {"c":3})");
}

TEST_F(Dispatch, BadRequestsGetThe400ReplyAndNoCommand)
{
    const std::string cases[] = {
        pageclient::GetRequest("str=abc"),                          // no callback
        pageclient::GetRequest("jsoncallback=&str=abc"),            // empty callback
        pageclient::GetRequest("bare&jsoncallback=cb"),             // query stops at "bare"
        pageclient::GetRequest("jsoncallback=a%3Cb%3E&str=abc"),    // callback "a<b>"
        pageclient::GetRequest("jsoncallback=cb%0A&str=abc"),       // a line break
        pageclient::GetRequest("jsoncallback=alert(1)//&str=abc"),
        "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",             // empty body
        "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\n\r\n{}",                     // no Content-Length
        "OPTIONS / HTTP/1.1\r\n\r\n",
        "HEAD /?jsoncallback=cb HTTP/1.1\r\n\r\n",
        "GET /?jsoncallback=cb HTTP/1.1\r\nHost: a\r\n",            // no blank line
        "GET\r\n\r\n",
        "",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",            // a TLS hello as plain text
    };
    for (const std::string& request : cases)
        EXPECT_EQ(Serve(request), pageclient::kReply400) << request;
    EXPECT_TRUE(g_received.empty());
}

TEST_F(Dispatch, ChunkedCommandRunsOnItsFinalPiece)
{
    const std::string command = R"({"interfacetype":0,"id":"chunks","data":{"pcode":7}})";
    CHttpServer::LockfernNotify("before");
    std::string object = pageclient::EncryptCommand(command, kPlainKey);
    std::vector<std::string> gets = pageclient::ChunkedGets("cb", object, "id-1", 50);
    ASSERT_GE(gets.size(), 3u);
    for (size_t i = 0; i + 1 < gets.size(); ++i) {
        // An intermediate piece reaches the envelope as it is and stores nothing.
        EXPECT_EQ(Serve(gets[i]), pageclient::Get200("cb", "{}"));
        EXPECT_EQ(g_received.back(), object.substr(i * 50, 50));
        EXPECT_TRUE(g_splicemap.Holds("id-1"));
    }
    EXPECT_EQ(Serve(gets.back()), pageclient::Get200("cb", "got " + command));
    EXPECT_EQ(g_received.back(), command);
    EXPECT_FALSE(g_splicemap.Holds("id-1"));
    EXPECT_EQ(g_splicemap.Bytes(), 0u);
}

TEST_F(Dispatch, FinalPieceWithoutCallbackIsKeptForTheNextOne)
{
    const std::string command = R"({"c":3})";
    std::string object = pageclient::EncryptCommand(command, kPlainKey);
    size_t half = object.size() / 2;
    auto piece = [&](const std::string& callback, const char* number, const std::string& text) {
        return pageclient::GetRequest((callback.empty() ? "" : "jsoncallback=" + callback + "&") +
                                      "spliceid=x&splicenum=" + number +
                                      "&str=" + pageclient::UrlEncode(text));
    };
    EXPECT_EQ(Serve(piece("cb", "1", object.substr(0, half))), pageclient::Get200("cb", "{}"));
    // Stored although answered 400, under the next number.
    EXPECT_EQ(Serve(piece("", "-1", object.substr(half, 10))), pageclient::kReply400);
    EXPECT_EQ(g_splicemap.Find("x")->size(), 2u);
    EXPECT_EQ(Serve(piece("cb", "-1", object.substr(half + 10))),
              pageclient::Get200("cb", "got " + command));
    EXPECT_FALSE(g_splicemap.Holds("x"));
}

TEST_F(Dispatch, AWholeObjectSentAsOneFinalPieceDoesNotRun)
{
    // Decrypted while parsing, then the plaintext fails to decrypt again.
    CHttpServer::LockfernNotify("before");
    std::string request = pageclient::GetRequest(
        "jsoncallback=cb&spliceid=one&splicenum=-1&str=" +
        pageclient::UrlEncode(pageclient::EncryptCommand(R"({"d":4})")));
    EXPECT_EQ(Serve(request), pageclient::Get200("cb", "{}"));
    EXPECT_EQ(g_received, std::vector<std::string>{""});
    EXPECT_FALSE(g_splicemap.Holds("one"));
}

TEST_F(Dispatch, ACommandThatLostAPieceAnswersTheEmptyObject)
{
    CHttpServer::LockfernNotify("before");
    const std::string object = pageclient::EncryptCommand(R"({"e":5})", kPlainKey);
    std::vector<std::string> gets = pageclient::ChunkedGets("cb", object, "cut", 50);
    ASSERT_GE(gets.size(), 3u);
    const std::string empty = pageclient::Get200("cb", "{}");
    struct Run {
        std::vector<std::string> replies;
        std::string received;  // what the last reply's command handed on
        bool heldAfterPush = true, wholeAfterSpoil = true, heldAtEnd = true;
        size_t bytesAtEnd = 1;
    } pushed, spoiled;
    testing::internal::CaptureStdout();

    // A command pushed out of a full store by as many new ids as it holds:
    // its later pieces start the id afresh, and their join is no command.
    pushed.replies.push_back(Serve(gets[0]));
    size_t fillersStored = 0;
    for (size_t i = 0; i < g_splicemap.Limits().maxIds; ++i)
        fillersStored += g_splicemap.Store("filler" + std::to_string(i), "1", "p") ? 1 : 0;
    pushed.heldAfterPush = g_splicemap.Holds("cut");
    for (size_t i = 1; i < gets.size(); ++i)
        pushed.replies.push_back(Serve(gets[i]));
    pushed.received = g_received.back();
    pushed.heldAtEnd = g_splicemap.Holds("cut");
    g_splicemap.Clear();

    // A command one of whose pieces does not fit in the store beside its
    // own: its final piece runs nothing, answers the empty object and frees
    // the id.
    spoiled.replies.push_back(Serve(gets[0]));
    const bool hugeStored = g_splicemap.Store("cut", "2", std::string(g_splicemap.Limits().maxBytes, 'x'));
    spoiled.wholeAfterSpoil = g_splicemap.Whole("cut");
    for (size_t i = 1; i < gets.size(); ++i)
        spoiled.replies.push_back(Serve(gets[i]));
    spoiled.received = g_received.back();
    spoiled.heldAtEnd = g_splicemap.Holds("cut");
    spoiled.bytesAtEnd = g_splicemap.Bytes();
    const std::string traces = testing::internal::GetCapturedStdout();

    EXPECT_EQ(fillersStored, g_splicemap.Limits().maxIds);
    EXPECT_FALSE(pushed.heldAfterPush);
    EXPECT_FALSE(hugeStored);
    EXPECT_FALSE(spoiled.wholeAfterSpoil);
    for (const Run* run : {&pushed, &spoiled}) {
        const char* what = run == &pushed ? "pushed out" : "spoiled";
        for (size_t i = 0; i < run->replies.size(); ++i)
            EXPECT_EQ(run->replies[i], empty) << what << ", piece " << i;
        EXPECT_EQ(run->received, "") << what;
        EXPECT_FALSE(run->heldAtEnd) << what;
    }
    EXPECT_EQ(spoiled.bytesAtEnd, 0u);
    EXPECT_NE(traces.find("chunk store full: id [cut] pushed out\n"), std::string::npos) << traces;
}

// A full store takes a new command all the same: the id that had a piece
// least recently makes room for it.
TEST_F(Dispatch, AFullStoreStillTakesANewCommand)
{
    for (size_t i = 0; i < g_splicemap.Limits().maxIds; ++i)
        ASSERT_TRUE(g_splicemap.Store("filler" + std::to_string(i), "1", "p"));
    const std::string command = R"({"f":6})";
    std::vector<std::string> gets = pageclient::ChunkedGets(
        "cb", pageclient::EncryptCommand(command, kPlainKey), "new", 50);
    std::vector<std::string> replies;
    testing::internal::CaptureStdout();
    for (const std::string& get : gets)
        replies.push_back(Serve(get));
    const std::string traces = testing::internal::GetCapturedStdout();
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        EXPECT_EQ(replies[i], pageclient::Get200("cb", "{}")) << "piece " << i;
    EXPECT_EQ(replies.back(), pageclient::Get200("cb", "got " + command));
    EXPECT_NE(traces.find("chunk store full: id [filler0] pushed out\n"), std::string::npos) << traces;
    EXPECT_EQ(traces.find("pushed out"), traces.rfind("pushed out")) << traces;
    EXPECT_FALSE(g_splicemap.Holds("new"));
    EXPECT_EQ(g_splicemap.Ids(), g_splicemap.Limits().maxIds - 1);
}

TEST_F(Dispatch, PostCarriesNoPieces)
{
    EXPECT_EQ(Serve("POST /?jsoncallback=cb&spliceid=p&splicenum=1&str=abc HTTP/1.1\r\n"
                    "Content-Length: 7\r\n\r\n{\"e\":5}"),
              pageclient::Post200(R"(got {"e":5})"));
    EXPECT_FALSE(g_splicemap.Holds("p"));
}

TEST(LockfernNotify, StoresTheResultAndItsCopy)
{
    EXPECT_EQ(CHttpServer::LockfernNotify("r1"), 0);
    EXPECT_EQ(CHttpServer::m_strLockfernNotify, "r1");
    EXPECT_EQ(str_m_strLockfernNotify, "r1");
    CHttpServer::LockfernNotify("");
}

}  // namespace
