// CCertificate: signing and verification, and the signing flags word that
// selects digest, form and device variant.

#include "SMCertificate.h"

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "OpensslPtr.h"
#include "PKCS7Message.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "cert_fields.h"
#include "fp7.h"
#include "sm2_p7.h"
#include "sm2_pmeth.h"

namespace {

// Hash selector (flags bits 0-3) to hash code.
const int kHashBySelector[16] = {4, 1, 2, 3, 5, 6, 7, 4, 4, 4, 4, 4, 4, 4, 4, 4};

int HashCodeOf(unsigned int flags)
{
    return kHashBySelector[flags & 0xF];
}

const int kHashSm3 = 6;  // the SM2 hash code

// Output forms.
enum Form { kAttached = 0, kDetached = 1, kRaw = 2 };

// Variant bits, tested in this order; the first one set wins.
const unsigned int kSignex = 0x2000;  // SM2 only
const unsigned int kWDC1 = 0x4000;
const unsigned int kTDR = 0x8000;
const unsigned int kFT = 0x10000;

// Whether a flags word signs with the certificate's own key pair (the WDC1
// variants; for SM2, Signex comes first) rather than the container's
// signing one.
bool OwnKeyPair(unsigned int flags)
{
    if (HashCodeOf(flags) == kHashSm3 && (flags & kSignex))
        return false;
    return (flags & kWDC1) != 0;
}

// Forms other than the three known sign attached and verify raw.
Form SignForm(unsigned int flags)
{
    switch (flags & 0xF0) {
    case 0x10:
        return kDetached;
    case 0x20:
        return kRaw;
    default:
        return kAttached;
    }
}

Form VerifyForm(unsigned int flags)
{
    switch (flags & 0xF0) {
    case 0x00:
        return kAttached;
    case 0x10:
        return kDetached;
    default:
        return kRaw;
    }
}

// Token path: the digest written into the PKCS#7 and the digest mechanism
// the token signs with (0: the vendor's SM2 with SM3).
struct TokenRow {
    int eHash;
    int digestNid;
    int mechanism;
};
const TokenRow kTokenRows[] = {
    {1, NID_md2, 0x200},      // CKM_MD2
    {3, NID_md5, 0x210},      // CKM_MD5
    {4, NID_sha1, 0x220},     // CKM_SHA_1
    {kHashSm3, SM_ID_SM3, 0},
    {7, NID_sha256, 0x250},   // CKM_SHA256
};
// Hash codes 2 and 5 sign with SHA-1; the message says so.
const TokenRow kTokenDefault = {0, NID_sha1, 0x220};

const TokenRow& TokenRowOf(int eHash)
{
    for (const TokenRow& r : kTokenRows)
        if (r.eHash == eHash)
            return r;
    return kTokenDefault;
}

// SKF RSA path: the device's digest id and the digest written into the
// PKCS#7.
struct SkfRsaRow {
    int eHash;
    ULONG algID;
    int digestNid;
};
const SkfRsaRow kSkfRsaRows[] = {
    {3, 3, NID_md5},  // MD5 (the devices' id for it)
    {4, SGD_SHA1, NID_sha1},
    {7, SGD_SHA256, NID_sha256},
};
const SkfRsaRow kSkfRsaDefault = {0, SGD_SHA256, NID_sha256WithRSAEncryption};

const SkfRsaRow& SkfRsaRowOf(int eHash)
{
    for (const SkfRsaRow& r : kSkfRsaRows)
        if (r.eHash == eHash)
            return r;
    return kSkfRsaDefault;
}

// The digest of a raw RSA signature made with these flags. An SKF device
// signs with its row of the table above, the default row (SHA-256) for
// selectors 1, 2 and 4 included, so its signatures are checked with that
// row's digest. A token's raw signatures are checked with the digest the
// selector names (1 MD2, 3 MD5, 6 SHA-256, any other SHA-1), which agrees
// with every RSA row it signs with: its default row is SHA-1.
int RawDigestNid(bool skf, unsigned int flags)
{
    if (skf)
        return SkfRsaRowOf(HashCodeOf(flags)).digestNid;
    switch (flags & 0xF) {
    case 1:
        return NID_md2;
    case 3:
        return NID_md5;
    case 6:
        return NID_sha256;
    default:
        return NID_sha1;
    }
}

// Whether sig is a signature over data by the certificate's key: SM2 with
// SM3 and the default identity (64 bytes r || s), or RSA PKCS#1 v1.5 with the
// digest of digestNid. The check behind a raw verification, which also
// takes an SM2 value with r and s little-endian (signatures kept from such
// devices verify), and behind every RSA signature a device reports as made.
bool SignatureVerifies(X509* cert, bool sm2, int digestNid, const std::string& sig,
                       const std::string& data)
{
    if (cert == nullptr || sig.empty())
        return false;
    if (sm2) {
        std::string value = sig;
        return SM2Verify(cert, reinterpret_cast<unsigned char*>(&value[0]),
                         static_cast<int>(value.size()),
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) == 1;
    }
    return Openssl::CEVP_PKEY(X509_get_pubkey(cert)).HashVerify(digestNid, sig, data);
}

OsslPtr<X509> ParseCert(const std::string& certDer)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
    return OsslPtr<X509>(certDer.empty() ? nullptr
                                         : d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
}

bool SignatureVerifies(const std::string& certDer, bool sm2, int digestNid, const std::string& sig,
                       const std::string& data)
{
    return SignatureVerifies(ParseCert(certDer).get(), sm2, digestNid, sig, data);
}

// How an SM2 value a device answered stands before the signer's
// certificate.
enum class Sm2Made { kRefused, kAsWritten, kReversed };

// An SM2 signature answered as made is exactly 64 bytes r || s, each
// big-endian, that verifies as written, as any standard verifier reads it.
// A device that writes r and s little-endian is taken at the value it
// meant: when only r and s each byte-reversed verify, value becomes that.
// Any other length (a DER sequence, trailing bytes) and a value that
// verifies neither way are refused.
Sm2Made MadeSm2Signature(X509* cert, std::string& value, const std::string& data)
{
    if (cert == nullptr || value.size() != 64 || data.empty())
        return Sm2Made::kRefused;
    auto exact = [&](const std::string& rs) {
        return SM2VerifyExact(cert, reinterpret_cast<const unsigned char*>(rs.data()),
                              static_cast<int>(rs.size()),
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1;
    };
    if (exact(value))
        return Sm2Made::kAsWritten;
    std::string turned = value;
    std::reverse(turned.begin(), turned.begin() + 32);
    std::reverse(turned.begin() + 32, turned.end());
    if (!exact(turned))
        return Sm2Made::kRefused;
    value.swap(turned);
    return Sm2Made::kReversed;
}

// The common name of a certificate, for a trace.
std::string SignerName(X509* cert)
{
    unsigned char* der = nullptr;
    const int len = cert != nullptr ? i2d_X509(cert, &der) : 0;
    _CERTIFICATE_INFO_ info;
    if (len > 0)
        ReadCertFields(std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)), info);
    OPENSSL_free(der);
    return info.cn;
}

