#include <openssl/rand.h>

#include <cstdio>

#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

namespace {
constexpr unsigned long kLabelSize = 32;  // CKA_ID and CKA_SUBJECT of a new key pair
constexpr unsigned long kPoolSize = 64;   // random bytes per draw
}

bool Key::GenRand(unsigned char* buffer, unsigned long length)
{
    // From OpenSSL's generator, not the C library's: rand() starts from the
    // same seed in every process, so every run's first key pair would carry
    // the same CKA_ID and CKA_SUBJECT as the last run's.
    //
    // A draw keeps about 58 of its 64 bytes, so a working generator fills
    // the buffer in length / 58 draws; allowing length / 16 and sixteen more
    // leaves it no real chance to fall short, while a generator that fails
    // (or gives only bytes that are never kept) ends here instead of
    // spinning for ever.
    const unsigned long draws = 16 + length / (kPoolSize / 4);
    unsigned long i = 0;
    for (unsigned long d = 0; d < draws && i < length; ++d) {
        unsigned char pool[kPoolSize];
        if (RAND_bytes(pool, sizeof pool) != 1)
            continue;
        for (unsigned char b : pool) {
            if (i == length)
                break;
            if (b < 26 * 9)  // whole multiples of 26 only: every letter equally likely
                buffer[i++] = static_cast<unsigned char>('A' + b % 26);
        }
    }
    if (i < length) {
        puts("GenRand: the random generator failed");
        return false;
    }
    return true;
}

CK_RV Key::GenKeyPair(CK_ULONG bits)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_GenerateKeyPair == nullptr || m_session == nullptr)
        return CKR_GENERAL_ERROR;

    unsigned char id[kLabelSize];
    unsigned char subject[kLabelSize];
    if (!GenRand(id, sizeof id) || !GenRand(subject, sizeof subject))
        return CKR_GENERAL_ERROR;

    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG modulusBits = bits;
    CK_ATTRIBUTE pubTemplate[] = {
        {CKA_CLASS, &pubClass, sizeof pubClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_ID, id, sizeof id},
        {CKA_SUBJECT, subject, sizeof subject},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_VERIFY_RECOVER, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_TOKEN, &yes, sizeof yes},
    };
    // CKA_SENSITIVE keeps the private key inside the token on modules whose
    // default is false. CKA_PRIVATE is left to the module: a private object
    // would need a login that the service never makes.
    CK_ATTRIBUTE privTemplate[] = {
        {CKA_CLASS, &privClass, sizeof privClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_ID, id, sizeof id},
        {CKA_SUBJECT, subject, sizeof subject},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_SIGN_RECOVER, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return f->C_GenerateKeyPair(m_session->GetHandle(), &mech, pubTemplate, 10, privTemplate, 10, &m_public,
                                &m_private);
}

CK_RV Key::GetSubjectAndId(std::string& id, std::string& subject)
{
    if (m_session == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    std::vector<std::string> v;
    CK_RV rv = detail::ReadAttributes(m_module, m_session->GetHandle(), m_public, {CKA_SUBJECT, CKA_ID}, v);
    if (rv != CKR_OK)
        return rv;
    id = v[1];
    subject = v[0];
    return CKR_OK;
}

CK_RV Slot::GenCsr(Csr& csr, Session& session, std::string& der, CK_ULONG bits)
{
    Key key(m_module, &session, 0, 0);
    CK_RV rv = key.GenKeyPair(bits);
    if (rv != CKR_OK)
        return rv;
    csr.SetDelegate(&key);
    std::string request = csr.GenCsr();
    csr.SetDelegate(nullptr);
    // The key pair is on the token either way; an empty request is still a
    // failed request, not one to hand to the page as done.
    if (request.empty())
        return CKR_FUNCTION_FAILED;
    der.swap(request);
    return CKR_OK;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
