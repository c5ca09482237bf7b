/*
 * Builds, parses and checks PKCS#7 messages as DER text. RSA messages go through the Openssl
 * holders and SM2 messages through the SM library's SM2_P7 calls. A signed message is assembled
 * from a signature made elsewhere: the content, the signer's certificate and that signature go in,
 * and the DER message comes out. Verification, encryption to recipient certificates and extraction
 * of a signed message's certificates each parse the DER first, and return empty or false when it
 * is not a message. Every CX509 made here is released explicitly with Destory, because that holder
 * does not release on its own.
 */
#include "PKCS7Message.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "OpensslHolders.h"
#include "fp7.h"
#include "sm2_p7.h"

using Openssl::CPKCS7;
using Openssl::CPKCS7_SIGNER_INFO;
using Openssl::CX509;

namespace {

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string CertDer(X509* x)
{
    // Adopts x without a copy only to encode it; Detach then leaves x with the message that owns
    // it.
    CX509 view(x, true);
    std::string der = view.toDER();
    view.Detach();  // still the message's
    return der;
}

// The certificates of a PKCS#7 signed message whose SignedData has version
// 1; null for anything else.
STACK_OF(X509)* SignedCertificates(const CPKCS7& msg)
{
    PKCS7* p7 = msg;
    // type() guards against a null message before p7 is dereferenced.
    if (msg.type() != NID_pkcs7_signed || p7->d.sign == nullptr ||
        ASN1_INTEGER_get(p7->d.sign->version) != 1)
        return nullptr;
    return p7->d.sign->cert;
}

// OpenSSL's strings take int lengths: a message cannot carry content or a
// signature longer than that, and one built without them would be wrong.
bool FitsOpensslLength(const std::string& bytes)
{
    return bytes.size() <= static_cast<size_t>(INT_MAX);
}

bool SelfSigned(X509* x)
{
    // A certificate counts as self-signed when its subject and issuer names are equal; no
    // signature is checked.
    return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
}

}  // namespace

std::string MakePKCS7Signed(const std::string& content, const std::string& certDER,
                            const std::string& signature, int digestNID)
{
    // Oversized content or an oversized signature gives the empty text before anything is built.
    if (!FitsOpensslLength(content) || !FitsOpensslLength(signature))
        return std::string();
    CX509 cert = CX509::FromDER(Bytes(certDER), static_cast<long>(certDER.size()));
    if (static_cast<X509*>(cert) == nullptr)
        return std::string();

    CPKCS7 msg;
    // set_type also gives the inner content the 0.0 object, so the detached form below has an
    // encodable contentInfo.
    msg.set_type(NID_pkcs7_signed);
    if (content.empty())
        msg.set_detached();  // inner content stays the bare 0.0 type
    else
        msg.set_sign_content(content);
    msg.add_certificate(cert);

    CPKCS7_SIGNER_INFO si;
    // The digest nid may be an SM fixed id, while the encryption algorithm is set to
    // rsaEncryption.
    si.set_digest_alg(digestNID);
    si.set_digest_enc_alg(NID_rsaEncryption);
    si.set_enc_digest(signature);
    si.set_issuer_and_serial(cert);
    // si is empty after this call, because the message owns the signer info.
    msg.add_signer(si);

    std::string der = msg.toDER();
    // The message holds its own reference to the certificate, so this one is released; msg
    // releases the message itself.
    cert.Destory();
    return der;
}

