// The SM2 key encoding method: the ASN.1 key method record of SM2 keys and
// its slot functions.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "sm2_pameth.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "fp7.h"
#include "sm2_pmeth.h"

namespace {

// The EC_KEY of an EC EVP key; null (and nothing on the error queue) for
// any other key.
EC_KEY* key_of(const EVP_PKEY* pkey)
{
    // Checking the base id first means a key of any other type never reaches EVP_PKEY_get0_EC_KEY,
    // and each slot below then treats the null as a missing key.
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC)
        return nullptr;
    // The const is cast away so that priv_encode can change the key's encoding flags and
    // eckey_sm2_free can release the key, which stays owned by pkey.
    return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
}

// Parameters of a decoded AlgorithmIdentifier to a new key holding the
// group. SEQUENCE: DER ECParameters. OBJECT: one of OpenSSL's built-in
// curves, named-curve flagged. The sm2 object is not taken as a curve: SM2
// keys are read from certificates by EC_KEY_from_X509, never through here.
EC_KEY* eckey_type2param(int ptype, const void* pval)
{
    EC_KEY* key = nullptr;
    if (ptype == V_ASN1_SEQUENCE && pval != nullptr) {
        const ASN1_STRING* pstr = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* pm = ASN1_STRING_get0_data(pstr);
        // d2i_ECParameters advances pm and reads at most the string's length; the new key holds
        // only a group, with no points yet.
        key = d2i_ECParameters(nullptr, &pm, ASN1_STRING_length(pstr));
        if (key == nullptr)
            ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return key;
    }
    if (ptype == V_ASN1_OBJECT && pval != nullptr) {
        int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
        // Both an OID that OpenSSL does not know and one that translateinternalnid maps to
        // SM_ID_SM2 are refused with EC_R_UNKNOWN_GROUP.
        if (nid == NID_undef || translateinternalnid(nid) == SM_ID_SM2) {
            ERR_raise(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
            return nullptr;
        }
        // A known OID that is not a built-in curve, a digest OID for instance, gives null here
        // without a reason of its own; the caller then adds ERR_R_EC_LIB.
        EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
        if (group == nullptr)
            return nullptr;
        // The named-curve flag makes a later i2d_ECParameters of this key write the curve's OID
        // again rather than explicit parameters.
        EC_GROUP_set_asn1_flag(group, OPENSSL_EC_NAMED_CURVE);
        key = EC_KEY_new();
        // EC_KEY_set_group stores its own copy of the group, so the local group is freed on both
        // outcomes.
        if (key == nullptr || EC_KEY_set_group(key, group) != 1) {
            ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
            EC_KEY_free(key);
            key = nullptr;
        }
        EC_GROUP_free(group);
        return key;
    }
    // Any other parameter type ends here, for example absent or NULL parameters, or a SEQUENCE or
    // OBJECT whose value is null.
    ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
    return nullptr;
}

// Hands key to pkey; on failure key is released and 0 returned.
int assign_key(EVP_PKEY* pkey, EC_KEY* key)
{
    // Ownership moves to pkey only when the assignment succeeds; freeing on failure means no
    // caller of this helper ever frees key itself.
    if (EVP_PKEY_assign_EC_KEY(pkey, key))
        return 1;
    EC_KEY_free(key);
    ERR_raise(ERR_LIB_EC, ERR_R_EVP_LIB);
    return 0;
}

// Only a SEQUENCE value is released here: it is the ASN1_STRING that eckey_sm2_param2type made for
// the caller. An OBJECT value is left as it is.
void free_param(int ptype, void* pval)
{
    if (ptype == V_ASN1_SEQUENCE)
        ASN1_STRING_free(static_cast<ASN1_STRING*>(pval));
}

// The mode picks the header word and whether the public number, the private number or neither is
// printed.
enum PrintMode { kPrintParam = 0, kPrintPublic = 1, kPrintPrivate = 2 };

// Key printing as OpenSSL's EC method does it: a header line with the
// number of bits of the group order, then "priv:" and "pub: " numbers, then
// the curve parameters.
int do_sm2_key_print(BIO* bp, const EC_KEY* x, int off, PrintMode mode)
{
    int ret = 0;
    // ERR_R_BIO_LIB stays the reason for each failed write to bp, since those paths jump to err
    // without setting one.
    int reason = ERR_R_BIO_LIB;
    BIGNUM* pub_key = nullptr;
    BIGNUM* order = nullptr;
    const BIGNUM* priv_key = nullptr;
    unsigned char* buffer = nullptr;
    size_t buf_len = 0;
    const EC_GROUP* group = nullptr;
    BN_CTX* ctx = nullptr;
    const char* ecstr = mode == kPrintPrivate  ? "Private-Key"
                        : mode == kPrintPublic ? "Public-Key"
                                               : "ECDSA-Parameters";

    if (x == nullptr || (group = EC_KEY_get0_group(x)) == nullptr) {
        reason = ERR_R_PASSED_NULL_PARAMETER;
        goto err;
    }
    ctx = BN_CTX_new();
    if (ctx == nullptr) {
        reason = ERR_R_MALLOC_FAILURE;
        goto err;
    }
    if (mode != kPrintParam) {
        const EC_POINT* public_key = EC_KEY_get0_public_key(x);
        if (public_key != nullptr) {
            // The point becomes one big number in the key's own conversion form; a key with no
            // public point simply prints no "pub:" line.
            pub_key = EC_POINT_point2bn(group, public_key, EC_KEY_get_conv_form(x), nullptr, ctx);
            if (pub_key == nullptr) {
                reason = ERR_R_EC_LIB;
                goto err;
            }
            buf_len = static_cast<size_t>(BN_num_bytes(pub_key));
        }
    }
    if (mode == kPrintPrivate) {
        priv_key = EC_KEY_get0_private_key(x);
        if (priv_key != nullptr && static_cast<size_t>(BN_num_bytes(priv_key)) > buf_len)
            buf_len = static_cast<size_t>(BN_num_bytes(priv_key));
    }
    if (mode != kPrintParam) {
        // The scratch buffer is the larger byte length plus 10. For example, a 65-byte
        // uncompressed point and a 32-byte private key give 75 bytes.
        buf_len += 10;
        buffer = static_cast<unsigned char*>(OPENSSL_malloc(buf_len));
        if (buffer == nullptr) {
            reason = ERR_R_MALLOC_FAILURE;
            goto err;
        }
    }
    // In parameter mode no buffer is made and buffer stays null; the number-printing calls below
    // are skipped then, because both priv_key and pub_key stay null.
    if (!BIO_indent(bp, off, 128))
        goto err;
    order = BN_new();
    // An order of zero is treated like a failed lookup, because the header line would otherwise
    // report 0 bits.
    if (order == nullptr || !EC_GROUP_get_order(group, order, nullptr) || BN_is_zero(order)) {
        reason = ERR_R_EC_LIB;
        goto err;
    }
    // A group with a 256-bit order prints, for example, "Private-Key: (256 bit)".
    if (BIO_printf(bp, "%s: (%d bit)\n", ecstr, BN_num_bits(order)) <= 0)
        goto err;
    if (priv_key != nullptr && !ASN1_bn_print(bp, "priv:", priv_key, buffer, off))
        goto err;
    if (pub_key != nullptr && !ASN1_bn_print(bp, "pub: ", pub_key, buffer, off))
        goto err;
    if (!ECPKParameters_print(bp, group, off))
        goto err;
    ret = 1;
// Every path ends here. An error is raised only when ret is still 0, with the reason set by the
// failing step, and all four resources are freed whether or not they were made.
err:
    if (!ret)
        ERR_raise(ERR_LIB_EC, reason);
    BN_free(pub_key);
    BN_free(order);
    BN_CTX_free(ctx);
    OPENSSL_free(buffer);
    return ret;
}

// Signature algorithm of a signer info from its digest algorithm (PKCS#7
// and CMS signing controls).
int set_signature_alg(X509_ALGOR* digest_alg, X509_ALGOR* sig_alg)
{
    if (digest_alg == nullptr || sig_alg == nullptr)
        return -1;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, digest_alg);
    if (obj == nullptr)
        return -1;
    // The digest of the signer info decides the signature OID, so an unknown digest OID fails with
    // -1 before any lookup.
    int hnid = OBJ_obj2nid(obj);
    if (hnid == NID_undef)
        return -1;
    int snid = NID_undef;
    // This looks up the signature algorithm for the pair of digest and EC key type; for example,
    // NID_sha256 with EVP_PKEY_EC gives NID_ecdsa_with_SHA256.
    if (!OBJ_find_sigid_by_algs(&snid, hnid, EVP_PKEY_EC))
        return -1;
    // V_ASN1_UNDEF leaves the parameters field out of the signature AlgorithmIdentifier entirely.
    if (!X509_ALGOR_set0(sig_alg, OBJ_nid2obj(snid), V_ASN1_UNDEF, nullptr))
        return -1;
    return 1;
}

}  // namespace

