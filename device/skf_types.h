/*
 * Declares the scalar, handle and structure types of the smart-key interface and the table of
 * function pointers through which the provider reaches a vendor library. The structures are packed
 * to one-byte alignment and their sizes are checked at compile time, so a blob copied byte for
 * byte from a std::string, as ExportSessionKey does with the first 268 or 132 bytes, lands on the
 * fields the library reads. SKF_ENTRY_POINTS states each entry and its parameter list once, and
 * SKFEntryTable expands it into null-initialised pointers. The provider's methods test the
 * pointers they use before calling and return SAR_FAIL when one is missing.
 */
#pragma once

// The smart-key (SKF, GM/T 0016) interface as a vendor library exports it:
// the standard's scalar and handle types, the structures in their packed
// memory layouts, the constants the service uses, and the list of the 96
// entry points that CSKFProvider resolves from a library.

#include <cstddef>
#include <cstdint>

// Fixed at 32 bits instead of following long, so lengths and result codes exchanged with the
// library stay four bytes wide even where long is eight; every entry pointer returns this type.
typedef uint32_t ULONG;
// A 32-bit integer, not the C++ bool: the provider converts its bool flags with bSign ? TRUE :
// FALSE before passing them as bSignFlag.
typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char* LPSTR;
// Every handle kind is the same void pointer, so the compiler cannot tell a device handle from a
// container or key handle; SKF_GenerateAgreementDataAndKeyWithECC even takes its container as
// plain HANDLE. The provider treats null as no handle held.
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
// Guarded so that a definition made earlier by a platform header is kept instead of redefined.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Results. The binding itself only ever produces these two; every other
// value comes from the library and passes through unchanged.
#define SAR_OK 0x00000000u
// Any value other than SAR_OK counts as failure: the callers compare only against SAR_OK, and a
// library code is returned unchanged after Traced prints it in hexadecimal.
#define SAR_FAIL 0x0A000001u

// Algorithm ids.
#define SGD_SM1_ECB 0x00000101u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM2_1 0x00020100u
// Given to SKF_DigestInit together with the signing public key and the default user identity in
// SignWDC1; the RSA digest path instead passes its algID with no key and no identity.
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

// Container types.
#define SKF_CONTAINER_NONE 0u
// ExportSessionKey branches on these two values from SKF_GetContainerType: RSA yields wrapped
// bytes, ECC a cipher blob, and any other type, SKF_CONTAINER_NONE included, yields SAR_FAIL.
#define SKF_CONTAINER_RSA 1u
#define SKF_CONTAINER_ECC 2u

#define USER_TYPE 1u

// Byte sizes of the RSA arrays: a modulus of up to 256 bytes, and half that for each prime and
// each CRT field of the private blob.
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
// Given in bits; the structures divide by eight, so each coordinate, private key, r and s array is
// 64 bytes.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
// Bound of the IV array in BLOCKCIPHERPARAM, which SetBlobCipherParam copies whole, all 44 bytes.
#define MAX_IV_LEN 32

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

// With one-byte packing the first ULONG sits at offset 198 (2 + 64 + 64 + 32 + 32 + 2 + 2), which
// natural alignment on common ABIs would push to 200; eight ULONGs and 64 reserved bytes then
// bring the size to the asserted 294.
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// ExportSessionKey refuses a pubKey string shorter than this blob and copies its first 268 bytes
// (4 + 4 + 256 + 4) into it; Modulus and PublicExponent keep their fixed size whatever BitLen
// holds.
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// Used here only by SKF_GenExtRSAKey and SKF_ExtRSAPriKeyOperation; 268 bytes of public part, 256
// of private exponent and five 128-byte fields make the asserted 1164.
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

// BitLen plus two 64-byte coordinates gives 132; ExportSessionKey requires a pubKey string at
// least this long, and the signing paths pass this size as the room SKF_ExportPublicKey may fill.
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

// The cipher runs on past the structure: CipherLen bytes from Cipher.
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    // Declared as one byte, so sizeof is 165 with Cipher at offset 164; a caller that wants n
    // cipher bytes allocates n plus the structure, as ExportSessionKey does: 16 + 165 = 181, which
    // leaves 17 bytes from Cipher on.
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

