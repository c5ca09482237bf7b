// Helpers of the token's own tests: the loaded token, opening a container
// by names, two-call results, and OpenSSL as the judge of what the token
// made (certificates, SM2 with the signer identity, RSA PKCS#1).
#pragma once

#include "skftoken_calls.h"
#include "skftoken_fixture.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace skftoken_test {

// The signer identity that Sm2Verifies passes to OpenSSL unless a test gives another.
const std::string kSm2Id = "1234567812345678";

// The token library at the default TokenPath, loaded once for the whole test program by a
// function-local static. A failed Load is not reported here: lib and every entry simply stay null.
inline SkfCalls& Token()
{
    static SkfCalls t = [] {
        SkfCalls c;
        c.Load(TokenPath());
        return c;
    }();
    return t;
}

// Deleters that let unique_ptr own OpenSSL keys and certificates, so early returns in tests free
// them.
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Builds a string from a pointer and a length, so binary data holding zero bytes is kept whole.
inline std::string S(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

// Names of a multi-string as the token wrote it.
inline std::vector<std::string> SplitNames(const std::string& list)
{
    // The list is a run of NUL-terminated names that ends at an empty name or at the end of the
    // string. For example "a\0b\0\0" gives {"a","b"}, and a list starting with '\0' gives no
    // names.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size() && list[i] != '\0') {
        size_t j = list.find('\0', i);
        if (j == std::string::npos)
            j = list.size();
        // A last name with no terminator is kept, running to the end of the string.
        out.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// A device, application and container opened by name; closed on
// destruction. rc is the first failing code.
struct Opened {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    // Each step runs only while rc is still SAR_OK, so rc holds the code of the first call that
    // failed, and the handles after it stay null.
    ULONG rc = SAR_OK;
    Opened(const std::string& d, const std::string& a, const std::string& c)
    {
        SkfCalls& t = Token();
        rc = t.SKF_ConnectDev(const_cast<char*>(d.c_str()), &dev);
        if (rc == SAR_OK)
            rc = t.SKF_OpenApplication(dev, const_cast<char*>(a.c_str()), &app);
        // An empty container name stops after the application, leaving con null for tests that
        // need only the application.
        if (rc == SAR_OK && !c.empty())
            rc = t.SKF_OpenContainer(app, const_cast<char*>(c.c_str()), &con);
    }
    ~Opened()
    {
        // Only the device handle is passed back to the token here.
        if (dev != nullptr)
            Token().SKF_DisConnectDev(dev);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

// Uses the two-call pattern: a null buffer asks for the length, then a buffer of that size is
// filled. Any failing call gives an empty string, which ParseCert turns into a null Cert.
inline std::string ExportCert(HCONTAINER con, bool sign)
{
    SkfCalls& t = Token();
    ULONG len = 0;
    if (t.SKF_ExportCertificate(con, sign ? TRUE : FALSE, nullptr, &len) != SAR_OK)
        return std::string();
    std::string der(len, '\0');
    if (t.SKF_ExportCertificate(con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&der[0]), &len) != SAR_OK)
        return std::string();
    // The second call may report fewer bytes than the first, so the string is cut to the length
    // actually written.
    der.resize(len);
    return der;
}

inline Cert ParseCert(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 returns null on bytes that do not parse, and the null Cert is what callers test.
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline PKey CertKey(const std::string& der)
{
    Cert c = ParseCert(der);
    // A certificate that does not parse gives a null key rather than an error.
    return PKey(c ? X509_get_pubkey(c.get()) : nullptr);
}

// The DER signature of an SM2 signature blob: each value from the half of
// its field that is not zero.
inline std::string Sm2Der(const ECCSIGNATUREBLOB& sig)
{
    // Each field of the blob is 64 bytes. When its first 32 bytes are all zero, the value is read
    // from the last 32, otherwise from the first 32. A 256-bit r right-aligned in its field is
    // therefore read from bytes 32 to 63.
    auto value = [](const BYTE* f) {
        static const BYTE zero[32] = {0};
        const BYTE* v = memcmp(f, zero, 32) == 0 ? f + 32 : f;
        return BN_bin2bn(v, 32, nullptr);
    };
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes both numbers, so freeing s also frees them.
    ECDSA_SIG_set0(s, value(sig.r), value(sig.s));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(s, &der);
    // A failed encoding (n not positive) gives an empty string, which then fails verification.
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// OpenSSL's SM2 verification of msg (SM3 and the signer identity).
inline bool Sm2Verifies(EVP_PKEY* key, const std::string& msg, const std::string& derSig,
                        const std::string& id = kSm2Id)
{
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The identity is set on the key context before DigestVerifyInit, so the SM2 hash over the
    // signer identity and public key uses it rather than OpenSSL's own default.
    bool ok = m != nullptr && p != nullptr &&
              EVP_PKEY_CTX_set1_id(p, id.data(), static_cast<int>(id.size())) == 1;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(m, p);
        // DigestVerify takes the whole message, so msg is hashed with SM3 here and not beforehand.
        ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
             EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(derSig.data()), derSig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    }
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(p);
    return ok;
}

// OpenSSL's PKCS#1 v1.5 verification of msg with the digest mdName.
inline bool RsaVerifies(EVP_PKEY* key, const char* mdName, const std::string& msg, const std::string& sig)
{
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    // md is fetched only to check that the digest name is known. The init call itself is given the
    // name.
    EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
    bool ok = m != nullptr && md != nullptr &&
              EVP_DigestVerifyInit_ex(m, nullptr, mdName, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_free(md);
    EVP_MD_CTX_free(m);
    return ok;
}

// The uncompressed point of an SM2 key: 0x04, x, y.
inline std::string Sm2Point(EVP_PKEY* key)
{
    // 65 bytes is the uncompressed encoding of a 256-bit point: one 0x04 byte, then 32 bytes of x
    // and 32 of y.
    unsigned char oct[65];
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct, &n) != 1)
        return std::string();
    return S(oct, n);
}

// An ECCPUBLICKEYBLOB's point, whichever half of each field holds it.
inline std::string BlobPoint(const ECCPUBLICKEYBLOB& b)
{
    static const BYTE zero[32] = {0};
    // The same half-field rule as in Sm2Der, so the result compares byte for byte with Sm2Point of
    // the matching key.
    auto v = [](const BYTE* f) { return S(memcmp(f, zero, 32) == 0 ? f + 32 : f, 32); };
    return "\x04" + v(b.XCoordinate) + v(b.YCoordinate);
}

// OpenSSL's SM2 ciphertext (SEQUENCE { x, y INTEGER, hash, cipher OCTET
// STRING }) and its four parts, 256-bit values as 32 bytes.
struct Sm2Parts {
    // x and y are always exactly 32 bytes, left-padded with zeros. hash and cipher keep the
    // lengths found in the DER.
    std::string x, y, hash, cipher;
};

inline bool SplitSm2Cipher(const std::string& der, Sm2Parts& out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long len = 0;
    int tag = 0, cls = 0;
    // The 0x80 bit of ASN1_get_object's result marks an error. On success p is left at the start
    // of the sequence's contents, where the four fields are read in order.
    if ((ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80) ||
        tag != V_ASN1_SEQUENCE)
        return false;
    for (std::string* v : {&out.x, &out.y}) {
        ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, end - p);
        BIGNUM* b = i != nullptr ? ASN1_INTEGER_to_BN(i, nullptr) : nullptr;
        ASN1_INTEGER_free(i);
        if (b == nullptr)
            return false;
        v->assign(32, '\0');
        // DER drops leading zero bytes of an integer, so padding back to 32 bytes gives
        // fixed-width coordinates.
        BN_bn2binpad(b, reinterpret_cast<unsigned char*>(&(*v)[0]), 32);
        BN_free(b);
    }
    for (std::string* v : {&out.hash, &out.cipher}) {
        ASN1_OCTET_STRING* o = d2i_ASN1_OCTET_STRING(nullptr, &p, end - p);
        if (o == nullptr)
            return false;
        *v = S(ASN1_STRING_get0_data(o), static_cast<size_t>(ASN1_STRING_length(o)));
        ASN1_OCTET_STRING_free(o);
    }
    // The parse succeeds only when the four fields use up every byte of der, so trailing bytes
    // after the sequence are rejected.
    return p == end;
}

inline std::string JoinSm2Cipher(const Sm2Parts& in)
{
    std::string body;
    for (const std::string* v : {&in.x, &in.y}) {
        // x and y are read as exactly 32 bytes each, so both must be at least that long. Leading
        // zeros are dropped again by the integer encoding, so Split then Join gives back the same
        // DER.
        BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(v->data()), 32, nullptr);
        ASN1_INTEGER* i = BN_to_ASN1_INTEGER(b, nullptr);
        unsigned char* d = nullptr;
        int n = i2d_ASN1_INTEGER(i, &d);
        body += S(d, static_cast<size_t>(n));
        OPENSSL_free(d);
        ASN1_INTEGER_free(i);
        BN_free(b);
    }
    for (const std::string* v : {&in.hash, &in.cipher}) {
        ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(v->data()),
                              static_cast<int>(v->size()));
        unsigned char* d = nullptr;
        int n = i2d_ASN1_OCTET_STRING(o, &d);
        body += S(d, static_cast<size_t>(n));
        OPENSSL_free(d);
        ASN1_OCTET_STRING_free(o);
    }
    // ASN1_object_size with constructed set to 1 gives the header plus body length. put_object
    // writes the header, and the body is copied right after it.
    std::string der(static_cast<size_t>(ASN1_object_size(1, static_cast<int>(body.size()), V_ASN1_SEQUENCE)),
                    '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    ASN1_put_object(&p, 1, static_cast<int>(body.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(p, body.data(), body.size());
    return der;
}

// OpenSSL's SM2 encryption and decryption (SM3).
inline bool Sm2Encrypt(EVP_PKEY* key, const std::string& plain, Sm2Parts& out)
{
    // Uses the size-query pattern: a null output first gives an upper bound in n, and the second
    // call sets n to the real length.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    std::string der;
    bool ok = c != nullptr && EVP_PKEY_encrypt_init(c) == 1 &&
              EVP_PKEY_encrypt(c, nullptr, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size()) == 1;
    if (ok) {
        der.assign(n, '\0');
        ok = EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(&der[0]), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
        der.resize(n);
    }
    EVP_PKEY_CTX_free(c);
    // The DER ciphertext is split so tests can compare or rebuild its parts against the token's
    // cipher blobs.
    return ok && SplitSm2Cipher(der, out);
}

inline bool Sm2Decrypt(EVP_PKEY* key, const Sm2Parts& in, std::string& plain)
{
    // The parts are put back into OpenSSL's DER layout before decrypting, so parts taken from the
    // token's output can be checked by OpenSSL.
    std::string der = JoinSm2Cipher(in);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    bool ok =
        c != nullptr && EVP_PKEY_decrypt_init(c) == 1 &&
        EVP_PKEY_decrypt(c, nullptr, &n, reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1;
    if (ok) {
        plain.assign(n, '\0');
        ok = EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(&plain[0]), &n,
                              reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1;
        plain.resize(n);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

// The bit count is applied only when type is "RSA", and keys of other types ignore it. Any failure
// leaves k null, so the returned PKey is empty.
inline PKey NewKey(const char* type, unsigned rsaBits = 1024)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* k = nullptr;
    if (c != nullptr && EVP_PKEY_keygen_init(c) == 1 &&
        (strcmp(type, "RSA") != 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(c, static_cast<int>(rsaBits)) == 1))
        EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return PKey(k);
}

// SM4 through OpenSSL: name is "SM4-ECB", "SM4-CBC", ...
inline std::string Sm4(bool enc, const char* name, const std::string& key, const std::string& iv, bool pad,
                       const std::string& in)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    // The output is sized with 32 bytes of slack beyond the input, since padding adds at most one
    // 16-byte SM4 block.
    std::string out(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex2(x, c, reinterpret_cast<const unsigned char*>(key.data()),
                                 iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                                 enc ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(x, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    // An empty iv passes null, which the ECB mode expects. On any failure the fixed text "<sm4
    // failed>" is returned, so a comparison with expected data fails visibly instead of matching
    // an empty result.
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok ? out : std::string("<sm4 failed>");
}

inline std::string Random(size_t n)
{
    std::string out(n, '\0');
    // Fills n random bytes, where n must fit in an int.
    RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

}  // namespace skftoken_test
