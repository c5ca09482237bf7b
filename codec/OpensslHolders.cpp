/*
 * Thin holders over OpenSSL certificates, names, integers, keys, PKCS#7 messages and signer infos.
 * A signed message is built in this order: set_type, then set_sign_content or set_detached, then
 * add_certificate, then a CPKCS7_SIGNER_INFO filled by its setters and handed over with
 * add_signer; toDER then writes it. Verify reads the first signer info and checks its encrypted
 * digest through CX509::HashVerify, which wraps the certificate's public key in a CEVP_PKEY.
 * Enveloping runs set_type, then set_cipher, then add_recipient for each certificate, and finally
 * set_data. The helpers ToDer, OctetBytes and InnerContent are shared by these steps.
 */
#include "OpensslHolders.h"

#include <algorithm>
#include <climits>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include "fp7.h"

namespace Openssl {

namespace {

// Two-pass DER: measure, then write into a string of that size.
template <typename T>
std::string ToDer(T* obj, int (*i2d)(const T*, unsigned char**))
{
    // A null object gives the empty text, and so does any encoding length of zero or less.
    if (obj == nullptr)
        return std::string();
    // The first call has no output pointer and only measures; the second call writes the bytes and
    // moves p past them.
    int len = i2d(obj, nullptr);
    if (len <= 0)
        return std::string();
    std::string out(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    len = i2d(obj, &p);
    if (len <= 0)
        return std::string();
    // Trims the text to the count the writing pass reported, in case that is less than the
    // measured size.
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string OctetBytes(const ASN1_OCTET_STRING* os)
{
    // No string and an empty string both give the empty text, so callers cannot tell the two
    // apart.
    if (os == nullptr || ASN1_STRING_length(os) <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)),
                       static_cast<size_t>(ASN1_STRING_length(os)));
}

// The inner content of a signed message, or null when there is none.
PKCS7* InnerContent(PKCS7* p7)
{
    // Only a message of type pkcs7-signed with a SignedData body has inner content; the returned
    // pointer stays owned by p7.
    if (p7 == nullptr || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || p7->d.sign == nullptr)
        return nullptr;
    return p7->d.sign->contents;
}

}  // namespace

// ---------------------------------------------------------------- CX509

CX509::CX509() : m_x509(X509_new()) {}

// Attach starts from the member's null default, so a null p leaves the holder empty.
CX509::CX509(x509_st* p, bool own)
{
    Attach(p, own);
}

void CX509::Destory()
{
    if (m_x509 != nullptr)
        X509_free(m_x509);
    m_x509 = nullptr;
}

void CX509::Attach(x509_st* p, bool own)
{
    // With own false the holder keeps an X509_dup copy and the caller keeps p. Any pointer held
    // before is overwritten, not released.
    if (p == nullptr)
        m_x509 = nullptr;
    else
        m_x509 = own ? p : X509_dup(p);
}

x509_st* CX509::Detach()
{
    // After Detach the caller owns the pointer, and a later Destory on this holder does nothing.
    x509_st* p = m_x509;
    m_x509 = nullptr;
    return p;
}

CX509Name CX509::get_subject() const
{
    // The subject is duplicated into the returned name holder, which releases that copy when it
    // goes away. Without a certificate the name is null.
    if (m_x509 == nullptr)
        return CX509Name(nullptr, true);
    return CX509Name(X509_get_subject_name(m_x509), false);
}

CX509Name CX509::get_issuer() const
{
    if (m_x509 == nullptr)
        return CX509Name(nullptr, true);
    return CX509Name(X509_get_issuer_name(m_x509), false);
}

CInteger CX509::get_serialNumber() const
{
    // The serial is not copied, so the view is valid only while this certificate lives.
    if (m_x509 == nullptr)
        return CInteger(nullptr);
    return CInteger(X509_get_serialNumber(m_x509));
}

bool CX509::HashVerify(int nid, const std::string& sig, const std::string& data) const
{
    if (m_x509 == nullptr)
        return false;
    // X509_get_pubkey hands out a key reference of its own, which the CEVP_PKEY holder releases
    // when this call ends. A null key makes HashVerify return false.
    CEVP_PKEY key(X509_get_pubkey(m_x509));
    return key.HashVerify(nid, sig, data);
}

CX509 CX509::FromDER(const unsigned char* der, long len)
{
    // A null pointer or a non-positive length gives an empty holder without calling the parser.
    if (der == nullptr || len <= 0)
        return CX509(nullptr, true);
    const unsigned char* p = der;
    // d2i_X509 gives null on bytes that are not a certificate, so the holder then holds null. The
    // caller must call Destory on a good result later.
    return CX509(d2i_X509(nullptr, &p, len), true);
}

std::string CX509::toDER() const
{
    return ToDer<X509>(m_x509, i2d_X509);
}

// ------------------------------------------------------------ CX509Name

CX509Name::CX509Name(X509_name_st* p, bool own)
{
    Attach(p, own);
}

void CX509Name::Destory()
{
    if (m_name != nullptr)
        X509_NAME_free(m_name);
    m_name = nullptr;
}

void CX509Name::Attach(X509_name_st* p, bool own)
{
    if (p == nullptr)
        m_name = nullptr;
    else
        m_name = own ? p : X509_NAME_dup(p);
}

X509_name_st* CX509Name::Detach()
{
    X509_name_st* p = m_name;
    m_name = nullptr;
    return p;
}

CX509Name& CX509Name::operator=(CX509Name&& other) noexcept
{
    // Self-assignment is skipped; otherwise the name would be released and then taken over.
    if (this != &other) {
        Destory();
        m_name = other.m_name;
        other.m_name = nullptr;
    }
    return *this;
}

std::map<std::string, std::string> CX509Name::toMap()
{
    std::map<std::string, std::string> out;
    if (m_name == nullptr)
        return out;
    int count = X509_NAME_entry_count(m_name);
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(m_name, i);
        if (e == nullptr)
            continue;
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates a zero-terminated copy and returns its length, or a
        // negative value on failure.
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n < 0 || utf8 == nullptr) {
            // A value that has no UTF-8 form is left out; the rest go on.
            OPENSSL_free(utf8);
            continue;
        }
        const char* sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
        // An attribute without a short name is filed under "UNDEF", so several such attributes
        // collapse into one key.
        out[sn != nullptr ? sn : "UNDEF"] = reinterpret_cast<const char*>(utf8);
        OPENSSL_free(utf8);
    }
    return out;
}

