#pragma once

// Keys and certificates made in memory with OpenSSL's own algorithms (never
// the service's SM library), and the SM2 and SM4 steps a certificate issuer
// takes to envelope a key pair for a device.

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace devpki {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline Pkey GenSm2()
{
    Pkey k(EVP_PKEY_Q_keygen(nullptr, "provider=default", "SM2"));
    if (!k)
        throw std::runtime_error("SM2 key generation");
    return k;
}

inline Pkey GenRsa(unsigned bits = 2048)
{
    Pkey k(EVP_PKEY_Q_keygen(nullptr, "provider=default", "RSA", static_cast<size_t>(bits)));
    if (!k)
        throw std::runtime_error("RSA key generation");
    return k;
}

inline Pkey GenP256()
{
    Pkey k(EVP_PKEY_Q_keygen(nullptr, "provider=default", "EC", "P-256"));
    if (!k)
        throw std::runtime_error("P-256 key generation");
    return k;
}

inline X509Ptr ParseCert(const std::string& der)
{
    const unsigned char* p = U(der);
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline std::string CertDer(X509* cert)
{
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    if (len <= 0)
        throw std::runtime_error("certificate encoding");
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return der;
}

// A certificate for subject's public key, signed by issuer (RSA or P-256 with
// SHA-256): the layout of the key is what the device layer reads, the
// issuer's algorithm plays no part.
inline std::string MakeCert(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& cn,
                            long serial = 1)
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    if (X509_set_pubkey(cert.get(), subject) != 1 ||
        X509_sign(cert.get(), issuer, EVP_sha256()) <= 0)
        throw std::runtime_error("certificate signing");
    return CertDer(cert.get());
}

// The uncompressed point 04 || X || Y of an EC or SM2 key.
inline std::string Point(EVP_PKEY* key)
{
    unsigned char buf[133];
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len))
        throw std::runtime_error("public point");
    return std::string(reinterpret_cast<char*>(buf), len);
}

// The private scalar of an SM2 key, 32 bytes big-endian.
inline std::string Sm2Private(EVP_PKEY* key)
{
    BIGNUM* d = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d))
        throw std::runtime_error("private scalar");
    std::string out(32, '\0');
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(&out[0]), 32);
    BN_clear_free(d);
    return out;
}

// An SM2 public key of OpenSSL's own from its uncompressed point.
inline Pkey Sm2PublicFromPoint(const std::string& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", "provider=default");
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key == nullptr)
        throw std::runtime_error("SM2 public key");
    return Pkey(key);
}

// The uncompressed point a certificate carries.
inline std::string CertPoint(const std::string& der)
{
    X509Ptr cert = ParseCert(der);
    if (!cert)
        throw std::runtime_error("certificate parse");
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                       static_cast<size_t>(ASN1_STRING_length(bits)));
}

// The certificate's public key as an SM2 key of OpenSSL's own.
inline Pkey Sm2PublicFromCert(const std::string& der)
{
    return Sm2PublicFromPoint(CertPoint(der));
}

// SM2 encryption with OpenSSL's own SM2, turned from its DER
// (x, y, hash, cipher) into the compact cipher blob a page sends:
// X (32) || Y (32) || HASH (32) || a 4-byte length || cipher.
inline std::string Sm2EncryptCompact(EVP_PKEY* to, const std::string& plain)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, to, "provider=default");
    size_t len = 0;
    std::string der;
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, U(plain), plain.size()) > 0) {
        der.resize(len);
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&der[0]), &len, U(plain),
                             plain.size()) > 0)
            der.resize(len);
        else
            der.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    if (der.empty())
        throw std::runtime_error("SM2 encryption");

    const unsigned char* p = U(der);
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4)
        throw std::runtime_error("SM2 ciphertext layout");
    std::string out;
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        std::string coord(32, '\0');
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&coord[0]), 32);
        BN_free(bn);
        out += coord;
    }
    const ASN1_OCTET_STRING* hash = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    const ASN1_OCTET_STRING* cipher = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(hash)),
               static_cast<size_t>(ASN1_STRING_length(hash)));
    const uint32_t clen = static_cast<uint32_t>(ASN1_STRING_length(cipher));
    out.append(reinterpret_cast<const char*>(&clen), 4);
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cipher)), clen);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// SM4-ECB without padding (the input is whole blocks).
inline std::string Sm4EcbEncrypt(const std::string& key, const std::string& plain)
{
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-ECB", "provider=default");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    int fin = 0;
    bool ok = sm4 && ctx && EVP_EncryptInit_ex(ctx, sm4, nullptr, U(key), nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len, U(plain),
                                static_cast<int>(plain.size())) > 0 &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[len]), &fin) > 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(sm4);
    if (!ok)
        throw std::runtime_error("SM4 encryption");
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

inline std::string Random(size_t n)
{
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

// Verifies an SM2 signature (DER) over msg with the GM/T 0009 default id,
// by OpenSSL's own SM2.
inline bool Sm2Verify(EVP_PKEY* key, const std::string& msg, const std::string& derSig)
{
    static const char kId[] = "1234567812345678";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
    bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx, kId, 16) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestVerify(md, U(derSig), derSig.size(), U(msg), msg.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

}  // namespace devpki
