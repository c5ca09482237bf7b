// OpenSSL object holders: who releases what, and the few operations the
// certificate objects and the signed-message code rely on.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "OpensslHolders.h"
#include "pki_fixtures.h"

using Openssl::CEVP_PKEY;
using Openssl::CInteger;
using Openssl::CPKCS7;
using Openssl::CPKCS7_SIGNER_INFO;
using Openssl::CX509;
using Openssl::CX509Name;

namespace {

// Counts how often OpenSSL frees a certificate that carries the marker, so a
// test can see exactly when a holder releases "its" certificate.
int g_markerFrees = 0;
// Only the address of g_marker matters: it is stored as ex data on a certificate and compared in
// CountFree, never read.
char g_marker;

// Free callback for X509 ex data: OpenSSL passes the value stored at the index as ptr when a
// certificate is freed. Comparing it with &g_marker counts only marked certificates.
void CountFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    if (ptr == &g_marker)
        ++g_markerFrees;
}

int MarkerIndex()
{
    // The function-local static allocates the index once, on the first call, so every marked
    // certificate shares one index and the callback is registered a single time.
    static int idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr,
                                             CountFree);
    return idx;
}

// Returns a freshly parsed leaf certificate that the caller owns. It is marked, and the counter is
// zeroed so each test counts frees from zero.
X509* MarkedLeaf()
{
    std::string der = pki::ReadFixture("rsa_leaf.der");
    // release takes the pointer out of the fixture's holder, so only the test or a holder it hands
    // the pointer to frees it.
    X509* x = pki::ParseCert(der).release();
    X509_set_ex_data(x, MarkerIndex(), &g_marker);
    g_markerFrees = 0;
    return x;
}

std::string SubjectCN(const CX509& c)
{
    // get_subject returns an owned copy of the name. Looking up a missing CN with [] gives an
    // empty string rather than failing.
    return c.get_subject().toMap()["CN"];
}

}  // namespace

TEST(CX509, DuplicateWhenNotOwnedAndDestoryReleasesOnlyTheCopy)
{
    X509* p = MarkedLeaf();
    // With false the holder keeps a duplicate rather than p itself, as the next two checks show.
    CX509 h(p, false);
    ASSERT_NE(static_cast<X509*>(h), nullptr);
    EXPECT_NE(static_cast<X509*>(h), p);
    EXPECT_EQ(SubjectCN(h), "Lockfern Test Leaf");
    h.Destory();
    EXPECT_EQ(static_cast<X509*>(h), nullptr);
    // Destory freed only the duplicate, and the count staying 0 shows the duplicate carries no
    // marker.
    EXPECT_EQ(g_markerFrees, 0);
    EXPECT_EQ(X509_cmp(p, p), 0);  // still usable
    X509_free(p);
    // Freeing the caller's pointer is the one counted free.
    EXPECT_EQ(g_markerFrees, 1);
}

TEST(CX509, AdoptedCertificateOutlivesTheHolder)
{
    X509* p = MarkedLeaf();
    {
        // With true the holder keeps p itself, yet leaving the scope frees nothing: release
        // happens only through an explicit Destory.
        CX509 h(p, true);
        EXPECT_EQ(static_cast<X509*>(h), p);
    }
    EXPECT_EQ(g_markerFrees, 0);
    CX509 again(p, true);
    // Destory on an adopted pointer frees it, so the count reaches 1.
    again.Destory();
    EXPECT_EQ(g_markerFrees, 1);
}