// The signing paths zero this blob before the device call, so a device that reports success
// without writing leaves zeros, which SkfSm2SignatureValid then turns away in Sm2Form.
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

// Passed by value to SKF_EncryptInit and SKF_DecryptInit; a 32-byte IV and three ULONGs give the
// asserted 44 bytes, and the provider keeps its copy in m_cipherParam.
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

// Holds a whole ECCCIPHERBLOB at offset 208 (12 header bytes, 64 encrypted-key bytes, 132 of
// public key); with the blob's single Cipher byte last, the total is 373, and a longer cipher runs
// past the structure.
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

// A 32-byte name, then the size and both rights, 44 bytes in all, as SKF_GetFileInfo fills it.
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

// Each assert pins a size worked out from the field widths, so a change of packing or of a length
// macro stops the build instead of shifting fields the library reads; unpacked, ECCCIPHERBLOB
// would round up from 165 to 168 on common ABIs.
static_assert(sizeof(DEVINFO) == 294, "DEVINFO layout");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB layout");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB layout");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB layout");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB layout");
// Checked apart from the size because the 165 already counts Cipher's one byte, and callers size a
// cipher blob by adding the cipher length to sizeof(ECCCIPHERBLOB).
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB cipher offset");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB layout");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM layout");
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB layout");
// Keeps the nested blob last, so the structure ends at 208 + 165 = 373 and the cipher can continue
// past it.
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB cipher blob offset");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE layout");

