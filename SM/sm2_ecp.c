/*
 * Point arithmetic on the SM2 recommended curve
 *   y^2 = x^3 - 3x + b over GF(p), p = 2^256 - 2^224 - 2^96 + 2^64 - 1,
 * with field elements as four 64-bit limbs in Montgomery form (R = 2^256)
 * and points in Jacobian coordinates (X, Y, Z) standing for (X/Z^2, Y/Z^3);
 * Z = 0 is the point at infinity.
 *
 * Fixed-base multiplications use a table of j * 16^i * G (i = 0..63,
 * j = 1..15, affine), built once per process: one mixed addition per 4-bit
 * window and no doublings. Variable-base multiplications with a secret
 * scalar use a fixed 4-bit window over the multiples 1..15 of the point;
 * those with a public scalar a width-5 NAF.
 */
#include "sm2_ecp.h"

#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm2_field.h"
#include "sm2_limbs.h"
#include "sm_ct.h"

typedef struct {
    fe X, Y, Z;
} jpoint;

typedef struct {
    fe x, y;
} apoint;

/* The group order. */
static const fe N = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
/* 2^512 mod p, to enter Montgomery form. */
static const fe R2 = {0x0000000200000003ull, 0x00000002FFFFFFFFull, 0x0000000100000001ull, 0x0000000400000002ull};
/* 1 in Montgomery form (2^256 mod p). */
static const fe ONE = {0x0000000000000001ull, 0x00000000FFFFFFFFull, 0x0000000000000000ull, 0x0000000100000000ull};

