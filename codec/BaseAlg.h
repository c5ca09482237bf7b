#pragma once

// A string-in, string-out interface to the system's algorithms: symmetric
// encryption, RSA and SM2 encryption, digests, RSA and SM2 signatures and
// HMAC, each chosen by a small number. Inputs and results are raw byte
// strings; nothing is Base64- or hex-encoded on the way out. A failure gives
// the empty string (or false / 0) and prints nothing, except hmac_it and
// verify_it, which name the failing step on standard output.
//
// Algorithm numbers (alg):
//   0 AES-128   1 AES-256   2 triple DES (three keys, EDE)   3 SM4
//   4 RC4 (any mode)   5 DES          -> vl_encrypt, vl_decrypt
//   6, 7 RSA   9 SM2                  -> vl_encrypt2, vl_decrypt2, vl_sign, vl_verify
//   8 and anything else: nothing
// Mode numbers of the symmetric algorithms: 0 ECB, 1 CBC, 2 CFB (128-bit
// feedback for AES and SM4, 64-bit for DES and triple DES), 3 OFB.
// Hash numbers (index of G_HashFun): 0 MD5, 1 SHA-1, 2 SHA-224, 3 SHA-256,
// 4 SHA-384, 5 SHA-512, 6 SM3.
//
// Keys:
//   symmetric        raw bytes, at least the cipher's key length (16 for
//                    AES-128, SM4 and RC4, 32 for AES-256, 24 for triple DES,
//                    8 for DES); only the first key-length bytes are used
//   symmetric IV     raw bytes, at least the cipher's IV length (16, or 8 for
//                    DES and triple DES); empty selects the built-in IV
//   RSA              DER: PKCS#1 RSAPublicKey to encrypt and verify, PKCS#1
//                    RSAPrivateKey to decrypt, any private key form OpenSSL
//                    reads automatically to sign
//   SM2 public       hex text "X|Y" or "X,Y" (X and Y of equal length); the
//                    X-then-Y concatenation is accepted by vl_encrypt2 and
//                    vl_verify; SM2Verify also takes Base64 of a DER
//                    certificate
//   SM2 private      the private number d as hex text
// Hex texts must consist of hex digits only.

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace velmora {
namespace alg {

typedef unsigned char byte;

// Digest constructors indexed by the hash number (SM3 is the SM library's).
typedef const EVP_MD* (*HashFun)(void);
extern const HashFun G_HashFun[7];

// Registers OpenSSL's algorithms (with the legacy provider that RC4 and DES
// need) and creates the SM object identifiers. Always 0.
int init();

// Encrypts data with PKCS#7 block padding always on (ECB and CBC output
// grows to the next whole block; so does every SM4 mode, whose records work
// in whole blocks). padding is not used.
std::string vl_encrypt(std::string data, int alg, std::string key, int mode, std::string iv,
                       int padding);

// Decrypts data; padding 0 keeps the block padding, any other value removes
// and checks it. Empty when the final block does not check.
std::string vl_decrypt(std::string data, int alg, std::string key, int mode, std::string iv,
                       int padding);

// RSA (6, 7): RsaEncrypt(data, key, padding). SM2 (9): SM2Encrypt, a key
// without separator being split in the middle.
std::string vl_encrypt2(std::string data, int alg, std::string key, int padding);

// RSA (6, 7): RsaDecrypt. SM2 (9): SM2Decrypt with the hex private number.
std::string vl_decrypt2(std::string data, int alg, std::string key);

// The digest of data.
std::string vl_hash(std::string data, int hash);

// RSA (6, 7): PKCS#1 v1.5 signature with the hash number's digest.
// SM2 (9): raw r || s by SM2 with SM3 and the default identity; the hash
// number is not used.
std::string vl_sign(std::string data, int alg, int hash, std::string key);

// Checks a signature as vl_sign makes it.
bool vl_verify(std::string data, std::string sig, int alg, int hash, std::string key);

// HMAC of data with the hash number's digest and the key bytes.
std::string vl_hmac(std::string data, int hash, std::string key);

// Signs data, or its md digest when md is given, with key. padding other
// than 0 sets that RSA padding mode; md also becomes the signature digest,
// so an RSA key with PKCS#1 padding signs the DigestInfo of the digest.
std::string Sign(const std::string& data, evp_pkey_st* key, const EVP_MD* md, int padding);

// Checks sig as Sign makes it: 1 valid, 0 otherwise.
int Verify(const std::string& data, const std::string& sig, evp_pkey_st* key, const EVP_MD* md,
           int padding);

// SM2 signature of data by the private number dHex: raw 64 bytes r || s, or
// the DER SEQUENCE { r, s } when der is true.
std::string SM2Sign(const std::string& data, const std::string& dHex, bool der);

// 1 when sig (raw r || s) is an SM2 signature of data by key, a public key
// text in the "X|Y" / "X,Y" form or Base64 of a DER certificate; else 0.
int SM2Verify(const std::string& data, const std::string& sig, const std::string& key);

// SM2 encryption to the public key text "X|Y" / "X,Y": C1 || C3 || C2.
std::string SM2Encrypt(const std::string& data, const std::string& key);

// SM2 decryption of C1 || C3 || C2 with the hex private number.
std::string SM2Decrypt(const std::string& data, const std::string& dHex);

// RSA encryption in pieces of the modulus size (less 11 for PKCS#1 v1.5
// padding, 1), each piece's ciphertext appended in order. Empty when any
// piece fails or the padding mode is refused.
std::string RsaEncrypt(const std::string& data, const std::string& publicKeyDER, int padding);

// RSA PKCS#1 v1.5 decryption of every whole modulus-size block, plaintexts
// appended; bytes after the last whole block are ignored. Empty when any
// block fails.
std::string RsaDecrypt(const std::string& data, const std::string& privateKeyDER);

// HMAC-SHA256 of msg with an HMAC key through the digest-sign calls. Any
// buffer in *val is released first; on success *val holds the MAC (release
// it with OPENSSL_free) and *vlen its length, and the result is 0. On
// failure *val is null, *vlen 0, the result 1.
int hmac_it(const byte* msg, size_t mlen, byte** val, size_t* vlen, evp_pkey_st* key);

// 0 when val is the whole HMAC-SHA256 of msg with key (compared in constant
// time); 1 when it is not, is shorter or longer, or on failure.
int verify_it(const byte* msg, size_t mlen, const byte* val, size_t vlen, evp_pkey_st* key);

// Non-overlapping occurrences of pattern in text, searched from the start;
// an empty pattern counts text.size() + 1.
int findcout(const std::string& text, const std::string& pattern);

}  // namespace alg
}  // namespace velmora
