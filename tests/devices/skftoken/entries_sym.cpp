// Session keys: setting and importing them, encryption, decryption and MAC.
// The token has no SM1; wherever SM1 is named it computes SM4 in the same
// mode, so blobs and keys that name SM1 still go round within the token.
#include "token.h"

#include <openssl/err.h>

#include <cstddef>
#include <cstring>

using namespace skftoken;

namespace {

// Length in bytes of every symmetric key here. SKF_SetSymmKey reads exactly this many bytes from
// its caller, and an unwrapped session key of any other length is refused.
const size_t kKeyLen = 16;

// Copies n bytes from p into a string. When n is zero, p is never read, so a null pointer with
// zero length gives an empty string.
std::string Bytes(const void* p, size_t n)
{
    return n == 0 ? std::string() : std::string(static_cast<const char*>(p), n);
}

// The OpenSSL cipher of an algorithm id, null when the token has none.
const char* CipherName(ULONG alg)
{
    // Each SM1 id maps to the SM4 cipher of the same mode. Every other id gives null, and callers
    // answer that null with SAR_NOTSUPPORTYETERR.
    switch (alg) {
    case SGD_SM1_ECB:
    case SGD_SM4_ECB:
        return "SM4-ECB";
    case SGD_SM1_CBC:
    case SGD_SM4_CBC:
        return "SM4-CBC";
    case SGD_SM1_CFB:
    case SGD_SM4_CFB:
        return "SM4-CFB";
    case SGD_SM1_OFB:
    case SGD_SM4_OFB:
        return "SM4-OFB";
    default:
        return nullptr;
    }
}

// Fills iv with the 16 bytes that CipherInit and SKF_MacInit use. An IVLen of zero gives sixteen
// zero bytes, and an IVLen below 16 or above MAX_IV_LEN is refused. Otherwise only the first 16
// bytes of p.IV are taken, so an IVLen of 32 still yields a 16-byte IV.
bool IvOf(const BLOCKCIPHERPARAM& p, std::string& iv)
{
    if (p.IVLen == 0) {
        iv.assign(16, '\0');
        return true;
    }
    if (p.IVLen < 16 || p.IVLen > MAX_IV_LEN)
        return false;
    iv = Bytes(p.IV, 16);
    return true;
}

// Builds a new OpenSSL context for the key, with op 1 meaning encryption and 2 meaning decryption.
// It takes the place of the key's current context only after every setup step has passed, so a
// failed Init leaves any running operation as it was.
ULONG CipherInit(HANDLE hKey, const BLOCKCIPHERPARAM& param, int op)
{
    KeyObj* k = Lookup<KeyObj>(hKey, Kind::Key);
    if (k == nullptr)
        return SAR_INVALIDHANDLEERR;
    const char* name = CipherName(k->alg);
    if (name == nullptr)
        return SAR_NOTSUPPORTYETERR;
    // Only ECB and CBC can have padding turned on. CFB and OFB always get padding switched off.
    bool block =
        k->alg == SGD_SM4_ECB || k->alg == SGD_SM4_CBC || k->alg == SGD_SM1_ECB || k->alg == SGD_SM1_CBC;
    bool cfb = k->alg == SGD_SM4_CFB || k->alg == SGD_SM1_CFB;
    std::string iv;
    // PaddingType 0 means no padding and 1 turns on OpenSSL's block padding for ECB and CBC. Any
    // larger value is refused, as is an unusable IV.
    if (!IvOf(param, iv) || param.PaddingType > 1)
        return SAR_INVALIDPARAMERR;
    // CFB runs only with full 128-bit feedback. A FeedBitLen of 0 is taken to mean the same, while
    // a value such as 8 is refused.
    if (cfb && param.FeedBitLen != 0 && param.FeedBitLen != 128)
        return SAR_NOTSUPPORTYETERR;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, so null is passed for it. Every other mode uses the 16 bytes from IvOf.
    bool ecb = k->alg == SGD_SM4_ECB || k->alg == SGD_SM1_ECB;
    bool ok = c != nullptr && ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, c, reinterpret_cast<const unsigned char*>(k->key.data()),
                                 ecb ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                                 op == 1 ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, block && param.PaddingType == 1 ? 1 : 0) == 1;
    // The fetched cipher is released on both outcomes; EVP_CIPHER_free accepts null when the fetch
    // failed.
    EVP_CIPHER_free(c);
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        // Drops the OpenSSL errors raised by this attempt so they do not stay on the thread's
        // error queue into later calls.
        ERR_clear_error();
        return SAR_FAIL;
    }
    // The previous context, if there is one, is freed only now that its replacement is ready.
    EVP_CIPHER_CTX_free(k->ctx);
    k->ctx = ctx;
    // op records which direction the context serves. CipherStep refuses a call made for the other
    // direction, and a finished final step sets op back to 0.
    k->op = op;
    return SAR_OK;
}

