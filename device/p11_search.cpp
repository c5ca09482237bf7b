/*
 * Runs one PKCS#11 object search on a session and hands each matching handle, one at a time, to a
 * visitor. Once C_FindObjectsInit succeeds, the search is always closed. SearchEnd records whether
 * the search opened, went past kMaxObjects, or ended without a failed fetch. For the return code,
 * an overrun comes first, then a failed fetch, then the closing call's own code.
 */
#include <cstdio>

#include "p11_internal.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {
namespace detail {

CK_RV FindEach(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
               const std::function<bool(CK_OBJECT_HANDLE)>& visit, SearchEnd* end)
{
    // Callers may pass a null end; the flags then go to this local.
    SearchEnd ignored;
    if (end == nullptr)
        end = &ignored;
    *end = SearchEnd();
    CK_FUNCTION_LIST* f = Functions(module);
    if (f == nullptr || f->C_FindObjectsInit == nullptr || f->C_FindObjects == nullptr ||
        f->C_FindObjectsFinal == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;

    CK_RV rv = f->C_FindObjectsInit(session, templ, count);
    if (rv != CKR_OK)
        return rv;
    end->started = true;
    CK_RV found = CKR_OK;
    CK_ULONG seen = 0;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG n = 0;
        found = f->C_FindObjects(session, &object, 1, &n);
        if (found != CKR_OK || n == 0)
            break;
        // The handle after the first kMaxObjects is never visited; it ends the search as an
        // overrun.
        if (++seen > kMaxObjects) {
            end->overBound = true;
            break;
        }
        if (!visit(object))
            break;
    }
    // A visitor that stops early by returning false still leaves the search complete.
    end->complete = found == CKR_OK && !end->overBound;
    rv = f->C_FindObjectsFinal(session);
    if (end->overBound) {
        printf("object search: more than %lu objects\n", kMaxObjects);
        return CKR_HOST_MEMORY;
    }
    // Objects past a failed C_FindObjects are unknown: a short search must
    // not pass for a complete one.
    return found != CKR_OK ? found : rv;
}

}  // namespace detail
}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
