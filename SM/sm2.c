/*
 * SM2 core algorithms: the curve data block, key checks, Z and e, signature,
 * verification, key derivation, encryption and decryption.
 *
 * The keys are OpenSSL EC_KEYs (deprecated as a public interface since
 * OpenSSL 3.0, still complete) and the block rides on them as ex_data, so
 * this file asks the headers not to flag those declarations.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sm2.h"

#include <stdint.h>
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sm2_ecp.h"
#include "sm2_pmeth.h"
#include "sm2_scalar.h"
#include "sm_ct.h"

const unsigned char EC_SM2_p[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char EC_SM2_a[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
const unsigned char EC_SM2_b[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
const unsigned char EC_SM2_n[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
const unsigned char EC_SM2_Gx[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const unsigned char EC_SM2_Gy[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

/* Uncompressed point encoding: the form byte and two 32-byte coordinates. */
#define SM2_POINT_LEN 65

/* ---- the curve data block ------------------------------------------- */

EC_SM2_DATA* EC_SM2_DATA_new(void)
{
    EC_SM2_DATA* data = OPENSSL_zalloc(sizeof(*data));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* a = BN_bin2bn(EC_SM2_a, 32, NULL);
    BIGNUM* b = BN_bin2bn(EC_SM2_b, 32, NULL);
    BIGNUM* gx = BN_bin2bn(EC_SM2_Gx, 32, NULL);
    BIGNUM* gy = BN_bin2bn(EC_SM2_Gy, 32, NULL);
    int ok = 0;

    if (data == NULL || ctx == NULL || a == NULL || b == NULL || gx == NULL || gy == NULL)
        goto end;
    data->p = BN_bin2bn(EC_SM2_p, 32, NULL);
    data->n = BN_bin2bn(EC_SM2_n, 32, NULL);
    if (data->p == NULL || data->n == NULL)
        goto end;
    data->group = EC_GROUP_new_curve_GFp(data->p, a, b, ctx);
    if (data->group == NULL)
        goto end;
    data->G = EC_POINT_new(data->group);
    if (data->G == NULL || !EC_POINT_set_affine_coordinates(data->group, data->G, gx, gy, ctx))
        goto end;
    /* OpenSSL takes private keys only on a group whose order it knows. */
    if (!EC_GROUP_set_generator(data->group, data->G, data->n, BN_value_one()))
        goto end;
    ok = 1;

end:
    if (!ok) {
        EC_SM2_DATA_free(data);
        data = NULL;
    }
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    BN_CTX_free(ctx);
    return data;
}

EC_SM2_DATA* EC_SM2_DATA_dup(const EC_SM2_DATA* src)
{
    if (src == NULL)
        return NULL;
    return EC_SM2_DATA_new();
}

void EC_SM2_DATA_free(EC_SM2_DATA* data)
{
    if (data == NULL)
        return;
    BN_free(data->p);
    BN_free(data->n);
    EC_POINT_free(data->G);
    EC_GROUP_clear_free(data->group);
    OPENSSL_free(data);
}

/*
 * The block is EC_KEY ex_data. New keys start without one (it is made on
 * first use), so there is no constructor callback. A copied key gets a fresh
 * block: the duplicate callback replaces the pointer it is handed with the
 * copy, which OpenSSL then stores in the new key.
 */
static int sm2_data_dup_cb(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA* from, void** from_d, int idx, long argl,
                           void* argp)
{
    EC_SM2_DATA* old = CRYPTO_get_ex_data(to, idx);
    EC_SM2_DATA* copy = NULL;
    (void)from;
    (void)argl;
    (void)argp;
    if (*from_d != NULL) {
        copy = EC_SM2_DATA_dup(*from_d);
        if (copy == NULL)
            return 0;
    }
    /* EC_KEY_copy onto a key that already had a block: that one goes */
    if (old != NULL && old != *from_d)
        EC_SM2_DATA_free(old);
    *from_d = copy;
    return 1;
}

static void sm2_data_free_cb(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp)
{
    (void)parent;
    (void)ad;
    (void)idx;
    (void)argl;
    (void)argp;
    EC_SM2_DATA_free(ptr);
}