extern "C" int eckey_sm2_param2type(int* ptype, void** pval, const EC_KEY* key)
{
    const EC_GROUP* group = nullptr;
    if (ptype == nullptr || pval == nullptr || key == nullptr ||
        (group = EC_KEY_get0_group(key)) == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return 0;
    }
    // The SM2 mark is tested before the group is looked at, so a marked key is written as the sm2
    // object whatever its group holds.
    if (EC_KEY_is_sm2(key)) {
        ASN1_OBJECT* obj = SM2_OBJ_nid2obj(SM_ID_SM2);
        if (obj == nullptr) {
            ERR_raise(ERR_LIB_EC, EC_R_MISSING_OID);
            return 0;
        }
        *ptype = V_ASN1_OBJECT;
        *pval = obj;
        return 1;
    }
    // Explicit parameters, also for a named curve (OpenSSL writes a named
    // group as its OID unless told otherwise).
    EC_GROUP* explicit_group = EC_GROUP_dup(group);
    unsigned char* der = nullptr;
    int len = 0;
    if (explicit_group != nullptr) {
        EC_GROUP_set_asn1_flag(explicit_group, OPENSSL_EC_EXPLICIT_CURVE);
        // With der null, i2d_ECPKParameters allocates the output itself; a length of 0 or less
        // falls through to the failure branch below.
        len = i2d_ECPKParameters(explicit_group, &der);
        EC_GROUP_free(explicit_group);
    }
    ASN1_STRING* pstr = len > 0 ? ASN1_STRING_new() : nullptr;
    if (pstr == nullptr) {
        OPENSSL_free(der);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // ASN1_STRING_set0 hands der to pstr, and from there to the caller through pval.
    ASN1_STRING_set0(pstr, der, len);
    *ptype = V_ASN1_SEQUENCE;
    *pval = pstr;
    return 1;
}

extern "C" int eckey_sm2_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pub)
{
    const unsigned char* p = nullptr;
    int pklen = 0;
    X509_ALGOR* palg = nullptr;
    // p, pklen and palg all point into pub and are not owned here; p holds the encoded public
    // point.
    if (pkey == nullptr || pub == nullptr || !X509_PUBKEY_get0_param(nullptr, &p, &pklen, &palg, pub))
        return 0;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    EC_KEY* key = eckey_type2param(ptype, pval);
    if (key == nullptr) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // o2i_ECPublicKey needs the group already in key to decode the point, which is why the
    // parameters are read first.
    if (o2i_ECPublicKey(&key, &p, pklen) == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        EC_KEY_free(key);
        return 0;
    }
    return assign_key(pkey, key);
}

