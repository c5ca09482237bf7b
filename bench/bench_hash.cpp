// SM3 and SM4: ours against OpenSSL's own (see bench_main.cpp for how the
// benchmarks are paired).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "sm3.h"
#include "sm4.h"

namespace {

// Fills n bytes with the low byte of i * 31 + 7, so every run and both sides of each pair work on
// the same data; e.g. i = 0 gives 7, i = 1 gives 38, and i = 9 gives 286, which wraps to 30.
std::vector<unsigned char> Input(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

const EVP_MD* OpensslSm3()
{
    // The function-local static fetches once, on the first call, and every later call returns that
    // same pointer; it is nullptr when no loaded provider offers SM3, and HashEvp then skips the
    // benchmark.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

// One whole hash per iteration through OpenSSL's digest calls.
void HashEvp(benchmark::State& state, const EVP_MD* md)
{
    // The input is built before the timed loop, so its cost stays out of the measurement.
    auto in = Input(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Returning before the loop is how a skipped benchmark must leave, since the state's loop may
    // not be entered after SkipWithError.
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    // Each iteration re-initialises the context, so init, update and final are all timed as one
    // whole hash.
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    // Throughput is derived from this count: 1000 iterations at 1024 bytes report 1,024,000 bytes.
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

// A 16 KiB buffer per iteration through one context, padding off, in the
// given direction. OpenSSL's CFB and OFB are stream modes; on whole blocks
// they do the same work as ours.
void Cipher(benchmark::State& state, const EVP_CIPHER* cipher, bool enc)
{
    // len is the benchmark's argument, 16384 in every SM4 registration below; out keeps one block
    // of spare room beyond it for EVP_CipherUpdate.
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
    // The cipher, key and IV are set once, outside the loop, so only bulk encryption or decryption
    // is timed.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc ? 1 : 0);
    // With padding off and len a whole number of blocks, each update takes and gives exactly len
    // bytes and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    // The context is never reset, so each iteration continues the chained state the previous one
    // left rather than starting again from the zero IV.
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A context set up with a new key per iteration (the key schedule).
void KeySetup(benchmark::State& state, const EVP_CIPHER* cipher)
{
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {0};
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    for (auto _ : state) {
        // Changing a key byte each time gives a different key per iteration; the byte wraps after
        // 256 iterations.
        key[0]++;
        // Passing nullptr for cipher and IV keeps those from the first init, so only the key is
        // set again.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const EVP_CIPHER* OpensslSm4(const char* name)
{
    // Fetched ciphers are cached by name, a failed fetch included, so each name is fetched at most
    // once; Cipher skips on nullptr.
    static std::map<std::string, EVP_CIPHER*> fetched;
    auto it = fetched.find(name);
    if (it == fetched.end())
        it = fetched.emplace(name, EVP_CIPHER_fetch(nullptr, name, nullptr)).first;
    return it->second;
}

// The cipher getter is called at run time, not at registration, so it is looked up when the
// benchmark runs.
void BM_Sm4Ours(benchmark::State& state, const EVP_CIPHER* (*cipher)(), bool enc)
{
    Cipher(state, cipher(), enc);
}

void BM_Sm4Openssl(benchmark::State& state, const char* name, bool enc)
{
    Cipher(state, OpensslSm4(name), enc);
}

void BM_Sm4KeyOurs(benchmark::State& state)
{
    KeySetup(state, EVP_sm4_cbc());
}

void BM_Sm4KeyOpenssl(benchmark::State& state)
{
    KeySetup(state, OpensslSm4("SM4-CBC"));
}

}  // namespace

BENCHMARK(BM_Sm3EvpOurs)->Name("SM3_EVP/ours")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3EvpOpenssl)->Name("SM3_EVP/openssl")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3UpdateOurs)->Name("SM3_Update/ours")->Arg(64)->Arg(1024)->Arg(16384);
// The OpenSSL side of SM3_Update reuses the digest benchmark, so its numbers match SM3_EVP/openssl
// by construction.
BENCHMARK(BM_Sm3EvpOpenssl)->Name("SM3_Update/openssl")->Arg(64)->Arg(1024)->Arg(16384);
// SM4: encryption keeps the names it always had; decryption is "_decrypt".
BENCHMARK_CAPTURE(BM_Sm4Ours, ecb, EVP_sm4_ecb, true)->Name("SM4_ECB/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, ecb, "SM4-ECB", true)->Name("SM4_ECB/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, ecb_d, EVP_sm4_ecb, false)->Name("SM4_ECB_decrypt/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, ecb_d, "SM4-ECB", false)->Name("SM4_ECB_decrypt/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, cbc, EVP_sm4_cbc, true)->Name("SM4_CBC/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, cbc, "SM4-CBC", true)->Name("SM4_CBC/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, cbc_d, EVP_sm4_cbc, false)->Name("SM4_CBC_decrypt/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, cbc_d, "SM4-CBC", false)->Name("SM4_CBC_decrypt/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, cfb, EVP_sm4_cfb, true)->Name("SM4_CFB/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, cfb, "SM4-CFB", true)->Name("SM4_CFB/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, cfb_d, EVP_sm4_cfb, false)->Name("SM4_CFB_decrypt/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, cfb_d, "SM4-CFB", false)->Name("SM4_CFB_decrypt/openssl")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ours, ofb, EVP_sm4_ofb, true)->Name("SM4_OFB/ours")->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Openssl, ofb, "SM4-OFB", true)->Name("SM4_OFB/openssl")->Arg(16384);
// Key setup takes no argument and reports items, one key per iteration, rather than bytes.
BENCHMARK(BM_Sm4KeyOurs)->Name("SM4_key/ours");
BENCHMARK(BM_Sm4KeyOpenssl)->Name("SM4_key/openssl");