static CRYPTO_ONCE sm2_data_once = CRYPTO_ONCE_STATIC_INIT;
static int sm2_data_index = -1;

static void sm2_data_index_init(void)
{
    sm2_data_index = EC_KEY_get_ex_new_index(0, NULL, NULL, sm2_data_dup_cb, sm2_data_free_cb);
}

static int sm2_data_idx(void)
{
    if (!CRYPTO_THREAD_run_once(&sm2_data_once, sm2_data_index_init))
        return -1;
    return sm2_data_index;
}

EC_SM2_DATA* EC_SM2_get_data(EC_KEY* key)
{
    int idx = sm2_data_idx();
    EC_SM2_DATA* data;
    if (key == NULL || idx < 0)
        return NULL;
    data = EC_KEY_get_ex_data(key, idx);
    if (data != NULL)
        return data;
    data = EC_SM2_DATA_new();
    if (data == NULL)
        return NULL;
    if (!EC_KEY_set_ex_data(key, idx, data)) {
        EC_SM2_DATA_free(data);
        return NULL;
    }
    return data;
}

/* ---- the signature value -------------------------------------------- */

ASN1_SEQUENCE(EC_SM2_SIG) = {
    ASN1_SIMPLE(EC_SM2_SIG, r, CBIGNUM),
    ASN1_SIMPLE(EC_SM2_SIG, s, CBIGNUM),
} static_ASN1_SEQUENCE_END(EC_SM2_SIG)

IMPLEMENT_ASN1_ALLOC_FUNCTIONS(EC_SM2_SIG)

/*
 * The template's BIGNUM writes a number's magnitude only: a negative r or s
 * would come out as its absolute value, so such a value is not written.
 */
int i2d_EC_SM2_SIG(const EC_SM2_SIG* sig, unsigned char** out)
{
    if (sig == NULL || sig->r == NULL || sig->s == NULL || BN_is_negative(sig->r) || BN_is_negative(sig->s))
        return -1;
    return ASN1_item_i2d((const ASN1_VALUE*)sig, out, ASN1_ITEM_rptr(EC_SM2_SIG));
}

/*
 * DER and nothing else. The template's reader takes an INTEGER's contents as
 * an unsigned magnitude (a negative number comes out positive) and also
 * takes superfluous leading zeros, long-form and indefinite lengths, so one
 * signature would have many encodings that verify. A value is taken only
 * when len covers the SEQUENCE exactly and writing the value back gives the
 * very bytes read, which holds for the DER encoding alone: minimal lengths,
 * non-negative INTEGERs in their fewest bytes.
 *
 * As d2i functions do, a given *sig receives the value and the input
 * pointer moves past it; on refusal neither *sig nor *in changes.
 */
EC_SM2_SIG* d2i_EC_SM2_SIG(EC_SM2_SIG** sig, const unsigned char** in, long len)
{
    const unsigned char* start;
    const unsigned char* p;
    EC_SM2_SIG* value;
    unsigned char* der = NULL;
    int der_len;
    int ok;

    if (in == NULL || *in == NULL || len <= 0)
        return NULL;
    start = *in;
    p = start;
    value = (EC_SM2_SIG*)ASN1_item_d2i(NULL, &p, len, ASN1_ITEM_rptr(EC_SM2_SIG));
    if (value == NULL)
        return NULL;
    ok = p - start == len;
    if (ok) {
        der_len = ASN1_item_i2d((const ASN1_VALUE*)value, &der, ASN1_ITEM_rptr(EC_SM2_SIG));
        ok = der_len == len && memcmp(der, start, (size_t)len) == 0;
        OPENSSL_free(der);
    }
    if (!ok) {
        EC_SM2_SIG_free(value);
        return NULL;
    }
    if (sig != NULL && *sig != NULL) {
        BIGNUM* t;
        t = (*sig)->r;
        (*sig)->r = value->r;
        value->r = t;
        t = (*sig)->s;
        (*sig)->s = value->s;
        value->s = t;
        EC_SM2_SIG_free(value);
        value = *sig;
    } else if (sig != NULL) {
        *sig = value;
    }
    *in = p;
    return value;
}

