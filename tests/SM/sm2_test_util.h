// Helpers for the SM2 tests: SM2 keys from a private number, a scoped
// random source that hands out chosen bytes, OpenSSL's own SM2 keys.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <deque>
#include <memory>
#include <string>

#include "sm2.h"
#include "sm_test_util.h"

namespace sm2test {

using smtest::Bytes;

struct Free {
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(EC_SM2_SIG* p) const { EC_SM2_SIG_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

inline Ptr<BIGNUM> Hex(const std::string& hex)
{
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex.c_str());
    return Ptr<BIGNUM>(bn);
}

inline std::string HexOf(const BIGNUM* bn)
{
    char* s = BN_bn2hex(bn);
    std::string out = s ? s : "";
    OPENSSL_free(s);
    return out;
}

inline Bytes Bytes32(const BIGNUM* bn)
{
    Bytes out(32);
    BN_bn2binpad(bn, out.data(), 32);
    return out;
}

// An EC key on the SM2 group of its curve data block, with the SM2 mark.
inline Ptr<EC_KEY> NewSm2Key()
{
    Ptr<EC_KEY> key(EC_KEY_new());
    EC_SM2_DATA* data = EC_SM2_get_data(key.get());
    EXPECT_NE(nullptr, data);
    EXPECT_EQ(1, EC_KEY_set_group(key.get(), data->group));
    EC_KEY_set_flags(key.get(), EC_FLAG_SM2);
    return key;
}

// An SM2 key for d, holding d and/or d*G as asked.
inline Ptr<EC_KEY> Sm2Key(const BIGNUM* d, bool with_private = true, bool with_public = true)
{
    Ptr<EC_KEY> key = NewSm2Key();
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    if (with_private) {
        EXPECT_EQ(1, EC_KEY_set_private_key(key.get(), d));
    }
    if (with_public) {
        Ptr<EC_POINT> q(EC_POINT_new(group));
        EXPECT_EQ(1, EC_POINT_mul(group, q.get(), d, nullptr, nullptr, nullptr));
        EXPECT_EQ(1, EC_KEY_set_public_key(key.get(), q.get()));
    }
    return key;
}

inline Ptr<BIGNUM> RandomScalar()
{
    Ptr<BIGNUM> n(BN_bin2bn(EC_SM2_n, 32, nullptr));
    Ptr<BIGNUM> d(BN_new());
    do {
        BN_rand_range(d.get(), n.get());
    } while (BN_is_zero(d.get()));
    return d;
}

// The public key as 65 bytes 04 || x || y.
inline Bytes PublicPoint(const EC_KEY* key)
{
    Bytes out(65);
    EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED,
                       out.data(), out.size(), nullptr);
    return out;
}

// OpenSSL's own SM2 key for the same private number.
inline Ptr<EVP_PKEY> OpensslSm2Key(const BIGNUM* d, bool with_private = true)
{
    Ptr<EC_KEY> ours = Sm2Key(d);
    Bytes pub = PublicPoint(ours.get());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (with_private)
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx.get(), &pkey, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                   params));
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Ptr<EVP_PKEY>(pkey);
}

// OpenSSL's SM3, an implementation independent of the one under test.
inline Ptr<EVP_MD> OpensslSm3()
{
    return Ptr<EVP_MD>(EVP_MD_fetch(nullptr, "SM3", nullptr));
}

inline Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
    out.resize(len);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// While alive, OpenSSL's random bytes come from the queue given (each
// request takes the next entry; the last one repeats), so that a signature
// or a ciphertext can be made with a chosen k.
class FixedRandom {
public:
    explicit FixedRandom(std::deque<Bytes> values) : saved_(RAND_get_rand_method())
    {
        queue() = std::move(values);
        static RAND_METHOD method = {nullptr, Bytes_, nullptr, nullptr, Bytes_, Status_};
        RAND_set_rand_method(&method);
    }
    ~FixedRandom() { RAND_set_rand_method(saved_); }
    FixedRandom(const FixedRandom&) = delete;
    FixedRandom& operator=(const FixedRandom&) = delete;

private:
    static std::deque<Bytes>& queue()
    {
        static std::deque<Bytes> q;
        return q;
    }
    static int Bytes_(unsigned char* buf, int num)
    {
        auto& q = queue();
        if (q.empty())
            return 0;
        const Bytes& v = q.front();
        for (int i = 0; i < num; i++)
            buf[i] = v.empty() ? 0 : v[static_cast<size_t>(i) % v.size()];
        if (q.size() > 1)
            q.pop_front();
        return 1;
    }
    static int Status_() { return 1; }

    const RAND_METHOD* saved_;
};

}  // namespace sm2test
