/*
 * Arithmetic modulo the SM2 group order
 *   n = FFFFFFFE FFFFFFFF FFFFFFFF FFFFFFFF 7203DF6B 21C6052B 53BBF409 39D54123
 * with numbers as four 64-bit limbs, least significant first. Products go
 * through Montgomery form (R = 2^256); the inverse is a^(n-2), with the
 * exponent walked in fixed 4-bit windows. Nothing branches on a value or
 * takes an address from one: conditional subtractions are chosen with masks.
 */
#include "sm2_scalar.h"

#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm2_limbs.h"

typedef uint64_t sc[4];

static const sc N = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
/* -n^-1 mod 2^64 */
static const uint64_t N0 = 0x327F9E8872350975ull;
/* 2^512 mod n, to enter Montgomery form */
static const sc R2 = {0x901192AF7C114F20ull, 0x3464504ADE6FA2FAull, 0x620FC84C3AFFE0D4ull, 0x1EB5E412A22B3D3Bull};
/* 1 in Montgomery form (2^256 mod n) */
static const sc MONT_ONE = {0xAC440BF6C62ABEDDull, 0x8DFC2094DE39FAD4ull, 0x0000000000000000ull,
                            0x0000000100000000ull};
/* n - 2, the exponent of the inverse, least significant limb first */
static const sc N_MINUS_2 = {0x53BBF40939D54121ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull,
                             0xFFFFFFFEFFFFFFFFull};

/* r = a + b, returns the carry (0 or 1). */
static uint64_t add4(sc r, const sc a, const sc b)
{
    uint64_t carry = 0;
    for (int i = 0; i < 4; i++) {
        u128 s = (u128)a[i] + b[i] + carry;
        r[i] = (uint64_t)s;
        carry = (uint64_t)(s >> 64);
    }
    return carry;
}

/* r = hi * 2^256 + a reduced by one subtraction of n; needs the value < 2n. */
static inline void sc_sub_n_once(sc r, const sc a, uint64_t hi)
{
    sc t;
    uint64_t borrow = limbs_sub(t, a, N);
    memmove(r, a, sizeof(sc));
    /* take a - n when it did not borrow, or when the value reached 2^256 */
    limbs_cmov(r, t, 0 - ((borrow ^ 1) | hi));
}

/* Any 256-bit value is below 2n, so one subtraction reduces it. */
static void sc_load(sc r, const unsigned char b[32])
{
    sc a;
    limbs_from_bytes(a, b);
    sc_sub_n_once(r, a, 0);
}

static void sc_add(sc r, const sc a, const sc b)
{
    sc t;
    uint64_t carry = add4(t, a, b);
    sc_sub_n_once(r, t, carry);
}

static void sc_sub(sc r, const sc a, const sc b)
{
    sc t, u;
    uint64_t borrow = limbs_sub(t, a, b);
    add4(u, t, N);
    limbs_cmov(t, u, 0 - borrow);
    memcpy(r, t, sizeof(sc));
}

/*
 * The limb code below is written out in full with 128-bit intermediates so
 * that the compiler keeps everything in registers and uses its carry
 * instructions.
 */
#define N0L 0x53BBF40939D54123ull
#define N1L 0x7203DF6B21C6052Bull
#define N2L 0xFFFFFFFFFFFFFFFFull
#define N3L 0xFFFFFFFEFFFFFFFFull

/*
 * One round of Montgomery reduction: adds m n with m = T0 (-n^-1) mod 2^64,
 * which clears T0; hc carries the bit that overflows the round's top limb
 * into the next round.
 */
#define RED_ROUND(T0, T1, T2, T3, T4) \
    m = T0 * N0;                      \
    x = (u128)m * N0L + T0;           \
    c = HI(x);                        \
    x = (u128)m * N1L + T1 + c;       \
    T1 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)m * N2L + T2 + c;       \
    T2 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)m * N3L + T3 + c;       \
    T3 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)T4 + c + hc;            \
    T4 = LO(x);                       \
    hc = HI(x);

/* r = t[0..7] / 2^256 mod n for t < 2^256 n; the result before the last
 * subtraction, t[4..7] + hc 2^256, is below 2n. */
