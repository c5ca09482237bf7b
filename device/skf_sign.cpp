// The signing variants: SM2 (Sign, Signex, SignWDC1, SignTDR, SignFT) and
// RSA (SignRsa, SignRsaWDC1, SignRsaTDR, SignRsaFT) with the open
// container's key. They differ in which device entry signs, whether the
// device hashes first and the form of the output.

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "SKFProvider.h"
#include "skf_internal.h"

bool IsZeroBuf32(const unsigned char* buf)
{
    for (int i = 0; i < 32; ++i)
        if (buf[i] != 0)
            return false;
    return true;
}

bool GenRand16(unsigned char* buf)
{
    return RAND_bytes(buf, 16) == 1;
}

namespace {

// Reverses the first len bytes of buf in place; returns the number of swaps.
[[maybe_unused]] int ChangeEndian(unsigned char* buf, int len)
{
    int swaps = 0;
    for (int i = 0, j = len - 1; i < j; ++i, --j, ++swaps) {
        unsigned char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return swaps;
}

BYTE* Data(const std::string& s)
{
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
}

BYTE* UserId()
{
    return reinterpret_cast<BYTE*>(const_cast<char*>(kSkfSm2UserId));
}

// The signature in the asked form; false, with a trace line, for a blob
// that holds no signature (a device that answered success without signing).
bool Sm2Form(const ECCSIGNATUREBLOB& blob, bool der, std::string& form)
{
    if (!SkfSm2SignatureValid(blob)) {
        puts("SKF SM2 signature refused: r or s out of range");
        return false;
    }
    form = der ? SkfSm2DerSignature(blob) : SkfSm2RawSignature(blob);
    return !form.empty();
}

// A device call on the signing road: its code, with one trace line naming
// the entry when the device refused.
ULONG Traced(const char* entry, ULONG code)
{
    if (code != SAR_OK)
        printf("%s failed: 0x%08lX\n", entry, static_cast<unsigned long>(code));
    return code;
}

// A device that answered success with no signature bytes signed nothing.
ULONG RsaSignatureMade(const std::string& sig)
{
    if (!sig.empty())
        return SAR_OK;
    puts("SKF RSA signature refused: no bytes");
    return SAR_FAIL;
}

}  // namespace

// The message itself goes to the device, which hashes it with the
// container's signing key and the default identity before it signs.
ULONG CSKFProvider::Sign(std::string& out, const std::string& msg, bool der)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCSignData == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = Traced("SKF_ExportPublicKey",
                        m_skf.SKF_ExportPublicKey(hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len));
    if (code != SAR_OK)
        return code;
    ULONG type = 0;
    m_skf.SKF_GetContainerType(hContainer, &type);
    return Signex(out, msg, der);
}

ULONG CSKFProvider::Signex(std::string& out, const std::string& msg, bool der)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCSignData == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0, sizeof sig);
    ULONG code = Traced("SKF_ECCSignData", m_skf.SKF_ECCSignData(hContainer, Data(msg),
                                                                 static_cast<ULONG>(msg.size()), &sig));
    std::string form;
    if (code == SAR_OK)
        code = Sm2Form(sig, der, form) ? SAR_OK : SAR_FAIL;
    if (code == SAR_OK)
        out.swap(form);
    m_skf.SKF_CloseHandle(nullptr);
    return code;
}

// The device makes the SM3 digest with the identity and the chosen key pair,
// then signs the digest state its hash handle holds.
ULONG CSKFProvider::SignWDC1(std::string& out, const std::string& msg, bool der, bool bSign)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCSignData == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_ECCSignHash == nullptr)
        return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = Traced("SKF_ExportPublicKey",
                        m_skf.SKF_ExportPublicKey(hContainer, bSign ? TRUE : FALSE,
                                                  reinterpret_cast<BYTE*>(&pub), &len));
    if (code != SAR_OK)
        return code;
    HANDLE hash = nullptr;
    code = Traced("SKF_DigestInit",
                  m_skf.SKF_DigestInit(hDev, SGD_SM3, &pub, UserId(), kSkfSm2UserIdLen, &hash));
    if (code != SAR_OK)
        return code;
    BYTE digest[256] = {0};
    len = sizeof digest;
    code = Traced("SKF_Digest",
                  m_skf.SKF_Digest(hash, Data(msg), static_cast<ULONG>(msg.size()), digest, &len));
    if (code == SAR_OK) {
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0, sizeof sig);
        code = Traced("SKF_ECCSignHash",
                      m_skf.SKF_ECCSignHash(hContainer, bSign ? TRUE : FALSE, hash, &sig));
        std::string form;
        if (code == SAR_OK)
            code = Sm2Form(sig, der, form) ? SAR_OK : SAR_FAIL;
        if (code == SAR_OK)
            out.swap(form);
    }
    m_skf.SKF_CloseHandle(hash);
    return code;
}

