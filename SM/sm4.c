/* SM4 block cipher (GB/T 32907) and its ECB, CBC, CFB and OFB cipher records. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sm4.h"

#include <string.h>

#include <openssl/crypto.h>

#include "fp7.h"
#include "sm4_local.h"
#include "sm_bytes.h"

/* The fixed parameters CK and the system parameter FK of the key schedule. */
const uint32_t SM4_CK[32] = {
    0x00070e15U, 0x1c232a31U, 0x383f464dU, 0x545b6269U, 0x70777e85U, 0x8c939aa1U, 0xa8afb6bdU, 0xc4cbd2d9U,
    0xe0e7eef5U, 0xfc030a11U, 0x181f262dU, 0x343b4249U, 0x50575e65U, 0x6c737a81U, 0x888f969dU, 0xa4abb2b9U,
    0xc0c7ced5U, 0xdce3eaf1U, 0xf8ff060dU, 0x141b2229U, 0x30373e45U, 0x4c535a61U, 0x686f767dU, 0x848b9299U,
    0xa0a7aeb5U, 0xbcc3cad1U, 0xd8dfe6edU, 0xf4fb0209U, 0x10171e25U, 0x2c333a41U, 0x484f565dU, 0x646b7279U,
};

const uint32_t SM4_FK[4] = {0xa3b1bac6U, 0x56aa3350U, 0x677d9197U, 0xb27022dcU};

/* ---- the paths ----
 *
 * The block function lives in sm4_portable.c (plain C) and sm4_x86_64.c
 * (vector instructions); none of them looks the S-box up in a table. The
 * fastest path the processor runs is chosen when the library is loaded;
 * until then, and on processors without those instructions, the portable
 * one serves.
 */

static const SM4_PATH *const sm4_paths[] = {
    &sm4_path_portable,
#ifdef SM4_X86_64_PATHS
    &sm4_path_aesni,
    &sm4_path_aesni_avx2,
    &sm4_path_gfni_avx2,
    &sm4_path_gfni_avx512,
#endif
};

#define SM4_PATH_COUNT (sizeof(sm4_paths) / sizeof(sm4_paths[0]))

static const SM4_PATH *sm4_path = &sm4_path_portable;

__attribute__((constructor)) static void sm4_pick_path(void)
{
    size_t i;

    for (i = SM4_PATH_COUNT; i-- > 1;) {
        if (sm4_paths[i]->usable()) {
            sm4_path = sm4_paths[i];
            return;
        }
    }
}

size_t sm4_path_count(void)
{
    return SM4_PATH_COUNT;
}

const SM4_PATH *sm4_path_at(size_t i)
{
    return i < SM4_PATH_COUNT ? sm4_paths[i] : NULL;
}

const SM4_PATH *sm4_current_path(void)
{
    return sm4_path;
}

int sm4_use_path(const char *name)
{
    size_t i;

    for (i = 0; i < SM4_PATH_COUNT; i++) {
        if (strcmp(sm4_paths[i]->name, name) == 0 && sm4_paths[i]->usable()) {
            sm4_path = sm4_paths[i];
            return 1;
        }
    }
    return 0;
}

static inline void load_block(uint32_t b[4], const unsigned char *p)
{
    b[0] = load_be32(p);
    b[1] = load_be32(p + 4);
    b[2] = load_be32(p + 8);
    b[3] = load_be32(p + 12);
}

void SMS4ExternKey(const uint32_t mk[4], uint32_t rk[32])
{
    sm4_path->key(mk, rk);
}

int SM4InitKey(const unsigned char key[16], uint32_t rk[32])
{
    uint32_t mk[4];

    load_block(mk, key);
    SMS4ExternKey(mk, rk);
    OPENSSL_cleanse(mk, sizeof(mk));
    return 0;
}

void SM4EncryptBlock(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32])
{
    sm4_path->block(in, out, rk, SM4_REV_ENCRYPT);
}

void SM4DecryptBlock(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32])
{
    sm4_path->block(in, out, rk, SM4_REV_DECRYPT);
}

void ChangeEndian(unsigned char *buf, unsigned char len)
{
    unsigned i;

    for (i = 0; i + 4 <= len; i += 4) {
        unsigned char t = buf[i];
        buf[i] = buf[i + 3];
        buf[i + 3] = t;
        t = buf[i + 1];
        buf[i + 1] = buf[i + 2];
        buf[i + 2] = t;
    }
}

void SM4Xor(unsigned char a[16], const unsigned char b[16])
{
    int i;

    for (i = 0; i < 16; i++)
        a[i] ^= b[i];
}

/* ---- cipher records ----
 *
 * The mode functions take whole 16-byte blocks from the start of the input,
 * leave a shorter remainder untouched and keep the running IV in the
 * context's IV field. Every block is read completely before its output is
 * written, so in and out may be the same buffer.
 */

static const uint32_t *ctx_round_keys(EVP_CIPHER_CTX *ctx)
{
    return ((const SM4_ROUND_KEYS *)EVP_CIPHER_CTX_get_cipher_data(ctx))->rk;
}

static int sm4_init_key(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    (void)iv;
    (void)enc;
    SM4InitKey(key, ((SM4_ROUND_KEYS *)EVP_CIPHER_CTX_get_cipher_data(ctx))->rk);
    return 1;
}

