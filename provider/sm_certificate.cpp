// SMCertificate: the certificate object the providers hand out, with result
// codes instead of truth values and the code page applied to signed text.

#include "SMCertificate.h"

#include "CodePage.h"

// Wraps CCertificate for the providers and turns its true/false results into integer codes: 0 on
// success, then -2 for sign, 3 for verify, 4 for encrypt and 5 for decrypt failures, while
// getCertInfo returns 1 or 0. An object is set up by InitialzeSKF over an SKF container or by
// initFromCertObj over a PKCS#11 object. Both hand the DER read at listing time to InitializeWith.
// Signing first passes the text through CodePage::GetTranslate.
SMCertificate::SMCertificate(bool bSign) : CCertificate(bSign), m_ownSign(bSign) {}

int SMCertificate::InitialzeSKF(CSKFProvider* skf, const std::string& container,
                                const std::string& devName, const std::string& appName,
                                const std::string& listedDer, const std::string& listedSigningDer)
{
    m_ownSkf = skf;
    m_ownContainer = container;
    InitializeWith(skf, container, devName, appName, listedDer, listedSigningDer);
    return 0;
}

int SMCertificate::initFromCertObj(velmora::crypto::pkcs11::Cert* cert, const std::string& listedDer)
{
    // A null object leaves the certificate uninitialised and returns -2.
    if (cert == nullptr)
        return -2;
    InitializeWith(cert, listedDer);
    return 0;
}

int SMCertificate::getCertInfo(_CERTIFICATE_INFO_& info, int certid)
{
    _CERTIFICATE_INFO_ read;
    // On failure the caller's info is left untouched.
    if (!GetInfo(&read, certid))
        return 0;
    info.subject = read.subject;
    info.sn = read.sn;
    info.cn = read.cn;
    info.c = read.c;
    info.e = read.e;
    info.o = read.o;
    info.ou = read.ou;
    // pub comes from toString(), not from the fields GetInfo read.
    info.pub = toString();
    return 1;
}

int SMCertificate::sign(std::string& data, int flags, std::string& out)
{
    // Empty input is refused before any translation or device call.
    if (data.empty())
        return -2;
    const std::string text = CodePage::GetTranslate(data);
    return CCertificate::sign(text, static_cast<unsigned int>(flags), out) ? 0 : -2;
}

int SMCertificate::verify(std::string& signature, int flags, std::string data)
{
    // CCertificate::verify takes the data before the signature, the reverse of this method's
    // parameter order.
    return CCertificate::verify(data, signature, static_cast<unsigned int>(flags)) ? 0 : 3;
}

int SMCertificate::encrypt(std::string& plain, std::string& out, int type)
{
    return CCertificate::encrypt(plain, static_cast<unsigned int>(type), out) ? 0 : 4;
}

int SMCertificate::decrypt(std::string& cipher, std::string& out, int type)
{
    return CCertificate::decrypt(cipher, static_cast<unsigned int>(type), out) ? 0 : 5;
}

bool SMCertificate::remove()
{
    return false;
}
