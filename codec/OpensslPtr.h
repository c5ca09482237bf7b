#pragma once

// Owning pointers to OpenSSL objects and the SM library's: OsslPtr<X509>
// releases its certificate with X509_free, and so on for every type below.
// Big numbers are cleared before they are released (they may hold keys).

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

#include "fp7.h"
#include "sm2.h"

struct OpensslFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
    void operator()(EC_SM2_SIG* p) const { EC_SM2_SIG_free(p); }
    void operator()(SM2_P7* p) const { SM2_P7_free(p); }
    void operator()(SM2_PRIVATEKEY* p) const { SM2_PRIVATEKEY_free(p); }
};

template <class T>
using OsslPtr = std::unique_ptr<T, OpensslFree>;
