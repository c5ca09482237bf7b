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
//
// An SKF certificate shares its provider's one open container with every
// other certificate of that device object. Before each operation that reads
// the device (sign, verify, details, export) it makes that container its own
// (OpenOwnContainer): by container name, and by device and application name
// when it knows them, so that two devices holding containers of one name
// each sign as themselves.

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
    // The same, for the container of that name in the named device and
    // application (empty: wherever the library lists it first).
    int InitializeWith(CSKFProvider* skf, std::string container, std::string devName,
                       std::string appName);
    void Uninitialize();
    bool valid();

    // Make the provider's open container this certificate's and read its
    // signing certificate into m_certificate again: 0, -1 when the
    // container does not open, -2 without a provider. The container is
    // chosen by name, whatever the hash code.
    int InitSKF(int eHash);
    int InitSKF();
    // True when the provider's open container is this certificate's, opened
    // now when another one (or none) was open.
    bool OpenOwnContainer();

    std::string toDer();
    std::string toString();
    bool isgmcert();
    std::map<std::string, std::string> subject();
    std::map<std::string, std::string> issuer();
    // sn, cn, c, e, o, ou from the certificate (names as UTF-8; an SKF
    // container without a signing certificate gives its encryption one).
    // False, info untouched, when no certificate can be read; certid plays
    // no part.
    bool GetInfo(_CERTIFICATE_INFO_* info, int certid);

    bool encrypt(const std::string& plain, unsigned int type, std::string& out);
    bool decrypt(const std::string& cipher, unsigned int type, std::string& out);
    // True only with a signature in out: the device's for the raw form, else
    // a PKCS#7 or SM2 PKCS#7 message around it that carries the certificate
    // of the key that signed (the signing certificate, or this certificate
    // for the WDC1 variants, which sign with its own key pair). The device's
    // signature value (the one inside the text form of the TDR and FT
    // variants included) must verify under that certificate over data with
    // the digest asked for, as a verification checks it; one that does not
    // is refused: false, out empty and a trace line naming device, variant
    // and form.
    bool sign(const std::string& data, unsigned int flags, std::string& out);
    // False also for a certificate bound to nothing.
    bool verify(const std::string& data, const std::string& signature, unsigned int flags);

    // Fields, in order.
    CSKFProvider* m_skf = nullptr;                    // not owned
    std::string m_container;                          // container name on the SKF device
    std::string m_devName;                            // its device, empty when not known
    std::string m_appName;                            // its application, empty when not known
    bool m_bskf = false;                              // m_certificate read from the container
    bool m_bSign;                                     // signing (true) or encryption certificate
    velmora::crypto::pkcs11::Cert* m_p11Cert = nullptr;  // not owned
    COpensslCertificate m_certificate;                // released only by Uninitialize
};

class SMCertificate : public CCertificate {
public:
    explicit SMCertificate(bool bSign);

    int InitialzeSKF(CSKFProvider* skf, const std::string& container,
                     const std::string& devName = std::string(),
                     const std::string& appName = std::string());
    int initFromCertObj(velmora::crypto::pkcs11::Cert* cert);

    // 1 when info was filled, 0 when not (info untouched).
    int getCertInfo(_CERTIFICATE_INFO_& info, int certid);
    // 0 with a signature in out, or -2 for empty data or a failed
    // signature. A device that reports success without signature bytes, or
    // with a signature that does not verify under the signer's
    // certificate, has failed. A signature in a PKCS#7 form is reported only when the message
    // was built around the certificate whose key signed.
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

// The name of the signature form that a signing flags word asks for, as the
// traces give it: "attached PKCS#7", "detached PKCS#7" or "raw".
const char* FormName(unsigned int flags);
