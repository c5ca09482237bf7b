// The token's cryptography, all of it OpenSSL's own: SM2 (sign, verify,
// encrypt, decrypt, identity digest, key agreement), SM3, SM4, RSA and the
// plain digests. Byte strings travel in std::string; 256-bit values are
// 32 bytes big-endian.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace skftoken {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The default user identity of an SM2 signer.
extern const std::string kDefaultSm2Id;
// Another identity, for a device that signs under one of its own.
extern const std::string kOtherSm2Id;

// Digests by the token's algorithm id (SM3 1, SHA-1 2, MD5 3, SHA-256 4);
// null for any other id.
const char* DigestName(unsigned alg);
bool Digest(const char* name, const std::string& data, std::string& out);
std::string Sm3(const std::string& data);

// SM2 keys.
PKey Sm2Generate();
PKey Sm2FromPrivate(const std::string& d);
PKey Sm2FromPublic(const std::string& x, const std::string& y);
bool Sm2PrivateOf(EVP_PKEY* key, std::string& d);
bool Sm2PublicOf(EVP_PKEY* key, std::string& x, std::string& y);
bool Sm2PointValid(const std::string& x, const std::string& y);

// Z = SM3(ENTL || id || a || b || xG || yG || x || y).
std::string Sm2Z(const std::string& x, const std::string& y, const std::string& id);
// e = SM3(Z || msg).
std::string Sm2E(EVP_PKEY* key, const std::string& msg, const std::string& id);

bool Sm2SignDigest(EVP_PKEY* key, const std::string& e, std::string& r, std::string& s);
// The DER SEQUENCE { r INTEGER, s INTEGER } of a signature; empty on failure.
std::string Sm2SignatureDer(const std::string& r, const std::string& s);
bool Sm2VerifyDigest(EVP_PKEY* key, const std::string& e, const std::string& r, const std::string& s);

// SM2 ciphertext as its four parts: C1 = (x, y), C3 = hash, C2 = cipher.
struct Sm2Cipher {
    std::string x, y, hash, cipher;
};
bool Sm2Encrypt(EVP_PKEY* pub, const std::string& plain, Sm2Cipher& out);
bool Sm2Decrypt(EVP_PKEY* priv, const Sm2Cipher& in, std::string& plain);

// SM2 key agreement: the shared key of klen bytes. The own side gives its
// static and temporary private keys, the peer its static and temporary
// public keys; za and zb are the identity digests of sponsor and responder,
// in that order on both sides.
bool Sm2Agree(EVP_PKEY* ownStatic, EVP_PKEY* ownTemp, EVP_PKEY* peerStatic, EVP_PKEY* peerTemp,
              const std::string& za, const std::string& zb, size_t klen, std::string& key);

// RSA.
PKey RsaGenerate(unsigned bits);
PKey RsaFromDer(const std::string& der);
std::string RsaToDer(EVP_PKEY* key);
PKey RsaFromPublic(const std::string& n, const std::string& e);
PKey RsaFromParts(const std::string& n, const std::string& e, const std::string& d, const std::string& p,
                  const std::string& q, const std::string& dp, const std::string& dq,
                  const std::string& qinv);
// Big-endian parts, each without leading zeros: n, e, d, p, q, dp, dq, qinv.
bool RsaPartsOf(EVP_PKEY* key, std::string parts[8], bool withPrivate);
size_t RsaSize(EVP_PKEY* key);
// PKCS#1 v1.5 block type 1 over data as given (no DigestInfo added).
bool RsaSignRaw(EVP_PKEY* key, const std::string& data, std::string& sig);
bool RsaVerifyRaw(EVP_PKEY* key, const std::string& data, const std::string& sig);
// PKCS#1 v1.5 block type 2.
bool RsaEncryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out);
bool RsaDecryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out);
// The bare operations; in is exactly the modulus length.
bool RsaPublicRaw(EVP_PKEY* key, const std::string& in, std::string& out);
bool RsaPrivateRaw(EVP_PKEY* key, const std::string& in, std::string& out);
// The DigestInfo prefix of a digest id (SM3, SHA-1, MD5, SHA-256), empty
// for other ids.
std::string DigestInfoPrefix(unsigned alg);

// SM4 in ECB without padding (the input a whole number of blocks).
bool Sm4Ecb(bool encrypt, const std::string& key, const std::string& in, std::string& out);

bool RandomBytes(size_t n, std::string& out);

}  // namespace skftoken
