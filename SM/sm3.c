/* SM3 hash (GB/T 32905) and its digest record. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sm3.h"

#include <string.h>

#include <openssl/crypto.h>

#include "fp7.h"
#include "sm_bytes.h"

static inline uint32_t ROL(uint32_t x, unsigned n)
{
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

static const uint32_t SM3_IV[8] = {
    0x7380166fU, 0x4914b2b9U, 0x172442d7U, 0xda8a0600U,
    0xa96f30bcU, 0x163138aaU, 0xe38dee4dU, 0xb0fb0e4eU,
};

/* Tj rotated left by j mod 32 (T = 0x79cc4519 for j < 16, 0x7a879d8a after). */
static const uint32_t SM3_T[64] = {
    0x79cc4519U, 0xf3988a32U, 0xe7311465U, 0xce6228cbU, 0x9cc45197U, 0x3988a32fU, 0x7311465eU, 0xe6228cbcU,
    0xcc451979U, 0x988a32f3U, 0x311465e7U, 0x6228cbceU, 0xc451979cU, 0x88a32f39U, 0x11465e73U, 0x228cbce6U,
    0x9d8a7a87U, 0x3b14f50fU, 0x7629ea1eU, 0xec53d43cU, 0xd8a7a879U, 0xb14f50f3U, 0x629ea1e7U, 0xc53d43ceU,
    0x8a7a879dU, 0x14f50f3bU, 0x29ea1e76U, 0x53d43cecU, 0xa7a879d8U, 0x4f50f3b1U, 0x9ea1e762U, 0x3d43cec5U,
    0x7a879d8aU, 0xf50f3b14U, 0xea1e7629U, 0xd43cec53U, 0xa879d8a7U, 0x50f3b14fU, 0xa1e7629eU, 0x43cec53dU,
    0x879d8a7aU, 0x0f3b14f5U, 0x1e7629eaU, 0x3cec53d4U, 0x79d8a7a8U, 0xf3b14f50U, 0xe7629ea1U, 0xcec53d43U,
    0x9d8a7a87U, 0x3b14f50fU, 0x7629ea1eU, 0xec53d43cU, 0xd8a7a879U, 0xb14f50f3U, 0x629ea1e7U, 0xc53d43ceU,
    0x8a7a879dU, 0x14f50f3bU, 0x29ea1e76U, 0x53d43cecU, 0xa7a879d8U, 0x4f50f3b1U, 0x9ea1e762U, 0x3d43cec5U,
};

#define P0(x) ((x) ^ ROL((x), 9) ^ ROL((x), 17))
#define P1(x) ((x) ^ ROL((x), 15) ^ ROL((x), 23))
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

/* Message expansion: W[j] from W[j-16], W[j-13], W[j-9], W[j-6], W[j-3]. */
#define SM3_EXPAND(j) \
    (W[j] = P1(W[(j) - 16] ^ W[(j) - 9] ^ ROL(W[(j) - 3], 15)) ^ ROL(W[(j) - 13], 7) ^ W[(j) - 6])

/*
 * One round with the registers renamed instead of moved: after the round the
 * new (A,B,C,D,E,F,G,H) are the variables (D,A,B,C,H,E,F,G). From round 12
 * on, the round first expands the word W[j+4] it needs; W'j is stored as it
 * is formed, so the context holds the whole expansion afterwards.
 */
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)              \
    do {                                                        \
        uint32_t a12 = ROL(A, 12);                              \
        uint32_t ss1 = ROL(a12 + (E + SM3_T[j]), 7);            \
        uint32_t ss2 = ss1 ^ a12;                               \
        uint32_t w1;                                            \
        if ((j) >= 12)                                          \
            SM3_EXPAND((j) + 4);                                \
        w1 = W1[j] = W[j] ^ W[(j) + 4];                         \
        D = (FF(A, B, C) + (D + w1)) + ss2;                     \
        H = (GG(E, F, G) + (H + W[j])) + ss1;                   \
        B = ROL(B, 9);                                          \
        F = ROL(F, 19);                                         \
        H = P0(H);                                              \
    } while (0)