TEST(CX509, AttachOverwritesWithoutReleasingAndDetachHandsOut)
{
    X509* p = MarkedLeaf();
    std::string rootDer = pki::ReadFixture("rsa_root.der");
    X509* root = pki::ParseCert(rootDer).release();

    CX509 h(p, true);
    // Attach replaces p with root without freeing p, so the test must free both itself.
    h.Attach(root, true);
    EXPECT_EQ(g_markerFrees, 0);
    EXPECT_EQ(static_cast<X509*>(h), root);
    // Detach hands the pointer out and empties the holder.
    EXPECT_EQ(h.Detach(), root);
    EXPECT_EQ(static_cast<X509*>(h), nullptr);
    h.Destory();  // nothing held: nothing released
    X509_free(root);
    X509_free(p);
    // Only p carries the marker, so X509_free(p) is the single counted free.
    EXPECT_EQ(g_markerFrees, 1);

    // A null pointer is kept as null, not duplicated.
    CX509 none(nullptr, false);
    EXPECT_EQ(static_cast<X509*>(none), nullptr);
}

TEST(CX509, DerRoundTripAndBadBytes)
{
    std::string der = pki::ReadFixture("rsa_leaf.der");
    // FromDER is a factory returning a new holder built from a pointer to DER bytes and their
    // length.
    CX509 c = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    ASSERT_NE(static_cast<X509*>(c), nullptr);
    // toDER reproduces the fixture byte for byte.
    EXPECT_EQ(c.toDER(), der);
    EXPECT_EQ(c.get_serialNumber().toString(true), "A1B2C3");
    EXPECT_EQ(c.get_issuer().toMap()["CN"], "Lockfern Test Intermediate");
    c.Destory();

    // An empty string, a lone SEQUENCE tag, plain text and the fixture cut by one byte all fail to
    // parse.
    const std::string junk[] = {"", "\x30", "not a certificate", der.substr(0, der.size() - 1)};
    for (const std::string& bad : junk) {
        CX509 h = CX509::FromDER(pki::Bytes(bad), static_cast<long>(bad.size()));
        // Every accessor below accepts the null holder: empty DER, an empty name map, a null
        // issuer, empty serial text and a false verification.
        EXPECT_EQ(static_cast<X509*>(h), nullptr) << bad.size();
        EXPECT_EQ(h.toDER(), "");
        EXPECT_EQ(h.get_subject().toMap().size(), 0u);
        EXPECT_EQ(static_cast<X509_NAME*>(h.get_issuer()), nullptr);
        EXPECT_EQ(h.get_serialNumber().toString(true), "");
        EXPECT_FALSE(h.HashVerify(NID_sha1, "x", "y"));
    }
    // A null data pointer also gives an empty holder.
    CX509 h = CX509::FromDER(nullptr, 10);
    EXPECT_EQ(static_cast<X509*>(h), nullptr);
}

TEST(CX509, NamesAreOwnedDuplicates)
{
    std::string der = pki::ReadFixture("rsa_leaf.der");
    CX509 c = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    {
        // The subject is a duplicate, distinct from the certificate's internal name but equal to
        // it.
        CX509Name s = c.get_subject();
        EXPECT_NE(static_cast<X509_NAME*>(s), X509_get_subject_name(c));
        EXPECT_EQ(X509_NAME_cmp(s, X509_get_subject_name(c)), 0);
    }
    // the certificate's own name is untouched by the holder going away
    auto m = c.get_subject().toMap();
    EXPECT_EQ(m["CN"], "Lockfern Test Leaf");
    EXPECT_EQ(m["O"], "Lockfern Test");
    EXPECT_EQ(m["OU"], "Signing");
    EXPECT_EQ(m["C"], "CN");
    EXPECT_EQ(m["emailAddress"], "leaf@example.com");
    // Exactly these five attributes appear, so toMap adds no others.
    EXPECT_EQ(m.size(), 5u);
    c.Destory();
}