namespace {

// The vendor "Ex" entries with the text form: the signature in the chosen
// form, then the text of message and signature. A refused signature, or a
// blob that holds none, leaves out empty: no text without a signature.
ULONG SignSm2Text(CSKFProvider& p, std::string& out, const std::string& msg, bool der,
                  const char* entry, ULONG (*sign)(HCONTAINER, BYTE*, ULONG, ECCSIGNATUREBLOB*))
{
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = Traced("SKF_ExportPublicKey", p.m_skf.SKF_ExportPublicKey(
                                                   p.hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len));
    if (code != SAR_OK)
        return code;
    ULONG type = 0;
    p.m_skf.SKF_GetContainerType(p.hContainer, &type);
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0, sizeof sig);
    code = Traced(entry, sign(p.hContainer, Data(msg), static_cast<ULONG>(msg.size()), &sig));
    p.m_skf.SKF_CloseHandle(nullptr);
    std::string form;
    if (code == SAR_OK && !Sm2Form(sig, der, form))
        code = SAR_FAIL;
    if (code != SAR_OK) {
        out.clear();
        return code;
    }
    out = SkfTextForm(msg, form);
    return code;
}

}  // namespace

ULONG CSKFProvider::SignTDR(std::string& out, const std::string& msg, bool der)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCSignData == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_GetContainerType == nullptr || m_skf.SKF_SM2SignDataEx == nullptr)
        return SAR_FAIL;
    return SignSm2Text(*this, out, msg, der, "SKF_SM2SignDataEx", m_skf.SKF_SM2SignDataEx);
}

ULONG CSKFProvider::SignFT(std::string& out, const std::string& msg, bool der)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_ECCSignData == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_GetContainerType == nullptr || m_skf.SKF_ECCSignDataEx == nullptr)
        return SAR_FAIL;
    return SignSm2Text(*this, out, msg, der, "SKF_ECCSignDataEx", m_skf.SKF_ECCSignDataEx);
}

namespace {

// The device digest of msg under algID, the first step of the RSA variants
// that hash: exports the signing key (as the devices expect before a
// digest), opens a hash handle and digests. hash is the handle opened, or
// null; the caller closes it.
ULONG RsaDeviceDigest(CSKFProvider& p, const std::string& msg, ULONG algID, HANDLE& hash,
                      std::string& digest)
{
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG len = sizeof pub;
    ULONG code = Traced("SKF_ExportPublicKey", p.m_skf.SKF_ExportPublicKey(
                                                   p.hContainer, TRUE, reinterpret_cast<BYTE*>(&pub), &len));
    if (code != SAR_OK)
        return code;
    code = Traced("SKF_DigestInit", p.m_skf.SKF_DigestInit(p.hDev, algID, nullptr, nullptr, 0, &hash));
    if (code != SAR_OK) {
        hash = nullptr;
        return code;
    }
    BYTE buf[256] = {0};
    len = sizeof buf;
    code = Traced("SKF_Digest",
                  p.m_skf.SKF_Digest(hash, Data(msg), static_cast<ULONG>(msg.size()), buf, &len));
    if (code == SAR_OK && !SkfFits(len, sizeof buf))
        code = SAR_FAIL;
    if (code == SAR_OK)
        digest.assign(reinterpret_cast<char*>(buf), len);
    return code;
}

}  // namespace

