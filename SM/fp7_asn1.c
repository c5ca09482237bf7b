/* ASN.1 templates of the SM2 PKCS#7 types, the SM2 private key and the SM2
 * ciphertext. */
#include "fp7.h"

#include <openssl/asn1t.h>

/*
 * The content of an SM2_P7 is chosen by its type object. OpenSSL hands over
 * its own number for the object; the table below is keyed by the system's
 * fixed ids, so the number is translated first. Anything that is not one of
 * the six SM2 content types - OpenSSL's own objects that happen to carry the
 * numbers 961..966 included - falls to the ANY entry. Runs on every encode,
 * decode and free (never for a missing type object: see below).
 */
static int sm2_p7_select(long *selector)
{
    int id = translateinternalnid((int)*selector);

    if (id >= SM_ID_SM2P7DATA && id <= SM_ID_SM2P7ENCRYPTED)
        *selector = id;
    else
        *selector = -1;
    return 1;
}

ASN1_ADB_TEMPLATE(sm2p7default) = ASN1_EXP_OPT(SM2_P7, d.other, ASN1_ANY, 0);

ASN1_ADB(SM2_P7) = {
    ADB_ENTRY(SM_ID_SM2P7DATA, ASN1_NDEF_EXP_OPT(SM2_P7, d.data, ASN1_OCTET_STRING_NDEF, 0)),
    ADB_ENTRY(SM_ID_SM2P7SIGNED, ASN1_NDEF_EXP_OPT(SM2_P7, d.sign, SM2_SIGNED, 0)),
    ADB_ENTRY(SM_ID_SM2P7ENVDATA, ASN1_NDEF_EXP_OPT(SM2_P7, d.enveloped, SM2_ENVELOPE, 0)),
    ADB_ENTRY(SM_ID_SM2P7SIGNENVDATA, ASN1_NDEF_EXP_OPT(SM2_P7, d.signed_and_enveloped, SM2_SIGN_ENVELOPE, 0)),
    ADB_ENTRY(SM_ID_SM2P7DIGEST, ASN1_NDEF_EXP_OPT(SM2_P7, d.digest, SM2_DIGEST, 0)),
    ADB_ENTRY(SM_ID_SM2P7ENCRYPTED, ASN1_NDEF_EXP_OPT(SM2_P7, d.encrypted, SM2_ENCRYPT, 0))
} ASN1_ADB_END(SM2_P7, 0, type, sm2_p7_select, &sm2p7default_tt, &sm2p7default_tt);

/*
 * A ContentInfo may also be the bare empty SEQUENCE 30 00, the inner
 * content of a detached signed message: no type object and no content. The
 * type is therefore optional, and a missing type uses the same optional
 * ANY entry, which is then empty. Content without a type is refused both
 * ways.
 */
static int sm2_p7_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *it, void *exarg)
{
    const SM2_P7 *p7 = (const SM2_P7 *)*pval;

    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_D2I_POST || operation == ASN1_OP_I2D_PRE)
        return p7 == NULL || p7->type != NULL || p7->d.ptr == NULL;
    return 1;
}

ASN1_NDEF_SEQUENCE_cb(SM2_P7, sm2_p7_cb) = {
    ASN1_OPT(SM2_P7, type, ASN1_OBJECT),
    ASN1_ADB_OBJECT(SM2_P7)
} ASN1_NDEF_SEQUENCE_END_cb(SM2_P7, SM2_P7)

IMPLEMENT_ASN1_FUNCTIONS(SM2_P7)
IMPLEMENT_ASN1_NDEF_FUNCTION(SM2_P7)
IMPLEMENT_ASN1_DUP_FUNCTION(SM2_P7)
IMPLEMENT_ASN1_PRINT_FUNCTION(SM2_P7)

