/*
 * Reads PKCS#11 object attributes into strings and encodes OpenSSL public keys as DER.
 * ReadAttributes makes two C_GetAttributeValue calls over one template: the first learns each
 * length, the second fills buffers of those sizes. CKA_CLASS is read into a local CK_OBJECT_CLASS
 * in both calls. ReadAttribute wraps it for one type, and PubkeyDer sizes i2d_PUBKEY output the
 * same two-step way.
 */
#include <openssl/x509.h>

#include <new>

#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {
namespace detail {

CK_RV ReadAttributes(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<std::string>& values)
{
    CK_FUNCTION_LIST* f = Functions(module);
    if (f == nullptr || f->C_GetAttributeValue == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;

    const size_t n = types.size();
    // klass is only the fixed-size buffer for CKA_CLASS; the module overwrites its starting value.
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    std::vector<CK_ATTRIBUTE> templ(n);
    for (size_t i = 0; i < n; ++i) {
        templ[i].type = types[i];
        if (types[i] == CKA_CLASS) {
            templ[i].pValue = &klass;
            templ[i].ulValueLen = sizeof klass;
        } else {
            templ[i].pValue = nullptr;
            templ[i].ulValueLen = 0;
        }
    }
    // With null pValue the module writes only each attribute's length into ulValueLen.
    CK_RV rv = f->C_GetAttributeValue(session, object, templ.data(), static_cast<CK_ULONG>(n));
    if (rv != CKR_OK)
        return rv;

    // Results go to values only by the final swap, so values is untouched on every failure.
    std::vector<std::string> buffers(n);
    try {
        for (size_t i = 0; i < n; ++i) {
            if (types[i] == CKA_CLASS) {
                // The first call may have changed this entry's ulValueLen, so pointer and size are
                // set again.
                templ[i].pValue = &klass;
                templ[i].ulValueLen = sizeof klass;
                continue;
            }
            CK_ULONG len = templ[i].ulValueLen;
            if (len == CK_UNAVAILABLE_INFORMATION)
                return CKR_FUNCTION_FAILED;
            if (len > kMaxAttributeSize)
                return CKR_HOST_MEMORY;
            buffers[i].resize(len);
            templ[i].pValue = len != 0 ? &buffers[i][0] : nullptr;
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // Room per buffer: if the first call reported 300 bytes and the second claims 310, the read
    // fails.
    std::vector<CK_ULONG> given(n);
    for (size_t i = 0; i < n; ++i)
        given[i] = templ[i].ulValueLen;

    rv = f->C_GetAttributeValue(session, object, templ.data(), static_cast<CK_ULONG>(n));
    if (rv != CKR_OK)
        return rv;
    for (size_t i = 0; i < n; ++i) {
        if (templ[i].ulValueLen > given[i])
            return CKR_FUNCTION_FAILED;
        // CKA_CLASS bytes are copied out of klass; other buffers shrink to the length actually
        // written.
        if (types[i] == CKA_CLASS)
            buffers[i].assign(reinterpret_cast<const char*>(&klass), templ[i].ulValueLen);
        else
            buffers[i].resize(templ[i].ulValueLen);
    }
    values.swap(buffers);
    return CKR_OK;
}

CK_RV ReadAttribute(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::string& value)
{
    std::vector<std::string> values;
    CK_RV rv = ReadAttributes(module, session, object, {type}, values);
    if (rv == CKR_OK)
        value.swap(values[0]);
    return rv;
}

std::string PubkeyDer(EVP_PKEY* key)
{
    if (key == nullptr)
        return std::string();
    // A null output pointer asks only for the encoded length.
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0)
        return std::string();
    std::string out(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    // i2d_PUBKEY advances p; a second length unlike the first counts as failure.
    if (i2d_PUBKEY(key, &p) != len)
        return std::string();
    return out;
}

}  // namespace detail
}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
