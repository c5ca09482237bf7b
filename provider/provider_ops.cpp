// SMProvider: certificate requests, certificate import and export, and the
// device queries.

#include "SMProvider.h"

#include <openssl/x509.h>

#include <cstdio>

#include "Codec.h"
#include "OpensslPtr.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "SMCertificate.h"

namespace {

std::string Bits(const unsigned char* data, int len)
{
    return data != nullptr && len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))
                                      : std::string();
}

// The subjectPublicKey bits of a DER certificate, or of a DER request.
std::string CertifiedKey(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const ASN1_BIT_STRING* bits = cert ? X509_get0_pubkey_bitstr(cert.get()) : nullptr;
    return bits != nullptr ? Bits(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits))
                           : std::string();
}

std::string RequestedKey(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    X509_PUBKEY* pub = req ? X509_REQ_get_X509_PUBKEY(req.get()) : nullptr;
    const unsigned char* key = nullptr;
    int len = 0;
    if (pub == nullptr || X509_PUBKEY_get0_param(nullptr, &key, &len, nullptr, pub) != 1)
        return std::string();
    return Bits(key, len);
}

}  // namespace

int SMProvider::genCSR(csr_t& csr, std::string& out)
{
    if (m_itype == 3) {
        if (m_skf == nullptr)
            return -2;
        std::string der;
        ULONG code = m_skf->GenCSR(&csr, der, true, "");
        if (code != SAR_OK)
            return static_cast<int>(code);
        // A request that did not pass its own check is no request.
        if (der.empty())
            return -2;
        out = ICodec::pemencode(der, "CERTIFICATE REQUEST");
        m_csrDev = m_skf->m_devName;
        m_csrApp = m_skf->m_appName;
        m_csrContainer = m_skf->m_containerName;
        m_csrKey = RequestedKey(der);
        return 0;
    }
    if (m_itype == 4) {
        const int selector = csr.hash >= 1 && csr.hash <= 7 ? csr.hash : 4;
        velmora::crypto::Csr request(csr.CN, csr.O, csr.OU, csr.C, csr.E, "", "",
                                     static_cast<velmora::crypto::hash_algo_t>(selector));
        if (m_slot == nullptr || openSession() != CKR_OK)
            return -2;
        if (!m_session->IsReadWrite()) {
            puts("read-only session: no key pair");
            return -2;
        }
        std::string der;
        if (m_slot->GenCsr(request, *m_session, der, 2048) != CKR_OK || der.empty())
            return -2;
        out = der;
        return 0;
    }
    return -2;
}

int SMProvider::importCert(std::string& data, int)
{
    if (m_itype == 3)
        return importSKF(data);
    if (m_itype == 4) {
        if (data.empty() || m_slot == nullptr || openSession() != CKR_OK)
            return -2;
        if (!m_session->IsReadWrite()) {
            puts("read-only session: no certificate stored");
            return -2;
        }
        return m_slot->InstallCert(*m_session, Base64::decode64(data)) == CKR_OK ? 0 : -2;
    }
    return -2;
}

int SMProvider::importSKF(std::string& data)
{
    if (m_skf == nullptr)
        return -2;
    std::vector<std::string> parts;
    split(data, " ", parts);
    if (parts.size() == 2)
        return -2;
    const std::string cert = Base64::decode64(parts.size() == 1 ? data : parts[0]);
    if (cert.empty())
        return -2;

    // The certificate issued for this provider's last request, and the key
    // pair enveloped for it, go into the container that request made,
    // wherever the provider has been since. Anything else goes into the
    // container that is open.
    const bool forRequest = !m_csrContainer.empty() &&
                            (parts.size() >= 3 || (!m_csrKey.empty() && CertifiedKey(cert) == m_csrKey));
    if (forRequest &&
        (m_skf->hContainer == nullptr || m_skf->m_containerName != m_csrContainer ||
         m_skf->m_devName != m_csrDev || m_skf->m_appName != m_csrApp)) {
        m_skf->UnInit();
        ULONG code = m_skf->Init(m_csrDev, m_csrApp, m_csrContainer, "");
        if (code != SAR_OK)
            return static_cast<int>(code);
    }

    // One part: the signing certificate (the device layer takes it only for
    // the container's own signing key).
    if (parts.size() == 1)
        return static_cast<int>(m_skf->ImportCert(cert, true));
    // Certificate, wrapped key and encrypted private key: the encryption
    // certificate with its key pair. The device refuses a key pair that was
    // not wrapped for this container, and then nothing is written.
    SKF_EncKey key;
    key.wrappedKey = Base64::decode64(parts[1]);
    key.encryptedPriKey = Base64::decode64(parts[2]);
    return static_cast<int>(
        m_skf->ImportCert(cert, false, key.wrappedKey, key.encryptedPriKey, SGD_SM4_ECB));
}

int SMProvider::exportCert(int certid, std::string& out, std::string)
{
    if (m_itype == 3)
        return -1;
    if (m_itype == 4 && certid >= 0 && certid < static_cast<int>(m_certvec.size())) {
        puts("\nwarning::==默认RSA==1");
        SMCertificate* cert = m_certvec[static_cast<size_t>(certid)];
        // The certificate listed under the id, not whatever the object
        // holds by now.
        if (!cert->UnchangedSinceSelection())
            return -2;
        _CERTIFICATE_INFO_ info;
        if (cert->getCertInfo(info, 1) != 1 || info.pub.empty())
            return -2;
        out = info.pub;
        return 0;
    }
    return -2;
}

int SMProvider::deleteCert(int)
{
    return m_itype == 3 || m_itype == 4 ? -1 : -2;
}

int SMProvider::getKeyCount(std::vector<std::string>& devices)
{
    if (m_skf == nullptr)
        return -2;
    return static_cast<int>(m_skf->GetDevNameList(devices));
}

int SMProvider::verifypin(const char* pin)
{
    if (pin == nullptr)
        return -2;
    if (m_itype == 3) {
        if (m_skf == nullptr)
            return -2;
        ULONG code = m_skf->Init("", "", "", "");
        if (code != SAR_OK)
            return static_cast<int>(code);
        ULONG retry = 0;
        return static_cast<int>(m_skf->SetPin(pin, retry));
    }
    if (m_itype == 4) {
        if (m_session == nullptr)
            return -2;
        unsigned char builtin[] = {0x01, 0x08, '5', '9', '2', '6', '0', '4', '7', '1'};
        return m_session->Login(CKU_USER, builtin, sizeof builtin) == CKR_OK ? 0 : -2;
    }
    return -2;
}
