#include "Csr.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <utility>

namespace velmora {
namespace crypto {

namespace {

// DER length octets.
std::string DerLength(size_t len)
{
    std::string out;
    if (len < 0x80) {
        out += static_cast<char>(len);
        return out;
    }
    std::string digits;
    for (size_t v = len; v != 0; v >>= 8)
        digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | digits.size());
    return out + digits;
}

std::string DerElement(unsigned char tag, const std::string& content)
{
    return std::string(1, static_cast<char>(tag)) + DerLength(content.size()) + content;
}

template <typename T, int (*Fn)(const T*, unsigned char**)>
std::string Encode(const T* object)
{
    unsigned char* buf = nullptr;
    int len = Fn(object, &buf);
    std::string out;
    if (len > 0)
        out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return out;
}

int EncodeName(const X509_NAME* name, unsigned char** out)
{
    return i2d_X509_NAME(name, out);
}

int EncodePubkey(const EVP_PKEY* key, unsigned char** out)
{
    return i2d_PUBKEY(key, out);
}

int EncodeAlgorithm(const X509_ALGOR* alg, unsigned char** out)
{
    return i2d_X509_ALGOR(alg, out);
}

// The subject in the order requests have always carried it, whatever the
// order of the record's fields. False when an entry is refused (a country
// name that is not two letters, an e-mail address that is not ASCII, text
// that is not UTF-8): a request must not silently lose part of its subject.
bool BuildSubject(X509_NAME* name, const std::pair<int, const std::string*> (&entries)[7])
{
    for (const auto& e : entries) {
        const std::string& text = *e.second;
        if (text.empty())
            continue;
        if (X509_NAME_add_entry_by_NID(name, e.first, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()), -1, 0) != 1)
            return false;
    }
    return true;
}

}  // namespace

Csr::Csr(const std::string& CN, const std::string& O, const std::string& OU, const std::string& C,
         const std::string& emailAddress, const std::string& ST, const std::string& L, hash_algo_t hash)
    : CN(CN), O(O), OU(OU), C(C), emailAddress(emailAddress), ST(ST), L(L), hash(hash)
{
}

void Csr::SetDelegate(CsrDelegate* d)
{
    delegate = d;
}

std::string Csr::GenCsr()
{
    if (delegate == nullptr)
        return std::string();
    EVP_PKEY* key = delegate->GetEvpKey();
    if (key == nullptr)
        return std::string();

    // CertificationRequestInfo without the attributes element, assembled
    // here: OpenSSL always writes an (empty) attribute set, and the request
    // must be signed over exactly the bytes it carries.
    X509_NAME* name = X509_NAME_new();
    const std::pair<int, const std::string*> entries[7] = {
        {NID_commonName, &CN},
        {NID_countryName, &C},
        {NID_organizationName, &O},
        {NID_organizationalUnitName, &OU},
        {NID_pkcs9_emailAddress, &emailAddress},
        {NID_stateOrProvinceName, &ST},
        {NID_localityName, &L},
    };
    std::string subject;
    std::string pubkey = Encode<EVP_PKEY, EncodePubkey>(key);
    if (name != nullptr && BuildSubject(name, entries))
        subject = Encode<X509_NAME, EncodeName>(name);
    X509_NAME_free(name);
    if (subject.empty() || pubkey.empty()) {
        EVP_PKEY_free(key);
        return std::string();
    }
    std::string version("\x02\x01\x00", 3);
    std::string tbs = DerElement(0x30, version + subject + pubkey);

    // The token key signs with SHA-1; an MD5 request (selector 3) names a
    // digest its signature does not use and fails the check below.
    int sigNid = hash == HASH_ALGO_MD5_RSA ? NID_md5WithRSAEncryption : NID_sha1WithRSAEncryption;
    X509_ALGOR* alg = X509_ALGOR_new();
    std::string algorithm;
    if (alg != nullptr && X509_ALGOR_set0(alg, OBJ_nid2obj(sigNid), V_ASN1_NULL, nullptr) == 1)
        algorithm = Encode<X509_ALGOR, EncodeAlgorithm>(alg);
    X509_ALGOR_free(alg);

    std::string signature = algorithm.empty() ? std::string() : delegate->Sign(tbs);
    EVP_PKEY_free(key);
    if (signature.empty())
        return std::string();
    // BIT STRING with no unused bits, whatever the signature's last byte.
    std::string bits = DerElement(0x03, std::string(1, '\0') + signature);
    std::string whole = DerElement(0x30, tbs + algorithm + bits);
    OPENSSL_cleanse(&tbs[0], tbs.size());

    // Self-check: the request must verify with its own public key.
    std::string result;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(whole.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(whole.size()));
    if (req != nullptr && p == reinterpret_cast<const unsigned char*>(whole.data()) + whole.size() &&
        X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1) {
        unsigned char* out = nullptr;
        int len = i2d_X509_REQ(req, &out);
        if (len > 0)
            result.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
        OPENSSL_free(out);
    }
    X509_REQ_free(req);
    return result;
}

}  // namespace crypto
}  // namespace velmora
