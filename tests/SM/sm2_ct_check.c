/*
 * Constant-time check of SM2 signing and decryption, run under valgrind's
 * memcheck (ctest SM2.ConstantTime): the private number d is marked
 * undefined, so that memcheck reports every memory address and every branch
 * that depends on it, then signatures and decryptions run with it. Any
 * report fails the test (--error-exitcode). The SM2 sources are built into
 * this program with LOCKFERN_CT_CHECK, which turns their SM_PUBLIC
 * statements (a public key, a finished signature, a decryption's verdict)
 * into leave to branch on those bytes.
 *
 * OpenSSL's BN_bn2binpad, which reads d at a fixed width, compares the
 * number's length with the width once (a test whose outcome is the same
 * for every key below 2^256); sm2_ct_check.supp names that report alone.
 *
 *   sm2_ct_check           sign and decrypt with several d; 0 when the
 *                          results are right (memcheck judges the rest)
 *   sm2_ct_check --euclid  (1 + d)^-1 mod n by BN_mod_inverse, as signing
 *                          once computed it, which memcheck must report:
 *                          shows that the check sees what it is meant to see
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <stdio.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <valgrind/memcheck.h>

#include "sm2.h"
#include "sm3.h"

static void secret(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

/* marks p as known again, so that a result can be compared */
static void known(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

/* d = 2^64 + 1: a short number, which a routine that follows the length
 * of d treats differently from a full-size one */
static const char *const private_numbers[] = {
    "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
    "010000000000000001",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121", /* n - 2 */
};

/*
 * A BIGNUM for hex whose limbs memcheck counts as undefined: made from
 * bytes marked secret, with reports off while OpenSSL reads them in (the
 * number's length is set up there; the check is about what follows).
 */
static BIGNUM *secret_bn(const char *hex)
{
    BIGNUM *plain = NULL, *d = NULL;
    unsigned char b[32];

    if (!BN_hex2bn(&plain, hex) || BN_bn2binpad(plain, b, 32) != 32) {
        BN_free(plain);
        return NULL;
    }
    BN_free(plain);
    VALGRIND_DISABLE_ERROR_REPORTING;
    secret(b, sizeof(b));
    d = BN_bin2bn(b, 32, NULL);
    VALGRIND_ENABLE_ERROR_REPORTING;
    return d;
}

/* An SM2 key with the public point of hex and, marked secret, its d. */
static EC_KEY *secret_key(const char *hex)
{
    EC_KEY *key = EC_KEY_new();
    EC_SM2_DATA *data = EC_SM2_get_data(key);
    BIGNUM *plain = NULL, *d = secret_bn(hex);
    EC_POINT *q = NULL;
    int ok = 0;

    if (data == NULL || d == NULL || !BN_hex2bn(&plain, hex) || !EC_KEY_set_group(key, data->group))
        goto end;
    q = EC_POINT_new(data->group);
    if (q == NULL || !EC_POINT_mul(data->group, q, plain, NULL, NULL, NULL) || !EC_KEY_set_public_key(key, q))
        goto end;
    VALGRIND_DISABLE_ERROR_REPORTING;
    ok = EC_KEY_set_private_key(key, d);
    VALGRIND_ENABLE_ERROR_REPORTING;
    EC_KEY_set_flags(key, EC_FLAG_SM2);

end:
    EC_POINT_free(q);
    BN_free(plain);
    VALGRIND_DISABLE_ERROR_REPORTING;
    BN_clear_free(d);
    VALGRIND_ENABLE_ERROR_REPORTING;
    if (!ok) {
        EC_KEY_free(key);
        return NULL;
    }
    return key;
}

/* OpenSSL's own SM2 verification of our DER signature. */
static int openssl_verifies(const EC_KEY *key, const unsigned char *msg, size_t len, const EC_SM2_SIG *sig)
{
    unsigned char pub[65], *der = NULL;
    int derlen, ok = 0;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = NULL;
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL), *pctx = NULL;
    EVP_PKEY *pkey = NULL;
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_MD *sm3 = EVP_MD_fetch(NULL, "SM3", NULL);

    if (EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED,
                           pub, sizeof(pub), NULL) != sizeof(pub))
        goto end;
    if (bld == NULL || kctx == NULL || mctx == NULL || sm3 == NULL ||
        !OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub)) ||
        (params = OSSL_PARAM_BLD_to_param(bld)) == NULL || EVP_PKEY_fromdata_init(kctx) != 1 ||
        EVP_PKEY_fromdata(kctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        goto end;
    derlen = i2d_EC_SM2_SIG(sig, &der);
    if (derlen <= 0 || EVP_DigestVerifyInit(mctx, &pctx, sm3, NULL, pkey) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, EC_SM2_DEFAULT_ID, strlen(EC_SM2_DEFAULT_ID)) != 1)
        goto end;
    ok = EVP_DigestVerify(mctx, der, (size_t)derlen, msg, len) == 1;

