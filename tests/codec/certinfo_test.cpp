// Certificate records, the query match and the certificate helpers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CertInfo.h"
#include "fp7.h"

namespace {

// Reads a whole file from the certs directory under LOCKFERN_TEST_DATA as binary; a missing file
// gives an empty string and a failed expectation.
std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(LOCKFERN_TEST_DATA) + "/certs/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate with exactly the subject entries and serial a test needs,
// signed by a throw-away P-256 key.
struct Entry {
    int nid;
    int type;  // ASN.1 string type of the value
    std::string value;
};

// Builds a self-signed certificate, with the issuer equal to the subject, valid for one hour from
// now; an encoding failure gives an empty string.
std::string MakeCert(const std::vector<Entry>& subject, long serial)
{
    // The key is generated on the first call only and reused for every later certificate.
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version value 2 is X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_NAME_new();
    // Location -1 appends each entry, and set 0 puts it in its own RDN, so entries keep the order
    // given, duplicates included.
    for (const Entry& e : subject)
        X509_NAME_add_entry_by_NID(name, e.nid, e.type,
                                   reinterpret_cast<const unsigned char*>(e.value.data()),
                                   static_cast<int>(e.value.size()), -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    // A non-positive length from i2d_X509 becomes an empty result instead of a huge size.
    std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

Entry Utf8(int nid, const std::string& v)
{
    return Entry{nid, V_ASN1_UTF8STRING, v};
}

// A record whose every field holds a marker, to see which ones are written.
_CERTIFICATE_INFO_ Marked()
{
    _CERTIFICATE_INFO_ r;
    r.subject = "subject?";
    r.sn = "sn?";
    r.cn = "cn?";
    r.c = "c?";
    r.e = "e?";
    r.o = "o?";
    r.ou = "ou?";
    r.pub = "pub?";
    // 7 differs from a fresh record's nkeys of 2, so an untouched nkeys can be seen.
    r.nkeys = 7;
    return r;
}

}  // namespace

TEST(CertRecords, FreshRecordsAreEmpty)
{
    _CERTIFICATE_INFO_ r;
    EXPECT_EQ(r.nkeys, 2);
    for (const std::string* s : {&r.subject, &r.sn, &r.cn, &r.c, &r.e, &r.o, &r.ou, &r.pub})
        EXPECT_TRUE(s->empty());

    // A fresh csr_t has empty texts, zero sizes and serial, and a hash of 7.
    csr_t csr;
    EXPECT_TRUE(csr.keyLabel.empty() && csr.CN.empty() && csr.O.empty() && csr.OU.empty() &&
                csr.C.empty() && csr.E.empty() && csr.ST.empty() && csr.L.empty());
    EXPECT_FALSE(csr.bExportable);
    EXPECT_EQ(csr.keySize, 0);
    EXPECT_EQ(csr.keySerial, 0);
    EXPECT_EQ(csr.notAfter, 0);
    EXPECT_EQ(csr.hash, 7);

    // The two-byte constructor keeps the embedded NUL, which a C string literal alone would cut
    // off.
    CertContext ctx{"dev", "app", "con", std::string("\x30\x00", 2), "/lib/x.so"};
    CertContext copy(ctx);
    EXPECT_EQ(copy.cert, ctx.cert);
    CertContext moved(std::move(copy));
    EXPECT_EQ(moved.devName, "dev");
    EXPECT_EQ(moved.appName, "app");
    EXPECT_EQ(moved.containerName, "con");
    EXPECT_EQ(moved.cert, std::string("\x30\x00", 2));
    EXPECT_EQ(moved.libPath, "/lib/x.so");
    CertContext empty;
    EXPECT_TRUE(empty.devName.empty() && empty.cert.empty() && empty.libPath.empty());
}

// Each case sets one field in both records and leaves the rest empty; the other cases show that
// empty query fields take no part, so only the chosen field decides.
TEST(CertMatch, Rules)
{
    using Field = std::string _CERTIFICATE_INFO_::*;
    struct Case {
        const char* what;
        Field field;
        std::string mine;
        std::string wanted;
        bool match;
    } cases[] = {
        {"cn folds ASCII", &_CERTIFICATE_INFO_::cn, "alice", "ALICE", true},
        {"cn differs", &_CERTIFICATE_INFO_::cn, "alice", "bob", false},
        {"cn prefix", &_CERTIFICATE_INFO_::cn, "alice", "ali", false},
        {"cn missing on cert", &_CERTIFICATE_INFO_::cn, "", "alice", false},
        {"UTF-8 letters match bytewise", &_CERTIFICATE_INFO_::cn, "\xC3\x89", "\xC3\x89", true},
        {"UTF-8 letters do not fold", &_CERTIFICATE_INFO_::cn, "\xC3\x89", "\xC3\xA9", false},
        {"Latin-1 letters do not fold", &_CERTIFICATE_INFO_::o, "\xC0", "\xE0", false},
        {"c", &_CERTIFICATE_INFO_::c, "CN", "cn", true},
        {"e", &_CERTIFICATE_INFO_::e, "A@Example.com", "a@example.COM", true},
        {"o", &_CERTIFICATE_INFO_::o, "Org", "Other", false},
        {"ou", &_CERTIFICATE_INFO_::ou, "Unit", "UNIT", true},
        {"sn leading zeros", &_CERTIFICATE_INFO_::sn, "A1B", "000A1B", true},
        {"sn zeros and case", &_CERTIFICATE_INFO_::sn, "A1B", "0a1b", true},
        {"sn case only", &_CERTIFICATE_INFO_::sn, "A1B", "a1b", true},
        {"sn differs", &_CERTIFICATE_INFO_::sn, "A1B", "A1C", false},
        {"sn zero matches empty", &_CERTIFICATE_INFO_::sn, "", "0", true},
        {"sn zeros on both", &_CERTIFICATE_INFO_::sn, "00", "0", true},
        {"sn inner zeros count", &_CERTIFICATE_INFO_::sn, "A01B", "A1B", false},
        {"sn negative", &_CERTIFICATE_INFO_::sn, "-01", "-1", false},
        {"subject never matches", &_CERTIFICATE_INFO_::subject, "", "CN=alice", false},
    };
    for (const Case& c : cases) {
        _CERTIFICATE_INFO_ cert, query;
        // The pointer to member writes the same field in both records, so one loop covers every
        // field.
        cert.*c.field = c.mine;
        query.*c.field = c.wanted;
        EXPECT_EQ(cert.match(&query), c.match) << c.what;
    }
}

TEST(CertMatch, EmptyFieldsAndPubAndNkeysTakeNoPart)
{
    _CERTIFICATE_INFO_ cert;
    cert.sn = "A1";
    cert.cn = "alice";
    cert.c = "CN";
    cert.e = "a@x";
    cert.o = "Org";
    cert.ou = "Unit";
    cert.pub = "MIIB";

    _CERTIFICATE_INFO_ fresh;
    // A query with every field empty matches any record, itself included.
    EXPECT_TRUE(cert.match(&fresh));
    EXPECT_TRUE(fresh.match(&fresh));

    _CERTIFICATE_INFO_ pubOnly;
    pubOnly.pub = "something else";
    pubOnly.nkeys = 9;
    // A query that sets only pub and nkeys still matches, because neither field is compared.
    EXPECT_TRUE(cert.match(&pubOnly));

    _CERTIFICATE_INFO_ all = cert;
    // The sn differs only by leading zeros and case, and cn and o only by ASCII case, so all still
    // match.
    all.sn = "00a1";
    all.cn = "ALICE";
    all.o = "org";
    all.pub.clear();
    EXPECT_TRUE(cert.match(&all));
    all.ou = "Other";  // the last field decides too
    EXPECT_FALSE(cert.match(&all));

    // a found certificate's subject is empty, so any query subject fails
    _CERTIFICATE_INFO_ subj = cert;
    subj.subject = "x";
    EXPECT_FALSE(cert.match(&subj));

    // A null query never matches.
    EXPECT_FALSE(cert.match(nullptr));
}

TEST(CertMatch, TracesComparedFields)
{
    _CERTIFICATE_INFO_ cert, query;
    cert.cn = "alice";
    query.cn = "bob";
    // match writes its trace to stdout, which gtest captures here to compare the exact text.
    testing::internal::CaptureStdout();
    bool matched = cert.match(&query);
    std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(matched);
    // A compared field prints both values in brackets, then a line naming the field that failed.
    EXPECT_EQ(traced, "match func cn [alice] [bob] \ncn not match\n");

    query.cn.clear();
    testing::internal::CaptureStdout();
    matched = cert.match(&query);
    traced = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(matched);
    // A query field that is empty is skipped without any trace.
    EXPECT_EQ(traced, "");
}

TEST(GetInfoEx, FillsFromTheSubjectAndSerial)
{
    std::string der = Fixture("rsa.der");
    _CERTIFICATE_INFO_ info = Marked();
    // GetInfoEx writes only sn, cn, c, e, o and ou; the marker values show which of them it set.
    EXPECT_TRUE(GetInfoEx(&info, der));
    EXPECT_EQ(info.sn, "A1");
    EXPECT_EQ(info.cn, "Lockfern RSA");
    EXPECT_EQ(info.c, "CN");
    EXPECT_EQ(info.e, "rsa@example.com");
    EXPECT_EQ(info.o, "Lockfern Test");
    EXPECT_EQ(info.ou, "Certificates");
    // never touched
    EXPECT_EQ(info.subject, "subject?");
    EXPECT_EQ(info.pub, "pub?");
    EXPECT_EQ(info.nkeys, 7);

    // no OU and no e-mail address: those stay as they were
    der = Fixture("sm2.der");
    info = Marked();
    EXPECT_TRUE(GetInfoEx(&info, der));
    EXPECT_EQ(info.sn, "5A");
    EXPECT_EQ(info.cn, "Lockfern SM2");
    EXPECT_EQ(info.c, "CN");
    EXPECT_EQ(info.o, "Lockfern Test");
    EXPECT_EQ(info.e, "e?");
    EXPECT_EQ(info.ou, "ou?");
}

TEST(GetInfoEx, BytesThatAreNoCertificateChangeNothing)
{
    std::string good = Fixture("rsa.der");
    // An empty string, non-DER text and a truncated certificate are each tried.
    for (std::string bad : {std::string(), std::string("junk"), good.substr(0, good.size() / 2)}) {
        _CERTIFICATE_INFO_ info = Marked();
        // The call still reports success even when the bytes do not parse; only the untouched
        // markers show that nothing was read.
        EXPECT_TRUE(GetInfoEx(&info, bad));
        EXPECT_EQ(info.sn, "sn?");
        EXPECT_EQ(info.cn, "cn?");
        EXPECT_EQ(info.c, "c?");
        EXPECT_EQ(info.e, "e?");
        EXPECT_EQ(info.o, "o?");
        EXPECT_EQ(info.ou, "ou?");
    }
    // A null record with a good certificate is also accepted.
    EXPECT_TRUE(GetInfoEx(nullptr, good));
}

TEST(GetInfoEx, SerialsAndAttributeValues)
{
    // 3000 bytes exceeds the 2047-byte limit that the last case shows values are cut to.
    const std::string longCn(3000, 'x');
    struct Case {
        const char* what;
        std::vector<Entry> subject;
        long serial;
        std::string sn, cn, o;
    } cases[] = {
        {"serial 0", {Utf8(NID_commonName, "a")}, 0, "0", "a", "o?"},
        {"serial 255", {Utf8(NID_commonName, "a")}, 255, "FF", "a", "o?"},
        {"serial 0x0A", {Utf8(NID_commonName, "a")}, 10, "0A", "a", "o?"},
        {"negative serial", {Utf8(NID_commonName, "a")}, -2, "-02", "a", "o?"},
        {"first of two CNs", {Utf8(NID_commonName, "first"), Utf8(NID_commonName, "second")}, 1, "01",
         "first", "o?"},
        {"empty CN skipped", {Utf8(NID_commonName, ""), Utf8(NID_commonName, "second")}, 1, "01",
         "second", "o?"},
        {"only an empty CN", {Utf8(NID_commonName, ""), Utf8(NID_organizationName, "org")}, 1, "01",
         "cn?", "org"},
        {"raw UTF-8 bytes", {Utf8(NID_commonName, "\xE5\xBC\xA0\xE4\xB8\x89")}, 1, "01",
         "\xE5\xBC\xA0\xE4\xB8\x89", "o?"},
        {"raw BMPString bytes, cut at the first NUL",
         {Entry{NID_commonName, V_ASN1_BMPSTRING, std::string("\x5F\x20\x00\x41", 4)}},
         1, "01", "\x5F\x20", "o?"},
        {"BMPString starting with NUL",
         {Entry{NID_commonName, V_ASN1_BMPSTRING, std::string("\x00\x41", 2)}}, 1, "01", "", "o?"},
        {"value cut at NUL", {Utf8(NID_commonName, std::string("ab\0cd", 5))}, 1, "01", "ab", "o?"},
        {"at most 2047 bytes", {Utf8(NID_commonName, longCn)}, 1, "01", longCn.substr(0, 2047), "o?"},
    };
    for (const Case& c : cases) {
        std::string der = MakeCert(c.subject, c.serial);
        ASSERT_FALSE(der.empty()) << c.what;
        _CERTIFICATE_INFO_ info = Marked();
        // The cases show serials as upper-case hex of even length ("0A", "FF") except zero, which
        // gives "0", and negatives get a "-" prefix. The first non-empty CN is taken, and its
        // bytes are kept raw up to the first NUL.
        EXPECT_TRUE(GetInfoEx(&info, der)) << c.what;
        EXPECT_EQ(info.sn, c.sn) << c.what;
        EXPECT_EQ(info.cn, c.cn) << c.what;
        EXPECT_EQ(info.o, c.o) << c.what;
        // No case has a country entry, so c always keeps its marker.
        EXPECT_EQ(info.c, "c?") << c.what;
    }
}

TEST(CertHelpers, IsGmCertAndPubkey)
{
    // The SM2 NID set-up is called before any isgmcert call.
    initsm2internalnid();
    struct Case {
        const char* file;
        bool gm;
        bool hasPubkey;
    } cases[] = {
        {"rsa.der", false, true},          {"sm2.der", true, false},
        {"ec_p256.der", false, true},      {"ec_explicit.der", false, true},
        {"sm2_explicit.der", true, false},  // SM2's curve given explicitly: an SM2 key to OpenSSL too
    };
    for (const Case& c : cases) {
        std::string der = Fixture(c.file);
        EXPECT_EQ(isgmcert(der), c.gm) << c.file;
        // In these cases GetPubkey returns nothing for the SM2 certificates and the DER
        // SubjectPublicKeyInfo for the others.
        std::string pub = GetPubkey(der);
        EXPECT_EQ(!pub.empty(), c.hasPubkey) << c.file;
        if (pub.empty())
            continue;
        // exactly the certificate's own SubjectPublicKeyInfo
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        unsigned char* spki = nullptr;
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
        EXPECT_EQ(pub, std::string(reinterpret_cast<char*>(spki), static_cast<size_t>(n))) << c.file;
        OPENSSL_free(spki);
        X509_free(x);
    }

    std::string rsa = GetPubkey(Fixture("rsa.der"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(rsa.data());
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(rsa.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(k, "RSA"));
    // The decoder ends exactly at the end of the string, so GetPubkey adds no trailing bytes.
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(rsa.data()) + rsa.size());
    EVP_PKEY_free(k);

    std::string good = Fixture("sm2.der");
    // An empty string, a bare DER header and a truncated SM2 certificate are neither GM
    // certificates nor a source of a key.
    for (std::string bad : {std::string(), std::string("\x30\x82"), good.substr(0, 100)}) {
        EXPECT_FALSE(isgmcert(bad));
        EXPECT_EQ(GetPubkey(bad), "");
    }
}

TEST(CertHelpers, CaseInsensitiveCompare)
{
    struct Case {
        std::string a, b;
        bool eq;
    } cases[] = {
        {"", "", true},
        {"abc", "ABC", true},
        {"a-Z_9", "A-z_9", true},
        {"abc", "abcd", false},
        {"abc", "abd", false},
        {"@", "`", false},  // neighbours of the letters do not fold
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const Case& c : cases) {
        // Both compare functions must agree on every case. They fold only ASCII letters and
        // compare lengths and embedded NULs byte for byte.
        EXPECT_EQ(caseinsensecompare(c.a, c.b), c.eq) << c.a << " / " << c.b;
        EXPECT_EQ(caseinsensecomparea(c.a, c.b), c.eq) << c.a << " / " << c.b;
    }
}

TEST(CertHelpers, ReverseByte)
{
    struct Case {
        int start, len;
        std::vector<unsigned char> want;
    } cases[] = {
        {0, 4, {4, 3, 2, 1}},
        {1, 2, {1, 3, 2, 4}},
        {0, 1, {1, 2, 3, 4}},
        {0, 2, {2, 1, 3, 4}},
        {2, 2, {1, 2, 3, 4}},   // start not below len: nothing
        {3, 2, {1, 2, 3, 4}},
        {-1, 3, {1, 2, 3, 4}},
        {0, 0, {1, 2, 3, 4}},
        {0, -4, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> buf = {1, 2, 3, 4};
        // The cases show bytes from start to start+len-1 reversed: start 1, len 2 swaps indices 1
        // and 2. They also show nothing changing when start is not below len, when start is
        // negative, or when len is zero or negative.
        reversebyte(buf.data(), c.start, c.len);
        EXPECT_EQ(buf, c.want) << c.start << "," << c.len;
    }
    // A null buffer is tolerated; the call only has to return.
    reversebyte(nullptr, 0, 4);  // no crash
}

TEST(CertHelpers, ExtractOrgName)
{
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"s://h/p//q", "s://h/p"},
        {"s://h/p", "s://h/p"},
        {"h/p", ""},
        {"h//p", ""},
        {"", ""},
        {"https://a.example/x//y//z", "https://a.example/x"},
        {"s:////x", "s://"},
        {"://", "://"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extractorgname(c.url), c.want) << c.url;
}
