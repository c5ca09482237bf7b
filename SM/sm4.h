#ifndef LOCKFERN_SM_SM4_H
#define LOCKFERN_SM_SM4_H

/*
 * SM4 block cipher (GB/T 32907): 128-bit block, 128-bit key, 32 rounds,
 * and cipher records for ECB, CBC, CFB (128-bit feedback) and OFB that run
 * it through OpenSSL's encryption and decryption calls.
 *
 * The key schedule and the block function compute the S-box rather than
 * look it up: no memory address and no branch depends on the key or the
 * data. On x86-64 they use AES-NI or GFNI when the processor has them, many
 * blocks at a time where the mode allows (ECB, CBC and CFB decryption).
 *
 * All four records declare a 16-byte block, so OpenSSL gathers whole blocks
 * and, unless padding is switched off, pads the last one in every mode (CFB
 * and OFB included). Their numeric id is OpenSSL's number for the sm4
 * object (fixed id 960, see fp7.h). The records are never added to
 * OpenSSL's cipher table: they are reached only through the functions below.
 *
 * OpenSSL's libcrypto exports functions of its own called EVP_sm4_ecb,
 * EVP_sm4_cbc and EVP_sm4_ofb (and a macro EVP_sm4_cfb). The records here
 * are linked under different symbols; code that includes this header and
 * calls EVP_sm4_ecb() and the others gets these records.
 */

#include <stdint.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SIZE 16
/* cipher data the records reserve for the round keys */
#define SM4_CTX_DATA_SIZE 128

/* The 32 round keys rk0..rk31. */
typedef struct SM4_ROUND_KEYS_st {
    uint32_t rk[32];
} SM4_ROUND_KEYS;

/* Round keys from a 16-byte key (four big-endian words); returns 0. */
int SM4InitKey(const unsigned char key[16], uint32_t rk[32]);
/* The key expansion on the key words mk0..mk3. */
void SMS4ExternKey(const uint32_t mk[4], uint32_t rk[32]);
/* One block each way; in and out may be the same buffer. */
void SM4EncryptBlock(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32]);
void SM4DecryptBlock(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32]);
/* Reverses the byte order inside each of the first len/4 four-byte words. */
void ChangeEndian(unsigned char *buf, unsigned char len);
/* a = a xor b, 16 bytes. */
void SM4Xor(unsigned char a[16], const unsigned char b[16]);

/* The cipher records (see the note at the top). */
const EVP_CIPHER *lockfern_EVP_sm4_ecb(void);
const EVP_CIPHER *lockfern_EVP_sm4_cbc(void);
const EVP_CIPHER *lockfern_EVP_sm4_cfb(void);
const EVP_CIPHER *lockfern_EVP_sm4_ofb(void);
#undef EVP_sm4_ecb
#undef EVP_sm4_cbc
#undef EVP_sm4_cfb
#undef EVP_sm4_ofb
#define EVP_sm4_ecb lockfern_EVP_sm4_ecb
#define EVP_sm4_cbc lockfern_EVP_sm4_cbc
#define EVP_sm4_cfb lockfern_EVP_sm4_cfb
#define EVP_sm4_ofb lockfern_EVP_sm4_ofb

#ifdef __cplusplus
}
#endif

#endif