// ------------------------------------------------------------- CInteger

std::string CInteger::toString(bool hex) const
{
    if (m_int == nullptr)
        return std::string();
    // Converting through a BIGNUM handles integers of any length. For example, serial bytes 01 00
    // give "0100" in hex and "256" in decimal.
    BIGNUM* bn = ASN1_INTEGER_to_BN(m_int, nullptr);
    if (bn == nullptr)
        return std::string();
    char* text = hex ? BN_bn2hex(bn) : BN_bn2dec(bn);
    std::string out = text != nullptr ? text : "";
    OPENSSL_free(text);
    BN_free(bn);
    return out;
}

// ------------------------------------------------------------ CEVP_PKEY

CEVP_PKEY::CEVP_PKEY(evp_pkey_st* key) : m_key(key)
{
    // The context is made only for a non-null key. HashVerify builds its own digest context
    // instead.
    if (m_key != nullptr)
        m_ctx = EVP_PKEY_CTX_new(m_key, nullptr);
}

CEVP_PKEY::~CEVP_PKEY()
{
    // The context refers to the key, so it is released first.
    if (m_ctx != nullptr)
        EVP_PKEY_CTX_free(m_ctx);
    if (m_key != nullptr)
        EVP_PKEY_free(m_key);
}

bool CEVP_PKEY::HashVerify(int nid, const std::string& sig, const std::string& data) const
{
    if (m_key == nullptr)
        return false;
    const EVP_MD* md = nullptr;
    switch (nid) {
    case NID_sha1:
        md = EVP_sha1();
        break;
    case NID_md4:
        md = EVP_md4();
        break;
    case NID_md5:
        md = EVP_md5();
        break;
    case NID_sha256:
    case NID_sha256WithRSAEncryption:
        // The service signs with SHA-256 too (a flags choice, the request
        // default); a PKCS#7 made on the RSA road of a key device may name
        // the signature algorithm in place of the digest.
        md = EVP_sha256();
        break;
    default:
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return false;
    int rc = 0;
    // Each step must return a positive value. A failed init or update leaves rc at 0, and the
    // final check returns 1 only for a matching signature, so only rc > 0 counts as verified.
    if (EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, m_key) > 0 &&
        EVP_DigestUpdate(ctx, data.data(), data.size()) > 0)
        rc = EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(sig.data()),
                                   sig.size());
    EVP_MD_CTX_free(ctx);
    return rc > 0;
}

