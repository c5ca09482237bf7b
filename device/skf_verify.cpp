// Device verification of SM2 and RSA signatures, the end-entity certificate
// of a PKCS#7 bundle, SM4-CFB encryption, and the wrapping of a software SM2
// key pair into an enveloped key blob for import into the open container.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Codec.h"
#include "OpensslPtr.h"
#include "SKFProvider.h"
#include "fp7.h"
#include "skf_internal.h"
#include "sm2.h"
#include "sm4.h"

namespace {

BYTE* Data(const std::string& s)
{
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
}


// r and s of a DER SEQUENCE { r INTEGER, s INTEGER } as two right-aligned
// 32-byte values; false unless the bytes are exactly such a sequence with
// non-negative values of at most 256 bits.
bool DecodeDerSignature(const std::string& der, BYTE* r32, BYTE* s32)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<EC_SM2_SIG> sig(d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
        BN_is_negative(sig->r) || BN_is_negative(sig->s))
        return false;
    return BN_bn2binpad(sig->r, r32, 32) == 32 && BN_bn2binpad(sig->s, s32, 32) == 32;
}

}  // namespace

// The device checks the signature against the container's signing key: the
// digest it makes itself (SM3 with the key and the default identity) when
// the provider hashes, else the message as given. The signature is read as
// 64 bytes r || s first, then as DER.
ULONG CSKFProvider::Verify(bool& ok, const std::string& msg, const std::string& sig)
{
    ok = false;
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCVerify == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
    if (code != SAR_OK)
        return code;
    std::string data = msg;
    if (m_bHash) {
        HANDLE hash = nullptr;
        code = m_skf.SKF_DigestInit(hDev, SGD_SM3, &pub,
                                    reinterpret_cast<BYTE*>(const_cast<char*>(kSkfSm2UserId)),
                                    kSkfSm2UserIdLen, &hash);
        if (code != SAR_OK)
            return code;
        BYTE digest[256] = {0};
        len = sizeof digest;
        code = m_skf.SKF_Digest(hash, Data(msg), static_cast<ULONG>(msg.size()), digest, &len);
        m_skf.SKF_CloseHandle(hash);
        if (code != SAR_OK)
            return code;
        data.assign(reinterpret_cast<char*>(digest), len < sizeof digest ? len : sizeof digest);
    }

    ECCSIGNATUREBLOB blob;
    code = SAR_FAIL;
    if (sig.size() == 64) {
        std::memset(&blob, 0, sizeof blob);
        std::memcpy(blob.r + 32, sig.data(), 32);
        std::memcpy(blob.s + 32, sig.data() + 32, 32);
        code = m_skf.SKF_ECCVerify(hDev, &pub, Data(data), static_cast<ULONG>(data.size()), &blob);
        if (code == SAR_OK) {
            ok = true;
            return code;
        }
    }
    std::memset(&blob, 0, sizeof blob);
    if (!DecodeDerSignature(sig, blob.r + 32, blob.s + 32))
        return code;
    code = m_skf.SKF_ECCVerify(hDev, &pub, Data(data), static_cast<ULONG>(data.size()), &blob);
    ok = code == SAR_OK;
    return code;
}

// PKCS#1 v1.5 check by the device against the container's signing key,
// over the DigestInfo of its own digest when the provider hashes.
ULONG CSKFProvider::VerifyRsa(bool& ok, const std::string& msg, const std::string& sig,
                              unsigned int algID)
{
    ok = false;
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_RSAVerify == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
    if (code != SAR_OK)
        return code;
    std::string data = msg;
    if (m_bHash) {
        HANDLE hash = nullptr;
        code = m_skf.SKF_DigestInit(hDev, algID, nullptr, nullptr, 0, &hash);
        if (code != SAR_OK)
            return code;
        BYTE digest[256] = {0};
        len = sizeof digest;
        code = m_skf.SKF_Digest(hash, Data(msg), static_cast<ULONG>(msg.size()), digest, &len);
        m_skf.SKF_CloseHandle(hash);
        if (code != SAR_OK)
            return code;
        data = SkfDigestInfoPrefix(algID) +
               std::string(reinterpret_cast<char*>(digest), len < sizeof digest ? len : sizeof digest);
    }
    code = m_skf.SKF_RSAVerify(hDev, &pub, Data(data), static_cast<ULONG>(data.size()), Data(sig),
                               static_cast<ULONG>(sig.size()));
    ok = code == SAR_OK;
    return code;
}

// The certificate of the bundle that issued none of the others: the walk
// moves from a certificate to one it issued until it reaches one that issued
// nothing. A walk that comes back to a certificate it left (issuers that
// name each other) finds none. Two copies of one certificate do not count as
// issuing each other.
std::string GetCertFromPKCS7(const std::string& base64)
{
    const std::string der = Base64::decode64(base64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr ||
        p7->d.sign->cert == nullptr)
        return std::string();
    STACK_OF(X509)* certs = p7->d.sign->cert;
    const int n = sk_X509_num(certs);
    if (n <= 0)
        return std::string();

    std::vector<bool> visited(static_cast<size_t>(n), false);
    int candidate = 0;
    visited[0] = true;
    for (;;) {
        X509* issuer = sk_X509_value(certs, candidate);
        int next = -1;
        for (int i = 0; i < n && next < 0; ++i) {
            if (i == candidate)
                continue;
            X509* other = sk_X509_value(certs, i);
            if (X509_cmp(issuer, other) == 0)
                continue;
            if (X509_check_issued(issuer, other) == X509_V_OK)
                next = i;
        }
        if (next < 0)
            break;
        if (visited[static_cast<size_t>(next)])
            return std::string();
        visited[static_cast<size_t>(next)] = true;
        candidate = next;
    }

    unsigned char* out = nullptr;
    int len = i2d_X509(sk_X509_value(certs, candidate), &out);
    if (len <= 0)
        return std::string();
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return result;
}

