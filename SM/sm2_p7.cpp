// SM2 PKCS#7 operations and the SM2 signature checks.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "sm2_p7.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <vector>

#include "sm2_pmeth.h"

namespace {

// The system's fixed id of a message's type, -1 when it is none of the SM
// PKCS#7 types.
int p7_type_id(const SM2_P7* p7)
{
    // A null message or a message without a type object counts as no type at all, so callers can
    // compare the result against a fixed id without a separate null check.
    if (p7 == nullptr || p7->type == nullptr)
        return -1;
    // OpenSSL's number for the type object is mapped to the system's fixed ids, so a type written
    // under either numbering is told apart the same way.
    return translateinternalnid(OBJ_obj2nid(p7->type));
}

// The signed body of a signed message, null for any other message.
SM2_SIGNED* signed_body(SM2_P7* p7)
{
    if (p7_type_id(p7) != SM_ID_SM2P7SIGNED)
        return nullptr;
    return p7->d.sign;
}

// Releases a type object and the body that goes with it.
void release_content(ASN1_OBJECT* type, char* body)
{
    // Without a type object the body's kind is unknown; it is left alone.
    if (type == nullptr)
        return;
    // The body's kind follows from the type object, so a temporary message holding both lets
    // SM2_P7_free pick the matching release for it.
    SM2_P7* old = SM2_P7_new();
    if (old == nullptr)
        return;
    old->type = type;
    old->d.ptr = body;
    SM2_P7_free(old);
}

// Replaces the type object and body of p7, releasing the previous ones.
void install_content(SM2_P7* p7, ASN1_OBJECT* type, char* body)
{
    // The old pair is saved before the new one is stored, so p7 never points at a released body,
    // even when the new body is the old one's replacement.
    ASN1_OBJECT* old_type = p7->type;
    char* old_body = p7->d.ptr;
    p7->type = type;
    p7->d.ptr = body;
    release_content(old_type, old_body);
}

// An SM2 signature as r || s, and the length of each half.
const int kSigLen = 64;
const int kHalf = 32;

// Verifies sig over data with the certificate's SM2 key, once as written
// and, when that fails and reversed is allowed, once more with r and s each
// byte-reversed.
int verify_with_cert(X509* cert, const unsigned char* sig, int siglen, const unsigned char* data, int datalen,
                     bool reversed = true)
{
    // The mark and the pop below drop whatever the key setup and the verification push onto
    // OpenSSL's error queue, so the function reports through its result alone.
    ERR_set_mark();
    int result = 0;
    EC_KEY* key = EC_KEY_from_X509(cert);
    EVP_PKEY* pkey = EVP_PKEY_SM2_init(key);
    EVP_PKEY_CTX* ctx = nullptr;
    if (pkey == nullptr) {
        // Without an EVP_PKEY the key would have no owner left, so it is freed here; with one,
        // only pkey is freed below.
        EC_KEY_free(key);
    } else {
        ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    }
    if (ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0) {
        size_t n = static_cast<size_t>(siglen);
        if (EVP_PKEY_verify(ctx, sig, n, data, static_cast<size_t>(datalen)) == 1) {
            result = 1;
        } else if (reversed && n >= static_cast<size_t>(kSigLen)) {
            // Only the first 64 bytes are rearranged: bytes 0..31 (r) and 32..63 (s) are each
            // reversed in place, so 01 02 ... 20 becomes 20 ... 02 01; any bytes past 64 keep
            // their places and n is passed unchanged.
            std::vector<unsigned char> swapped(sig, sig + n);
            std::reverse(swapped.begin(), swapped.begin() + kHalf);
            std::reverse(swapped.begin() + kHalf, swapped.begin() + kSigLen);
            result = EVP_PKEY_verify(ctx, swapped.data(), n, data, static_cast<size_t>(datalen)) == 1 ? 1 : 0;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    ERR_pop_to_mark();
    return result;
}

}  // namespace

extern "C" int SM2_P7_set_type(SM2_P7* p7, int type)
{
    if (p7 == nullptr)
        return 0;
    // Only these three types get a body built here; any other id leaves p7 as it was.
    if (type != SM_ID_SM2P7SIGNED && type != SM_ID_SM2P7ENVDATA && type != SM_ID_SM2P7DATA)
        return 0;
    ASN1_OBJECT* obj = SM2_OBJ_nid2obj(type);
    if (obj == nullptr)
        return 0;
    char* body = nullptr;
    int ok = 1;
    switch (type) {
    case SM_ID_SM2P7SIGNED: {
        SM2_SIGNED* s = SM2_SIGNED_new();
        // A signed body whose version cannot be set to 1 is dropped, so the message ends up with
        // the type object but a null body and 0 is returned.
        if (s != nullptr && !ASN1_INTEGER_set(s->version, 1)) {
            SM2_SIGNED_free(s);
            s = nullptr;
        }
        ok = s != nullptr;
        body = reinterpret_cast<char*>(s);
        break;
    }
    case SM_ID_SM2P7ENVDATA: {
        SM2_ENVELOPE* e = SM2_ENVELOPE_new();
        ok = e != nullptr;
        body = reinterpret_cast<char*>(e);
        break;
    }
    default: {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ok = os != nullptr;
        body = reinterpret_cast<char*>(os);
        break;
    }
    }
    // The new type object is installed even when the body could not be made, replacing and
    // releasing the previous content in either case.
    install_content(p7, obj, body);
    return ok;
}

extern "C" int SM2_P7_set0_type_other(SM2_P7* p7, int type, ASN1_TYPE* value)
{
    if (p7 == nullptr)
        return 0;
    // The SM PKCS#7 types have bodies of their own; an ASN1_TYPE stored
    // under one of them (named by its fixed id or by OpenSSL's number) would
    // be read as that body.
    ASN1_OBJECT* obj = SM2_OBJ_nid2obj(type);
    if (obj == nullptr)
        return 0;
    // The check uses the translated id, so a type named by OpenSSL's number for one of the SM
    // PKCS#7 types is refused just like its fixed id.
    int id = translateinternalnid(OBJ_obj2nid(obj));
    if (id >= SM_ID_SM2P7DATA && id <= SM_ID_SM2P7ENCRYPTED)
        return 0;
    install_content(p7, obj, reinterpret_cast<char*>(value));
    return 1;
}

extern "C" long SM2_P7_ctrl(SM2_P7* p7, int cmd, long larg, char*)
{
    if (p7_type_id(p7) != SM_ID_SM2P7SIGNED)
        return 0;
    SM2_SIGNED* s = p7->d.sign;
    switch (cmd) {
    case SM2_P7_OP_SET_DETACHED_SIGNATURE: {
        // The detached flag is stored as an int but the full larg is returned.
        long ret = p7->detached = static_cast<int>(larg);
        if (ret != 0 && s != nullptr && s->contents != nullptr &&
            p7_type_id(s->contents) == SM_ID_SM2P7DATA) {
            // A detached signature carries no inner data, so an existing octet string is released
            // and the pointer cleared to keep it from being freed twice.
            ASN1_OCTET_STRING_free(s->contents->d.data);
            s->contents->d.data = nullptr;
        }
        return ret;
    }
    case SM2_P7_OP_GET_DETACHED_SIGNATURE: {
        // Detached counts as true when any link down to the inner body is missing, and the answer
        // is written back into the flag.
        int ret = s == nullptr || s->contents == nullptr || s->contents->d.ptr == nullptr ? 1 : 0;
        p7->detached = ret;
        return ret;
    }
    default:
        return 0;
    }
}

extern "C" int SM2_P7_set_content(SM2_P7* p7, SM2_P7* inner)
{
    SM2_SIGNED* s = signed_body(p7);
    if (s == nullptr)
        return 0;
    // Installing the content already present is a no-op, which keeps it from being freed and then
    // stored again.
    if (s->contents != inner) {
        SM2_P7_free(s->contents);
        s->contents = inner;
    }
    return 1;
}

extern "C" int SM2_P7_content_new(SM2_P7* p7, int type)
{
    SM2_P7* inner = SM2_P7_new();
    if (inner == nullptr)
        return 0;
    // When either step fails, inner has not been taken over, so it is released here.
    if (!SM2_P7_set_type(inner, type) || !SM2_P7_set_content(p7, inner)) {
        SM2_P7_free(inner);
        return 0;
    }
    return 1;
}

extern "C" int SM2_P7_add_signer(SM2_P7* p7, SM2_SIGNER_INFO* si)
{
    SM2_SIGNED* s = signed_body(p7);
    if (s == nullptr || si == nullptr || si->digest_alg == nullptr)
        return 0;
    const ASN1_OBJECT* digest = nullptr;
    X509_ALGOR_get0(&digest, nullptr, nullptr, si->digest_alg);
    if (digest == nullptr)
        return 0;
    int nid = OBJ_obj2nid(digest);

    // The two lists are created on first use.
    if (s->md_algs == nullptr && (s->md_algs = sk_X509_ALGOR_new_null()) == nullptr)
        return 0;
    if (s->signer_info == nullptr && (s->signer_info = sk_SM2_SIGNER_INFO_new_null()) == nullptr)
        return 0;

    bool listed = false;
    for (int i = 0; i < sk_X509_ALGOR_num(s->md_algs) && !listed; i++) {
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, sk_X509_ALGOR_value(s->md_algs, i));
        if (obj == nullptr)
            continue;
        // Same numeric id; an algorithm OpenSSL has no number for is
        // compared by its OID.
        listed = nid != NID_undef ? OBJ_obj2nid(obj) == nid : OBJ_cmp(obj, digest) == 0;
    }
    if (!listed) {
        X509_ALGOR* alg = X509_ALGOR_new();
        // nid is OpenSSL's number: its object is OpenSSL's, never looked up
        // as one of the system's fixed ids
        ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : OBJ_dup(digest);
        if (alg == nullptr || obj == nullptr || !X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr)) {
            // Only an object made by OBJ_dup belongs to this function before X509_ALGOR_set0 takes
            // it; OpenSSL's own object from OBJ_nid2obj is not freed.
            if (nid == NID_undef)
                ASN1_OBJECT_free(obj);
            X509_ALGOR_free(alg);
            return 0;
        }
        if (!sk_X509_ALGOR_push(s->md_algs, alg)) {
            X509_ALGOR_free(alg);
            return 0;
        }
    }
    return sk_SM2_SIGNER_INFO_push(s->signer_info, si) > 0 ? 1 : 0;
}