std::string MakeSM2P7Signed(const std::string& content, const std::string& certDER,
                            const std::string& signature, int /*nid: always SM3*/)
{
    if (!FitsOpensslLength(content) || !FitsOpensslLength(signature))
        return std::string();
    const unsigned char* p = Bytes(certDER);
    // An empty certDER is not passed to the parser.
    X509* cert = certDER.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(certDER.size()));
    if (cert == nullptr)
        return std::string();

    std::string der;
    SM2_P7* p7 = SM2_P7_new();
    // When the message or its type cannot be made, nothing is encoded and the empty text is
    // returned.
    if (p7 != nullptr && SM2_P7_set_type(p7, SM_ID_SM2P7SIGNED)) {
        if (content.empty()) {
            // The signed body's inner content stays without type and
            // content and is written as 30 00.
            SM2_P7_ctrl(p7, SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
        } else if (SM2_P7_content_new(p7, SM_ID_SM2P7DATA) && p7->d.sign->contents->d.data != nullptr) {
            ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, Bytes(content),
                                  static_cast<int>(content.size()));
        }
        SM2_P7_add_certificate(p7, cert);

        SM2_SIGNER_INFO* si = SM2_SIGNER_INFO_new();
        if (si != nullptr) {
            ASN1_INTEGER_set(si->version, 1);
            // The digest and signature algorithms are fixed to SM3 and SM2, whatever nid the
            // caller passes.
            X509_ALGOR_set0(si->digest_alg, SM2_OBJ_nid2obj(SM_ID_SM3), V_ASN1_NULL, nullptr);
            X509_ALGOR_set0(si->digest_enc_alg, SM2_OBJ_nid2obj(SM_ID_SM2), V_ASN1_NULL, nullptr);
            ASN1_OCTET_STRING_set(si->enc_digest, Bytes(signature), static_cast<int>(signature.size()));
            X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
            ASN1_INTEGER_free(si->issuer_and_serial->serial);
            si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get_serialNumber(cert));
            if (!SM2_P7_add_signer(p7, si))
                SM2_SIGNER_INFO_free(si);  // not taken over
        }

        // Measures first, then encodes; if the second pass writes a different length, the result
        // is emptied.
        int len = i2d_SM2_P7(p7, nullptr);
        if (len > 0) {
            der.resize(static_cast<size_t>(len));
            unsigned char* out = reinterpret_cast<unsigned char*>(&der[0]);
            if (i2d_SM2_P7(p7, &out) != len)
                der.clear();
        }
    }
    // The message and the parsed certificate are both released whether or not encoding succeeded.
    SM2_P7_free(p7);
    X509_free(cert);
    return der;
}

bool PKCS7Verify(const std::string& p7DER, const std::string& content)
{
    CPKCS7 msg = CPKCS7::FromDER(Bytes(p7DER), static_cast<long>(p7DER.size()));
    // A parse failure leaves a null message and gives false.
    if (static_cast<PKCS7*>(msg) == nullptr)
        return false;
    // content is used only when the message is detached.
    return msg.Verify(&content);
}

bool SM2P7Verify(sm2_p7_st* p7, char* data, int len)
{
    if (p7 == nullptr || p7->d.ptr == nullptr)
        return false;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    STACK_OF(SM2_SIGNER_INFO)* signers = SM2_P7_get_signer_info(p7);
    if (signers == nullptr || sk_SM2_SIGNER_INFO_num(signers) <= 0)
        return false;
    // Signer information exists only for signed (962) and signed-and-
    // enveloped (964) messages.
    const int signedType = translateinternalnid(OBJ_obj2nid(p7->type));
    STACK_OF(X509)* certs = signedType == SM_ID_SM2P7SIGNED ? p7->d.sign->cert
                                                            : p7->d.signed_and_enveloped->cert;

    bool verified = false;
    // Every signer is tried, and one signature that verifies is enough for true. Signers without a
    // matching certificate in the message are skipped.
    for (int i = 0; i < sk_SM2_SIGNER_INFO_num(signers); ++i) {
        SM2_SIGNER_INFO* si = sk_SM2_SIGNER_INFO_value(signers, i);
        if (si == nullptr || si->issuer_and_serial == nullptr)
            continue;
        X509* cert = X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                    si->issuer_and_serial->serial);
        if (cert == nullptr)
            continue;
        // No data of the caller's: the message's own content, when it has any.
        if ((data == nullptr || data[0] == 0) && signedType == SM_ID_SM2P7SIGNED) {
            SM2_P7* inner = p7->d.sign->contents;
            if (inner != nullptr && inner->type != nullptr &&
                translateinternalnid(OBJ_obj2nid(inner->type)) == SM_ID_SM2P7DATA &&
                inner->d.data != nullptr && ASN1_STRING_length(inner->d.data) > 0) {
                // A data pointer whose first byte is zero counts as no data, and the message's
                // content then replaces both data and len. That pointer stays owned by the
                // message.
                data = reinterpret_cast<char*>(inner->d.data->data);
                len = ASN1_STRING_length(inner->d.data);
            }
        }
        if (SM2_P7_signatureVerify(p7, si, cert, reinterpret_cast<const unsigned char*>(data), len) > 0)
            verified = true;
    }
    return verified;
}

void OpensslCleanup()
{
    // OpenSSL releases these tables itself at exit; the call is kept for
    // callers that ask for it.
    CRYPTO_cleanup_all_ex_data();
}

void AnalyzePKCS7Envelop(const std::string& der)
{
    CPKCS7 msg = CPKCS7::FromDER(Bytes(der), static_cast<long>(der.size()));
    PKCS7* p7 = msg;
    // Anything but an enveloped message returns at once.
    if (p7 == nullptr || msg.type() != NID_pkcs7_enveloped || p7->d.enveloped == nullptr)
        return;
    STACK_OF(PKCS7_RECIP_INFO)* recipients = p7->d.enveloped->recipientinfo;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(recipients, i);
        (void)ri;
    }
}

