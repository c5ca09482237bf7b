#pragma once

// The URL codec of the request target.

#include <string>

class CUrl {
public:
    virtual ~CUrl() = default;
    virtual std::string EncodeUrl(std::string text) = 0;
    virtual std::string DecodeUrl(std::string text) = 0;
};

class CHttpUrl : public CUrl {
public:
    // Safe bytes (letters, digits, "*-._") are copied, a space becomes "+",
    // every other byte "%XX" with upper-case hexadecimal digits.
    std::string EncodeUrl(std::string text) override;

    // One pass up to the first zero byte: "%XX" with digits 0-9 or A-F
    // (upper case only) gives that byte, any other "%" is dropped (a "%" at
    // the very end is kept), "+" gives a space.
    std::string DecodeUrl(std::string text) override;
};

// Length of text up to its first zero byte.
std::string::size_type TextLength(const std::string& text);
