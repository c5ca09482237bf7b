#pragma once

// Helpers shared by the PKCS#11 object files: entry checks, the two-call
// attribute read and the object search.

#include <functional>
#include <string>
#include <vector>

#include "Pkcs11.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {
namespace detail {

// Output buffers of the key operations, as large as callers have relied on.
constexpr CK_ULONG kSignBufferSize = 4096;
constexpr CK_ULONG kEncryptBufferSize = 4096;
constexpr CK_ULONG kDecryptBufferSize = 2048;

// The vendors' SM2 signature with SM3 over the raw message.
constexpr CK_MECHANISM_TYPE kMechSm2Sm3 = 0x00010002UL;

// The module's function list, or null when there is no loaded module.
inline CK_FUNCTION_LIST* Functions(const Pkcs11Dll* module)
{
    return module != nullptr ? module->GetFunctionList() : nullptr;
}

// Reads the given attributes of one object with the two-call pattern: the
// lengths first, then the values. CKA_CLASS is read into a CK_OBJECT_CLASS
// buffer in both calls. values receives one string per type, only on CKR_OK.
// A length the module cannot report (CK_UNAVAILABLE_INFORMATION) or a second
// answer longer than the first is CKR_FUNCTION_FAILED; a length beyond
// kMaxAttributeSize is CKR_HOST_MEMORY.
CK_RV ReadAttributes(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<std::string>& values);

// One attribute; value written only on CKR_OK.
CK_RV ReadAttribute(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::string& value);

// Runs a search over the template, one object per C_FindObjects call, and
// hands every object to visit until visit returns false. Returns the init's
// failure, else CKR_HOST_MEMORY when the search holds more than kMaxObjects
// objects (the first kMaxObjects have been visited), else a C_FindObjects
// failure (the search is still ended in both cases), else the code of
// C_FindObjectsFinal.
struct SearchEnd {
    bool started = false;    // C_FindObjectsInit succeeded
    bool complete = false;   // no C_FindObjects failed and no bound was met
    bool overBound = false;  // more than kMaxObjects objects
};
CK_RV FindEach(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
               const std::function<bool(CK_OBJECT_HANDLE)>& visit, SearchEnd* end = nullptr);

// SubjectPublicKeyInfo DER of key; empty for a null key or a failed encoding.
std::string PubkeyDer(EVP_PKEY* key);

}  // namespace detail
}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
