// CCertificate: binding to an SKF container or a token certificate object,
// the certificate's bytes and details, encryption and decryption.

#include "SMCertificate.h"

#include <cstdio>

#include "Codec.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "cert_fields.h"

CCertificate::CCertificate(bool bSign) : m_bSign(bSign) {}

CCertificate::~CCertificate()
{
    Uninitialize();
}

int CCertificate::InitializeWith(velmora::crypto::pkcs11::Cert* cert, const std::string& listedDer)
{
    m_p11Cert = cert;
    m_listedDer = listedDer;
    m_certificate.FromDER(m_listedDer);
    return 0;
}

int CCertificate::InitializeWith(CSKFProvider* skf, std::string container)
{
    return InitializeWith(skf, container, std::string(), std::string());
}

int CCertificate::InitializeWith(CSKFProvider* skf, std::string container, std::string devName,
                                 std::string appName, std::string listedDer,
                                 std::string listedSigningDer)
{
    m_skf = skf;
    m_container = container;
    m_devName = devName;
    m_appName = appName;
    m_listedDer = listedDer;
    m_listedSigningDer = listedSigningDer;
    return 0;
}

void CCertificate::Uninitialize()
{
    m_certificate.Destory();
}

bool CCertificate::valid()
{
    return m_p11Cert != nullptr || m_skf != nullptr;
}

bool CCertificate::OpenOwnContainer()
{
    std::string read;
    return OpenOwnContainer(read);
}

bool CCertificate::OpenOwnContainer(std::string& signingRead)
{
    signingRead.clear();
    if (m_skf == nullptr)
        return false;
    const CSKFProvider& p = *m_skf;
    const bool open = p.hContainer != nullptr && p.m_containerName == m_container &&
                      (m_devName.empty() || p.m_devName == m_devName) &&
                      (m_appName.empty() || p.m_appName == m_appName);
    if (!open) {
        m_skf->UnInit();
        // A named container is the one that opens, whatever its type.
        ULONG code = m_skf->Init(m_devName, m_appName, m_container, "");
        if (code != SAR_OK || m_skf->hContainer == nullptr)
            return false;
    }
    if (!open || !m_bskf) {
        std::string der;
        if (m_skf->ExportCert(der, true) == SAR_OK)
            signingRead = der;
        m_certificate.FromDER(der);
        m_bskf = true;
    }
    return true;
}

bool CCertificate::UnchangedSinceSelection()
{
    std::string now;
    if (m_p11Cert != nullptr) {
        now = m_p11Cert->toDer();
    } else {
        std::string signingRead;
        if (!OpenOwnContainer(signingRead))
            return false;
        // The certificate of this object's kind: for an encryption
        // certificate its own, though other operations read the signing
        // one. A signing certificate the opening has just read serves.
        if (m_bSign && !signingRead.empty())
            now = signingRead;
        else if (m_skf->ExportCert(now, m_bSign) != SAR_OK)
            now.clear();
        if (!SameAsSelected(now)) {
            // What the opening read is not to be kept: read again next time.
            m_bskf = false;
            return false;
        }
        // The signing certificate held for checking signatures is the one
        // selected, whatever was read while another stood in the container.
        if (m_bSign && signingRead.empty())
            m_certificate.FromDER(now);
        return true;
    }
    return SameAsSelected(now);
}

bool CCertificate::SameAsSelected(const std::string& der)
{
    return SameAsSelected(der, m_listedDer);
}

bool CCertificate::SameAsSelected(const std::string& der, std::string& listed)
{
    if (listed.empty()) {
        // Bound without a listing: what it reads first is its own.
        listed = der;
        return !der.empty();
    }
    if (der == listed)
        return true;
    if (m_p11Cert != nullptr) {
        _CERTIFICATE_INFO_ listed;
        ReadCertFields(m_listedDer, listed);
        printf("PKCS#11 certificate \"%s\": its certificate changed since selection; not used\n",
               listed.cn.c_str());
    } else {
        const std::string& dev = !m_devName.empty() ? m_devName : m_skf->m_devName;
        printf("container \"%s\" on device \"%s\": its certificate changed since selection; not "
               "used\n",
               m_container.c_str(), dev.c_str());
    }
    return false;
}

int CCertificate::InitSKF(int)
{
    return InitSKF();
}

int CCertificate::InitSKF()
{
    if (m_skf == nullptr)
        return -2;
    m_bskf = false;  // read the certificate again
    return OpenOwnContainer() ? 0 : -1;
}

std::string CCertificate::toDer()
{
    std::string out;
    if (m_p11Cert != nullptr)
        return m_p11Cert->toDer();
    if (!OpenOwnContainer())
        return out;
    m_skf->ExportCert(out, m_bSign);
    return out;
}

std::string CCertificate::toString()
{
    if (m_p11Cert != nullptr)
        return Base64::encode64(m_p11Cert->toDer());
    if (!OpenOwnContainer())
        return std::string();
    // Always the container's signing certificate, whichever this one is.
    std::string der;
    if (m_skf->ExportCert(der, true) != SAR_OK)
        return std::string();
    return Base64::encode64(der);
}

bool CCertificate::isgmcert()
{
    std::string der = toDer();
    return ::isgmcert(der);
}

std::map<std::string, std::string> CCertificate::subject()
{
    return m_certificate.get_subject().toMap();
}

std::map<std::string, std::string> CCertificate::issuer()
{
    return m_certificate.get_issuer().toMap();
}

bool CCertificate::GetInfo(_CERTIFICATE_INFO_* info, int)
{
    if (info == nullptr)
        return false;
    std::string der;
    if (m_p11Cert != nullptr) {
        der = m_p11Cert->toDer();
    } else if (m_skf != nullptr) {
        if (!OpenOwnContainer())
            return false;
        // The signing certificate, or the encryption one where the container
        // gives no signing certificate.
        if (m_skf->ExportCert(der, true) != SAR_OK)
            m_skf->ExportCert(der, false);
    } else {
        return false;
    }
    return ReadCertFields(der, *info);
}

bool CCertificate::SigningCertificateUnchanged()
{
    std::string now;
    if (!OpenOwnContainer())
        return false;
    if (m_skf->ExportCert(now, true) != SAR_OK)
        now.clear();
    // A container that held no signing certificate at the listing, nor
    // now, has nothing to compare: what its key signs verifies under
    // nothing and is refused after signing.
    if (now.empty() && m_listedSigningDer.empty())
        return true;
    return SameAsSelected(now, m_listedSigningDer);
}

// The key, and whether it is SM2 or RSA, are those of the certificate just
// compared, not of a later read of the token.
bool CCertificate::encrypt(const std::string& plain, unsigned int, std::string& out)
{
    if (m_p11Cert == nullptr || !UnchangedSinceSelection())
        return false;
    return m_p11Cert->Encrypt(plain, out, m_listedDer) == CKR_OK;
}

bool CCertificate::decrypt(const std::string& cipher, unsigned int, std::string& out)
{
    if (m_p11Cert == nullptr || !UnchangedSinceSelection())
        return false;
    return m_p11Cert->Decrypt(cipher, out, m_listedDer) == CKR_OK;
}
