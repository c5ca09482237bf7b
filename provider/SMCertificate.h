#pragma once

// A certificate together with the device key that belongs to it: bound
// either to a container of an SKF device (through its CSKFProvider) or to a
// certificate object of a PKCS#11 token. CCertificate signs, verifies,
// encrypts and decrypts with truth values; SMCertificate, which the providers
// create and the certificate commands use, turns them into result codes and
// passes the text to be signed through the process-wide code page.
//
// The signing flags word (unsigned 32 bits), as the page sends it:
//   bits 0-3   hash selector
//   bits 4-7   form: 0x00 attached PKCS#7, 0x10 detached PKCS#7, 0x20 raw
//   0x2000     SKF SM2 Signex, 0x4000 WDC1, 0x8000 TDR, 0x10000 FT variant

#include <map>
#include <string>

#include "CertInfo.h"
#include "OpensslHolders.h"

class CSKFProvider;
namespace velmora {
namespace crypto {
namespace pkcs11 {
class Cert;
}
}  // namespace crypto
}  // namespace velmora

class CCertificate {
public:
    explicit CCertificate(bool bSign);
    ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    int InitializeWith(velmora::crypto::pkcs11::Cert* cert);
    int InitializeWith(CSKFProvider* skf, std::string container);
    void Uninitialize();
    bool valid();

    int InitSKF(int eHash);
    int InitSKF();

    std::string toDer();
    std::string toString();
    bool isgmcert();
    std::map<std::string, std::string> subject();
    std::map<std::string, std::string> issuer();
    bool GetInfo(_CERTIFICATE_INFO_* info, int certid);

    bool encrypt(const std::string& plain, unsigned int type, std::string& out);
    bool decrypt(const std::string& cipher, unsigned int type, std::string& out);
    bool sign(const std::string& data, unsigned int flags, std::string& out);
    bool verify(const std::string& data, const std::string& signature, unsigned int flags);

    // Fields, in order.
    CSKFProvider* m_skf = nullptr;                    // not owned
    std::string m_container;                          // container name on the SKF device
    bool m_bskf = false;                              // provider initialised for this certificate
    bool m_bSign;                                     // signing (true) or encryption certificate
    velmora::crypto::pkcs11::Cert* m_p11Cert = nullptr;  // not owned
    COpensslCertificate m_certificate;                // released only by Uninitialize
};

class SMCertificate : public CCertificate {
public:
    explicit SMCertificate(bool bSign);

    int InitialzeSKF(CSKFProvider* skf, const std::string& container);
    int initFromCertObj(velmora::crypto::pkcs11::Cert* cert);

    // 1 when info was filled, 0 when not (info untouched).
    int getCertInfo(_CERTIFICATE_INFO_& info, int certid);
    // 0, or -2 for empty data or a failed signature.
    int sign(std::string& data, int flags, std::string& out);
    // 0 when the signature verifies, 3 when not.
    int verify(std::string& signature, int flags, std::string data);
    // 0, or 4 / 5.
    int encrypt(std::string& plain, std::string& out, int type);
    int decrypt(std::string& cipher, std::string& out, int type);
    bool remove();

    CSKFProvider* m_ownSkf = nullptr;
    std::string m_ownContainer;
    bool m_ownSign;
};
