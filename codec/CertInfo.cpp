/*
 * Reads DER certificates with OpenSSL to fill certificate records, to test for an SM2 key and to
 * export a public key, and decides whether a found record answers a query. Each certificate helper
 * parses the bytes afresh through ParseCertificate and frees the X509 before it returns, so no
 * certificate state outlives a call. GetInfoEx writes the serial as upper-case hex and copies the
 * subject entries, and match compares those text fields with a query's non-empty ones through
 * caseinsensecompare. The last functions are byte and URL helpers with no shared state.
 */
#include "CertInfo.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "fp7.h"
#include "sm2_pmeth.h"

namespace {

X509* ParseCertificate(const std::string& der)
{
    // Empty input returns null before OpenSSL sees it, so the callers' null checks cover this case
    // too.
    if (der.empty())
        return nullptr;
    // d2i_X509 moves the pointer it is given past the parsed bytes, so a local copy is passed and
    // der is not touched.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// An SM2 key, as the SM2 library reads a certificate's key (the point
// itself is not examined here).
bool HasSm2Key(X509* cert)
{
    return SM2_X509_PUBKEY_is_sm2(X509_get_X509_PUBKEY(cert)) == 1;
}

std::string StripLeadingZeros(const std::string& s)
{
    size_t i = 0;
    // Example: "000A1" becomes "A1", and "000" becomes "", so two all-zero serials of any length
    // compare equal.
    while (i < s.size() && s[i] == '0')
        ++i;
    return s.substr(i);
}

// One field of the query test: skipped when the query leaves it empty.
bool FieldMatches(const char* name, const std::string& mine, const std::string& wanted)
{
    if (wanted.empty())
        return true;
    // Each field that is actually compared is logged to standard output with both values.
    printf("match func %s [%s] [%s] \n", name, mine.c_str(), wanted.c_str());
    return caseinsensecompare(mine, wanted);
}

// The raw bytes of the first non-empty entry of nid, cut at a NUL byte and
// at 2047 bytes. False when the name holds no such entry.
bool FirstEntryText(X509_NAME* name, int nid, std::string* out)
{
    // Passing the last index found resumes the search after it, so an entry with empty data is
    // skipped and the next entry with the same nid is tried.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        int len = v != nullptr ? ASN1_STRING_length(v) : 0;
        if (len <= 0)
            continue;
        // The buffer is zeroed and at most 2047 bytes are copied, so buf[2047] always stays zero
        // as a terminator and a NUL inside the value ends the text early.
        char buf[2048];
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, ASN1_STRING_get0_data(v), static_cast<size_t>(len < 2047 ? len : 2047));
        *out = buf;
        return true;
    }
    return false;
}

}  // namespace

bool _CERTIFICATE_INFO_::match(const _CERTIFICATE_INFO_* query) const
{
    // A null query matches nothing, while a query whose text fields are all empty matches every
    // record.
    if (query == nullptr)
        return false;
    if (!FieldMatches("subject", subject, query->subject))
        return false;
    if (!query->sn.empty()) {
        printf("match func sn [%s] [%s] \n", sn.c_str(), query->sn.c_str());
        // Exact equality is tried first. Otherwise "00ab" against "AB" becomes "ab" against "AB"
        // and matches because case is ignored.
        if (sn != query->sn && !caseinsensecompare(StripLeadingZeros(sn), StripLeadingZeros(query->sn)))
            return false;
    }
    if (!FieldMatches("cn", cn, query->cn)) {
        puts("cn not match");
        return false;
    }
    // The && chain stops at the first field that differs, so the fields after it are neither
    // compared nor logged.
    return FieldMatches("c", c, query->c) && FieldMatches("e", e, query->e) &&
           FieldMatches("o", o, query->o) && FieldMatches("ou", ou, query->ou);
}