// SM4 with 128-bit cipher feedback. Whole blocks go through the SM4 CFB
// record; a last partial block takes as many bytes of the next key stream
// block as it holds, so the ciphertext is always as long as the plaintext.
std::string SM4Encrypt(const std::string& plain, const std::string& key, std::string iv)
{
    if (key.size() < SM4_KEY_SIZE || iv.size() < SM4_BLOCK_SIZE)
        return std::string();
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char* v = reinterpret_cast<const unsigned char*>(iv.data());
    const size_t whole = plain.size() / SM4_BLOCK_SIZE * SM4_BLOCK_SIZE;
    std::string out;
    try {
        out.assign(plain.size() + SM4_BLOCK_SIZE, '\0');
    } catch (const std::bad_alloc&) {
        return std::string();
    }
    if (whole > 0) {
        if (whole > static_cast<size_t>(INT32_MAX))
            return std::string();
        OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        int fin = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cfb(), nullptr, k, v) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(whole)) != 1 ||
            static_cast<size_t>(len) != whole ||
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + len, &fin) != 1)
            return std::string();
    }
    if (whole < plain.size()) {
        uint32_t rk[32];
        unsigned char stream[SM4_BLOCK_SIZE];
        const unsigned char* feedback =
            whole > 0 ? reinterpret_cast<const unsigned char*>(out.data()) + whole - SM4_BLOCK_SIZE : v;
        SM4InitKey(k, rk);
        SM4EncryptBlock(feedback, stream, rk);
        for (size_t i = whole; i < plain.size(); ++i)
            out[i] = static_cast<char>(plain[i] ^ stream[i - whole]);
        OPENSSL_cleanse(rk, sizeof rk);
        OPENSSL_cleanse(stream, sizeof stream);
    }
    out.resize(plain.size());
    return out;
}

// An SM2 key pair (DER SM2 private key, Base64) as an enveloped key blob for
// the open container: the private key under a fresh symmetric key, that key
// enciphered to the container's signing key.
ULONG CSKFProvider::KeyPair2keyPairCipher(std::string& out, const std::string& base64Key)
{
    if (m_skf.SKF_SetSymmKey == nullptr || m_skf.SKF_EncryptInit == nullptr ||
        m_skf.SKF_Encrypt == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_ExportPublicKey == nullptr || m_skf.SKF_ExtECCEncrypt == nullptr)
        return SAR_FAIL;

    // The key pair: a 32-byte private key and its point, 04 || x || y or
    // x || y.
    std::string der = Base64::decode64(base64Key);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<SM2_PRIVATEKEY> pk(
        d2i_SM2_PRIVATEKEY(nullptr, &p, static_cast<long>(der.size())));
    OPENSSL_cleanse(&der[0], der.size());
    if (!pk || pk->privateKey == nullptr || pk->privateKey->length != 32 ||
        pk->publicKey == nullptr)
        return SAR_FAIL;
    const unsigned char* point = pk->publicKey->data;
    if (pk->publicKey->length == 65 && point[0] == 0x04)
        ++point;
    else if (pk->publicKey->length != 64)
        return SAR_FAIL;

    std::string blob(sizeof(ENVELOPEDKEYBLOB) + 16, '\0');  // 389 bytes
    ENVELOPEDKEYBLOB* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(&blob[0]);
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM1_ECB;
    env->ulBits = 256;
    env->PubKey.BitLen = 256;
    std::memcpy(env->PubKey.XCoordinate + 32, point, 32);
    std::memcpy(env->PubKey.YCoordinate + 32, point + 32, 32);

    // The private key under a fresh symmetric key, in the 64-byte form the
    // devices take (right-aligned).
    unsigned char symKey[16];
    if (!GenRand16(symKey))
        return SAR_FAIL;
    BYTE plain[64] = {0};
    std::memcpy(plain + 32, pk->privateKey->data, 32);
    HANDLE hKey = nullptr;
    ULONG code = m_skf.SKF_SetSymmKey(hDev, symKey, SGD_SM1_ECB, &hKey);
    if (code == SAR_OK) {
        BLOCKCIPHERPARAM param;
        std::memset(&param, 0, sizeof param);
        code = m_skf.SKF_EncryptInit(hKey, param);
        if (code == SAR_OK) {
            ULONG len = sizeof env->cbEncryptedPriKey;
            code = m_skf.SKF_Encrypt(hKey, plain, sizeof plain, env->cbEncryptedPriKey, &len);
            if (code == SAR_OK && len != sizeof env->cbEncryptedPriKey)
                code = SAR_FAIL;
        }
        m_skf.SKF_CloseHandle(hKey);
    }
    OPENSSL_cleanse(plain, sizeof plain);

    // The symmetric key enciphered to the container's signing key.
    if (code == SAR_OK) {
        ECCPUBLICKEYBLOB pub;
        std::memset(&pub, 0, sizeof pub);
        ULONG len = sizeof pub;
        code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
        if (code == SAR_OK) {
            std::string area(sizeof(ECCCIPHERBLOB) + 16, '\0');  // 181 bytes
            ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(&area[0]);
            cipher->CipherLen = 16;
            code = m_skf.SKF_ExtECCEncrypt(hDev, &pub, symKey, sizeof symKey, cipher);
            if (code == SAR_OK)
                std::memcpy(&blob[offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob)], area.data(), area.size());
        }
    }
    OPENSSL_cleanse(symKey, sizeof symKey);
    if (code == SAR_OK)
        out = blob;
    return code;
}