ASN1_NDEF_SEQUENCE(SM2_SIGNED) = {
    ASN1_SIMPLE(SM2_SIGNED, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_SIGNED, md_algs, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGNED, contents, SM2_P7),
    ASN1_IMP_SEQUENCE_OF_OPT(SM2_SIGNED, cert, X509, 0),
    ASN1_IMP_SET_OF_OPT(SM2_SIGNED, crl, X509_CRL, 1),
    ASN1_SET_OF(SM2_SIGNED, signer_info, SM2_SIGNER_INFO)
} ASN1_NDEF_SEQUENCE_END(SM2_SIGNED)

IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGNED)

static int sm2_si_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *it, void *exarg)
{
    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_FREE_POST) {
        SM2_SIGNER_INFO *si = (SM2_SIGNER_INFO *)*pval;
        EVP_PKEY_free(si->pkey);
    }
    return 1;
}

ASN1_SEQUENCE_cb(SM2_SIGNER_INFO, sm2_si_cb) = {
    ASN1_SIMPLE(SM2_SIGNER_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_SIGNER_INFO, issuer_and_serial, SM2_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(SM2_SIGNER_INFO, digest_alg, X509_ALGOR),
    /* kept as a SEQUENCE OF so the stored order is what gets signed */
    ASN1_IMP_SEQUENCE_OF_OPT(SM2_SIGNER_INFO, auth_attr, X509_ATTRIBUTE, 0),
    ASN1_SIMPLE(SM2_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
    ASN1_IMP_SET_OF_OPT(SM2_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE, 1)
} ASN1_SEQUENCE_END_cb(SM2_SIGNER_INFO, SM2_SIGNER_INFO)

IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGNER_INFO)

ASN1_SEQUENCE(SM2_ISSUER_AND_SERIAL) = {
    ASN1_SIMPLE(SM2_ISSUER_AND_SERIAL, issuer, X509_NAME),
    ASN1_SIMPLE(SM2_ISSUER_AND_SERIAL, serial, ASN1_INTEGER)
} ASN1_SEQUENCE_END(SM2_ISSUER_AND_SERIAL)

IMPLEMENT_ASN1_FUNCTIONS(SM2_ISSUER_AND_SERIAL)

ASN1_NDEF_SEQUENCE(SM2_ENVELOPE) = {
    ASN1_SIMPLE(SM2_ENVELOPE, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_ENVELOPE, recipientinfo, SM2_RECIP_INFO),
    ASN1_SIMPLE(SM2_ENVELOPE, enc_data, SM2_ENC_CONTENT)
} ASN1_NDEF_SEQUENCE_END(SM2_ENVELOPE)

IMPLEMENT_ASN1_FUNCTIONS(SM2_ENVELOPE)

static int sm2_ri_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *it, void *exarg)
{
    (void)it;
    (void)exarg;
    if (operation == ASN1_OP_FREE_POST) {
        SM2_RECIP_INFO *ri = (SM2_RECIP_INFO *)*pval;
        X509_free(ri->cert);
    }
    return 1;
}

ASN1_SEQUENCE_cb(SM2_RECIP_INFO, sm2_ri_cb) = {
    ASN1_SIMPLE(SM2_RECIP_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_RECIP_INFO, issuer_and_serial, SM2_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(SM2_RECIP_INFO, key_enc_algor, X509_ALGOR),
    ASN1_SIMPLE(SM2_RECIP_INFO, enc_key, ASN1_OCTET_STRING)
} ASN1_SEQUENCE_END_cb(SM2_RECIP_INFO, SM2_RECIP_INFO)

IMPLEMENT_ASN1_FUNCTIONS(SM2_RECIP_INFO)

ASN1_NDEF_SEQUENCE(SM2_ENC_CONTENT) = {
    ASN1_SIMPLE(SM2_ENC_CONTENT, content_type, ASN1_OBJECT),
    ASN1_SIMPLE(SM2_ENC_CONTENT, algorithm, X509_ALGOR),
    ASN1_IMP_OPT(SM2_ENC_CONTENT, enc_data, ASN1_OCTET_STRING_NDEF, 0)
} ASN1_NDEF_SEQUENCE_END(SM2_ENC_CONTENT)

IMPLEMENT_ASN1_FUNCTIONS(SM2_ENC_CONTENT)

ASN1_NDEF_SEQUENCE(SM2_SIGN_ENVELOPE) = {
    ASN1_SIMPLE(SM2_SIGN_ENVELOPE, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, recipientinfo, SM2_RECIP_INFO),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, md_algs, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGN_ENVELOPE, enc_data, SM2_ENC_CONTENT),
    ASN1_IMP_SET_OF_OPT(SM2_SIGN_ENVELOPE, cert, X509, 0),
    ASN1_IMP_SET_OF_OPT(SM2_SIGN_ENVELOPE, crl, X509_CRL, 1),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, signer_info, SM2_SIGNER_INFO)
} ASN1_NDEF_SEQUENCE_END(SM2_SIGN_ENVELOPE)

IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGN_ENVELOPE)

ASN1_NDEF_SEQUENCE(SM2_ENCRYPT) = {
    ASN1_SIMPLE(SM2_ENCRYPT, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_ENCRYPT, enc_data, SM2_ENC_CONTENT)
} ASN1_NDEF_SEQUENCE_END(SM2_ENCRYPT)

IMPLEMENT_ASN1_FUNCTIONS(SM2_ENCRYPT)

ASN1_NDEF_SEQUENCE(SM2_DIGEST) = {
    ASN1_SIMPLE(SM2_DIGEST, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_DIGEST, md, X509_ALGOR),
    ASN1_SIMPLE(SM2_DIGEST, contents, SM2_P7),
    ASN1_SIMPLE(SM2_DIGEST, digest, ASN1_OCTET_STRING)
} ASN1_NDEF_SEQUENCE_END(SM2_DIGEST)

IMPLEMENT_ASN1_FUNCTIONS(SM2_DIGEST)

/* Attributes to be signed: SET OF, sorted as DER requires. */
ASN1_ITEM_TEMPLATE(SM2_ATTR_SIGN) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_ORDER, 0, SM2_ATTRIBUTES, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(SM2_ATTR_SIGN)

/* Attributes to verify: stored order, tagged as a universal SET. */
ASN1_ITEM_TEMPLATE(SM2_ATTR_VERIFY) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_UNIVERSAL,
                          V_ASN1_SET, SM2_ATTRIBUTES, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(SM2_ATTR_VERIFY)

ASN1_SEQUENCE(EC_SM2_CIPHER) = {
    ASN1_SIMPLE(EC_SM2_CIPHER, x, CBIGNUM),
    ASN1_SIMPLE(EC_SM2_CIPHER, y, CBIGNUM),
    ASN1_SIMPLE(EC_SM2_CIPHER, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(EC_SM2_CIPHER, ciphertext, ASN1_OCTET_STRING)
} ASN1_SEQUENCE_END(EC_SM2_CIPHER)

IMPLEMENT_ASN1_FUNCTIONS(EC_SM2_CIPHER)

ASN1_CHOICE(SM2PKPARAMETERS) = {
    ASN1_SIMPLE(SM2PKPARAMETERS, value.named_curve, ASN1_OBJECT),
    ASN1_SIMPLE(SM2PKPARAMETERS, value.implicitlyCA, ASN1_NULL)
} ASN1_CHOICE_END(SM2PKPARAMETERS)

IMPLEMENT_ASN1_FUNCTIONS(SM2PKPARAMETERS)

ASN1_SEQUENCE(SM2_PRIVATEKEY) = {
    ASN1_SIMPLE(SM2_PRIVATEKEY, version, LONG),
    ASN1_SIMPLE(SM2_PRIVATEKEY, privateKey, ASN1_OCTET_STRING),
    ASN1_EXP_OPT(SM2_PRIVATEKEY, parameters, SM2PKPARAMETERS, 0),
    ASN1_EXP_OPT(SM2_PRIVATEKEY, publicKey, ASN1_BIT_STRING, 1)
} ASN1_SEQUENCE_END(SM2_PRIVATEKEY)

IMPLEMENT_ASN1_FUNCTIONS(SM2_PRIVATEKEY)
