// SM2 signature and verification: ours (EC_SM2_sign / EC_SM2_verify with the
// SM3 record) against OpenSSL's own SM2 (EVP_DigestSign / EVP_DigestVerify
// with SM3 and the same identity). Both sides compute Z and e from the
// message on every call.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sm2.h"
#include "sm3.h"

namespace {

// A fixed private number, so that both sides work with the same key.
const char* kPrivate = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// OpensslCtx hands this identity to OpenSSL's context with its strlen length, so it must stay a
// NUL-terminated string.
const char* kId = EC_SM2_DEFAULT_ID;
const size_t kMessageSize = 32;

// One private number held twice, as our EC_KEY and as OpenSSL's EVP_PKEY, with the fetched SM3 and
// a 32-byte message of 0x61, so that both sides sign and verify with the same key and input.
struct Keys {
    EC_KEY* ours = nullptr;
    EVP_PKEY* openssl = nullptr;
    EVP_MD* sm3 = nullptr;
    std::vector<unsigned char> msg;

    // If a step throws, the exception leaves keys(), and because a function-local static whose
    // initializer throws is not yet constructed, the next call to keys() tries again.
    Keys() : msg(kMessageSize, 0x61)
    {
        BIGNUM* d = nullptr;
        BN_hex2bn(&d, kPrivate);
        ours = EC_KEY_new();
        EC_SM2_DATA* data = EC_SM2_get_data(ours);
        EC_POINT* q = EC_POINT_new(data->group);
        // EC_POINT_mul with d as the generator scalar gives the public point q = d·G; the chain
        // stops at the first call that fails.
        if (!EC_KEY_set_group(ours, data->group) || !EC_POINT_mul(data->group, q, d, nullptr, nullptr, nullptr) ||
            !EC_KEY_set_private_key(ours, d) || !EC_KEY_set_public_key(ours, q))
            throw std::runtime_error("SM2 key");
        EC_KEY_set_flags(ours, EC_FLAG_SM2);

        // 65 bytes for an uncompressed point on a 256-bit curve: one prefix byte, 32 bytes of x
        // and 32 of y.
        unsigned char pub[65];
        EC_POINT_point2oct(data->group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof(pub), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub));
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        // EVP_PKEY_KEYPAIR needs both the private number and the public point, which is why q is
        // exported above.
        if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &openssl, EVP_PKEY_KEYPAIR, params) != 1)
            throw std::runtime_error("OpenSSL SM2 key");
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        EC_POINT_free(q);
        BN_free(d);
        // SM3 is fetched once here, so the timed loops only pass it to each init.
        sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    }
};

// Built on the first call and shared by every benchmark in this file.
Keys& keys()
{
    static Keys k;
    return k;
}

// Each call makes a new digest context that the caller frees; the identity goes on the key context
// that the init returns.
EVP_MD_CTX* OpensslCtx(bool sign)
{
    Keys& k = keys();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    int ok = sign ? EVP_DigestSignInit(mctx, &pctx, k.sm3, nullptr, k.openssl)
                  : EVP_DigestVerifyInit(mctx, &pctx, k.sm3, nullptr, k.openssl);
    if (ok != 1 || EVP_PKEY_CTX_set1_id(pctx, kId, static_cast<int>(strlen(kId))) != 1)
        throw std::runtime_error("OpenSSL SM2 context");
    return mctx;
}

// One DER signature made once, so that both verification benchmarks check the same bytes; 128 is
// an upper bound and the vector is cut to the length written.
std::vector<unsigned char> OpensslSignature()
{
    Keys& k = keys();
    EVP_MD_CTX* mctx = OpensslCtx(true);
    size_t len = 128;
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(mctx, sig.data(), &len, k.msg.data(), k.msg.size()) != 1)
        throw std::runtime_error("OpenSSL SM2 sign");
    sig.resize(len);
    EVP_MD_CTX_free(mctx);
    return sig;
}

// A failed run is marked with SkipWithError, and bench_main's reporter leaves errored runs out of
// the ratios; items per second is the rate it compares.
void SM2_sign_ours(benchmark::State& state)
{
    Keys& k = keys();
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    for (auto _ : state) {
        if (EC_SM2_sign(k.ours, nullptr, k.msg.data(), k.msg.size(), sig, EVP_sm3()) != 1)
            state.SkipWithError("EC_SM2_sign failed");
    }
    EC_SM2_SIG_free(sig);
    state.SetItemsProcessed(state.iterations());
}

void SM2_sign_openssl(benchmark::State& state)
{
    Keys& k = keys();
    std::vector<unsigned char> sig(128);
    for (auto _ : state) {
        // The context is made and the identity set inside the loop, so their cost counts on
        // OpenSSL's side.
        EVP_MD_CTX* mctx = OpensslCtx(true);
        size_t len = sig.size();
        if (EVP_DigestSign(mctx, sig.data(), &len, k.msg.data(), k.msg.size()) != 1)
            state.SkipWithError("EVP_DigestSign failed");
        EVP_MD_CTX_free(mctx);
    }
    state.SetItemsProcessed(state.iterations());
}

void SM2_verify_ours(benchmark::State& state)
{
    Keys& k = keys();
    // Ours verifies OpenSSL's signature, parsed once before the loop.
    std::vector<unsigned char> der = OpensslSignature();
    const unsigned char* p = der.data();
    EC_SM2_SIG* sig = d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(der.size()));
    for (auto _ : state) {
        if (EC_SM2_verify(k.ours, nullptr, k.msg.data(), k.msg.size(), sig, EVP_sm3()) != 1)
            state.SkipWithError("EC_SM2_verify failed");
    }
    EC_SM2_SIG_free(sig);
    state.SetItemsProcessed(state.iterations());
}

void SM2_verify_openssl(benchmark::State& state)
{
    Keys& k = keys();
    std::vector<unsigned char> der = OpensslSignature();
    for (auto _ : state) {
        EVP_MD_CTX* mctx = OpensslCtx(false);
        if (EVP_DigestVerify(mctx, der.data(), der.size(), k.msg.data(), k.msg.size()) != 1)
            state.SkipWithError("EVP_DigestVerify failed");
        EVP_MD_CTX_free(mctx);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Names follow the ours/openssl pairing, so bench_main prints the ratios SM2_sign and SM2_verify.
BENCHMARK(SM2_sign_ours)->Name("SM2_sign/ours");
BENCHMARK(SM2_sign_openssl)->Name("SM2_sign/openssl");
BENCHMARK(SM2_verify_ours)->Name("SM2_verify/ours");
BENCHMARK(SM2_verify_openssl)->Name("SM2_verify/openssl");
