/*
 * Supplies the reference side of the algorithm string interface tests: OpenSSL digests, SM2
 * signing and verification, and public-key encryption, computed with algorithms fetched from
 * OpenSSL's providers. It also supplies RSA DER encodings and SM2 hex numbers in the forms the
 * interface takes. Every OpenSSL object is held in a Ptr, whose Free deleter chooses the matching
 * free call by overload, so early returns still release what was made. SM2 keys all pass through
 * Sm2FromPkey, which takes ownership of the EVP_PKEY and extracts d, x and y. The signature and
 * ciphertext converters translate between raw concatenated layouts and the DER structures OpenSSL
 * reads and writes, so results from either side can be compared byte for byte.
 */
#pragma once

// Helpers for the algorithm string interface tests: hex texts, OpenSSL's own
// algorithms fetched from its providers (the reference every result is
// checked against), and RSA and SM2 key material in the forms the interface
// takes.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "fp7.h"
#include "pki_fixtures.h"
#include "test_bytes.h"

namespace algtest {

// One deleter type serves every Ptr; overload resolution on the pointer type picks the matching
// OpenSSL free function.
struct Free {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EC_SM2_CIPHER* p) const { EC_SM2_CIPHER_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Reads two characters at a time, so a trailing odd character is dropped: "0a1" gives the single
// byte 0x0A. std::stoi throws std::invalid_argument when a pair does not start with a hex digit.
inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Gives OpenSSL a writable view of the string's buffer, so the caller must size the string before
// anything is written through it.
inline unsigned char* Out(std::string& s)
{
    return reinterpret_cast<unsigned char*>(&s[0]);
}

// Deterministic filler bytes.
inline std::string Filler(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return s;
}

inline Ptr<EVP_MD> FetchMd(const char* name)
{
    return Ptr<EVP_MD>(EVP_MD_fetch(nullptr, name, nullptr));
}

inline std::string OpensslDigest(const char* name, const std::string& data)
{
    Ptr<EVP_MD> md = FetchMd(name);
    EXPECT_NE(nullptr, md) << name;
    unsigned char v[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // An empty string stands for failure; the EXPECT above already records a fetch that found no
    // algorithm.
    if (!md || EVP_Digest(data.data(), data.size(), v, &n, md.get(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<char*>(v), n);
}

// ---------------------------------------------------------------------------
// RSA key material

// An RSA key of the codec fixtures in the DER forms the interface takes.
struct RsaKey {
    pki::Pkey pkey;
    std::string privateDer;  // PKCS#1 RSAPrivateKey
    std::string pkcs8Der;    // PKCS#8 PrivateKeyInfo
    std::string publicDer;   // PKCS#1 RSAPublicKey
};

// Each i2d call is given a null output pointer, so OpenSSL allocates the buffer, which is copied
// into the string and freed at once.
inline RsaKey LoadRsa(const std::string& file)
{
    RsaKey k;
    k.pkey = pki::LoadKey(file);
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k.pkey.get(), &p);
    k.privateDer.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_PublicKey(k.pkey.get(), &p);
    k.publicDer.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    // The PKCS#8 form goes through a PKCS8_PRIV_KEY_INFO wrapper that is encoded and then freed.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k.pkey.get());
    p = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    k.pkcs8Der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return k;
}

// ---------------------------------------------------------------------------
// SM2 key material, made by OpenSSL's own SM2

struct Sm2Key {
    Ptr<EVP_PKEY> pkey;  // OpenSSL's SM2 key
    std::string d;       // private number, 64 upper-case hex digits
    std::string x, y;    // public point coordinates, 64 hex digits each
};

// Takes ownership of pkey, which is freed with the returned Sm2Key.
inline Sm2Key Sm2FromPkey(EVP_PKEY* pkey)
{
    Sm2Key k;
    k.pkey.reset(pkey);
    BIGNUM* d = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d));
    std::string db(32, '\0');
    // Padding to 32 bytes keeps leading zero bytes, so d always has 64 hex digits even when the
    // number is small.
    BN_bn2binpad(d, Out(db), 32);
    // Clears the private number's memory as it is freed.
    BN_clear_free(d);
    k.d = HexOf(db, true);
    std::string pt(65, '\0');
    size_t n = 0;
    // The public key comes back as an uncompressed point of 65 bytes, a format byte followed by X
    // and Y; the second check rejects any other length.
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, Out(pt), pt.size(), &n));
    EXPECT_EQ(65u, n);
    // X occupies bytes 1 to 32 and Y bytes 33 to 64, after the leading format byte.
    k.x = HexOf(pt.substr(1, 32), true);
    k.y = HexOf(pt.substr(33, 32), true);
    return k;
}

inline Sm2Key NewSm2Key()
{
    // The freshly generated key is handed straight to Sm2FromPkey, which owns it from then on.
    return Sm2FromPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// The key of an SM2 key file of the fixtures, as OpenSSL's SM2 key.
inline Sm2Key LoadSm2(const std::string& file)
{
    pki::Pkey k = pki::LoadKey(file);
    EXPECT_TRUE(EVP_PKEY_is_a(k.get(), "SM2")) << file;
    // release() passes the key out of pki::Pkey, so it is freed only once, by the Sm2Key.
    return Sm2FromPkey(k.release());
}

// The identity used by the SM2 sign and verify helpers when a caller gives none.
const char kDefaultId[] = "1234567812345678";

// OpenSSL's SM2 signature check (SM3, the identity given) of a DER
// signature; 1 valid.
inline int OpensslSm2Verify(EVP_PKEY* pkey, const std::string& msg, const std::string& der,
                            const char* id = kDefaultId)
{
    Ptr<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The identity is set on the context that the init call binds to mctx, before any verify call.
    // A failure in setup returns -1, which keeps it apart from the 0 of an invalid signature.
    if (EVP_DigestVerifyInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, id, strlen(id)) != 1)
        return -1;
    return EVP_DigestVerify(mctx.get(), pki::Bytes(der), der.size(), pki::Bytes(msg), msg.size());
}

