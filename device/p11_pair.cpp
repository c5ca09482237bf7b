// Finding the key pair of a certificate object.
//
// RSA: the first private key whose modulus and exponent give the
// certificate's public key, and the first public-key object that gives it.
//
// SM2: tokens mark SM2 private keys by a 65-byte CKA_MODULUS, commonly the
// uncompressed public point. A token usually holds a signing and an
// encryption key pair, so "the first 65-byte key" would sign one
// certificate's data with the other's key. Candidates are ranked: the key
// whose point is the certificate's, then one carrying the certificate's
// CKA_ID, then the first one (for tokens whose CKA_MODULUS is not the
// point). A key whose value is a point of the SM2 curve other than the
// certificate's belongs to somebody else and is never taken. The same rules
// pick the public-key object (its point in CKA_MODULUS or CKA_EC_POINT).

// The certificate key reader hands out an EC_KEY.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/x509.h>

#include "CertInfo.h"
#include "p11_internal.h"
#include "sm2.h"
#include "sm2_pmeth.h"

namespace velmora {
namespace crypto {
namespace pkcs11 {

namespace {

constexpr size_t kPointSize = 65;  // 04 || x || y

X509* ParseCertificate(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The certificate's SM2 public key as 04 || x || y, read as every SM2 use of
// a certificate reads it (EC_KEY_from_X509); empty when it has none.
std::string CertificatePoint(const std::string& der)
{
    X509* x = ParseCertificate(der);
    EC_KEY* key = x != nullptr ? EC_KEY_from_X509(x) : nullptr;
    unsigned char buf[kPointSize];
    std::string out;
    if (key != nullptr && EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                                             POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) == kPointSize)
        out.assign(reinterpret_cast<const char*>(buf), sizeof buf);
    EC_KEY_free(key);
    X509_free(x);
    return out;
}

// A CKA_EC_POINT value: the DER OCTET STRING around the point, or (as some
// modules give it) the bare point.
std::string UnwrapEcPoint(const std::string& v)
{
    if (v.size() == kPointSize)
        return v;
    if (v.size() == kPointSize + 2 && static_cast<unsigned char>(v[0]) == 0x04 &&
        static_cast<unsigned char>(v[1]) == kPointSize)
        return v.substr(2);
    return std::string();
}

class Sm2Ranking {
public:
    Sm2Ranking(Pkcs11Dll* module, CK_SESSION_HANDLE session, const std::string& point, std::string id)
        : m_module(module), m_session(session), m_id(std::move(id)), m_curve(EC_SM2_DATA_new())
    {
        m_point = Uncompressed(point);
    }
    ~Sm2Ranking() { EC_SM2_DATA_free(m_curve); }
    Sm2Ranking(const Sm2Ranking&) = delete;
    Sm2Ranking& operator=(const Sm2Ranking&) = delete;

    // 1 the certificate's point, 2 the certificate's CKA_ID, 3 any other
    // candidate; 0 not a candidate.
    int Rank(CK_OBJECT_HANDLE object, const std::string& value)
    {
        if (!m_point.empty() && value == m_point)
            return 1;
        if (IsOtherPoint(value))
            return 0;
        std::string id;
        if (!m_id.empty() && detail::ReadAttribute(m_module, m_session, object, CKA_ID, id) == CKR_OK && id == m_id)
            return 2;
        return 3;
    }

private:
    // The certificate's point as tokens write it, 04 || x || y, whatever
    // form the certificate uses; empty when it is no point of the curve.
    std::string Uncompressed(const std::string& point) const
    {
        std::string out;
        EC_POINT* p = m_curve != nullptr ? EC_POINT_new(m_curve->group) : nullptr;
        unsigned char buf[kPointSize];
        if (p != nullptr && !point.empty() &&
            EC_POINT_oct2point(m_curve->group, p, reinterpret_cast<const unsigned char*>(point.data()),
                               point.size(), nullptr) == 1 &&
            EC_POINT_point2oct(m_curve->group, p, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) ==
                kPointSize)
            out.assign(reinterpret_cast<const char*>(buf), sizeof buf);
        EC_POINT_free(p);
        return out;
    }

    // A point of the SM2 curve that is not the certificate's.
    bool IsOtherPoint(const std::string& value) const
    {
        if (m_point.empty() || m_curve == nullptr || value.size() != kPointSize ||
            static_cast<unsigned char>(value[0]) != 0x04)
            return false;
        EC_POINT* p = EC_POINT_new(m_curve->group);
        bool on = p != nullptr &&
                  EC_POINT_oct2point(m_curve->group, p, reinterpret_cast<const unsigned char*>(value.data()),
                                     value.size(), nullptr) == 1;
        EC_POINT_free(p);
        return on;
    }