// One step of an encryption or decryption begun by CipherInit: update with
// the input, then (when final) the final block. It runs on a copy of the
// state, so a call that only asks the length, or whose buffer is too small,
// leaves the operation where it was.
ULONG CipherStep(HANDLE hKey, int op, const BYTE* in, ULONG inLen, bool update, bool final, BYTE* out,
                 ULONG* outLen)
{
    KeyObj* k = Lookup<KeyObj>(hKey, Kind::Key);
    if (k == nullptr)
        return SAR_INVALIDHANDLEERR;
    // A matching Init must come first. Once a final step has run, op is 0, so a further Update or
    // Final without a new Init gets SAR_NOTINITIALIZEERR.
    if (k->op != op || k->ctx == nullptr)
        return SAR_NOTINITIALIZEERR;
    if (outLen == nullptr || (in == nullptr && inLen > 0))
        return SAR_INVALIDPARAMERR;
    // The step runs on a copy, and the copy becomes the key's context only when the output has
    // somewhere to go.
    EVP_CIPHER_CTX* trial = EVP_CIPHER_CTX_new();
    if (trial == nullptr || EVP_CIPHER_CTX_copy(trial, k->ctx) != 1) {
        EVP_CIPHER_CTX_free(trial);
        return SAR_FAIL;
    }
    // The buffer holds the input plus two blocks of room, enough for data that earlier updates
    // held back and for a final padded block. For example, CBC encryption with padding of 20 bytes
    // in one call gives a 52-byte buffer, n1 of 16 and n2 of 16.
    std::string buf(static_cast<size_t>(inLen) + 32, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&buf[0]);
    int n1 = 0, n2 = 0;
    // Final-only calls pass update as false and feed nothing. The one-shot Encrypt and Decrypt run
    // both the update and the final step.
    bool ok = !update || EVP_CipherUpdate(trial, p, &n1, in, static_cast<int>(inLen)) == 1;
    if (ok && final)
        ok = EVP_CipherFinal_ex(trial, p + n1, &n2) == 1;
    ERR_clear_error();
    if (!ok) {
        EVP_CIPHER_CTX_free(trial);
        // Encryption fails here when ECB or CBC without padding is finished on a length that is
        // not a multiple of 16. Every decryption failure, whether from a wrong length or a bad
        // pad, is reported as a padding error.
        return op == 1 ? SAR_INDATALENERR : SAR_DECRYPTPADERR;
    }
    buf.resize(static_cast<size_t>(n1 + n2));
    // With no buffer or a short one, the result goes to PutBytes only to answer the length
    // request. The trial is then dropped, so repeating the same call with a large enough buffer
    // gives the same bytes.
    if (out == nullptr || *outLen < buf.size()) {
        EVP_CIPHER_CTX_free(trial);
        return PutBytes(buf, out, outLen);
    }
    ULONG rc = PutBytes(buf, out, outLen);
    // The trial has now advanced past this input and replaces the key's context. A final step also
    // ends the operation.
    EVP_CIPHER_CTX_free(k->ctx);
    k->ctx = trial;
    if (final)
        k->op = 0;
    return rc;
}

// Computes an SM4 CBC-MAC over everything buffered so far. The data is encrypted under the MAC's
// key and IV with OpenSSL padding off, and the last cipher block is the MAC. SM4-CBC is used
// whatever algorithm the key was set with.
ULONG MacCompute(MacObj* m, std::string& mac)
{
    std::string data = m->data;
    if (m->pad) {
        // Padding appends 1 to 16 bytes, each holding the count. For example, 20 bytes get twelve
        // bytes of 0x0C and become 32, 32 bytes get a whole block of 0x10 and become 48, and empty
        // data becomes one block of 0x10.
        size_t n = 16 - data.size() % 16;
        data.append(n, static_cast<char>(n));
    } else if (data.empty() || data.size() % 16 != 0) {
        return SAR_INDATALENERR;
    }
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0;
    bool ok = c != nullptr && ctx != nullptr &&
              EVP_EncryptInit_ex2(ctx, c, reinterpret_cast<const unsigned char*>(m->key.data()),
                                  reinterpret_cast<const unsigned char*>(m->iv.data()), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    ERR_clear_error();
    if (!ok || n < 16)
        return SAR_FAIL;
    // The MAC is the last 16 bytes written. For 48 bytes of input, n is 48 and the MAC is bytes 32
    // to 47.
    mac = out.substr(static_cast<size_t>(n) - 16, 16);
    return SAR_OK;
}

// Shared by SKF_Mac and SKF_MacFinal. A null or short buffer only reports the 16-byte length and
// keeps the buffered data. Otherwise the MAC is computed and the buffer is emptied whether or not
// that succeeded, so a failed computation cannot be repeated on the same data.
ULONG MacOutput(MacObj* m, BYTE* out, ULONG* outLen)
{
    if (outLen == nullptr)
        return SAR_INVALIDPARAMERR;
    if (out == nullptr || *outLen < 16)
        return PutBytes(std::string(16, '\0'), out, outLen);
    std::string mac;
    ULONG rc = MacCompute(m, mac);
    m->data.clear();
    if (rc != SAR_OK)
        return rc;
    return PutBytes(mac, out, outLen);
}

}  // namespace