inline std::string OpensslSm2Sign(EVP_PKEY* pkey, const std::string& msg, const char* id = kDefaultId)
{
    Ptr<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    // The first EVP_DigestSign, given a null output, only reports the largest signature length.
    if (EVP_DigestSignInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, id, strlen(id)) != 1 ||
        EVP_DigestSign(mctx.get(), nullptr, &len, pki::Bytes(msg), msg.size()) != 1)
        return std::string();
    std::string sig(len, '\0');
    if (EVP_DigestSign(mctx.get(), Out(sig), &len, pki::Bytes(msg), msg.size()) != 1)
        return std::string();
    // DER signatures vary in length, so the string is trimmed to the length actually written.
    sig.resize(len);
    return sig;
}

// Raw r || s and the DER SEQUENCE { r, s }, converted with OpenSSL's ECDSA_SIG.
inline std::string RawToDerSig(const std::string& raw)
{
    // Only 64 bytes, r then s at 32 bytes each, are accepted; anything else gives an empty string.
    if (raw.size() != 64)
        return std::string();
    Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes both new BIGNUMs, so they are freed with sig.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(pki::Bytes(raw), 32, nullptr),
                   BN_bin2bn(pki::Bytes(raw) + 32, 32, nullptr));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return der;
}

inline std::string DerToRawSig(const std::string& der)
{
    const unsigned char* p = pki::Bytes(der);
    Ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig)
        return std::string();
    std::string raw(64, '\0');
    // Padding each number to 32 bytes restores leading zero bytes that DER drops.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), Out(raw), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), Out(raw) + 32, 32);
    return raw;
}

// C1 || C3 || C2 and OpenSSL's SEQUENCE { x, y, hash, ciphertext }.
inline std::string RawToDerCipher(const std::string& raw)
{
    // 97 bytes is a 65-byte point plus a 32-byte hash with an empty C2; a 100-byte input leaves 3
    // ciphertext bytes. Byte 0, the point format byte, is skipped.
    if (raw.size() < 97)
        return std::string();
    Ptr<EC_SM2_CIPHER> c(EC_SM2_CIPHER_new());
    // BN_bin2bn writes into an existing number when c->x is non-null, or creates a new one when it
    // is null.
    c->x = BN_bin2bn(pki::Bytes(raw) + 1, 32, c->x);
    c->y = BN_bin2bn(pki::Bytes(raw) + 33, 32, c->y);
    // The octet strings are created only when the new record lacks them, so ASN1_OCTET_STRING_set
    // always has a target.
    if (c->hash == nullptr)
        c->hash = ASN1_OCTET_STRING_new();
    if (c->ciphertext == nullptr)
        c->ciphertext = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(c->hash, pki::Bytes(raw) + 65, 32);
    ASN1_OCTET_STRING_set(c->ciphertext, pki::Bytes(raw) + 97, static_cast<int>(raw.size() - 97));
    unsigned char* p = nullptr;
    const int n = i2d_EC_SM2_CIPHER(c.get(), &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return der;
}

inline std::string DerToRawCipher(const std::string& der)
{
    const unsigned char* p = pki::Bytes(der);
    Ptr<EC_SM2_CIPHER> c(d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(der.size())));
    if (!c)
        return std::string();
    std::string raw(65, '\0');
    // The uncompressed point format byte is restored, since the DER form carries only x and y.
    raw[0] = 0x04;
    BN_bn2binpad(c->x, Out(raw) + 1, 32);
    BN_bn2binpad(c->y, Out(raw) + 33, 32);
    // The hash length is taken from the DER as written, not forced to 32.
    raw.append(reinterpret_cast<const char*>(c->hash->data), static_cast<size_t>(c->hash->length));
    raw.append(reinterpret_cast<const char*>(c->ciphertext->data), static_cast<size_t>(c->ciphertext->length));
    return raw;
}

// OpenSSL's public-key encryption and decryption in one step; empty on
// failure.
inline std::string PkeyCrypt(EVP_PKEY* key, bool encrypt, const std::string& in, int rsaPadding = 0)
{
    // A rsaPadding of 0 keeps the key type's default padding; any other value is applied after
    // init and before the size query.
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return std::string();
    if (rsaPadding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding) != 1)
        return std::string();
    // Both functions share one signature, so one pointer serves both directions.
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t len = 0;
    // Called first with a null output to learn the buffer size, then again to fill it; the result
    // is trimmed to the written length.
    if (run(ctx.get(), nullptr, &len, pki::Bytes(in), in.size()) != 1)
        return std::string();
    std::string out(len, '\0');
    if (run(ctx.get(), Out(out), &len, pki::Bytes(in), in.size()) != 1)
        return std::string();
    out.resize(len);
    return out;
}

}  // namespace algtest
