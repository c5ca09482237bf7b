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
//
// What a certificate signs with is what was listed and selected: the object
// keeps the certificate it was listed as (the bytes the listing read, never
// a later read), and every operation with its key (signing, decryption,
// encryption, a token's export) first reads the certificate the device holds
// for it now and goes on only when it is byte for byte that one. A token or
// store that holds another certificate under the same names by then is not
// used. A token's key (and whether it is SM2 or RSA) is chosen from the
// certificate listed, not from what the token answers later. An encryption
// certificate of a container, which signs with the container's signing key
// but in the WDC1 variants, also keeps the signing certificate the container
// held when it was listed, and signs only while the container holds that
// one, before and after the signature.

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

    // A token's certificate object, listed as listedDer (the bytes the
    // listing read from it).
    int InitializeWith(velmora::crypto::pkcs11::Cert* cert, const std::string& listedDer);
    int InitializeWith(CSKFProvider* skf, std::string container);
    // The same, for the container of that name in the named device and
    // application (empty: wherever the library lists it first).
    // listedSigningDer: for an encryption certificate, the container's
    // signing certificate when it was listed.
    int InitializeWith(CSKFProvider* skf, std::string container, std::string devName,
                       std::string appName, std::string listedDer = std::string(),
                       std::string listedSigningDer = std::string());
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
    // True when the device holds, for this certificate, the very certificate
    // it was listed as (an SKF container's certificate of this object's
    // kind, a token object's value): read now and compared byte for byte.
    // Otherwise false and one trace line naming the container (or token
    // object) whose certificate changed since selection. An object bound
    // without a listing takes the first certificate it reads as its own.
    bool UnchangedSinceSelection();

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

    // Token certificates only, and only while UnchangedSinceSelection.
    bool encrypt(const std::string& plain, unsigned int type, std::string& out);
    bool decrypt(const std::string& cipher, unsigned int type, std::string& out);
    // Before anything reaches the device, the hash selector must suit the
    // key of the certificate selected: an SM2 key signs with selector 5 (SM2
    // with SM3) only, an RSA key with any other. A mismatch is false with a
    // trace line naming the key type and the flags, and no device call.
    // Then the certificate must be UnchangedSinceSelection.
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
    std::string m_listedDer;                          // the certificate listed and selected, DER
    std::string m_listedSigningDer;  // an encryption certificate's container's signing one, DER

private:
    // OpenOwnContainer, and the container's signing certificate when it was
    // read in doing so (else empty).
    bool OpenOwnContainer(std::string& signingRead);
    // Whether der, the certificate read now for this object, is the one
    // listed; traces when it is not.
    bool SameAsSelected(const std::string& der);
    // The same against listed, which an object bound without a listing
    // takes der as.
    bool SameAsSelected(const std::string& der, std::string& listed);
    // For an encryption certificate: whether the container's signing
    // certificate is still the one it held at the listing (read now).
    bool SigningCertificateUnchanged();
};

class SMCertificate : public CCertificate {
public:
    explicit SMCertificate(bool bSign);

    // listedDer: the certificate the listing found in the container (its
    // signing certificate, or its encryption one for an encryption
    // certificate); listedSigningDer: for an encryption certificate, the
    // container's signing certificate at the listing.
    int InitialzeSKF(CSKFProvider* skf, const std::string& container,
                     const std::string& devName = std::string(),
                     const std::string& appName = std::string(),
                     const std::string& listedDer = std::string(),
                     const std::string& listedSigningDer = std::string());
    // listedDer: the certificate's bytes as the listing read them.
    int initFromCertObj(velmora::crypto::pkcs11::Cert* cert, const std::string& listedDer);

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
