/*
 * Internal. The field GF(p) of the SM2 curve,
 *   p = 2^256 - 2^224 - 2^96 + 2^64 - 1,
 * in four 64-bit limbs, least significant first: addition, subtraction and
 * the Montgomery product and square (R = 2^256) that the point arithmetic of
 * sm2_ecp.c is built on. Operands are below p and so are the results.
 * Straight-line code, as in sm2_limbs.h: no branch and no memory address
 * depends on a value.
 *
 * Only sm2_ecp.c and the tests that check these functions against big
 * numbers include it.
 */
#ifndef LOCKFERN_SM_SM2_FIELD_H
#define LOCKFERN_SM_SM2_FIELD_H

#include <stdint.h>

#include "sm2_limbs.h"

typedef uint64_t fe[4];

/* The prime, least significant limb first. */
static const fe P = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};

/*
 * The limb code below is written out in full with 128-bit intermediates so
 * that the compiler keeps everything in registers and uses its carry
 * instructions.
 */

/* 2^256 - p = 2^224 + 2^96 - 2^64 + 1, added instead of subtracting p. */
#define C0 0x0000000000000001ull
#define C1 0x00000000FFFFFFFFull
#define C2 0x0000000000000000ull
#define C3 0x0000000100000000ull

static inline void fe_add(fe r, const fe a, const fe b)
{
    u128 x;
    uint64_t t0, t1, t2, t3, carry, s0, s1, s2, s3, over, m;
    x = (u128)a[0] + b[0];
    t0 = (uint64_t)x;
    x = (u128)a[1] + b[1] + (uint64_t)(x >> 64);
    t1 = (uint64_t)x;
    x = (u128)a[2] + b[2] + (uint64_t)(x >> 64);
    t2 = (uint64_t)x;
    x = (u128)a[3] + b[3] + (uint64_t)(x >> 64);
    t3 = (uint64_t)x;
    carry = (uint64_t)(x >> 64);
    /* s = t + (2^256 - p); it carries out exactly when t >= p */
    x = (u128)t0 + C0;
    s0 = (uint64_t)x;
    x = (u128)t1 + C1 + (uint64_t)(x >> 64);
    s1 = (uint64_t)x;
    x = (u128)t2 + C2 + (uint64_t)(x >> 64);
    s2 = (uint64_t)x;
    x = (u128)t3 + C3 + (uint64_t)(x >> 64);
    s3 = (uint64_t)x;
    over = (uint64_t)(x >> 64);
    m = 0 - (carry | over); /* a + b >= p: take s */
    r[0] = (s0 & m) | (t0 & ~m);
    r[1] = (s1 & m) | (t1 & ~m);
    r[2] = (s2 & m) | (t2 & ~m);
    r[3] = (s3 & m) | (t3 & ~m);
}

static inline void fe_sub(fe r, const fe a, const fe b)
{
    u128 x;
    uint64_t t0, t1, t2, t3, m;
    x = (u128)a[0] - b[0];
    t0 = (uint64_t)x;
    x = (u128)a[1] - b[1] - ((uint64_t)(x >> 64) & 1);
    t1 = (uint64_t)x;
    x = (u128)a[2] - b[2] - ((uint64_t)(x >> 64) & 1);
    t2 = (uint64_t)x;
    x = (u128)a[3] - b[3] - ((uint64_t)(x >> 64) & 1);
    t3 = (uint64_t)x;
    m = 0 - ((uint64_t)(x >> 64) & 1); /* borrowed: add p back */
    x = (u128)t0 + (P[0] & m);
    r[0] = (uint64_t)x;
    x = (u128)t1 + (P[1] & m) + (uint64_t)(x >> 64);
    r[1] = (uint64_t)x;
    x = (u128)t2 + (P[2] & m) + (uint64_t)(x >> 64);
    r[2] = (uint64_t)x;
    x = (u128)t3 + (P[3] & m) + (uint64_t)(x >> 64);
    r[3] = (uint64_t)x;
}

#define P1 0xFFFFFFFF00000000ull
#define P2 0xFFFFFFFFFFFFFFFFull
#define P3 0xFFFFFFFEFFFFFFFFull

/*
 * Montgomery reduction of the 512-bit t[0..7]: r = t / 2^256 mod p, for
 * t < 2^256 p. Each round adds m p with m = the lowest limb (the lowest limb
 * of p is 2^64 - 1, so -p^-1 mod 2^64 is 1, and m p + m = m 2^64 makes m the
 * first carry); hc carries the bit that overflows the round's top limb into
 * the next round.
 */
#define RED_ROUND(T0, T1, T2, T3, T4) \
    m = T0;                           \
    x = (u128)m * P1 + T1 + m;        \
    T1 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)m * P2 + T2 + c;        \
    T2 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)m * P3 + T3 + c;        \
    T3 = LO(x);                       \
    c = HI(x);                        \
    x = (u128)T4 + c + hc;            \
    T4 = LO(x);                       \
    hc = HI(x);

/* r = t[0..7] / 2^256 mod p; t[4..7] + hc 2^256 < 2p loses p at most once. */
SM2_LIMB_INLINE void fe_mont_reduce(fe r, uint64_t t[8])
{
    uint64_t m, c, hc = 0, s0, s1, s2, s3, mask;
    u128 x;
    RED_ROUND(t[0], t[1], t[2], t[3], t[4])
    RED_ROUND(t[1], t[2], t[3], t[4], t[5])
    RED_ROUND(t[2], t[3], t[4], t[5], t[6])
    RED_ROUND(t[3], t[4], t[5], t[6], t[7])
    x = (u128)t[4] + C0;
    s0 = LO(x);
    x = (u128)t[5] + C1 + HI(x);
    s1 = LO(x);
    x = (u128)t[6] + C2 + HI(x);
    s2 = LO(x);
    x = (u128)t[7] + C3 + HI(x);
    s3 = LO(x);
    mask = 0 - (hc | HI(x));
    r[0] = (s0 & mask) | (t[4] & ~mask);
    r[1] = (s1 & mask) | (t[5] & ~mask);
    r[2] = (s2 & mask) | (t[6] & ~mask);
    r[3] = (s3 & mask) | (t[7] & ~mask);
}

/* Montgomery product a * b / 2^256 mod p (operands below p). */
static inline void fe_mul(fe r, const fe a, const fe b)
{
    uint64_t t[8];
    mul256(t, a, b);
    fe_mont_reduce(r, t);
}

/* Montgomery square a^2 / 2^256 mod p. */
static inline void fe_sqr(fe r, const fe a)
{
    uint64_t t[8];
    sqr256(t, a);
    fe_mont_reduce(r, t);
}

#undef RED_ROUND
#undef C0
#undef C1
#undef C2
#undef C3
#undef P1
#undef P2
#undef P3

#endif
