#pragma once

// CSKFProvider: the service's handle on one SKF (GM/T 0016) device library,
// loaded at run time from the path a page names. It resolves the library's
// entry points into its own table and keeps the device, application and
// container it has open, plus the session-key and key-agreement handles of
// the symmetric operations.
//
// Every operation returns the library's 32-bit status unchanged (SAR_OK is
// success). The binding itself adds only SAR_FAIL (an entry or handle the
// operation needs is missing, an allocation failed, a container type it does
// not handle) and the negative codes of the opening operations. No entry is
// ever called while null. Nothing here throws.
//
// The operations are spread over files by concern:
//   skf_load.cpp        construction, loading, the entry table
//   skf_session.cpp     opening and closing device, application, container;
//                       name lists; PIN requests; device information
//   skf_certlist.cpp    the walk over all devices for certificates; export
//   skf_import.cpp      certificate and enveloped key-pair import
//   skf_sign.cpp        the signing variants
//   skf_csr.cpp         key generation and certificate requests
//   skf_verify.cpp      device verification and the key helpers
//   skf_session_key.cpp, skf_crypt.cpp, skf_container.cpp
//                       session keys, key agreement, symmetric and asymmetric
//                       device operations, hashing, random, containers

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "CertInfo.h"
#include "skf_types.h"

// The certificate list of the last SKF enumeration: the provider's
// enumeration clears it and has GetCertList refill it.
extern std::vector<CertContext> certlist_my_SL;

class CSKFProvider {
public:
    explicit CSKFProvider(const std::string& libPath);
    ~CSKFProvider();
    CSKFProvider(const CSKFProvider&) = delete;
    CSKFProvider& operator=(const CSKFProvider&) = delete;

    // Loading: 0, or -1 when the library cannot be loaded or is refused by
    // the trusted-library rule of TrustedLibrary.h (the reason goes to
    // standard error). The library is never unloaded.
    int LoadLib(const std::string& path);

    // Device session and certificate listing.
    //
    // Init and Init_SM3 open a device, an application and a container. A
    // named container is the one that opens, whatever its type; without a
    // name the containers holding a signing certificate are the candidates,
    // RSA preferred by Init and SM2 by Init_SM3. An empty device or
    // application name means the one the container was listed under (the
    // first candidate's when no container is named; the first the library
    // lists when there is none). -1 when no container is named and none
    // holds a signing certificate. The fourth argument plays no part.
    // Only a name left out makes them walk every device (GetCertList): a
    // container named with its device and application opens in a few
    // calls, however many certificates the devices hold.
    ULONG Init(std::string devName, std::string appName, std::string containerName,
               std::string fourth);
    ULONG Init_SM3(std::string devName, std::string appName, std::string containerName,
                   std::string fourth);
    // The type (0, 1, 2) of the named container, which stays open with its
    // device and application (and becomes m_containerName): -2 when the
    // library does not load, -1 when the container does not open, SAR_FAIL
    // for a missing entry. An empty device or application name means the
    // first one the library lists.
    int getConnectType(std::string containerName);
    int getConnectType(std::string devName, std::string appName, std::string containerName);
    ULONG UnInit();
    ULONG GetDevNameList(std::vector<std::string>& names);
    ULONG GetAppNameList(HANDLE dev, std::vector<std::string>& names);
    ULONG GetAppNameList(std::vector<std::string>& names);
    ULONG GetContainerNameList(HANDLE app, std::vector<std::string>& names);
    ULONG GetContainerNameList(std::vector<std::string>& names);
    HAPPLICATION GetAppHandle();
    // Appends one record per container, on every present device, holding a
    // certificate of the asked kind. SAR_OK once the device list is read: what
    // cannot be opened or read is skipped.
    ULONG GetCertList(std::vector<CertContext>& certs, bool bSign);
    ULONG ExportCert(std::string& der, bool bSign);
    ULONG ExportPubKey(ECCPUBLICKEYBLOB& blob, ULONG& len);
    ULONG VerifyPin(ULONG type, const std::string& pin, ULONG& retry);
    ULONG SetPin(const std::string& pin, ULONG& retry);
    ULONG ChangePin(ULONG type, const std::string& oldPin, const std::string& newPin, ULONG& retry);
    ULONG ClearSecureState();
    ULONG GetDevInfo(DEVINFO* info);

    // Certificate and key import.
    ULONG ImportCert(const std::string& der, bool bSign);
    ULONG ImportCert(const std::string& der, bool bSign, const std::string& k1,
                     const std::string& k2, ULONG alg);
    ULONG ImportKey(std::string k1, std::string k2, std::string der, ULONG alg);
    ULONG ImportKey(std::string k1, std::string k2, std::string der);
    ULONG ImportECCKey(std::string blob);

    // Session keys and key agreement.
    ULONG ImportSessionKey(ULONG alg, unsigned char* wrapped, ULONG len);
    ULONG GetSessionKeySize(ULONG alg);
    ULONG ExportSessionKey(ULONG alg, std::string& pubKey, std::string& out);
    ULONG GenAgreementDataWithEcc(ULONG alg, ECCPUBLICKEYBLOB* tempPub, unsigned char* id,
                                  ULONG idLen);
    ULONG GenAgreementDataAndKeyWithEcc(ULONG alg, ECCPUBLICKEYBLOB* sponsorPub,
                                        ECCPUBLICKEYBLOB* sponsorTempPub,
                                        ECCPUBLICKEYBLOB* tempPub, unsigned char* id,
                                        ULONG idLen, unsigned char* sponsorId,
                                        ULONG sponsorIdLen);
    ULONG GenKeyWithEcc(ECCPUBLICKEYBLOB* pub, ECCPUBLICKEYBLOB* tempPub, unsigned char* id,
                        ULONG idLen);

