/*
 * Cert wraps one certificate object on a token and runs key operations through a Key it finds and
 * caches in m_key. GetAttribute reads the certificate's CKA_ID, CKA_SUBJECT and CKA_VALUE in one
 * call, and toDer and bisgm build on it. The overloads without certDer find the key from the
 * stored certificate through GetKey once and reuse it. The certDer overloads go through KeyFor,
 * which searches again whenever the cached key was found for other certificate bytes (m_keyCert).
 * Encrypt and Decrypt refuse certificates for which isgmcert is true.
 */
#include <cstdio>

#include "CertInfo.h"
#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

Cert::Cert(CK_OBJECT_HANDLE object, Session* session, Pkcs11Dll* module)
    : m_module(module), m_session(session), m_object(object)
{
}

Cert::~Cert()
{
    // Cert owns m_key; it stays null when no key was found.
    delete m_key;
}

CK_RV Cert::GetAttribute(std::string& id, std::string& subject, std::string& value)
{
    if (m_session == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    std::vector<std::string> v;
    // CKA_CLASS takes v[0], so the wanted values sit at indexes 1 to 3.
    CK_RV rv = detail::ReadAttributes(m_module, m_session->GetHandle(), m_object,
                                      {CKA_CLASS, CKA_ID, CKA_SUBJECT, CKA_VALUE}, v);
    if (rv != CKR_OK)
        return rv;
    id = v[1];
    subject = v[2];
    value = v[3];
    return CKR_OK;
}

std::string Cert::toDer()
{
    std::string id, subject, value;
    // The certificate is read from the token on every call; any read failure gives an empty
    // string.
    if (GetAttribute(id, subject, value) != CKR_OK)
        return std::string();
    return value;
}

bool Cert::bisgm()
{
    std::string id, subject, value;
    if (GetAttribute(id, subject, value) != CKR_OK)
        return false;
    return isgmcert(value);
}

CK_RV Cert::Sign(const std::string& data, std::string& out, int hashMech)
{
    // GetKey runs only while no key is cached; a found key serves later calls.
    if (m_key == nullptr) {
        CK_RV rv = GetKey();
        if (rv != CKR_OK)
            return rv;
    }
    // GetKey can return CKR_OK and still leave m_key null when no pair matches.
    if (m_key == nullptr) {
        // The keys are looked for without a login: private objects stay
        // hidden, and only RSA keys and SM2 keys of the vendor kind pair.
        puts("PKCS#11: no key pair on the token matches the certificate");
        return CKR_FUNCTION_FAILED;
    }
    return m_key->Sign(data, out, hashMech);
}

CK_RV Cert::Encrypt(const std::string& data, std::string& out)
{
    // bisgm reads the certificate from the token again on each call, before the cached key is
    // used.
    if (bisgm())
        return CKR_FUNCTION_FAILED;
    if (m_key == nullptr) {
        CK_RV rv = GetKey();
        if (rv != CKR_OK)
            return rv;
    }
    if (m_key == nullptr)
        return CKR_FUNCTION_FAILED;
    return m_key->Encrypt(data, out);
}

CK_RV Cert::Decrypt(const std::string& data, std::string& out)
{
    if (bisgm())
        return CKR_FUNCTION_FAILED;
    if (m_key == nullptr) {
        CK_RV rv = GetKey();
        if (rv != CKR_OK)
            return rv;
    }
    if (m_key == nullptr)
        return CKR_FUNCTION_FAILED;
    return m_key->Decrypt(data, out);
}

CK_RV Cert::KeyFor(const std::string& certDer)
{
    // A cached key is reused only for exactly the same certificate bytes; otherwise the search
    // runs again and replaces it.
    if (m_key == nullptr || m_keyCert != certDer) {
        CK_RV rv = GetKey(certDer);
        if (rv != CKR_OK)
            return rv;
    }
    // A search that succeeds without a match becomes CKR_FUNCTION_FAILED.
    return m_key != nullptr ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV Cert::Sign(const std::string& data, std::string& out, int hashMech, const std::string& certDer)
{
    CK_RV rv = KeyFor(certDer);
    // The message is printed only when no pair matched, not for token errors.
    if (rv == CKR_FUNCTION_FAILED && m_key == nullptr)
        puts("PKCS#11: no key pair on the token matches the certificate");
    return rv != CKR_OK ? rv : m_key->Sign(data, out, hashMech);
}

CK_RV Cert::Encrypt(const std::string& data, std::string& out, const std::string& certDer)
{
    std::string der = certDer;
    // The SM2 test looks at the given bytes, not at the certificate stored on the token.
    if (isgmcert(der))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = KeyFor(certDer);
    return rv != CKR_OK ? rv : m_key->Encrypt(data, out);
}

CK_RV Cert::Decrypt(const std::string& data, std::string& out, const std::string& certDer)
{
    std::string der = certDer;
    if (isgmcert(der))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = KeyFor(certDer);
    return rv != CKR_OK ? rv : m_key->Decrypt(data, out);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
