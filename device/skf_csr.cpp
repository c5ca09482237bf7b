// Key generation and certificate requests in the device: GenCSR opens or
// creates a container, reuses its signing key pair or has the device make
// one, builds the PKCS#10 request around the public key, has the device sign
// it and checks the signature before it hands the DER out. Also the two
// public-key blob converters and the portable export of the open
// container's public key.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "Codec.h"
#include "OpensslPtr.h"
#include "SKFProvider.h"
#include "fp7.h"
#include "skf_internal.h"
#include "sm2.h"
#include "sm2_pameth.h"
#include "sm2_pmeth.h"

namespace {

// Casts away const so read-only input can go to entries that take BYTE*.
BYTE* Data(const std::string& s)
{
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
}

LPSTR Name(const std::string& s)
{
    return const_cast<LPSTR>(s.c_str());
}

// One DER element: tag, definite length, content.
std::string Der(unsigned char tag, const std::string& content)
{
    // Short form below 128: a 5-byte content gets the header tag 05. Long form otherwise, with the
    // length in big-endian bytes: 200 gives 81 C8, and 300 gives 82 01 2C.
    std::string out(1, static_cast<char>(tag));
    size_t len = content.size();
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else {
        std::string bytes;
        for (; len > 0; len >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(len & 0xff));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

template <typename T, typename F>
std::string ToDer(const T* obj, F i2d)
{
    unsigned char* buf = nullptr;
    // With a null buffer pointer, i2d allocates the output itself; it is freed with OPENSSL_free
    // once copied. A failed encoding gives an empty string, which callers read as failure.
    int len = i2d(obj, &buf);
    if (len <= 0)
        return std::string();
    std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return out;
}

// The subject: each non-empty field as a UTF8String, in the order the
// requests have always carried them.
std::string SubjectDer(const csr_t& csr)
{
    // Fields are added in the fixed order CN, C, O, OU, E, ST, L, and empty ones are skipped.
    // Failing to add any field yields an empty string, and GenCSR then makes no request.
    OsslPtr<X509_NAME> name(X509_NAME_new());
    if (!name)
        return std::string();
    const struct {
        int nid;
        const std::string& value;
    } fields[] = {
        {NID_commonName, csr.CN},          {NID_countryName, csr.C},
        {NID_organizationName, csr.O},     {NID_organizationalUnitName, csr.OU},
        {NID_pkcs9_emailAddress, csr.E},   {NID_stateOrProvinceName, csr.ST},
        {NID_localityName, csr.L},
    };
    for (const auto& f : fields) {
        if (f.value.empty())
            continue;
        if (X509_NAME_add_entry_by_NID(
                name.get(), f.nid, V_ASN1_UTF8STRING,
                reinterpret_cast<const unsigned char*>(f.value.data()),
                static_cast<int>(f.value.size()), -1, 0) != 1)
            return std::string();
    }
    return ToDer(name.get(), [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
}

// The SubjectPublicKeyInfo. An SM2 key is written by the SM2 key encoding:
// {id-ecPublicKey, sm2} and the 65-byte point, as CAs read SM2 keys.
std::string PublicKeyDer(EVP_PKEY* key, bool sm2)
{
    // X509_PUBKEY_set allocates into p, and the smart pointer takes it over only after success.
    // Any failure returns an empty string.
    OsslPtr<X509_PUBKEY> pub;
    if (sm2) {
        pub.reset(X509_PUBKEY_new());
        if (!pub || eckey_sm2_pub_encode(pub.get(), key) != 1)
            return std::string();
    } else {
        X509_PUBKEY* p = nullptr;
        if (X509_PUBKEY_set(&p, key) != 1)
            return std::string();
        pub.reset(p);
    }
    return ToDer(pub.get(), [](const X509_PUBKEY* p, unsigned char** out) { return i2d_X509_PUBKEY(p, out); });
}

// AlgorithmIdentifier { object, NULL }.
std::string AlgorithmDer(const ASN1_OBJECT* obj)
{
    std::string oid = ToDer(obj, [](const ASN1_OBJECT* o, unsigned char** p) { return i2d_ASN1_OBJECT(o, p); });
    if (oid.empty())
        return std::string();
    // For example, the 11-byte encoded OID of sha256WithRSAEncryption plus 05 00 makes 13 bytes of
    // content, so the header is 30 0D.
    return Der(0x30, oid + std::string("\x05\x00", 2));
}

// The signature of the request made, checked against its own public key:
// only a signature that verifies lets the request out.
bool SelfCheck(const std::string& der, bool sm2)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // The parse must consume exactly the whole buffer, so trailing bytes after the request make
    // the check fail.
    if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return false;
    // SM2 verification needs the same distinguishing ID the device hashed with when signing. set0
    // hands id over to the request, so it is freed here only when setting it fails.
    if (sm2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (id == nullptr ||
            ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSkfSm2UserId),
                                  static_cast<int>(kSkfSm2UserIdLen)) != 1) {
            ASN1_OCTET_STRING_free(id);
            return false;
        }
        X509_REQ_set0_distinguishing_id(req.get(), id);
    }
    // The key is the one embedded in the request, so this proves the device's signature matches
    // the key being certified.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    return key != nullptr && X509_REQ_verify(req.get(), key) == 1;
}

}  // namespace

EVP_PKEY* RSAPUBLICKEYBLOB2EVP_PKEY(RSAPUBLICKEYBLOB* blob)
{
    if (blob == nullptr)
        return nullptr;
    // Both arrays are read whole as big-endian numbers, so leading zero bytes fall away.
    OsslPtr<BIGNUM> n(BN_bin2bn(blob->Modulus, sizeof blob->Modulus, nullptr));
    OsslPtr<BIGNUM> e(BN_bin2bn(blob->PublicExponent, sizeof blob->PublicExponent, nullptr));
    RSA* rsa = RSA_new();
    // When RSA_set0_key fails, n and e are still held by their smart pointers and freed there.
    // After success rsa owns them, hence the releases.
    if (!n || !e || rsa == nullptr || RSA_set0_key(rsa, n.get(), e.get(), nullptr) != 1) {
        RSA_free(rsa);
        return nullptr;
    }
    n.release();
    e.release();
    EVP_PKEY* key = EVP_PKEY_new();
    // The rsa is freed separately because a failed assign leaves it unowned.
    if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) {
        EVP_PKEY_free(key);
        RSA_free(rsa);
        return nullptr;
    }
    return key;
}

