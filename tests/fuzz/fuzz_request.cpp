// The request side of the service: the whole-request read, parsing with URL
// decoding, decryption of "str", the chunk store and the loop's dispatch and
// replies. The first byte
// picks what the rest of the input feeds; the command envelope is replaced
// by a stand-in (the envelope has a target of its own).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "HttpRequest.h"
#include "HttpUrl.h"
#include "HttpsServer.h"
#include "OpensslInit.h"
#include "RequestReader.h"
#include "SpliceStore.h"

namespace {

struct Server : CHttpsServer {
    void Detach() { m_request.Dettach(); }
};

// Reads what the loop hands over and, for a JSON text, stores a result the
// way the envelope does.
int StandInEntry(const std::string& text, int (*notify)(const std::string&), CHttpRequest* request)
{
    if (request == nullptr)
        abort();
    request->QueryRequestPara("str");
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    bool parsed = false;
    try {
        parsed = reader.parse(text, root);
    } catch (...) {
    }
    if (parsed)
        notify(text.substr(0, 64));
    return 0;
}

void Require(bool condition)
{
    if (!condition)
        abort();
}

const std::string kGet200 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: 1\r\n\r\n";
const std::string kPost200 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string kReply400 = "HTTP/1.1 400 Bad Request\r\n\r\nError";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitOpensslProviders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    // Zero-terminated as in the receive buffer.
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    switch (mode % 5) {
    case 0: {
        // One request through the dispatch; the reply is always one of three.
        static Server server;
        std::string reply = server.HandleRequest(input.c_str(), StandInEntry);
        server.Detach();
        Require(reply == kReply400 || reply.compare(0, kGet200.size(), kGet200) == 0 ||
                reply.compare(0, kPost200.size(), kPost200) == 0);
        Require(g_splicemap.Ids() <= g_splicemap.Limits().maxIds);
        Require(g_splicemap.Bytes() <= g_splicemap.Limits().maxBytes);
        break;
    }
    case 1: {
        CHttpRequest::DecryptStr(input);
        CHttpRequest request;
        request.ParseRequestUrl(input);
        break;
    }
    case 2: {
        // Encoding then decoding gives back the text before its first zero byte.
        CHttpUrl url;
        std::string text = input.substr(0, input.find('\0'));
        Require(url.DecodeUrl(url.EncodeUrl(input)) == text);
        url.DecodeUrl(input);
        break;
    }
    case 4: {
        // The whole-request read over a connection that hands the input out
        // in pieces of the second byte's size; a small buffer, so that
        // requests over it come up often.
        if (input.empty())
            break;
        const size_t pieceLen = static_cast<unsigned char>(input[0]) % 64 + 1;
        const std::string stream = input.substr(1);
        const size_t capacity = 1024;
        std::vector<char> buffer(capacity + 1, 'x');
        size_t sent = 0;
        RequestRead got = ReadRequest(buffer.data(), capacity, [&](char* into, size_t room) -> long {
            if (sent == stream.size())
                return kReadEnded;
            size_t n = std::min({pieceLen, room, stream.size() - sent});
            memcpy(into, stream.data() + sent, n);
            sent += n;
            return static_cast<long>(n);
        });
        Require(got.length <= capacity && got.length == sent);
        Require(buffer[got.length] == '\0');
        Require(memcmp(buffer.data(), stream.data(), got.length) == 0);
        RequestProgress progress = CheckRequest(buffer.data(), got.length, capacity);
        if (got.end == ReadEnd::Complete)
            Require(progress == RequestProgress::Complete);
        if (got.end == ReadEnd::PeerEnded)
            Require(progress == RequestProgress::Incomplete && sent == stream.size());
        CheckRequest(stream.data(), stream.size(), capacity);
        break;
    }
    default: {
        // Chunk store operations: lines of "id number piece".
        static CSpliceStore store([] {
            SpliceLimits small;
            small.maxIds = 4;
            small.maxPieces = 8;
            small.maxBytes = 4096;
            return small;
        }());
        size_t pos = 0;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            std::string line = input.substr(pos, end == std::string::npos ? std::string::npos
                                                                          : end - pos);
            pos = end == std::string::npos ? input.size() : end + 1;
            size_t a = line.find(' ');
            size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
            std::string id = line.substr(0, a);
            std::string number = a == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
            std::string piece = b == std::string::npos ? "" : line.substr(b + 1);
            store.Store(id, number, piece);
            if (number == "-1" && store.Holds(id)) {
                store.Join(id);
                store.Erase(id);
            }
            Require(store.Ids() <= 4 && store.Bytes() <= 4096);
        }
        break;
    }
    }
    return 0;
}
