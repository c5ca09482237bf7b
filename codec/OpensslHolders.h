#pragma once

// Holders of one OpenSSL object each. Ownership is decided where a pointer is
// taken: a (pointer, own) constructor or Attach adopts the pointer when own
// is true and keeps a private duplicate otherwise; Detach hands the pointer
// out and forgets it; Destory releases it.
//
// Certificates are the exception to "the destructor releases": CX509 and
// COpensslCertificate release nothing when they go away, the owner calls
// Destory. That lets a certificate object keep its certificate in a plain
// member that is copied around freely. CInteger is a view and never releases.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <map>
#include <string>

namespace Openssl {

class CX509Name;
class CInteger;

class CX509 {
public:
    CX509();  // a new, empty certificate object (never null)
    CX509(x509_st* p, bool own);
    ~CX509() {}

    void Destory();
    void Attach(x509_st* p, bool own);  // overwrites without releasing
    x509_st* Detach();

    operator x509_st*() const { return m_x509; }

    CX509Name get_subject() const;
    CX509Name get_issuer() const;
    CInteger get_serialNumber() const;

    // Checks sig over data with the certificate's public key; see
    // CEVP_PKEY::HashVerify for the digests that are known.
    bool HashVerify(int nid, const std::string& sig, const std::string& data) const;

    static CX509 FromDER(const unsigned char* der, long len);
    std::string toDER() const;

protected:
    x509_st* m_x509 = nullptr;
};

class CX509Name {
public:
    CX509Name(X509_name_st* p, bool own);
    CX509Name(CX509Name&& other) noexcept : m_name(other.m_name) { other.m_name = nullptr; }
    // Releases the name held so far and takes over other's.
    CX509Name& operator=(CX509Name&& other) noexcept;
    CX509Name(const CX509Name&) = delete;
    CX509Name& operator=(const CX509Name&) = delete;
    ~CX509Name() { Destory(); }

    void Destory();
    void Attach(X509_name_st* p, bool own);  // overwrites without releasing
    X509_name_st* Detach();

    operator X509_name_st*() const { return m_name; }

    // Attribute short name ("CN", "OU", "emailAddress", ...) to its UTF-8
    // value; a later entry of the same attribute overwrites an earlier one.
    std::map<std::string, std::string> toMap();

private:
    X509_name_st* m_name = nullptr;
};

// A view of an ASN.1 integer owned by somebody else (a certificate's serial).
class CInteger {
public:
    explicit CInteger(asn1_string_st* p) : m_int(p) {}
    operator asn1_string_st*() const { return m_int; }

    // hex: upper-case digits, two per byte, no leading zero bytes, "0" for
    // zero, '-' for a negative value; otherwise decimal. Empty for no integer.
    std::string toString(bool hex) const;

private:
    asn1_string_st* m_int;
};

class CEVP_PKEY {
public:
    explicit CEVP_PKEY(evp_pkey_st* key);  // adopts key
    CEVP_PKEY(const CEVP_PKEY&) = delete;
    CEVP_PKEY& operator=(const CEVP_PKEY&) = delete;
    ~CEVP_PKEY();

    // True when sig is a valid signature over data under the digest named by
    // nid: SHA-1 (64), MD4 (257), MD5 (4), SHA-256 (672, and 668, the
    // sha256WithRSAEncryption object). Any other nid gives false.
    bool HashVerify(int nid, const std::string& sig, const std::string& data) const;

private:
    evp_pkey_st* m_key = nullptr;
    EVP_PKEY_CTX* m_ctx = nullptr;
};

class CPKCS7_SIGNER_INFO;

class CPKCS7 {
public:
    CPKCS7();  // a new message without a type
    CPKCS7(pkcs7_st* p, bool own);
    CPKCS7(CPKCS7&& other) noexcept : m_p7(other.m_p7) { other.m_p7 = nullptr; }
    CPKCS7(const CPKCS7&) = delete;
    CPKCS7& operator=(const CPKCS7&) = delete;
    ~CPKCS7();

    void Destory();
    void Attach(pkcs7_st* p, bool own);  // overwrites without releasing
    pkcs7_st* Detach();

    operator pkcs7_st*() const { return m_p7; }

    int type() const;
    int set_type(int nid);
    bool detached() const;
    int set_detached();
    std::string sign_content() const;
    int set_sign_content(const std::string& bytes);
    int add_certificate(const CX509& cert);
    int add_signer(CPKCS7_SIGNER_INFO& si);  // the message takes the signer over

    // Signature check of a signed message against its first certificate; the
    // caller's content counts only for a detached message.
    bool Verify(const std::string* content) const;

    std::string toDER() const;
    static CPKCS7 FromDER(const unsigned char* der, long len);

    // Enveloping
    int set_cipher(const evp_cipher_st* cipher);
    int add_recipient(const CX509& cert);
    void set_data(const std::string& bytes);

private:
    pkcs7_st* m_p7 = nullptr;
};

class CPKCS7_SIGNER_INFO {
public:
    CPKCS7_SIGNER_INFO();  // version 1
    CPKCS7_SIGNER_INFO(const CPKCS7_SIGNER_INFO&) = delete;
    CPKCS7_SIGNER_INFO& operator=(const CPKCS7_SIGNER_INFO&) = delete;
    ~CPKCS7_SIGNER_INFO();

    PKCS7_SIGNER_INFO* Detach();

    int set_digest_alg(int nid);
    int set_digest_enc_alg(int nid);
    int set_enc_digest(const std::string& sig);
    int set_issuer_and_serial(const CX509& cert);

private:
    PKCS7_SIGNER_INFO* m_si = nullptr;
};

}  // namespace Openssl

// The certificate a certificate object keeps as a member. Like CX509 it
// releases nothing when it goes away; its owner calls Destory.
class COpensslCertificate : public Openssl::CX509 {
public:
    COpensslCertificate() = default;  // a new, empty certificate object
    ~COpensslCertificate() {}

    // CX509's FromDER(der, len) stays reachable beside the one below.
    using Openssl::CX509::FromDER;

    // Replaces the held certificate (released first) with the one parsed
    // from der; holds null when der is not a certificate.
    void FromDER(const std::string& der);
};
