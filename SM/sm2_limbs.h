/*
 * Internal. 256-bit numbers as four 64-bit limbs, least significant first,
 * shared by both SM2 arithmetics, the field modulo p (sm2_field.h, for
 * sm2_ecp.c) and the scalars modulo the group order n (sm2_scalar.c):
 * big-endian bytes in and out, subtraction with borrow, a masked move, and
 * the 256 x 256 -> 512-bit product and square (four limbs in, eight out)
 * under both Montgomery multiplications. Each arithmetic follows them with
 * its own reduction, written for its modulus.
 *
 * Straight-line code: no branch and no memory address depends on a value.
 * The limbs go through 128-bit intermediates so that the compiler keeps them
 * in registers and uses its carry instructions; once inlined, t[] is
 * registers too.
 */
#ifndef LOCKFERN_SM_SM2_LIMBS_H
#define LOCKFERN_SM_SM2_LIMBS_H

#include <stdint.h>

#ifndef __SIZEOF_INT128__
#error "the SM2 arithmetic needs a 128-bit integer type"
#endif
__extension__ typedef unsigned __int128 u128;

/*
 * The product, the square and the reduction after them are built inline
 * into each caller, so that the 512-bit intermediate never leaves registers:
 * left to itself, the compiler makes separate functions of them and passes
 * t[] through memory.
 */
#define SM2_LIMB_INLINE static inline __attribute__((always_inline))

#define LO(x) ((uint64_t)(x))
#define HI(x) ((uint64_t)((x) >> 64))

/* Big-endian bytes to limbs, least significant limb first. */
static inline void limbs_from_bytes(uint64_t r[4], const unsigned char b[32])
{
    for (int i = 0; i < 4; i++) {
        uint64_t w = 0;
        for (int j = 0; j < 8; j++)
            w = (w << 8) | b[(3 - i) * 8 + j];
        r[i] = w;
    }
}

static inline void limbs_to_bytes(unsigned char b[32], const uint64_t a[4])
{
    for (int i = 0; i < 4; i++) {
        uint64_t w = a[i];
        for (int j = 7; j >= 0; j--) {
            b[(3 - i) * 8 + j] = (unsigned char)w;
            w >>= 8;
        }
    }
}

/* r = a - b, returns the borrow (0 or 1). */
static inline uint64_t limbs_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        u128 d = (u128)a[i] - b[i] - borrow;
        r[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    return borrow;
}

/* r = mask ? a : r, mask all ones or all zeros */
static inline void limbs_cmov(uint64_t r[4], const uint64_t a[4], uint64_t mask)
{
    for (int i = 0; i < 4; i++)
        r[i] = (r[i] & ~mask) | (a[i] & mask);
}

/* T4..T0 = T3..T0 + a * bi: one row of the schoolbook product. */
#define SM2_MUL_ROW(bi, T0, T1, T2, T3, T4) \
    x = (u128)a0 * (bi) + T0;               \
    T0 = LO(x);                             \
    c = HI(x);                              \
    x = (u128)a1 * (bi) + T1 + c;           \
    T1 = LO(x);                             \
    c = HI(x);                              \
    x = (u128)a2 * (bi) + T2 + c;           \
    T2 = LO(x);                             \
    c = HI(x);                              \
    x = (u128)a3 * (bi) + T3 + c;           \
    T3 = LO(x);                             \
    T4 = HI(x);

/* t = a b */
SM2_LIMB_INLINE void mul256(uint64_t t[8], const uint64_t a[4], const uint64_t b[4])
{
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    const uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    uint64_t c;
    u128 x;
    t[0] = t[1] = t[2] = t[3] = 0;
    SM2_MUL_ROW(b0, t[0], t[1], t[2], t[3], t[4])
    SM2_MUL_ROW(b1, t[1], t[2], t[3], t[4], t[5])
    SM2_MUL_ROW(b2, t[2], t[3], t[4], t[5], t[6])
    SM2_MUL_ROW(b3, t[3], t[4], t[5], t[6], t[7])
}

#undef SM2_MUL_ROW

/* t = a^2: the cross products once, doubled, plus the squares. */
SM2_LIMB_INLINE void sqr256(uint64_t t[8], const uint64_t a[4])
{
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c;
    u128 x;
    x = (u128)a0 * a1;
    t1 = LO(x);
    c = HI(x);
    x = (u128)a0 * a2 + c;
    t2 = LO(x);
    c = HI(x);
    x = (u128)a0 * a3 + c;
    t3 = LO(x);
    t4 = HI(x);
    x = (u128)a1 * a2 + t3;
    t3 = LO(x);
    c = HI(x);
    x = (u128)a1 * a3 + t4 + c;
    t4 = LO(x);
    t5 = HI(x);
    x = (u128)a2 * a3 + t5;
    t5 = LO(x);
    t6 = HI(x);
    t7 = t6 >> 63;
    t6 = (t6 << 1) | (t5 >> 63);
    t5 = (t5 << 1) | (t4 >> 63);
    t4 = (t4 << 1) | (t3 >> 63);
    t3 = (t3 << 1) | (t2 >> 63);
    t2 = (t2 << 1) | (t1 >> 63);
    t1 <<= 1;
    x = (u128)a0 * a0;
    t0 = LO(x);
    c = HI(x);
    x = (u128)t1 + c;
    t1 = LO(x);
    c = HI(x);
    x = (u128)a1 * a1 + t2 + c;
    t2 = LO(x);
    c = HI(x);
    x = (u128)t3 + c;
    t3 = LO(x);
    c = HI(x);
    x = (u128)a2 * a2 + t4 + c;
    t4 = LO(x);
    c = HI(x);
    x = (u128)t5 + c;
    t5 = LO(x);
    c = HI(x);
    x = (u128)a3 * a3 + t6 + c;
    t6 = LO(x);
    c = HI(x);
    t7 += c;
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
    t[3] = t3;
    t[4] = t4;
    t[5] = t5;
    t[6] = t6;
    t[7] = t7;
}

#endif
