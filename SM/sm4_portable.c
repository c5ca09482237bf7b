/*
 * SM4 in plain C without tables: the S-box is computed on bit planes, eight
 * bytes at a time, as an inversion in the tower field GF((2^4)^2) between two
 * affine maps (sm4_affine.h). Only AND, XOR and shifts by constants touch the
 * key and the data, so the time taken and the memory touched do not depend
 * on them. Slow, but it runs on every processor.
 */
#include "sm4_affine.h"
#include "sm4_local.h"
#include "sm_bytes.h"

#define ONE 0x0101010101010101ULL

/* GF(16) = GF(2)[t]/(t^4 + t + 1) on planes: r = a * b. */
static inline void gf16_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    uint64_t c0 = a[0] & b[0];
    uint64_t c1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    uint64_t c2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    uint64_t c3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    uint64_t c4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    uint64_t c5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    uint64_t c6 = a[3] & b[3];

    r[0] = c0 ^ c4;
    r[1] = c1 ^ c4 ^ c5;
    r[2] = c2 ^ c5 ^ c6;
    r[3] = c3 ^ c6;
}

static inline void gf16_sq(uint64_t r[4], const uint64_t a[4])
{
    r[0] = a[0] ^ a[2];
    r[1] = a[2];
    r[2] = a[1] ^ a[3];
    r[3] = a[3];
}

/* r = a^-1 = a^14 (0 for 0). */
static inline void gf16_inv(uint64_t r[4], const uint64_t a[4])
{
    uint64_t a2[4], a4[4], a8[4], a6[4];

    gf16_sq(a2, a);
    gf16_sq(a4, a2);
    gf16_sq(a8, a4);
    gf16_mul(a6, a2, a4);
    gf16_mul(r, a6, a8);
}

/* The S-box on each of the eight bytes of x. */
static uint64_t sbox8(uint64_t x)
{
    uint64_t b[8], u[8], v[8], y[8], d[4], t[4], s[4];
    uint64_t *lo = u, *hi = u + 4;
    uint64_t r = 0;
    int i;

    for (i = 0; i < 8; i++)
        b[i] = (x >> i) & ONE;
    SM4_TOWER_IN(u, b, ONE);

    /* (hi*Y + lo)^-1 = hi*d*Y + (hi ^ lo)*d, d = (LAMBDA*hi^2 ^ hi*lo ^ lo^2)^-1 */
    SM4_GF16_SQ_LAMBDA(d, hi);
    gf16_mul(t, hi, lo);
    gf16_sq(s, lo);
    for (i = 0; i < 4; i++)
        t[i] ^= d[i] ^ s[i];
    gf16_inv(d, t);
    gf16_mul(v + 4, hi, d);
    for (i = 0; i < 4; i++)
        t[i] = hi[i] ^ lo[i];
    gf16_mul(v, t, d);

    SM4_TOWER_OUT(y, v, ONE);
    for (i = 0; i < 8; i++)
        r |= y[i] << i;
    return r;
}

static uint32_t sbox32(uint32_t x)
{
    return (uint32_t)sbox8(x);
}

static void key_portable(const uint32_t mk[4], uint32_t rk[32])
{
    sm4_expand_key(mk, rk, sbox32);
}

static void block_portable(const unsigned char *in, unsigned char *out, const uint32_t *rk, unsigned rev)
{
    uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8), x3 = load_be32(in + 12);
    unsigned i;

    for (i = 0; i < 32; i += 4) {
        x0 ^= sm4_L(sbox32(x1 ^ x2 ^ x3 ^ rk[i ^ rev]));
        x1 ^= sm4_L(sbox32(x2 ^ x3 ^ x0 ^ rk[(i + 1) ^ rev]));
        x2 ^= sm4_L(sbox32(x3 ^ x0 ^ x1 ^ rk[(i + 2) ^ rev]));
        x3 ^= sm4_L(sbox32(x0 ^ x1 ^ x2 ^ rk[(i + 3) ^ rev]));
    }
    store_be32(out, x3);
    store_be32(out + 4, x2);
    store_be32(out + 8, x1);
    store_be32(out + 12, x0);
}

/* T on two words at once: one in each half of x. */
static inline uint64_t T2(uint64_t x)
{
    uint64_t s = sbox8(x);
    return (uint64_t)sm4_L((uint32_t)s) | (uint64_t)sm4_L((uint32_t)(s >> 32)) << 32;
}

static inline uint64_t load_pair(const unsigned char *a, const unsigned char *b)
{
    return (uint64_t)load_be32(a) | (uint64_t)load_be32(b) << 32;
}

static inline void store_pair(unsigned char *a, unsigned char *b, uint64_t v)
{
    store_be32(a, (uint32_t)v);
    store_be32(b, (uint32_t)(v >> 32));
}

/* Two blocks side by side, each S-box layer computing both. */
static void blocks_portable(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk, unsigned rev)
{
    for (; n >= 2; n -= 2, in += 32, out += 32) {
        uint64_t x0 = load_pair(in, in + 16), x1 = load_pair(in + 4, in + 20);
        uint64_t x2 = load_pair(in + 8, in + 24), x3 = load_pair(in + 12, in + 28);
        unsigned i;

        for (i = 0; i < 32; i += 4) {
            uint64_t k0 = rk[i ^ rev], k1 = rk[(i + 1) ^ rev], k2 = rk[(i + 2) ^ rev], k3 = rk[(i + 3) ^ rev];
            x0 ^= T2(x1 ^ x2 ^ x3 ^ (k0 | k0 << 32));
            x1 ^= T2(x2 ^ x3 ^ x0 ^ (k1 | k1 << 32));
            x2 ^= T2(x3 ^ x0 ^ x1 ^ (k2 | k2 << 32));
            x3 ^= T2(x0 ^ x1 ^ x2 ^ (k3 | k3 << 32));
        }
        store_pair(out, out + 16, x3);
        store_pair(out + 4, out + 20, x2);
        store_pair(out + 8, out + 24, x1);
        store_pair(out + 12, out + 28, x0);
    }
    if (n == 1)
        block_portable(in, out, rk, rev);
}

static void chain_portable(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk,
                           unsigned char iv[16], int mode)
{
    sm4_chain_blocks(block_portable, in, out, n, rk, iv, mode);
}

static int always(void)
{
    return 1;
}

const SM4_PATH sm4_path_portable = {"portable", always, key_portable, block_portable, chain_portable,
                                     blocks_portable};