extern "C" int eckey_sm2_pub_encode(X509_PUBKEY* pub, const EVP_PKEY* pkey)
{
    // key may be null for a non-EC key; eckey_sm2_param2type refuses a null key, so that case
    // fails at the next check.
    const EC_KEY* key = key_of(pkey);
    int ptype = V_ASN1_UNDEF;
    void* pval = nullptr;
    if (pub == nullptr || !eckey_sm2_param2type(&ptype, &pval, key)) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    unsigned char* penc = nullptr;
    // EC_KEY_key2buf allocates penc. A key without a public point gives length 0, which leads to
    // the failure path.
    size_t penclen = EC_KEY_get0_public_key(key) != nullptr
                         ? EC_KEY_key2buf(key, EC_KEY_get_conv_form(key), &penc, nullptr)
                         : 0;
    // The algorithm OID is id-ecPublicKey for SM2 keys too; only the parameters differ. On success
    // pub owns both pval and penc, and on failure both are freed below.
    if (penclen > 0 && X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), ptype, pval, penc,
                                              static_cast<int>(penclen)))
        return 1;
    free_param(ptype, pval);
    OPENSSL_free(penc);
    ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
    return 0;
}

extern "C" int eckey_sm2_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b)
{
    const EC_KEY* ka = key_of(a);
    const EC_KEY* kb = key_of(b);
    // Both points are compared on b's group.
    const EC_GROUP* group = kb != nullptr ? EC_KEY_get0_group(kb) : nullptr;
    const EC_POINT* pa = ka != nullptr ? EC_KEY_get0_public_key(ka) : nullptr;
    const EC_POINT* pb = kb != nullptr ? EC_KEY_get0_public_key(kb) : nullptr;
    if (group == nullptr || pa == nullptr || pb == nullptr)
        return -2;
    // EC_POINT_cmp gives 0 for equal, 1 for different and -1 on error; these map to 1, 0 and -2.
    int r = EC_POINT_cmp(group, pa, pb, nullptr);
    if (r == 0)
        return 1;
    if (r == 1)
        return 0;
    return -2;
}