static int sm4_ecb_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t inl)
{
    unsigned rev = EVP_CIPHER_CTX_is_encrypting(ctx) ? SM4_REV_ENCRYPT : SM4_REV_DECRYPT;

    sm4_path->blocks(in, out, inl / 16, ctx_round_keys(ctx), rev);
    return 1;
}

/* Blocks that the chained modes decrypt in one go. */
#define SM4_CHUNK 64

/*
 * CBC and CFB decryption need E or D of ciphertext blocks that are all known
 * beforehand, so they go through the many-block function a chunk at a time.
 * The next IV is taken before out, which may be in, is written.
 */
static void sm4_cbc_decrypt(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk,
                            unsigned char iv[16])
{
    unsigned char d[SM4_CHUNK * 16], next[16];

    while (n > 0) {
        size_t k = n < SM4_CHUNK ? n : SM4_CHUNK, i;

        sm4_path->blocks(in, d, k, rk, SM4_REV_DECRYPT);
        memcpy(next, in + (k - 1) * 16, 16);
        /* from the last block back, so that in place every ciphertext block
         * is still there when the block after it needs it */
        for (i = k; i-- > 1;) {
            SM4Xor(d + i * 16, in + (i - 1) * 16);
            memcpy(out + i * 16, d + i * 16, 16);
        }
        SM4Xor(d, iv);
        memcpy(out, d, 16);
        memcpy(iv, next, 16);
        in += k * 16;
        out += k * 16;
        n -= k;
    }
    OPENSSL_cleanse(d, sizeof(d));
}

static void sm4_cfb_decrypt(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk,
                            unsigned char iv[16])
{
    unsigned char e[SM4_CHUNK * 16];

    while (n > 0) {
        size_t k = n < SM4_CHUNK ? n : SM4_CHUNK, i;

        memcpy(e, iv, 16);
        memcpy(e + 16, in, (k - 1) * 16);
        memcpy(iv, in + (k - 1) * 16, 16);
        sm4_path->blocks(e, e, k, rk, SM4_REV_ENCRYPT);
        for (i = 0; i < k; i++) {
            SM4Xor(e + i * 16, in + i * 16);
            memcpy(out + i * 16, e + i * 16, 16);
        }
        in += k * 16;
        out += k * 16;
        n -= k;
    }
    OPENSSL_cleanse(e, sizeof(e));
}

static int sm4_cbc_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t inl)
{
    const uint32_t *rk = ctx_round_keys(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);

    if (EVP_CIPHER_CTX_is_encrypting(ctx))
        sm4_path->chain(in, out, inl / 16, rk, iv, SM4_CHAIN_CBC);
    else
        sm4_cbc_decrypt(in, out, inl / 16, rk, iv);
    return 1;
}

static int sm4_cfb_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t inl)
{
    const uint32_t *rk = ctx_round_keys(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);

    if (EVP_CIPHER_CTX_is_encrypting(ctx))
        sm4_path->chain(in, out, inl / 16, rk, iv, SM4_CHAIN_CFB);
    else
        sm4_cfb_decrypt(in, out, inl / 16, rk, iv);
    return 1;
}

static int sm4_ofb_cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t inl)
{
    sm4_path->chain(in, out, inl / 16, ctx_round_keys(ctx), EVP_CIPHER_CTX_iv_noconst(ctx), SM4_CHAIN_OFB);
    return 1;
}

typedef int (*sm4_mode_fn)(EVP_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t);

static EVP_CIPHER *make_record(int mode, int iv_len, sm4_mode_fn fn)
{
    EVP_CIPHER *c = EVP_CIPHER_meth_new(SM2_OBJ_id2nid(SM_ID_SM4), SM4_BLOCK_SIZE, SM4_KEY_SIZE);

    if (c == NULL)
        return NULL;
    if (!EVP_CIPHER_meth_set_iv_length(c, iv_len)
        || !EVP_CIPHER_meth_set_flags(c, (unsigned long)mode)
        || !EVP_CIPHER_meth_set_init(c, sm4_init_key)
        || !EVP_CIPHER_meth_set_do_cipher(c, fn)
        || !EVP_CIPHER_meth_set_impl_ctx_size(c, SM4_CTX_DATA_SIZE)
        || !EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv)
        || !EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv)) {
        EVP_CIPHER_meth_free(c);
        return NULL;
    }
    return c;
}

static EVP_CIPHER *sm4_records[4];
static CRYPTO_ONCE sm4_records_once = CRYPTO_ONCE_STATIC_INIT;

static void make_records(void)
{
    sm4_records[0] = make_record(EVP_CIPH_ECB_MODE, 0, sm4_ecb_cipher);
    sm4_records[1] = make_record(EVP_CIPH_CBC_MODE, 16, sm4_cbc_cipher);
    sm4_records[2] = make_record(EVP_CIPH_CFB_MODE, 16, sm4_cfb_cipher);
    sm4_records[3] = make_record(EVP_CIPH_OFB_MODE, 16, sm4_ofb_cipher);
}

static const EVP_CIPHER *record(int i)
{
    if (!CRYPTO_THREAD_run_once(&sm4_records_once, make_records))
        return NULL;
    return sm4_records[i];
}

const EVP_CIPHER *lockfern_EVP_sm4_ecb(void)
{
    return record(0);
}

const EVP_CIPHER *lockfern_EVP_sm4_cbc(void)
{
    return record(1);
}

const EVP_CIPHER *lockfern_EVP_sm4_cfb(void)
{
    return record(2);
}

const EVP_CIPHER *lockfern_EVP_sm4_ofb(void)
{
    return record(3);
}