#define SM3_ROUND4(j, FF, GG)                                   \
    SM3_ROUND(A, B, C, D, E, F, G, H, (j), FF, GG);             \
    SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG);         \
    SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG);         \
    SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG)

/*
 * On x86-64 the compression function is built twice, for the base
 * instruction set and for processors with BMI2, whose non-destructive
 * rotations shorten every round; the loader picks the one the processor
 * runs. Other targets rotate without copies anyway.
 */
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && defined(__linux__)
#define SM3_COMPRESS_CLONES __attribute__((target_clones("default", "bmi2")))
#endif
#endif
#ifndef SM3_COMPRESS_CLONES
#define SM3_COMPRESS_CLONES
#endif

/* The compression function CF on the 16 buffered words W0..W15. */
SM3_COMPRESS_CLONES static void sm3_compress(SM3_CTX *c)
{
    uint32_t *restrict W = c->W;
    uint32_t *restrict W1 = c->W1;
    uint32_t A, B, C, D, E, F, G, H;

    A = c->V[0]; B = c->V[1]; C = c->V[2]; D = c->V[3];
    E = c->V[4]; F = c->V[5]; G = c->V[6]; H = c->V[7];

    SM3_ROUND4(0, FF0, GG0);
    SM3_ROUND4(4, FF0, GG0);
    SM3_ROUND4(8, FF0, GG0);
    SM3_ROUND4(12, FF0, GG0);
    SM3_ROUND4(16, FF1, GG1);
    SM3_ROUND4(20, FF1, GG1);
    SM3_ROUND4(24, FF1, GG1);
    SM3_ROUND4(28, FF1, GG1);
    SM3_ROUND4(32, FF1, GG1);
    SM3_ROUND4(36, FF1, GG1);
    SM3_ROUND4(40, FF1, GG1);
    SM3_ROUND4(44, FF1, GG1);
    SM3_ROUND4(48, FF1, GG1);
    SM3_ROUND4(52, FF1, GG1);
    SM3_ROUND4(56, FF1, GG1);
    SM3_ROUND4(60, FF1, GG1);

    c->V[0] ^= A; c->V[1] ^= B; c->V[2] ^= C; c->V[3] ^= D;
    c->V[4] ^= E; c->V[5] ^= F; c->V[6] ^= G; c->V[7] ^= H;
}

/* Block byte pos (0..63) goes into bits 31-8*(pos%4) .. 24-8*(pos%4) of W[pos/4]. */
static inline void put_byte(SM3_CTX *c, unsigned pos, unsigned char b)
{
    unsigned sh = 24 - 8 * (pos & 3);
    uint32_t *w = &c->W[pos >> 2];
    *w = (*w & ~(0xffU << sh)) | ((uint32_t)b << sh);
}

/* Zeroes block bytes from..to-1; to is a multiple of 4. */
static void zero_bytes(SM3_CTX *c, unsigned from, unsigned to)
{
    if (from >= to)
        return;
    if (from & 3) {
        c->W[from >> 2] &= ~(0xffffffffU >> (8 * (from & 3)));
        from = (from | 3) + 1;
    }
    for (; from < to; from += 4)
        c->W[from >> 2] = 0;
}

/* Adds a count of bytes (at most one block's worth) to the bit count. */
static inline void add_bytes(SM3_CTX *c, unsigned n)
{
    uint32_t old = c->Nl;
    c->Nl += (uint32_t)n << 3;
    if (c->Nl < old)
        c->Nh++;
}

int SM3_Init(SM3_CTX *c)
{
    if (c == NULL)
        return 0;
    memcpy(c->V, SM3_IV, sizeof(c->V));
    c->Nl = 0;
    c->Nh = 0;
    memset(c->W, 0, sizeof(c->W));
    memset(c->W1, 0, sizeof(c->W1));
    return 1;
}