// The message around a signature: SM2 PKCS#7 or PKCS#7 SignedData, with the
// signed bytes (attached) or without (detached). Empty when it cannot be
// built.
std::string Wrap(bool sm2, Form form, const std::string& data, const std::string& certDer,
                 const std::string& signature, int digestNid)
{
    if (certDer.empty())
        return std::string();
    const std::string content = form == kAttached ? data : std::string();
    return sm2 ? MakeSM2P7Signed(content, certDer, signature, digestNid)
               : MakePKCS7Signed(content, certDer, signature, digestNid);
}

// The kind of key a DER certificate carries.
enum KeyKind { kSm2Key, kRsaKey, kOtherKey };

KeyKind KeyKindOf(const std::string& certDer)
{
    std::string der = certDer;
    if (::isgmcert(der))
        return kSm2Key;
    OsslPtr<X509> cert = ParseCert(certDer);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? kRsaKey : kOtherKey;
}

// What a flags word asks the device for, in words: the signature and the
// digest its hash selector chooses on the token or the SKF road.
std::string Asked(bool token, unsigned int flags)
{
    const int eHash = HashCodeOf(flags);
    if (eHash == kHashSm3)
        return "SM2 with SM3";
    const int nid = token ? TokenRowOf(eHash).digestNid : SkfRsaRowOf(eHash).digestNid;
    switch (nid) {
    case NID_md2:
        return "RSA with MD2";
    case NID_md5:
        return "RSA with MD5";
    case NID_sha1:
        return "RSA with SHA-1";
    default:
        return "RSA with SHA-256";
    }
}

}  // namespace

