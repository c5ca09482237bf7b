#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "TraceText.h"
#include "TrustedLibrary.h"
#include "p11_internal.h"

namespace {

// A module is entered through its function list alone.
const std::vector<std::string> kModuleEntries = {"C_GetFunctionList"};

}  // namespace

namespace velmora {
namespace crypto {
namespace pkcs11 {

Pkcs11Dll::Pkcs11Dll() {}

bool Pkcs11Dll::Load(const std::string& path)
{
    // The module stays loaded until the process ends: sessions, objects and
    // the function list all live inside it.
    std::string why;
    m_handle = OpenTrustedLibrary(path, kModuleEntries, why);
    if (m_handle == nullptr)
        return m_loaded;
    // The file exports the name, yet the loader may still find nothing
    // behind it (an indirect function that resolves to nothing, a hidden
    // version): then there is no module to call.
    m_getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
    if (m_getFunctionList == nullptr)
        return m_loaded;
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = m_getFunctionList(&list);
    if (rv == CKR_OK && list != nullptr) {
        m_functions = list;
        m_loaded = true;
    } else {
        printf("PKCS#11 module %s: C_GetFunctionList gave no function list (0x%lX)\n",
               TraceText(path).c_str(), static_cast<unsigned long>(rv));
    }
    return m_loaded;
}

CK_RV Pkcs11Dll::Initialize()
{
    if (m_functions == nullptr || m_functions->C_Initialize == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV rv = m_functions->C_Initialize(nullptr);
    if (rv == CKR_OK)
        m_initialized = true;
    return rv;
}

CK_RV Pkcs11Dll::Finalize()
{
    // Only what this object initialised: the same module under a second
    // provider answers CKR_CRYPTOKI_ALREADY_INITIALIZED, and finalising it
    // from there would end the first provider's sessions.
    if (!m_loaded || !m_initialized || m_functions == nullptr || m_functions->C_Finalize == nullptr)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    m_initialized = false;
    return m_functions->C_Finalize(nullptr);
}

CK_RV Pkcs11Dll::GetSlotList(std::vector<Slot*>& slots)
{
    if (m_functions == nullptr || m_functions->C_GetSlotList == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_ULONG count = 0;
    CK_RV rv = m_functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    // The count is the module's word: nothing is allocated from it unchecked.
    if (count > kMaxSlots) {
        printf("slot list: %lu slots, more than %lu\n", count, kMaxSlots);
        return CKR_HOST_MEMORY;
    }
    const size_t before = slots.size();
    try {
        std::vector<CK_SLOT_ID> ids(count, 0);
        CK_ULONG filled = count;
        rv = m_functions->C_GetSlotList(CK_TRUE, ids.empty() ? nullptr : ids.data(), &filled);
        if (rv == CKR_OK) {
            CK_ULONG n = std::min(filled, count);
            slots.reserve(before + n);
            for (CK_ULONG i = 0; i < n; ++i)
                slots.push_back(new Slot(ids[i], this));
        }
    } catch (const std::bad_alloc&) {
        for (size_t i = before; i < slots.size(); ++i)
            delete slots[i];
        slots.resize(before);
        return CKR_HOST_MEMORY;
    }
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
