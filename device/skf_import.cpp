// Certificate import into the open container, and the enveloped key pairs
// that come with an encryption certificate.
//
// The certificate and both key parts come from the page: the certificate
// must be a whole X.509 certificate, a signing certificate must carry the
// container's own signing key (else it would stand for another key), and
// the parts of an SM2 envelope must fit the fields they are copied into.
// Anything else is refused with SAR_FAIL before the device is asked to write.

// The certificate key reader hands out an EC_KEY.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OpensslPtr.h"
#include "SKFProvider.h"
#include "sm2_pmeth.h"

namespace {

const size_t kEnvelopeSize = sizeof(ENVELOPEDKEYBLOB);  // 373, with one cipher byte
const size_t kCompactCipherHeader = 100;                // X, Y, HASH, a length not read
const size_t kPointSize = 65;                           // 04 || X || Y

// The certificate, when der is one whole DER certificate and nothing more.
OsslPtr<X509> ParseWhole(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        cert.reset();
    return cert;
}

// The certificate's SM2 public key as 04 || X || Y, read as every SM2 use
// of a certificate reads it (EC_KEY_from_X509); empty when it has none.
std::string UncompressedPoint(X509* cert)
{
    EC_KEY* key = EC_KEY_from_X509(cert);
    unsigned char buf[kPointSize];
    const bool ok = key != nullptr && EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                                                         POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf,
                                                         nullptr) == kPointSize;
    EC_KEY_free(key);
    return ok ? std::string(reinterpret_cast<const char*>(buf), sizeof buf) : std::string();
}

// A 32-byte coordinate from a 64-byte device field: the first 32 bytes
// unless they are all zero (devices commonly right-align), then the last.
std::string Coordinate(const BYTE* field)
{
    static const BYTE zero[32] = {0};
    const BYTE* from = std::memcmp(field, zero, sizeof(zero)) == 0 ? field + 32 : field;
    return std::string(reinterpret_cast<const char*>(from), 32);
}

bool SameRsaModulus(X509* cert, const RSAPUBLICKEYBLOB& blob)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    BIGNUM* raw = nullptr;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw))
        return false;
    OsslPtr<BIGNUM> n(raw);
    // The modulus is a big-endian number in the whole field; a library that
    // left-aligns writes it in the first BitLen / 8 bytes.
    OsslPtr<BIGNUM> whole(BN_bin2bn(blob.Modulus, sizeof(blob.Modulus), nullptr));
    if (whole && BN_cmp(whole.get(), n.get()) == 0)
        return true;
    size_t bytes = blob.BitLen / 8;
    if (bytes == 0 || bytes > sizeof(blob.Modulus))
        return false;
    OsslPtr<BIGNUM> left(BN_bin2bn(blob.Modulus, static_cast<int>(bytes), nullptr));
    return left && BN_cmp(left.get(), n.get()) == 0;
}

// SAR_OK when the certificate's public key is the open container's signing
// key; the library's code when the container cannot tell its type or key;
// SAR_FAIL when the keys differ or cannot be compared.
ULONG CheckSigningKey(CSKFProvider& p, X509* cert)
{
    const SKFEntryTable& f = p.m_skf;
    if (f.SKF_GetContainerType == nullptr || f.SKF_ExportPublicKey == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = f.SKF_GetContainerType(p.hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type == SKF_CONTAINER_ECC) {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof(blob));
        ULONG len = sizeof(blob);
        code = f.SKF_ExportPublicKey(p.hContainer, TRUE, reinterpret_cast<BYTE*>(&blob), &len);
        if (code != SAR_OK)
            return code;
        std::string point = UncompressedPoint(cert);
        if (point.empty() || point.compare(1, 32, Coordinate(blob.XCoordinate)) != 0 ||
            point.compare(33, 32, Coordinate(blob.YCoordinate)) != 0)
            return SAR_FAIL;
        return SAR_OK;
    }
    if (type == SKF_CONTAINER_RSA) {
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof(blob));
        ULONG len = sizeof(blob);
        code = f.SKF_ExportPublicKey(p.hContainer, TRUE, reinterpret_cast<BYTE*>(&blob), &len);
        if (code != SAR_OK)
            return code;
        return SameRsaModulus(cert, blob) ? SAR_OK : SAR_FAIL;
    }
    return SAR_FAIL;
}

// Entries and handle every certificate import needs, then the certificate
// itself; SAR_OK when the device may be asked to write it.
ULONG CheckImport(CSKFProvider& p, const std::string& der, bool bSign)
{
    if (p.hContainer == nullptr || p.m_skf.SKF_ImportCertificate == nullptr ||
        p.m_skf.SKF_ImportECCKeyPair == nullptr)
        return SAR_FAIL;
    OsslPtr<X509> cert = ParseWhole(der);
    if (!cert)
        return SAR_FAIL;
    return bSign ? CheckSigningKey(p, cert.get()) : SAR_OK;
}

ULONG WriteCert(CSKFProvider& p, const std::string& der, bool bSign)
{
    std::string bytes = der;
    return p.m_skf.SKF_ImportCertificate(p.hContainer, bSign ? TRUE : FALSE,
                                         reinterpret_cast<BYTE*>(&bytes[0]),
                                         static_cast<ULONG>(bytes.size()));
}

void PutUlong(BYTE* at, ULONG v)
{
    std::memcpy(at, &v, sizeof(v));
}

}  // namespace

SKF_EncKey::SKF_EncKey() = default;
SKF_EncKey::~SKF_EncKey() = default;

