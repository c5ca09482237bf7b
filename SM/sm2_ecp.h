/*
 * Point arithmetic on the SM2 recommended curve, in 64-bit limbs.
 *
 * Internal to the SM library: the SM2 operations of sm2.c use it for their
 * scalar multiplications. Points travel as 64 bytes x || y (32 bytes each,
 * big-endian, affine); scalars as 32 bytes big-endian.
 *
 * The functions taking a secret scalar (sm2_ecp_mul_g, sm2_ecp_mul) run in
 * a time and with memory accesses that do not depend on the scalar: fixed
 * 4-bit windows, every table entry read on each step, results chosen with
 * masks. The *_public functions may branch on their scalars and serve
 * verification and key checks only.
 */
#ifndef LOCKFERN_SM_SM2_ECP_H
#define LOCKFERN_SM_SM2_ECP_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Results of the multiplications: 1 a finite point was written to out,
 * 0 the result is the point at infinity (nothing written), -1 the input
 * point is not on the curve or the generator table could not be made.
 * Scalars may be any 256-bit value; the secret-scalar functions reduce
 * them modulo the group order first.
 */

/* out = k * G. */
int sm2_ecp_mul_g(unsigned char out[64], const unsigned char k[32]);

/* out = k * P for a point P on the curve. */
int sm2_ecp_mul(unsigned char out[64], const unsigned char k[32], const unsigned char point[64]);

/* out = k * P, variable time (public scalars only). */
int sm2_ecp_mul_public(unsigned char out[64], const unsigned char k[32],
                       const unsigned char point[64]);

/* out = s * G + t * P, variable time (public scalars only). */
int sm2_ecp_mul_g_add_public(unsigned char out[64], const unsigned char s[32], const unsigned char t[32],
                             const unsigned char point[64]);

/* 1 when 0 <= x, y < p and (x, y) satisfies the curve equation, else 0. */
int sm2_ecp_is_on_curve(const unsigned char point[64]);

#ifdef __cplusplus
}
#endif

#endif
