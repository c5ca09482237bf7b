#pragma once

// A PKCS#11 token reached through the vendor's module, loaded at run time:
// the module, its slots and sessions, the certificate objects on the token
// and the key pairs that belong to them.
//
// Every call goes through the function list the module hands out. Return
// values are the module's CK_RV, passed up unchanged; the few codes this
// layer makes itself are:
//   5 (CKR_GENERAL_ERROR)      key generation is not available (no entry
//                              point, or no random bytes for its labels)
//   6 (CKR_FUNCTION_FAILED)    a key operation's entry points or key pair are
//                              missing; encryption and decryption with an SM2
//                              certificate; a certificate to install has no
//                              key on the token; a request could not be built;
//                              the module reported a length beyond the buffer
//                              it was given
//   0x54 (CKR_FUNCTION_NOT_SUPPORTED)  any other entry the module leaves out
//   2 (CKR_HOST_MEMORY)        more than this layer holds: an attribute, a
//                              slot list or an object search past the
//                              bounds below; a failed allocation
//   -1                         slot information without a module
// Sessions are never closed and never logged out: they stay open until the
// module is finalised.

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "Csr.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

// What this layer takes from a module at most. A module reporting more is
// broken or is no USB key (a key holds a few certificates, a trust store a
// few hundred); it is answered CKR_HOST_MEMORY rather than trusted with an
// allocation, or with a listing of minutes and a reply of megabytes.
constexpr CK_ULONG kMaxSlots = 1024;                        // slots with a token
constexpr CK_ULONG kMaxObjects = 1024;                      // objects one search returns
constexpr CK_ULONG kMaxAttributeSize = 16UL * 1024 * 1024;  // bytes of one attribute value

class Slot;
class Session;
class Cert;
class Key;

// One loaded module. The file stays mapped until the process ends.
class Pkcs11Dll {
public:
    Pkcs11Dll();
    Pkcs11Dll(const Pkcs11Dll&) = delete;
    Pkcs11Dll& operator=(const Pkcs11Dll&) = delete;

    // Loads the file, when the trusted-library rule of TrustedLibrary.h lets
    // it, and obtains its function list. Returns whether a function list has
    // been obtained.
    bool Load(const std::string& path);

    // C_Initialize without arguments: single-threaded use, no locking.
    CK_RV Initialize();

    // C_Finalize, only when this object's Initialize succeeded: a module
    // that another object initialised (it answered
    // CKR_CRYPTOKI_ALREADY_INITIALIZED here) keeps running for that one.
    // Otherwise no call is made and CKR_CRYPTOKI_NOT_INITIALIZED returned.
    CK_RV Finalize();

    // Appends one new Slot per slot that holds a token, in the module's
    // order. The caller owns them. More than kMaxSlots is CKR_HOST_MEMORY,
    // before anything is allocated; on any failure nothing is appended.
    CK_RV GetSlotList(std::vector<Slot*>& slots);

    // The module's function list; null until Load succeeded.
    CK_FUNCTION_LIST* GetFunctionList() const { return m_functions; }

private:
    void* m_handle = nullptr;
    CK_C_GetFunctionList m_getFunctionList = nullptr;
    bool m_loaded = false;
    CK_FUNCTION_LIST* m_functions = nullptr;
    bool m_initialized = false;
};

class Slot {
public:
    Slot(CK_SLOT_ID id, Pkcs11Dll* module);

    // C_GetSlotInfo into info; -1 without a module. A token unplugged and
    // plugged back may come back in another slot: when this slot holds no
    // token (or no longer exists), the slot list is read again and this
    // object moves to the first slot that holds one, whose information is
    // then returned.
    CK_RV GetSlotInfo(CK_SLOT_INFO& info);

    // Opens a read/write session. On CKR_OK *session receives a new Session
    // (the caller owns it); otherwise it is left alone.
    CK_RV OpenSession(Session** session);
    // The same with a read-only session: enough to list, read and sign on a
    // token that refuses read/write sessions (CKR_TOKEN_WRITE_PROTECTED),
    // not to make or store objects.
    CK_RV OpenReadOnlySession(Session** session);

    // Generates an RSA key pair of the given size on the token and builds a
    // request for it, signed inside the token. der is written only on
    // CKR_OK. The key pair stays on the token whatever becomes of the request.
    CK_RV GenCsr(Csr& csr, Session& session, std::string& der, CK_ULONG bits);

    // CKA_SUBJECT and CKA_ID of the public-key object whose key is
    // publicKeyDer (SubjectPublicKeyInfo DER); the last match wins. Outputs
    // are left alone when nothing matches.
    void GetPubkeyInfo(Session& session, std::string publicKeyDer, std::string& subject, std::string& id);

    // Stores a certificate object with the given CKA_VALUE, CKA_SUBJECT and
    // CKA_ID under the label every installed certificate carries.
    CK_RV CreateCert(Session& session, std::string value, std::string subject, std::string id);

    // Stores a DER certificate issued for one of the token's keys, with that
    // key's CKA_ID and CKA_SUBJECT. 6 when no public-key object matches.
    CK_RV InstallCert(Session& session, std::string der);

private:
    CK_SLOT_ID m_id;
    Pkcs11Dll* m_module;
};

class Session {
public:
    Session(CK_SESSION_HANDLE handle, Pkcs11Dll* module, bool readWrite = true);

    CK_SESSION_HANDLE GetHandle();
    // Whether the session was opened read/write.
    bool IsReadWrite() const { return m_readWrite; }

    // C_Login with these values and nothing else.
    CK_RV Login(CK_USER_TYPE userType, unsigned char* pin, CK_ULONG pinLen);