EVP_PKEY* ECCPUBLICKEYBLOB2EVP_PKEY(ECCPUBLICKEYBLOB* blob)
{
    if (blob == nullptr)
        return nullptr;
    // Only 32 bytes of each coordinate, as returned by SkfHead32, are read.
    OsslPtr<BIGNUM> x(BN_bin2bn(SkfHead32(blob->XCoordinate), 32, nullptr));
    OsslPtr<BIGNUM> y(BN_bin2bn(SkfHead32(blob->YCoordinate), 32, nullptr));
    if (!x || !y)
        return nullptr;
    EC_KEY* ec = EC_KEY_from_BN(x.get(), y.get(), nullptr);
    if (ec == nullptr)
        return nullptr;
    EVP_PKEY* key = EVP_PKEY_SM2_init(ec);
    // ec is freed here only when wrapping it fails.
    if (key == nullptr)
        EC_KEY_free(ec);
    return key;
}

// The hash value picks the algorithm in the switch below; 6 means SM2 with SM3 and anything else
// an RSA signature. The checks up front cover only the entries that every path uses.
ULONG CSKFProvider::GenCSR(const csr_t* csr, std::string& der, bool genKey, std::string container)
{
    if (csr == nullptr)
        return SAR_FAIL;
    const bool sm2 = csr->hash == 6;
    // Entries every path needs; the creating and generating ones are tested
    // where they are called.
    if (m_skf.SKF_OpenContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_CloseHandle == nullptr ||
        (sm2 ? m_skf.SKF_ECCSignData == nullptr : m_skf.SKF_RSASignData == nullptr) ||
        ((container.empty() || hContainer != nullptr) && m_skf.SKF_CloseContainer == nullptr))
        return SAR_FAIL;

    // The container: the caller's name, cut to 32 bytes, or a fresh random
    // name that does not open yet.
    std::string name;
    HCONTAINER h = nullptr;
    ULONG code = SAR_FAIL;
    if (container.empty()) {
        // Up to 16 random names are drawn. A name that opens belongs to an existing container,
        // which is closed again before the next draw. The first name that fails to open is kept,
        // and its failure code leads below to creating the container.
        for (int tries = 0; tries < 16 && name.empty(); ++tries) {
            unsigned char rnd[16];
            if (!GenRand16(rnd))
                return SAR_FAIL;
            std::string drawn = HexCode::encode(std::string(reinterpret_cast<char*>(rnd), 16), true);
            HCONTAINER probe = nullptr;
            code = m_skf.SKF_OpenContainer(hApp, Name(drawn), &probe);
            if (code == SAR_OK)
                m_skf.SKF_CloseContainer(probe);
            else
                name = drawn;
        }
        if (name.empty())
            return SAR_FAIL;
    } else {
        // A longer name keeps its first 32 bytes; a shorter one stays as it is.
        name = container.substr(0, 32);
        code = m_skf.SKF_OpenContainer(hApp, Name(name), &h);
    }
    // A container that did not open is created only when genKey is set. Otherwise the open's
    // failure code is returned, which includes the random-name case.
    if (code != SAR_OK) {
        h = nullptr;
        if (genKey) {
            if (m_skf.SKF_CreateContainer == nullptr)
                return SAR_FAIL;
            code = m_skf.SKF_CreateContainer(hApp, Name(name), &h);
        }
        if (code != SAR_OK)
            return code;
    }

    // From here on the provider works on this container.
    if (hContainer != nullptr)
        m_skf.SKF_CloseContainer(hContainer);
    // From here the provider's current container and its name change, even if a later step fails.
    hContainer = h;
    m_containerName = name;

    // The signing key pair: the container's own, or a new one when it has none.
    RSAPUBLICKEYBLOB rsaBlob;
    ECCPUBLICKEYBLOB eccBlob;
    std::memset(&rsaBlob, 0, sizeof rsaBlob);
    std::memset(&eccBlob, 0, sizeof eccBlob);
    OsslPtr<EVP_PKEY> key;
    if (!sm2) {
        ULONG len = sizeof rsaBlob;
        code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&rsaBlob), &len);
        // Any export failure leads to generating a new pair, but only with genKey. csr->keySize
        // goes to the device unchanged.
        if (code != SAR_OK && genKey) {
            if (m_skf.SKF_GenRSAKeyPair == nullptr)
                return SAR_FAIL;
            code = m_skf.SKF_GenRSAKeyPair(hContainer, static_cast<ULONG>(csr->keySize), &rsaBlob);
        }
        key.reset(RSAPUBLICKEYBLOB2EVP_PKEY(&rsaBlob));
    } else {
        ULONG len = sizeof eccBlob;
        code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&eccBlob), &len);
        if (code != SAR_OK && genKey) {
            if (m_skf.SKF_GenECCKeyPair == nullptr)
                return SAR_FAIL;
            code = m_skf.SKF_GenECCKeyPair(hContainer, SGD_SM2_1, &eccBlob);
        }
        // For SM2, a missing key ends the request with the export or generation code.
        if (code != SAR_OK)
            return code;
        key.reset(ECCPUBLICKEYBLOB2EVP_PKEY(&eccBlob));
    }

    initsm2internalnid();

    // The request information: version 0, subject, public key; no
    // attributes element.
    const std::string subject = SubjectDer(*csr);
    const std::string spki = key ? PublicKeyDer(key.get(), sm2) : std::string();
    // TBS is a SEQUENCE of INTEGER 0 (02 01 00), the subject and the SPKI. An empty subject or
    // SPKI leaves TBS empty.
    const std::string tbs =
        (subject.empty() || spki.empty()) ? std::string()
                                          : Der(0x30, std::string("\x02\x01\x00", 3) + subject + spki);

    ULONG algID;
    const ASN1_OBJECT* alg;
    switch (csr->hash) {
    case 3:
        algID = 3;
        alg = OBJ_nid2obj(NID_md5WithRSAEncryption);
        break;
    case 4:
        algID = SGD_SHA1;
        alg = OBJ_nid2obj(NID_sha1WithRSAEncryption);
        break;
    case 6:
        algID = SGD_SM3;
        alg = SM2_OBJ_nid2obj(SM_ID_SM2SM3SIGN);
        break;
    default:
        algID = SGD_SHA256;
        alg = OBJ_nid2obj(NID_sha256WithRSAEncryption);
        break;
    }
    const std::string algorithm = alg ? AlgorithmDer(alg) : std::string();

    // When a part could not be built, a pending device error is returned in preference to
    // SAR_FAIL.
    if (tbs.empty() || algorithm.empty())
        return code != SAR_OK ? code : SAR_FAIL;

    std::string sig;
    if (!sm2) {
        code = SignRsa(sig, tbs, true, algID);
    } else {
        HANDLE hash = nullptr;
        // The device hashes TBS with SM3 under the signing public key and kSkfSm2UserId. This is
        // the same ID SelfCheck sets, so a correct signature verifies.
        code = m_skf.SKF_DigestInit(hDev, SGD_SM3, &eccBlob,
                                    reinterpret_cast<BYTE*>(const_cast<char*>(kSkfSm2UserId)),
                                    kSkfSm2UserIdLen, &hash);
        if (code == SAR_OK) {
            BYTE digest[256] = {0};
            ULONG len = sizeof digest;
            code = m_skf.SKF_Digest(hash, Data(tbs), static_cast<ULONG>(tbs.size()), digest, &len);
            if (code == SAR_OK) {
                ECCSIGNATUREBLOB blob;
                std::memset(&blob, 0, sizeof blob);
                // The digest length handed to the device is never more than the buffer holds.
                code = m_skf.SKF_ECCSignData(hContainer, digest, len < sizeof digest ? len : sizeof digest,
                                             &blob);
                if (code == SAR_OK)
                    sig = SkfSm2DerSignature(blob);
            }
            m_skf.SKF_CloseHandle(hash);
        }
    }
    if (code != SAR_OK)
        return code;
    // A device success that still produced no encoded signature counts as failure.
    if (sig.empty())
        return SAR_FAIL;

    const std::string request =
        Der(0x30, tbs + algorithm + Der(0x03, std::string(1, '\0') + sig));
    if (!SelfCheck(request, sm2))
        return SAR_FAIL;
    // der is written only after the self-check passes; any earlier return leaves it unchanged.
    der = request;
    return SAR_OK;
}