extern "C" int eckey_sm2_pub_print(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_sm2_key_print(out, key_of(pkey), indent, kPrintPublic);
}

extern "C" int eckey_sm2_priv_decode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8)
{
    const unsigned char* p = nullptr;
    int pklen = 0;
    const X509_ALGOR* palg = nullptr;
    if (pkey == nullptr || p8 == nullptr || !PKCS8_pkey_get0(nullptr, &p, &pklen, &palg, p8))
        return 0;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    EC_KEY* key = eckey_type2param(ptype, pval);
    if (key == nullptr) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // Decoding into the existing key keeps the group taken from the AlgorithmIdentifier when the
    // ECPrivateKey carries no parameters of its own.
    if (d2i_ECPrivateKey(&key, &p, pklen) == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        EC_KEY_free(key);
        return 0;
    }
    if (EC_KEY_get0_public_key(key) == nullptr) {
        // no public key in the structure: Q = d times the generator
        const EC_GROUP* group = EC_KEY_get0_group(key);
        EC_POINT* q = EC_POINT_new(group);
        // With only the scalar argument set, EC_POINT_mul computes d times the group's generator.
        bool ok = q != nullptr && EC_POINT_mul(group, q, EC_KEY_get0_private_key(key), nullptr, nullptr, nullptr) &&
                  EC_KEY_set_public_key(key, q);
        // q is freed on both outcomes, since EC_KEY_set_public_key stores a copy of the point.
        EC_POINT_free(q);
        if (!ok) {
            ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
            EC_KEY_free(key);
            return 0;
        }
    }
    return assign_key(pkey, key);
}

