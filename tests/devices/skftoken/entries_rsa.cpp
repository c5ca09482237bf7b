// RSA: signing, verification, the bare operations, session keys and the
// key pair import.
#include "token.h"

#include <openssl/crypto.h>

#include <cstring>

using namespace skftoken;

namespace {

// Session keys are 16 bytes, the 128-bit key size of SM4. SKF_ImportRSAKeyPair also requires an
// unwrapped key of exactly this length.
const size_t kSessionKeyLen = 16;

// With n of zero, p is never read, so a null pointer with zero length gives an empty string.
std::string Bytes(const void* p, size_t n)
{
    return n == 0 ? std::string() : std::string(static_cast<const char*>(p), n);
}

// The container's RSA key pair for a private operation.
ULONG RsaKey(HCONTAINER h, bool sign, ConObj*& obj, PKey& key)
{
    // The container must be open and of RSA type. sign chooses the signing key pair over the
    // encryption one.
    Container con;
    ULONG rc = OpenedContainer(h, obj, con);
    if (rc != SAR_OK)
        return rc;
    if (con.type != CONTAINER_RSA)
        return SAR_KEYINFOTYPEERR;
    return PrivateKeyOf(obj, con, sign, key);
}

// PKCS#1 v1.5 signature of data (at most the modulus length less 11 bytes)
// into the caller's buffer, two-call; with SKFTOKEN_SIG_WRONG a wrong one.
ULONG SignInto(EVP_PKEY* key, const std::string& data, BYTE* sig, ULONG* sigLen)
{
    if (sigLen == nullptr)
        return SAR_INVALIDPARAMERR;
    // k is the modulus length in bytes. For a 2048-bit key k is 256, so data may be at most 245
    // bytes, leaving 11 bytes for PKCS#1 v1.5 padding.
    size_t k = RsaSize(key);
    // The length check comes before the buffer check, so over-long data fails even on a
    // length-only call.
    if (data.size() + 11 > k)
        return SAR_INDATALENERR;
    if (sig == nullptr || *sigLen < k)
        return PutBytes(std::string(k, '\0'), sig, sigLen);
    std::string out;
    if (WrongSignature()) {
        // SKFTOKEN_SIG_WRONG: a random number below the modulus, of its
        // length: a well-formed signature of nothing.
        if (!RandomBytes(k, out))
            return SAR_FAIL;
        // A zero first byte keeps the number smaller than any k-byte modulus, whose top byte is
        // nonzero.
        out[0] = '\0';
    } else if (!RsaSignRaw(key, data, out)) {
        return SAR_FAIL;
    }
    return PutBytes(out, sig, sigLen);
}

// Zero bytes are put in front up to k without changing the value. For example, 3 bytes with k of
// 256 become 253 zeros followed by the 3 bytes.
std::string LeftPad(const std::string& in, size_t k)
{
    return in.size() >= k ? in : std::string(k - in.size(), '\0') + in;
}

// Only the ECB modes of SM4 and SM1 are accepted for wrapping imported key pairs.
bool SymmetricEcb(ULONG alg)
{
    return alg == SGD_SM4_ECB || alg == SGD_SM1_ECB;
}

}  // namespace

extern "C" {

// The data is signed as given, as the PKCS#1 payload, without any hashing. Callers pass a
// DigestInfo or similar themselves.
ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen)
{
    return Call("SKF_RSASignData", ScopeOf(hContainer), PhaseOf(pbSignature), [&]() -> ULONG {
        LogDetail("len=%u", ulDataLen);
        ConObj* obj = nullptr;
        PKey key;
        ULONG rc = RsaKey(hContainer, true, obj, key);
        if (rc != SAR_OK)
            return rc;
        if (pbData == nullptr && ulDataLen > 0)
            return SAR_INVALIDPARAMERR;
        return SignInto(key.get(), Bytes(pbData, ulDataLen), pbSignature, pulSignLen);
    });
}

