#ifndef LOCKFERN_SM_SM2_PMETH_H
#define LOCKFERN_SM_SM2_PMETH_H

/*
 * SM2 keys in OpenSSL's generic key interface.
 *
 * An SM2 key is an ordinary EC key (type 408, EVP_PKEY_EC) on the SM2 curve
 * whose EC_KEY carries the SM2 mark (flag 0x10000) and whose EVP_PKEY
 * carries an SM2 engine of its own. When OpenSSL makes an operation context
 * for such a key (EVP_PKEY_CTX_new(key, NULL)) it asks that engine for the
 * key method, and the engine hands out the SM2 key method: EVP_PKEY_sign,
 * EVP_PKEY_verify, EVP_PKEY_encrypt and EVP_PKEY_decrypt then run SM2 with
 * SM3 and the default user identity. EC keys made any other way keep
 * OpenSSL's own EC operations.
 *
 * The engine is attached to the key alone: it is never added to OpenSSL's
 * engine list nor registered for any algorithm (ENGINE_load_sm2 below, which
 * nothing in the system calls, is the one exception), so no other EC key in
 * the process is handed to it.
 *
 * Sign and verify take the message itself, not a digest; the identity
 * digest is taken inside. A signature is the raw 64 bytes r || s, each
 * 32 bytes big-endian. A ciphertext is C1 || C3 || C2.
 *
 * Results follow OpenSSL's manner (1 success, 0 or negative failure);
 * nothing here pushes entries onto OpenSSL's error queue.
 */

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The data of one SM2 operation context. */
typedef struct sm2_pkey_ctx_st {
    const char *id;   /* signer identity; null means the GM/T 0009 default */
    const EVP_MD *md; /* digest, EVP_sm3() */
} SM2_PKEY_CTX;

/* id and name of the SM2 engine */
#define SM2_ENGINE_ID "sm2"
#define SM2_ENGINE_NAME "sm2 support"

/*
 * Prepares key (or a new key when key is null) for SM2: attaches the curve
 * data block, sets the group to the SM2 group (replacing any group the key
 * had) and sets the SM2 mark. Null only when a new key cannot be made.
 */
EC_KEY *EC_KEY_SM2_init(EC_KEY *key);

/* 1 when the key carries the SM2 mark (flag 0x10000), else 0. */
int EC_KEY_is_sm2(const EC_KEY *key);

/*
 * An SM2 key with public point (x, y) and, when d is given, private number
 * d (all copied). Null unless x and y lie in [0, p) and the point passes
 * EC_SM2_check_key. d is not compared with the point.
 */
EC_KEY *EC_KEY_from_BN(const BIGNUM *x, const BIGNUM *y, const BIGNUM *d);

/* An SM2 key holding only the private number d (or nothing); no check. */
EC_KEY *EC_KEY_from_BN_EX(const BIGNUM *d);

/*
 * 1 when a SubjectPublicKeyInfo's algorithm is SM2's as OpenSSL 3 takes
 * it: id-ecPublicKey or sm2 (1.2.156.10197.1.301) as the algorithm, and as
 * its parameters the sm2 object or explicit ECParameters that OpenSSL reads
 * as its SM2 curve (the SM2 field, curve, generator, order and cofactor;
 * any seed). 0 otherwise, also for absent or NULL parameters.
 */
int SM2_X509_PUBKEY_is_sm2(const X509_PUBKEY *pub);

/*
 * The SM2 key of a certificate, read as OpenSSL 3 reads a certificate's
 * SM2 key: the algorithm as SM2_X509_PUBKEY_is_sm2 takes it, the public key
 * bit string a point in one of OpenSSL's encodings (65 bytes 04 || x || y,
 * 33 bytes 02 or 03 || x decompressed on the SM2 curve, 65 bytes 06 or 07
 * || x || y with y of the parity the form byte gives) of exactly that
 * length, with coordinates below p, that is a valid SM2 public key
 * (EC_SM2_check_key). Null for anything else: another algorithm or curve,
 * another form byte, a wrong parity, a shorter or longer bit string, a
 * point off the curve or at infinity. Every road of the system from a
 * certificate to its SM2 public key goes through here.
 */
EC_KEY *EC_KEY_from_X509(X509 *cert);

/* 1 when EC_KEY_from_X509 reads an SM2 key from the certificate, else 0. */
int SM2_X509_has_key(X509 *cert);

/*
 * Wraps key as an SM2 EVP key: type 408 owning key, with an SM2 engine of
 * its own. Null only when the EVP_PKEY cannot be made (key is then left to
 * the caller). A null key gives a key object whose operations fail at their
 * init step.
 */
EVP_PKEY *EVP_PKEY_SM2_init(EC_KEY *key);

/*
 * The SM2 engine a key from EVP_PKEY_SM2_init carries, null for any other
 * key. (OpenSSL's EVP_PKEY_get0_engine does not report it.)
 */
ENGINE *EVP_PKEY_SM2_get0_engine(const EVP_PKEY *pkey);

/* Process clean-up hook of the SM2 key functions. */
void EVP_sm2_cleanup(void);

/*
 * Adds an SM2 engine to OpenSSL's engine list (findable by its id) and
 * clears OpenSSL's error queue. The engine is not registered for any
 * algorithm. Nothing in the system calls it.
 */
void ENGINE_load_sm2(void);

/*
 * Store the digest or the identity in an SM2 operation context (the id is
 * not copied and must outlive the context). 1 when stored; 0 when ctx is
 * not an SM2 operation context.
 */
int EVP_PKEY_CTX_set_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
int EVP_PKEY_CTX_set_id(EVP_PKEY_CTX *ctx, const char *id);

#ifdef __cplusplus
}
#endif

#endif
