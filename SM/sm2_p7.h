#ifndef LOCKFERN_SM_SM2_P7_H
#define LOCKFERN_SM_SM2_P7_H

/*
 * SM2 PKCS#7 operations (building and reading SM2_P7 messages, in the
 * manner of OpenSSL's PKCS#7 library but restricted to what SM2 signed data
 * needs) and the two SM2 signature checks: a raw 64-byte signature against
 * a certificate (SM2Verify) and the signature of one signer of an SM2
 * PKCS#7 message (SM2_P7_signatureVerify).
 *
 * Message types are the system's fixed ids (SM_ID_SM2P7DATA 961,
 * SM_ID_SM2P7SIGNED 962, SM_ID_SM2P7ENVDATA 963, ...); a message's type is
 * told by translating its type object's number (translateinternalnid).
 *
 * Ownership: signer infos and inner content handed to a message belong to
 * the message from then on; certificates and CRLs are shared by reference
 * (the caller keeps its own). Results only: nothing is pushed onto
 * OpenSSL's error queue.
 */

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "fp7.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SM2_P7_ctrl commands */
#define SM2_P7_OP_SET_DETACHED_SIGNATURE 1
#define SM2_P7_OP_GET_DETACHED_SIGNATURE 2

/*
 * Sets the type object to SM2_OBJ_nid2obj(type) and makes the body: 962 a
 * new SM2_SIGNED with version 1, 963 a new SM2_ENVELOPE, 961 a new empty
 * OCTET STRING. A body the message had before is released. Any other type:
 * 0, nothing changed. When the signed body's version cannot be set, the
 * body is left null and 0 returned. Otherwise 1.
 */
int SM2_P7_set_type(SM2_P7 *p7, int type);

/* Sets the type object and stores value as the body (taking it over); 1. */
int SM2_P7_set0_type_other(SM2_P7 *p7, int type, ASN1_TYPE *value);

/*
 * Signed messages only (0 for any other type).
 * SM2_P7_OP_SET_DETACHED_SIGNATURE: detached = larg; with larg nonzero and
 * inner content of type 961 the inner octet string is released; returns
 * larg. SM2_P7_OP_GET_DETACHED_SIGNATURE: 1 when there is no signed body or
 * the inner content has no body, else 0 (stored in detached too).
 * Other commands: 0.
 */
long SM2_P7_ctrl(SM2_P7 *p7, int cmd, long larg, char *parg);

/*
 * Signed messages only (0 for any other type, inner not taken): releases
 * the previous inner content and installs inner, taking it over; 1.
 */
int SM2_P7_set_content(SM2_P7 *p7, SM2_P7 *inner);

/* A new inner content of the given type (SM2_P7_set_type), installed with
 * SM2_P7_set_content. 0 (nothing installed) on any failure. */
int SM2_P7_content_new(SM2_P7 *p7, int type);

/*
 * Signed messages only. Lists the signer's digest algorithm in
 * digestAlgorithms (with a NULL parameter) unless an entry of the same
 * algorithm is there, then appends the signer info, which the message then
 * owns. 0 when the signer info has no digest algorithm or an allocation or
 * an append fails.
 */
int SM2_P7_add_signer(SM2_P7 *p7, SM2_SIGNER_INFO *si);

/* Signed messages only: appends a new reference to the certificate (CRL). */
int SM2_P7_add_certificate(SM2_P7 *p7, X509 *x509);
int SM2_P7_add_crl(SM2_P7 *p7, X509_CRL *crl);

/* The signer list of a signed (962) or signed-and-enveloped (964) message,
 * else null. */
STACK_OF(SM2_SIGNER_INFO) *SM2_P7_get_signer_info(SM2_P7 *p7);

/*
 * The first value of the first messageDigest attribute of the list; null
 * when the list or the attribute is absent, its value set is empty or the
 * value is not an OCTET STRING.
 */
ASN1_OCTET_STRING *SM2_P7_digest_from_attributes(STACK_OF(X509_ATTRIBUTE) *sk);

/*
 * 1 when sig (at least 64 bytes, r || s, further bytes ignored) is a valid
 * SM2 signature over data by the certificate's key, with SM3 and the
 * default identity; r and s may each also be written little-endian. 0
 * otherwise (null input, siglen < 64, datalen < 1, no valid SM2 key in the
 * certificate, invalid signature). sig is not changed.
 */
int SM2Verify(X509 *cert, unsigned char *sig, int siglen, const unsigned char *data, int datalen);

/*
 * 1 when sig is exactly 64 bytes r || s, each 32 bytes big-endian, and a
 * valid SM2 signature over data by the certificate's key, with SM3 and the
 * default identity: the value as a standard verifier reads it. Unlike
 * SM2Verify, no other length and no little-endian r or s, and the empty
 * message (datalen 0, data may then be null) is checked like any other.
 * 0 otherwise (null certificate or signature, negative datalen, null data
 * with datalen above 0, no valid SM2 key in the certificate, invalid
 * signature).
 */
int SM2VerifyExact(X509 *cert, const unsigned char *sig, int siglen, const unsigned char *data, int datalen);

/*
 * 1 when the signer's enc_digest (exactly 64 bytes, r || s) is a valid SM2
 * signature over data by the certificate's key, as SM2Verify checks it; 0
 * otherwise, also when the message is not of type 962 or 964. The digest is
 * always SM3 and the identity the default one; authenticated attributes and
 * the signer's algorithms are not consulted.
 */
int SM2_P7_signatureVerify(SM2_P7 *p7, SM2_SIGNER_INFO *si, X509 *cert, const unsigned char *data, int len);

#ifdef __cplusplus
}
#endif

#endif
