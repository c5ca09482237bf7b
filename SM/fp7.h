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

/*
 * SM2 PKCS#7 ASN.1 types
 * ----------------------
 * The PKCS#7 shapes under the SM2 content-type identifiers, with the record
 * layouts of OpenSSL's classic PKCS#7 structures. Each type T has T_new,
 * T_free, i2d_T and d2i_T with OpenSSL's conventions (i2d with a null output
 * pointer gives the length; d2i advances the input pointer and gives null on
 * malformed input).
 *
 * SM2_P7 picks its content by the fixed id of its type object: 961 data
 * (OCTET STRING), 962 SM2_SIGNED, 963 SM2_ENVELOPE, 964 SM2_SIGN_ENVELOPE,
 * 965 SM2_DIGEST, 966 SM2_ENCRYPT; any other type object (OpenSSL's own
 * PKCS#7 types included) carries ANY in d.other. A ContentInfo without type
 * object has no content either and is the empty SEQUENCE 30 00 (the inner
 * content of a detached signed message); content without a type is neither
 * encoded nor decoded. The SM objects must have been resolved
 * (initsm2internalnid) before messages are decoded.
 */

typedef struct sm2_issuer_and_serial_st {
    X509_NAME *issuer;
    ASN1_INTEGER *serial;
} SM2_ISSUER_AND_SERIAL;

/* Freeing a signer info frees pkey too. */
typedef struct sm2_signer_info_st {
    ASN1_INTEGER *version;
    SM2_ISSUER_AND_SERIAL *issuer_and_serial;
    X509_ALGOR *digest_alg;
    STACK_OF(X509_ATTRIBUTE) *auth_attr;
    X509_ALGOR *digest_enc_alg;
    ASN1_OCTET_STRING *enc_digest;
    STACK_OF(X509_ATTRIBUTE) *unauth_attr;
    EVP_PKEY *pkey;
} SM2_SIGNER_INFO;

DEFINE_STACK_OF(SM2_SIGNER_INFO)

/* Freeing a recipient info frees cert too. */
typedef struct sm2_recip_info_st {
    ASN1_INTEGER *version;
    SM2_ISSUER_AND_SERIAL *issuer_and_serial;
    X509_ALGOR *key_enc_algor;
    ASN1_OCTET_STRING *enc_key;
    X509 *cert;
} SM2_RECIP_INFO;

DEFINE_STACK_OF(SM2_RECIP_INFO)

struct sm2_p7_st;

/* Encoded as version, md_algs, contents, cert [0], crl [1], signer_info. */
typedef struct sm2_signed_st {
    ASN1_INTEGER *version;
    STACK_OF(X509_ALGOR) *md_algs;
    STACK_OF(X509) *cert;
    STACK_OF(X509_CRL) *crl;
    STACK_OF(SM2_SIGNER_INFO) *signer_info;
    struct sm2_p7_st *contents;
} SM2_SIGNED;

typedef struct sm2_enc_content_st {
    ASN1_OBJECT *content_type;
    X509_ALGOR *algorithm;
    ASN1_OCTET_STRING *enc_data;
    const EVP_CIPHER *cipher;
} SM2_ENC_CONTENT;

typedef struct sm2_envelope_st {
    ASN1_INTEGER *version;
    STACK_OF(SM2_RECIP_INFO) *recipientinfo;
    SM2_ENC_CONTENT *enc_data;
} SM2_ENVELOPE;

/* Encoded as version, recipientinfo, md_algs, enc_data, cert [0], crl [1], signer_info. */
typedef struct sm2_sign_envelope_st {
    ASN1_INTEGER *version;
    STACK_OF(X509_ALGOR) *md_algs;
    STACK_OF(X509) *cert;
    STACK_OF(X509_CRL) *crl;
    STACK_OF(SM2_SIGNER_INFO) *signer_info;
    SM2_ENC_CONTENT *enc_data;
    STACK_OF(SM2_RECIP_INFO) *recipientinfo;
} SM2_SIGN_ENVELOPE;