// --------------------------------------------------------------- CPKCS7

CPKCS7::CPKCS7() : m_p7(PKCS7_new()) {}

CPKCS7::CPKCS7(pkcs7_st* p, bool own)
{
    Attach(p, own);
}

CPKCS7::~CPKCS7()
{
    // Unlike CX509, this holder releases its message when it goes away.
    Destory();
}

void CPKCS7::Destory()
{
    if (m_p7 != nullptr)
        PKCS7_free(m_p7);
    m_p7 = nullptr;
}

void CPKCS7::Attach(pkcs7_st* p, bool own)
{
    if (p == nullptr)
        m_p7 = nullptr;
    else
        m_p7 = own ? p : PKCS7_dup(p);
}

pkcs7_st* CPKCS7::Detach()
{
    pkcs7_st* p = m_p7;
    m_p7 = nullptr;
    return p;
}

int CPKCS7::type() const
{
    // A message without a type, as the default constructor makes, reports NID_undef.
    if (m_p7 == nullptr || m_p7->type == nullptr)
        return NID_undef;
    return OBJ_obj2nid(m_p7->type);
}

int CPKCS7::set_type(int nid)
{
    if (m_p7 == nullptr)
        return 0;
    int rc = PKCS7_set_type(m_p7, nid);
    // A new signed body holds inner content without a type. That content is
    // written as the object 0.0 (06 01 00), so a detached message carries the
    // contentInfo 30 03 06 01 00; OpenSSL's own undefined object has no
    // encoding, so the inner content gets a 0.0 object of its own.
    PKCS7* inner = rc > 0 ? InnerContent(m_p7) : nullptr;
    if (inner != nullptr && (inner->type == nullptr || OBJ_length(inner->type) == 0)) {
        ASN1_OBJECT* zero = OBJ_txt2obj("0.0", 1);
        if (zero != nullptr) {
            ASN1_OBJECT_free(inner->type);
            inner->type = zero;
        }
    }
    return rc;
}

bool CPKCS7::detached() const
{
    if (m_p7 == nullptr)
        return false;
    // PKCS7_ctrl reports the detached flag only for signed messages; other types give 0 here.
    return PKCS7_ctrl(m_p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr) != 0;
}

int CPKCS7::set_detached()
{
    if (m_p7 == nullptr)
        return 0;
    return static_cast<int>(PKCS7_ctrl(m_p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr));
}

std::string CPKCS7::sign_content() const
{
    PKCS7* inner = InnerContent(m_p7);
    if (inner == nullptr || detached() || OBJ_obj2nid(inner->type) != NID_pkcs7_data)
        return std::string();
    return OctetBytes(inner->d.data);
}

