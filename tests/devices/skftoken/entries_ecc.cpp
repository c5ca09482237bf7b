// SM2: signing, verification, encryption, session keys, the enveloped key
// pair import and key agreement.
#include "token.h"

#include <cstddef>
#include <cstring>

using namespace skftoken;

namespace {

// 16 bytes is the SM4 key size. It is the length of every session key made here, random or agreed,
// and the length an imported envelope key must have.
const size_t kSessionKeyLen = 16;

std::string Bytes(const void* p, size_t n)
{
    // A zero length gives an empty string without reading p, so callers can accept a null pointer
    // whose length is 0.
    return n == 0 ? std::string() : std::string(static_cast<const char*>(p), n);
}

// The symmetric algorithms a session key may have. The token has no SM1:
// it computes SM4 in the same mode wherever SM1 is named.
bool SymmetricAlg(ULONG alg)
{
    switch (alg) {
    case SGD_SM1_ECB:
    case SGD_SM1_CBC:
    case SGD_SM1_CFB:
    case SGD_SM1_OFB:
    case SGD_SM4_ECB:
    case SGD_SM4_CBC:
    case SGD_SM4_CFB:
    case SGD_SM4_OFB:
        return true;
    default:
        return false;
    }
}

HANDLE NewSessionKey(Object* under, ULONG alg, const std::string& key)
{
    // The key object records the device of the container or agreement it came from, and it is
    // registered under that device's handle.
    auto obj = std::make_unique<KeyObj>();
    obj->dev = under->dev;
    obj->alg = alg;
    obj->key = key;
    return Register(std::move(obj), DeviceHandleOf(under));
}

// The SM2 digest e of data for signing or verifying: data itself when it is
// the device's latest digest output, else SM3(Z || data) with the default
// identity.
std::string EOf(const std::string& dev, EVP_PKEY* key, const std::string& data)
{
    return IsLatestDigest(dev, data) ? data : Sm2E(key, data, kDefaultSm2Id);
}

ULONG SignWithContainer(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature,
                        bool latestDigestIsE)
{
    LogDetail("len=%u", ulDataLen);
    ConObj* obj = nullptr;
    Container con;
    ULONG rc = OpenedContainer(hContainer, obj, con);
    if (rc != SAR_OK)
        return rc;
    // Data may be null only when its length is zero. The empty message is still signed, as SM3(Z)
    // under the signing identity.
    if ((pbData == nullptr && ulDataLen > 0) || pSignature == nullptr)
        return SAR_INVALIDPARAMERR;
    if (con.type != CONTAINER_ECC)
        return SAR_KEYINFOTYPEERR;
    PKey key;
    rc = PrivateKeyOf(obj, con, true, key);
    if (rc != SAR_OK)
        return rc;
    std::string data = Bytes(pbData, ulDataLen);
    // With latestDigestIsE set, data that equals the device's latest digest output is taken as e
    // itself; otherwise e = SM3(Z || data) under SigningId(). SKF_ECCSignData passes true, and
    // both Ex entries always hash.
    std::string e = latestDigestIsE && IsLatestDigest(obj->dev, data) ? data : Sm2E(key.get(), data, SigningId());
    // An empty e means Sm2E failed.
    if (e.empty())
        return SAR_FAIL;
    return SignE(key.get(), e, pSignature);
}

// The 16-byte symmetric key of an ECCCIPHERBLOB, decrypted with key.
ULONG UnwrapEcc(EVP_PKEY* key, const ECCCIPHERBLOB* blob, std::string& plain)
{
    Sm2Cipher c;
    // A blob that CipherFromBlob rejects, or one with no C2 bytes, is a parameter error; a failed
    // decryption is reported as a padding error.
    if (!CipherFromBlob(blob, c) || c.cipher.empty())
        return SAR_INVALIDPARAMERR;
    if (!Sm2Decrypt(key, c, plain))
        return SAR_DECRYPTPADERR;
    return SAR_OK;
}

// The private key of an enveloped blob's cbEncryptedPriKey (see README):
// 32 bytes of ciphertext (in either half of the field, the other half zero)
// are the key; 64 bytes are 32 zero bytes and the key.
bool EnvelopedPrivateKey(const std::string& symKey, const BYTE* field, std::string& d)
{
    static const BYTE zero[32] = {0};
    std::string plain;
    // Example: when bytes 32 to 63 are zero, bytes 0 to 31 are decrypted as two SM4 blocks into d.
    // A field that is all zeros also matches this first test.
    if (memcmp(field + 32, zero, 32) == 0)
        return Sm4Ecb(false, symKey, Bytes(field, 32), d);
    // Here the first half is zero, and the ciphertext is the second half.
    if (memcmp(field, zero, 32) == 0)
        return Sm4Ecb(false, symKey, Bytes(field + 32, 32), d);
    // Neither half is zero: all 64 bytes are decrypted, the first 32 plaintext bytes must be zero,
    // and d takes the remaining 32.
    if (!Sm4Ecb(false, symKey, Bytes(field, 64), plain) || plain.compare(0, 32, std::string(32, '\0')) != 0)
        return false;
    d = plain.substr(32);
    return true;
}

}  // namespace