/* ---- small helpers ---------------------------------------------------- */

int Vl_bn2bin(const BIGNUM* bn, unsigned char* buf, int len)
{
    int need;
    if (bn == NULL)
        return 0;
    need = BN_num_bytes(bn);
    if (buf == NULL || len < 0)
        return need;
    memset(buf, 0, (size_t)len);
    if (need > len)
        return need;
    BN_bn2bin(bn, buf + (len - need));
    return need;
}

int IsArrayZero(const unsigned char* buf, size_t len)
{
    unsigned char acc = 0;
    if (len == 0)
        return 1;
    if (buf == NULL)
        return 0;
    for (size_t i = 0; i < len; i++)
        acc |= buf[i];
    return acc == 0;
}

/* 32 bytes of a number in [0, 2^256); 0 when it is negative or larger. */
static int bn_to32(const BIGNUM* bn, unsigned char out[32])
{
    if (BN_is_negative(bn))
        return 0;
    return BN_bn2binpad(bn, out, 32) == 32;
}

/* The affine coordinates of the key's public key as x || y. */
static int public_xy(const EC_KEY* key, unsigned char xy[64], BN_CTX* ctx)
{
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    BIGNUM *x, *y;
    int ok = 0;
    if (group == NULL || pub == NULL || EC_POINT_is_at_infinity(group, pub))
        return 0;
    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y != NULL && EC_POINT_get_affine_coordinates(group, pub, x, y, ctx))
        ok = bn_to32(x, xy) && bn_to32(y, xy + 32);
    BN_CTX_end(ctx);
    return ok;
}

/*
 * d as 32 bytes; 0 when it needs more. BN_bn2binpad reads every limb the
 * number has room for, whatever its length (OpenSSL 3 keeps a private key
 * at the width of the group order), and compares that length with the
 * width once; the constant-time check names this function for that one
 * comparison.
 */
static int private_bytes(const BIGNUM* d, unsigned char out[32])
{
    return BN_bn2binpad(d, out, 32) == 32;
}

/*
 * The private number reduced modulo n as 32 bytes; 0 without one. A number
 * in [0, 2^256), every real key, is read at the fixed width and reduced by
 * the constant-time scalar code, so that neither its length nor its value
 * shows in the time taken; OpenSSL's division (which follows the number's
 * length) serves only the negative and longer numbers a key may be given.
 */
static int private_scalar(const EC_KEY* key, const BIGNUM* n, unsigned char out[32], BIGNUM* tmp, BN_CTX* ctx)
{
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    unsigned char raw[32];
    if (d == NULL)
        return 0;
    if (!BN_is_negative(d) && private_bytes(d, raw)) {
        sm2_scalar_reduce(out, raw);
        OPENSSL_cleanse(raw, sizeof(raw));
        return 1;
    }
    BN_set_flags(tmp, BN_FLG_CONSTTIME);
    if (!BN_nnmod(tmp, d, n, ctx))
        return 0;
    return bn_to32(tmp, out);
}

/* A public point is usable when it lies on the curve and n * Q is infinity. */
static int point_valid(const unsigned char xy[64])
{
    unsigned char nq[64];
    if (!sm2_ecp_is_on_curve(xy))
        return 0;
    return sm2_ecp_mul_public(nq, EC_SM2_n, xy) == 0;
}

/* Z = H(ENTL || id || a || b || Gx || Gy || x || y) */
static int compute_z(unsigned char* z, unsigned int* zlen, const unsigned char xy[64], const char* id,
                     const EVP_MD* md)
{
    EVP_MD_CTX* ctx;
    size_t idlen;
    unsigned int entl;
    unsigned char entl_bytes[2];
    int ok;

    if (id == NULL)
        id = EC_SM2_DEFAULT_ID;
    idlen = strlen(id);
    entl = (unsigned int)((idlen % 8192) * 8);
    entl_bytes[0] = (unsigned char)(entl >> 8);
    entl_bytes[1] = (unsigned char)entl;

    ctx = EVP_MD_CTX_new();
    if (ctx == NULL)
        return 0;
    ok = EVP_DigestInit_ex(ctx, md, NULL) && EVP_DigestUpdate(ctx, entl_bytes, 2) &&
         EVP_DigestUpdate(ctx, id, idlen) && EVP_DigestUpdate(ctx, EC_SM2_a, 32) &&
         EVP_DigestUpdate(ctx, EC_SM2_b, 32) && EVP_DigestUpdate(ctx, EC_SM2_Gx, 32) &&
         EVP_DigestUpdate(ctx, EC_SM2_Gy, 32) && EVP_DigestUpdate(ctx, xy, 64) &&
         EVP_DigestFinal_ex(ctx, z, zlen);
    EVP_MD_CTX_free(ctx);
    return ok;
}