end:
    OPENSSL_free(der);
    EVP_MD_free(sm3);
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

static int check_key(const char *hex)
{
    static const unsigned char msg[] = "the text to be signed";
    static const unsigned char plain[] = "a short secret";
    unsigned char cipher[sizeof(plain) + 97], back[sizeof(plain) + 97];
    EC_KEY *key = secret_key(hex);
    EC_SM2_SIG *sig = EC_SM2_SIG_new();
    size_t clen, plen;
    int i, bad = 0;

    if (key == NULL || sig == NULL) {
        fprintf(stderr, "%s: no key\n", hex);
        bad = 1;
        goto end;
    }
    for (i = 0; i < 2; i++) {
        if (EC_SM2_sign(key, NULL, msg, sizeof(msg), sig, EVP_sm3()) != 1) {
            fprintf(stderr, "%s: EC_SM2_sign failed\n", hex);
            bad = 1;
        } else if (EC_SM2_verify(key, NULL, msg, sizeof(msg), sig, EVP_sm3()) != 1 ||
                   !openssl_verifies(key, msg, sizeof(msg), sig)) {
            fprintf(stderr, "%s: the signature does not verify\n", hex);
            bad = 1;
        }
    }
    clen = EC_SM2_encrypt(key, plain, sizeof(plain), cipher, EVP_sm3());
    plen = EC_SM2_decrypt(key, cipher, clen, back, EVP_sm3());
    known(back, sizeof(back));
    if (clen != sizeof(cipher) || plen != sizeof(plain) || memcmp(back, plain, plen) != 0) {
        fprintf(stderr, "%s: decryption does not give back the plaintext\n", hex);
        bad = 1;
    }
    /* a changed C3: refused, and the refusal is public */
    cipher[70] ^= 1;
    if (EC_SM2_decrypt(key, cipher, clen, back, EVP_sm3()) != 0) {
        fprintf(stderr, "%s: a changed ciphertext decrypts\n", hex);
        bad = 1;
    }

end:
    EC_SM2_SIG_free(sig);
    EC_KEY_free(key);
    return bad;
}

/* what the check must catch: Euclid's inverse of 1 + d */
static int euclid(void)
{
    BIGNUM *d = secret_bn(private_numbers[0]), *n = BN_bin2bn(EC_SM2_n, 32, NULL);
    BIGNUM *d1 = BN_new(), *inv = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    int ok;

    BN_set_flags(d, BN_FLG_CONSTTIME);
    BN_set_flags(d1, BN_FLG_CONSTTIME);
    ok = d != NULL && n != NULL && d1 != NULL && inv != NULL && ctx != NULL && BN_add(d1, d, BN_value_one()) &&
         BN_mod_inverse(inv, d1, n, ctx) != NULL;
    BN_CTX_free(ctx);
    BN_clear_free(inv);
    BN_clear_free(d1);
    BN_clear_free(d);
    BN_free(n);
    return ok ? 0 : 1;
}

int main(int argc, char **argv)
{
    size_t i;
    int bad = 0;

    if (argc > 1 && strcmp(argv[1], "--euclid") == 0)
        return euclid();
    if (!RUNNING_ON_VALGRIND)
        fprintf(stderr, "sm2_ct_check: not under valgrind, only the results are checked\n");
    for (i = 0; i < sizeof(private_numbers) / sizeof(private_numbers[0]); i++) {
        printf("checking d = %s\n", private_numbers[i]);
        bad |= check_key(private_numbers[i]);
    }
    return bad;
}
