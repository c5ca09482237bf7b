// Does SM2 signing take the same time whatever the private number d?
//
// A fixed-versus-random test in the manner of dudect: each row times one
// operation on a fixed d and on a fresh random d, the two classes taken in
// random order over the same message (and the same public values), and
// compares the two sets of times with Welch's t. |t| above 4.5 says the
// time depends on d. Each row runs twice: with a full-size fixed d and
// with d = 2^64 + 1 (a short number, which is what an operation that
// follows the length of d shows first).
//
// Rows:
//   inverse/bn     (1 + d)^-1 mod n by BN_mod_inverse, as signing once did
//   inverse/ours   the same by the SM library's constant-time routines
//   mul/bn         r d mod n by BN_mod_mul, as signing once did
//   mul/ours       the same by the SM library's constant-time routines
//   sign/ours      the whole EC_SM2_sign (Z, e, k G and s)
//   sign/openssl   OpenSSL's own SM2 signature (EVP_DigestSign), the
//                  reference; its keys come from pools of prepared keys
// The bn rows stay as the control: they show that the test sees a leak.
//
// Times are processor time-stamp counts on x86-64 (nanoseconds elsewhere).
// The machine is shared: the figure to read is t over the measurements
// below the 95th percentile of both classes together (long outliers are
// interruptions, not the operation); t below the median, which sees a
// small shift under heavy noise, and t over all of them are printed too.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "bench_sm2_ct.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "sm2.h"
#include "sm2_scalar.h"
#include "sm3.h"

namespace {

const char* kFullSize = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char* kShort = "010000000000000001";  // 2^64 + 1
const size_t kMessages = 4096;
const size_t kMessageSize = 32;
const size_t kPoolKeys = 256;  // OpenSSL keys per class

inline uint64_t Ticks()
{
#if defined(__x86_64__)
    _mm_lfence();
    uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Hex(const char* hex)
{
    BIGNUM* bn = nullptr;
    if (!BN_hex2bn(&bn, hex))
        throw std::runtime_error("hex number");
    return BnPtr(bn);
}

// The operation under test: prepare() sets it up for one d and one message
// (not timed), run() is timed.
struct Subject {
    virtual ~Subject() = default;
    virtual void prepare(const BIGNUM* d, size_t message) = 0;
    virtual void run() = 0;
};

// Shared inputs: the order, the messages, and a public r per message.
struct Inputs {
    BnPtr n{BN_bin2bn(EC_SM2_n, 32, nullptr)};
    std::vector<std::vector<unsigned char>> messages;
    std::vector<BnPtr> r;

    Inputs()
    {
        for (size_t i = 0; i < kMessages; i++) {
            std::vector<unsigned char> m(kMessageSize);
            RAND_bytes(m.data(), static_cast<int>(m.size()));
            messages.push_back(m);
            BnPtr v(BN_new());
            BN_rand_range(v.get(), n.get());
            r.push_back(std::move(v));
        }
    }
};

Inputs& inputs()
{
    static Inputs in;
    return in;
}

// (1 + d)^-1 mod n by Euclid, flags as signing had them.
struct InverseBn : Subject {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr d{BN_new()}, d1{BN_new()}, inv{BN_new()};
    ~InverseBn() override { BN_CTX_free(ctx); }
    void prepare(const BIGNUM* dv, size_t) override
    {
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);
        BN_set_flags(d1.get(), BN_FLG_CONSTTIME);
        BN_nnmod(d.get(), dv, inputs().n.get(), ctx);
    }
    void run() override
    {
        BN_add(d1.get(), d.get(), BN_value_one());
        BN_mod_inverse(inv.get(), d1.get(), inputs().n.get(), ctx);
    }
};

struct InverseOurs : Subject {
    unsigned char d[32], one[32] = {0}, d1[32], inv[32];
    void prepare(const BIGNUM* dv, size_t) override
    {
        one[31] = 1;
        BN_bn2binpad(dv, d, 32);
    }
    void run() override
    {
        sm2_scalar_add(d1, d, one);
        sm2_scalar_inv(inv, d1);
    }
};

// r d mod n, r a public value that changes with the message.
struct MulBn : Subject {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr d{BN_new()}, t{BN_new()};
    const BIGNUM* r = nullptr;
    ~MulBn() override { BN_CTX_free(ctx); }
    void prepare(const BIGNUM* dv, size_t message) override
    {
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);
        BN_nnmod(d.get(), dv, inputs().n.get(), ctx);
        r = inputs().r[message].get();
    }
    void run() override { BN_mod_mul(t.get(), r, d.get(), inputs().n.get(), ctx); }
};

