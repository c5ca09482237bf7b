// What every entry of the token shares: the handle table, the call wrapper
// with its switches (fault injection, call log, length lies), the output
// helpers of the two-call pattern and the blob converters.
#pragma once

#include "crypto.h"
#include "skf.h"
#include "store.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skftoken {

// ---- handles ----

enum class Kind { Device, App, Container, Hash, Key, Mac, Agreement };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    uintptr_t id = 0;
    uintptr_t parent = 0;
    std::string dev, app, con;  // names this object belongs to
};

struct DevObj : Object {
    DevObj() : Object(Kind::Device) {}
};

struct AppObj : Object {
    AppObj() : Object(Kind::App) {}
    bool loggedIn = false;
};

struct ConObj : Object {
    ConObj() : Object(Kind::Container) {}
};

struct HashObj : Object {
    HashObj() : Object(Kind::Hash) {}
    ~HashObj() override { EVP_MD_CTX_free(ctx); }
    unsigned alg = 0;
    EVP_MD_CTX* ctx = nullptr;
    bool done = false;
    std::string digest;  // the result, once done
};

struct KeyObj : Object {
    KeyObj() : Object(Kind::Key) {}
    ~KeyObj() override { EVP_CIPHER_CTX_free(ctx); }
    unsigned alg = 0;
    std::string key;
    EVP_CIPHER_CTX* ctx = nullptr;
    int op = 0;  // 0 none, 1 encrypting, 2 decrypting
};

struct MacObj : Object {
    MacObj() : Object(Kind::Mac) {}
    std::string key, iv;
    bool pad = false;
    std::string data;
};

struct AgreeObj : Object {
    AgreeObj() : Object(Kind::Agreement) {}
    unsigned alg = 0;
    std::string tempPriv, id;
};

// Registers obj under parent (0 for none) and answers its handle. Handles
// are numbers that are never reused, so a stale handle never reaches
// another object.
HANDLE Register(std::unique_ptr<Object> obj, HANDLE parent);
Object* Lookup(HANDLE h);
template <class T>
T* Lookup(HANDLE h, Kind k)
{
    Object* o = Lookup(h);
    return o != nullptr && o->kind == k ? static_cast<T*>(o) : nullptr;
}
// Closes h and everything opened under it.
bool Close(HANDLE h);
ULONG CountSessionHandles();
// The device handle an object was opened under (itself for a device).
HANDLE DeviceHandleOf(Object* o);
// Closes the open handles of a container (it was deleted).
void CloseContainerHandles(const std::string& dev, const std::string& app, const std::string& con);

// ---- the call wrapper ----

enum class Phase { Any, Size, Data };

// Runs body as entry name: serialised with every other entry, logged to
// SKFTOKEN_CALLLOG, answered by an SKFTOKEN_FAIL rule when one matches the
// entry, one of the names in scope and the phase; an exception becomes
// SAR_FAIL.
ULONG Call(const char* name, const std::vector<std::string>& scope, Phase phase,
           const std::function<ULONG()>& body);
// Adds a detail (the arguments worth seeing) to the call's log line.
void LogDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The device, application and container names of a handle.
std::vector<std::string> ScopeOf(HANDLE h);
inline Phase PhaseOf(const void* buffer)
{
    return buffer == nullptr ? Phase::Size : Phase::Data;
}

// ---- switches ----

bool SignatureLeftAligned();  // SKFTOKEN_SIG_ALIGN=left
bool KeyLeftAligned();        // SKFTOKEN_KEY_ALIGN=left
bool LoginRequired();         // SKFTOKEN_REQUIRE_LOGIN=1
char ShortSignatureValue();   // SKFTOKEN_SIG_SHORT=r or s, else 0
std::string BadSignature();   // SKFTOKEN_SIG_BAD=zero, r0, s0, rn, sn or split, else empty
// SKFTOKEN_SIG_WRONG names "*" or a device, application or container of the
// entry being called.
bool WrongSignature();
// SKFTOKEN_SIG_FORM=le, trail, der, otherdata or otherid, else empty.
std::string SignatureForm();
// The identity the device hashes Z with when it signs a message: the
// default one, or another with SKFTOKEN_SIG_FORM=otherid.
const std::string& SigningId();

// ---- two-call outputs ----

// Variable-length output: a null buffer asks for the length; a buffer that
// is too small gets SAR_BUFFER_TOO_SMALL and the length. Length lies of
// SKFTOKEN_LIE apply here.
ULONG PutBytes(const std::string& data, BYTE* buffer, ULONG* length);
// A name list: each name NUL-terminated, an empty name at the end.
ULONG PutNames(const std::vector<std::string>& names, LPSTR buffer, ULONG* length);

// ---- blobs ----

// A 256-bit value from a 64-byte field: the half that is not all zero,
// bytes 32..63 when bytes 0..31 are zero; empty when both halves hold bits.
std::string Value256(const BYTE* field);
void PutValue256(BYTE* field, const std::string& v, bool left);

ULONG EccPubToBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob);
PKey EccPubFromBlob(const ECCPUBLICKEYBLOB* blob);
ULONG RsaPubToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob);
PKey RsaPubFromBlob(const RSAPUBLICKEYBLOB* blob);
const ULONG kMaxCipherLen = 65536;
void CipherToBlob(const Sm2Cipher& c, ECCCIPHERBLOB* blob);
// False for coordinates that hold bits in both halves or a CipherLen over
// kMaxCipherLen.
bool CipherFromBlob(const ECCCIPHERBLOB* blob, Sm2Cipher& c);
void SignatureToBlob(const std::string& r, const std::string& s, ECCSIGNATUREBLOB* blob);
bool SignatureFromBlob(const ECCSIGNATUREBLOB* blob, std::string& r, std::string& s);

// ---- keys of the store ----

// The open container of h with its store record: SAR_OK, or
// SAR_INVALIDHANDLEERR for a handle that is not an open container (or whose
// container was deleted), SAR_FILEERR without store.
ULONG OpenedContainer(HANDLE h, ConObj*& obj, Container& con);
// The container's key pair (sign true: signing, false: encryption), with the
// login switch applied: SAR_USER_NOT_LOGGED_IN, SAR_KEYNOTFOUNTERR.
ULONG PrivateKeyOf(ConObj* obj, const Container& con, bool sign, PKey& key);
ULONG PublicKeyOf(const Container& con, bool sign, PKey& key);

// SM2 signing as the token does it: r and s with the SKFTOKEN_SIG_SHORT
// switch applied (or random ones for SKFTOKEN_SIG_WRONG), written into the
// blob by SKFTOKEN_SIG_ALIGN or SKFTOKEN_SIG_FORM, then spoilt by
// SKFTOKEN_SIG_BAD.
ULONG SignE(EVP_PKEY* key, const std::string& e, ECCSIGNATUREBLOB* sig);

// The latest digest output of a device in this process.
void RememberDigest(const std::string& dev, const std::string& digest);
bool IsLatestDigest(const std::string& dev, const std::string& data);

// Reads a C string argument of at most max bytes; false for null.
bool Name(const char* s, std::string& out, size_t max = 256);

}  // namespace skftoken