extern "C" int eckey_sm2_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey)
{
    // The key is not const here, because its encoding flags are changed for the duration of the
    // encoding.
    EC_KEY* key = key_of(pkey);
    int ptype = V_ASN1_UNDEF;
    void* pval = nullptr;
    if (p8 == nullptr || !eckey_sm2_param2type(&ptype, &pval, key)) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    // The inner ECPrivateKey leaves its own parameters out.
    unsigned int old_flags = EC_KEY_get_enc_flags(key);
    EC_KEY_set_enc_flags(key, old_flags | EC_PKEY_NO_PARAMETERS);
    // The first call with a null output only measures the length, which sizes ep exactly.
    int eplen = i2d_ECPrivateKey(key, nullptr);
    if (eplen <= 0) {
        EC_KEY_set_enc_flags(key, old_flags);
        free_param(ptype, pval);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    unsigned char* ep = static_cast<unsigned char*>(OPENSSL_malloc(eplen));
    if (ep == nullptr) {
        EC_KEY_set_enc_flags(key, old_flags);
        free_param(ptype, pval);
        ERR_raise(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    unsigned char* p = ep;
    // i2d advances p, so ep still marks the start of the encoding handed over below.
    if (i2d_ECPrivateKey(key, &p) <= 0) {
        EC_KEY_set_enc_flags(key, old_flags);
        // The encoding holds the private scalar, so it is wiped before it is freed.
        OPENSSL_clear_free(ep, eplen);
        free_param(ptype, pval);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // The flags are restored on every path, so the key itself encodes as before once this slot
    // returns.
    EC_KEY_set_enc_flags(key, old_flags);
    // Version 0. On success p8 owns ep and pval; on failure both are released here.
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, ptype, pval, ep, eplen)) {
        OPENSSL_clear_free(ep, eplen);
        free_param(ptype, pval);
        return 0;
    }
    return 1;
}

extern "C" int eckey_sm2_priv_print(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_sm2_key_print(out, key_of(pkey), indent, kPrintPrivate);
}

extern "C" int eckey_sm2_size(const EVP_PKEY* pkey)
{
    const EC_KEY* key = key_of(pkey);
    // For a group with a 256-bit order, ECDSA_size gives 72, the largest DER ECDSA signature.
    return key != nullptr ? ECDSA_size(key) : 0;
}

extern "C" int eckey_sm2_bits(const EVP_PKEY* pkey)
{
    const EC_KEY* key = key_of(pkey);
    const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
    BIGNUM* order = BN_new();
    int bits = 0;
    if (order != nullptr && group != nullptr && EC_GROUP_get_order(group, order, nullptr))
        bits = BN_num_bits(order);
    else
        ERR_clear_error();
    BN_free(order);
    return bits;
}

extern "C" int eckey_sm2_param_decode(EVP_PKEY* pkey, const unsigned char** pder, int derlen)
{
    if (pkey == nullptr)
        return 0;
    // d2i_ECParameters advances *pder past what it reads; the key gets a group and no points.
    EC_KEY* key = d2i_ECParameters(nullptr, pder, derlen);
    if (key == nullptr) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return assign_key(pkey, key);
}

extern "C" int eckey_sm2_param_encode(const EVP_PKEY* pkey, unsigned char** pder)
{
    const EC_KEY* key = key_of(pkey);
    if (key == nullptr)
        return 0;
    // Unlike eckey_sm2_param2type, this writes the group in the form its own ASN.1 flag selects,
    // named or explicit.
    return i2d_ECParameters(key, pder);
}

extern "C" int eckey_sm2_param_missing(const EVP_PKEY* pkey)
{
    const EC_KEY* key = key_of(pkey);
    return key == nullptr || EC_KEY_get0_group(key) == nullptr ? 1 : 0;
}

extern "C" int eckey_sm2_param_copy(EVP_PKEY* to, const EVP_PKEY* from)
{
    const EC_KEY* src = key_of(from);
    if (to == nullptr || src == nullptr || EC_KEY_get0_group(src) == nullptr)
        return 0;
    EC_KEY* dst = key_of(to);
    // A target without an EC key gets a new one that holds only the copied group; if the
    // assignment fails, that key is freed here.
    if (dst == nullptr) {
        dst = EC_KEY_new();
        if (dst == nullptr)
            return 0;
        if (EC_KEY_set_group(dst, EC_KEY_get0_group(src)) != 1 || !EVP_PKEY_assign_EC_KEY(to, dst)) {
            EC_KEY_free(dst);
            return 0;
        }
        return 1;
    }
    // An existing key of to has only its group replaced.
    return EC_KEY_set_group(dst, EC_KEY_get0_group(src)) == 1 ? 1 : 0;
}

extern "C" int eckey_sm2_param_cmp(const EVP_PKEY* a, const EVP_PKEY* b)
{
    const EC_KEY* ka = key_of(a);
    const EC_KEY* kb = key_of(b);
    const EC_GROUP* ga = ka != nullptr ? EC_KEY_get0_group(ka) : nullptr;
    const EC_GROUP* gb = kb != nullptr ? EC_KEY_get0_group(kb) : nullptr;
    if (ga == nullptr || gb == nullptr)
        return 0;
    // EC_GROUP_cmp gives 0 for equal groups; both "different" (1) and an error (-1) map to 0.
    return EC_GROUP_cmp(ga, gb, nullptr) == 0 ? 1 : 0;
}

extern "C" int eckey_sm2_param_print(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_sm2_key_print(out, key_of(pkey), indent, kPrintParam);
}

extern "C" void eckey_sm2_free(EVP_PKEY* pkey)
{
    // A non-EC key yields null here, and EC_KEY_free of null does nothing.
    EC_KEY_free(key_of(pkey));
}

extern "C" int eckey_sm2_ctrl(EVP_PKEY*, int op, long arg1, void* arg2)
{
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        // Only arg1 0 fills in the signature algorithm; any other arg1 returns 1 and changes
        // nothing.
        if (arg1 == 0) {
            X509_ALGOR* digest_alg = nullptr;
            X509_ALGOR* sig_alg = nullptr;
            if (arg2 == nullptr)
                return -1;
            PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(arg2), nullptr, &digest_alg, &sig_alg);
            return set_signature_alg(digest_alg, sig_alg);
        }
        return 1;
    case ASN1_PKEY_CTRL_CMS_SIGN:
        if (arg1 == 0) {
            X509_ALGOR* digest_alg = nullptr;
            X509_ALGOR* sig_alg = nullptr;
            if (arg2 == nullptr)
                return -1;
            CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(arg2), nullptr, nullptr, &digest_alg,
                                     &sig_alg);
            return set_signature_alg(digest_alg, sig_alg);
        }
        return 1;
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
        if (arg2 == nullptr)
            return -2;
        *static_cast<int*>(arg2) = NID_sha1;
        // The return of 2 marks the reported digest as mandatory rather than only a default.
        return 2;
    default:
        // -2 reports the operation as not supported by this method.
        return -2;
    }
}

