/*
 * Arithmetic modulo the order n of the SM2 group, in 64-bit limbs.
 *
 * Internal to the SM library: signing uses it for every step that involves
 * the private number or the nonce. Scalars travel as 32 bytes big-endian;
 * inputs may be any 256-bit value (they are reduced modulo n first), results
 * are fully reduced. Every function runs in a time and with memory accesses
 * that do not depend on the values: no branch and no address is taken from
 * them, so the private number's size and bits stay hidden.
 */
#ifndef LOCKFERN_SM_SM2_SCALAR_H
#define LOCKFERN_SM_SM2_SCALAR_H

#ifdef __cplusplus
extern "C" {
#endif

/* out = a mod n */
void sm2_scalar_reduce(unsigned char out[32], const unsigned char a[32]);

/* out = a + b mod n */
void sm2_scalar_add(unsigned char out[32], const unsigned char a[32], const unsigned char b[32]);

/* out = a - b mod n */
void sm2_scalar_sub(unsigned char out[32], const unsigned char a[32], const unsigned char b[32]);

/* out = a * b mod n */
void sm2_scalar_mul(unsigned char out[32], const unsigned char a[32], const unsigned char b[32]);

/* out = a^-1 mod n, as a^(n-2) (Fermat); 0 for a = 0 mod n */
void sm2_scalar_inv(unsigned char out[32], const unsigned char a[32]);

/* 1 when a = 0 mod n, else 0; the result is the only thing it tells */
int sm2_scalar_is_zero(const unsigned char a[32]);

#ifdef __cplusplus
}
#endif

#endif
