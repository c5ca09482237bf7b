#pragma once

// The service's replies, byte for byte, and the rule for the JSONP
// callback name that a GET reply carries.

#include <cstddef>
#include <string>

// The 400 reply: every request the service does not serve.
extern const char kReply400[];

// What a 200 reply carries when the request's own command stored no
// result: an empty object, so that a page reading a member of it meets no
// error.
extern const char kNoResult[];

// Longest callback name accepted.
constexpr std::size_t kMaxCallbackLength = 128;

// "HTTP/1.1 200 OK" with the GET headers, then callback(result).
std::string ReplyGet200(const std::string& callback, const std::string& result);

// "HTTP/1.1 200 OK" with the POST headers, then the result as it is.
std::string ReplyPost200(const std::string& result);

// Whether text names something a script can call: 1 to 128 letters,
// digits, "_", "$" and "." (what script libraries generate, such as
// jQuery's "jQuery3610_1690000000000", passes). The name is written into
// the reply as it stands, so nothing else may pass.
bool IsCallbackName(const std::string& text);