/* e = H(Z || M) as a non-negative number. */
static BIGNUM* compute_e(const unsigned char xy[64], const char* id, const unsigned char* msg, size_t msg_len,
                         const EVP_MD* md)
{
    unsigned char z[EVP_MAX_MD_SIZE], dgst[EVP_MAX_MD_SIZE];
    unsigned int zlen = 0, dlen = 0;
    EVP_MD_CTX* ctx;
    int ok;

    if (!compute_z(z, &zlen, xy, id, md))
        return NULL;
    ctx = EVP_MD_CTX_new();
    if (ctx == NULL)
        return NULL;
    ok = EVP_DigestInit_ex(ctx, md, NULL) && EVP_DigestUpdate(ctx, z, zlen) &&
         (msg_len == 0 || EVP_DigestUpdate(ctx, msg, msg_len)) && EVP_DigestFinal_ex(ctx, dgst, &dlen);
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return NULL;
    return BN_bin2bn(dgst, (int)dlen, NULL);
}

/* u = H(x2 || M || y2) */
static int hash_x_m_y(unsigned char* u, const unsigned char x2y2[64], const unsigned char* m, size_t mlen,
                      const EVP_MD* md)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int ulen = 0;
    int ok;
    if (ctx == NULL)
        return 0;
    ok = EVP_DigestInit_ex(ctx, md, NULL) && EVP_DigestUpdate(ctx, x2y2, 32) &&
         (mlen == 0 || EVP_DigestUpdate(ctx, m, mlen)) && EVP_DigestUpdate(ctx, x2y2 + 32, 32) &&
         EVP_DigestFinal_ex(ctx, u, &ulen);
    EVP_MD_CTX_free(ctx);
    return ok;
}

/* ---- keys ------------------------------------------------------------- */

int EC_SM2_check_key(EC_KEY* key)
{
    EC_SM2_DATA* data = EC_SM2_get_data(key);
    const EC_GROUP* group;
    const EC_POINT* pub;
    BN_CTX* ctx;
    BIGNUM *x, *y;
    unsigned char xy[64];
    int ok = 0;

    if (data == NULL)
        return 0;
    group = EC_KEY_get0_group(key);
    pub = EC_KEY_get0_public_key(key);
    if (group == NULL || pub == NULL || EC_POINT_is_at_infinity(group, pub))
        return 0;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y == NULL || !EC_POINT_get_affine_coordinates(group, pub, x, y, ctx))
        goto end;
    if (BN_is_negative(x) || BN_cmp(x, data->p) >= 0 || BN_is_negative(y) || BN_cmp(y, data->p) >= 0)
        goto end;
    if (!bn_to32(x, xy) || !bn_to32(y, xy + 32))
        goto end;
    ok = point_valid(xy);

end:
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

int EC_SM2_check_key_ex(EC_KEY* key)
{
    return EC_SM2_get_data(key) != NULL;
}