extern "C" int SM2_P7_add_certificate(SM2_P7* p7, X509* x509)
{
    SM2_SIGNED* s = signed_body(p7);
    if (s == nullptr || x509 == nullptr)
        return 0;
    if (s->cert == nullptr && (s->cert = sk_X509_new_null()) == nullptr)
        return 0;
    // The reference is taken before the push; X509_free on failure gives back only that extra
    // reference, leaving the caller's.
    if (!X509_up_ref(x509))
        return 0;
    if (!sk_X509_push(s->cert, x509)) {
        X509_free(x509);
        return 0;
    }
    return 1;
}

extern "C" int SM2_P7_add_crl(SM2_P7* p7, X509_CRL* crl)
{
    SM2_SIGNED* s = signed_body(p7);
    if (s == nullptr || crl == nullptr)
        return 0;
    if (s->crl == nullptr && (s->crl = sk_X509_CRL_new_null()) == nullptr)
        return 0;
    // As for certificates: the extra reference is dropped if the push fails.
    if (!X509_CRL_up_ref(crl))
        return 0;
    if (!sk_X509_CRL_push(s->crl, crl)) {
        X509_CRL_free(crl);
        return 0;
    }
    return 1;
}

extern "C" STACK_OF(SM2_SIGNER_INFO) * SM2_P7_get_signer_info(SM2_P7* p7)
{
    int id = p7_type_id(p7);
    // Each type keeps its signer list in a body of its own kind; a missing body yields null.
    if (id == SM_ID_SM2P7SIGNED)
        return p7->d.sign != nullptr ? p7->d.sign->signer_info : nullptr;
    if (id == SM_ID_SM2P7SIGNENVDATA)
        return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->signer_info : nullptr;
    return nullptr;
}

