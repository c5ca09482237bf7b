// Entries the service never calls. They are exported, so that a loader
// finds every name it looks for, and answer SAR_NOTSUPPORTYETERR without
// touching their arguments.
#include "token.h"

using namespace skftoken;

namespace {

// Hands the name to Call with an empty scope. The lambda reads nothing and returns
// SAR_NOTSUPPORTYETERR.
ULONG NotSupported(const char* name)
{
    return Call(name, {}, Phase::Any, []() -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

}  // namespace

extern "C" {

// The parameters are left unnamed, so each signature matches its exported form while no argument
// is ever read.
ULONG SKF_WaitForDevEvent(LPSTR, ULONG*, ULONG*)
{
    return NotSupported("SKF_WaitForDevEvent");
}
ULONG SKF_CancelWaitForDevEvent(void)
{
    return NotSupported("SKF_CancelWaitForDevEvent");
}
ULONG SKF_SetLabel(DEVHANDLE, LPSTR)
{
    return NotSupported("SKF_SetLabel");
}
ULONG SKF_LockDev(DEVHANDLE, ULONG)
{
    return NotSupported("SKF_LockDev");
}
ULONG SKF_UnlockDev(DEVHANDLE)
{
    return NotSupported("SKF_UnlockDev");
}
ULONG SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*)
{
    return NotSupported("SKF_Transmit");
}
ULONG SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG)
{
    return NotSupported("SKF_ChangeDevAuthKey");
}
ULONG SKF_DevAuth(DEVHANDLE, BYTE*, ULONG)
{
    return NotSupported("SKF_DevAuth");
}
ULONG SKF_UnblockPIN(HAPPLICATION, LPSTR, LPSTR, ULONG*)
{
    return NotSupported("SKF_UnblockPIN");
}
// Like every entry in this file, it forwards only its own name, so the answer never depends on the
// handles or buffers passed in.
ULONG SKF_CreateApplication(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*)
{
    return NotSupported("SKF_CreateApplication");
}
ULONG SKF_DeleteApplication(DEVHANDLE, LPSTR)
{
    return NotSupported("SKF_DeleteApplication");
}
ULONG SKF_CreateFile(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG)
{
    return NotSupported("SKF_CreateFile");
}
ULONG SKF_DeleteFile(HAPPLICATION, LPSTR)
{
    return NotSupported("SKF_DeleteFile");
}
ULONG SKF_EnumFiles(HAPPLICATION, LPSTR, ULONG*)
{
    return NotSupported("SKF_EnumFiles");
}
ULONG SKF_GetFileInfo(HAPPLICATION, LPSTR, FILEATTRIBUTE*)
{
    return NotSupported("SKF_GetFileInfo");
}
ULONG SKF_ReadFile(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*)
{
    return NotSupported("SKF_ReadFile");
}
ULONG SKF_WriteFile(HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG)
{
    return NotSupported("SKF_WriteFile");
}
// The external-key entries take their key blobs but never read them.
ULONG SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*)
{
    return NotSupported("SKF_GenExtRSAKey");
}
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*)
{
    return NotSupported("SKF_ExtRSAPriKeyOperation");
}
ULONG SKF_ExtECCDecrypt(DEVHANDLE, ECCPRIVATEKEYBLOB*, ECCCIPHERBLOB*, BYTE*, ULONG*)
{
    return NotSupported("SKF_ExtECCDecrypt");
}
ULONG SKF_ExtECCSign(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*)
{
    return NotSupported("SKF_ExtECCSign");
}
ULONG SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*)
{
    return NotSupported("SKF_ExtECCVerify");
}

// The entries from here on are declared with no parameters. Each is there for its name to be
// found, and it reads nothing its caller passes.
ULONG SKF_RSAPubKeyEncrypt(void)
{
    return NotSupported("SKF_RSAPubKeyEncrypt");
}
ULONG SKF_RSAPriKeyDecrypt(void)
{
    return NotSupported("SKF_RSAPriKeyDecrypt");
}
ULONG SKF_RSAPriKeyEncrypt(void)
{
    return NotSupported("SKF_RSAPriKeyEncrypt");
}
ULONG SKF_RSAPubKeyDecrypt(void)
{
    return NotSupported("SKF_RSAPubKeyDecrypt");
}
ULONG SKF_PrvKeyDecrypt(void)
{
    return NotSupported("SKF_PrvKeyDecrypt");
}
ULONG SKF_GetConProperty(void)
{
    return NotSupported("SKF_GetConProperty");
}
ULONG SKF_ImportCACertificate(void)
{
    return NotSupported("SKF_ImportCACertificate");
}
ULONG SKF_ExportCACertificate(void)
{
    return NotSupported("SKF_ExportCACertificate");
}
ULONG SKF_GetDevAuthSymmAlgID(void)
{
    return NotSupported("SKF_GetDevAuthSymmAlgID");
}
ULONG SKF_ExtRSAPubKeyOperationEx(void)
{
    return NotSupported("SKF_ExtRSAPubKeyOperationEx");
}
ULONG SKF_ExtRSAPriKeyOperationEx(void)
{
    return NotSupported("SKF_ExtRSAPriKeyOperationEx");
}

}  // extern "C"