/*
 * The result is that of absorbing one byte at a time (the value does not
 * depend on how the message is split over calls); whole blocks that start on
 * a block boundary are loaded word by word.
 */
int SM3_Update(SM3_CTX *c, const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    unsigned pos;

    if (c == NULL)
        return 0;
    if (len == 0)
        return 1;
    if (p == NULL)
        return 0;

    pos = (c->Nl >> 3) & 63;
    if (pos != 0) {
        while (len > 0 && pos < 64) {
            put_byte(c, pos++, *p++);
            len--;
            add_bytes(c, 1);
        }
        if (pos < 64)
            return 1;
        sm3_compress(c);
    }
    while (len >= 64) {
        int i;
        for (i = 0; i < 16; i++)
            c->W[i] = load_be32(p + 4 * i);
        add_bytes(c, 64);
        sm3_compress(c);
        p += 64;
        len -= 64;
    }
    for (pos = 0; pos < len; pos++)
        put_byte(c, pos, p[pos]);
    add_bytes(c, (unsigned)len);
    return 1;
}

int SM3_Final(SM3_CTX *c, unsigned char out[SM3_DIGEST_LENGTH])
{
    uint32_t nl, nh;
    unsigned pos;
    int i;

    if (c == NULL || out == NULL)
        return 0;
    nl = c->Nl;
    nh = c->Nh;

    /* 0x80, then zeros until the bit count is 448 mod 512 */
    pos = (c->Nl >> 3) & 63;
    put_byte(c, pos++, 0x80);
    add_bytes(c, 1);
    if (pos > 56) {
        zero_bytes(c, pos, 64);
        add_bytes(c, 64 - pos);
        sm3_compress(c);
        pos = 0;
    }
    zero_bytes(c, pos, 56);
    add_bytes(c, 56 - pos);

    c->W[14] = nh;
    c->W[15] = nl;
    sm3_compress(c);

    for (i = 0; i < 8; i++)
        store_be32(out + 4 * i, c->V[i]);
    return 1;
}

unsigned char *SM3(const unsigned char *data, size_t len, unsigned char out[SM3_DIGEST_LENGTH])
{
    SM3_CTX c;

    SM3_Init(&c);
    SM3_Update(&c, data, len);
    SM3_Final(&c, out);
    OPENSSL_cleanse(&c, sizeof(c));
    return out;
}

/* ---- digest record ---- */

static int sm3_md_init(EVP_MD_CTX *ctx)
{
    return SM3_Init((SM3_CTX *)EVP_MD_CTX_md_data(ctx));
}

static int sm3_md_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    return SM3_Update((SM3_CTX *)EVP_MD_CTX_md_data(ctx), data, count);
}

static int sm3_md_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    return SM3_Final((SM3_CTX *)EVP_MD_CTX_md_data(ctx), md);
}

static EVP_MD *sm3_md = NULL;
static CRYPTO_ONCE sm3_md_once = CRYPTO_ONCE_STATIC_INIT;

static void sm3_md_make(void)
{
    int type = SM2_OBJ_id2nid(SM_ID_SM3);
    EVP_MD *md = EVP_MD_meth_new(type, NID_undef);

    if (md == NULL)
        return;
    if (!EVP_MD_meth_set_result_size(md, SM3_DIGEST_LENGTH)
        || !EVP_MD_meth_set_input_blocksize(md, SM3_CBLOCK)
        || !EVP_MD_meth_set_app_datasize(md, SM3_MD_CTX_SIZE)
        || !EVP_MD_meth_set_flags(md, 0)
        || !EVP_MD_meth_set_init(md, sm3_md_init)
        || !EVP_MD_meth_set_update(md, sm3_md_update)
        || !EVP_MD_meth_set_final(md, sm3_md_final)) {
        EVP_MD_meth_free(md);
        return;
    }
    sm3_md = md;
}

const EVP_MD *lockfern_EVP_sm3(void)
{
    if (!CRYPTO_THREAD_run_once(&sm3_md_once, sm3_md_make))
        return NULL;
    return sm3_md;
}
