// The token's own tests reach it as the service does: dlopen, then dlsym
// for every entry. One member per entry, typed from the token's header.
#pragma once

#include "skf.h"

#include <dlfcn.h>

#include <string>

// The list macro names each called entry once, and SkfCalls expands it twice: once to declare a
// member per entry and once to look each member up by name. An entry is added to both places by
// adding it here, and its name must match a declaration in skf.h, since the member's type is taken
// from that declaration.
#define SKFTOKEN_CALLED_ENTRIES(X)                                                                    \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GetDevState) X(SKF_GetDevInfo)        \
    X(SKF_GenRandom) X(SKF_EnumApplication) X(SKF_OpenApplication) X(SKF_CloseApplication)            \
    X(SKF_VerifyPIN) X(SKF_ChangePIN) X(SKF_GetPINInfo) X(SKF_ClearSecureState) X(SKF_EnumContainer)  \
    X(SKF_CreateContainer) X(SKF_DeleteContainer) X(SKF_OpenContainer) X(SKF_CloseContainer)          \
    X(SKF_GetContainerType) X(SKF_ImportCertificate) X(SKF_ExportCertificate) X(SKF_ExportPublicKey)  \
    X(SKF_GenRSAKeyPair) X(SKF_GenECCKeyPair) X(SKF_ImportRSAKeyPair) X(SKF_ImportECCKeyPair)         \
    X(SKF_RSASignData) X(SKF_RSAVerify) X(SKF_RSAExportSessionKey) X(SKF_ExtRSAPubKeyOperation)       \
    X(SKF_ECCSignData) X(SKF_ECCVerify) X(SKF_ECCExportSessionKey) X(SKF_ExtECCEncrypt)               \
    X(SKF_GenerateAgreementDataWithECC) X(SKF_GenerateAgreementDataAndKeyWithECC)                     \
    X(SKF_GenerateKeyWithECC) X(SKF_ImportSessionKey) X(SKF_SetSymmKey) X(SKF_EncryptInit)            \
    X(SKF_Encrypt) X(SKF_EncryptUpdate) X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt)         \
    X(SKF_DecryptUpdate) X(SKF_DecryptFinal) X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate)      \
    X(SKF_DigestFinal) X(SKF_MacInit) X(SKF_Mac) X(SKF_MacUpdate) X(SKF_MacFinal) X(SKF_CloseHandle)  \
    X(SKF_RSADecrypt) X(SKF_ECCDecrypt) X(SKF_ECCSignHash) X(SKF_RSASignHash) X(SKF_RSASignDataEx)    \
    X(SKF_SM2SignDataEx) X(SKF_ECCSignDataEx) X(SKFTOKEN_OpenHandleCount)

// The lib handle and the entry members all start null, so an unloaded or partly resolved SkfCalls
// can be tested member by member before a call.
struct SkfCalls {
    void* lib = nullptr;
// decltype(&::n) is the pointer type of the global SKF declaration, so each call through a member
// is checked against the token header's prototype.
#define SKFTOKEN_MEMBER(n) decltype(&::n) n = nullptr;
    SKFTOKEN_CALLED_ENTRIES(SKFTOKEN_MEMBER)
#undef SKFTOKEN_MEMBER

    // Loads path and resolves every entry (a missing one stays null).
    bool Load(const std::string& path)
    {
        // RTLD_NOW resolves the library's own dependencies at once, so a broken library fails here
        // rather than at its first call. RTLD_LOCAL keeps its symbols out of the global namespace,
        // so another token library loaded by the same process resolves to its own entries.
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return false;
// The stringized name is looked up in this library only. A null result is stored as is, and Load
// still returns true.
#define SKFTOKEN_RESOLVE(n) n = reinterpret_cast<decltype(&::n)>(dlsym(lib, #n));
        SKFTOKEN_CALLED_ENTRIES(SKFTOKEN_RESOLVE)
#undef SKFTOKEN_RESOLVE
        return true;
    }
};
