/*
 * Key holds a public and a private key object handle on a token and runs sign, encrypt and decrypt
 * through the module's single-part calls. Each operation goes through RunSinglePart, which starts
 * the mechanism and writes into a fixed-size buffer given by the detail constants. GetEvpKey and
 * GetPubKeyFromePriv read CKA_MODULUS and CKA_PUBLIC_EXPONENT from the public or the private
 * object and build an OpenSSL RSA public key with GetRsaEvpKey. The key pair searches then compare
 * these keys as DER. The public handle serves encryption, and the private handle serves signing
 * and decryption.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <memory>

#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

namespace {

using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using RunFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);

// One single-part operation (sign, encrypt, decrypt) into a fixed buffer.
CK_RV RunSinglePart(InitFn init, RunFn run, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type,
                    CK_OBJECT_HANDLE key, const std::string& data, std::string& out, CK_ULONG size)
{
    // No mechanism parameters are passed, so only mechanisms without parameters fit here.
    CK_MECHANISM mech = {type, nullptr, 0};
    CK_RV rv = init(session, &mech, key);
    if (rv != CKR_OK)
        return rv;
    // No length query is made: the result must fit in size, 4096 bytes for sign and encrypt and
    // 2048 for decrypt, or the module's error code is returned as it stands.
    std::unique_ptr<CK_BYTE[]> buf(new CK_BYTE[size]);
    CK_ULONG len = size;
    // const_cast only meets the CK_BYTE* parameter type of the PKCS#11 call; the data is passed as
    // input.
    CK_BYTE* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
    rv = run(session, in, static_cast<CK_ULONG>(data.size()), buf.get(), &len);
    if (rv != CKR_OK)
        return rv;
    // A module that claims more than it was given room for is not believed.
    if (len > size)
        return CKR_FUNCTION_FAILED;
    // out is written only on success; on any failure the caller's out is unchanged.
    out.assign(reinterpret_cast<const char*>(buf.get()), len);
    return CKR_OK;
}

CK_MECHANISM_TYPE SignMechanism(int hashMech)
{
    // Maps the caller's hash code to the RSA PKCS#1 sign mechanism with that hash, and 0 to the
    // SM2/SM3 mechanism. Any other code signs as SHA-1 with RSA; 0x300, for example, gives
    // CKM_SHA1_RSA_PKCS.
    switch (hashMech) {
    case 0x200: return CKM_MD2_RSA_PKCS;
    case 0x210: return CKM_MD5_RSA_PKCS;
    case 0x220: return CKM_SHA1_RSA_PKCS;
    case 0x250: return CKM_SHA256_RSA_PKCS;
    case 0: return detail::kMechSm2Sm3;
    default: return CKM_SHA1_RSA_PKCS;
    }
}

}  // namespace

// The handles are not owned; 0 marks a half that is not set, as in the search candidates built
// with one handle.
Key::Key(Pkcs11Dll* module, Session* session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey)
    : m_module(module), m_session(session), m_public(publicKey), m_private(privateKey)
{
}

EVP_PKEY* Key::GetEvpKey()
{
    if (m_session == nullptr)
        return nullptr;
    std::vector<std::string> v;
    // Fails for a public object with no readable modulus and exponent, so non-RSA keys yield null.
    if (detail::ReadAttributes(m_module, m_session->GetHandle(), m_public, {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
                               v) != CKR_OK)
        return nullptr;
    // The caller owns the returned key and must free it with EVP_PKEY_free.
    return GetRsaEvpKey(v[0], v[1]);
}

EVP_PKEY* Key::GetEvpKeyFT()
{
    return nullptr;
}

EVP_PKEY* Key::GetRsaEvpKey(std::string modulus, std::string exponent)
{
    if (modulus.empty() || exponent.empty())
        return nullptr;
    // BN_bin2bn reads each attribute as a big-endian unsigned integer, the form PKCS#11 uses for
    // these values.
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()),
                          nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                          static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    // Each step runs only if the earlier ones succeeded, and pointers not yet reached stay null,
    // so the shared cleanup below covers every exit.
    if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) > 0) {
        // The key is built from n and e alone, as a public key with no private part.
        if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            key = nullptr;
    }
    // These free calls accept null, so cleanup does not depend on where the chain stopped.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

std::string Key::GetPubKeyFromePriv()
{
    if (m_session == nullptr)
        return std::string();
    std::vector<std::string> v;
    // Reads the public values from the private object, so a private key can be matched to a
    // certificate without its public-key object.
    if (detail::ReadAttributes(m_module, m_session->GetHandle(), m_private, {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
                               v) != CKR_OK ||
        v[0].empty() || v[1].empty())
        return std::string();
    // The result is SubjectPublicKeyInfo DER, or empty on any failure, and FindKey compares it
    // with the certificate's public key.
    EVP_PKEY* key = GetRsaEvpKey(v[0], v[1]);
    std::string der = detail::PubkeyDer(key);
    EVP_PKEY_free(key);
    return der;
}

std::string Key::GetPubKeyFromePrivFT()
{
    std::string modulus;
    if (m_session == nullptr ||
        detail::ReadAttribute(m_module, m_session->GetHandle(), m_private, CKA_MODULUS, modulus) != CKR_OK)
        return std::string();
    return modulus.size() == 65 ? "64" : std::string();
}

CK_RV Key::Sign(const std::string& data, std::string& out, int hashMech)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_SignInit == nullptr || f->C_Sign == nullptr || m_session == nullptr)
        return CKR_FUNCTION_FAILED;
    // The private handle signs, and SignMechanism turns hashMech into the mechanism.
    return RunSinglePart(f->C_SignInit, f->C_Sign, m_session->GetHandle(), SignMechanism(hashMech), m_private,
                         data, out, detail::kSignBufferSize);
}

std::string Key::Sign(const std::string& tbs)
{
    std::string signature;
    // 0x220 selects CKM_SHA1_RSA_PKCS in SignMechanism; an empty result means failure.
    if (Sign(tbs, signature, 0x220) != CKR_OK)
        return std::string();
    return signature;
}

CK_RV Key::Encrypt(const std::string& data, std::string& out)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_EncryptInit == nullptr || f->C_Encrypt == nullptr || m_session == nullptr)
        return CKR_FUNCTION_FAILED;
    // Encryption uses the public handle with CKM_RSA_PKCS.
    return RunSinglePart(f->C_EncryptInit, f->C_Encrypt, m_session->GetHandle(), CKM_RSA_PKCS, m_public, data, out,
                         detail::kEncryptBufferSize);
}

CK_RV Key::Decrypt(const std::string& data, std::string& out)
{
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_DecryptInit == nullptr || f->C_Decrypt == nullptr || m_session == nullptr)
        return CKR_FUNCTION_FAILED;
    // Decryption uses the private handle, with room for 2048 bytes, half the room of signing and
    // encryption.
    return RunSinglePart(f->C_DecryptInit, f->C_Decrypt, m_session->GetHandle(), CKM_RSA_PKCS, m_private, data,
                         out, detail::kDecryptBufferSize);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