extern "C" {

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    return Call("SKF_ECCSignData", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        return SignWithContainer(hContainer, pbData, ulDataLen, pSignature, true);
    });
}

ULONG SKF_SM2SignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    return Call("SKF_SM2SignDataEx", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        return SignWithContainer(hContainer, pbData, ulDataLen, pSignature, false);
    });
}

ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    return Call("SKF_ECCSignDataEx", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        return SignWithContainer(hContainer, pbData, ulDataLen, pSignature, false);
    });
}

ULONG SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, ECCSIGNATUREBLOB* pSignature)
{
    return Call("SKF_ECCSignHash", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("sign=%d", bSignFlag ? 1 : 0);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        HashObj* h = Lookup<HashObj>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pSignature == nullptr)
            return SAR_INVALIDPARAMERR;
        if (con.type != CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        // Only an SM3 hash object can be signed.
        if (h->alg != SGD_SM3)
            return SAR_HASHOBJERR;
        PKey key;
        // bSignFlag selects the signing private key when set and the encryption private key when
        // clear.
        rc = PrivateKeyOf(obj, con, bSignFlag != FALSE, key);
        if (rc != SAR_OK)
            return rc;
        // The hash is finalised once and its digest kept in the object, so signing the same handle
        // again reuses that digest.
        if (!h->done) {
            unsigned char buf[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (EVP_DigestFinal_ex(h->ctx, buf, &n) != 1)
                return SAR_HASHERR;
            h->digest.assign(reinterpret_cast<char*>(buf), n);
            h->done = true;
        }
        // The digest is signed directly as e, with no Z added here, so any identity digest must
        // already be part of the hashed data.
        return SignE(key.get(), h->digest, pSignature);
    });
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature)
{
    return Call("SKF_ECCVerify", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pECCPubKeyBlob == nullptr || pSignature == nullptr || (pbData == nullptr && ulDataLen > 0))
            return SAR_INVALIDPARAMERR;
        PKey key = EccPubFromBlob(pECCPubKeyBlob);
        if (!key)
            return SAR_INVALIDPARAMERR;
        std::string r, s;
        // A signature blob that SignatureFromBlob cannot read is reported as a mismatch, the same
        // as a wrong signature.
        if (!SignatureFromBlob(pSignature, r, s))
            return SAR_HASHNOTEQUALERR;
        // e comes from EOf under the default identity, whereas signing in this file uses
        // SigningId().
        std::string e = EOf(dev->dev, key.get(), Bytes(pbData, ulDataLen));
        return Sm2VerifyDigest(key.get(), e, r, s) ? SAR_OK : SAR_HASHNOTEQUALERR;
    });
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                        ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText)
{
    return Call("SKF_ExtECCEncrypt", ScopeOf(hDev), Phase::Any, [&]() -> ULONG {
        if (Lookup<DevObj>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        // The null checks come before the length check, so a null plaintext with length 0 gives
        // SAR_INVALIDPARAMERR, not SAR_INDATALENERR.
        if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr)
            return SAR_INVALIDPARAMERR;
        if (ulPlainTextLen == 0)
            return SAR_INDATALENERR;
        PKey key = EccPubFromBlob(pECCPubKeyBlob);
        if (!key)
            return SAR_INVALIDPARAMERR;
        Sm2Cipher c;
        if (!Sm2Encrypt(key.get(), Bytes(pbPlainText, ulPlainTextLen), c))
            return SAR_FAIL;
        CipherToBlob(c, pCipherText);
        return SAR_OK;
    });
}