ULONG SKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE* pbSignature,
                      ULONG* pulSignLen)
{
    return Call("SKF_RSASignHash", ScopeOf(hContainer), PhaseOf(pbSignature), [&]() -> ULONG {
        LogDetail("sign=%d", bSignFlag ? 1 : 0);
        ConObj* obj = nullptr;
        PKey key;
        // A nonzero bSignFlag picks the signing key pair, and zero picks the encryption pair.
        ULONG rc = RsaKey(hContainer, bSignFlag != FALSE, obj, key);
        if (rc != SAR_OK)
            return rc;
        HashObj* h = Lookup<HashObj>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        // An unfinished hash is completed here and marked done. Later DigestUpdate or DigestFinal
        // calls on it are then refused with SAR_HASHOBJERR.
        if (!h->done) {
            unsigned char buf[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (EVP_DigestFinal_ex(h->ctx, buf, &n) != 1)
                return SAR_HASHERR;
            h->digest.assign(reinterpret_cast<char*>(buf), n);
            h->done = true;
        }
        // The DigestInfo prefix for the hash's own algorithm is put in front of the digest before
        // the PKCS#1 signature.
        return SignInto(key.get(), DigestInfoPrefix(h->alg) + h->digest, pbSignature, pulSignLen);
    });
}

// Hashes the data itself with ulAlgId, then signs it as SKF_RSASignHash does.
ULONG SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbData, ULONG ulDataLen,
                        BYTE* pbSignature, ULONG* pulSignLen)
{
    return Call("SKF_RSASignDataEx", ScopeOf(hContainer), PhaseOf(pbSignature), [&]() -> ULONG {
        LogDetail("alg=%u len=%u", ulAlgId, ulDataLen);
        ConObj* obj = nullptr;
        PKey key;
        ULONG rc = RsaKey(hContainer, true, obj, key);
        if (rc != SAR_OK)
            return rc;
        if (pbData == nullptr && ulDataLen > 0)
            return SAR_INVALIDPARAMERR;
        const char* name = DigestName(ulAlgId);
        if (name == nullptr)
            return SAR_NOTSUPPORTYETERR;
        std::string digest;
        if (!Digest(name, Bytes(pbData, ulDataLen), digest))
            return SAR_HASHERR;
        return SignInto(key.get(), DigestInfoPrefix(ulAlgId) + digest, pbSignature, pulSignLen);
    });
}

// Checks a PKCS#1 signature with a public key the caller supplies. Any failed check, whatever its
// cause, is reported as SAR_HASHNOTEQUALERR.
ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen)
{
    return Call("SKF_RSAVerify", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        if (Lookup<DevObj>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pRSAPubKeyBlob == nullptr || pbSignature == nullptr || (pbData == nullptr && ulDataLen > 0))
            return SAR_INVALIDPARAMERR;
        PKey key = RsaPubFromBlob(pRSAPubKeyBlob);
        if (!key)
            return SAR_INVALIDPARAMERR;
        return RsaVerifyRaw(key.get(), Bytes(pbData, ulDataLen), Bytes(pbSignature, ulSignLen))
                   ? SAR_OK
                   : SAR_HASHNOTEQUALERR;
    });
}

// Raw public-key operation, with no padding added. Input of 1 to k bytes is zero-extended on the
// left to the full modulus length.
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return Call("SKF_ExtRSAPubKeyOperation", ScopeOf(hDev), PhaseOf(pbOutput), [&]() -> ULONG {
        if (Lookup<DevObj>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pRSAPubKeyBlob == nullptr || pulOutputLen == nullptr || (pbInput == nullptr && ulInputLen > 0))
            return SAR_INVALIDPARAMERR;
        PKey key = RsaPubFromBlob(pRSAPubKeyBlob);
        if (!key)
            return SAR_INVALIDPARAMERR;
        size_t k = RsaSize(key.get());
        if (ulInputLen == 0 || ulInputLen > k)
            return SAR_INDATALENERR;
        if (pbOutput == nullptr || *pulOutputLen < k)
            return PutBytes(std::string(k, '\0'), pbOutput, pulOutputLen);
        std::string out;
        // Any failure of the raw operation is reported as SAR_INDATAERR.
        if (!RsaPublicRaw(key.get(), LeftPad(Bytes(pbInput, ulInputLen), k), out))
            return SAR_INDATAERR;
        return PutBytes(out, pbOutput, pulOutputLen);
    });
}

ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    return Call("SKF_RSADecrypt", ScopeOf(hContainer), PhaseOf(pbOut), [&]() -> ULONG {
        ConObj* obj = nullptr;
        PKey key;
        ULONG rc = RsaKey(hContainer, false, obj, key);
        if (rc != SAR_OK)
            return rc;
        if (pbIn == nullptr || pulOutLen == nullptr)
            return SAR_INVALIDPARAMERR;
        size_t k = RsaSize(key.get());
        // The ciphertext must be exactly the modulus length; shorter or longer input is refused.
        if (ulInLen != k)
            return SAR_INDATALENERR;
        std::string in = Bytes(pbIn, ulInLen), out;
        // A PKCS#1 v1.5 encryption block gives its message; any other block
        // is answered whole, as the bare operation makes it.
        if (!RsaDecryptPkcs1(key.get(), in, out) && !RsaPrivateRaw(key.get(), in, out))
            return SAR_RSADECERR;
        return PutBytes(out, pbOut, pulOutLen);
    });
}

ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                              ULONG* pulDataLen, HANDLE* phSessionKey)
{
    // The container only has to be open, with no type check. The session key is wrapped under the
    // public key the caller gives, not the container's.
    return Call("SKF_RSAExportSessionKey", ScopeOf(hContainer), PhaseOf(pbData), [&]() -> ULONG {
        LogDetail("alg=0x%X", ulAlgId);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr)
            return SAR_INVALIDPARAMERR;
        switch (ulAlgId) {
        case SGD_SM1_ECB:
        case SGD_SM1_CBC:
        case SGD_SM1_CFB:
        case SGD_SM1_OFB:
        case SGD_SM4_ECB:
        case SGD_SM4_CBC:
        case SGD_SM4_CFB:
        case SGD_SM4_OFB:
            break;
        default:
            return SAR_NOTSUPPORTYETERR;
        }
        // Only the eight SM1 and SM4 mode identifiers above reach this point.
        PKey key = RsaPubFromBlob(pPubKey);
        if (!key)
            return SAR_INVALIDPARAMERR;
        size_t k = RsaSize(key.get());
        // The length question makes no key.
        if (pbData == nullptr || *pulDataLen < k)
            return PutBytes(std::string(k, '\0'), pbData, pulDataLen);
        std::string sessionKey, wrapped;
        if (!RandomBytes(kSessionKeyLen, sessionKey))
            return SAR_GENRANDERR;
        if (!RsaEncryptPkcs1(key.get(), sessionKey, wrapped))
            return SAR_RSAENCERR;
        // The handle is created only after the wrapped key has been written, so a failed copy
        // leaves no session key behind.
        rc = PutBytes(wrapped, pbData, pulDataLen);
        if (rc != SAR_OK)
            return rc;
        auto obj2 = std::make_unique<KeyObj>();
        obj2->dev = obj->dev;
        obj2->alg = ulAlgId;
        obj2->key = sessionKey;
        *phSessionKey = Register(std::move(obj2), DeviceHandleOf(obj));
        return SAR_OK;
    });
}