const char* FormName(unsigned int flags)
{
    switch (SignForm(flags)) {
    case kAttached:
        return "attached PKCS#7";
    case kDetached:
        return "detached PKCS#7";
    default:
        return "raw";
    }
}

bool CCertificate::sign(const std::string& data, unsigned int flags, std::string& out)
{
    if (!valid() || data.empty())
        return false;
    const int eHash = HashCodeOf(flags);
    const Form form = SignForm(flags);

    // The flags must suit the key of the certificate selected, known from
    // the listing without asking the device: SM2 with SM3 (selector 5) for
    // an SM2 key, an RSA digest for an RSA key. The device would refuse the
    // other roads, and say less about why.
    // An object bound without a listing takes what it reads now as its
    // own; that read is the comparison below as well.
    const bool adopted = m_listedDer.empty();
    if (adopted && !UnchangedSinceSelection())
        return false;
    const KeyKind kind = KeyKindOf(m_listedDer);
    if ((kind == kSm2Key) != (eHash == kHashSm3) && kind != kOtherKey) {
        printf("signing refused: an %s key does not sign with flags 0x%X (%s)\n",
               kind == kSm2Key ? "SM2" : "RSA", flags, Asked(m_p11Cert != nullptr, flags).c_str());
        return false;
    }
    // Nor is anything signed with a key that is no longer the selected
    // certificate's.
    if (!adopted && !UnchangedSinceSelection())
        return false;
    // An encryption certificate that signs with the container's signing
    // key: that key's certificate is compared too.
    if (m_p11Cert == nullptr && !m_bSign && !OwnKeyPair(flags) && !SigningCertificateUnchanged())
        return false;

    bool sm2 = false;
    int digestNid = 0;
    // The signature must verify under the certificate of the key that
    // signed. A message carries that certificate, read from the device; a
    // raw signature is checked under the one this object holds (the
    // token's certificate, the container's signing certificate) unless this
    // is an encryption certificate, whose signer's certificate is read too.
    std::string certDer;
    bool held = form == kRaw;
    // Who signed and how, for the trace of a refused signature.
    std::string device;
    std::string variant;
    // The device text form of the TDR and FT variants, which carries the
    // signature value in hexadecimal.
    bool text = false;
    if (m_p11Cert != nullptr) {
        const TokenRow& row = TokenRowOf(eHash);
        const CK_RV rv = m_p11Cert->Sign(data, out, row.mechanism, m_listedDer);
        if (rv != CKR_OK) {
            printf("PKCS#11 signing failed: 0x%lX (mechanism 0x%X)\n", static_cast<unsigned long>(rv),
                   static_cast<unsigned>(row.mechanism));
            return false;
        }
        sm2 = eHash == kHashSm3;
        digestNid = row.digestNid;
        if (!held)
            certDer = m_p11Cert->toDer();
        if (!held && !SameAsSelected(certDer)) {
            out.clear();
            return false;
        }
        char mechanism[32];
        snprintf(mechanism, sizeof mechanism, "mechanism 0x%X", static_cast<unsigned>(row.mechanism));
        device = "PKCS#11 token";
        variant = mechanism;
    } else {
        if (!OpenOwnContainer())
            return false;
        // The device asks for its PIN itself where it needs one; its answer
        // is not ours to judge, the signing call's is.
        ULONG retry = 0;
        m_skf->VerifyPin(1, "", retry);
        // Which of the container's key pairs signs: the signing one, except
        // for the WDC1 variants, which use this certificate's own.
        bool signingKey = true;
        ULONG code;
        if (eHash == kHashSm3) {
            sm2 = true;
            digestNid = SM_ID_SM3;
            if (flags & kSignex) {
                variant = "Signex";
                code = m_skf->Signex(out, data, false);
            } else if (flags & kWDC1) {
                variant = "SignWDC1";
                code = m_skf->SignWDC1(out, data, false, m_bSign);
                signingKey = m_bSign;
            } else if (flags & kTDR) {
                variant = "SignTDR";
                text = true;
                code = m_skf->SignTDR(out, data, false);
            } else if (flags & kFT) {
                variant = "SignFT";
                text = true;
                code = m_skf->SignFT(out, data, false);
            } else {
                variant = "Sign";
                code = m_skf->Sign(out, data, false);
            }
        } else {
            const SkfRsaRow& row = SkfRsaRowOf(eHash);
            digestNid = row.digestNid;
            if (flags & kWDC1) {
                variant = "SignRsaWDC1";
                code = m_skf->SignRsaWDC1(out, data, true, row.algID, m_bSign);
                signingKey = m_bSign;
            } else if (flags & kTDR) {
                variant = "SignRsaTDR";
                text = true;
                code = m_skf->SignRsaTDR(out, data, true, row.algID);
            } else if (flags & kFT) {
                variant = "SignRsaFT";
                text = true;
                code = m_skf->SignRsaFT(out, data, true, row.algID);
            } else {
                variant = "SignRsa";
                code = m_skf->SignRsa(out, data, true, row.algID);
            }
        }
        if (code != SAR_OK)
            return false;
        // Only a signing certificate's raw signature is checked under the
        // certificate held.
        held = held && m_bSign;
        if (!held && m_skf->ExportCert(certDer, signingKey) != SAR_OK)
            certDer.clear();
        // Read after signing: still the certificate of the key that signed
        // as it was listed (this one, or the container's signing one for an
        // encryption certificate).
        if (!certDer.empty() &&
            !SameAsSelected(certDer, signingKey == m_bSign ? m_listedDer : m_listedSigningDer)) {
            out.clear();
            return false;
        }
        device = "SKF device " + m_skf->m_devName;
    }

    // A device that answers success without a signature signed nothing.
    if (out.empty())
        return false;
    // Nor did one whose signature does not verify under the certificate:
    // the value is checked as the device made it, over the bytes it was
    // given, with the digest it was asked for. A text form is taken at its
    // word only for a signature of this very data. An SM2 value must be
    // the standard one; one written with r and s little-endian is turned
    // round wherever it goes out: raw, in the text form, in a message.
    std::string value = out;
    OsslPtr<X509> parsed = held ? OsslPtr<X509>() : ParseCert(certDer);
    X509* signer = held ? static_cast<X509*>(m_certificate) : parsed.get();
    Sm2Made sm2Made = Sm2Made::kRefused;
    bool made = !text || SkfTextFormSignature(out, data, value);
    if (made && sm2 && signer != nullptr && SM2_X509_has_key(signer) != 1) {
        printf("signature refused: the signer's certificate \"%s\" holds no SM2 public key; the SM2 "
               "signature of the %s (%s, %s) cannot be checked\n",
               SignerName(signer).c_str(), device.c_str(), variant.c_str(), FormName(flags));
        out.clear();
        return false;
    }
    if (made && sm2) {
        sm2Made = MadeSm2Signature(signer, value, data);
        made = sm2Made != Sm2Made::kRefused;
    } else if (made) {
        made = SignatureVerifies(signer, false, digestNid, value, data);
    }
    if (!made) {
        printf("signature refused: the %s signature of the %s (%s, %s) does not verify under the "
               "signer's certificate\n",
               sm2 ? "SM2" : "RSA", device.c_str(), variant.c_str(), FormName(flags));
        out.clear();
        return false;
    }
    if (sm2Made == Sm2Made::kReversed) {
        printf("SM2 signature: the %s (%s, %s) answered r and s little-endian; reversed to "
               "big-endian\n",
               device.c_str(), variant.c_str(), FormName(flags));
        out = text ? SkfTextForm(data, value) : value;
    }
    if (form == kRaw)
        return true;
    std::string message = Wrap(sm2, form, data, certDer, out, digestNid);
    out.swap(message);
    return !out.empty();
}

bool CCertificate::verify(const std::string& data, const std::string& signature,
                          unsigned int flags)
{
    if (!valid())
        return false;
    const Form form = VerifyForm(flags);
    std::string der = toDer();
    if (!::isgmcert(der)) {
        if (form == kRaw)
            return SignatureVerifies(m_certificate, false, RawDigestNid(m_p11Cert == nullptr, flags),
                                     signature, data);
        return PKCS7Verify(signature, data);
    }

    if (signature.empty())
        return false;
    if (form == kRaw)
        return SignatureVerifies(der, true, SM_ID_SM3, signature, data);
    std::string sig = signature;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    OsslPtr<SM2_P7> p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(sig.size())));
    if (!p7)
        return false;
    if (form == kAttached)
        return SM2P7Verify(p7.get(), nullptr, 0);
    std::string content = data;
    return SM2P7Verify(p7.get(), content.empty() ? nullptr : &content[0],
                       static_cast<int>(content.size()));
}