    Pkcs11Dll* m_module;
    CK_SESSION_HANDLE m_session;
    std::string m_point;
    std::string m_id;
    EC_SM2_DATA* m_curve;
};

// Searches objects of one class and keeps the best-ranked one (the first of
// its rank); rank 1 ends the search. rank returns 0 for a non-candidate.
CK_RV FindBest(Pkcs11Dll* module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS klass,
               const std::function<int(CK_OBJECT_HANDLE)>& rank, CK_OBJECT_HANDLE& best)
{
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &klass, sizeof klass},
        {CKA_TOKEN, &token, sizeof token},
    };
    int bestRank = 0;
    CK_OBJECT_HANDLE found = 0;
    CK_RV rv = detail::FindEach(module, session, templ, 2, [&](CK_OBJECT_HANDLE object) {
        int r = rank(object);
        if (r != 0 && (bestRank == 0 || r < bestRank)) {
            bestRank = r;
            found = object;
        }
        return bestRank != 1;
    });
    if (rv == CKR_OK && bestRank != 0)
        best = found;
    return rv;
}

}  // namespace

CK_RV Cert::GetKey()
{
    std::string id, subject, value;
    CK_RV rv = GetAttribute(id, subject, value);
    if (rv != CKR_OK)
        return rv;
    return FindKey(value, id);
}

CK_RV Cert::GetKey(const std::string& certDer)
{
    if (m_session == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    std::string id;
    std::string der = certDer;
    if (isgmcert(der)) {
        CK_RV rv = detail::ReadAttribute(m_module, m_session->GetHandle(), m_object, CKA_ID, id);
        if (rv != CKR_OK)
            return rv;
    }
    return FindKey(certDer, id);
}

CK_RV Cert::FindKey(const std::string& value, const std::string& id)
{
    delete m_key;
    m_key = nullptr;
    m_keyCert = value;
    CK_RV rv = CKR_OK;
    CK_SESSION_HANDLE session = m_session->GetHandle();
    CK_OBJECT_HANDLE priv = 0;
    CK_OBJECT_HANDLE pub = 0;

    std::string der = value;
    if (isgmcert(der)) {
        Sm2Ranking ranking(m_module, session, CertificatePoint(value), id);
        rv = FindBest(m_module, session, CKO_PRIVATE_KEY, [&](CK_OBJECT_HANDLE object) {
            std::string modulus;
            if (detail::ReadAttribute(m_module, session, object, CKA_MODULUS, modulus) != CKR_OK ||
                modulus.size() != kPointSize)
                return 0;
            return ranking.Rank(object, modulus);
        }, priv);
        if (rv != CKR_OK || priv == 0)
            return rv;
        rv = FindBest(m_module, session, CKO_PUBLIC_KEY, [&](CK_OBJECT_HANDLE object) {
            std::string point;
            if (detail::ReadAttribute(m_module, session, object, CKA_MODULUS, point) != CKR_OK ||
                point.size() != kPointSize) {
                std::string ec;
                point = detail::ReadAttribute(m_module, session, object, CKA_EC_POINT, ec) == CKR_OK
                            ? UnwrapEcPoint(ec)
                            : std::string();
            }
            return ranking.Rank(object, point);
        }, pub);
    } else {
        // A certificate whose public key cannot be read (an unknown
        // algorithm, an SM2 key written with explicit curve parameters)
        // belongs to no key: an empty target would match every key whose own
        // public key cannot be read either.
        std::string target = GetPubkey(value);
        if (target.empty())
            return CKR_OK;
        rv = FindBest(m_module, session, CKO_PRIVATE_KEY, [&](CK_OBJECT_HANDLE object) {
            Key candidate(m_module, m_session, 0, object);
            return candidate.GetPubKeyFromePriv() == target ? 1 : 0;
        }, priv);
        if (rv != CKR_OK || priv == 0)
            return rv;
        rv = FindBest(m_module, session, CKO_PUBLIC_KEY, [&](CK_OBJECT_HANDLE object) {
            Key candidate(m_module, m_session, object, 0);
            EVP_PKEY* key = candidate.GetEvpKey();
            std::string der = detail::PubkeyDer(key);
            EVP_PKEY_free(key);
            return der == target ? 1 : 0;
        }, pub);
    }
    if (rv == CKR_OK && priv != 0 && pub != 0)
        m_key = new Key(m_module, m_session, pub, priv);
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace velmora