int CPKCS7::set_sign_content(const std::string& bytes)
{
    // Empty content leaves the inner content untouched and only marks the message detached. The 1
    // is returned whatever set_detached gives.
    if (bytes.empty()) {
        set_detached();
        return 1;
    }
    // Only a signed message has inner content to fill.
    if (InnerContent(m_p7) == nullptr || !PKCS7_content_new(m_p7, NID_pkcs7_data))
        return 0;
    // PKCS7_content_new has put a fresh data object in place of the inner content, so it is looked
    // up again.
    PKCS7* inner = m_p7->d.sign->contents;
    // Octet strings take an int length, so longer content is refused with 0.
    if (inner == nullptr || inner->d.data == nullptr || bytes.size() > INT_MAX)
        return 0;
    return ASN1_OCTET_STRING_set(inner->d.data, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
}

int CPKCS7::add_certificate(const CX509& cert)
{
    if (m_p7 == nullptr || static_cast<X509*>(cert) == nullptr)
        return 0;
    // PKCS7_add_certificate takes a reference of its own, so the caller still releases cert.
    return PKCS7_add_certificate(m_p7, cert);
}

int CPKCS7::add_signer(CPKCS7_SIGNER_INFO& si)
{
    // The info is detached before any check, so the holder is empty after this call whatever
    // happens. The info is either taken by the message or released here.
    PKCS7_SIGNER_INFO* p = si.Detach();
    if (p == nullptr)
        return 0;
    if (m_p7 == nullptr) {
        PKCS7_SIGNER_INFO_free(p);
        return 0;
    }
    int rc = PKCS7_add_signer(m_p7, p);
    if (rc <= 0)
        PKCS7_SIGNER_INFO_free(p);  // not taken over
    return rc;
}

bool CPKCS7::Verify(const std::string* content) const
{
    // type() checks m_p7 for null before it is dereferenced here.
    if (type() != NID_pkcs7_signed || m_p7->d.sign == nullptr)
        return false;
    STACK_OF(X509)* certs = m_p7->d.sign->cert;
    if (certs == nullptr || sk_X509_num(certs) <= 0)
        return false;

    std::string signedBytes;
    // A detached message is checked against the caller's content, or against empty bytes if none
    // was given. Otherwise the message's own data content is used and the caller's content is
    // ignored.
    if (detached()) {
        if (content != nullptr)
            signedBytes = *content;
    } else {
        signedBytes = sign_content();
    }

    // These defaults stay when there is no version-1 signer info: SHA-1 and an empty signature.
    int nid = NID_sha1;
    std::string sig;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(m_p7);
    if (infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
        // Only the first signer info is read.
        if (si != nullptr && ASN1_INTEGER_get(si->version) == 1) {
            sig = OctetBytes(si->enc_digest);
            if (si->digest_alg != nullptr)
                nid = OBJ_obj2nid(si->digest_alg->algorithm);
        }
    }

    // This holder keeps a duplicate of the first certificate. CX509 releases nothing by itself, so
    // the copy is freed with Destory after the check.
    CX509 signer(sk_X509_value(certs, 0), false);
    bool ok = signer.HashVerify(nid, sig, signedBytes);
    signer.Destory();
    return ok;
}

std::string CPKCS7::toDER() const
{
    return ToDer<PKCS7>(m_p7, i2d_PKCS7);
}

CPKCS7 CPKCS7::FromDER(const unsigned char* der, long len)
{
    if (der == nullptr || len <= 0)
        return CPKCS7(nullptr, true);
    const unsigned char* p = der;
    return CPKCS7(d2i_PKCS7(nullptr, &p, len), true);
}

int CPKCS7::set_cipher(const evp_cipher_st* cipher)
{
    if (m_p7 == nullptr || cipher == nullptr)
        return 0;
    return PKCS7_set_cipher(m_p7, cipher);
}

int CPKCS7::add_recipient(const CX509& cert)
{
    if (m_p7 == nullptr || static_cast<X509*>(cert) == nullptr)
        return 0;
    // PKCS7_add_recipient returns the new recipient info pointer, which is folded here into 1 or
    // 0.
    return PKCS7_add_recipient(m_p7, cert) != nullptr ? 1 : 0;
}

void CPKCS7::set_data(const std::string& bytes)
{
    if (m_p7 == nullptr)
        return;
    // PKCS7_dataInit returns a chain that encrypts for the message's cipher and recipients, and
    // PKCS7_dataFinal stores the result in the message. set_cipher and add_recipient must
    // therefore come first.
    BIO* bio = PKCS7_dataInit(m_p7, nullptr);
    if (bio == nullptr)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        // BIO_write takes an int length: write in pieces that fit.
        const size_t piece = std::min<size_t>(bytes.size() - done, INT_MAX);
        int n = BIO_write(bio, bytes.data() + done, static_cast<int>(piece));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    (void)BIO_flush(bio);
    PKCS7_dataFinal(m_p7, bio);
    BIO_free_all(bio);
}

// --------------------------------------------------- CPKCS7_SIGNER_INFO

CPKCS7_SIGNER_INFO::CPKCS7_SIGNER_INFO() : m_si(PKCS7_SIGNER_INFO_new())
{
    // Version 1 is what CPKCS7::Verify requires of a signer info before it reads the signature.
    if (m_si != nullptr)
        ASN1_INTEGER_set(m_si->version, 1);
}

CPKCS7_SIGNER_INFO::~CPKCS7_SIGNER_INFO()
{
    if (m_si != nullptr)
        PKCS7_SIGNER_INFO_free(m_si);
}

PKCS7_SIGNER_INFO* CPKCS7_SIGNER_INFO::Detach()
{
    PKCS7_SIGNER_INFO* p = m_si;
    m_si = nullptr;
    return p;
}

namespace {

// nid may be one of the SM fixed ids; the id layer resolves those to the SM
// objects and hands every other number to OpenSSL.
int SetAlgorithm(X509_ALGOR* alg, int nid)
{
    // SM2_OBJ_nid2obj gives null for an unknown id; the algorithm is then left unchanged and 0 is
    // returned.
    ASN1_OBJECT* obj = SM2_OBJ_nid2obj(nid);
    if (alg == nullptr || obj == nullptr)
        return 0;
    // The parameters are written as an ASN.1 NULL.
    return X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr);
}

}  // namespace

