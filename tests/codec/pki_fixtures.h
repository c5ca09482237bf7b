/*
 * Reads test fixtures from the LOCKFERN_TEST_DATA folder and turns them into OpenSSL keys and
 * certificates, each held by a unique_ptr whose deleter frees it. ReadFixture supplies the bytes
 * that LoadKey reads as a PEM private key and ParseCert reads as a DER certificate. DigestSign and
 * Bytes serve tests that sign or hand strings to OpenSSL.
 */
#pragma once

// Certificates and keys made by data/make.sh, and RSA signing with them.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace pki {

inline std::string ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(LOCKFERN_TEST_DATA) + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    // Opened in binary mode and read whole, so zero bytes and line ends come through unchanged.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline Pkey LoadKey(const std::string& name)
{
    std::string pem = ReadFixture(name);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Null password arguments: only unencrypted PEM keys load, and anything else throws.
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr)
        throw std::runtime_error("bad key " + name);
    return Pkey(k);
}

inline X509Ptr ParseCert(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 returns null on bad DER, so the pointer may be empty and callers must test it.
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Signature (PKCS#1 v1.5 for RSA) over data with the given digest; empty on failure.
inline std::string DigestSign(EVP_PKEY* key, const EVP_MD* md, const std::string& data)
{
    std::string sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) > 0 &&
        EVP_DigestSignUpdate(ctx, data.data(), data.size()) > 0 &&
        EVP_DigestSignFinal(ctx, nullptr, &len) > 0) {
        sig.resize(len);
        // The first Final with a null buffer gives the largest length; this second one gives the
        // real length, which can be shorter.
        if (EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len) > 0)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

inline const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace pki