ENVELOPEDKEYBLOB* GetEnvelopedKeyblob(std::string k1, std::string k2, std::string der)
{
    // The private key field is 64 bytes wide and the public key must be a
    // whole point: anything else would run past the blob or envelope a key
    // the device cannot check.
    if (k2.size() > sizeof(ENVELOPEDKEYBLOB::cbEncryptedPriKey))
        return nullptr;
    OsslPtr<X509> cert = ParseWhole(der);
    if (!cert)
        return nullptr;
    std::string point = UncompressedPoint(cert.get());
    if (point.empty())
        return nullptr;

    std::string cipher;
    if (k1.size() > kCompactCipherHeader)
        cipher = k1.substr(kCompactCipherHeader);
    else
        k1.clear();
    if (cipher.size() > 0xFFFFFFFFu - kEnvelopeSize)
        return nullptr;

    const size_t size = kEnvelopeSize + cipher.size();
    BYTE* raw = static_cast<BYTE*>(std::malloc(size));
    if (raw == nullptr)
        return nullptr;
    std::memset(raw, 0, size);
    ENVELOPEDKEYBLOB* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(raw);
    PutUlong(raw + offsetof(ENVELOPEDKEYBLOB, Version), 1);
    PutUlong(raw + offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID), SGD_SM4_ECB);
    PutUlong(raw + offsetof(ENVELOPEDKEYBLOB, ulBits), 256);
    std::memcpy(blob->cbEncryptedPriKey, k2.data(), k2.size());
    PutUlong(raw + offsetof(ENVELOPEDKEYBLOB, PubKey), 256);
    std::memcpy(blob->PubKey.XCoordinate, point.data() + 1, 32);
    std::memcpy(blob->PubKey.YCoordinate, point.data() + 33, 32);
    if (!k1.empty()) {
        std::memcpy(blob->ECCCipherBlob.XCoordinate, k1.data(), 32);
        std::memcpy(blob->ECCCipherBlob.YCoordinate, k1.data() + 32, 32);
        std::memcpy(blob->ECCCipherBlob.HASH, k1.data() + 64, 32);
    }
    PutUlong(raw + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen),
             static_cast<ULONG>(cipher.size()));
    if (!cipher.empty())
        std::memcpy(blob->ECCCipherBlob.Cipher, cipher.data(), cipher.size());
    return blob;
}

ULONG CSKFProvider::ImportCert(const std::string& der, bool bSign)
{
    ULONG code = CheckImport(*this, der, bSign);
    if (code != SAR_OK)
        return code;
    return WriteCert(*this, der, bSign);
}

ULONG CSKFProvider::ImportCert(const std::string& der, bool bSign, const std::string& k1,
                               const std::string& k2, ULONG alg)
{
    ULONG code = CheckImport(*this, der, bSign);
    if (code != SAR_OK)
        return code;
    if (!bSign) {
        code = ImportKey(k1, k2, der, alg);
        if (code != SAR_OK)
            return code;
    }
    return WriteCert(*this, der, bSign);
}

ULONG CSKFProvider::ImportKey(std::string k1, std::string k2, std::string der, ULONG alg)
{
    if (m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type == SKF_CONTAINER_RSA) {
        if (m_skf.SKF_ImportRSAKeyPair == nullptr)
            return SAR_FAIL;
        return m_skf.SKF_ImportRSAKeyPair(hContainer, alg, reinterpret_cast<BYTE*>(&k1[0]),
                                          static_cast<ULONG>(k1.size()),
                                          reinterpret_cast<BYTE*>(&k2[0]),
                                          static_cast<ULONG>(k2.size()));
    }
    if (type == SKF_CONTAINER_ECC) {
        if (m_skf.SKF_ImportECCKeyPair == nullptr)
            return SAR_FAIL;
        ENVELOPEDKEYBLOB* blob = GetEnvelopedKeyblob(k1, k2, der);
        if (blob == nullptr)
            return SAR_FAIL;
        code = m_skf.SKF_ImportECCKeyPair(hContainer, blob);
        std::free(blob);
        return code;
    }
    return SAR_FAIL;
}

ULONG CSKFProvider::ImportKey(std::string k1, std::string k2, std::string der)
{
    if (m_skf.SKF_ImportECCKeyPair == nullptr)
        return SAR_FAIL;
    ENVELOPEDKEYBLOB* blob = GetEnvelopedKeyblob(k1, k2, der);
    if (blob == nullptr)
        return SAR_FAIL;
    ULONG code = m_skf.SKF_ImportECCKeyPair(hContainer, blob);
    std::free(blob);
    return code;
}

// The bytes go to the library as the structure, so they must hold one whole:
// the fixed part and the CipherLen bytes of cipher it announces.
ULONG CSKFProvider::ImportECCKey(std::string blob)
{
    if (blob.size() < kEnvelopeSize)
        return SAR_FAIL;
    ULONG cipherLen = 0;
    std::memcpy(&cipherLen,
                blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) +
                    offsetof(ECCCIPHERBLOB, CipherLen),
                sizeof(cipherLen));
    if (blob.size() < kEnvelopeSize - 1 + static_cast<size_t>(cipherLen))
        return SAR_FAIL;
    if (m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type != SKF_CONTAINER_ECC)
        return SAR_FAIL;
    if (m_skf.SKF_ImportECCKeyPair == nullptr)
        return SAR_FAIL;
    return m_skf.SKF_ImportECCKeyPair(hContainer, reinterpret_cast<ENVELOPEDKEYBLOB*>(&blob[0]));
}
