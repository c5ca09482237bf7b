#pragma once

// The encrypted command parameter: a GET carries its command in "str" as
// the object {"rankey","datab","datac"}, which is checked and decrypted
// here.

#include <string>

// The 32 bytes that the page and the service share to form the data key
// of an encrypted command (XORed with the first 32 bytes of "rankey").
extern const unsigned char magicC[32];

// Verifies and decrypts one encrypted command object
// {"rankey","datab","datac"}.
class CHttpRequestAuthenticaor {
public:
    CHttpRequestAuthenticaor();
    ~CHttpRequestAuthenticaor();

    // rankey as sent; datab and datac as their Base64 texts.
    void InitAuthenticaor(const std::string& rankey, std::string datab, const std::string& datac);

    // 0: plaintext holds the command; 1: rankey is empty; 2: the check
    // failed. plaintext is emptied first and stays empty on failure.
    int Decrypt(std::string& plaintext);

    void ResetAuthenticaor();

private:
    std::string m_rankey;
    std::string m_datab;   // decoded check block
    std::string m_datac;   // decoded command ciphertext
    std::string m_checkKey;
    unsigned char m_dataKey[32];
    bool m_keysFormed;
};

// Parses text as an encrypted command object and decrypts it. -1: the text
// is no JSON (strict: no comments, the root an object or array); 0: plain
// holds the command; any other value: it did not decrypt, plain is empty.
int DecryptCommandObject(const std::string& text, std::string& plain);
