// SM2 signature and verification through OpenSSL's generic key interface,
// the road the service takes: EVP_PKEY_sign / EVP_PKEY_verify on a key from
// EVP_PKEY_SM2_init (the per-key engine and the SM2 key method), against
// OpenSSL's own SM2 (EVP_DigestSign / EVP_DigestVerify with SM3 and the same
// identity). Both sides make their operation context on every call, as a
// signature check does, and both take Z and e from the message.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "fp7.h"
#include "sm2_pmeth.h"

namespace {

// sizeof kId - 1 gives the 16 characters without the terminating NUL.
const char kId[] = "1234567812345678";
const size_t kMessageSize = 32;

// One key pair in two wrappers, built once by keys(): OpenSSL generates a random key, and ours is
// built from its numbers, so d differs between processes but is shared by both sides.
struct EvpKeys {
    EVP_PKEY* ours = nullptr;     // from EVP_PKEY_SM2_init
    EVP_PKEY* openssl = nullptr;  // OpenSSL's SM2 key with the same numbers
    EVP_MD* sm3 = nullptr;
    std::vector<unsigned char> msg;
    std::vector<unsigned char> sig_ours;     // raw r || s
    std::vector<unsigned char> sig_openssl;  // DER

    EvpKeys() : msg(kMessageSize, 0x61)
    {
        // Called before any key goes through EVP_PKEY_SM2_init.
        initsm2internalnid();
        openssl = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
        if (openssl == nullptr || sm3 == nullptr)
            throw std::runtime_error("OpenSSL SM2 key");
        BIGNUM* d = nullptr;
        unsigned char pub[65];
        size_t publen = 0;
        // The public key must come back as exactly 65 bytes, or the slicing below would read past
        // what was written.
        if (!EVP_PKEY_get_bn_param(openssl, OSSL_PKEY_PARAM_PRIV_KEY, &d) ||
            !EVP_PKEY_get_octet_string_param(openssl, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &publen) ||
            publen != sizeof pub)
            throw std::runtime_error("SM2 key numbers");
        // Byte 0 is the uncompressed-point prefix; x is bytes 1 to 32 and y bytes 33 to 64.
        BIGNUM* x = BN_bin2bn(pub + 1, 32, nullptr);
        BIGNUM* y = BN_bin2bn(pub + 33, 32, nullptr);
        ours = EVP_PKEY_SM2_init(EC_KEY_from_BN(x, y, d));
        BN_free(x);
        BN_free(y);
        BN_free(d);
        if (ours == nullptr)
            throw std::runtime_error("SM2 EVP key");

        // Each side gets one signature of its own made here, so that the verification benchmarks
        // always have a valid one: 64 raw bytes for ours, DER for OpenSSL's, cut from 80 to the
        // length written.
        sig_ours.resize(64);
        if (SignOurs(sig_ours.data()) != 1)
            throw std::runtime_error("SM2 EVP sign");
        sig_openssl.resize(80);
        size_t len = sig_openssl.size();
        if (SignOpenssl(sig_openssl.data(), &len) != 1)
            throw std::runtime_error("OpenSSL SM2 sign");
        sig_openssl.resize(len);
    }

    // Makes a new key context on every call; returns 0 if that context cannot be made or
    // initialised, else the result of EVP_PKEY_sign, and frees the context on every path.
    int SignOurs(unsigned char* sig)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
        size_t len = 64;
        int rv = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1
                     ? EVP_PKEY_sign(ctx, sig, &len, msg.data(), msg.size())
                     : 0;
        EVP_PKEY_CTX_free(ctx);
        return rv;
    }

    // Checks sig_ours, the signature the constructor made.
    int VerifyOurs()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
        int rv = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1
                     ? EVP_PKEY_verify(ctx, sig_ours.data(), sig_ours.size(), msg.data(), msg.size())
                     : 0;
        EVP_PKEY_CTX_free(ctx);
        return rv;
    }

    // One OpenSSL signing or verification with the default identity set.
    int OpensslOp(bool sign, unsigned char* sig, size_t* siglen)
    {
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        int ok = sign ? EVP_DigestSignInit(mctx, &pctx, sm3, nullptr, openssl)
                      : EVP_DigestVerifyInit(mctx, &pctx, sm3, nullptr, openssl);
        int rv = 0;
        // rv stays 0 when the init or the identity fails; verification ignores sig and siglen and
        // checks sig_openssl.
        if (ok == 1 && EVP_PKEY_CTX_set1_id(pctx, kId, sizeof kId - 1) == 1) {
            rv = sign ? EVP_DigestSign(mctx, sig, siglen, msg.data(), msg.size())
                      : EVP_DigestVerify(mctx, sig_openssl.data(), sig_openssl.size(), msg.data(), msg.size());
        }
        EVP_MD_CTX_free(mctx);
        return rv;
    }

    int SignOpenssl(unsigned char* sig, size_t* siglen) { return OpensslOp(true, sig, siglen); }
    // The null arguments are never read on the verification path.
    int VerifyOpenssl() { return OpensslOp(false, nullptr, nullptr); }
};

EvpKeys& keys()
{
    static EvpKeys k;
    return k;
}

// The loop breaks on the first failure so that no further time is measured; DoNotOptimize keeps
// the signature writes from being removed.
void SM2_EVP_sign_ours(benchmark::State& state)
{
    EvpKeys& k = keys();
    unsigned char sig[64];
    for (auto _ : state) {
        if (k.SignOurs(sig) != 1) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void SM2_EVP_sign_openssl(benchmark::State& state)
{
    EvpKeys& k = keys();
    unsigned char sig[80];
    for (auto _ : state) {
        // len is reset on every iteration because EVP_DigestSign replaces it with the length
        // written.
        size_t len = sizeof sig;
        if (k.SignOpenssl(sig, &len) != 1) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void SM2_EVP_verify_ours(benchmark::State& state)
{
    EvpKeys& k = keys();
    for (auto _ : state) {
        if (k.VerifyOurs() != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void SM2_EVP_verify_openssl(benchmark::State& state)
{
    EvpKeys& k = keys();
    for (auto _ : state) {
        if (k.VerifyOpenssl() != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// These names pair as SM2_EVP_sign and SM2_EVP_verify in bench_main's ratios, compared in items
// per second.
BENCHMARK(SM2_EVP_sign_ours)->Name("SM2_EVP_sign/ours");
BENCHMARK(SM2_EVP_sign_openssl)->Name("SM2_EVP_sign/openssl");
BENCHMARK(SM2_EVP_verify_ours)->Name("SM2_EVP_verify/ours");
BENCHMARK(SM2_EVP_verify_openssl)->Name("SM2_EVP_verify/openssl");