    // Appends one new Cert per certificate token object whose CKA_VALUE is a
    // certificate, in the module's order (the caller owns them). A search
    // that fails part-way appends nothing and returns the module's code; one
    // of more than kMaxObjects objects appends nothing and returns
    // CKR_HOST_MEMORY.
    CK_RV GetAllCert(std::vector<Cert*>& certs);

private:
    CK_SESSION_HANDLE m_handle;
    Pkcs11Dll* m_module;
    bool m_readWrite;
};

// A key pair on the token: handles of its public-key and private-key objects
// (0 for none). Refers to token objects and never destroys them.
class Key final : public CsrDelegate {
public:
    Key(Pkcs11Dll* module, Session* session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey);
    ~Key() {}

    // RSA public key of the public-key object (CKA_MODULUS and
    // CKA_PUBLIC_EXPONENT); the caller frees it. Null when unreadable.
    EVP_PKEY* GetEvpKey() override;
    // Signature over tbs with CKM_SHA1_RSA_PKCS; empty on failure.
    std::string Sign(const std::string& tbs) override;
    // Token keys give no OpenSSL key this way: always null.
    virtual EVP_PKEY* GetEvpKeyFT();

    // A new RSA key from big-endian n and e; null when it cannot be made.
    EVP_PKEY* GetRsaEvpKey(std::string modulus, std::string exponent);
    // SubjectPublicKeyInfo DER of the RSA key the private-key object
    // describes; empty when its modulus or exponent is missing.
    std::string GetPubKeyFromePriv();
    // "64" when the private-key object's CKA_MODULUS is 65 bytes long (an
    // uncompressed SM2 point), else empty.
    std::string GetPubKeyFromePrivFT();

    // C_Sign over the unchanged data (the token hashes). hashMech is a digest
    // mechanism: CKM_MD2, CKM_MD5, CKM_SHA_1, CKM_SHA256 select the matching
    // RSA PKCS #1 signature, 0 the vendor's SM2-with-SM3 signature
    // (0x00010002), anything else SHA-1 with RSA.
    CK_RV Sign(const std::string& data, std::string& out, int hashMech);
    // RSA PKCS #1 v1.5 with the public key (output up to 4,096 bytes) and
    // with the private key (plaintext up to 2,048 bytes).
    CK_RV Encrypt(const std::string& data, std::string& out);
    CK_RV Decrypt(const std::string& data, std::string& out);

    // Generates an RSA key pair of the given modulus size as token objects
    // and keeps the new handles. The private key is made sensitive. 5
    // without a call when its labels cannot be drawn.
    CK_RV GenKeyPair(CK_ULONG bits);
    // Fills buffer with random upper-case letters. False, with the buffer
    // partly filled, when the random generator fails.
    bool GenRand(unsigned char* buffer, unsigned long length);
    // CKA_ID and CKA_SUBJECT of the public-key object.
    CK_RV GetSubjectAndId(std::string& id, std::string& subject);

    CK_OBJECT_HANDLE GetPublicKey() const { return m_public; }
    CK_OBJECT_HANDLE GetPrivateKey() const { return m_private; }

private:
    Pkcs11Dll* m_module;
    Session* m_session;
    CK_OBJECT_HANDLE m_public;
    CK_OBJECT_HANDLE m_private;
};

// A certificate object on the token. Its key pair is looked up on first use
// and then stays attached for the certificate's life.
class Cert {
public:
    Cert(CK_OBJECT_HANDLE object, Session* session, Pkcs11Dll* module);
    ~Cert();
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    // CKA_ID, CKA_SUBJECT and CKA_VALUE; outputs are written only on CKR_OK.
    CK_RV GetAttribute(std::string& id, std::string& subject, std::string& value);
    // The certificate's DER, empty when unreadable.
    std::string toDer();
    // Whether the certificate carries an SM2 key.
    bool bisgm();

    // Finds the certificate's key pair on the token and attaches it. CKR_OK
    // without a key when the token holds none that belongs to it.
    CK_RV GetKey();
    // The same for certDer, the certificate the caller holds for this
    // object (the one it compared with what the token holds), not for what
    // the object holds when asked: its value is not read again (an SM2
    // certificate's CKA_ID is, to rank the keys).
    CK_RV GetKey(const std::string& certDer);

    CK_RV Sign(const std::string& data, std::string& out, int hashMech);
    // Refused with 6 for an SM2 certificate, before the token is asked.
    CK_RV Encrypt(const std::string& data, std::string& out);
    CK_RV Decrypt(const std::string& data, std::string& out);
    // The same with the key pair of certDer (GetKey(certDer)): the kind of
    // key (SM2 or RSA) and the key itself are certDer's, whatever the
    // object holds by then. The key found stays attached while the
    // certificate given is the same.
    CK_RV Sign(const std::string& data, std::string& out, int hashMech, const std::string& certDer);
    CK_RV Encrypt(const std::string& data, std::string& out, const std::string& certDer);
    CK_RV Decrypt(const std::string& data, std::string& out, const std::string& certDer);

private:
    // Finds and attaches the key pair of the certificate value (CKA_ID id);
    // drops the key attached before.
    CK_RV FindKey(const std::string& value, const std::string& id);
    // The key pair of certDer attached, found now when another one (or
    // none) is; CKR_FUNCTION_FAILED when the token holds none for it.
    CK_RV KeyFor(const std::string& certDer);

    Pkcs11Dll* m_module;
    Session* m_session;
    Key* m_key = nullptr;
    std::string m_keyCert;  // the certificate m_key was found for
    CK_OBJECT_HANDLE m_object;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
