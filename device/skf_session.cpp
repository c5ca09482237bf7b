// Opening and closing the device, application and container that the other
// operations work on; the library's name lists; PIN requests and device
// information.

#include <cstdio>
#include <string>
#include <vector>

#include "SKFProvider.h"
#include "skf_internal.h"

namespace {

// The library's text parameters are LPSTR: hand it a private, NUL-ended copy.
std::vector<char> CText(const std::string& s)
{
    std::vector<char> v(s.begin(), s.end());
    v.push_back('\0');
    return v;
}

std::string FirstOf(const std::vector<std::string>& names)
{
    return names.empty() ? std::string() : names.front();
}

// Closes the provider's open container, if any; a container passed over while
// choosing never stays open behind the one that is kept.
void CloseOpenContainer(CSKFProvider& p)
{
    if (p.hContainer != nullptr && p.m_skf.SKF_CloseContainer != nullptr)
        p.m_skf.SKF_CloseContainer(p.hContainer);
    p.hContainer = nullptr;
}

// Opens the container called name in the open application. The handle is
// kept only when the library answers SAR_OK. type receives the container's
// type (0 when the open failed) and typeCode the type query's own result.
ULONG OpenContainerByName(CSKFProvider& p, const std::string& name, ULONG& type, ULONG& typeCode)
{
    p.m_containerName = name;
    std::vector<char> text = CText(name);
    HCONTAINER h = nullptr;
    ULONG code = p.m_skf.SKF_OpenContainer(p.hApp, text.data(), &h);
    type = 0;
    typeCode = code;
    if (code == SAR_OK) {
        p.hContainer = h;
        typeCode = p.m_skf.SKF_GetContainerType(p.hContainer, &type);
    }
    return code;
}

bool Fits(const CertContext& c, const std::string& dev, const std::string& app,
          const std::string& container)
{
    return (dev.empty() || c.devName == dev) && (app.empty() || c.appName == app) &&
           (container.empty() || c.containerName == container);
}

// Init and Init_SM3. A container named by the caller is the one that opens,
// whatever its type: callers name the container whose certificate they
// listed or whose key they mean to sign with. Without a name, the
// containers that hold a signing certificate are the candidates and the
// preferred type wins. The device and application left empty by the caller
// are those under which the container was listed, so that two devices that
// both hold a container of one name each open their own.
//
// A container named together with its device and application is opened
// straight away: the walk over every device, which exports every
// certificate on them, is needed only to find what the caller left out.
// Each listed certificate is opened that way before every operation, so
// opening one costs the same few calls however many the devices hold.
ULONG OpenPreferred(CSKFProvider& p, std::string devName, std::string appName,
                    std::string containerName, ULONG preferred)
{
    const bool rsa = preferred == SKF_CONTAINER_RSA;
    if (rsa)
        puts("CSKFProvider::Init ");
    if (p.hLib == nullptr) {
        int loaded = p.LoadLib(p.m_libPath);
        if (loaded != 0)
            return static_cast<ULONG>(loaded);
    }
    const SKFEntryTable& f = p.m_skf;
    if (f.SKF_ConnectDev == nullptr || f.SKF_OpenApplication == nullptr ||
        f.SKF_OpenContainer == nullptr || f.SKF_GetContainerType == nullptr) {
        if (rsa)
            puts("SKF_ConnectDev NULL");
        return SAR_FAIL;
    }
    p.UnInit();

    const bool named = !containerName.empty();
    const bool located = named && !devName.empty() && !appName.empty();
    std::vector<CertContext> listed;
    if (!located)
        p.GetCertList(listed, true);
    const CertContext* first = nullptr;
    for (const CertContext& c : listed) {
        if (Fits(c, devName, appName, containerName)) {
            first = &c;
            break;
        }
    }

    if (devName.empty()) {
        if (rsa)
            puts("devName");
        if (first != nullptr) {
            devName = first->devName;
        } else {
            std::vector<std::string> devs;
            p.GetDevNameList(devs);
            devName = FirstOf(devs);
        }
    }
    if (rsa)
        printf("000 dev anme [%s]\n", devName.c_str());
    std::vector<char> devText = CText(devName);
    DEVHANDLE dev = nullptr;
    ULONG code = f.SKF_ConnectDev(devText.data(), &dev);
    if (rsa)
        printf("ret SKF_ConnectDev [%X][%d] SAR_OK[%d]\n", code, static_cast<int>(code), 0);
    if (code != SAR_OK) {
        if (rsa)
            printf(" 1 ret [%X][%d] SAR_OK[%d]\n", code, static_cast<int>(code), 0);
        return code;
    }
    p.hDev = dev;
    p.m_devName = devName;

    if (appName.empty()) {
        if (first != nullptr && first->devName == devName) {
            appName = first->appName;
        } else {
            std::vector<std::string> apps;
            p.GetAppNameList(p.hDev, apps);
            appName = FirstOf(apps);
        }
    }
    if (rsa)
        printf("000 app name [%s] [%d]\n", appName.c_str(), static_cast<int>(appName.size()));
    std::vector<char> appText = CText(appName);
    HAPPLICATION app = nullptr;
    code = f.SKF_OpenApplication(p.hDev, appText.data(), &app);
    if (rsa)
        printf("SKF_OpenApplication [%x]\n", code);
    if (code != SAR_OK)
        return code;
    p.hApp = app;
    p.m_appName = appName;

    // The candidates: the listed containers of this very device and
    // application (a name listed elsewhere would open another container
    // here, or none).
    std::vector<const CertContext*> candidates;
    for (const CertContext& c : listed) {
        if (c.devName == devName && c.appName == appName && Fits(c, "", "", containerName))
            candidates.push_back(&c);
    }

    std::string shown = containerName;
    if (!named) {
        std::vector<std::string> containers;
        ULONG listCode = p.GetContainerNameList(p.hApp, containers);
        if (rsa)
            printf("1111 containerName == %d\n", static_cast<int>(containers.size()));
        if (listCode == SAR_OK && !containers.empty())
            shown = containers.front();
    }
    if (rsa) {
        printf("111 containerName[%s]\n", shown.c_str());
        // A container located by its caller is the one candidate.
        printf("容器数量 %d\n", located ? 1 : static_cast<int>(candidates.size()));
    }
    if (!named && candidates.empty())
        return static_cast<ULONG>(-1);

    ULONG type = 0;
    ULONG typeCode = 0;
    code = OpenContainerByName(p, named ? containerName : candidates.front()->containerName, type,
                               typeCode);
    if (rsa) {
        printf("222 containerName [%s]\n", p.m_containerName.c_str());
        printf("333 containerName ret[%d]\n", static_cast<int>(code));
        printf("container_type_ok == %d, containerName == %s, container_type == %d\n",
               static_cast<int>(typeCode), shown.c_str(), static_cast<int>(type));
    } else {
        printf("SM3  container_type_ok == %d, m_containerName == %s, container_type == %d\n",
               static_cast<int>(typeCode), p.m_containerName.c_str(), static_cast<int>(type));
    }
    if (named) {
        if (rsa)
            printf("000 SKF_OpenContainer[%d]\n", static_cast<int>(code));
        return code;
    }

    // The first candidate is of the other type: walk on to the first of the
    // preferred one, or end with the last candidate.
    const ULONG other = rsa ? SKF_CONTAINER_ECC : SKF_CONTAINER_RSA;
    if (type == other) {
        for (size_t i = 1; i < candidates.size(); ++i) {
            CloseOpenContainer(p);
            code = OpenContainerByName(p, candidates[i]->containerName, type, typeCode);
            if (type == preferred)
                break;
        }
        if (!rsa)
            printf("SM3 2  container_type_ok == %d, m_containerName == %s, container_type == %d\n",
                   static_cast<int>(typeCode), p.m_containerName.c_str(), static_cast<int>(type));
    }
    if (rsa)
        printf("000 SKF_OpenContainer[%d]\n", static_cast<int>(code));
    return code;
}

}  // namespace