ULONG CSKFProvider::ExportPubKey(std::string& out, bool bSign)
{
    if (hContainer == nullptr || m_skf.SKF_GetContainerType == nullptr ||
        m_skf.SKF_ExportPublicKey == nullptr)
        return SAR_FAIL;
    ULONG type = 0;
    ULONG code = m_skf.SKF_GetContainerType(hContainer, &type);
    if (code != SAR_OK)
        return code;
    if (type == SKF_CONTAINER_RSA) {
        // Always the signing key: the devices this serves keep one RSA key
        // to export.
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ULONG len = sizeof blob;
        code = m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&blob), &len);
        if (code != SAR_OK)
            return code;
        OsslPtr<EVP_PKEY> key(RSAPUBLICKEYBLOB2EVP_PKEY(&blob));
        if (key) {
            // The RSA key comes out as a PKCS#1 RSAPublicKey DER.
            std::string pkcs1 =
                ToDer(EVP_PKEY_get0_RSA(key.get()),
                      [](const RSA* r, unsigned char** p) { return i2d_RSAPublicKey(r, p); });
            if (!pkcs1.empty())
                out = pkcs1;
        }
        return code;
    }
    if (type == SKF_CONTAINER_ECC) {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ULONG len = sizeof blob;
        code = m_skf.SKF_ExportPublicKey(hContainer, bSign ? TRUE : FALSE,
                                         reinterpret_cast<BYTE*>(&blob), &len);
        if (code != SAR_OK)
            return code;
        // The ECC key comes out as an uncompressed point: 04, then X and Y at 32 bytes each, 65
        // bytes in all. bSign chooses between the signing and the encryption key.
        out = std::string(1, '\x04') +
              std::string(reinterpret_cast<const char*>(SkfHead32(blob.XCoordinate)), 32) +
              std::string(reinterpret_cast<const char*>(SkfHead32(blob.YCoordinate)), 32);
        return code;
    }
    // A container of any other type exports nothing.
    return SAR_FAIL;
}
