#include <cstdio>

#include "CertInfo.h"
#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

namespace {
// The label of every certificate object this service stores (20 bytes).
const char kCertLabel[] = "V mbskhqsawxy qcwrbm";
}  // namespace

void Slot::GetPubkeyInfo(Session& session, std::string publicKeyDer, std::string& subject, std::string& id)
{
    CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &klass, sizeof klass},
        {CKA_TOKEN, &token, sizeof token},
    };
    // Every object is looked at: a later match overwrites an earlier one.
    // Past the object bound the last match is unknown, and nothing is taken.
    std::string foundId = id;
    std::string foundSubject = subject;
    detail::SearchEnd end;
    detail::FindEach(m_module, session.GetHandle(), templ, 2, [&](CK_OBJECT_HANDLE object) {
        Key candidate(m_module, &session, object, 0);
        EVP_PKEY* key = candidate.GetEvpKey();
        std::string der = detail::PubkeyDer(key);
        EVP_PKEY_free(key);
        if (!der.empty() && der == publicKeyDer)
            candidate.GetSubjectAndId(foundId, foundSubject);
        return true;
    }, &end);
    if (end.overBound)
        return;
    id.swap(foundId);
    subject.swap(foundSubject);
}

CK_RV Slot::CreateCert(Session& session, std::string value, std::string subject, std::string id)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_CreateObject == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &klass, sizeof klass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_ID, &id[0], id.size()},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(kCertLabel), sizeof kCertLabel - 1},
        {CKA_SUBJECT, &subject[0], subject.size()},
        {CKA_VALUE, &value[0], value.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    return f->C_CreateObject(session.GetHandle(), templ, 7, &object);
}

CK_RV Slot::InstallCert(Session& session, std::string der)
{
    std::string publicKeyDer = GetPubkey(der);
    if (publicKeyDer.empty()) {
        // Token keys are matched by their RSA public key: an SM2
        // certificate's key is never found.
        if (isgmcert(der))
            printf("PKCS#11 import: the token holds no key for this certificate (SM2 keys are not matched)\n");
        else
            printf("PKCS#11 import: no public key can be read from the certificate\n");
        return CKR_FUNCTION_FAILED;
    }
    std::string subject;
    std::string id;
    GetPubkeyInfo(session, publicKeyDer, subject, id);
    // No public-key object on the token belongs to this certificate.
    if (id.empty()) {
        printf("PKCS#11 import: the token holds no key for this certificate\n");
        return CKR_FUNCTION_FAILED;
    }
    return CreateCert(session, der, subject, id);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