typedef struct sm2_digest_st {
    ASN1_INTEGER *version;
    X509_ALGOR *md;
    struct sm2_p7_st *contents;
    ASN1_OCTET_STRING *digest;
} SM2_DIGEST;

typedef struct sm2_encrypted_st {
    ASN1_INTEGER *version;
    SM2_ENC_CONTENT *enc_data;
} SM2_ENCRYPT;

/* ContentInfo: SEQUENCE { type OPTIONAL, content [0] EXPLICIT OPTIONAL }. */
typedef struct sm2_p7_st {
    unsigned char *asn1; /* not used */
    long length;
    int state;
    int detached;
    ASN1_OBJECT *type;
    union {
        char *ptr;
        ASN1_OCTET_STRING *data;                   /* 961 */
        SM2_SIGNED *sign;                          /* 962 */
        SM2_ENVELOPE *enveloped;                   /* 963 */
        SM2_SIGN_ENVELOPE *signed_and_enveloped;   /* 964 */
        SM2_DIGEST *digest;                        /* 965 */
        SM2_ENCRYPT *encrypted;                    /* 966 */
        ASN1_TYPE *other;                          /* any other type */
    } d;
} SM2_P7;

/* SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING } */
typedef struct ec_sm2_cipher_st {
    BIGNUM *x; /* cleared when freed */
    BIGNUM *y;
    ASN1_OCTET_STRING *hash;
    ASN1_OCTET_STRING *ciphertext;
} EC_SM2_CIPHER;

/* CHOICE { named_curve OBJECT IDENTIFIER, implicitlyCA NULL } */
typedef struct sm2pk_parameters_st {
    int type; /* 0 named_curve, 1 implicitlyCA */
    union {
        ASN1_OBJECT *named_curve;
        ASN1_NULL *implicitlyCA;
    } value;
} SM2PKPARAMETERS;

/* SEQUENCE { version, privateKey, parameters [0] OPTIONAL, publicKey [1] OPTIONAL } */
typedef struct sm2_privatekey_st {
    long version;
    ASN1_OCTET_STRING *privateKey;
    SM2PKPARAMETERS *parameters;
    ASN1_BIT_STRING *publicKey;
} SM2_PRIVATEKEY;

DECLARE_ASN1_FUNCTIONS(SM2_P7)
DECLARE_ASN1_NDEF_FUNCTION(SM2_P7)
DECLARE_ASN1_DUP_FUNCTION(SM2_P7)
DECLARE_ASN1_PRINT_FUNCTION(SM2_P7)
DECLARE_ASN1_FUNCTIONS(SM2_SIGNED)
DECLARE_ASN1_FUNCTIONS(SM2_SIGNER_INFO)
DECLARE_ASN1_FUNCTIONS(SM2_ISSUER_AND_SERIAL)
DECLARE_ASN1_FUNCTIONS(SM2_ENVELOPE)
DECLARE_ASN1_FUNCTIONS(SM2_RECIP_INFO)
DECLARE_ASN1_FUNCTIONS(SM2_ENC_CONTENT)
DECLARE_ASN1_FUNCTIONS(SM2_SIGN_ENVELOPE)
DECLARE_ASN1_FUNCTIONS(SM2_ENCRYPT)
DECLARE_ASN1_FUNCTIONS(SM2_DIGEST)
DECLARE_ASN1_FUNCTIONS(EC_SM2_CIPHER)
DECLARE_ASN1_FUNCTIONS(SM2PKPARAMETERS)
DECLARE_ASN1_FUNCTIONS(SM2_PRIVATEKEY)

/* Attribute lists: SET OF sorted for signing, SEQUENCE OF tagged as SET for verifying. */
DECLARE_ASN1_ITEM(SM2_ATTR_SIGN)
DECLARE_ASN1_ITEM(SM2_ATTR_VERIFY)

#ifdef __cplusplus
}
#endif

#endif
