/*
 * SM2 core algorithms (GB/T 32918) on the SM2 recommended curve: the curve
 * data block that every SM2 key carries, public-key validation, the identity
 * digest Z and message digest e, signature and verification, the key
 * derivation function, public-key encryption and decryption, and the DER
 * signature value EC_SM2_SIG.
 *
 * OpenSSL's manner: objects made by X_new and released by X_free; results
 * 1 for success, 0 or a negative value for failure. Nothing here pushes
 * onto OpenSSL's error queue itself.
 *
 * Every operation takes an EC_KEY that carries the SM2 group (see
 * EC_SM2_get_data) and a digest record (EVP_sm3() in this system).
 */
#ifndef LOCKFERN_SM_SM2_H
#define LOCKFERN_SM_SM2_H

#include <stddef.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EC key flag bit that marks an SM2 key (kept by EC_KEY_dup). */
#define EC_FLAG_SM2 0x10000

/* The default user identity of GM/T 0009 (16 bytes, ENTL 0x0080). */
#define EC_SM2_DEFAULT_ID "1234567812345678"

/* Parameters of the SM2 recommended curve, 32 bytes big-endian each. */
extern const unsigned char EC_SM2_p[32];
extern const unsigned char EC_SM2_a[32];
extern const unsigned char EC_SM2_b[32];
extern const unsigned char EC_SM2_n[32];
extern const unsigned char EC_SM2_Gx[32];
extern const unsigned char EC_SM2_Gy[32];

/*
 * The curve data block, one per key. group is the curve over p with a and
 * b, generator G, order n and cofactor 1.
 */
typedef struct ec_sm2_data_st {
    BIGNUM* p;
    BIGNUM* n;
    EC_POINT* G;
    EC_GROUP* group;
} EC_SM2_DATA;

/* A block made from the constants; null when an allocation fails. */
EC_SM2_DATA* EC_SM2_DATA_new(void);
/* A fresh block for a copy of the key holding src; null for a null src. */
EC_SM2_DATA* EC_SM2_DATA_dup(const EC_SM2_DATA* src);
/* Releases p, n and G, clears and releases the group, then the block. */
void EC_SM2_DATA_free(EC_SM2_DATA* data);
/*
 * The key's block, made and attached on first use (it travels with the key
 * as EC_KEY ex_data: EC_KEY_dup gives the copy a fresh block, EC_KEY_free
 * releases it). Null for a null key or when the block cannot be made.
 */
EC_SM2_DATA* EC_SM2_get_data(EC_KEY* key);

/* The signature value: SEQUENCE { r INTEGER, s INTEGER }. */
typedef struct ec_sm2_sig_st {
    BIGNUM* r;
    BIGNUM* s;
} EC_SM2_SIG;

EC_SM2_SIG* EC_SM2_SIG_new(void);
void EC_SM2_SIG_free(EC_SM2_SIG* sig);
/* The DER bytes (out null: their count); -1 when r or s is missing or
 * negative. */
int i2d_EC_SM2_SIG(const EC_SM2_SIG* sig, unsigned char** out);
/* Reads the DER encoding only (minimal lengths, non-negative INTEGERs in
 * their fewest bytes) and only when len bytes are exactly that encoding:
 * anything after the SEQUENCE is refused. Null on refusal, with *sig and
 * *in unchanged. */
EC_SM2_SIG* d2i_EC_SM2_SIG(EC_SM2_SIG** sig, const unsigned char** in, long len);

/* 1 when the key holds a valid public key on the SM2 curve, else 0. */
int EC_SM2_check_key(EC_KEY* key);
/* Attaches the curve data block and returns 1 (0 for a null key). */
int EC_SM2_check_key_ex(EC_KEY* key);
/* For a key holding neither key: draws d in [1, n-2], sets d and d*G, 1. */
int EC_SM2_generate_key(EC_KEY* key);

/*
 * e = H(Z || message), Z = H(ENTL || id || a || b || Gx || Gy || xA || yA).
 * id null: the default identity. use_public nonzero takes (xA, yA) from the
 * key's public key, zero computes d*G from the private key. The caller frees
 * the result; null on failure.
 */
BIGNUM* EC_SM2_HashIdMessage(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len,
                             const EVP_MD* md, int use_public);
/* out = Z || message for the certificate's public key as EC_KEY_from_X509
 * reads it; 1, or 0 on failure (also when the certificate has no SM2 key). */
int EC_SM2_HashIdMessage_PreData(X509* cert, const char* id, const unsigned char* msg, size_t msg_len,
                                 const EVP_MD* md, unsigned char* out, int capacity);

/* 1 signed (r, s stored in sig); -2 a point multiplication failed; -3 reading
 * the affine coordinate failed; 0 any other failure. */
int EC_SM2_sign(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len, EC_SM2_SIG* sig,
                const EVP_MD* md);
/* 1 valid; 0 invalid or a step failed; -1 no signature given. */
int EC_SM2_verify(EC_KEY* key, const char* id, const unsigned char* msg, size_t msg_len, const EC_SM2_SIG* sig,
                  const EVP_MD* md);

/* out = klen bytes of H(Z || ct) for ct = 1, 2, ...; 1, or 0 on failure. */
int KDF(const unsigned char* Z, size_t zlen, size_t klen, unsigned char* out, const EVP_MD* md);

/* C1 || C3 || C2 into out and its length; out null: the length it needs.
 * 0 on failure. */
size_t EC_SM2_encrypt(EC_KEY* key, const unsigned char* in, size_t in_len, unsigned char* out, const EVP_MD* md);
/* The plaintext into out and its length; out null: the length it needs.
 * 0 on failure. */
size_t EC_SM2_decrypt(EC_KEY* key, const unsigned char* in, size_t in_len, unsigned char* out, const EVP_MD* md);

/* Zeroes buf and writes bn right-aligned into its len bytes; returns the
 * bytes the number takes (nothing written when more than len). */
int Vl_bn2bin(const BIGNUM* bn, unsigned char* buf, int len);
/* 1 when all len bytes are zero (also for len 0), else 0. */
int IsArrayZero(const unsigned char* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
