#pragma once

// Stateless codecs over byte strings. A byte string is a std::string that
// may hold any byte, zero included; its length is always the string's length.
//
// The decoders are lenient on purpose: they accept any text and never report
// an error. Callers that need valid input check it themselves.

#include <string>

class Base64 {
public:
    // Standard Base64 (A-Z a-z 0-9 + /) with '=' padding, no line breaks.
    static std::string encode64(const std::string& bytes);

    // Decodes in groups of four, skipping nothing and rejecting nothing: a
    // character outside the alphabet takes part with the value 0xFF, a '='
    // in the third or fourth place of a group ends the decoding, a lone last
    // character gives one byte.
    static std::string decode64(const std::string& text);
};

class HexCode {
public:
    // Two digits per byte, upper or lower case.
    static std::string encode(const std::string& bytes, bool upper);

    // One byte per pair of characters; a trailing odd character is ignored
    // and a non-hex character counts with its own byte value.
    static std::string decode(const std::string& text);

    // The value of one hex digit; any other character comes back unchanged.
    static char hex2val(char c);
};

class ICodec {
public:
    // Exactly Base64::encode64.
    static std::string encode(const std::string& bytes);

    // PEM armour: "-----BEGIN <label>-----", the Base64 body in lines of 64
    // characters, "-----END <label>-----" with no line break after it.
    static std::string pemencode(const std::string& data, const std::string& label);

    // UTF-8 to one wide character per code point. Throws std::range_error on
    // ill-formed or truncated UTF-8.
    static std::wstring utf82unicode(const std::string& utf8);
};