ULONG SKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                     ULONG* pulPlainTextLen)
{
    return Call("SKF_ECCDecrypt", ScopeOf(hContainer), PhaseOf(pbPlainText), [&]() -> ULONG {
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pCipherText == nullptr || pulPlainTextLen == nullptr)
            return SAR_INVALIDPARAMERR;
        if (con.type != CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        PKey key;
        // Decryption uses the container's encryption key.
        rc = PrivateKeyOf(obj, con, false, key);
        if (rc != SAR_OK)
            return rc;
        std::string plain;
        rc = UnwrapEcc(key.get(), pCipherText, plain);
        if (rc != SAR_OK)
            return rc;
        return PutBytes(plain, pbPlainText, pulPlainTextLen);
    });
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                              ECCCIPHERBLOB* pData, HANDLE* phSessionKey)
{
    return Call("SKF_ECCExportSessionKey", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=0x%X", ulAlgId);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr)
            return SAR_INVALIDPARAMERR;
        if (!SymmetricAlg(ulAlgId))
            return SAR_NOTSUPPORTYETERR;
        PKey key = EccPubFromBlob(pPubKey);
        if (!key)
            return SAR_INVALIDPARAMERR;
        std::string sessionKey;
        Sm2Cipher c;
        // A fresh random 16-byte key is encrypted under the caller's public key, and the same key
        // stays on the token behind the returned handle.
        if (!RandomBytes(kSessionKeyLen, sessionKey))
            return SAR_GENRANDERR;
        if (!Sm2Encrypt(key.get(), sessionKey, c))
            return SAR_FAIL;
        CipherToBlob(c, pData);
        *phSessionKey = NewSessionKey(obj, ulAlgId, sessionKey);
        return SAR_OK;
    });
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)
{
    return Call("SKF_ImportECCKeyPair", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        const ENVELOPEDKEYBLOB* blob = pEnvelopedKeyBlob;
        if (blob == nullptr)
            return SAR_INVALIDPARAMERR;
        if (con.type != CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        // An SM1_ECB envelope is decrypted with SM4 ECB as well, since the token computes SM4
        // wherever SM1 is named.
        if (blob->ulSymmAlgID != SGD_SM4_ECB && blob->ulSymmAlgID != SGD_SM1_ECB)
            return SAR_NOTSUPPORTYETERR;
        // The envelope must describe a 256-bit key.
        if (blob->ulBits != 256)
            return SAR_INVALIDPARAMERR;
        PKey pub = EccPubFromBlob(&blob->PubKey);
        if (!pub)
            return SAR_INVALIDPARAMERR;
        PKey signKey;
        // The envelope's symmetric key is unwrapped with the container's signing private key, so a
        // container for which PrivateKeyOf fails is refused here.
        rc = PrivateKeyOf(obj, con, true, signKey);
        if (rc != SAR_OK)
            return rc;
        std::string symKey, d;
        rc = UnwrapEcc(signKey.get(), &blob->ECCCipherBlob, symKey);
        if (rc != SAR_OK)
            return rc;
        if (symKey.size() != kSessionKeyLen)
            return SAR_DECRYPTPADERR;
        if (!EnvelopedPrivateKey(symKey, blob->cbEncryptedPriKey, d))
            return SAR_INDATAERR;
        PKey pair = Sm2FromPrivate(d);
        std::string px, py, kx, ky;
        // The decrypted private key must produce exactly the public key given in the blob; a wrong
        // key or a wrong envelope gives SAR_INDATAERR.
        if (!pair || !Sm2PublicOf(pair.get(), kx, ky) || !Sm2PublicOf(pub.get(), px, py) || kx != px ||
            ky != py)
            return SAR_INDATAERR;
        KeyPair stored = StoreKey(pair.get(), "sm2");
        // Only encKey is replaced; the container's type, signing key and certificates are left as
        // they are.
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

ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                       HANDLE* phAgreementHandle)
{
    return Call("SKF_GenerateAgreementDataWithECC", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        // 8191 bytes is the longest id whose bit length, 65528, fits the two-byte ENTL that starts
        // Z.
        if (pTempECCPubKeyBlob == nullptr || phAgreementHandle == nullptr ||
            (pbID == nullptr && ulIDLen > 0) || ulIDLen > 8191)
            return SAR_INVALIDPARAMERR;
        if (!SymmetricAlg(ulAlgId))
            return SAR_NOTSUPPORTYETERR;
        if (con.type != CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        PKey own;
        // The encryption private key is loaded only so that a container for which PrivateKeyOf
        // fails is refused here; own is not used after this check.
        rc = PrivateKeyOf(obj, con, false, own);
        if (rc != SAR_OK)
            return rc;
        PKey temp = Sm2Generate();
        auto agree = std::make_unique<AgreeObj>();
        // Only the temporary private scalar and the id are kept in the agreement object, together
        // with the container's names, so that SKF_GenerateKeyWithECC can rebuild the keys later.
        if (!temp || !Sm2PrivateOf(temp.get(), agree->tempPriv) ||
            EccPubToBlob(temp.get(), pTempECCPubKeyBlob) != SAR_OK)
            return SAR_FAIL;
        agree->dev = obj->dev;
        agree->app = obj->app;
        agree->con = obj->con;
        // The algorithm chosen here is the one given to the session key made by
        // SKF_GenerateKeyWithECC.
        agree->alg = ulAlgId;
        agree->id = Bytes(pbID, ulIDLen);
        *phAgreementHandle = Register(std::move(agree), DeviceHandleOf(obj));
        return SAR_OK;
    });
}

ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                             BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle)
{
    return Call("SKF_GenerateAgreementDataAndKeyWithECC", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr ||
            pTempECCPubKeyBlob == nullptr || phKeyHandle == nullptr || (pbID == nullptr && ulIDLen > 0) ||
            (pbSponsorID == nullptr && ulSponsorIDLen > 0) || ulIDLen > 8191 || ulSponsorIDLen > 8191)
            return SAR_INVALIDPARAMERR;
        if (!SymmetricAlg(ulAlgId))
            return SAR_NOTSUPPORTYETERR;
        if (con.type != CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        PKey own;
        rc = PrivateKeyOf(obj, con, false, own);
        if (rc != SAR_OK)
            return rc;
        PKey sponsor = EccPubFromBlob(pSponsorECCPubKeyBlob),
             sponsorTemp = EccPubFromBlob(pSponsorTempECCPubKeyBlob);
        if (!sponsor || !sponsorTemp)
            return SAR_INVALIDPARAMERR;
        // A fresh temporary key is made on each call and is not kept once the session key exists.
        PKey temp = Sm2Generate();
        std::string sx, sy, ox, oy, key;
        if (!temp || !Sm2PublicOf(sponsor.get(), sx, sy) || !Sm2PublicOf(own.get(), ox, oy))
            return SAR_FAIL;
        // This is the responder's side: za belongs to the sponsor and zb to this container, the
        // order Sm2Agree requires on both sides.
        std::string za = Sm2Z(sx, sy, Bytes(pbSponsorID, ulSponsorIDLen));
        std::string zb = Sm2Z(ox, oy, Bytes(pbID, ulIDLen));
        // The temporary public key is written out only after the agreement succeeds.
        if (!Sm2Agree(own.get(), temp.get(), sponsor.get(), sponsorTemp.get(), za, zb, kSessionKeyLen, key) ||
            EccPubToBlob(temp.get(), pTempECCPubKeyBlob) != SAR_OK)
            return SAR_FAIL;
        *phKeyHandle = NewSessionKey(obj, ulAlgId, key);
        return SAR_OK;
    });
}

ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                             HANDLE* phKeyHandle)
{
    return Call("SKF_GenerateKeyWithECC", ScopeOf(hAgreementHandle), Phase::Any, [&]() -> ULONG {
        AgreeObj* agree = Lookup<AgreeObj>(hAgreementHandle, Kind::Agreement);
        if (agree == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || phKeyHandle == nullptr ||
            (pbID == nullptr && ulIDLen > 0) || ulIDLen > 8191)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        Container* con = s.Find(agree->dev, agree->app, agree->con);
        if (con == nullptr)
            return SAR_INVALIDHANDLEERR;
        // The temporary key is rebuilt from the scalar saved by SKF_GenerateAgreementDataWithECC.
        // The container is read again by name, so its current record is used.
        PKey own, temp = Sm2FromPrivate(agree->tempPriv);
        rc = PublicKeyOf(*con, false, own);
        if (rc != SAR_OK)
            return rc;
        PKey peer = EccPubFromBlob(pECCPubKeyBlob), peerTemp = EccPubFromBlob(pTempECCPubKeyBlob);
        if (!peer || !peerTemp)
            return SAR_INVALIDPARAMERR;
        std::string ox, oy, px, py, key;
        if (!temp || !Sm2PublicOf(own.get(), ox, oy) || !Sm2PublicOf(peer.get(), px, py))
            return SAR_FAIL;
        // This is the sponsor's side: za comes from this container's public key and the id given
        // in the first step, and zb from the responder's public key and pbID.
        std::string za = Sm2Z(ox, oy, agree->id);
        std::string zb = Sm2Z(px, py, Bytes(pbID, ulIDLen));
        if (!Sm2Agree(own.get(), temp.get(), peer.get(), peerTemp.get(), za, zb, kSessionKeyLen, key))
            return SAR_FAIL;
        *phKeyHandle = NewSessionKey(agree, agree->alg, key);
        return SAR_OK;
    });
}

}  // extern "C"
