#ifndef LOCKFERN_SM_SM3_H
#define LOCKFERN_SM_SM3_H

/*
 * SM3 hash (GB/T 32905): 256-bit value, 512-bit blocks.
 *
 * Two ways in: the plain context functions below, and the digest record
 * returned by EVP_sm3(), which runs the same functions through OpenSSL's
 * digest calls (EVP_DigestInit_ex, EVP_DigestUpdate, EVP_DigestFinal_ex,
 * EVP_Digest, EVP_MD_CTX_copy_ex).
 *
 * The record is never added to OpenSSL's digest table: looking up "sm3" by
 * name finds OpenSSL's own SM3, never this record. Take it from EVP_sm3().
 *
 * OpenSSL's libcrypto exports a function of its own called EVP_sm3. The
 * record here is linked under a different symbol so that neither shadows the
 * other; code that includes this header and calls EVP_sm3() gets this
 * record.
 */

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM3_DIGEST_LENGTH 32
#define SM3_CBLOCK 64
/* room the digest record reserves for one SM3_CTX */
#define SM3_MD_CTX_SIZE 576

/*
 * Running hash. Plain data with no pointers: a byte copy of it is a valid
 * copy of the running hash.
 */
typedef struct SM3state_st {
    uint32_t V[8];    /* chaining value */
    uint32_t Nl;      /* message bits absorbed so far, low 32 bits */
    uint32_t Nh;      /* high 32 bits, incremented when Nl wraps to 0 */
    uint32_t W[68];   /* message expansion W0..W67; W0..W15 are the block buffer */
    uint32_t W1[64];  /* W'0..W'63, W'j = Wj xor Wj+4 */
} SM3_CTX;

/* 1 on success, 0 for a null context. */
int SM3_Init(SM3_CTX *c);
/* 1 on success; 0 for a null context or for null data with len > 0. */
int SM3_Update(SM3_CTX *c, const void *data, size_t len);
/* 1 on success, 0 when c or out is null. The context is not reset. */
int SM3_Final(SM3_CTX *c, unsigned char out[SM3_DIGEST_LENGTH]);
/* One-shot hash with a context of its own; returns out. */
unsigned char *SM3(const unsigned char *data, size_t len, unsigned char out[SM3_DIGEST_LENGTH]);

/* The SM3 digest record (see the note at the top). */
const EVP_MD *lockfern_EVP_sm3(void);
#undef EVP_sm3
#define EVP_sm3 lockfern_EVP_sm3

#ifdef __cplusplus
}
#endif

#endif
