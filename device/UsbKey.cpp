#include "UsbKey.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ElfExports.h"

namespace {

// A USB-key library is known by its four entry points.
const std::vector<std::string> kUkeyEntries = {"hisu_ukey_GetSerialNumber", "hisu_ukey_Init",
                                               "hisu_ukey_Sign", "hisu_ukey_GetErrMsg"};

const size_t kPathBufferSize = 1024;

// A length handed back by the library, held to the buffer it describes.
size_t Bounded(int length)
{
    if (length < 0)
        return 0;
    if (length > ukey::kBufferSize)
        return ukey::kBufferSize;
    return static_cast<size_t>(length);
}

// The text of a buffer up to its first zero byte, never past its end.
std::string TextOf(const char* buffer)
{
    return std::string(buffer, strnlen(buffer, ukey::kBufferSize));
}

}  // namespace

const char ukey::kInstallDir[] = "/opt/apps/com.lockfern.service/files/";

ukey ukey::s_ukey;

ukey::ukey() : m_getSerialNumber(nullptr), m_init(nullptr), m_sign(nullptr), m_getErrMsg(nullptr)
{
}

ukey::~ukey()
{
    // The library itself stays loaded; only its entry points are forgotten.
    m_getSerialNumber = nullptr;
    m_init = nullptr;
    m_sign = nullptr;
    m_getErrMsg = nullptr;
}

ukey* ukey::GetInstance()
{
    return &s_ukey;
}

int ukey::LoadLib(const std::string& name)
{
    return LoadLibFrom(kInstallDir, name);
}

int ukey::LoadLibFrom(const std::string& directory, const std::string& name)
{
    char path[kPathBufferSize];
    int n = snprintf(path, sizeof path, "%s%s", directory.c_str(), name.c_str());
    printf("load so path : %s\n", path);
    // A path cut short by the buffer, or by a zero byte inside the name,
    // would name another file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path ||
        name.find('\0') != std::string::npos || directory.find('\0') != std::string::npos)
        return -1;

    // A file that is not there fails as the loader would, without a word;
    // one that is there is read first, and loaded (its start-up code run)
    // only when it is a library of this machine with the four entries.
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    std::string why;
    if (!ElfFileExportsAll(path, kUkeyEntries, why)) {
        printf("library refused: %s: %s\n", path, why.c_str());
        return -1;
    }
    void* handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr)
        return -1;

    // The handle is not kept: the library stays loaded for the life of the
    // process.
    m_getSerialNumber =
        reinterpret_cast<GetSerialNumberFn>(dlsym(handle, "hisu_ukey_GetSerialNumber"));
    m_init = reinterpret_cast<InitFn>(dlsym(handle, "hisu_ukey_Init"));
    m_sign = reinterpret_cast<SignFn>(dlsym(handle, "hisu_ukey_Sign"));
    m_getErrMsg = dlsym(handle, "hisu_ukey_GetErrMsg");
    return 0;
}

int ukey::GetSerialNumber(std::string& serial)
{
    if (m_getSerialNumber == nullptr)
        return -1;
    puts("UKEY_GetSerialNumber");
    char buffer[kBufferSize];
    memset(buffer, 0, sizeof buffer);
    int ret = m_getSerialNumber(buffer);
    printf("UKEY_GetSerialNumber %d\n", ret);
    serial = TextOf(buffer);
    return ret;
}

int ukey::Init(std::string& first, std::string& second)
{
    if (m_init == nullptr)
        return -1;
    char buffer1[kBufferSize];
    char buffer2[kBufferSize];
    memset(buffer1, 0, sizeof buffer1);
    memset(buffer2, 0, sizeof buffer2);
    int length1 = kBufferSize;
    int length2 = kBufferSize;
    int ret = m_init(buffer1, &length1, buffer2, &length2);
    first.assign(buffer1, Bounded(length1));
    second = TextOf(buffer2);
    return ret;
}

int ukey::Sign(const std::string& data, std::string& signature)
{
    if (m_sign == nullptr)
        return -1;
    // The library takes the length as an int.
    if (data.size() > static_cast<size_t>(INT_MAX))
        return -1;
    char buffer[kBufferSize];
    memset(buffer, 0, sizeof buffer);
    int length = kBufferSize;
    int ret = m_sign(data.data(), static_cast<int>(data.size()), buffer, &length);
    signature.assign(buffer, Bounded(length));
    return ret;
}