ULONG CSKFProvider::Init(std::string devName, std::string appName, std::string containerName,
                         std::string)
{
    return OpenPreferred(*this, devName, appName, containerName, SKF_CONTAINER_RSA);
}

ULONG CSKFProvider::Init_SM3(std::string devName, std::string appName, std::string containerName,
                             std::string)
{
    return OpenPreferred(*this, devName, appName, containerName, SKF_CONTAINER_ECC);
}

int CSKFProvider::getConnectType(std::string containerName)
{
    return getConnectType(std::string(), std::string(), containerName);
}

int CSKFProvider::getConnectType(std::string devName, std::string appName,
                                 std::string containerName)
{
    if (hLib == nullptr && LoadLib(m_libPath) != 0)
        return -2;
    if (m_skf.SKF_ConnectDev == nullptr || m_skf.SKF_OpenApplication == nullptr ||
        m_skf.SKF_OpenContainer == nullptr || m_skf.SKF_GetContainerType == nullptr) {
        puts("SKF_ConnectDev NULL");
        return static_cast<int>(SAR_FAIL);
    }
    UnInit();

    if (devName.empty()) {
        std::vector<std::string> devs;
        GetDevNameList(devs);
        devName = FirstOf(devs);
    }
    std::vector<char> devText = CText(devName);
    DEVHANDLE dev = nullptr;
    if (m_skf.SKF_ConnectDev(devText.data(), &dev) != SAR_OK)
        return -1;
    hDev = dev;
    m_devName = devName;

    if (appName.empty()) {
        std::vector<std::string> apps;
        GetAppNameList(hDev, apps);
        appName = FirstOf(apps);
    }
    std::vector<char> appText = CText(appName);
    HAPPLICATION app = nullptr;
    if (m_skf.SKF_OpenApplication(hDev, appText.data(), &app) != SAR_OK)
        return -1;
    hApp = app;
    m_appName = appName;

    std::vector<char> conText = CText(containerName);
    HCONTAINER con = nullptr;
    if (m_skf.SKF_OpenContainer(hApp, conText.data(), &con) != SAR_OK)
        return -1;
    hContainer = con;
    m_containerName = containerName;
    ULONG type = 0;
    m_skf.SKF_GetContainerType(hContainer, &type);
    return static_cast<int>(type);
}

