// Session keys and SM2 key agreement with the open container, and the two
// parameters of the provider: the block-cipher parameter of the symmetric
// operations and the hash-when-sign flag.

#include <cstring>
#include <utility>

#include "SKFProvider.h"
#include "skf_internal.h"

namespace {

// Closes a handle the provider holds and forgets it.
void CloseHeld(CSKFProvider& p, HANDLE& held)
{
    if (held != nullptr && p.m_skf.SKF_CloseHandle != nullptr)
        p.m_skf.SKF_CloseHandle(held);
    held = nullptr;
}

// A new handle in place of the one held: the old one is closed.
void Replace(CSKFProvider& p, HANDLE& held, HANDLE fresh)
{
    if (held != fresh)
        CloseHeld(p, held);
    held = fresh;
}

}  // namespace

// A session key wrapped for the container becomes the provider's session
// key; the one it replaces is closed. A refused key changes nothing.
ULONG CSKFProvider::ImportSessionKey(ULONG alg, unsigned char* wrapped, ULONG len)
{
    if (m_skf.SKF_ImportSessionKey == nullptr)
        return SAR_FAIL;
    HANDLE key = nullptr;
    ULONG code = m_skf.SKF_ImportSessionKey(hContainer, alg, wrapped, len, &key);
    if (code == SAR_OK)
        Replace(*this, hSessionKey, key);
    return code;
}

ULONG CSKFProvider::GetSessionKeySize(ULONG /*alg*/)
{
    return 16;
}

// The device makes a session key, keeps it as the provider's session key and
// hands it out wrapped for the given public key: for RSA the wrapped bytes,
// for SM2 a cipher blob of 181 bytes.
ULONG CSKFProvider::ExportSessionKey(ULONG alg, std::string& pubKey, std::string& out)
{
    if (m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type == SKF_CONTAINER_RSA) {
        if (m_skf.SKF_RSAExportSessionKey == nullptr || pubKey.size() < sizeof(RSAPUBLICKEYBLOB))
            return SAR_FAIL;
        RSAPUBLICKEYBLOB pub;
        std::memcpy(&pub, pubKey.data(), sizeof pub);
        // The device may make a key already for the length question; only
        // the key of the second call is kept.
        HANDLE first = nullptr;
        HANDLE key = nullptr;
        int calls = 0;
        std::string wrapped;
        code = SkfFetch(
            [&](BYTE* buf, ULONG* len) {
                return m_skf.SKF_RSAExportSessionKey(hContainer, alg, &pub, buf, len,
                                                     calls++ == 0 ? &first : &key);
            },
            wrapped);
        if (code == SAR_OK && key == nullptr)
            std::swap(first, key);
        if (first != nullptr && first != key)
            CloseHeld(*this, first);
        if (code != SAR_OK) {
            CloseHeld(*this, key);
            return code;
        }
        Replace(*this, hSessionKey, key);
        out.swap(wrapped);
        return code;
    }
    if (type == SKF_CONTAINER_ECC) {
        if (m_skf.SKF_ECCExportSessionKey == nullptr || pubKey.size() < sizeof(ECCPUBLICKEYBLOB))
            return SAR_FAIL;
        ECCPUBLICKEYBLOB pub;
        std::memcpy(&pub, pubKey.data(), sizeof pub);
        std::string blob(GetSessionKeySize(alg) + sizeof(ECCCIPHERBLOB), '\0');
        HANDLE key = nullptr;
        code = m_skf.SKF_ECCExportSessionKey(hContainer, alg, &pub,
                                             reinterpret_cast<ECCCIPHERBLOB*>(&blob[0]), &key);
        if (code != SAR_OK)
            return code;
        Replace(*this, hSessionKey, key);
        out.swap(blob);
        return code;
    }
    return SAR_FAIL;
}

// The sponsor's first step: the device makes a temporary key pair, writes
// its public key to tempPub and keeps the agreement state.
ULONG CSKFProvider::GenAgreementDataWithEcc(ULONG alg, ECCPUBLICKEYBLOB* tempPub,
                                            unsigned char* id, ULONG idLen)
{
    if (m_skf.SKF_GenerateAgreementDataWithECC == nullptr)
        return SAR_FAIL;
    CloseHeld(*this, hAgreement);
    HANDLE agreement = nullptr;
    ULONG code = m_skf.SKF_GenerateAgreementDataWithECC(hContainer, alg, tempPub, id, idLen,
                                                        &agreement);
    if (code == SAR_OK)
        hAgreement = agreement;
    return code;
}

// The responder's one step: its temporary public key to tempPub, and the
// agreed session key.
ULONG CSKFProvider::GenAgreementDataAndKeyWithEcc(ULONG alg, ECCPUBLICKEYBLOB* sponsorPub,
                                                  ECCPUBLICKEYBLOB* sponsorTempPub,
                                                  ECCPUBLICKEYBLOB* tempPub, unsigned char* id,
                                                  ULONG idLen, unsigned char* sponsorId,
                                                  ULONG sponsorIdLen)
{
    if (m_skf.SKF_GenerateAgreementDataAndKeyWithECC == nullptr)
        return SAR_FAIL;
    CloseHeld(*this, hSessionKey);
    HANDLE key = nullptr;
    ULONG code = m_skf.SKF_GenerateAgreementDataAndKeyWithECC(
        hContainer, alg, sponsorPub, sponsorTempPub, tempPub, id, idLen, sponsorId, sponsorIdLen,
        &key);
    if (code == SAR_OK)
        hSessionKey = key;
    return code;
}

// The sponsor's second step: the agreed session key from the responder's
// public keys.
ULONG CSKFProvider::GenKeyWithEcc(ECCPUBLICKEYBLOB* pub, ECCPUBLICKEYBLOB* tempPub,
                                  unsigned char* id, ULONG idLen)
{
    if (m_skf.SKF_GenerateKeyWithECC == nullptr)
        return SAR_FAIL;
    CloseHeld(*this, hSessionKey);
    HANDLE key = nullptr;
    ULONG code = m_skf.SKF_GenerateKeyWithECC(hAgreement, pub, tempPub, id, idLen, &key);
    if (code == SAR_OK)
        hSessionKey = key;
    return code;
}

void CSKFProvider::SetBlobCipherParam(BLOCKCIPHERPARAM param)
{
    std::memcpy(&m_cipherParam, &param, sizeof m_cipherParam);
}

BLOCKCIPHERPARAM CSKFProvider::GetBlobCipherParam()
{
    return m_cipherParam;
}

void CSKFProvider::SetHashWhenSign(bool hash)
{
    m_bHash = hash;
}

bool CSKFProvider::GetHashWhenSign()
{
    return m_bHash;
}
