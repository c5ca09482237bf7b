// Deleting containers of the open application.

#include "SKFProvider.h"
#include "skf_internal.h"

namespace {

LPSTR Name(const std::string& s)
{
    return const_cast<LPSTR>(s.c_str());
}

}  // namespace

ULONG CSKFProvider::DeleteContainer(const std::string& name)
{
    if (name == m_containerName)
        return DeleteContainer();
    if (m_skf.SKF_DeleteContainer == nullptr)
        return SAR_FAIL;
    return m_skf.SKF_DeleteContainer(hApp, Name(name));
}

// The container the provider opened last: closed first, then deleted.
ULONG CSKFProvider::DeleteContainer()
{
    if (m_skf.SKF_DeleteContainer == nullptr || m_skf.SKF_CloseContainer == nullptr)
        return SAR_FAIL;
    if (hContainer != nullptr) {
        m_skf.SKF_CloseContainer(hContainer);
        hContainer = nullptr;
    }
    return m_skf.SKF_DeleteContainer(hApp, Name(m_containerName));
}

// Every container of the open application, in list order. Each is tried;
// the result is the first refusal, or 0 when all went.
ULONG CSKFProvider::ClearContainer()
{
    if (m_skf.SKF_CloseContainer == nullptr || m_skf.SKF_DeleteContainer == nullptr)
        return SAR_FAIL;
    ULONG code = SAR_OK;
    if (hContainer != nullptr) {
        code = m_skf.SKF_CloseContainer(hContainer);
        hContainer = nullptr;
    }
    std::vector<std::string> names;
    code = GetContainerNameList(hApp, names);
    if (code != SAR_OK)
        return code;
    for (const std::string& name : names) {
        ULONG one = m_skf.SKF_DeleteContainer(hApp, Name(name));
        if (code == SAR_OK)
            code = one;
    }
    return code;
}
