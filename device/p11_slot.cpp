/*
 * Slot ties a slot ID to a loaded PKCS#11 module. It reads the slot's information, and when the
 * slot is gone or has no token it moves itself to the first slot that has one. It also opens
 * serial sessions on the slot, read-write or read-only, and hands each back as a new Session
 * through the out pointer.
 */
#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

Slot::Slot(CK_SLOT_ID id, Pkcs11Dll* module) : m_id(id), m_module(module) {}

CK_RV Slot::GetSlotInfo(CK_SLOT_INFO& info)
{
    // A slot built without a module answers -1, cast to CK_RV, before making any call.
    if (m_module == nullptr)
        return static_cast<CK_RV>(-1);
    CK_FUNCTION_LIST* f = detail::Functions(m_module);
    if (f == nullptr || f->C_GetSlotInfo == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV rv = f->C_GetSlotInfo(m_id, &info);
    // The slot counts as gone when its ID is unknown or it reports no token. Any other result,
    // failing or not, goes back unchanged.
    bool gone = rv == CKR_SLOT_ID_INVALID || (rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0);
    if (!gone)
        return rv;

    // The token may have been plugged back into another slot: follow it to
    // the first slot that holds a token.
    std::vector<Slot*> present;
    // Only present[0] is tried. If reading it fails, m_id stays as it was and the first result is
    // returned.
    if (m_module->GetSlotList(present) == CKR_OK && !present.empty()) {
        CK_SLOT_INFO moved;
        CK_RV rv2 = f->C_GetSlotInfo(present[0]->m_id, &moved);
        if (rv2 == CKR_OK) {
            m_id = present[0]->m_id;
            info = moved;
            rv = rv2;
        }
    }
    // The listed slots are created for this lookup and deleted whatever the outcome.
    for (Slot* s : present)
        delete s;
    return rv;
}

namespace {

CK_RV Open(Pkcs11Dll* module, CK_SLOT_ID id, bool readWrite, Session** session)
{
    CK_FUNCTION_LIST* f = detail::Functions(module);
    if (f == nullptr || f->C_OpenSession == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    unsigned char application = 0x11;
    CK_SESSION_HANDLE handle = 0;
    // Every session is serial; only OpenSession adds the read-write flag.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_RV rv = f->C_OpenSession(id, flags, &application, nullptr, &handle);
    if (rv == CKR_OK && session != nullptr)
        *session = new Session(handle, module, readWrite);
    return rv;
}

}  // namespace

CK_RV Slot::OpenSession(Session** session)
{
    return Open(m_module, m_id, true, session);
}

CK_RV Slot::OpenReadOnlySession(Session** session)
{
    return Open(m_module, m_id, false, session);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