TEST(COpensslCertificate, FreshHolderHoldsAnEmptyCertificate)
{
    // A default-constructed holder is not null: it holds a newly created empty certificate, which
    // only Destory releases.
    COpensslCertificate c;
    ASSERT_NE(static_cast<X509*>(c), nullptr);
    EXPECT_TRUE(c.get_subject().toMap().empty());
    // The empty certificate's serial prints as 0.
    EXPECT_EQ(c.get_serialNumber().toString(true), "0");
    c.Destory();
    EXPECT_EQ(static_cast<X509*>(c), nullptr);

    // A plain CX509 default construction allocates the same way.
    CX509 plain;
    ASSERT_NE(static_cast<X509*>(plain), nullptr);
    plain.Destory();
}

TEST(COpensslCertificate, FromDerReleasesTheOldCertificate)
{
    X509* p = MarkedLeaf();
    COpensslCertificate c;
    // The fresh empty certificate is released first, because Attach would overwrite it without
    // freeing it.
    c.Destory();
    c.Attach(p, true);
    {
        COpensslCertificate copy = c;  // copies share, neither releases
    }
    EXPECT_EQ(g_markerFrees, 0);

    // Unlike Attach, this FromDER frees the certificate it held even when the new bytes fail to
    // parse, and then holds null.
    c.FromDER("definitely not DER");
    EXPECT_EQ(g_markerFrees, 1);
    EXPECT_EQ(static_cast<X509*>(c), nullptr);

    c.FromDER(pki::ReadFixture("rsa_root.der"));
    ASSERT_NE(static_cast<X509*>(c), nullptr);
    EXPECT_EQ(SubjectCN(c), "Lockfern Test Root");
    // toString(false) gives the serial in decimal.
    EXPECT_EQ(c.get_serialNumber().toString(false), "1");
    // Parsing again frees the root certificate it held before.
    c.FromDER(pki::ReadFixture("rsa_inter.der"));
    EXPECT_EQ(SubjectCN(c), "Lockfern Test Intermediate");
    c.Destory();
}

TEST(COpensslCertificate, ParsesThroughEitherFromDer)
{
    // The holder's FromDER(bytes) replaces its certificate; the certificate
    // holder's FromDER(pointer, length) still makes a new holder.
    std::string der = pki::ReadFixture("rsa_leaf.der");
    // The parsed result is held in a CX509 and must be released by hand.
    CX509 parsed = COpensslCertificate::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    ASSERT_NE(static_cast<X509*>(parsed), nullptr);
    EXPECT_EQ(SubjectCN(parsed), "Lockfern Test Leaf");
    parsed.Destory();

    COpensslCertificate c;
    c.FromDER(der);
    EXPECT_EQ(SubjectCN(c), "Lockfern Test Leaf");
    c.Destory();
}

TEST(CX509Name, MoveAssignmentReleasesTheNameItHeldAndDetachHandsOut)
{
    std::string der = pki::ReadFixture("rsa_leaf.der");
    CX509 c = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    CX509Name name = c.get_subject();
    CX509Name issuer = c.get_issuer();
    // held records the issuer copy's pointer so it can be followed through the moves.
    X509_NAME* held = issuer;
    // The subject's copy is released (a sanitizer build reports it when
    // not); the issuer's copy moves over.
    name = c.get_issuer();
    // Moving hands the pointer over and leaves issuer null.
    name = std::move(issuer);
    EXPECT_EQ(static_cast<X509_NAME*>(name), held);
    EXPECT_EQ(static_cast<X509_NAME*>(issuer), nullptr);
    EXPECT_EQ(name.toMap()["CN"], "Lockfern Test Intermediate");
    CX509Name& same = name;
    // Self-move assignment must keep the name, neither freeing nor clearing it.
    name = std::move(same);
    EXPECT_EQ(static_cast<X509_NAME*>(name), held);

    // After Detach the caller owns the name and frees it.
    X509_NAME* out = name.Detach();
    EXPECT_EQ(out, held);
    EXPECT_EQ(static_cast<X509_NAME*>(name), nullptr);
    X509_NAME_free(out);
    c.Destory();
}

