// Helpers of the token's own tests: the loaded token, opening a container
// by names, two-call results, and OpenSSL as the judge of what the token
// made (certificates, SM2 with the signer identity, RSA PKCS#1).
#pragma once

#include "skftoken_calls.h"
#include "skftoken_fixture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace skftoken_test {

const std::string kSm2Id = "1234567812345678";

inline SkfCalls& Token()
{
    static SkfCalls t = [] {
        SkfCalls c;
        c.Load(TokenPath());
        return c;
    }();
    return t;
}

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

inline std::string S(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

// Names of a multi-string as the token wrote it.
inline std::vector<std::string> SplitNames(const std::string& list)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size() && list[i] != '\0') {
        size_t j = list.find('\0', i);
        if (j == std::string::npos)
            j = list.size();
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
    ULONG rc = SAR_OK;
    Opened(const std::string& d, const std::string& a, const std::string& c)
    {
        SkfCalls& t = Token();
        rc = t.SKF_ConnectDev(const_cast<char*>(d.c_str()), &dev);
        if (rc == SAR_OK)
            rc = t.SKF_OpenApplication(dev, const_cast<char*>(a.c_str()), &app);
        if (rc == SAR_OK && !c.empty())
            rc = t.SKF_OpenContainer(app, const_cast<char*>(c.c_str()), &con);
    }
    ~Opened()
    {
        if (dev != nullptr)
            Token().SKF_DisConnectDev(dev);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

inline std::string ExportCert(HCONTAINER con, bool sign)
{
    SkfCalls& t = Token();
    ULONG len = 0;
    if (t.SKF_ExportCertificate(con, sign ? TRUE : FALSE, nullptr, &len) != SAR_OK)
        return std::string();
    std::string der(len, '\0');
    if (t.SKF_ExportCertificate(con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&der[0]), &len) != SAR_OK)
        return std::string();
    der.resize(len);
    return der;
}

inline Cert ParseCert(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline PKey CertKey(const std::string& der)
{
    Cert c = ParseCert(der);
    return PKey(c ? X509_get_pubkey(c.get()) : nullptr);
}

// The DER signature of an SM2 signature blob: each value from the half of
// its field that is not zero.
inline std::string Sm2Der(const ECCSIGNATUREBLOB& sig)
{
    auto value = [](const BYTE* f) {
        static const BYTE zero[32] = {0};
        const BYTE* v = memcmp(f, zero, 32) == 0 ? f + 32 : f;
        return BN_bin2bn(v, 32, nullptr);
    };
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, value(sig.r), value(sig.s));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(s, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// OpenSSL's SM2 verification of msg (SM3 and the signer identity).
inline bool Sm2Verifies(EVP_PKEY* key, const std::string& msg, const std::string& derSig)
{
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = m != nullptr && p != nullptr &&
              EVP_PKEY_CTX_set1_id(p, kSm2Id.data(), static_cast<int>(kSm2Id.size())) == 1;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(m, p);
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
    EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
    bool ok = m != nullptr && md != nullptr && EVP_DigestVerifyInit_ex(m, nullptr, mdName, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_free(md);
    EVP_MD_CTX_free(m);
    return ok;
}

// The uncompressed point of an SM2 key: 0x04, x, y.
inline std::string Sm2Point(EVP_PKEY* key)
{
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
    auto v = [](const BYTE* f) { return S(memcmp(f, zero, 32) == 0 ? f + 32 : f, 32); };
    return "\x04" + v(b.XCoordinate) + v(b.YCoordinate);
}

}  // namespace skftoken_test