// The entry points, in the order of the binding's table: X(name, parameter
// list). The vendor additions whose arguments nothing here relies on are
// resolved like the rest but never called; their parameter list is (void).
#define SKF_ENTRY_POINTS(X)                                                                          \
    X(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent))                 \
    X(SKF_CancelWaitForDevEvent, (void))                                                             \
    X(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize))                                \
    X(SKF_ConnectDev, (LPSTR szName, DEVHANDLE* phDev))                                              \
    X(SKF_DisConnectDev, (DEVHANDLE hDev))                                                           \
    X(SKF_GetDevState, (LPSTR szDevName, ULONG* pulDevState))                                        \
    X(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel))                                                 \
    X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo))                                           \
    X(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut))                                                \
    X(SKF_UnlockDev, (DEVHANDLE hDev))                                                               \
    X(SKF_Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,              \
                     ULONG* pulDataLen))                                                             \
    X(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen))                      \
    X(SKF_DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen))                                  \
    X(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,    \
                      ULONG* pulRetryCount))                                                         \
    X(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,          \
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin))                              \
    X(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)) \
    X(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,              \
                       ULONG* pulRetryCount))                                                        \
    X(SKF_ClearSecureState, (HAPPLICATION hApplication))                                             \
    X(SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,                     \
                              DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, \
                              DWORD dwCreateFileRights, HAPPLICATION* phApplication))                \
    X(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize))                        \
    X(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName))                                      \
    X(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication))           \
    X(SKF_CloseApplication, (HAPPLICATION hApplication))                                             \
    X(SKF_CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,                \
                       ULONG ulReadRights, ULONG ulWriteRights))                                     \
    X(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName))                                 \
    X(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize))                  \
    X(SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo))      \
    X(SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,      \
                     BYTE* pbOutData, ULONG* pulOutLen))                                             \
    X(SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,     \
                      ULONG ulSize))                                                                 \
    X(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName,                        \
                            HCONTAINER* phContainer))                                                \
    X(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName))                       \
    X(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)) \
    X(SKF_CloseContainer, (HCONTAINER hContainer))                                                   \
    X(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize))         \
    X(SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType))                        \
    X(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)) \
    X(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,                   \
                              ULONG* pulCertLen))                                                    \
    X(SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen))                            \
    X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob))          \
    X(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,            \
                             ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)) \
    X(SKF_RSASignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,     \
                        ULONG* pulSignLen))                                                          \
    X(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,                \
                      ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen))                          \
    X(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,     \
                                BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey))              \
    X(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob))            \
    X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob))            \
    X(SKF_ECCSignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,                        \
                        ECCSIGNATUREBLOB* pSignature))                                               \
    X(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,                \
                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                                \
    X(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,     \
                                ECCCIPHERBLOB* pData, HANDLE* phSessionKey))                         \
    X(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,       \
                          ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText))                         \
    X(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId,                       \
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,           \
                                         ULONG ulIDLen, HANDLE* phAgreementHandle))                  \
    X(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,            \
                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,      \
                               HANDLE* phKeyHandle))                                                 \
    X(SKF_GenerateAgreementDataAndKeyWithECC,                                                        \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,                    \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, \
       ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle))                 \
    X(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)) \
    X(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,               \
                             ULONG ulWrapedLen, HANDLE* phKey))                                      \
    X(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam))                                 \
    X(SKF_Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,               \
                    ULONG* pulEncryptedLen))                                                         \
    X(SKF_EncryptUpdate, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,         \
                          ULONG* pulEncryptedLen))                                                   \
    X(SKF_EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen))            \
    X(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam))                                 \
    X(SKF_Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,          \
                    ULONG* pulDataLen))                                                              \
    X(SKF_DecryptUpdate, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,    \
                          ULONG* pulDataLen))                                                        \
    X(SKF_DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen))            \
    X(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,        \
                       ULONG ulIDLen, HANDLE* phHash))                                               \
    X(SKF_Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)) \
    X(SKF_DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen))                               \
    X(SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen))                           \
    X(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac))                        \
    X(SKF_Mac, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen))      \
    X(SKF_MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen))                                   \
    X(SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen))                            \
    X(SKF_CloseHandle, (HANDLE hHandle))                                                             \
    X(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey))                   \
    X(SKF_RSAPubKeyEncrypt, (void))                                                                  \
    X(SKF_RSAPriKeyDecrypt, (void))                                                                  \
    X(SKF_RSAPriKeyEncrypt, (void))                                                                  \
    X(SKF_RSAPubKeyDecrypt, (void))                                                                  \
    X(SKF_RSADecrypt, (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,                \
                       ULONG* pulOutLen))                                                            \
    X(SKF_ECCDecrypt, (HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,         \
                       ULONG* pulPlainTextLen))                                                      \
    X(SKF_PrvKeyDecrypt, (void))                                                                     \
    X(SKF_GetConProperty, (void))                                                                    \
    X(SKF_ImportCACertificate, (void))                                                               \
    X(SKF_ExportCACertificate, (void))                                                               \
    X(SKF_GetDevAuthSymmAlgID, (void))                                                               \
    X(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob))                 \
    X(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,   \
                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen))            \
    X(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,  \
                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen))            \
    X(SKF_ExtRSAPubKeyOperationEx, (void))                                                           \
    X(SKF_ExtRSAPriKeyOperationEx, (void))                                                           \
    X(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,                         \
                          ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen))    \
    X(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,              \
                       ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                               \
    X(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,             \
                         ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                             \
    X(SKF_ECCSignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,                         \
                        ECCSIGNATUREBLOB* pSignature))                                               \
    X(SKF_RSASignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE* pbSignature,      \
                        ULONG* pulSignLen))                                                          \
    X(SKF_RSASignDataEx, (HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,       \
                          BYTE* pbSignature, ULONG* pulSignLen))                                     \
    X(SKF_SM2SignDataEx, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,                      \
                          ECCSIGNATUREBLOB* pSignature))                                             \
    X(SKF_ECCSignDataEx, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,                      \
                          ECCSIGNATUREBLOB* pSignature))

// One typed pointer per entry point, named after it; null when the library
// does not export the name.
struct SKFEntryTable {
// Each X(name, params) becomes a pointer member: X(SKF_CloseHandle, (HANDLE hHandle)) expands to
// ULONG(*SKF_CloseHandle)(HANDLE hHandle) = nullptr, so a fresh table is all null and every call
// site must test its pointer first.
#define SKF_DECLARE_ENTRY(name, params) ULONG(*name) params = nullptr;
    SKF_ENTRY_POINTS(SKF_DECLARE_ENTRY)
#undef SKF_DECLARE_ENTRY
};

// The names in table order (96), for loading and for tests.
extern const char* const kSKFEntryNames[];
// The names array is declared without a bound, so this count is the only size a caller can take
// from this header; it has to equal the number of X entries in SKF_ENTRY_POINTS.
extern const size_t kSKFEntryCount;
