/*
 * Builds the 200 replies by putting fixed header blocks in front of the result, and checks a
 * callback name one character at a time against a short set of allowed characters.
 */
#include "Replies.h"

const char kReply400[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const char kNoResult[] = "{}";

namespace {

// The GET head carries an extra "code: 1" header that the POST head lacks. Apart from that, the
// two heads are the same.
const char kGet200Head[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: "
    "1\r\n\r\n";
const char kPost200Head[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '.';
}

}  // namespace

std::string ReplyGet200(const std::string& callback, const std::string& result)
{
    std::string reply = kGet200Head;
    // Reserves room for the callback, the result and the two parentheses, so the appends below fit
    // without growing the string.
    reply.reserve(reply.size() + callback.size() + result.size() + 2);
    reply += callback;
    reply += '(';
    reply += result;
    reply += ')';
    return reply;
}

std::string ReplyPost200(const std::string& result)
{
    return kPost200Head + result;
}

bool IsCallbackName(const std::string& text)
{
    // Empty text or text longer than kMaxCallbackLength is rejected before the scan. For example,
    // "cb.x$1" passes, and "cb(1)" fails at "(".
    if (text.empty() || text.size() > kMaxCallbackLength)
        return false;
    for (char c : text) {
        if (!IsNameCharacter(c))
            return false;
    }
    return true;
}
