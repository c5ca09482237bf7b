// SM3 and SM4: ours against OpenSSL's own (see bench_main.cpp for how the
// benchmarks are paired).
#include <benchmark/benchmark.h>

#include <vector>

#include <openssl/evp.h>

#include "sm3.h"
#include "sm4.h"

namespace {

std::vector<unsigned char> Input(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

const EVP_MD* OpensslSm3()
{
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

const EVP_CIPHER* OpensslCipher(const char* name)
{
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// One whole hash per iteration through OpenSSL's digest calls.
void HashEvp(benchmark::State& state, const EVP_MD* md)
{
    auto in = Input(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3EvpOurs(benchmark::State& state)
{
    HashEvp(state, EVP_sm3());
}

void BM_Sm3EvpOpenssl(benchmark::State& state)
{
    HashEvp(state, OpensslSm3());
}

// One whole hash per iteration through the context functions. OpenSSL has
// no public context interface for SM3; its side is its digest calls.
void BM_Sm3UpdateOurs(benchmark::State& state)
{
    auto in = Input(static_cast<size_t>(state.range(0)));
    SM3_CTX c;
    unsigned char out[32];
    for (auto _ : state) {
        SM3_Init(&c);
        SM3_Update(&c, in.data(), in.size());
        SM3_Final(&c, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Encryption of a 16 KiB buffer per iteration, padding off, one context.
void Encrypt(benchmark::State& state, const EVP_CIPHER* cipher)
{
    const size_t len = static_cast<size_t>(state.range(0));
    auto in = Input(len);
    std::vector<unsigned char> out(len + 16);
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {0};
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm4EcbOurs(benchmark::State& state)
{
    Encrypt(state, EVP_sm4_ecb());
}

void BM_Sm4EcbOpenssl(benchmark::State& state)
{
    static const EVP_CIPHER* c = OpensslCipher("SM4-ECB");
    Encrypt(state, c);
}

void BM_Sm4CbcOurs(benchmark::State& state)
{
    Encrypt(state, EVP_sm4_cbc());
}

void BM_Sm4CbcOpenssl(benchmark::State& state)
{
    static const EVP_CIPHER* c = OpensslCipher("SM4-CBC");
    Encrypt(state, c);
}

}  // namespace

BENCHMARK(BM_Sm3EvpOurs)->Name("SM3_EVP/ours")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3EvpOpenssl)->Name("SM3_EVP/openssl")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3UpdateOurs)->Name("SM3_Update/ours")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3EvpOpenssl)->Name("SM3_Update/openssl")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm4EcbOurs)->Name("SM4_ECB/ours")->Arg(16384);
BENCHMARK(BM_Sm4EcbOpenssl)->Name("SM4_ECB/openssl")->Arg(16384);
BENCHMARK(BM_Sm4CbcOurs)->Name("SM4_CBC/ours")->Arg(16384);
BENCHMARK(BM_Sm4CbcOpenssl)->Name("SM4_CBC/openssl")->Arg(16384);