SM2_LIMB_INLINE void mont_reduce(sc r, uint64_t t[8])
{
    uint64_t m, c, hc = 0;
    u128 x;
    RED_ROUND(t[0], t[1], t[2], t[3], t[4])
    RED_ROUND(t[1], t[2], t[3], t[4], t[5])
    RED_ROUND(t[2], t[3], t[4], t[5], t[6])
    RED_ROUND(t[3], t[4], t[5], t[6], t[7])
    sc_sub_n_once(r, t + 4, hc);
}

/* Montgomery product a b / 2^256 mod n (operands below n). */
static inline void mont_mul(sc r, const sc a, const sc b)
{
    uint64_t t[8];
    mul256(t, a, b);
    mont_reduce(r, t);
}

/* Montgomery square a^2 / 2^256 mod n. */
static inline void mont_sqr(sc r, const sc a)
{
    uint64_t t[8];
    sqr256(t, a);
    mont_reduce(r, t);
}

static void to_mont(sc r, const sc a)
{
    mont_mul(r, a, R2);
}

static void from_mont(sc r, const sc a)
{
    static const sc one = {1, 0, 0, 0};
    mont_mul(r, a, one);
}

/* r = a^(n-2) for a in Montgomery form; the exponent is public. */
static void mont_inv(sc r, const sc a)
{
    sc pow[16], acc;
    memcpy(pow[0], MONT_ONE, sizeof(sc));
    memcpy(pow[1], a, sizeof(sc));
    for (int j = 2; j < 16; j++)
        mont_mul(pow[j], pow[j - 1], a);
    memcpy(acc, MONT_ONE, sizeof(sc));
    for (int i = 63; i >= 0; i--) {
        unsigned w = (unsigned)(N_MINUS_2[i / 16] >> (4 * (i % 16))) & 15;
        if (i != 63) {
            mont_sqr(acc, acc);
            mont_sqr(acc, acc);
            mont_sqr(acc, acc);
            mont_sqr(acc, acc);
        }
        mont_mul(acc, acc, pow[w]);
    }
    memcpy(r, acc, sizeof(sc));
    OPENSSL_cleanse(pow, sizeof(pow));
    OPENSSL_cleanse(acc, sizeof(acc));
}

void sm2_scalar_reduce(unsigned char out[32], const unsigned char a[32])
{
    sc x;
    sc_load(x, a);
    limbs_to_bytes(out, x);
    OPENSSL_cleanse(x, sizeof(x));
}

void sm2_scalar_add(unsigned char out[32], const unsigned char a[32], const unsigned char b[32])
{
    sc x, y;
    sc_load(x, a);
    sc_load(y, b);
    sc_add(x, x, y);
    limbs_to_bytes(out, x);
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
}

void sm2_scalar_sub(unsigned char out[32], const unsigned char a[32], const unsigned char b[32])
{
    sc x, y;
    sc_load(x, a);
    sc_load(y, b);
    sc_sub(x, x, y);
    limbs_to_bytes(out, x);
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
}

void sm2_scalar_mul(unsigned char out[32], const unsigned char a[32], const unsigned char b[32])
{
    sc x, y;
    sc_load(x, a);
    sc_load(y, b);
    to_mont(x, x);
    mont_mul(x, x, y); /* (a R) b / R = a b */
    limbs_to_bytes(out, x);
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
}

void sm2_scalar_inv(unsigned char out[32], const unsigned char a[32])
{
    sc x;
    sc_load(x, a);
    to_mont(x, x);
    mont_inv(x, x);
    from_mont(x, x);
    limbs_to_bytes(out, x);
    OPENSSL_cleanse(x, sizeof(x));
}

int sm2_scalar_is_zero(const unsigned char a[32])
{
    sc x;
    uint64_t acc;
    sc_load(x, a);
    acc = x[0] | x[1] | x[2] | x[3];
    OPENSSL_cleanse(x, sizeof(x));
    /* 1 exactly when acc is 0, without a comparison the compiler could branch on */
    return (int)(1 ^ ((acc | (0 - acc)) >> 63));
}
