#pragma once

// Small crypto helpers of the HTTPS transport, over byte strings held in
// std::string. Every operation reports failure by returning the empty text;
// none throws.

#include <openssl/evp.h>

#include <string>

class OpensslHelper {
public:
    // Standard Base64 with '=' padding, no line breaks; empty in, empty out.
    static std::string Base64Encode(const std::string& bytes);

    // Decodes a whole Base64 text (blanks at the very start and blanks and
    // line ends at the very end are tolerated, nothing inside). One byte is
    // dropped for every '=' counted back from the text's very last
    // character, so a line end after the padding keeps the zero bytes.
    static std::string Base64Decode(const std::string& text);

    // AES-ECB over each whole 16-byte block of data, key taken raw from the
    // first bits/8 bytes at key (bits 128, 192 or 256). A trailing partial
    // block is ignored and no padding is removed.
    static std::string AesDecrypt(const std::string& data, const char* key, int bits);

    // Pads (PKCS#7-style when pad is true, zero bytes up to a whole block
    // otherwise), then AES-ECB encrypts with the key as for AesDecrypt.
    static std::string AesEncrypt(std::string data, const char* key, int bits, bool pad);

    // Single DES in ECB mode: the key is the first 8 bytes of key (zero
    // filled, odd parity set; weak keys refused), the data padded with
    // 1 to 8 bytes of the pad length.
    static std::string DesEncrypt(std::string key, std::string data);

    // RSA public-key encryption / private-key decryption of the whole of
    // data in one operation, with an OpenSSL RSA padding mode
    // (1 = PKCS#1 v1.5).
    static std::string RsaEncrypt(EVP_PKEY* key, const std::string& data, int padding);
    static std::string RsaDecrypt(EVP_PKEY* key, const std::string& data, int padding);

    // RSA encryption of long data in pieces of the modulus size (less 11
    // with PKCS#1 v1.5 padding); the encrypted pieces are joined in order.
    static std::string _RsaEncrypt(EVP_PKEY* key, const std::string& data, int padding);

    // RsaEncrypt with the public key of a PEM certificate.
    static std::string RsaEncrypt(const std::string& certificatePem, const std::string& data,
                                  int padding);

    // MD5: 16 raw bytes, or 32 hex digits when hex is true (lower case when
    // lower is true).
    static std::string Md5Hash(const std::string& data, bool lower, bool hex);

    // SHA-1: 20 raw bytes, or 40 hex digits when hex is true (lower case when
    // lower is true). Note the order of the flags differs from Md5Hash.
    static std::string Sha1Hash(const std::string& data, bool hex, bool lower);
};