struct MulOurs : Subject {
    unsigned char d[32], r[32], t[32];
    void prepare(const BIGNUM* dv, size_t message) override
    {
        BN_bn2binpad(dv, d, 32);
        BN_bn2binpad(inputs().r[message].get(), r, 32);
    }
    void run() override { sm2_scalar_mul(t, r, d); }
};

struct SignOurs : Subject {
    EC_KEY* key = EC_KEY_new();
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    const std::vector<unsigned char>* msg = nullptr;
    SignOurs()
    {
        EC_SM2_DATA* data = EC_SM2_get_data(key);
        if (data == nullptr || !EC_KEY_set_group(key, data->group))
            throw std::runtime_error("SM2 key");
        EC_KEY_set_flags(key, EC_FLAG_SM2);
    }
    ~SignOurs() override
    {
        EC_SM2_SIG_free(sig);
        EC_KEY_free(key);
    }
    void prepare(const BIGNUM* dv, size_t message) override
    {
        if (!EC_KEY_set_private_key(key, dv))
            throw std::runtime_error("SM2 private number");
        msg = &inputs().messages[message];
    }
    void run() override
    {
        if (EC_SM2_sign(key, nullptr, msg->data(), msg->size(), sig, EVP_sm3()) != 1)
            throw std::runtime_error("EC_SM2_sign failed");
    }
};

// OpenSSL's SM2 key for d (with its public point, which Z needs).
EVP_PKEY* OpensslKey(const BIGNUM* d)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* q = EC_POINT_new(group);
    unsigned char pub[65];
    EVP_PKEY* pkey = nullptr;
    if (!EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) ||
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) != sizeof pub)
        throw std::runtime_error("SM2 public point");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        throw std::runtime_error("OpenSSL SM2 key");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(q);
    EC_GROUP_free(group);
    return pkey;
}

// The random class draws its key from a pool of keys with random d
// (making one takes longer than signing), the fixed class from a pool of
// as many keys with the fixed d, so that both find their key in the cache
// equally often.
struct SignOpenssl : Subject {
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    BnPtr fixed_d;
    std::vector<EVP_PKEY*> pools[2];  // fixed, random
    EVP_MD_CTX* mctx = nullptr;
    const std::vector<unsigned char>* msg = nullptr;
    unsigned char sig[128];

    explicit SignOpenssl(const BIGNUM* fixed_value) : fixed_d(BN_dup(fixed_value))
    {
        BnPtr d(BN_new());
        for (size_t i = 0; i < kPoolKeys; i++) {
            do {
                BN_priv_rand_range(d.get(), inputs().n.get());
            } while (BN_is_zero(d.get()));
            pools[1].push_back(OpensslKey(d.get()));
            pools[0].push_back(OpensslKey(fixed_d.get()));
        }
    }
    ~SignOpenssl() override
    {
        EVP_MD_CTX_free(mctx);
        for (auto& pool : pools)
            for (EVP_PKEY* k : pool)
                EVP_PKEY_free(k);
        EVP_MD_free(sm3);
    }
    void prepare(const BIGNUM* dv, size_t message) override
    {
        uint32_t pick;
        RAND_bytes(reinterpret_cast<unsigned char*>(&pick), sizeof pick);
        const auto& pool = pools[BN_cmp(dv, fixed_d.get()) != 0];
        EVP_PKEY* key = pool[pick % pool.size()];
        EVP_MD_CTX_free(mctx);
        mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        if (EVP_DigestSignInit(mctx, &pctx, sm3, nullptr, key) != 1 ||
            EVP_PKEY_CTX_set1_id(pctx, EC_SM2_DEFAULT_ID, 16) != 1)
            throw std::runtime_error("OpenSSL SM2 context");
        msg = &inputs().messages[message];
    }
    void run() override
    {
        size_t len = sizeof sig;
        if (EVP_DigestSign(mctx, sig, &len, msg->data(), msg->size()) != 1)
            throw std::runtime_error("EVP_DigestSign failed");
    }
};

struct Stats {
    double mean = 0, var = 0;
    size_t n = 0;
};

Stats Describe(const std::vector<uint64_t>& v, uint64_t below)
{
    Stats s;
    double sum = 0;
    for (uint64_t x : v) {
        if (x >= below)
            continue;
        sum += static_cast<double>(x);
        s.n++;
    }
    if (s.n < 2)
        return s;
    s.mean = sum / static_cast<double>(s.n);
    double sq = 0;
    for (uint64_t x : v) {
        if (x >= below)
            continue;
        double d = static_cast<double>(x) - s.mean;
        sq += d * d;
    }
    s.var = sq / static_cast<double>(s.n - 1);
    return s;
}