bool GetInfoEx(_CERTIFICATE_INFO_* info, std::string& der)
{
    X509* cert = ParseCertificate(der);
    // X509_free accepts null, so this frees the certificate only when parsing succeeded but info
    // is null.
    if (cert == nullptr || info == nullptr) {
        X509_free(cert);
        return true;
    }
    // The serial goes through a BIGNUM so that BN_bn2hex writes it in upper-case hex with whole
    // bytes. A serial of 10 becomes "0A", and match strips leading '0's so that a query of "A"
    // still finds it.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    if (bn != nullptr) {
        char* hex = BN_bn2hex(bn);
        if (hex != nullptr)
            info->sn = hex;
        OPENSSL_free(hex);
        BN_free(bn);
    }
    // Pointers to members let one loop fill each text field from the subject attribute it is keyed
    // by.
    const std::pair<int, std::string _CERTIFICATE_INFO_::*> fields[] = {
        {NID_commonName, &_CERTIFICATE_INFO_::cn},
        {NID_countryName, &_CERTIFICATE_INFO_::c},
        {NID_pkcs9_emailAddress, &_CERTIFICATE_INFO_::e},
        {NID_organizationName, &_CERTIFICATE_INFO_::o},
        {NID_organizationalUnitName, &_CERTIFICATE_INFO_::ou},
    };
    X509_NAME* subject = X509_get_subject_name(cert);
    for (const auto& f : fields) {
        std::string text;
        // Only the first non-empty entry of each attribute is taken, so a subject with two OU
        // entries gives the first one.
        if (subject != nullptr && FirstEntryText(subject, f.first, &text))
            info->*f.second = text;
    }
    X509_free(cert);
    return true;
}

bool isgmcert(std::string& der)
{
    X509* cert = ParseCertificate(der);
    if (cert == nullptr)
        return false;
    bool gm = HasSm2Key(cert);
    X509_free(cert);
    return gm;
}

std::string GetPubkey(std::string der)
{
    X509* cert = ParseCertificate(der);
    if (cert == nullptr)
        return std::string();
    std::string out;
    // X509_get_pubkey returns a new reference, which is released at the end whether or not it is
    // encoded.
    EVP_PKEY* key = X509_get_pubkey(cert);
    // No SM2 certificate yields a key here: the device layers tell SM2
    // certificates apart with isgmcert before they compare public keys.
    if (key != nullptr && !HasSm2Key(cert) && !EVP_PKEY_is_a(key, "SM2")) {
        // The first call with a null pointer only measures the encoding. The second call writes it
        // and advances p, and a length mismatch drops the partial output.
        int len = i2d_PUBKEY(key, nullptr);
        if (len > 0) {
            out.resize(static_cast<size_t>(len));
            unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
            if (i2d_PUBKEY(key, &p) != len)
                out.clear();
        }
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    return out;
}

bool caseinsensecompare(std::string a, std::string b)
{
    // ASCII letters only, whatever locale the process has set: bytes of
    // other characters must match exactly.
    auto fold = [](char ch) {
        unsigned char u = static_cast<unsigned char>(ch);
        return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    };
    // Folding maps each byte to exactly one byte, so strings of different lengths can never match.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

bool caseinsensecomparea(std::string a, std::string b)
{
    return caseinsensecompare(std::move(a), std::move(b));
}

void reversebyte(unsigned char* buf, int start, int len)
{
    // start is checked against len, not against a buffer size. With start 1 and len 4 the bytes
    // buf[1]..buf[4] are reversed, while start 3 and len 3 do nothing.
    if (buf == nullptr || start < 0 || len < 1 || start >= len)
        return;
    unsigned char* lo = buf + start;
    unsigned char* hi = buf + start + len - 1;
    // The two ends are swapped while moving inward, and the middle byte of an odd-length range
    // stays where it is.
    while (lo < hi) {
        unsigned char t = *lo;
        *lo++ = *hi;
        *hi-- = t;
    }
}

std::string extractorgname(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    size_t restStart = scheme + 3;
    size_t next = url.find("//", restStart);
    if (next == std::string::npos)
        return url;
    return url.substr(0, next);
}
