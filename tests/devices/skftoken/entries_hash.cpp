// Hashing on the device, and closing session handles.
#include "token.h"

#include <openssl/err.h>

using namespace skftoken;

namespace {

ULONG Finish(HashObj* h)
{
    if (!h->done) {
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(h->ctx, buf, &n) != 1) {
            ERR_clear_error();
            return SAR_HASHERR;
        }
        h->digest.assign(reinterpret_cast<char*>(buf), n);
        h->done = true;
        RememberDigest(h->dev, h->digest);
    }
    return SAR_OK;
}

ULONG Feed(HashObj* h, const BYTE* data, ULONG len)
{
    if (data == nullptr && len > 0)
        return SAR_INVALIDPARAMERR;
    if (len > 0 && EVP_DigestUpdate(h->ctx, data, len) != 1) {
        ERR_clear_error();
        return SAR_HASHERR;
    }
    return SAR_OK;
}

// The digest into the caller's buffer: a null buffer or one too small only
// learns the length, and the hash goes on unfinished.
ULONG Output(HashObj* h, BYTE* out, ULONG* outLen, const std::function<ULONG()>& feed)
{
    if (outLen == nullptr)
        return SAR_INVALIDPARAMERR;
    // The size comes from the context's digest, for example 32 bytes for SM3. A caller that passes
    // *outLen of 16 gets only the length back, and the data has not yet been fed in. A retry with
    // a big enough buffer then hashes the data exactly once.
    std::string size(static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx)), '\0');
    if (out == nullptr || *outLen < size.size())
        return PutBytes(size, out, outLen);
    // Feeding runs only after the buffer check passes, so the two-call pattern never hashes the
    // caller's data twice.
    ULONG rc = feed();
    if (rc == SAR_OK)
        rc = Finish(h);
    if (rc != SAR_OK)
        return rc;
    return PutBytes(h->digest, out, outLen);
}

}  // namespace

extern "C" {

// Checks the device handle, the output pointer and the algorithm, then builds a hash context,
// seeded with Z when an SM2 key and identity come with SM3.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                     ULONG ulIDLen, HANDLE* phHash)
{
    return Call("SKF_DigestInit", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=%u key=%d id=%u", ulAlgID, pPubKey != nullptr ? 1 : 0, pucID != nullptr ? ulIDLen : 0);
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (phHash == nullptr)
            return SAR_INVALIDPARAMERR;
        const char* name = DigestName(ulAlgID);
        if (name == nullptr)
            return SAR_NOTSUPPORTYETERR;
        std::string z;
        // SM3 with the signer's key and identity hashes Z first: the device
        // computes the SM2 signature digest e = SM3(Z || M).
        if (ulAlgID == SGD_SM3 && pPubKey != nullptr && pucID != nullptr && ulIDLen > 0) {
            // The SM2 Z input stores the identity's length in bits in two bytes. 8191 bytes is
            // 65528 bits, which fits; 8192 bytes would be 65536 and overflow.
            if (ulIDLen > 8191)
                return SAR_INVALIDPARAMERR;
            PKey key = EccPubFromBlob(pPubKey);
            std::string x, y;
            if (!key || !Sm2PublicOf(key.get(), x, y))
                return SAR_INVALIDPARAMERR;
            // SKFTOKEN_SIG_FORM=otherid: a device that hashes with an
            // identity of its own, whatever it is given.
            const std::string id = SignatureForm() == "otherid"
                                       ? kOtherSm2Id
                                       : std::string(reinterpret_cast<const char*>(pucID), ulIDLen);
            z = Sm2Z(x, y, id);
            if (z.empty())
                return SAR_HASHERR;
        }
        auto obj = std::make_unique<HashObj>();
        obj->dev = dev->dev;
        obj->alg = ulAlgID;
        // The && chain stops at the first failure, so the digest is never started on a null
        // context or fetch. The fetched md is freed once the context has been set up with it.
        obj->ctx = EVP_MD_CTX_new();
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
        bool ok = obj->ctx != nullptr && md != nullptr && EVP_DigestInit_ex(obj->ctx, md, nullptr) == 1 &&
                  (z.empty() || EVP_DigestUpdate(obj->ctx, z.data(), z.size()) == 1);
        EVP_MD_free(md);
        if (!ok) {
            // Clearing the OpenSSL error queue keeps a failure here from showing up in a later,
            // unrelated call.
            ERR_clear_error();
            return SAR_HASHERR;
        }
        *phHash = Register(std::move(obj), hDev);
        return SAR_OK;
    });
}

// One-shot hashing: the data goes in and the digest comes out in one call. A finished object is
// refused with SAR_HASHOBJERR.
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    return Call("SKF_Digest", ScopeOf(hHash), PhaseOf(pbHashData), [&]() -> ULONG {
        HashObj* h = Lookup<HashObj>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (h->done)
            return SAR_HASHOBJERR;
        // The data is passed as a deferred feed, so a length-only call leaves the object
        // untouched.
        return Output(h, pbHashData, pulHashLen, [&] { return Feed(h, pbData, ulDataLen); });
    });
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    return Call("SKF_DigestUpdate", ScopeOf(hHash), Phase::Any, [&]() -> ULONG {
        HashObj* h = Lookup<HashObj>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (h->done)
            return SAR_HASHOBJERR;
        return Feed(h, pbData, ulDataLen);
    });
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    return Call("SKF_DigestFinal", ScopeOf(hHash), PhaseOf(pHashData), [&]() -> ULONG {
        HashObj* h = Lookup<HashObj>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (h->done)
            return SAR_HASHOBJERR;
        // Nothing is left to feed, so Output only finishes the digest once the buffer is big
        // enough.
        return Output(h, pHashData, pulHashLen, [] { return static_cast<ULONG>(SAR_OK); });
    });
}

// Only hash, key, mac and agreement objects can be closed here. Device, application and container
// handles, and unknown handles, give SAR_INVALIDHANDLEERR.
ULONG SKF_CloseHandle(HANDLE hHandle)
{
    return Call("SKF_CloseHandle", ScopeOf(hHandle), Phase::Any, [&]() -> ULONG {
        Object* o = Lookup(hHandle);
        // The log names are indexed by the numeric value of Kind, so their order must follow the
        // enum.
        static const char* const kinds[] = {"device", "application", "container", "hash", "key", "mac", "agreement"};
        LogDetail("kind=%s", o != nullptr ? kinds[static_cast<int>(o->kind)] : "none");
        if (o == nullptr || o->kind == Kind::Device || o->kind == Kind::App || o->kind == Kind::Container)
            return SAR_INVALIDHANDLEERR;
        Close(hHandle);
        return SAR_OK;
    });
}

}  // extern "C"