// The wrapped symmetric key is unwrapped with the container's signing key pair. The decrypted
// data's first sizeof(RSAPRIVATEKEYBLOB) bytes are read as the new encryption key pair.
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    return Call("SKF_ImportRSAKeyPair", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=0x%X", ulSymAlgId);
        ConObj* obj = nullptr;
        PKey signKey;
        ULONG rc = RsaKey(hContainer, true, obj, signKey);
        if (rc != SAR_OK)
            return rc;
        if (pbWrappedKey == nullptr || pbEncryptedData == nullptr)
            return SAR_INVALIDPARAMERR;
        if (!SymmetricEcb(ulSymAlgId))
            return SAR_NOTSUPPORTYETERR;
        std::string symKey;
        if (!RsaDecryptPkcs1(signKey.get(), Bytes(pbWrappedKey, ulWrappedKeyLen), symKey))
            return SAR_RSADECERR;
        if (symKey.size() != kSessionKeyLen)
            return SAR_INDATAERR;
        // Data shorter than one blob, or data that fails to decrypt, gives SAR_INDATALENERR. Bytes
        // beyond the blob are ignored.
        std::string plain;
        if (ulEncryptedDataLen < sizeof(RSAPRIVATEKEYBLOB) ||
            !Sm4Ecb(false, symKey, Bytes(pbEncryptedData, ulEncryptedDataLen), plain))
            return SAR_INDATALENERR;
        RSAPRIVATEKEYBLOB b;
        memcpy(&b, plain.data(), sizeof b);
        // The decrypted private key material is wiped from both copies once its fields have been
        // taken.
        OPENSSL_cleanse(&plain[0], plain.size());
        auto field = [](const BYTE* p, size_t n) { return Bytes(p, n); };
        PKey pair = RsaFromParts(
            field(b.Modulus, sizeof b.Modulus), field(b.PublicExponent, sizeof b.PublicExponent),
            field(b.PrivateExponent, sizeof b.PrivateExponent), field(b.Prime1, sizeof b.Prime1),
            field(b.Prime2, sizeof b.Prime2), field(b.Prime1Exponent, sizeof b.Prime1Exponent),
            field(b.Prime2Exponent, sizeof b.Prime2Exponent), field(b.Coefficient, sizeof b.Coefficient));
        OPENSSL_cleanse(&b, sizeof b);
        if (!pair)
            return SAR_INDATAERR;
        // The key pair is converted for the store first; an empty result means the conversion
        // failed.
        KeyPair stored = StoreKey(pair.get(), "rsa");
        if (stored.empty())
            return SAR_FAIL;
        // The container is looked up again by its stored identifiers inside the store update. Only
        // its encryption key is replaced, and dirty marks the store as changed.
        return UpdateStore([&](Store& s, bool& dirty) -> ULONG {
            Container* c = s.Find(obj->dev, obj->app, obj->con);
            if (c == nullptr)
                return SAR_INVALIDHANDLEERR;
            c->encKey = stored;
            dirty = true;
            return SAR_OK;
        });
    });
}

}  // extern "C"
