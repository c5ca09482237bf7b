/*
 * SM4 internals: the implementations of the block function ("paths") behind
 * sm4.c. Not part of the library's interface.
 *
 * No path reads memory at an address that depends on the key or the data,
 * and none branches on them: the S-box is computed, not looked up. Each path
 * gives the key schedule, one block (for the chained modes, whose blocks
 * depend on each other) and many independent blocks at once.
 *
 * The round keys are always stored in encryption order; rev is 0 to run them
 * forwards (encryption) and 31 to run them backwards (decryption): round i
 * takes rk[i ^ rev].
 */
#ifndef LOCKFERN_SM_SM4_LOCAL_H
#define LOCKFERN_SM_SM4_LOCAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_REV_ENCRYPT 0u
#define SM4_REV_DECRYPT 31u

/* The chained modes whose blocks depend on the block before (encrypting):
 * CBC: c = E(p ^ iv); CFB: c = E(iv) ^ p; OFB: k = E(iv), c = p ^ k. The IV
 * becomes c (k in OFB). */
#define SM4_CHAIN_CBC 1
#define SM4_CHAIN_CFB 2
#define SM4_CHAIN_OFB 3

typedef struct sm4_path_st {
    const char *name;
    /* 1 when this processor (and its operating system) runs the path */
    int (*usable)(void);
    void (*key)(const uint32_t mk[4], uint32_t rk[32]);
    /* one block; in and out may be the same buffer */
    void (*block)(const unsigned char *in, unsigned char *out, const uint32_t *rk, unsigned rev);
    /* n blocks of a chained mode; iv is updated; in and out may be the same */
    void (*chain)(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk, unsigned char iv[16],
                  int mode);
    /* n independent blocks; in and out may be the same buffer */
    void (*blocks)(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk, unsigned rev);
} SM4_PATH;

extern const SM4_PATH sm4_path_portable;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SM4_X86_64_PATHS
extern const SM4_PATH sm4_path_aesni;
extern const SM4_PATH sm4_path_aesni_avx2;
extern const SM4_PATH sm4_path_gfni_avx2;
extern const SM4_PATH sm4_path_gfni_avx512;
#endif

/*
 * The paths this build has, from the plainest to the fastest; the library
 * takes the last one the processor runs when it is loaded. The tests switch
 * between them with sm4_use_path (not thread-safe: no cipher may be running
 * at the time).
 */
size_t sm4_path_count(void);
const SM4_PATH *sm4_path_at(size_t i);
const SM4_PATH *sm4_current_path(void);
/* 1 when the named path exists and is usable here, and is now in use; else 0 */
int sm4_use_path(const char *name);

/* The fixed parameters of the key schedule. */
extern const uint32_t SM4_FK[4];
extern const uint32_t SM4_CK[32];

static inline uint32_t sm4_rol32(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

/* L of the rounds and L' of the key schedule. */
static inline uint32_t sm4_L(uint32_t b)
{
    return b ^ sm4_rol32(b, 2) ^ sm4_rol32(b, 10) ^ sm4_rol32(b, 18) ^ sm4_rol32(b, 24);
}

static inline uint32_t sm4_L2(uint32_t b)
{
    return b ^ sm4_rol32(b, 13) ^ sm4_rol32(b, 23);
}

/*
 * The key expansion with a given S-box layer on a word: K0..K3 = MK xor FK,
 * rk_i = K_(i+4) = K_i xor L'(S(K_(i+1) xor K_(i+2) xor K_(i+3) xor CK_i)).
 */
static inline void sm4_expand_key(const uint32_t mk[4], uint32_t rk[32], uint32_t (*sbox)(uint32_t))
{
    uint32_t k0 = mk[0] ^ SM4_FK[0], k1 = mk[1] ^ SM4_FK[1];
    uint32_t k2 = mk[2] ^ SM4_FK[2], k3 = mk[3] ^ SM4_FK[3];
    int i;

    for (i = 0; i < 32; i += 4) {
        rk[i] = k0 = k0 ^ sm4_L2(sbox(k1 ^ k2 ^ k3 ^ SM4_CK[i]));
        rk[i + 1] = k1 = k1 ^ sm4_L2(sbox(k2 ^ k3 ^ k0 ^ SM4_CK[i + 1]));
        rk[i + 2] = k2 = k2 ^ sm4_L2(sbox(k3 ^ k0 ^ k1 ^ SM4_CK[i + 2]));
        rk[i + 3] = k3 = k3 ^ sm4_L2(sbox(k0 ^ k1 ^ k2 ^ SM4_CK[i + 3]));
    }
}

/* A chained mode one block at a time through a path's block function. */
static inline void sm4_chain_blocks(void (*block)(const unsigned char *, unsigned char *, const uint32_t *, unsigned),
                                    const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk,
                                    unsigned char iv[16], int mode)
{
    size_t i;

    for (; n > 0; n--, in += 16, out += 16) {
        unsigned char b[16];

        for (i = 0; i < 16; i++)
            b[i] = in[i];
        if (mode == SM4_CHAIN_CBC) {
            for (i = 0; i < 16; i++)
                b[i] ^= iv[i];
            block(b, iv, rk, SM4_REV_ENCRYPT);
            for (i = 0; i < 16; i++)
                out[i] = iv[i];
        } else {
            block(iv, iv, rk, SM4_REV_ENCRYPT);
            for (i = 0; i < 16; i++)
                out[i] = b[i] ^ iv[i];
            if (mode == SM4_CHAIN_CFB)
                for (i = 0; i < 16; i++)
                    iv[i] = out[i];
        }
    }
}

#ifdef __cplusplus
}
#endif

#endif
