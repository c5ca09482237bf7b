#pragma once

// What every command handler of the command library shares: the type tests
// of request members and the writing of a reply.

#include <string>

#include <json/json.h>

namespace command {

// A member that JsonCpp's isInt accepts: an integral number within int.
inline bool isInt(const Json::Value& request, const char* key)
{
    return request.isObject() && request[key].isInt();
}

inline bool isText(const Json::Value& request, const char* key)
{
    return request.isObject() && request[key].isString();
}

inline bool isObject(const Json::Value& request, const char* key)
{
    return request.isObject() && request[key].isObject();
}

// The request's member as it came, null when absent: replies echo "pid",
// "pcode", "ccode" and "certid" this way, whatever their type.
inline Json::Value copy(const Json::Value& request, const char* key)
{
    return request.isObject() ? request[key] : Json::Value();
}

// Whether bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), and so travel in a JSON string
// unchanged. U+0000 is a character like any other.
bool isUtf8(const std::string& bytes);

// The compact one-line text of a reply, members in ascending key order,
// ending in a line feed.
std::string write(const Json::Value& reply);

}  // namespace command
