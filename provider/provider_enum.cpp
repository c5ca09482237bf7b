// SMProvider: enumeration of the token's certificates, and lending one out.

#include "SMProvider.h"

#include <cstdio>

#include "Codec.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "SMCertificate.h"
#include "TraceText.h"
#include "VLSMLib.h"
#include "cert_fields.h"

namespace {

void TraceInfo(const char* what, const _CERTIFICATE_INFO_& i)
{
    printf("%s: sn[%s] cn[%s] c[%s] e[%s] o[%s] ou[%s]\n", what, TraceText(i.sn).c_str(),
           TraceText(i.cn).c_str(), TraceText(i.c).c_str(), TraceText(i.e).c_str(),
           TraceText(i.o).c_str(), TraceText(i.ou).c_str());
}

// Codes after which a session is of no more use: the token went away or
// came back in another slot.
bool SessionGone(CK_RV rv)
{
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT;
}

}  // namespace

int SMProvider::enumerateCerts(_CERTIFICATE_INFO_& query, std::list<std::string>& names)
{
    printf("m_itype == %d\n", m_itype);
    if (m_itype == 3)
        return enumerateSKF(query, names);
    if (m_itype == 4)
        return enumerateToken(query, names);
    return -2;
}

int SMProvider::enumerateSKF(_CERTIFICATE_INFO_& query, std::list<std::string>& names)
{
    releaseCerts();
    puts("清空m_certvec.clear();  ");
    if (m_skf == nullptr)
        return -2;

    certlist_my_SL.clear();
    ULONG listed = m_skf->GetCertList(certlist_my_SL, true);
    if (listed != SAR_OK)
        return static_cast<int>(listed);

    ULONG code = SAR_OK;
    _CERTIFICATE_INFO_ info;
    for (const CertContext& entry : certlist_my_SL) {
        // Each entry is opened in its own device and application: two
        // devices may hold containers of one name.
        int type = m_skf->getConnectType(entry.devName, entry.appName, entry.containerName);
        std::string der;
        m_skf->UnInit();
        if (type == 1)
            m_skf->Init(entry.devName, entry.appName, entry.containerName, "");
        else if (type == 2)
            m_skf->Init_SM3(entry.devName, entry.appName, entry.containerName, "");
        else
            printf("container %s: type %d, not opened\n", entry.containerName.c_str(), type);

        m_skf->ExportCert(der, true);
        code = m_skf->ExportCert(der, true);
        bool bSign = true;
        if (der.empty())
            continue;
        // An encryption certificate keeps the signing certificate read
        // here as well: the plain variants sign with that one's key.
        std::string signingDer;
        if (code != SAR_OK) {
            signingDer = der;
            code = m_skf->ExportCert(der, false);
            bSign = false;
        }
        if (code != SAR_OK || der.empty())
            continue;
        if (!ReadCertFields(der, info))
            continue;
        TraceInfo("query", query);
        TraceInfo("certificate", info);
        if (info.match(&query)) {
            SMCertificate* cert = new SMCertificate(bSign);
            cert->InitialzeSKF(m_skf, entry.containerName, entry.devName, entry.appName, der,
                               signingDer);
            m_certvec.push_back(cert);
            m_listed.push_back({entry.devName, entry.appName, entry.containerName, der, ""});
            // Display names stay UTF-8: they travel in JSON.
            m_certlist.push_back(info.cn);
            my_publist.push_back(Base64::encode64(der));
            puts("数量添加！");
        }
        printf("m_certvec.size == %d, m_certlist.size == %d, my_publist.size == %d\n",
               static_cast<int>(m_certvec.size()), static_cast<int>(m_certlist.size()),
               static_cast<int>(my_publist.size()));
    }
    names = m_certlist;
    return static_cast<int>(code);
}