extern "C" {

// Makes a key object from 16 raw bytes at pbKey, for any algorithm CipherName knows, and registers
// it under the device handle.
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    return Call("SKF_SetSymmKey", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=0x%X", ulAlgID);
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbKey == nullptr || phKey == nullptr)
            return SAR_INVALIDPARAMERR;
        if (CipherName(ulAlgID) == nullptr)
            return SAR_NOTSUPPORTYETERR;
        auto obj = std::make_unique<KeyObj>();
        obj->dev = dev->dev;
        obj->alg = ulAlgID;
        // Exactly kKeyLen bytes are read from pbKey; no length is passed in.
        obj->key = Bytes(pbKey, kKeyLen);
        *phKey = Register(std::move(obj), hDev);
        return SAR_OK;
    });
}

// Unwraps a session key with the container's private key and registers it under the container's
// device handle. An RSA container decrypts a PKCS#1 block; any other non-empty container reads the
// data as an ECCCIPHERBLOB and decrypts it with SM2.
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey)
{
    return Call("SKF_ImportSessionKey", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=0x%X len=%u", ulAlgId, ulWrapedLen);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pbWrapedData == nullptr || phKey == nullptr)
            return SAR_INVALIDPARAMERR;
        if (CipherName(ulAlgId) == nullptr)
            return SAR_NOTSUPPORTYETERR;
        PKey key;
        // An empty container holds no key pair to unwrap with.
        if (con.type == CONTAINER_EMPTY)
            return SAR_KEYNOTFOUNTERR;
        rc = PrivateKeyOf(obj, con, false, key);
        if (rc != SAR_OK)
            return rc;
        std::string sessionKey;
        if (con.type == CONTAINER_RSA) {
            if (!RsaDecryptPkcs1(key.get(), Bytes(pbWrapedData, ulWrapedLen), sessionKey))
                return SAR_RSADECERR;
        } else {
            // head is the byte offset of Cipher inside the blob. The data must hold the fixed part
            // plus at least one cipher byte, and CipherLen may not run past the end. For example,
            // with ulWrapedLen equal to head plus 16, CipherLen may be 1 to 16.
            const size_t head = offsetof(ECCCIPHERBLOB, Cipher);
            if (ulWrapedLen < head + 1)
                return SAR_INDATALENERR;
            const ECCCIPHERBLOB* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
            if (blob->CipherLen == 0 || blob->CipherLen > ulWrapedLen - head)
                return SAR_INDATALENERR;
            Sm2Cipher c;
            if (!CipherFromBlob(blob, c))
                return SAR_INVALIDPARAMERR;
            if (!Sm2Decrypt(key.get(), c, sessionKey))
                return SAR_DECRYPTPADERR;
        }
        // Whichever way it was unwrapped, the session key must come out at exactly 16 bytes.
        if (sessionKey.size() != kKeyLen)
            return SAR_INDATAERR;
        auto k = std::make_unique<KeyObj>();
        k->dev = obj->dev;
        k->alg = ulAlgId;
        k->key = sessionKey;
        *phKey = Register(std::move(k), DeviceHandleOf(obj));
        return SAR_OK;
    });
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    // Starts encryption as op 1. The entries below pass CipherStep its two flags: Encrypt sets
    // both, EncryptUpdate sets only update, and EncryptFinal sets only final and passes no input.
    return Call("SKF_EncryptInit", ScopeOf(hKey), Phase::Any,
                [&]() -> ULONG { return CipherInit(hKey, EncryptParam, 1); });
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    // One-shot encryption. On success it ends the operation, so a further Encrypt needs a new
    // EncryptInit.
    return Call("SKF_Encrypt", ScopeOf(hKey), PhaseOf(pbEncryptedData), [&]() -> ULONG {
        return CipherStep(hKey, 1, pbData, ulDataLen, true, true, pbEncryptedData, pulEncryptedLen);
    });
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen)
{
    return Call("SKF_EncryptUpdate", ScopeOf(hKey), PhaseOf(pbEncryptedData), [&]() -> ULONG {
        return CipherStep(hKey, 1, pbData, ulDataLen, true, false, pbEncryptedData, pulEncryptedLen);
    });
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    return Call("SKF_EncryptFinal", ScopeOf(hKey), PhaseOf(pbEncryptedData), [&]() -> ULONG {
        return CipherStep(hKey, 1, nullptr, 0, false, true, pbEncryptedData, pulEncryptedDataLen);
    });
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    // Starts decryption as op 2, following the same pattern of flags as the encryption entries.
    return Call("SKF_DecryptInit", ScopeOf(hKey), Phase::Any,
                [&]() -> ULONG { return CipherInit(hKey, DecryptParam, 2); });
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    return Call("SKF_Decrypt", ScopeOf(hKey), PhaseOf(pbData), [&]() -> ULONG {
        // One-shot decryption. Like Encrypt, success ends the operation.
        return CipherStep(hKey, 2, pbEncryptedData, ulEncryptedLen, true, true, pbData, pulDataLen);
    });
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen)
{
    return Call("SKF_DecryptUpdate", ScopeOf(hKey), PhaseOf(pbData), [&]() -> ULONG {
        return CipherStep(hKey, 2, pbEncryptedData, ulEncryptedLen, true, false, pbData, pulDataLen);
    });
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    return Call("SKF_DecryptFinal", ScopeOf(hKey), PhaseOf(pbDecryptedData), [&]() -> ULONG {
        return CipherStep(hKey, 2, nullptr, 0, false, true, pbDecryptedData, pulDecryptedDataLen);
    });
}