extern "C" int eckey_sm2_old_priv_decode(EVP_PKEY* pkey, const unsigned char** pder, int derlen)
{
    if (pkey == nullptr)
        return 0;
    // No key is passed in, so the DER must carry its own parameters for a group to be set.
    EC_KEY* key = d2i_ECPrivateKey(nullptr, pder, derlen);
    if (key == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    return assign_key(pkey, key);
}

extern "C" int eckey_sm2_old_priv_encode(const EVP_PKEY* pkey, unsigned char** pder)
{
    const EC_KEY* key = key_of(pkey);
    if (key == nullptr)
        return 0;
    // The parameters are written unless the key's encoding flags leave them out.
    return i2d_ECPrivateKey(key, pder);
}

namespace {

EVP_PKEY_ASN1_METHOD* build_record()
{
    // Key type EVP_PKEY_EC with flags 0; since the record is built by hand, every slot is set
    // below.
    EVP_PKEY_ASN1_METHOD* m = EVP_PKEY_asn1_new(EVP_PKEY_EC, 0, "SM2", "SM2 algorithm");
    if (m == nullptr)
        return nullptr;
    EVP_PKEY_asn1_set_public(m, eckey_sm2_pub_decode, eckey_sm2_pub_encode, eckey_sm2_pub_cmp,
                             eckey_sm2_pub_print, eckey_sm2_size, eckey_sm2_bits);
    EVP_PKEY_asn1_set_private(m, eckey_sm2_priv_decode, eckey_sm2_priv_encode, eckey_sm2_priv_print);
    EVP_PKEY_asn1_set_param(m, eckey_sm2_param_decode, eckey_sm2_param_encode, eckey_sm2_param_missing,
                            eckey_sm2_param_copy, eckey_sm2_param_cmp, eckey_sm2_param_print);
    EVP_PKEY_asn1_set_free(m, eckey_sm2_free);
    EVP_PKEY_asn1_set_ctrl(m, eckey_sm2_ctrl);
    // Null item hooks: the record has no signing or verifying of whole ASN.1 items.
    EVP_PKEY_asn1_set_item(m, nullptr, nullptr);
    return m;
}

}  // namespace

extern "C" const EVP_PKEY_ASN1_METHOD* sm2_pameth_new(void)
{
    // The record is built on the first call only, and the language makes that first construction
    // thread-safe. A failed build stays null, and every later call returns that null.
    static EVP_PKEY_ASN1_METHOD* const record = build_record();
    return record;
}