int SMProvider::enumerateToken(_CERTIFICATE_INFO_& query, std::list<std::string>& names)
{
    releaseCerts();
    int result = -2;
    CK_SLOT_INFO slotInfo;
    if (m_slot != nullptr && m_slot->GetSlotInfo(slotInfo) == CKR_OK &&
        (slotInfo.flags & CKF_TOKEN_PRESENT) != 0) {
        std::vector<velmora::crypto::pkcs11::Cert*> found;
        // The session of the last listing serves again; only one that the
        // token no longer knows is replaced.
        const bool reused = m_session != nullptr;
        CK_RV rv = openSession();
        if (rv == CKR_OK)
            rv = m_session->GetAllCert(found);
        if (reused && SessionGone(rv)) {
            delete m_session;
            m_session = nullptr;
            rv = openSession();
            if (rv == CKR_OK)
                rv = m_session->GetAllCert(found);
        }
        for (velmora::crypto::pkcs11::Cert* obj : found) {
            // The DER and CKA_ID of the object, read in one call.
            std::string id, subject, der;
            if (obj->GetAttribute(id, subject, der) != CKR_OK)
                der.clear();
            // An object whose certificate cannot be read is not listed; a
            // listed one keeps what this read gave.
            _CERTIFICATE_INFO_ info;
            if (!der.empty() && ReadCertFields(der, info) && info.match(&query)) {
                SMCertificate* cert = new SMCertificate(true);
                cert->initFromCertObj(obj, der);
                m_certvec.push_back(cert);
                m_listed.push_back({"", "", "", der, id});
                m_tokenCerts.push_back(obj);
                m_certlist.push_back(info.cn);
                my_publist.push_back(Base64::encode64(der));
                result = 0;
            } else {
                delete obj;
            }
        }
    }
    names = m_certlist;
    return result;
}

unsigned long SMProvider::openSession()
{
    if (m_session != nullptr)
        return CKR_OK;
    if (m_slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    CK_SLOT_INFO info;
    CK_RV rv = m_slot->GetSlotInfo(info);
    if (rv != CKR_OK)
        return rv;
    if ((info.flags & CKF_TOKEN_PRESENT) == 0)
        return CKR_TOKEN_NOT_PRESENT;
    velmora::crypto::pkcs11::Session* session = nullptr;
    rv = m_slot->OpenSession(&session);
    if (rv == CKR_TOKEN_WRITE_PROTECTED) {
        // A write-protected token (a trust store, a key with its switch
        // set) still lists, exports and signs; making and storing objects
        // then fail on the read-only session.
        puts("token write-protected: read-only session");
        rv = m_slot->OpenReadOnlySession(&session);
    }
    if (rv == CKR_OK)
        m_session = session;
    return rv;
}

bool ListedCert::operator==(const ListedCert& other) const
{
    return dev == other.dev && app == other.app && container == other.container &&
           der == other.der && id == other.id;
}

const std::vector<ListedCert>& SMProvider::listed() const
{
    return m_listed;
}

int SMProvider::lendIndex(int certid, size_t size) const
{
    const long long n = static_cast<long long>(size);
    if (certid >= 0 && certid < n)
        return certid;
    // An SKF listing also takes the id one past its end for its last entry.
    if (m_itype == 3 && n > 0 && certid == n)
        return certid - 1;
    return -1;
}

int SMProvider::selectCert(int, int certid, SMCertificate** out)
{
    if (out == nullptr)
        return -2;
    const int size = static_cast<int>(m_certvec.size());
    if (m_itype == 3 && size > 0)
        printf("选择证书：ID = %d, m_certvec.size = %d\n", certid, size);
    if (m_itype != 3 && m_itype != 4)
        return -2;
    int index = lendIndex(certid, m_certvec.size());
    if (index < 0)
        return -2;
    *out = m_certvec[static_cast<size_t>(index)];
    return 0;
}

int SMProvider::currentId(int certid, const std::vector<ListedCert>& shown) const
{
    if (certid < 0 || static_cast<size_t>(certid) >= shown.size())
        return -1;
    const ListedCert& wanted = shown[static_cast<size_t>(certid)];
    for (size_t i = 0; i < m_listed.size() && i < m_certvec.size(); ++i) {
        if (m_listed[i] == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

int SMProvider::selectShown(int, int certid, const std::vector<ListedCert>& shown,
                            SMCertificate** out)
{
    if (out == nullptr)
        return -2;
    if (m_itype == 3 && !m_certvec.empty())
        printf("选择证书：ID = %d, m_certvec.size = %d\n", certid,
               static_cast<int>(m_certvec.size()));
    if (m_itype != 3 && m_itype != 4)
        return -2;
    int index = lendIndex(certid, shown.size());
    if (index < 0)
        return -2;
    const int current = currentId(index, shown);
    if (current >= 0) {
        *out = m_certvec[static_cast<size_t>(current)];
        return 0;
    }
    printf("certid %d: the certificate listed under it is no longer listed\n", certid);
    return -2;
}
