#ifndef LOCKFERN_SM_FP7_H
#define LOCKFERN_SM_FP7_H

/*
 * The SM object identifiers and the SM2 PKCS#7 ASN.1 types.
 *
 * Object identifiers
 * ------------------
 * The system names its twelve SM objects by fixed ids, 958..969 (the SM_ID_
 * constants below). Those numbers are this system's own: in the running
 * OpenSSL they belong to other objects (AES-OCB, Camellia), and OpenSSL
 * gives the SM objects numbers of its own - the number it already has where
 * it knows the OID (sm2, sm3, sm2sm3sign), a newly created one otherwise.
 * The twelve internal... variables hold OpenSSL's numbers.
 *
 * All traffic between the two numberings goes through this layer:
 *   - SM2_OBJ_nid2obj(fixed id)  -> the SM object (other numbers: OpenSSL's lookup)
 *   - SM2_OBJ_id2nid(fixed id)   -> OpenSSL's number (other numbers unchanged)
 *   - translateinternalnid(nid)  -> fixed id 958..967 of OpenSSL's number, or -1
 *   - SM2_OBJ_nid2id(nid)        -> fixed id 958..969 of OpenSSL's number, or -1
 *   - SM2_OBJ_nid2sn/ln(fixed id) -> the system's own names for the object
 * A fixed id is never handed to OpenSSL directly.
 */

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The system's fixed ids of the SM objects. */
#define SM_ID_SM2              958 /* 1.2.156.10197.1.301 */
#define SM_ID_SM3              959 /* 1.2.156.10197.1.401 */
#define SM_ID_SM4              960 /* 1.2.156.10197.1.104 */
#define SM_ID_SM2P7DATA        961 /* 1.2.156.10197.6.1.4.2.1 */
#define SM_ID_SM2P7SIGNED      962 /* 1.2.156.10197.6.1.4.2.2 */
#define SM_ID_SM2P7ENVDATA     963 /* 1.2.156.10197.6.1.4.2.3 */
#define SM_ID_SM2P7SIGNENVDATA 964 /* 1.2.156.10197.6.1.4.2.4 */
#define SM_ID_SM2P7DIGEST      965 /* 1.2.156.10197.6.1.4.2.5 */
#define SM_ID_SM2P7ENCRYPTED   966 /* 1.2.156.10197.6.1.4.2.6 */
#define SM_ID_SM2_1            967 /* 1.2.156.10197.1.301.1 */
#define SM_ID_SM2SM3           968 /* 1.2.156.10197.1.301.3 */
#define SM_ID_SM2SM3SIGN       969 /* 1.2.156.10197.1.501 */
#define SM_ID_FIRST SM_ID_SM2
#define SM_ID_LAST  SM_ID_SM2SM3SIGN

/* OpenSSL's number for each SM object; -1 until the object is resolved. */
extern int internalsm2oid;
extern int internalsm3oid;
extern int internalsm4oid;
extern int internalsm2dataoid;
extern int internalsm2signedoid;
extern int internalsm2envoid;
extern int internalsm2signenvoid;
extern int internalsm2digestoid;
extern int internalsm2encoid;
extern int internalsm2_1oid;
extern int internalsm2sm3;
extern int internalsm2sm3sign;

/*
 * Resolves the twelve SM objects (OpenSSL's existing object where it knows
 * the OID, otherwise a new one created with the system's names, in table
 * order), then registers OpenSSL's own ciphers and digests by name. Runs
 * once per process; later calls do nothing. Not thread-safe.
 */
void initsm2internalnid(void);

/*
 * The object for a number: for a fixed id 958..969 the SM object (resolved on
 * the spot when still unresolved); for any other number OpenSSL's object, or
 * null when OpenSSL knows none.
 */
ASN1_OBJECT *SM2_OBJ_nid2obj(int nid);

/*
 * The fixed id 958..967 of OpenSSL's number nid when it is that of one of
 * the first ten SM objects (sm2 .. sm2-1); -1 otherwise (sm2sm3 and
 * sm2sm3sign are not translated).
 */
int translateinternalnid(int nid);

/* The fixed id 958..969 of OpenSSL's number nid for any of the twelve; -1 otherwise. */
int SM2_OBJ_nid2id(int nid);

/*
 * OpenSSL's number for a number the system uses: a fixed id becomes its SM
 * object's number (resolved on the spot; NID_undef when the object cannot be
 * had); any other number is OpenSSL's own and comes back unchanged.
 */
int SM2_OBJ_id2nid(int id);

/*
 * The system's short and long names for a fixed id (for example "SM2SM3SIGN"
 * and "sm2sm3sign" for 969, which OpenSSL itself calls "SM2-SM3"); for other
 * numbers OpenSSL's names. Null when there is none.
 */
const char *SM2_OBJ_nid2sn(int nid);
const char *SM2_OBJ_nid2ln(int nid);
/* The dotted OID text of a fixed id; null for other numbers. */
const char *SM2_OBJ_id2oid(int id);

#ifdef __cplusplus
}
#endif

#endif