ULONG CSKFProvider::SignRsa(std::string& out, const std::string& msg, bool /*der*/, ULONG algID)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_RSASignData == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    std::string data = msg;
    HANDLE hash = nullptr;
    ULONG code = SAR_OK;
    if (m_bHash) {
        std::string digest;
        code = RsaDeviceDigest(*this, msg, algID, hash, digest);
        if (code == SAR_OK)
            data = SkfDigestInfoPrefix(algID) + digest;
    }
    if (code == SAR_OK) {
        std::string sig;
        code = SkfFetch(
            [&](BYTE* buf, ULONG* len) {
                return Traced("SKF_RSASignData",
                              m_skf.SKF_RSASignData(hContainer, Data(data),
                                                    static_cast<ULONG>(data.size()), buf, len));
            },
            sig, 1);
        if (code == SAR_OK)
            code = RsaSignatureMade(sig);
        if (code == SAR_OK)
            out.swap(sig);
    }
    if (hash != nullptr)
        m_skf.SKF_CloseHandle(hash);
    return code;
}

// The device signs the digest state of its hash handle (handle 0 when the
// provider does not hash).
ULONG CSKFProvider::SignRsaWDC1(std::string& out, const std::string& msg, bool /*der*/,
                                ULONG algID, bool bSign)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_RSASignData == nullptr || m_skf.SKF_CloseHandle == nullptr ||
        m_skf.SKF_RSASignHash == nullptr || m_skf.SKF_GetContainerType == nullptr)
        return SAR_FAIL;
    HANDLE hash = nullptr;
    ULONG code = SAR_OK;
    if (m_bHash) {
        std::string digest;
        code = RsaDeviceDigest(*this, msg, algID, hash, digest);
    }
    if (code == SAR_OK) {
        const BOOL flag = bSign ? TRUE : FALSE;
        ULONG len = 0;
        code = Traced("SKF_RSASignHash", m_skf.SKF_RSASignHash(hContainer, flag, hash, nullptr, &len));
        ULONG type = 0;
        if (code == SAR_OK)
            code = Traced("SKF_GetContainerType", m_skf.SKF_GetContainerType(hContainer, &type));
        // The buffer is sized by the length answer, within the bound.
        std::string buf;
        if (code == SAR_OK && !SkfRoom(buf, len > 0 ? len : 1))
            code = SAR_FAIL;
        if (code == SAR_OK) {
            ULONG got = len;
            code = Traced("SKF_RSASignHash",
                          m_skf.SKF_RSASignHash(hContainer, flag, hash, Data(buf), &got));
            if (code == SAR_OK) {
                buf.resize(got < len ? got : len);
                code = RsaSignatureMade(buf);
            }
            if (code == SAR_OK)
                out.swap(buf);
        }
    }
    if (hash != nullptr)
        m_skf.SKF_CloseHandle(hash);
    return code;
}

// The device hashes with algID and signs in one step; the result travels in
// the text form. The provider's hash-when-sign flag is neither read nor
// changed here.
ULONG CSKFProvider::SignRsaTDR(std::string& out, const std::string& msg, bool /*der*/, ULONG algID)
{
    if (hDev == nullptr || hContainer == nullptr || m_skf.SKF_ExportPublicKey == nullptr ||
        m_skf.SKF_DigestInit == nullptr || m_skf.SKF_Digest == nullptr ||
        m_skf.SKF_RSASignDataEx == nullptr || m_skf.SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    BYTE buf[2048] = {0};
    ULONG len = sizeof buf;
    ULONG code = Traced("SKF_RSASignDataEx",
                        m_skf.SKF_RSASignDataEx(hContainer, algID, Data(msg),
                                                static_cast<ULONG>(msg.size()), buf, &len));
    if (code != SAR_OK)
        return code;
    if (!SkfFits(len, sizeof buf))
        return SAR_FAIL;
    const std::string sig(reinterpret_cast<char*>(buf), len);
    code = RsaSignatureMade(sig);
    if (code == SAR_OK)
        out = SkfTextForm(msg, sig);
    return code;
}

ULONG CSKFProvider::SignRsaFT(std::string& out, const std::string& msg, bool der, ULONG algID)
{
    return SignRsaTDR(out, msg, der, algID);
}