TEST(CX509Name, ToMapKeepsTheLastOfRepeatedAttributes)
{
    X509_NAME* n = X509_NAME_new();
    // Appends a UTF-8 value at the end of the name (-1) as a new entry (0).
    auto add = [&](const char* field, const char* value) {
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("CN", "a");
    add("OU", "x");
    add("OU", "y");
    add("1.2.3.4.5.6", "private");  // an attribute OpenSSL has no name for
    add("L", "\xE5\x8C\x97\xE4\xBA\xAC");  // UTF-8 in, UTF-8 out

    // a BMPString value is converted to UTF-8
    const unsigned char bmp[] = {0x00, 'Z', 0x4E, 0x2D};
    // Two UCS-2 characters: 00 'Z' becomes 'Z', and 4E 2D becomes the three UTF-8 bytes E4 B8 AD.
    X509_NAME_add_entry_by_txt(n, "ST", V_ASN1_BMPSTRING, bmp, sizeof bmp, -1, 0);
    // a BMPString of odd length has no UTF-8 form: left out, the rest goes on
    const unsigned char odd[] = {0x00, 'Q', 0x00};
    X509_NAME_add_entry_by_txt(n, "O", V_ASN1_BMPSTRING, odd, sizeof odd, -1, 0);
    // a value with a zero byte is cut there
    const unsigned char nul[] = {'a', 'b', 0, 'c'};
    X509_NAME_add_entry_by_txt(n, "title", V_ASN1_UTF8STRING, nul, sizeof nul, -1, 0);
    add("emailAddress", "e@x");

    CX509Name h(n, true);
    EXPECT_EQ(static_cast<X509_NAME*>(h), n);
    // OU maps to "y", the later value; the unnamed OID is keyed UNDEF; the odd-length O is absent;
    // title stops at its zero byte.
    std::map<std::string, std::string> want = {
        {"CN", "a"},           {"OU", "y"}, {"UNDEF", "private"},     {"L", "\xE5\x8C\x97\xE4\xBA\xAC"},
        {"ST", "Z\xE4\xB8\xAD"}, {"title", "ab"}, {"emailAddress", "e@x"},
    };
    EXPECT_EQ(h.toMap(), want);

    // With false the holder duplicates n, and the copy yields the same map.
    CX509Name dup(n, false);
    EXPECT_NE(static_cast<X509_NAME*>(dup), n);
    EXPECT_EQ(dup.toMap(), want);
    // A null name yields an empty map.
    CX509Name none(nullptr, true);
    EXPECT_TRUE(none.toMap().empty());
}

TEST(CInteger, HexAndDecimalText)
{
    // Hex text is padded to an even digit count: 0x0A gives 0A and 0x10000 gives 010000. -1 gives
    // -01; zero is a single 0.
    struct Case {
        long value;
        const char* hex;
        const char* dec;
    } cases[] = {
        {0xA1, "A1", "161"}, {0x0A, "0A", "10"},   {255, "FF", "255"},
        {0, "0", "0"},       {-1, "-01", "-1"},    {0x10000, "010000", "65536"},
    };
    for (const Case& c : cases) {
        ASN1_INTEGER* a = ASN1_INTEGER_new();
        ASN1_INTEGER_set(a, c.value);
        // CInteger wraps a without copying, as the pointer comparison shows.
        CInteger view(a);
        EXPECT_EQ(view.toString(true), c.hex) << c.value;
        EXPECT_EQ(view.toString(false), c.dec) << c.value;
        EXPECT_EQ(static_cast<ASN1_INTEGER*>(view), a);
        ASN1_INTEGER_free(a);  // the view released nothing
    }
    // A null integer prints as empty text.
    EXPECT_EQ(CInteger(nullptr).toString(true), "");
}

TEST(HashVerify, KnowsSha1Md4Md5AndSha256)
{
    pki::Pkey key = pki::LoadKey("rsa_leaf.key");
    std::string der = pki::ReadFixture("rsa_leaf.der");
    CX509 cert = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    const std::string data = "content to be signed";

    // known marks the digests HashVerify accepts: SHA-1, MD4, MD5 and SHA-256, the last also under
    // the sha256WithRSAEncryption identifier. SHA-512 and SHA-224 are refused even for a valid
    // signature.
    struct Case {
        int nid;
        const EVP_MD* md;
        bool known;
    } cases[] = {
        {NID_sha1, EVP_sha1(), true},
        {NID_md4, EVP_md4(), true},
        {NID_md5, EVP_md5(), true},
        {NID_sha256, EVP_sha256(), true},
        {NID_sha256WithRSAEncryption, EVP_sha256(), true},
        {NID_sha512, EVP_sha512(), false},
        {NID_sha224, EVP_sha224(), false},
    };
    for (const Case& c : cases) {
        // Signs with the leaf's private key, which matches the certificate's public key.
        std::string sig = pki::DigestSign(key.get(), c.md, data);
        ASSERT_FALSE(sig.empty()) << c.nid;
        EXPECT_EQ(cert.HashVerify(c.nid, sig, data), c.known) << c.nid;
        EXPECT_FALSE(cert.HashVerify(c.nid, sig, data + "!")) << c.nid;
        std::string bad = sig;
        // Flipping the low bit of a middle byte must break verification.
        bad[bad.size() / 2] ^= 1;
        EXPECT_FALSE(cert.HashVerify(c.nid, bad, data)) << c.nid;

        // The public-key holder gives the same answers as the certificate.
        CEVP_PKEY pk(X509_get_pubkey(cert));
        EXPECT_EQ(pk.HashVerify(c.nid, sig, data), c.known) << c.nid;
    }
    std::string sha1 = pki::DigestSign(key.get(), EVP_sha1(), data);
    // MD2 is not among the accepted digests.
    EXPECT_FALSE(cert.HashVerify(NID_md2, sha1, data));
    EXPECT_FALSE(cert.HashVerify(NID_sha1, "", data));
    EXPECT_FALSE(cert.HashVerify(NID_md5, sha1, data));  // digest of another kind
    // A SHA-1 signature checked as SHA-256 fails.
    EXPECT_FALSE(cert.HashVerify(NID_sha256, sha1, data));

    // a different key does not verify
    std::string rootDer = pki::ReadFixture("rsa_root.der");
    CX509 root = CX509::FromDER(pki::Bytes(rootDer), static_cast<long>(rootDer.size()));
    // The root's key did not make the signature.
    EXPECT_FALSE(root.HashVerify(NID_sha1, sha1, data));

    CEVP_PKEY none(nullptr);
    // A null key holder returns false.
    EXPECT_FALSE(none.HashVerify(NID_sha1, sha1, data));
    root.Destory();
    // Holders do not release on scope exit, so both certificates are freed here.
    cert.Destory();
}

TEST(HashVerify, Sm2CertificateNeverVerifies)
{
    pki::Pkey key = pki::LoadKey("sm2_a.key");
    std::string der = pki::ReadFixture("sm2_a.der");
    CX509 cert = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    const std::string data = "abc";
    // a genuine SM2 signature by the certificate's key
    std::string sig = pki::DigestSign(key.get(), EVP_sm3(), data);
    ASSERT_FALSE(sig.empty());
    // No digest identifier, SM3 included, makes HashVerify accept the SM2 key.
    for (int nid : {NID_sha1, NID_md4, NID_md5, NID_sm3})
        EXPECT_FALSE(cert.HashVerify(nid, sig, data)) << nid;
    cert.Destory();
}

TEST(CPKCS7, OwnershipTypeAndContent)
{
    // A default CPKCS7 holds a new message of no type, so set_sign_content below has no signed
    // body and returns 0.
    CPKCS7 msg;
    ASSERT_NE(static_cast<PKCS7*>(msg), nullptr);
    EXPECT_EQ(msg.type(), NID_undef);
    EXPECT_FALSE(msg.detached());
    EXPECT_EQ(msg.sign_content(), "");
    EXPECT_EQ(msg.set_sign_content("x"), 0);  // no signed body to fill

    ASSERT_EQ(msg.set_type(NID_pkcs7_signed), 1);
    EXPECT_EQ(msg.type(), NID_pkcs7_signed);
    // set_type to signed sets up the SignedData with version 1.
    EXPECT_EQ(ASN1_INTEGER_get(static_cast<PKCS7*>(msg)->d.sign->version), 1);

    EXPECT_EQ(msg.set_sign_content("b"), 1);
    EXPECT_FALSE(msg.detached());
    EXPECT_EQ(msg.sign_content(), "b");
    EXPECT_EQ(msg.set_sign_content(std::string("\0z", 2)), 1);
    // The content is binary: the embedded zero byte survives.
    EXPECT_EQ(msg.sign_content(), std::string("\0z", 2));

    EXPECT_EQ(msg.set_sign_content(""), 1);
    // Setting empty content makes the message detached, and sign_content then gives an empty
    // string.
    EXPECT_TRUE(msg.detached());
    EXPECT_EQ(msg.sign_content(), "");

    std::string der = msg.toDER();
    ASSERT_FALSE(der.empty());
    CPKCS7 parsed = CPKCS7::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    ASSERT_NE(static_cast<PKCS7*>(parsed), nullptr);
    EXPECT_EQ(parsed.toDER(), der);
    // Detachment survives the DER round trip.
    EXPECT_TRUE(parsed.detached());

    CPKCS7 dup(parsed, false);
    // With false the holder duplicates the message.
    EXPECT_NE(static_cast<PKCS7*>(dup), static_cast<PKCS7*>(parsed));
    EXPECT_EQ(dup.toDER(), der);

    CPKCS7 adopted(PKCS7_new(), true);
    EXPECT_NE(static_cast<PKCS7*>(adopted), nullptr);

    // An empty string, a truncated SEQUENCE and text all fail; the null holder then gives
    // NID_undef, empty DER and a false Verify.
    for (const std::string& bad : {std::string(), std::string("\x30\x03\x02\x01"), std::string("junk")}) {
        CPKCS7 h = CPKCS7::FromDER(pki::Bytes(bad), static_cast<long>(bad.size()));
        EXPECT_EQ(static_cast<PKCS7*>(h), nullptr);
        EXPECT_EQ(h.type(), NID_undef);
        EXPECT_EQ(h.toDER(), "");
        EXPECT_FALSE(h.Verify(nullptr));
    }
}

// A signed message holding a reference to the marked certificate: the
// certificate is freed exactly when the message is.
TEST(CPKCS7, AttachDetachAndDestoryFollowTheOwnershipRule)
{
    X509* cert = MarkedLeaf();
    auto messageWithCert = [cert] {
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        PKCS7_add_certificate(p7, cert);  // takes a reference
        return p7;
    };

    // Adopted: Destory releases the message and with it its reference.
    PKCS7* p7 = messageWithCert();
    CPKCS7 h(p7, true);
    EXPECT_EQ(static_cast<PKCS7*>(h), p7);
    h.Destory();
    EXPECT_EQ(static_cast<PKCS7*>(h), nullptr);
    h.Destory();  // nothing held: nothing released

    // Not owned: a private duplicate; the caller's message stays its own.
    p7 = messageWithCert();
    // With false the holder stores its own duplicate, leaving p7 owned by the test.
    h.Attach(p7, false);
    ASSERT_NE(static_cast<PKCS7*>(h), nullptr);
    EXPECT_NE(static_cast<PKCS7*>(h), p7);
    EXPECT_EQ(h.type(), NID_pkcs7_signed);
    h.Destory();
    EXPECT_EQ(OBJ_obj2nid(p7->type), NID_pkcs7_signed);  // still usable

    // Attach overwrites without releasing; Detach hands the message out and
    // the holder's end releases nothing.
    {
        CPKCS7 other;
        PKCS7* fresh = other;
        other.Attach(p7, true);
        PKCS7_free(fresh);  // the caller's to release, as it re-attached
        EXPECT_EQ(other.Detach(), p7);
        EXPECT_EQ(static_cast<PKCS7*>(other), nullptr);
    }
    X509_free(cert);  // the test's own reference; the message keeps one
    EXPECT_EQ(g_markerFrees, 0);
    CPKCS7 last(p7, true);
    // Releasing the adopted message drops the last reference, and only then does the count reach
    // 1.
    last.Destory();
    EXPECT_EQ(g_markerFrees, 1);

    CPKCS7 none(nullptr, false);
    EXPECT_EQ(static_cast<PKCS7*>(none), nullptr);
    EXPECT_EQ(none.Detach(), nullptr);
}

TEST(CPKCS7, SignerInfoIsTakenOverByTheMessage)
{
    std::string der = pki::ReadFixture("rsa_leaf.der");
    CX509 cert = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
    CPKCS7 msg;
    msg.set_type(NID_pkcs7_signed);
    // A real certificate adds with 1; the empty holder below gives 0.
    EXPECT_EQ(msg.add_certificate(cert), 1);
    CX509 nothing(nullptr, true);
    EXPECT_EQ(msg.add_certificate(nothing), 0);

    // Two signers with the same digest check that md_algs lists SHA-1 only once.
    for (int i = 0; i < 2; ++i) {
        CPKCS7_SIGNER_INFO si;
        EXPECT_EQ(si.set_digest_alg(NID_sha1), 1);
        EXPECT_EQ(si.set_digest_enc_alg(NID_rsaEncryption), 1);
        EXPECT_EQ(si.set_enc_digest("sig"), 1);
        EXPECT_EQ(si.set_issuer_and_serial(cert), 1);
        EXPECT_EQ(si.set_issuer_and_serial(cert), 1);  // a second time replaces the serial
        EXPECT_EQ(msg.add_signer(si), 1);
        // add_signer takes the signer information over and empties the holder.
        EXPECT_EQ(si.Detach(), nullptr);
        EXPECT_EQ(msg.add_signer(si), 0);  // nothing left to hand over
    }
    PKCS7* p7 = msg;
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 2);
    // the digest algorithm is listed once, with NULL parameters
    ASSERT_EQ(sk_X509_ALGOR_num(p7->d.sign->md_algs), 1);
    X509_ALGOR* alg = sk_X509_ALGOR_value(p7->d.sign->md_algs, 0);
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_sha1);
    ASSERT_NE(alg->parameter, nullptr);
    EXPECT_EQ(alg->parameter->type, V_ASN1_NULL);

    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get_serialNumber(cert)), 0);
    // The serial is copied: equal to the certificate's serial but at a different address.
    EXPECT_NE(si->issuer_and_serial->serial, X509_get_serialNumber(cert));
    EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
    EXPECT_EQ(si->digest_enc_alg->parameter->type, V_ASN1_NULL);

    // the message keeps its own reference: the holder's copy can go
    cert.Destory();
    // The message's certificate list keeps its entry after the holder's copy is released.
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    EXPECT_FALSE(msg.toDER().empty());

    // a signer information handed to a message of no kind is released, not leaked
    CPKCS7 untyped;
    CPKCS7_SIGNER_INFO lost;
    EXPECT_EQ(untyped.add_signer(lost), 0);
    EXPECT_EQ(lost.Detach(), nullptr);

    // an empty certificate holder copies no issuer
    CPKCS7_SIGNER_INFO si2;
    CX509 empty(nullptr, true);
    EXPECT_EQ(si2.set_issuer_and_serial(empty), 0);
}