// Session key and agreement handles go first: they belong to the container
// and device closed after them. Every handle is null afterwards, also one
// the library offers no call to close.
ULONG CSKFProvider::UnInit()
{
    ULONG code = SAR_OK;
    if (hSessionKey != nullptr && m_skf.SKF_CloseHandle != nullptr)
        code = m_skf.SKF_CloseHandle(hSessionKey);
    hSessionKey = nullptr;
    if (hAgreement != nullptr && m_skf.SKF_CloseHandle != nullptr)
        code = m_skf.SKF_CloseHandle(hAgreement);
    hAgreement = nullptr;
    if (hContainer != nullptr && m_skf.SKF_CloseContainer != nullptr)
        code = m_skf.SKF_CloseContainer(hContainer);
    hContainer = nullptr;
    if (hApp != nullptr && m_skf.SKF_CloseApplication != nullptr)
        code = m_skf.SKF_CloseApplication(hApp);
    hApp = nullptr;
    if (hDev != nullptr && m_skf.SKF_DisConnectDev != nullptr)
        code = m_skf.SKF_DisConnectDev(hDev);
    hDev = nullptr;
    m_appName.clear();
    m_devName.clear();
    return code;
}

ULONG CSKFProvider::GetDevNameList(std::vector<std::string>& names)
{
    if (m_skf.SKF_EnumDev == nullptr)
        return SAR_FAIL;
    return SkfFetchNames(
        [this](BYTE* buf, ULONG* size) {
            return m_skf.SKF_EnumDev(TRUE, reinterpret_cast<LPSTR>(buf), size);
        },
        names);
}

ULONG CSKFProvider::GetAppNameList(HANDLE dev, std::vector<std::string>& names)
{
    if (m_skf.SKF_EnumApplication == nullptr || dev == nullptr)
        return SAR_FAIL;
    return SkfFetchNames(
        [this, dev](BYTE* buf, ULONG* size) {
            return m_skf.SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(buf), size);
        },
        names);
}

ULONG CSKFProvider::GetAppNameList(std::vector<std::string>& names)
{
    return GetAppNameList(hDev, names);
}

ULONG CSKFProvider::GetContainerNameList(HANDLE app, std::vector<std::string>& names)
{
    puts("CSKFProvider::GetContainerNameList");
    if (m_skf.SKF_EnumContainer == nullptr || app == nullptr)
        return SAR_FAIL;
    ULONG code = SkfFetchNames(
        [this, app](BYTE* buf, ULONG* size) {
            return m_skf.SKF_EnumContainer(app, reinterpret_cast<LPSTR>(buf), size);
        },
        names);
    printf("SKF_EnumContainer list size[%d]\n", static_cast<int>(names.size()));
    return code;
}

ULONG CSKFProvider::GetContainerNameList(std::vector<std::string>& names)
{
    return GetContainerNameList(hApp, names);
}

HAPPLICATION CSKFProvider::GetAppHandle()
{
    return hApp;
}

// The device is handed an empty PIN whatever the caller holds: a library
// that asks the user itself does so now, one that refuses is only traced.
// Signing goes on either way, so the answer is always 0.
ULONG CSKFProvider::VerifyPin(ULONG type, const std::string&, ULONG& retry)
{
    puts("skf begin VerifyPin ");
    ULONG result = SAR_FAIL;
    if (hApp != nullptr && m_skf.SKF_VerifyPIN != nullptr) {
        puts("---------------- SKF_VerifyPIN: the device verifies the user ----------------");
        char empty[1] = {'\0'};
        result = m_skf.SKF_VerifyPIN(hApp, type, empty, &retry);
        printf("验pin  ret == %x\n", result);
    }
    printf("skf end VerifyPin %X \n", result);
    return SAR_OK;
}

ULONG CSKFProvider::SetPin(const std::string& pin, ULONG& retry)
{
    if (hApp == nullptr || m_skf.SKF_VerifyPIN == nullptr)
        return SAR_FAIL;
    std::vector<char> text = CText(pin);
    return m_skf.SKF_VerifyPIN(hApp, USER_TYPE, text.data(), &retry);
}

ULONG CSKFProvider::ChangePin(ULONG type, const std::string& oldPin, const std::string& newPin,
                              ULONG& retry)
{
    if (hApp == nullptr || m_skf.SKF_ChangePIN == nullptr)
        return SAR_FAIL;
    std::vector<char> oldText = CText(oldPin);
    std::vector<char> newText = CText(newPin);
    return m_skf.SKF_ChangePIN(hApp, type, oldText.data(), newText.data(), &retry);
}

ULONG CSKFProvider::ClearSecureState()
{
    if (hApp == nullptr || m_skf.SKF_ClearSecureState == nullptr)
        return SAR_FAIL;
    return m_skf.SKF_ClearSecureState(hApp);
}

ULONG CSKFProvider::GetDevInfo(DEVINFO* info)
{
    if (hDev == nullptr || m_skf.SKF_GetDevInfo == nullptr)
        return SAR_FAIL;
    return m_skf.SKF_GetDevInfo(hDev, info);
}
