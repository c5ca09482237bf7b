#include "SKFProvider.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "TraceText.h"
#include "TrustedLibrary.h"

const char* const kSKFEntryNames[] = {
#define SKF_ENTRY_NAME(name, params) #name,
    SKF_ENTRY_POINTS(SKF_ENTRY_NAME)
#undef SKF_ENTRY_NAME
};
const size_t kSKFEntryCount = sizeof(kSKFEntryNames) / sizeof(kSKFEntryNames[0]);

// Without a device list nothing of the binding works; every other name may
// be missing, and only the operations that need it fail.
static const std::vector<std::string> kSKFRequiredEntries = {"SKF_EnumDev"};

CSKFProvider::CSKFProvider(const std::string& libPath) : m_libPath(libPath)
{
    std::memset(&m_cipherParam, 0, sizeof(m_cipherParam));
    m_cipherParam.PaddingType = 1;
}

CSKFProvider::~CSKFProvider()
{
    UnInit();
}

int CSKFProvider::LoadLib(const std::string& path)
{
    std::string why;
    hLib = OpenTrustedLibrary(path, kSKFRequiredEntries, why);
    if (hLib == nullptr) {
        fprintf(stderr, "%s\n", TraceText(why).c_str());
        return -1;
    }
#define SKF_RESOLVE_ENTRY(name, params) \
    m_skf.name = reinterpret_cast<ULONG(*) params>(dlsym(hLib, #name));
    SKF_ENTRY_POINTS(SKF_RESOLVE_ENTRY)
#undef SKF_RESOLVE_ENTRY
    return 0;
}