int EC_SM2_generate_key(EC_KEY* key)
{
    EC_SM2_DATA* data;
    const EC_GROUP* group;
    BN_CTX* ctx = NULL;
    BIGNUM *d, *range, *x, *y;
    EC_POINT* pub = NULL;
    unsigned char db[32], xy[64];
    int ok = 0;

    if (key == NULL || EC_KEY_get0_private_key(key) != NULL || EC_KEY_get0_public_key(key) != NULL)
        return 0;
    data = EC_SM2_get_data(key);
    group = EC_KEY_get0_group(key);
    if (data == NULL || group == NULL)
        return 0;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    d = BN_CTX_get(ctx);
    range = BN_CTX_get(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y == NULL)
        goto end;
    BN_set_flags(d, BN_FLG_CONSTTIME);
    /* d in [1, n-2] */
    if (!BN_sub(range, data->n, BN_value_one()) || !BN_sub_word(range, 1) || !BN_priv_rand_range(d, range) ||
        !BN_add_word(d, 1) || !bn_to32(d, db))
        goto end;
    if (sm2_ecp_mul_g(xy, db) != 1)
        goto end;
    pub = EC_POINT_new(group);
    if (pub == NULL || !BN_bin2bn(xy, 32, x) || !BN_bin2bn(xy + 32, 32, y) ||
        !EC_POINT_set_affine_coordinates(group, pub, x, y, ctx))
        goto end;
    if (!EC_KEY_set_private_key(key, d))
        goto end;
    if (!EC_KEY_set_public_key(key, pub)) {
        EC_KEY_set_private_key(key, NULL);
        goto end;
    }
    ok = 1;

end:
    OPENSSL_cleanse(db, sizeof(db));
    EC_POINT_free(pub);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

/* ---- identity digest -------------------------------------------------- */

BIGNUM* EC_SM2_HashIdMessage(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len,
                             const EVP_MD* md, int use_public)
{
    EC_SM2_DATA* data;
    BN_CTX* ctx;
    BIGNUM* tmp;
    BIGNUM* e = NULL;
    unsigned char db[32], xy[64];
    int ok = 0;

    if (key == NULL || md == NULL || (msg == NULL && msg_len > 0))
        return NULL;
    data = EC_SM2_get_data(key);
    if (data == NULL)
        return NULL;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return NULL;
    BN_CTX_start(ctx);
    tmp = BN_CTX_get(ctx);
    if (tmp == NULL)
        goto end;
    if (use_public)
        ok = public_xy(key, xy, ctx);
    else
        ok = private_scalar(key, data->n, db, tmp, ctx) && sm2_ecp_mul_g(xy, db) == 1;
    if (ok)
        e = compute_e(xy, id, msg, msg_len, md);

end:
    OPENSSL_cleanse(db, sizeof(db));
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return e;
}

int EC_SM2_HashIdMessage_PreData(X509* cert, const char* id, const unsigned char* msg, size_t msg_len,
                                 const EVP_MD* md, unsigned char* out, int capacity)
{
    EC_KEY* key;
    BN_CTX* ctx;
    unsigned char xy[64];
    int mdlen, ok;
    unsigned int zlen = 0;

    if (cert == NULL || out == NULL || md == NULL || (msg == NULL && msg_len > 0) || capacity < 0)
        return 0;
    mdlen = EVP_MD_get_size(md);
    if (mdlen <= 0 || msg_len > (size_t)capacity || (size_t)capacity - msg_len < (size_t)mdlen)
        return 0;
    /* the certificate's key as every SM2 use of a certificate reads it */
    key = EC_KEY_from_X509(cert);
    ctx = key != NULL ? BN_CTX_new() : NULL;
    ok = ctx != NULL && public_xy(key, xy, ctx) && compute_z(out, &zlen, xy, id, md);
    BN_CTX_free(ctx);
    EC_KEY_free(key);
    if (!ok)
        return 0;
    if (msg_len > 0)
        memcpy(out + zlen, msg, msg_len);
    return 1;
}

/* ---- signature and verification ------------------------------------- */

/*
 * Everything that touches d or k (the inverse of 1 + d, the products and
 * differences that make s) runs in the constant-time scalar code on 32-byte
 * values; OpenSSL's big numbers carry only public values here (e, x1, r and
 * the finished s).
 */
int EC_SM2_sign(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len, EC_SM2_SIG* sig,
                const EVP_MD* md)
{
    static const unsigned char one[32] = {[31] = 1};
    EC_SM2_DATA* data;
    const BIGNUM* n;
    BN_CTX* ctx;
    BIGNUM *tmp, *k, *x1, *r, *s;
    BIGNUM* e = NULL;
    unsigned char db[32], dinv[32], kb[32], rb[32], sb[32], t[32], xy[64];
    int unusable, ret = 0;

    if (key == NULL || sig == NULL || sig->r == NULL || sig->s == NULL || md == NULL ||
        (msg == NULL && msg_len > 0))
        return 0;
    data = EC_SM2_get_data(key);
    if (data == NULL || EC_KEY_get0_private_key(key) == NULL)
        return 0;
    n = data->n;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    tmp = BN_CTX_get(ctx);
    k = BN_CTX_get(ctx);
    x1 = BN_CTX_get(ctx);
    r = BN_CTX_get(ctx);
    s = BN_CTX_get(ctx);
    if (s == NULL)
        goto end;

    /* e, with the public point computed from d */
    if (!private_scalar(key, n, db, tmp, ctx) || sm2_ecp_mul_g(xy, db) != 1)
        goto end;
    SM_PUBLIC(xy, sizeof(xy));
    e = compute_e(xy, id, msg, msg_len, md);
    if (e == NULL)
        goto end;

    /* (1 + d)^-1 mod n; d = n - 1 has none (telling so gives away only
     * that the key is unusable) */
    sm2_scalar_add(t, db, one);
    unusable = sm2_scalar_is_zero(t);
    SM_PUBLIC(&unusable, sizeof(unusable));
    if (unusable)
        goto end;
    sm2_scalar_inv(dinv, t);

    BN_set_flags(k, BN_FLG_CONSTTIME);
    for (;;) {
        if (!BN_priv_rand_range(k, n))
            goto end;
        if (BN_is_zero(k))
            continue;
        if (!bn_to32(k, kb))
            goto end;
        if (sm2_ecp_mul_g(xy, kb) != 1) {
            ret = -2;
            goto end;
        }
        if (BN_bin2bn(xy, 32, x1) == NULL) {
            ret = -3;
            goto end;
        }
        /* r = (e + x1) mod n, r != 0 */
        if (!BN_mod_add(r, e, x1, n, ctx))
            goto end;
        if (BN_is_zero(r))
            continue;
        if (!bn_to32(r, rb))
            goto end;
        /* r + k != n: with both in [1, n - 1], r + k = 0 mod n */
        sm2_scalar_add(t, rb, kb);
        if (sm2_scalar_is_zero(t))
            continue;
        /* s = (1 + d)^-1 (k - r d) mod n, s != 0 */
        sm2_scalar_mul(t, rb, db);
        sm2_scalar_sub(t, kb, t);
        sm2_scalar_mul(sb, dinv, t);
        SM_PUBLIC(sb, sizeof(sb));
        if (sm2_scalar_is_zero(sb))
            continue;
        break;
    }
    if (BN_bin2bn(sb, 32, s) == NULL || BN_copy(sig->r, r) == NULL || BN_copy(sig->s, s) == NULL)
        goto end;
    ret = 1;

end:
    OPENSSL_cleanse(db, sizeof(db));
    OPENSSL_cleanse(dinv, sizeof(dinv));
    OPENSSL_cleanse(kb, sizeof(kb));
    OPENSSL_cleanse(t, sizeof(t));
    BN_free(e);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

/* 1 when 1 <= v <= n - 1 */
static int in_scalar_range(const BIGNUM* v, const BIGNUM* n)
{
    return !BN_is_negative(v) && !BN_is_zero(v) && BN_cmp(v, n) < 0;
}

int EC_SM2_verify(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len, const EC_SM2_SIG* sig,
                  const EVP_MD* md)
{
    EC_SM2_DATA* data;
    const BIGNUM* n;
    BN_CTX* ctx;
    BIGNUM *t, *x1, *R;
    BIGNUM* e = NULL;
    unsigned char q[64], sb[32], tb[32], pt[64];
    int ret = 0;

    if (sig == NULL)
        return -1;
    if (key == NULL || sig->r == NULL || sig->s == NULL || md == NULL || (msg == NULL && msg_len > 0))
        return 0;
    data = EC_SM2_get_data(key);
    if (data == NULL)
        return 0;
    n = data->n;
    if (!in_scalar_range(sig->r, n) || !in_scalar_range(sig->s, n))
        return 0;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    t = BN_CTX_get(ctx);
    x1 = BN_CTX_get(ctx);
    R = BN_CTX_get(ctx);
    if (R == NULL || !public_xy(key, q, ctx))
        goto end;
    e = compute_e(q, id, msg, msg_len, md);
    if (e == NULL)
        goto end;
    /* t = (r + s) mod n, t != 0 */
    if (!BN_mod_add(t, sig->r, sig->s, n, ctx) || BN_is_zero(t))
        goto end;
    /* (x1', y1') = s G + t Q */
    if (!bn_to32(sig->s, sb) || !bn_to32(t, tb) || sm2_ecp_mul_g_add_public(pt, sb, tb, q) != 1)
        goto end;
    if (BN_bin2bn(pt, 32, x1) == NULL || !BN_mod_add(R, e, x1, n, ctx))
        goto end;
    ret = BN_cmp(R, sig->r) == 0;

end:
    BN_free(e);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

/* ---- key derivation --------------------------------------------------- */

int KDF(const unsigned char* Z, size_t zlen, size_t klen, unsigned char* out, const EVP_MD* md)
{
    EVP_MD_CTX* ctx;
    unsigned char block[EVP_MAX_MD_SIZE];
    uint32_t ct = 1;
    int ok = 1;

    if (md == NULL || (Z == NULL && zlen > 0) || (out == NULL && klen > 0))
        return 0;
    ctx = EVP_MD_CTX_new();
    if (ctx == NULL)
        return 0;
    while (klen > 0 && ok) {
        unsigned char ctb[4] = {(unsigned char)(ct >> 24), (unsigned char)(ct >> 16), (unsigned char)(ct >> 8),
                                (unsigned char)ct};
        unsigned int blen = 0;
        ok = EVP_DigestInit_ex(ctx, md, NULL) && (zlen == 0 || EVP_DigestUpdate(ctx, Z, zlen)) &&
             EVP_DigestUpdate(ctx, ctb, 4) && EVP_DigestFinal_ex(ctx, block, &blen) && blen > 0;
        if (ok) {
            size_t take = klen < blen ? klen : blen;
            memcpy(out, block, take);
            out += take;
            klen -= take;
            ct++;
        }
    }
    OPENSSL_cleanse(block, sizeof(block));
    EVP_MD_CTX_free(ctx);
    return ok;
}

/* ---- encryption and decryption -------------------------------------- */

size_t EC_SM2_encrypt(EC_KEY* key, const unsigned char* in, size_t in_len, unsigned char* out, const EVP_MD* md)
{
    EC_SM2_DATA* data;
    BN_CTX* ctx = NULL;
    BIGNUM* k;
    unsigned char* t = NULL;
    unsigned char q[64], kb[32], c1[64], x2y2[64], c3[EVP_MAX_MD_SIZE];
    size_t mdlen, ret = 0;
    int md_size;

    if (md == NULL || (md_size = EVP_MD_get_size(md)) <= 0)
        return 0;
    mdlen = (size_t)md_size;
    if (in_len > SIZE_MAX - SM2_POINT_LEN - mdlen)
        return 0;
    if (out == NULL)
        return in_len + mdlen + SM2_POINT_LEN;
    if (in_len == 0 || in == NULL || key == NULL)
        return 0;
    data = EC_SM2_get_data(key);
    if (data == NULL)
        return 0;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    k = BN_CTX_get(ctx);
    t = OPENSSL_malloc(in_len);
    if (k == NULL || t == NULL || !public_xy(key, q, ctx))
        goto end;
    BN_set_flags(k, BN_FLG_CONSTTIME);

    for (;;) {
        if (!BN_priv_rand_range(k, data->n))
            goto end;
        if (BN_is_zero(k))
            continue;
        if (!bn_to32(k, kb) || sm2_ecp_mul_g(c1, kb) != 1 || sm2_ecp_mul(x2y2, kb, q) != 1)
            goto end;
        if (!KDF(x2y2, 64, in_len, t, md))
            goto end;
        if (!IsArrayZero(t, in_len))
            break;
    }
    if (!hash_x_m_y(c3, x2y2, in, in_len, md))
        goto end;

    out[0] = POINT_CONVERSION_UNCOMPRESSED;
    memcpy(out + 1, c1, 64);
    memcpy(out + SM2_POINT_LEN, c3, mdlen);
    for (size_t i = 0; i < in_len; i++)
        out[SM2_POINT_LEN + mdlen + i] = in[i] ^ t[i];
    ret = SM2_POINT_LEN + mdlen + in_len;

end:
    OPENSSL_cleanse(kb, sizeof(kb));
    OPENSSL_cleanse(x2y2, sizeof(x2y2));
    OPENSSL_clear_free(t, in_len);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

size_t EC_SM2_decrypt(EC_KEY* key, const unsigned char* in, size_t in_len, unsigned char* out, const EVP_MD* md)
{
    EC_SM2_DATA* data;
    BN_CTX* ctx = NULL;
    EC_POINT* c1 = NULL;
    BIGNUM *x, *y, *tmp;
    unsigned char* m = NULL;
    unsigned char c1xy[64], db[32], x2y2[64], u[EVP_MAX_MD_SIZE];
    size_t mdlen, klen = 0, ret = 0;
    int md_size, refused;

    if (md == NULL || (md_size = EVP_MD_get_size(md)) <= 0)
        return 0;
    mdlen = (size_t)md_size;
    if (in_len < SM2_POINT_LEN + mdlen)
        return 0;
    klen = in_len - SM2_POINT_LEN - mdlen;
    if (out == NULL)
        return klen;
    if (in == NULL || key == NULL)
        return 0;
    data = EC_SM2_get_data(key);
    if (data == NULL || EC_KEY_get0_private_key(key) == NULL)
        return 0;
    ctx = BN_CTX_new();
    if (ctx == NULL)
        return 0;
    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    tmp = BN_CTX_get(ctx);
    m = OPENSSL_malloc(klen > 0 ? klen : 1);
    if (tmp == NULL || m == NULL)
        goto end;

    /* C1 must be the uncompressed encoding (OpenSSL would also take the
     * hybrid forms 06 and 07) of a finite point on the curve */
    c1 = EC_POINT_new(data->group);
    if (c1 == NULL || in[0] != POINT_CONVERSION_UNCOMPRESSED ||
        !EC_POINT_oct2point(data->group, c1, in, SM2_POINT_LEN, ctx) ||
        EC_POINT_is_at_infinity(data->group, c1) || EC_POINT_is_on_curve(data->group, c1, ctx) != 1 ||
        !EC_POINT_get_affine_coordinates(data->group, c1, x, y, ctx) || !bn_to32(x, c1xy) ||
        !bn_to32(y, c1xy + 32))
        goto end;

    /* (x2, y2) = d C1 */
    if (!private_scalar(key, data->n, db, tmp, ctx) || sm2_ecp_mul(x2y2, db, c1xy) != 1)
        goto end;

    /* t = KDF(x2 || y2, klen), never all zero; M = C2 xor t */
    if (!KDF(x2y2, 64, klen, m, md))
        goto end;
    refused = IsArrayZero(m, klen);
    SM_PUBLIC(&refused, sizeof(refused));
    if (refused)
        goto end;
    for (size_t i = 0; i < klen; i++)
        m[i] ^= in[SM2_POINT_LEN + mdlen + i];

    /* C3 = H(x2 || M || y2); whether it matches is the answer every caller gets */
    if (!hash_x_m_y(u, x2y2, m, klen, md))
        goto end;
    refused = CRYPTO_memcmp(u, in + SM2_POINT_LEN, mdlen) != 0;
    SM_PUBLIC(&refused, sizeof(refused));
    if (refused)
        goto end;
    memcpy(out, m, klen);
    ret = klen;

end:
    OPENSSL_cleanse(db, sizeof(db));
    OPENSSL_cleanse(x2y2, sizeof(x2y2));
    OPENSSL_clear_free(m, klen > 0 ? klen : 1);
    EC_POINT_free(c1);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}
