// Symmetric encryption, decryption and MAC with the provider's session key,
// encryption and decryption with the open container's key pair, device
// hashing and random numbers.

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "SKFProvider.h"
#include "skf_internal.h"

namespace {

BYTE* Data(const std::string& s)
{
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
}

// Room for n bytes plus extra; false when the sizes do not fit a ULONG or
// the memory is not there.
bool Room(std::string& buf, size_t n, size_t extra)
{
    if (n > std::numeric_limits<ULONG>::max() - extra)
        return false;
    try {
        buf.assign(n + extra, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

namespace {

// One pass of the session key over in: init with the block-cipher
// parameter, update, then the final step into the room left; out holds the
// update's output followed by the final step's. Encryption and decryption
// differ only in their entries and the room they leave for padding.
template <class Init, class Update, class Final>
ULONG RunSessionCipher(Init init, Update update, Final final, HANDLE key,
                       const BLOCKCIPHERPARAM& param, const std::string& in, size_t slack,
                       std::string& out)
{
    std::string buf;
    if (!Room(buf, in.size(), slack))
        return SAR_FAIL;
    ULONG code = init(key, param);
    if (code != SAR_OK)
        return code;
    ULONG len = static_cast<ULONG>(buf.size());
    code = update(key, Data(in), static_cast<ULONG>(in.size()), Data(buf), &len);
    if (code != SAR_OK)
        return code;
    if (!SkfFits(len, buf.size()))
        return SAR_FAIL;
    ULONG last = static_cast<ULONG>(buf.size()) - len;
    code = final(key, Data(buf) + len, &last);
    if (code != SAR_OK)
        return code;
    if (!SkfFits(last, buf.size() - len))
        return SAR_FAIL;
    buf.resize(len + last);
    out.swap(buf);
    return code;
}

}  // namespace

// The session key encrypts in with the provider's block-cipher parameter.
ULONG CSKFProvider::SymEncrypt(std::string& out, const std::string& in, const std::string& /*key*/,
                               ULONG /*alg*/)
{
    if (m_skf.SKF_EncryptInit == nullptr || m_skf.SKF_Encrypt == nullptr ||
        m_skf.SKF_EncryptUpdate == nullptr || m_skf.SKF_EncryptFinal == nullptr)
        return SAR_FAIL;
    return RunSessionCipher(m_skf.SKF_EncryptInit, m_skf.SKF_EncryptUpdate, m_skf.SKF_EncryptFinal,
                            hSessionKey, m_cipherParam, in, 64, out);
}

ULONG CSKFProvider::SymDecrypt(std::string& out, const std::string& in, const std::string& /*key*/,
                               ULONG /*alg*/)
{
    if (m_skf.SKF_DecryptInit == nullptr || m_skf.SKF_Decrypt == nullptr ||
        m_skf.SKF_DecryptUpdate == nullptr || m_skf.SKF_DecryptFinal == nullptr)
        return SAR_FAIL;
    return RunSessionCipher(m_skf.SKF_DecryptInit, m_skf.SKF_DecryptUpdate, m_skf.SKF_DecryptFinal,
                            hSessionKey, m_cipherParam, in, 0, out);
}

ULONG CSKFProvider::Mac(std::string& out, const std::string& in, const std::string& /*key*/,
                        ULONG /*alg*/)
{
    if (m_skf.SKF_MacInit == nullptr || m_skf.SKF_Mac == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    HANDLE mac = nullptr;
    ULONG code = m_skf.SKF_MacInit(hSessionKey, &m_cipherParam, &mac);
    if (code != SAR_OK)
        return code;
    BYTE buf[256] = {0};
    ULONG len = sizeof buf;
    code = m_skf.SKF_Mac(mac, Data(in), static_cast<ULONG>(in.size()), buf, &len);
    if (code == SAR_OK && !SkfFits(len, sizeof buf))
        code = SAR_FAIL;
    if (code == SAR_OK)
        out.assign(reinterpret_cast<char*>(buf), len);
    m_skf.SKF_CloseHandle(mac);
    return code;
}

// Encryption to the container's encryption key: for RSA the raw public-key
// operation (the caller pads), for SM2 a cipher blob of the input's length
// plus 165 bytes. A container without keys, or of a type this does not
// know, encrypts nothing: SAR_FAIL.
ULONG CSKFProvider::AsymEncrypt(std::string& out, const std::string& in)
{
    if (m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type == SKF_CONTAINER_RSA) {
        if (m_skf.SKF_ExportPublicKey == nullptr || m_skf.SKF_ExtRSAPubKeyOperation == nullptr)
            return SAR_FAIL;
        RSAPUBLICKEYBLOB pub;
        std::memset(&pub, 0, sizeof pub);
        ULONG len = sizeof pub;
        code = m_skf.SKF_ExportPublicKey(hContainer, FALSE, reinterpret_cast<BYTE*>(&pub), &len);
        if (code != SAR_OK)
            return code;
        std::string result;
        code = SkfFetch(
            [&](BYTE* buf, ULONG* n) {
                return m_skf.SKF_ExtRSAPubKeyOperation(hDev, &pub, Data(in),
                                                       static_cast<ULONG>(in.size()), buf, n);
            },
            result);
        if (code == SAR_OK)
            out.swap(result);
        return code;
    }
    if (type == SKF_CONTAINER_ECC) {
        if (m_skf.SKF_ExportPublicKey == nullptr || m_skf.SKF_ExtECCEncrypt == nullptr)
            return SAR_FAIL;
        std::string blob;
        if (!Room(blob, in.size(), sizeof(ECCCIPHERBLOB)))
            return SAR_FAIL;
        ECCPUBLICKEYBLOB pub;
        std::memset(&pub, 0, sizeof pub);
        ULONG len = sizeof pub;
        code = m_skf.SKF_ExportPublicKey(hContainer, FALSE, reinterpret_cast<BYTE*>(&pub), &len);
        if (code != SAR_OK)
            return code;
        code = m_skf.SKF_ExtECCEncrypt(hDev, &pub, Data(in), static_cast<ULONG>(in.size()),
                                       reinterpret_cast<ECCCIPHERBLOB*>(&blob[0]));
        if (code == SAR_OK)
            out.swap(blob);
        return code;
    }
    printf("AsymEncrypt: container type [%lu] has no key pair to use\n",
           static_cast<unsigned long>(type));
    return SAR_FAIL;
}

// Decryption with the container's encryption key: the RSA ciphertext as it
// is, or an SM2 cipher blob whose CipherLen its own length must cover. A
// container without keys, or of an unknown type, decrypts nothing: SAR_FAIL.
ULONG CSKFProvider::AsymDecrypt(std::string& out, const std::string& in)
{
    if (m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    std::string result;
    if (type == SKF_CONTAINER_RSA) {
        if (m_skf.SKF_RSADecrypt == nullptr)
            return SAR_FAIL;
        code = SkfFetch(
            [&](BYTE* buf, ULONG* n) {
                return m_skf.SKF_RSADecrypt(hContainer, Data(in), static_cast<ULONG>(in.size()),
                                            buf, n);
            },
            result);
    } else if (type == SKF_CONTAINER_ECC) {
        if (m_skf.SKF_ECCDecrypt == nullptr)
            return SAR_FAIL;
        // The blob is read as the structure and its CipherLen bytes of cipher.
        if (in.size() < sizeof(ECCCIPHERBLOB))
            return SAR_FAIL;
        std::string blob = in;
        ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(&blob[0]);
        if (cipher->CipherLen > blob.size() - offsetof(ECCCIPHERBLOB, Cipher))
            return SAR_FAIL;
        code = SkfFetch(
            [&](BYTE* buf, ULONG* n) { return m_skf.SKF_ECCDecrypt(hContainer, cipher, buf, n); },
            result);
    } else {
        printf("AsymDecrypt: container type [%lu] has no key pair to use\n",
               static_cast<unsigned long>(type));
        return SAR_FAIL;
    }
    if (code == SAR_OK)
        out.swap(result);
    return code;
}

// The device digest: SM3 with the container's signing key and the default
// identity, any other algorithm plain.
ULONG CSKFProvider::Hash(std::string& out, const std::string& in, ULONG alg)
{
    if (m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ECCPUBLICKEYBLOB* key = nullptr;
    BYTE* id = nullptr;
    ULONG idLen = 0;
    ULONG code;
    if (alg == SGD_SM3) {
        ULONG len = sizeof pub;
        code = ExportPubKey(pub, len);
        if (code != SAR_OK)
            return code;
        key = &pub;
        id = reinterpret_cast<BYTE*>(const_cast<char*>(kSkfSm2UserId));
        idLen = kSkfSm2UserIdLen;
    }
    HANDLE hash = nullptr;
    code = m_skf.SKF_DigestInit(hDev, alg, key, id, idLen, &hash);
    if (code != SAR_OK)
        return code;
    BYTE buf[256] = {0};
    ULONG len = sizeof buf;
    code = m_skf.SKF_Digest(hash, Data(in), static_cast<ULONG>(in.size()), buf, &len);
    if (code == SAR_OK && !SkfFits(len, sizeof buf))
        code = SAR_FAIL;
    if (code == SAR_OK)
        out.assign(reinterpret_cast<char*>(buf), len);
    m_skf.SKF_CloseHandle(hash);
    return code;
}

ULONG CSKFProvider::GenRandom(std::string& out, ULONG n)
{
    if (m_skf.SKF_GenRandom == nullptr)
        return SAR_FAIL;
    std::string buf;
    if (!SkfRoom(buf, n))
        return SAR_FAIL;
    ULONG code = m_skf.SKF_GenRandom(hDev, Data(buf), n);
    if (code == SAR_OK)
        out.swap(buf);
    return code;
}