extern "C" ASN1_OCTET_STRING* SM2_P7_digest_from_attributes(STACK_OF(X509_ATTRIBUTE) * sk)
{
    if (sk == nullptr)
        return nullptr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(sk); i++) {
        X509_ATTRIBUTE* xa = sk_X509_ATTRIBUTE_value(sk, i);
        // Only the first messageDigest attribute is considered; a malformed one ends the search
        // rather than moving on to later ones.
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(xa)) != NID_pkcs9_messageDigest)
            continue;
        if (X509_ATTRIBUTE_count(xa) < 1)
            return nullptr;
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(xa, 0);
        if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_OCTET_STRING)
            return nullptr;
        return value->value.octet_string;
    }
    return nullptr;
}

extern "C" int SM2Verify(X509* cert, unsigned char* sig, int siglen, const unsigned char* data, int datalen)
{
    if (cert == nullptr || sig == nullptr || data == nullptr || siglen < 1 || datalen < 1)
        return 0;
    // Lengths above 64 are accepted; only the first 64 bytes are rearranged when the byte-reversed
    // retry runs.
    if (siglen < kSigLen)
        return 0;
    return verify_with_cert(cert, sig, siglen, data, datalen);
}

extern "C" int SM2VerifyExact(X509* cert, const unsigned char* sig, int siglen, const unsigned char* data,
                              int datalen)
{
    // The length must be exactly 64, and the retry with reversed halves is turned off below.
    if (cert == nullptr || sig == nullptr || datalen < 0 || (data == nullptr && datalen > 0) || siglen != kSigLen)
        return 0;
    // The empty message is a message like any other: its signature signs
    // Z alone.
    static const unsigned char kNothing = 0;
    // A one-byte static gives the verifier a non-null pointer for the empty message while the
    // length stays 0.
    return verify_with_cert(cert, sig, siglen, datalen > 0 ? data : &kNothing, datalen, false);
}

extern "C" int SM2_P7_signatureVerify(SM2_P7* p7, SM2_SIGNER_INFO* si, X509* cert, const unsigned char* data,
                                      int len)
{
    if (data == nullptr || len < 1)
        return 0;
    int id = p7_type_id(p7);
    if (id != SM_ID_SM2P7SIGNED && id != SM_ID_SM2P7SIGNENVDATA)
        return 0;
    if (si == nullptr || si->enc_digest == nullptr || ASN1_STRING_length(si->enc_digest) != kSigLen)
        return 0;
    if (cert == nullptr)
        return 0;
    // The length is fixed at 64 because enc_digest was checked to be exactly that, and the
    // reversed retry stays allowed.
    return verify_with_cert(cert, ASN1_STRING_get0_data(si->enc_digest), kSigLen, data, len);
}