std::string PKCS7Encrypt(const std::vector<std::string>& certsDER, const std::string& data,
                         int cipherNID)
{
    // The SM id layer turns the cipher nid into a short name, which is looked up by name so that
    // provider algorithms are found. An unknown nid falls back to triple-DES in CBC mode.
    const char* sn = SM2_OBJ_nid2sn(cipherNID);
    const EVP_CIPHER* cipher = sn != nullptr ? EVP_get_cipherbyname(sn) : nullptr;
    if (cipher == nullptr)
        cipher = EVP_des_ede3_cbc();

    CPKCS7 msg;
    msg.set_type(NID_pkcs7_enveloped);
    msg.set_cipher(cipher);
    for (const std::string& der : certsDER) {
        // A certificate that does not parse is null, and add_recipient skips it without an error.
        CX509 cert = CX509::FromDER(Bytes(der), static_cast<long>(der.size()));
        msg.add_recipient(cert);
        // The recipient info keeps its own reference to the certificate, so this one is released.
        cert.Destory();
    }
    // The data goes in only after the cipher and all recipients are set.
    msg.set_data(data);
    return msg.toDER();
}

std::vector<std::string> PKCS7Certificates(const std::string& der)
{
    std::vector<std::string> out;
    if (der.empty())
        return out;
    CPKCS7 msg = CPKCS7::FromDER(Bytes(der), static_cast<long>(der.size()));
    if (static_cast<PKCS7*>(msg) == nullptr)
        return out;
    // For anything but a version-1 signed message this is null; sk_X509_num then gives -1 and the
    // result stays empty.
    STACK_OF(X509)* certs = SignedCertificates(msg);
    for (int i = 0; i < sk_X509_num(certs); ++i)
        out.push_back(CertDer(sk_X509_value(certs, i)));
    return out;
}

std::string PKCS7Certificate(const std::string& der, std::string* root,
                             std::vector<std::string>* others)
{
    if (der.empty())
        return std::string();
    CPKCS7 msg = CPKCS7::FromDER(Bytes(der), static_cast<long>(der.size()));
    if (static_cast<PKCS7*>(msg) == nullptr)
        return std::string();
    STACK_OF(X509)* certs = SignedCertificates(msg);
    const int n = sk_X509_num(certs);
    if (n <= 0)
        return std::string();

    int rootIdx = -1;
    // When several certificates are self-signed, the last one becomes the root.
    for (int i = 0; i < n; ++i) {
        if (SelfSigned(sk_X509_value(certs, i)))
            rootIdx = i;
    }

    // Follow issuer links down from the first certificate that is not
    // self-signed; after each step the walk starts again at the second
    // certificate. Each step moves to a certificate issued by the current
    // one, so a true chain takes fewer than n steps; certificates whose
    // names form a loop would step forever, so the walk stops after n.
    int leafIdx = -1;
    int steps = 0;
    for (int i = 0; i < n && steps < n; ++i) {
        X509* x = sk_X509_value(certs, i);
        if (SelfSigned(x))
            continue;
        if (leafIdx < 0) {
            leafIdx = i;
            continue;
        }
        if (X509_NAME_cmp(X509_get_issuer_name(x),
                          X509_get_subject_name(sk_X509_value(certs, leafIdx))) == 0) {
            leafIdx = i;
            ++steps;
            // Setting i to 0 lets the loop's ++i start the next pass at index 1, so index 0 is
            // never looked at again.
            i = 0;
        }
    }

    if (root != nullptr && rootIdx >= 0)
        *root = CertDer(sk_X509_value(certs, rootIdx));
    // others is appended to, not cleared. If no leaf was found, every certificate but the root
    // goes in.
    if (others != nullptr) {
        for (int i = 0; i < n; ++i) {
            if (i != rootIdx && i != leafIdx)
                others->push_back(CertDer(sk_X509_value(certs, i)));
        }
    }
    // When every certificate is self-signed there is no leaf, and the empty text is returned.
    return leafIdx >= 0 ? CertDer(sk_X509_value(certs, leafIdx)) : std::string();
}

void ChangeEndian(unsigned char* buf, int len)
{
    if (buf == nullptr)
        return;
    // Reverses len bytes in place; a len of 1 or less changes nothing.
    for (int lo = 0, hi = len - 1; lo < hi; ++lo, --hi) {
        unsigned char t = buf[lo];
        buf[lo] = buf[hi];
        buf[hi] = t;
    }
}