// Creates a MAC object registered under the key handle. It holds its own string copy of the key
// bytes together with the IV and padding choice taken now. The key's algorithm only has to be one
// CipherName knows.
ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    return Call("SKF_MacInit", ScopeOf(hKey), Phase::Any, [&]() -> ULONG {
        KeyObj* k = Lookup<KeyObj>(hKey, Kind::Key);
        if (k == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pMacParam == nullptr || phMac == nullptr)
            return SAR_INVALIDPARAMERR;
        if (CipherName(k->alg) == nullptr)
            return SAR_NOTSUPPORTYETERR;
        auto m = std::make_unique<MacObj>();
        // The IV and PaddingType follow the same rules as in CipherInit.
        if (!IvOf(*pMacParam, m->iv) || pMacParam->PaddingType > 1)
            return SAR_INVALIDPARAMERR;
        m->dev = k->dev;
        m->key = k->key;
        m->pad = pMacParam->PaddingType == 1;
        *phMac = Register(std::move(m), hKey);
        return SAR_OK;
    });
}

// One-shot MAC. The data is added after anything SKF_MacUpdate has already buffered, and then the
// MAC is produced.
ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    return Call("SKF_Mac", ScopeOf(hMac), PhaseOf(pbMacData), [&]() -> ULONG {
        MacObj* m = Lookup<MacObj>(hMac, Kind::Mac);
        if (m == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbData == nullptr && ulDataLen > 0)
            return SAR_INVALIDPARAMERR;
        // A length request returns before the data is added, so asking for the size and then
        // calling again with a buffer does not count the data twice.
        if (pbMacData == nullptr || pulMacLen == nullptr || *pulMacLen < 16)
            return MacOutput(m, pbMacData, pulMacLen);
        m->data += Bytes(pbData, ulDataLen);
        return MacOutput(m, pbMacData, pulMacLen);
    });
}

// Only buffers data, so pieces need not be whole blocks. Length rules apply when the MAC is
// produced.
ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen)
{
    return Call("SKF_MacUpdate", ScopeOf(hMac), Phase::Any, [&]() -> ULONG {
        MacObj* m = Lookup<MacObj>(hMac, Kind::Mac);
        if (m == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbData == nullptr && ulDataLen > 0)
            return SAR_INVALIDPARAMERR;
        m->data += Bytes(pbData, ulDataLen);
        return SAR_OK;
    });
}

ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)
{
    return Call("SKF_MacFinal", ScopeOf(hMac), PhaseOf(pbMacData), [&]() -> ULONG {
        MacObj* m = Lookup<MacObj>(hMac, Kind::Mac);
        if (m == nullptr)
            return SAR_INVALIDHANDLEERR;
        return MacOutput(m, pbMacData, pulMacDataLen);
    });
}

}  // extern "C"