    // Parameters.
    void SetBlobCipherParam(BLOCKCIPHERPARAM param);
    BLOCKCIPHERPARAM GetBlobCipherParam();
    void SetHashWhenSign(bool hash);
    bool GetHashWhenSign();

    // Symmetric operations with the session key; key and alg take no part.
    ULONG SymEncrypt(std::string& out, const std::string& in, const std::string& key, ULONG alg);
    ULONG SymDecrypt(std::string& out, const std::string& in, const std::string& key, ULONG alg);
    ULONG Mac(std::string& out, const std::string& in, const std::string& key, ULONG alg);

    // The open container's key pair, device hashing and random numbers.
    ULONG AsymEncrypt(std::string& out, const std::string& in);
    ULONG AsymDecrypt(std::string& out, const std::string& in);
    ULONG Hash(std::string& out, const std::string& in, ULONG alg);
    ULONG GenRandom(std::string& out, ULONG n);

    // Containers.
    ULONG DeleteContainer(const std::string& name);
    ULONG DeleteContainer();
    ULONG ClearContainer();

    // Signing variants (SM2: der selects DER EC_SM2_SIG over raw r||s).
    ULONG Sign(std::string& out, const std::string& msg, bool der);
    ULONG Signex(std::string& out, const std::string& msg, bool der);
    ULONG SignWDC1(std::string& out, const std::string& msg, bool der, bool bSign);
    ULONG SignTDR(std::string& out, const std::string& msg, bool der);
    ULONG SignFT(std::string& out, const std::string& msg, bool der);
    ULONG SignRsa(std::string& out, const std::string& msg, bool der, ULONG algID);
    ULONG SignRsaWDC1(std::string& out, const std::string& msg, bool der, ULONG algID, bool bSign);
    ULONG SignRsaTDR(std::string& out, const std::string& msg, bool der, ULONG algID);
    ULONG SignRsaFT(std::string& out, const std::string& msg, bool der, ULONG algID);

    // Key generation and certificate requests.
    ULONG GenCSR(const csr_t* csr, std::string& der, bool genKey, std::string container);
    ULONG ExportPubKey(std::string& out, bool bSign);

    // Device verification and key helpers (not on the service's road).
    ULONG Verify(bool& ok, const std::string& msg, const std::string& sig);
    ULONG VerifyRsa(bool& ok, const std::string& msg, const std::string& sig, unsigned int algID);
    ULONG KeyPair2keyPairCipher(std::string& out, const std::string& base64Key);

    // Fields, in order. Certificate objects and providers read the handles
    // and the container name; only the operations above change them.
    std::string m_containerName;  // container that Init / Init_SM3 opened last
    // Device and application that hDev and hApp are open on (empty when
    // closed): with m_containerName they tell whose container is open, which
    // matters where two devices hold containers of one name.
    std::string m_devName;
    std::string m_appName;
    std::string m_libPath;        // the library's path, recorded in every listed certificate
    void* hLib = nullptr;         // what dlopen returned; never closed
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    HANDLE hSessionKey = nullptr;
    HANDLE hAgreement = nullptr;
    BLOCKCIPHERPARAM m_cipherParam;  // zero IV, IVLen 0, PaddingType 1, FeedBitLen 0
    bool m_bHash = true;             // hash when signing
    SKFEntryTable m_skf;             // the library's entry points, null when missing
};

// The two parts of an enveloped key pair as the provider's import carries
// them: the symmetric key wrapped for the container, and the encrypted
// private key.
struct SKF_EncKey {
    SKF_EncKey();
    ~SKF_EncKey();
    std::string wrappedKey;
    std::string encryptedPriKey;
};

// An ENVELOPEDKEYBLOB (malloc'ed, CipherLen + 373 bytes; the caller frees it)
// from a compact cipher blob k1, an encrypted private key k2 and the
// certificate whose public key it carries; null when it cannot be made.
ENVELOPEDKEYBLOB* GetEnvelopedKeyblob(std::string k1, std::string k2, std::string der);

// Device public-key blobs as OpenSSL keys (new; the caller frees them), or
// null. The ECC one is an SM2 key.
EVP_PKEY* RSAPUBLICKEYBLOB2EVP_PKEY(RSAPUBLICKEYBLOB* blob);
EVP_PKEY* ECCPUBLICKEYBLOB2EVP_PKEY(ECCPUBLICKEYBLOB* blob);

// The end-entity certificate (DER) of a Base64 PKCS#7 bundle, or empty.
std::string GetCertFromPKCS7(const std::string& base64);

// The device text form of a signature: "UD65001:", the message length in
// bytes as eight decimal digits, every byte of the message, the length of
// the hexadecimal signature as eight digits, the signature in lower-case
// hexadecimal.
std::string SkfTextForm(const std::string& msg, const std::string& sig);

// The signature that the device text form of the TDR and FT variants
// ("UD65001:", message length, message, length of the hexadecimal, the
// signature in lower-case hexadecimal) carries for msg. False, sig
// untouched, when text is not exactly the text form of msg and a signature.
bool SkfTextFormSignature(const std::string& text, const std::string& msg, std::string& sig);

// SM4-CFB with the first 16 bytes of key and iv; as many bytes as plain.
std::string SM4Encrypt(const std::string& plain, const std::string& key, std::string iv);
