// Devices: listing, connecting, state, information, random numbers.
#include "token.h"

#include <openssl/rand.h>

#include <cstring>

using namespace skftoken;

namespace {

void CopyText(CHAR* field, size_t size, const std::string& text)
{
    // Zero-fills the whole field, then copies at most size - 1 bytes, so the text always ends in a
    // NUL. With a 16-byte field, a 20-character text keeps its first 15 characters and a
    // 10-character text keeps all 10.
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

}  // namespace

extern "C" {

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    // No handle is involved, so the scope is empty.
    return Call("SKF_EnumDev", {}, PhaseOf(szNameList), [&]() -> ULONG {
        LogDetail("present=%d", bPresent ? 1 : 0);
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        std::vector<std::string> names;
        // With bPresent set, only present devices are listed; otherwise every stored device is
        // listed, absent ones included.
        for (const Device& d : s.devices)
            if (!bPresent || d.present)
                names.push_back(d.name);
        return PutNames(names, szNameList, pulSize);
    });
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    std::string name;
    bool named = Name(szName, name);
    return Call("SKF_ConnectDev", {name}, Phase::Any, [&]() -> ULONG {
        if (!named || phDev == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        // An unknown name is a parameter error, while a known but absent device gives
        // SAR_DEVICE_REMOVED.
        Device* d = s.Find(name);
        if (d == nullptr)
            return SAR_INVALIDPARAMERR;
        if (!d->present)
            return SAR_DEVICE_REMOVED;
        // The device handle has no parent and records only the device name; later calls look the
        // device up by that name.
        auto obj = std::make_unique<DevObj>();
        obj->dev = name;
        *phDev = Register(std::move(obj), nullptr);
        return SAR_OK;
    });
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev)
{
    return Call("SKF_DisConnectDev", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        if (Lookup<DevObj>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        Close(hDev);
        return SAR_OK;
    });
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    std::string name;
    bool named = Name(szDevName, name);
    return Call("SKF_GetDevState", {name}, Phase::Any, [&]() -> ULONG {
        if (!named || pulDevState == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        // A name not in the store yields DEV_UNKNOW_STATE with SAR_OK rather than an error.
        Device* d = s.Find(name);
        *pulDevState = d == nullptr ? DEV_UNKNOW_STATE : d->present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    return Call("SKF_GetDevInfo", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pDevInfo == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        Device* d = s.Find(dev->dev);
        if (d == nullptr)
            return SAR_DEVICE_REMOVED;
        // Every field apart from the label and serial number is the same for all devices. The
        // label falls back to the device name when it is empty.
        DEVINFO info;
        memset(&info, 0, sizeof info);
        info.Version = {1, 0};
        CopyText(info.Manufacturer, sizeof info.Manufacturer, "Lockfern software token");
        CopyText(info.Issuer, sizeof info.Issuer, "Lockfern tests");
        CopyText(info.Label, sizeof info.Label, d->label.empty() ? d->name : d->label);
        CopyText(info.SerialNumber, sizeof info.SerialNumber, d->serial);
        info.HWVersion = {1, 0};
        info.FirmwareVersion = {1, 0};
        info.AlgSymCap = SGD_SM1_ECB | SGD_SM1_CBC | SGD_SM1_CFB | SGD_SM1_OFB | SGD_SM4_ECB | SGD_SM4_CBC |
                         SGD_SM4_CFB | SGD_SM4_OFB | SGD_SM4_MAC;
        info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3;
        info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
        info.DevAuthAlgId = SGD_SM4_ECB;
        // 1u << 20 is 1048576 bytes, and FreeSpace is half of that, 524288.
        info.TotalSpace = 1u << 20;
        info.FreeSpace = 1u << 19;
        info.MaxECCBufferSize = 1u << 20;
        info.MaxBufferSize = 1u << 20;
        *pDevInfo = info;
        return SAR_OK;
    });
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    return Call("SKF_GenRandom", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        if (Lookup<DevObj>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        // A zero length succeeds even with a null buffer and generates nothing.
        if (pbRandom == nullptr && ulRandomLen > 0)
            return SAR_INVALIDPARAMERR;
        if (ulRandomLen > 0 && RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) != 1)
            return SAR_GENRANDERR;
        return SAR_OK;
    });
}

ULONG SKFTOKEN_OpenHandleCount(void)
{
    // Unlike the SKF entries, this function is not wrapped in Call.
    return CountSessionHandles();
}

}  // extern "C"
