// Shared fixtures of the SM2 key tests: key pairs made by OpenSSL's own SM2
// (an independent implementation on this machine), our SM2 keys over the
// same numbers, certificates carrying a chosen public key, and OpenSSL-side
// signing and verification with the default identity.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fp7.h"
#include "sm2.h"
#include "sm2_pmeth.h"
#include "sm_test_util.h"

namespace sm2evp {

using smtest::Bytes;

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EC_SM2_SIG* p) const { EC_SM2_SIG_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(SM2_P7* p) const { SM2_P7_free(p); }
    void operator()(SM2_SIGNER_INFO* p) const { SM2_SIGNER_INFO_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The GM/T 0009 default identity, which OpenSSL must be told explicitly.
inline const char* DefaultId()
{
    return "1234567812345678";
}

// OpenSSL's own SM3 (the name lookup never finds our record).
inline const EVP_MD* OpensslSm3()
{
    return EVP_get_digestbyname("SM3");
}

inline BIGNUM* Bn(const Bytes& b)
{
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// One SM2 key pair made by OpenSSL: its key object and the raw numbers.
struct Sm2Pair {
    Ptr<EVP_PKEY> ossl;
    Bytes d;      // 32 bytes
    Bytes point;  // 65 bytes 04 || x || y
    Bytes x() const { return Bytes(point.begin() + 1, point.begin() + 33); }
    Bytes y() const { return Bytes(point.begin() + 33, point.end()); }
};

inline Sm2Pair MakePair()
{
    Sm2Pair p;
    p.ossl.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!p.ossl)
        return p;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(p.ossl.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    p.d.resize(32);
    BN_bn2binpad(d, p.d.data(), 32);
    BN_free(d);
    p.point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(p.ossl.get(), OSSL_PKEY_PARAM_PUB_KEY, p.point.data(), p.point.size(), &len);
    p.point.resize(len);
    return p;
}

// Our SM2 EC_KEY over the pair's numbers (with or without d).
inline EC_KEY* OurEcKey(const Sm2Pair& p, bool with_private = true)
{
    Ptr<BIGNUM> x(Bn(p.x())), y(Bn(p.y())), d(Bn(p.d));
    return EC_KEY_from_BN(x.get(), y.get(), with_private ? d.get() : nullptr);
}

inline EVP_PKEY* OurKey(const Sm2Pair& p, bool with_private = true)
{
    return EVP_PKEY_SM2_init(OurEcKey(p, with_private));
}

// EVP_PKEY_sign with a 64-byte buffer; empty on failure.
inline Bytes EvpSign(EVP_PKEY* key, const Bytes& msg)
{
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0)
        return {};
    Bytes sig(64);
    size_t len = sig.size();
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
        return {};
    sig.resize(len);
    return sig;
}

// EVP_PKEY_verify result; -100 when the context or its init fails.
inline int EvpVerify(EVP_PKEY* key, const Bytes& sig, const Bytes& msg)
{
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return -100;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// Raw r || s to the DER form OpenSSL uses, and back.
inline Bytes RawToDer(const Bytes& raw)
{
    Ptr<ECDSA_SIG> s(ECDSA_SIG_new());
    ECDSA_SIG_set0(s.get(), BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s.get(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

inline Bytes DerToRaw(const Bytes& der)
{
    const unsigned char* p = der.data();
    Ptr<ECDSA_SIG> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!s)
        return {};
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), raw.data() + 32, 32);
    return raw;
}

// OpenSSL's SM2 with SM3 and the default identity, over the message.
inline bool OpensslVerify(EVP_PKEY* ossl, const Bytes& raw, const Bytes& msg)
{
    Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    Ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(ossl, nullptr));
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), DefaultId(), 16) <= 0)
        return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestVerifyInit(md.get(), nullptr, OpensslSm3(), nullptr, ossl) != 1)
        return false;
    Bytes der = RawToDer(raw);
    return EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

inline Bytes OpensslSign(EVP_PKEY* ossl, const Bytes& msg)
{
    Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    Ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(ossl, nullptr));
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), DefaultId(), 16) <= 0)
        return {};
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestSignInit(md.get(), nullptr, OpensslSm3(), nullptr, ossl) != 1)
        return {};
    Bytes der(80);
    size_t len = der.size();
    if (EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()) != 1)
        return {};
    der.resize(len);
    return DerToRaw(der);
}

// A certificate whose SubjectPublicKeyInfo is id-ecPublicKey with the sm2
// curve and the given key bits (any length), with a serial number and an
// issuer name, signed by a throwaway P-256 key (the signature only makes
// it a complete certificate; nothing checks it).
inline X509* CertWithKeyBits(const Bytes& bits, long serial = 7)
{
    X509* cert = X509_new();
    if (cert == nullptr)
        return nullptr;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sm2 test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits.data(), bits.size()));
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                           SM2_OBJ_nid2obj(SM_ID_SM2), copy, static_cast<int>(bits.size()));
    static EVP_PKEY* issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509_sign(cert, issuer, EVP_sha256());
    return cert;
}

}  // namespace sm2evp