int CPKCS7_SIGNER_INFO::set_digest_alg(int nid)
{
    return m_si != nullptr ? SetAlgorithm(m_si->digest_alg, nid) : 0;
}

int CPKCS7_SIGNER_INFO::set_digest_enc_alg(int nid)
{
    return m_si != nullptr ? SetAlgorithm(m_si->digest_enc_alg, nid) : 0;
}

int CPKCS7_SIGNER_INFO::set_enc_digest(const std::string& sig)
{
    if (m_si == nullptr || sig.size() > INT_MAX)
        return 0;
    return ASN1_OCTET_STRING_set(m_si->enc_digest, reinterpret_cast<const unsigned char*>(sig.data()),
                                 static_cast<int>(sig.size()));
}

int CPKCS7_SIGNER_INFO::set_issuer_and_serial(const CX509& cert)
{
    if (m_si == nullptr)
        return 0;
    // The issuer holder is scoped so that its duplicate name is released right after X509_NAME_set
    // has copied it.
    int rc;
    {
        CX509Name issuer = cert.get_issuer();
        rc = X509_NAME_set(&m_si->issuer_and_serial->issuer, issuer);
    }
    // The serial is replaced only for a real certificate. rc still comes from the name step alone.
    if (static_cast<X509*>(cert) != nullptr) {
        ASN1_INTEGER_free(m_si->issuer_and_serial->serial);
        m_si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get_serialNumber(cert));
    }
    return rc;
}

}  // namespace Openssl

// -------------------------------------------------- COpensslCertificate

void COpensslCertificate::FromDER(const std::string& der)
{
    // The new certificate is parsed before the held one is released, and it is then adopted
    // without a copy.
    Openssl::CX509 parsed = Openssl::CX509::FromDER(
        reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    Destory();
    Attach(parsed.Detach(), true);
}