static const unsigned char CURVE_B[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
static const unsigned char CURVE_G[64] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

/* ---- masks ---------------------------------------------------------- */

/* All ones when x == 0, else 0. */
static uint64_t mask_zero(uint64_t x)
{
    return ((x | (0 - x)) >> 63) - 1;
}

static uint64_t mask_eq(uint64_t a, uint64_t b)
{
    return mask_zero(a ^ b);
}

/* ---- 256-bit numbers ------------------------------------------------ */

/* Variable time: 1 when a < m. */
static int lt256(const fe a, const fe m)
{
    for (int i = 3; i >= 0; i--) {
        if (a[i] != m[i])
            return a[i] < m[i];
    }
    return 0;
}

/* ---- the field GF(p) -------------------------------------------------- */

/* Addition, subtraction, product and square are in sm2_field.h. */

static void fe_to_mont(fe r, const fe a)
{
    fe_mul(r, a, R2);
}

static void fe_from_mont(fe r, const fe a)
{
    static const fe one_plain = {1, 0, 0, 0};
    fe_mul(r, a, one_plain);
}

static uint64_t fe_mask_zero(const fe a)
{
    return mask_zero(a[0] | a[1] | a[2] | a[3]);
}

static void fe_sqr_n(fe r, const fe a, int n)
{
    fe_sqr(r, a);
    for (int i = 1; i < n; i++)
        fe_sqr(r, r);
}

/*
 * r = a^(p-2) = a^-1 (0 for 0). The exponent, from the top: 31 ones, a
 * zero, 128 ones, 32 zeros, 62 ones, a zero, a one; built from the powers
 * x_k = a^(2^k - 1).
 */
static void fe_inv(fe r, const fe a)
{
    fe x2, x3, x6, x12, x15, x30, x31, x32, acc;
    fe_sqr(x2, a);
    fe_mul(x2, x2, a);
    fe_sqr(x3, x2);
    fe_mul(x3, x3, a);
    fe_sqr_n(x6, x3, 3);
    fe_mul(x6, x6, x3);
    fe_sqr_n(x12, x6, 6);
    fe_mul(x12, x12, x6);
    fe_sqr_n(x15, x12, 3);
    fe_mul(x15, x15, x3);
    fe_sqr_n(x30, x15, 15);
    fe_mul(x30, x30, x15);
    fe_sqr(x31, x30);
    fe_mul(x31, x31, a);
    fe_sqr(x32, x31);
    fe_mul(x32, x32, a);

    fe_sqr(acc, x31); /* 31 ones, a zero */
    for (int i = 0; i < 4; i++) {
        fe_sqr_n(acc, acc, 32); /* 128 ones */
        fe_mul(acc, acc, x32);
    }
    fe_sqr_n(acc, acc, 32); /* 32 zeros */
    fe_sqr_n(acc, acc, 32); /* 62 ones */
    fe_mul(acc, acc, x32);
    fe_sqr_n(acc, acc, 30);
    fe_mul(acc, acc, x30);
    fe_sqr_n(acc, acc, 2); /* a zero, a one */
    fe_mul(r, acc, a);
}

/* ---- points ----------------------------------------------------------- */

static void pt_cmov(jpoint* r, const jpoint* a, uint64_t mask)
{
    limbs_cmov(r->X, a->X, mask);
    limbs_cmov(r->Y, a->Y, mask);
    limbs_cmov(r->Z, a->Z, mask);
}

static void pt_from_affine(jpoint* r, const apoint* a)
{
    memcpy(r->X, a->x, sizeof(fe));
    memcpy(r->Y, a->y, sizeof(fe));
    memcpy(r->Z, ONE, sizeof(fe));
}

static int pt_is_inf(const jpoint* a)
{
    return fe_mask_zero(a->Z) != 0;
}

/* r = 2a (a = -3); the point at infinity stays at infinity. */
static void pt_dbl(jpoint* r, const jpoint* a)
{
    fe delta, gamma, beta, alpha, t1, t2;
    jpoint o;
    fe_sqr(delta, a->Z);
    fe_sqr(gamma, a->Y);
    fe_mul(beta, a->X, gamma);
    fe_sub(t1, a->X, delta);
    fe_add(t2, a->X, delta);
    fe_mul(t1, t1, t2);
    fe_add(alpha, t1, t1);
    fe_add(alpha, alpha, t1);
    /* Z3 = (Y + Z)^2 - gamma - delta */
    fe_add(t1, a->Y, a->Z);
    fe_sqr(t1, t1);
    fe_sub(t1, t1, gamma);
    fe_sub(o.Z, t1, delta);
    /* X3 = alpha^2 - 8 beta */
    fe_add(beta, beta, beta);
    fe_add(beta, beta, beta); /* 4 beta */
    fe_add(t2, beta, beta);   /* 8 beta */
    fe_sqr(o.X, alpha);
    fe_sub(o.X, o.X, t2);
    /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
    fe_sub(t1, beta, o.X);
    fe_mul(t1, alpha, t1);
    fe_sqr(t2, gamma);
    fe_add(t2, t2, t2);
    fe_add(t2, t2, t2);
    fe_add(t2, t2, t2);
    fe_sub(o.Y, t1, t2);
    *r = o;
}

/*
 * r = a + b for a != +-b, neither at infinity. The masks report H = 0
 * (same x) and S2 = S1 (same y), the cases the formula does not cover.
 */
static void pt_add_ex(jpoint* r, const jpoint* a, const jpoint* b, uint64_t* h_zero, uint64_t* r_zero)
{
    fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    jpoint o;
    fe_sqr(z1z1, a->Z);
    fe_sqr(z2z2, b->Z);
    fe_mul(u1, a->X, z2z2);
    fe_mul(u2, b->X, z1z1);
    fe_mul(s1, a->Y, b->Z);
    fe_mul(s1, s1, z2z2);
    fe_mul(s2, b->Y, a->Z);
    fe_mul(s2, s2, z1z1);
    fe_sub(h, u2, u1);
    fe_add(i, h, h);
    fe_sqr(i, i);
    fe_mul(j, h, i);
    fe_sub(rr, s2, s1);
    if (h_zero != NULL)
        *h_zero = fe_mask_zero(h);
    if (r_zero != NULL)
        *r_zero = fe_mask_zero(rr);
    fe_add(rr, rr, rr);
    fe_mul(v, u1, i);
    fe_sqr(o.X, rr);
    fe_sub(o.X, o.X, j);
    fe_sub(o.X, o.X, v);
    fe_sub(o.X, o.X, v);
    fe_sub(t, v, o.X);
    fe_mul(t, rr, t);
    fe_mul(s1, s1, j);
    fe_add(s1, s1, s1);
    fe_sub(o.Y, t, s1);
    fe_add(t, a->Z, b->Z);
    fe_sqr(t, t);
    fe_sub(t, t, z1z1);
    fe_sub(t, t, z2z2);
    fe_mul(o.Z, t, h);
    *r = o;
}

/* r = a + b with b affine, same conditions as pt_add_ex. */
static void pt_madd_ex(jpoint* r, const jpoint* a, const apoint* b, uint64_t* h_zero, uint64_t* r_zero)
{
    fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    jpoint o;
    fe_sqr(z1z1, a->Z);
    fe_mul(u2, b->x, z1z1);
    fe_mul(s2, b->y, a->Z);
    fe_mul(s2, s2, z1z1);
    fe_sub(h, u2, a->X);
    fe_sqr(hh, h);
    fe_add(i, hh, hh);
    fe_add(i, i, i);
    fe_mul(j, h, i);
    fe_sub(rr, s2, a->Y);
    if (h_zero != NULL)
        *h_zero = fe_mask_zero(h);
    if (r_zero != NULL)
        *r_zero = fe_mask_zero(rr);
    fe_add(rr, rr, rr);
    fe_mul(v, a->X, i);
    fe_sqr(o.X, rr);
    fe_sub(o.X, o.X, j);
    fe_sub(o.X, o.X, v);
    fe_sub(o.X, o.X, v);
    fe_sub(t, v, o.X);
    fe_mul(t, rr, t);
    fe_mul(u2, a->Y, j);
    fe_add(u2, u2, u2);
    fe_sub(o.Y, t, u2);
    fe_add(t, a->Z, h);
    fe_sqr(t, t);
    fe_sub(t, t, z1z1);
    fe_sub(o.Z, t, hh);
    *r = o;
}

/* Complete addition, variable time (public points only). */
static void pt_add_vartime(jpoint* r, const jpoint* a, const jpoint* b)
{
    uint64_t hz, rz;
    jpoint o;
    if (pt_is_inf(a)) {
        *r = *b;
        return;
    }
    if (pt_is_inf(b)) {
        *r = *a;
        return;
    }
    pt_add_ex(&o, a, b, &hz, &rz);
    if (hz) {
        if (rz)
            pt_dbl(r, a);
        else
            memset(r, 0, sizeof(*r));
        return;
    }
    *r = o;
}

static void pt_madd_vartime(jpoint* r, const jpoint* a, const apoint* b)
{
    uint64_t hz, rz;
    jpoint o;
    if (pt_is_inf(a)) {
        pt_from_affine(r, b);
        return;
    }
    pt_madd_ex(&o, a, b, &hz, &rz);
    if (hz) {
        if (rz)
            pt_dbl(r, a);
        else
            memset(r, 0, sizeof(*r));
        return;
    }
    *r = o;
}

/*
 * Writes the affine coordinates as 64 bytes; 0 for the point at infinity.
 * Whether the point is at infinity is the caller's answer (for k * G with
 * a secret k it says only that k = 0 mod n), so it may be branched on.
 */
static int pt_to_bytes(unsigned char out[64], const jpoint* a)
{
    fe zi, zi2, x, y;
    int finite = (int)(1 & ~fe_mask_zero(a->Z));
    SM_PUBLIC(&finite, sizeof(finite));
    if (!finite)
        return 0;
    fe_inv(zi, a->Z);
    fe_sqr(zi2, zi);
    fe_mul(x, a->X, zi2);
    fe_mul(zi2, zi2, zi);
    fe_mul(y, a->Y, zi2);
    fe_from_mont(x, x);
    fe_from_mont(y, y);
    limbs_to_bytes(out, x);
    limbs_to_bytes(out + 32, y);
    return 1;
}

/* Reads 64 bytes x || y into Montgomery form; 0 when not a curve point. */
static int pt_load(apoint* r, const unsigned char in[64])
{
    fe x, y, b, lhs, rhs, t;
    limbs_from_bytes(x, in);
    limbs_from_bytes(y, in + 32);
    if (!lt256(x, P) || !lt256(y, P))
        return 0;
    fe_to_mont(r->x, x);
    fe_to_mont(r->y, y);
    limbs_from_bytes(b, CURVE_B);
    fe_to_mont(b, b);
    fe_sqr(lhs, r->y);
    fe_sqr(rhs, r->x);
    fe_mul(rhs, rhs, r->x);
    fe_add(t, r->x, r->x);
    fe_add(t, t, r->x);
    fe_sub(rhs, rhs, t);
    fe_add(rhs, rhs, b);
    return memcmp(lhs, rhs, sizeof(fe)) == 0;
}

/* ---- scalars ---------------------------------------------------------- */

/* Writes k mod n (one masked subtraction suffices below 2^256 < 2n). */
static void scalar_reduce(unsigned char out[32], const unsigned char k[32])
{
    fe a, d;
    limbs_from_bytes(a, k);
    uint64_t borrow = limbs_sub(d, a, N);
    limbs_cmov(a, d, 0 - (borrow ^ 1));
    limbs_to_bytes(out, a);
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(d, sizeof(d));
}

/* 4-bit digit i of a big-endian scalar, digit 0 the least significant. */
static uint64_t nibble(const unsigned char k[32], int i)
{
    unsigned b = k[31 - i / 2];
    return (i & 1) ? (b >> 4) : (b & 15);
}

/* ---- the generator table ---------------------------------------------- */

static apoint g_table[64][16];
static CRYPTO_ONCE g_table_once = CRYPTO_ONCE_STATIC_INIT;

static void g_table_build(void)
{
    jpoint base, row[16];
    fe prefix[16], inv, t, zi2;
    apoint g;
    fe gx, gy;

    limbs_from_bytes(gx, CURVE_G);
    limbs_from_bytes(gy, CURVE_G + 32);
    fe_to_mont(g.x, gx);
    fe_to_mont(g.y, gy);
    pt_from_affine(&base, &g);

    for (int i = 0; i < 64; i++) {
        row[1] = base;
        pt_dbl(&row[2], &base);
        for (int j = 3; j < 16; j++)
            pt_add_vartime(&row[j], &row[j - 1], &base);

        /* one inversion for the row: prefix products of the Z values */
        memcpy(prefix[1], row[1].Z, sizeof(fe));
        for (int j = 2; j < 16; j++)
            fe_mul(prefix[j], prefix[j - 1], row[j].Z);
        fe_inv(inv, prefix[15]);
        for (int j = 15; j >= 1; j--) {
            fe zi;
            if (j > 1) {
                fe_mul(zi, inv, prefix[j - 1]);
                fe_mul(inv, inv, row[j].Z);
            } else {
                memcpy(zi, inv, sizeof(fe));
            }
            fe_sqr(zi2, zi);
            fe_mul(g_table[i][j].x, row[j].X, zi2);
            fe_mul(t, zi2, zi);
            fe_mul(g_table[i][j].y, row[j].Y, t);
        }
        memset(&g_table[i][0], 0, sizeof(apoint));

        for (int k = 0; k < 4; k++)
            pt_dbl(&base, &base);
    }
}

/* Reads entry idx of a table row touching every entry; idx 0 gives zeros. */
static void table_select(apoint* out, const apoint row[16], uint64_t idx)
{
    memset(out, 0, sizeof(*out));
    for (uint64_t j = 1; j < 16; j++) {
        uint64_t m = mask_eq(j, idx);
        for (int l = 0; l < 4; l++) {
            out->x[l] |= row[j].x[l] & m;
            out->y[l] |= row[j].y[l] & m;
        }
    }
}

static void jtable_select(jpoint* out, const jpoint tbl[16], uint64_t idx)
{
    memset(out, 0, sizeof(*out));
    for (uint64_t j = 1; j < 16; j++) {
        uint64_t m = mask_eq(j, idx);
        for (int l = 0; l < 4; l++) {
            out->X[l] |= tbl[j].X[l] & m;
            out->Y[l] |= tbl[j].Y[l] & m;
            out->Z[l] |= tbl[j].Z[l] & m;
        }
    }
}

/* tbl[j] = j * p for j = 1..15 (tbl[0] at infinity). */
static void multiples(jpoint tbl[16], const apoint* p)
{
    memset(&tbl[0], 0, sizeof(jpoint));
    pt_from_affine(&tbl[1], p);
    pt_dbl(&tbl[2], &tbl[1]);
    for (int j = 3; j < 16; j++)
        pt_add_vartime(&tbl[j], &tbl[j - 1], &tbl[1]);
}

/* ---- multiplications -------------------------------------------------- */

int sm2_ecp_mul_g(unsigned char out[64], const unsigned char k[32])
{
    unsigned char kr[32];
    jpoint acc, r, t;
    apoint a;
    uint64_t acc_inf = ~(uint64_t)0;
    int ret;

    if (!CRYPTO_THREAD_run_once(&g_table_once, g_table_build))
        return -1;
    scalar_reduce(kr, k);
    memset(&acc, 0, sizeof(acc));
    for (int i = 0; i < 64; i++) {
        uint64_t d = nibble(kr, i);
        uint64_t dz = mask_zero(d);
        table_select(&a, g_table[i], d);
        pt_madd_ex(&r, &acc, &a, NULL, NULL);
        pt_from_affine(&t, &a);
        pt_cmov(&r, &t, acc_inf);
        pt_cmov(&r, &acc, dz);
        acc = r;
        acc_inf &= dz;
    }
    ret = pt_to_bytes(out, &acc);
    OPENSSL_cleanse(kr, sizeof(kr));
    OPENSSL_cleanse(&acc, sizeof(acc));
    OPENSSL_cleanse(&r, sizeof(r));
    OPENSSL_cleanse(&t, sizeof(t));
    OPENSSL_cleanse(&a, sizeof(a));
    return ret;
}

int sm2_ecp_mul(unsigned char out[64], const unsigned char k[32], const unsigned char point[64])
{
    unsigned char kr[32];
    jpoint tbl[16], acc, r, t;
    apoint p;
    uint64_t acc_inf = ~(uint64_t)0;
    int ret;

    if (!pt_load(&p, point))
        return -1;
    multiples(tbl, &p);
    scalar_reduce(kr, k);
    memset(&acc, 0, sizeof(acc));
    for (int i = 63; i >= 0; i--) {
        if (i != 63) {
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
        }
        uint64_t d = nibble(kr, i);
        uint64_t dz = mask_zero(d);
        jtable_select(&t, tbl, d);
        pt_add_ex(&r, &acc, &t, NULL, NULL);
        pt_cmov(&r, &t, acc_inf);
        pt_cmov(&r, &acc, dz);
        acc = r;
        acc_inf &= dz;
    }
    ret = pt_to_bytes(out, &acc);
    OPENSSL_cleanse(kr, sizeof(kr));
    OPENSSL_cleanse(&acc, sizeof(acc));
    OPENSSL_cleanse(&r, sizeof(r));
    OPENSSL_cleanse(&t, sizeof(t));
    return ret;
}

/*
 * Width-5 NAF of a 256-bit scalar: digits in {0, +-1, +-3, ..., +-15}, at
 * most one nonzero in any five consecutive places; returns the number of
 * digits (up to 257). Variable time: public scalars only.
 */
static int wnaf5(signed char digits[257], const unsigned char k[32])
{
    uint64_t w[5];
    int n = 0;
    limbs_from_bytes(w, k);
    w[4] = 0;
    while ((w[0] | w[1] | w[2] | w[3] | w[4]) != 0) {
        int d = 0;
        if (w[0] & 1) {
            d = (int)(w[0] & 31);
            if (d >= 16)
                d -= 32;
            /* w -= d, leaving w divisible by 32 */
            if (d > 0) {
                uint64_t borrow = (uint64_t)d;
                for (int i = 0; i < 5 && borrow; i++) {
                    uint64_t before = w[i];
                    w[i] -= borrow;
                    borrow = before < borrow;
                }
            } else {
                uint64_t carry = (uint64_t)(-d);
                for (int i = 0; i < 5 && carry; i++) {
                    w[i] += carry;
                    carry = w[i] < carry;
                }
            }
        }
        digits[n++] = (signed char)d;
        for (int i = 0; i < 4; i++)
            w[i] = (w[i] >> 1) | (w[i + 1] << 63);
        w[4] >>= 1;
    }
    return n;
}

/* acc = k * p, variable time. */
static void mul_public(jpoint* acc, const unsigned char k[32], const apoint* p)
{
    jpoint odd[8], twice, neg;
    signed char digits[257];
    int n = wnaf5(digits, k);

    /* odd[j] = (2j + 1) p */
    pt_from_affine(&odd[0], p);
    pt_dbl(&twice, &odd[0]);
    for (int j = 1; j < 8; j++)
        pt_add_vartime(&odd[j], &odd[j - 1], &twice);

    memset(acc, 0, sizeof(*acc));
    for (int i = n - 1; i >= 0; i--) {
        if (!pt_is_inf(acc))
            pt_dbl(acc, acc);
        int d = digits[i];
        if (d > 0) {
            pt_add_vartime(acc, acc, &odd[(d - 1) / 2]);
        } else if (d < 0) {
            static const fe zero = {0, 0, 0, 0};
            neg = odd[(-d - 1) / 2];
            fe_sub(neg.Y, zero, neg.Y);
            pt_add_vartime(acc, acc, &neg);
        }
    }
}

int sm2_ecp_mul_public(unsigned char out[64], const unsigned char k[32], const unsigned char point[64])
{
    apoint p;
    jpoint acc;
    if (!pt_load(&p, point))
        return -1;
    mul_public(&acc, k, &p);
    return pt_to_bytes(out, &acc);
}

int sm2_ecp_mul_g_add_public(unsigned char out[64], const unsigned char s[32], const unsigned char t[32],
                             const unsigned char point[64])
{
    apoint p;
    jpoint sg, tp;
    if (!CRYPTO_THREAD_run_once(&g_table_once, g_table_build))
        return -1;
    if (!pt_load(&p, point))
        return -1;
    memset(&sg, 0, sizeof(sg));
    for (int i = 0; i < 64; i++) {
        uint64_t d = nibble(s, i);
        if (d != 0)
            pt_madd_vartime(&sg, &sg, &g_table[i][d]);
    }
    mul_public(&tp, t, &p);
    pt_add_vartime(&sg, &sg, &tp);
    return pt_to_bytes(out, &sg);
}

int sm2_ecp_is_on_curve(const unsigned char point[64])
{
    apoint p;
    return pt_load(&p, point);
}