double Welch(const Stats& a, const Stats& b)
{
    double se = std::sqrt(a.var / static_cast<double>(a.n) + b.var / static_cast<double>(b.n));
    return se > 0 ? (a.mean - b.mean) / se : 0.0;
}

// One row: samples measurements per class after a warm-up.
void Measure(const char* name, const char* fixed_name, const BIGNUM* fixed_d, Subject& subject, long samples)
{
    BnPtr random_d(BN_new());
    BnPtr n_minus_1(BN_dup(inputs().n.get()));
    BN_sub_word(n_minus_1.get(), 1);
    std::vector<uint64_t> times[2];
    times[0].reserve(static_cast<size_t>(samples));
    times[1].reserve(static_cast<size_t>(samples));
    long warmup = std::max(100L, samples / 100);
    unsigned char coins[64];
    size_t coin = sizeof coins * 8;

    for (long i = -warmup; i < samples; i++) {
        size_t message = static_cast<size_t>(i + warmup) % kMessages;
        if (coin == sizeof coins * 8) {
            RAND_bytes(coins, sizeof coins);
            coin = 0;
        }
        int first = (coins[coin / 8] >> (coin % 8)) & 1;
        coin++;
        for (int round = 0; round < 2; round++) {
            int cls = round ^ first;  // 0 fixed, 1 random
            // a fresh d in [1, n - 2] (1 + d invertible), drawn for both
            // classes so that they do the same work before the timed run
            do {
                BN_priv_rand_range(random_d.get(), n_minus_1.get());
            } while (BN_is_zero(random_d.get()));
            const BIGNUM* d = cls == 1 ? random_d.get() : fixed_d;
            subject.prepare(d, message);
            uint64_t t0 = Ticks();
            subject.run();
            uint64_t t1 = Ticks();
            if (i >= 0)
                times[cls].push_back(t1 - t0);
        }
    }

    std::vector<uint64_t> pooled(times[0]);
    pooled.insert(pooled.end(), times[1].begin(), times[1].end());
    std::sort(pooled.begin(), pooled.end());
    uint64_t p95 = pooled[pooled.size() * 95 / 100], p50 = pooled[pooled.size() / 2];
    Stats fa = Describe(times[0], UINT64_MAX), ra = Describe(times[1], UINT64_MAX);
    Stats f95 = Describe(times[0], p95), r95 = Describe(times[1], p95);
    Stats f50 = Describe(times[0], p50), r50 = Describe(times[1], p50);
    printf("welch %s, fixed d %s: t = %.2f  (below the median: t = %.2f; all: t = %.2f; means fixed %.0f, random "
           "%.0f; %ld per class)\n",
           name, fixed_name, Welch(f95, r95), Welch(f50, r50), Welch(fa, ra), f95.mean, r95.mean, samples);
    fflush(stdout);
}

bool Wanted(const std::vector<std::string>& rows, const std::string& group)
{
    return std::find(rows.begin(), rows.end(), group) != rows.end();
}

}  // namespace

int RunSm2TimingTest(const std::string& rowList, long samples)
{
    std::vector<std::string> rows;
    std::stringstream ss(rowList.empty() ? "inverse,mul,sign" : rowList);
    for (std::string item; std::getline(ss, item, ',');)
        rows.push_back(item);
    for (const std::string& r : rows) {
        if (r != "inverse" && r != "mul" && r != "sign" && r != "openssl") {
            fprintf(stderr, "bench_sm: unknown timing row \"%s\" (inverse, mul, sign, openssl)\n", r.c_str());
            return 1;
        }
    }
    struct Fixed {
        const char* name;
        BnPtr d;
    } fixed[] = {{"full-size", Hex(kFullSize)}, {"2^64+1", Hex(kShort)}};

    printf("SM2 signing, fixed against random private number: Welch's t (|t| > 4.5: the time depends on d)\n");
    try {
        for (const Fixed& f : fixed) {
            if (Wanted(rows, "inverse")) {
                InverseBn bn;
                Measure("inverse/bn", f.name, f.d.get(), bn, samples);
                InverseOurs ours;
                Measure("inverse/ours", f.name, f.d.get(), ours, samples);
            }
            if (Wanted(rows, "mul")) {
                MulBn bn;
                Measure("mul/bn", f.name, f.d.get(), bn, samples);
                MulOurs ours;
                Measure("mul/ours", f.name, f.d.get(), ours, samples);
            }
            if (Wanted(rows, "sign")) {
                SignOurs ours;
                Measure("sign/ours", f.name, f.d.get(), ours, samples);
            }
            if (Wanted(rows, "openssl")) {
                SignOpenssl theirs(f.d.get());
                Measure("sign/openssl", f.name, f.d.get(), theirs, samples);
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_sm: %s\n", e.what());
        return 2;
    }
    return 0;
}
