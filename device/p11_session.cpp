#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <new>

#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

namespace {

// Whether a certificate object read back holds a certificate. Objects whose
// CKA_VALUE is empty or not a certificate are of no use to a page: listing
// them would show certificates without a name that can never sign.
bool HoldsCertificate(const std::string& value)
{
    if (value.empty())
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(value.size()));
    X509_free(x);
    return x != nullptr;
}

}  // namespace

Session::Session(CK_SESSION_HANDLE handle, Pkcs11Dll* module, bool readWrite)
    : m_handle(handle), m_module(module), m_readWrite(readWrite)
{
}

CK_SESSION_HANDLE Session::GetHandle()
{
    return m_handle;
}

CK_RV Session::Login(CK_USER_TYPE userType, unsigned char* pin, CK_ULONG pinLen)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_Login == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return f->C_Login(m_handle, userType, pin, pinLen);
}

CK_RV Session::GetAllCert(std::vector<Cert*>& certs)
{
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &klass, sizeof klass},
        {CKA_TOKEN, &token, sizeof token},
    };
    // The handles first: a search past the object bound ends before a single
    // certificate has been read.
    std::vector<CK_OBJECT_HANDLE> handles;
    try {
        handles.reserve(kMaxObjects);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // The search visits kMaxObjects objects at most: these appends never
    // allocate, so nothing throws out of the search.
    detail::SearchEnd end;
    CK_RV rv = detail::FindEach(m_module, m_handle, templ, 2, [&](CK_OBJECT_HANDLE object) {
        handles.push_back(object);
        return true;
    }, &end);

    std::vector<Cert*> found;
    CK_RV unreadable = CKR_OK;
    // A listing cut short is a failed one: nothing of it is handed out. (A
    // failing C_FindObjectsFinal comes after a complete search: its code is
    // returned with the certificates found.)
    if (end.complete) {
        try {
            for (CK_OBJECT_HANDLE object : handles) {
                std::unique_ptr<Cert> cert(new Cert(object, this, m_module));
                std::string id, subject, value;
                CK_RV read = cert->GetAttribute(id, subject, value);
                if (read == CKR_OK && HoldsCertificate(value)) {
                    found.push_back(cert.get());
                    cert.release();
                    continue;
                }
                // An object whose value this session may not read is skipped
                // like an empty one; any other failure (a token gone, a
                // session closed) makes the listing fail rather than come out
                // short.
                if (read != CKR_OK && read != CKR_ATTRIBUTE_SENSITIVE && read != CKR_ATTRIBUTE_TYPE_INVALID) {
                    unreadable = read;
                    break;
                }
            }
            certs.reserve(certs.size() + found.size());
        } catch (const std::bad_alloc&) {
            unreadable = CKR_HOST_MEMORY;
        }
    }
    if (unreadable != CKR_OK) {
        if (rv == CKR_OK)
            rv = unreadable;
        for (Cert* c : found)
            delete c;
        found.clear();
    }
    if (end.started)
        printf("cert size %d\n", static_cast<int>(found.size()));
    certs.insert(certs.end(), found.begin(), found.end());
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
