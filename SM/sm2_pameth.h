#ifndef LOCKFERN_SM_SM2_PAMETH_H
#define LOCKFERN_SM_SM2_PAMETH_H

/*
 * The SM2 key encoding method: an ASN.1 key method record in the shape of
 * OpenSSL's EC key method, whose decisive difference is how a key's
 * algorithm parameters are written: an SM2 key (one with the SM2 mark) is
 * written with the sm2 object (1.2.156.10197.1.301) as its parameters, so
 * that its SubjectPublicKeyInfo or PKCS#8 structure reads
 * AlgorithmIdentifier { id-ecPublicKey, sm2 }; any other EC key is written
 * with explicit ECParameters.
 *
 * The record is never registered in OpenSSL's method table (OpenSSL
 * searches that table for every key of a type, so a record for type 408
 * would take over every EC key in the process). The slot functions are
 * declared here so that the system calls them itself where it needs the SM2
 * encoding of a key, for instance eckey_sm2_pub_encode for the
 * SubjectPublicKeyInfo of an SM2 key.
 *
 * Failures push an entry under the EC library onto OpenSSL's error queue
 * and return 0 (pub_cmp and the control slot as noted).
 */

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The record: pkey_id and base id 408, flags 0, pem_str "SM2", info
 * "SM2 algorithm", every slot below. Made once and kept for the process;
 * the caller must not free it.
 */
const EVP_PKEY_ASN1_METHOD *sm2_pameth_new(void);

/*
 * Algorithm parameters of a key: for an SM2 key *ptype = V_ASN1_OBJECT and
 * *pval = the sm2 object; for any other key *ptype = V_ASN1_SEQUENCE and
 * *pval = an ASN1_STRING holding the DER ECParameters in explicit form
 * (also for a named curve), which the caller owns. 1 on success; 0 for a
 * null key, a key without group or a failed encoding.
 */
int eckey_sm2_param2type(int *ptype, void **pval, const EC_KEY *key);

/* Slot functions, in the record's order. */

/*
 * SubjectPublicKeyInfo to key. SEQUENCE parameters are read as DER
 * ECParameters; OBJECT parameters must name one of OpenSSL's built-in
 * curves other than sm2 (SM2 keys are read from certificates with
 * EC_KEY_from_X509 instead); the key is assigned to pkey.
 */
int eckey_sm2_pub_decode(EVP_PKEY *pkey, const X509_PUBKEY *pub);
/*
 * Key to SubjectPublicKeyInfo: id-ecPublicKey, the parameters of
 * eckey_sm2_param2type and the public point in the key's conversion form
 * (65 bytes 04 || x || y for an SM2 key).
 */
int eckey_sm2_pub_encode(X509_PUBKEY *pub, const EVP_PKEY *pkey);
/* Public points compared on b's group: equal 1, different 0, error -2. */
int eckey_sm2_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b);
int eckey_sm2_pub_print(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx);
/* PKCS#8 to key: parameters as for pub_decode, then an ECPrivateKey. */
int eckey_sm2_priv_decode(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8);
/* Key to PKCS#8: the parameters, then an ECPrivateKey without parameters. */
int eckey_sm2_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey);
int eckey_sm2_priv_print(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx);
/* ECDSA_size of the key. */
int eckey_sm2_size(const EVP_PKEY *pkey);
/* Bits of the group order; 0 (error queue cleared) when unavailable. */
int eckey_sm2_bits(const EVP_PKEY *pkey);
int eckey_sm2_param_decode(EVP_PKEY *pkey, const unsigned char **pder, int derlen);
int eckey_sm2_param_encode(const EVP_PKEY *pkey, unsigned char **pder);
/* 1 when the key has no group, else 0. */
int eckey_sm2_param_missing(const EVP_PKEY *pkey);
/* Copies from's group into to's key (the SM2 mark is not copied). */
int eckey_sm2_param_copy(EVP_PKEY *to, const EVP_PKEY *from);
/* 1 when the groups compare equal, else 0. */
int eckey_sm2_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b);
int eckey_sm2_param_print(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx);
/* Frees the key's EC_KEY. */
void eckey_sm2_free(EVP_PKEY *pkey);
/*
 * Control: 1 (PKCS#7 signing) and 5 (CMS signing) set the signer info's
 * signature algorithm from its digest (1, or -1 when none is found);
 * 3 (default digest) reports NID_sha1 and returns 2; anything else -2.
 */
int eckey_sm2_ctrl(EVP_PKEY *pkey, int op, long arg1, void *arg2);
/* Traditional DER ECPrivateKey to key, and back. */
int eckey_sm2_old_priv_decode(EVP_PKEY *pkey, const unsigned char **pder, int derlen);
int eckey_sm2_old_priv_encode(const EVP_PKEY *pkey, unsigned char **pder);

#ifdef __cplusplus
}
#endif

#endif
