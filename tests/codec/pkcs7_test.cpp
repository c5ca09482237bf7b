// PKCS#7 signed messages around a ready signature, their verification, the
// certificate functions and enveloping.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <functional>

#include "OpensslHolders.h"
#include "PKCS7Message.h"
#include "der_walk.h"
#include "pki_fixtures.h"

using Openssl::CPKCS7;
using Openssl::CX509;

namespace {

// Deleter so a parsed PKCS7 is freed on scope exit. A failed parse leaves the pointer null, and
// unique_ptr then calls no deleter.
struct P7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;

// d2i_PKCS7 advances a local copy of the pointer and returns null on malformed DER, which callers
// test through the smart pointer.
P7Ptr Parse(const std::string& der)
{
    const unsigned char* p = pki::Bytes(der);
    return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// i2d_PKCS7 allocates the output buffer because out starts null. On failure n is negative and the
// string is empty. The buffer is freed after copying.
std::string Encode(PKCS7* p7)
{
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    std::string s(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    return s;
}

// Re-encodes a message after changing it.
std::string Edit(const std::string& der, const std::function<void(PKCS7*)>& change)
{
    // The message is parsed, changed in place by the callback, and encoded again. The EXPECT
    // reports an edit that cannot be encoded, but the empty result is still returned.
    P7Ptr p7 = Parse(der);
    change(p7.get());
    std::string out = Encode(p7.get());
    EXPECT_FALSE(out.empty()) << "the edited message must encode";
    return out;
}

// OpenSSL's own verification, without a chain check.
bool OpensslVerifies(const std::string& der, const std::string* detachedContent,
                     std::string* out = nullptr)
{
    P7Ptr p7 = Parse(der);
    if (!p7)
        return false;
    // A content BIO is passed only for a detached message; with null, PKCS7_verify uses the
    // content inside the message.
    BIO* in = detachedContent != nullptr
                  ? BIO_new_mem_buf(detachedContent->data(), static_cast<int>(detachedContent->size()))
                  : nullptr;
    BIO* sink = BIO_new(BIO_s_mem());
    // PKCS7_NOVERIFY skips the chain check, so only the signature over the content is tested, with
    // the signer certificate taken from the message. The content is written to sink.
    int rc = PKCS7_verify(p7.get(), nullptr, nullptr, in, sink, PKCS7_NOVERIFY);
    if (out != nullptr) {
        char* data = nullptr;
        long n = BIO_get_mem_data(sink, &data);
        out->assign(data, static_cast<size_t>(n));
    }
    BIO_free(in);
    BIO_free(sink);
    // Clears the error queue so a failed verify here leaves no errors behind for later checks.
    ERR_clear_error();
    return rc == 1;
}

// A signed message carrying just these certificates, in this order.
std::string MessageWithCerts(const std::vector<std::string>& certs)
{
    // Builds a signed message with dummy content "x" and the given certificates, in order. Each
    // CX509 is released with Destory once it has been added.
    CPKCS7 msg;
    msg.set_type(NID_pkcs7_signed);
    msg.set_sign_content("x");
    for (const std::string& der : certs) {
        CX509 c = CX509::FromDER(pki::Bytes(der), static_cast<long>(der.size()));
        msg.add_certificate(c);
        c.Destory();
    }
    return msg.toDER();
}

// Checks the algorithm OID and that its parameters are an explicit ASN.1 NULL rather than absent.
void ExpectNullParams(const X509_ALGOR* alg, int nid)
{
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), nid);
    ASSERT_NE(alg->parameter, nullptr);
    EXPECT_EQ(alg->parameter->type, V_ASN1_NULL);
}

// Each test gets the leaf certificate DER and its private key fresh from the fixtures.
class SignedMessage : public ::testing::Test {
protected:
    void SetUp() override
    {
        leafDer = pki::ReadFixture("rsa_leaf.der");
        key = pki::LoadKey("rsa_leaf.key");
    }
    std::string leafDer;
    pki::Pkey key;
};

}  // namespace

TEST_F(SignedMessage, AttachedLayout)
{
    // MakePKCS7Signed(content, certificate DER, signature, nid) only wraps a signature that
    // already exists. Here the bytes "SIGNATURE" are stored unchanged in enc_digest without any
    // signing.
    std::string msg = MakePKCS7Signed("abc", leafDer, "SIGNATURE", NID_sha1);
    ASSERT_TRUE(der::Strict(msg));
    EXPECT_EQ(PKCS7Certificates(msg), std::vector<std::string>{leafDer});

    CPKCS7 h = CPKCS7::FromDER(pki::Bytes(msg), static_cast<long>(msg.size()));
    EXPECT_EQ(h.type(), NID_pkcs7_signed);
    EXPECT_FALSE(h.detached());
    EXPECT_EQ(h.sign_content(), "abc");

    // Reads the raw OpenSSL structure through CPKCS7's conversion to PKCS7*, to check fields the
    // wrapper does not expose.
    PKCS7* p7 = h;
    PKCS7_SIGNED* sd = p7->d.sign;
    EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
    ASSERT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
    ExpectNullParams(sk_X509_ALGOR_value(sd->md_algs, 0), NID_sha1);
    EXPECT_EQ(sd->crl, nullptr);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    ExpectNullParams(si->digest_alg, NID_sha1);
    ExpectNullParams(si->digest_enc_alg, NID_rsaEncryption);
    // No authenticated attributes means the signature covers the content digest directly, which is
    // what lets a ready signature over the raw content verify.
    EXPECT_EQ(si->auth_attr, nullptr);
    EXPECT_EQ(si->unauth_attr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(si->enc_digest->data), si->enc_digest->length),
              "SIGNATURE");
    pki::X509Ptr leaf = pki::ParseCert(leafDer);
    // The issuer and serial of the SignerInfo must match the leaf certificate that was passed in.
    EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(leaf.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get_serialNumber(leaf.get())), 0);

    // inner contentInfo: data, [0] EXPLICIT OCTET STRING "abc"
    std::vector<der::Tlv> f = der::SignedDataFields(msg);
    // Five fields means the optional CRL field is absent. Tag 0xA0 marks the certificates as
    // context tag [0], constructed.
    ASSERT_EQ(f.size(), 5u);  // version, digests, contentInfo, [0] certificates, signerInfos
    EXPECT_EQ(f[3].tag, 0xA0);
    EXPECT_EQ(der::Bytes(msg, f[2]),
              std::string("\x30\x12\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01"
                          "\xA0\x05\x04\x03" "abc"));
}

TEST_F(SignedMessage, DetachedCarriesTheFiveByteContentInfo)
{
    // Empty content makes a detached message whose contentInfo holds only a type and no content.
    // Strict DER demands that every enclosing length include those five bytes.
    std::string msg = MakePKCS7Signed("", leafDer, "SIG", NID_sha1);
    ASSERT_TRUE(der::Strict(msg)) << "every length must count the five bytes";
    std::vector<der::Tlv> f = der::SignedDataFields(msg);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(der::Bytes(msg, f[2]), std::string("\x30\x03\x06\x01\x00", 5));

    P7Ptr p7 = Parse(msg);
    ASSERT_TRUE(p7);
    EXPECT_EQ(Encode(p7.get()), msg);  // OpenSSL reads and writes it unchanged
    // OpenSSL also treats the message as detached, since it holds no content.
    EXPECT_EQ(PKCS7_ctrl(p7.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    CPKCS7 h = CPKCS7::FromDER(pki::Bytes(msg), static_cast<long>(msg.size()));
    EXPECT_TRUE(h.detached());
    EXPECT_EQ(h.sign_content(), "");
}

TEST_F(SignedMessage, RealSignaturesVerifyLikeOpenssl)
{
    const std::string content = "text the page asked to sign";
    struct Case {
        int nid;
        const EVP_MD* md;
        bool ours;  // PKCS7Verify knows SHA-1, MD4, MD5 and SHA-256
    } cases[] = {
        {NID_sha1, EVP_sha1(), true},
        {NID_md4, EVP_md4(), true},
        {NID_md5, EVP_md5(), true},
        {NID_sha256, EVP_sha256(), true},
        {NID_sha512, EVP_sha512(), false},
    };
    for (const Case& c : cases) {
        // A real signature over the content, made with the leaf key and each digest, is wrapped
        // both attached and detached. The SHA-512 case verifies with OpenSSL but not with
        // PKCS7Verify.
        std::string sig = pki::DigestSign(key.get(), c.md, content);
        ASSERT_FALSE(sig.empty());

        std::string attached = MakePKCS7Signed(content, leafDer, sig, c.nid);
        std::string seen;
        EXPECT_TRUE(OpensslVerifies(attached, nullptr, &seen)) << c.nid;
        EXPECT_EQ(seen, content);
        // the caller's content does not count for an attached message
        for (const std::string& arg : {content, std::string(), std::string("other")})
            EXPECT_EQ(PKCS7Verify(attached, arg), c.ours) << c.nid << " " << arg;

        std::string detached = MakePKCS7Signed("", leafDer, sig, c.nid);
        EXPECT_TRUE(OpensslVerifies(detached, &content)) << c.nid;
        EXPECT_EQ(PKCS7Verify(detached, content), c.ours) << c.nid;
        // For a detached message the caller's content is what gets checked, so one extra byte or
        // empty text fails.
        EXPECT_FALSE(PKCS7Verify(detached, content + " "));
        EXPECT_FALSE(PKCS7Verify(detached, ""));

        // a signature over other bytes fails both ways, and so does a
        // tampered signature
        std::string wrong = MakePKCS7Signed("different", leafDer, sig, c.nid);
        EXPECT_FALSE(OpensslVerifies(wrong, nullptr));
        EXPECT_FALSE(PKCS7Verify(wrong, content));
        std::string tampered = sig;
        // Flipping one bit in the middle of the signature must break verification of both the
        // attached and the detached form.
        tampered[tampered.size() / 2] ^= 0x40;
        std::string bad = MakePKCS7Signed(content, leafDer, tampered, c.nid);
        EXPECT_FALSE(OpensslVerifies(bad, nullptr)) << c.nid;
        EXPECT_FALSE(PKCS7Verify(bad, content)) << c.nid;
        EXPECT_FALSE(PKCS7Verify(MakePKCS7Signed("", leafDer, tampered, c.nid), content)) << c.nid;
    }
}

TEST_F(SignedMessage, SignatureAlgorithmNidStandsInBothDigestFields)
{
    std::string sig = pki::DigestSign(key.get(), EVP_sha256(), "abc");
    // The combined signature-algorithm nid is written into both digest fields. PKCS7Verify then
    // derives SHA-256 from it.
    std::string msg = MakePKCS7Signed("abc", leafDer, sig, NID_sha256WithRSAEncryption);
    ASSERT_TRUE(der::Strict(msg));
    P7Ptr p7 = Parse(msg);
    ExpectNullParams(sk_X509_ALGOR_value(p7->d.sign->md_algs, 0), NID_sha256WithRSAEncryption);
    ExpectNullParams(sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0)->digest_alg,
                     NID_sha256WithRSAEncryption);
    // The object names SHA-256 as its digest: the message verifies, and
    // only with the right signature.
    EXPECT_TRUE(PKCS7Verify(msg, "abc"));
    EXPECT_TRUE(PKCS7Verify(MakePKCS7Signed("", leafDer, sig, NID_sha256WithRSAEncryption), "abc"));
    EXPECT_FALSE(PKCS7Verify(MakePKCS7Signed("", leafDer, sig, NID_sha256WithRSAEncryption), "abd"));
    std::string sha1 = pki::DigestSign(key.get(), EVP_sha1(), "abc");
    // A SHA-1 signature inside a message that names SHA-256 must fail.
    EXPECT_FALSE(PKCS7Verify(MakePKCS7Signed("abc", leafDer, sha1, NID_sha256WithRSAEncryption), "abc"));
}

TEST_F(SignedMessage, VerifyRejects)
{
    const std::string content = "abc";
    std::string sig = pki::DigestSign(key.get(), EVP_sha1(), content);
    std::string good = MakePKCS7Signed(content, leafDer, sig, NID_sha1);
    // The unedited message must verify first, so each refusal below comes from its own edit.
    ASSERT_TRUE(PKCS7Verify(good, content));
    std::string rootDer = pki::ReadFixture("rsa_root.der");
    pki::X509Ptr root = pki::ParseCert(rootDer);

    struct Case {
        const char* what;
        std::string msg;
    } cases[] = {
        {"empty", ""},
        {"not DER", "this is not DER"},
        {"cut short", good.substr(0, good.size() - 3)},
        {"no certificates", Edit(good, [](PKCS7* p) {
             sk_X509_pop_free(p->d.sign->cert, X509_free);
             p->d.sign->cert = nullptr;
         })},
        {"another certificate first", Edit(good, [&](PKCS7* p) {
             X509_up_ref(root.get());
             sk_X509_insert(p->d.sign->cert, root.get(), 0);
         })},
        {"signer version 2", Edit(good, [](PKCS7* p) {
             ASN1_INTEGER_set(sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0)->version, 2);
         })},
        {"no signer", Edit(good, [](PKCS7* p) {
             sk_PKCS7_SIGNER_INFO_pop_free(p->d.sign->signer_info, PKCS7_SIGNER_INFO_free);
             p->d.sign->signer_info = sk_PKCS7_SIGNER_INFO_new_null();
         })},
        {"enveloped data", PKCS7Encrypt({leafDer}, content, NID_aes_128_cbc)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(PKCS7Verify(c.msg, content)) << c.what;
    }

    // the signer named in the SignerInfo is not looked up: the first
    // certificate is the signer, whatever the issuer and serial say
    std::string renamed = Edit(good, [](PKCS7* p) {
        // Serial 99 matches no certificate, yet verification still succeeds because the first
        // certificate is used.
        ASN1_INTEGER_set(sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0)->issuer_and_serial->serial, 99);
    });
    EXPECT_TRUE(PKCS7Verify(renamed, content));

    // only the first SignerInfo counts
    auto secondSigner = [&](const std::string& firstSig) {
        return Edit(good, [&](PKCS7* p) {
            PKCS7_SIGNER_INFO* first = PKCS7_SIGNER_INFO_new();
            ASN1_INTEGER_set(first->version, 1);
            X509_ALGOR_set0(first->digest_alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr);
            X509_ALGOR_set0(first->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
            ASN1_INTEGER_set(first->issuer_and_serial->serial, 1);
            ASN1_OCTET_STRING_set(first->enc_digest, pki::Bytes(firstSig), static_cast<int>(firstSig.size()));
            sk_PKCS7_SIGNER_INFO_insert(p->d.sign->signer_info, first, 0);
        });
    };
    EXPECT_FALSE(PKCS7Verify(secondSigner("bad"), content));
    EXPECT_TRUE(PKCS7Verify(secondSigner(sig), content));
}

TEST_F(SignedMessage, CertificateBytesThatDoNotParseGiveNoMessage)
{
    // An empty, unparseable, or first-byte-stripped certificate gives no message.
    EXPECT_EQ(MakePKCS7Signed("abc", "", "sig", NID_sha1), "");
    EXPECT_EQ(MakePKCS7Signed("abc", "junk", "sig", NID_sha1), "");
    EXPECT_EQ(MakePKCS7Signed("", leafDer.substr(1), "sig", NID_sha1), "");
}

TEST(PKCS7Certificates, ChainInAnyOrder)
{
    const std::string root = pki::ReadFixture("rsa_root.der");
    const std::string inter = pki::ReadFixture("rsa_inter.der");
    const std::string leaf = pki::ReadFixture("rsa_leaf.der");
    std::vector<std::string> order = {root, inter, leaf};
    // next_permutation only visits all orders when it starts from sorted input; three certificates
    // give 3! = 6 orders.
    std::sort(order.begin(), order.end());
    int perms = 0;
    do {
        ++perms;
        std::string msg = MessageWithCerts(order);
        // The certificates come back in message order, not in chain order.
        EXPECT_EQ(PKCS7Certificates(msg), order);

        std::string gotRoot;
        // others is appended to and keeps what it held ("kept"). It receives each certificate that
        // is neither the leaf nor the root.
        std::vector<std::string> others = {"kept"};
        EXPECT_EQ(PKCS7Certificate(msg, &gotRoot, &others), leaf);
        EXPECT_EQ(gotRoot, root);
        EXPECT_EQ(others, (std::vector<std::string>{"kept", inter}));
        // Both output pointers may be null when only the leaf is wanted.
        EXPECT_EQ(PKCS7Certificate(msg, nullptr, nullptr), leaf);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(perms, 6);

    // the certificates of a real signed message
    std::string signedMsg = MakePKCS7Signed("abc", leaf, "sig", NID_sha1);
    std::string gotRoot = "untouched";
    std::vector<std::string> others;
    EXPECT_EQ(PKCS7Certificate(signedMsg, &gotRoot, &others), leaf);
    // No certificate here is self-signed, so the root output is never written.
    EXPECT_EQ(gotRoot, "untouched");  // no self-signed certificate
    EXPECT_TRUE(others.empty());
}

TEST(PKCS7Certificates, OddSets)
{
    const std::string root = pki::ReadFixture("rsa_root.der");
    const std::string inter = pki::ReadFixture("rsa_inter.der");
    const std::string leaf = pki::ReadFixture("rsa_leaf.der");
    const std::string sm2a = pki::ReadFixture("sm2_a.der");
    const std::string sm2b = pki::ReadFixture("sm2_b.der");
    const std::string loopX = pki::ReadFixture("loop_x.der");
    const std::string loopY = pki::ReadFixture("loop_y.der");
    struct Case {
        const char* what;
        std::vector<std::string> certs;
        std::string leaf, root;
        std::vector<std::string> others;
    } cases[] = {
        {"root alone", {root}, "", root, {}},
        {"two roots: the last counts", {sm2a, root, sm2b}, "", sm2b, {sm2a, root}},
        {"intermediate, a root, then its leaf", {inter, sm2a, leaf}, leaf, sm2a, {inter}},
        {"unrelated end entities: the first", {leaf, loopX}, leaf, "", {loopX}},
        {"unrelated end entities reversed", {loopX, leaf}, loopX, "", {leaf}},
        {"leaf and intermediate only", {leaf, inter}, leaf, "", {inter}},
        // names that point at each other must not keep the walk going
        {"issuer loop", {root, loopX, loopY}, loopY, root, {loopX}},
        {"issuer loop reversed", {root, loopY, loopX}, loopX, root, {loopY}},
    };
    for (const Case& c : cases) {
        std::string msg = MessageWithCerts(c.certs);
        std::string gotRoot;
        std::vector<std::string> others;
        EXPECT_EQ(PKCS7Certificate(msg, &gotRoot, &others), c.leaf) << c.what;
        EXPECT_EQ(gotRoot, c.root) << c.what;
        EXPECT_EQ(others, c.others) << c.what;
    }
}

TEST(PKCS7Certificates, OnlySignedDataVersionOne)
{
    const std::string leaf = pki::ReadFixture("rsa_leaf.der");
    const std::string root = pki::ReadFixture("rsa_root.der");
    std::string good = MessageWithCerts({root, leaf});
    ASSERT_EQ(PKCS7Certificates(good).size(), 2u);

    struct Case {
        const char* what;
        std::string msg;
    } cases[] = {
        {"empty", ""},
        {"not DER", "garbage"},
        {"version 2", Edit(good, [](PKCS7* p) { ASN1_INTEGER_set(p->d.sign->version, 2); })},
        {"no certificates", MessageWithCerts({})},
        {"enveloped", PKCS7Encrypt({leaf}, "x", NID_aes_128_cbc)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(PKCS7Certificates(c.msg).empty()) << c.what;
        std::string gotRoot = "untouched";
        std::vector<std::string> others;
        EXPECT_EQ(PKCS7Certificate(c.msg, &gotRoot, &others), "") << c.what;
        EXPECT_EQ(gotRoot, "untouched") << c.what;
        EXPECT_TRUE(others.empty()) << c.what;
    }
}

TEST(PKCS7Encrypt, RecipientsCanDecrypt)
{
    const std::string leaf = pki::ReadFixture("rsa_leaf.der");
    const std::string inter = pki::ReadFixture("rsa_inter.der");
    // The secret holds a zero byte, so its length, 11, is given explicitly to keep the tail.
    const std::string secret = std::string("secret\0data", 11);
    struct Case {
        int cipherNID;
        int expected;
    } cases[] = {
        {NID_aes_128_cbc, NID_aes_128_cbc},
        {NID_des_ede3_cbc, NID_des_ede3_cbc},
        {NID_undef, NID_des_ede3_cbc},     // no cipher of that name
        {NID_sha1, NID_des_ede3_cbc},      // a name, but no cipher
        {123456, NID_des_ede3_cbc},        // no object at all
    };
    for (const Case& c : cases) {
        // The text that is not a certificate is skipped, which leaves two recipients.
        std::string msg = PKCS7Encrypt({leaf, "not a certificate", inter}, secret, c.cipherNID);
        ASSERT_TRUE(der::Strict(msg)) << c.cipherNID;
        P7Ptr p7 = Parse(msg);
        ASSERT_TRUE(p7);
        EXPECT_EQ(OBJ_obj2nid(p7->type), NID_pkcs7_enveloped);
        EXPECT_EQ(OBJ_obj2nid(p7->d.enveloped->enc_data->algorithm->algorithm), c.expected);
        EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), 2);
        AnalyzePKCS7Envelop(msg);

        for (const char* who : {"rsa_leaf", "rsa_inter"}) {
            pki::Pkey k = pki::LoadKey(std::string(who) + ".key");
            pki::X509Ptr cert = pki::ParseCert(pki::ReadFixture(std::string(who) + ".der"));
            BIO* out = BIO_new(BIO_s_mem());
            // Each recipient's own key and certificate must recover the exact 11 bytes.
            EXPECT_EQ(PKCS7_decrypt(p7.get(), k.get(), cert.get(), out, 0), 1) << who;
            char* data = nullptr;
            long n = BIO_get_mem_data(out, &data);
            EXPECT_EQ(std::string(data, static_cast<size_t>(n)), secret) << who;
            BIO_free(out);
        }
    }
    // Empty text, junk and a signed message are all handed to AnalyzePKCS7Envelop, which must
    // return without failing.
    for (const std::string& bad : {std::string(), std::string("junk"), MessageWithCerts({leaf})})
        AnalyzePKCS7Envelop(bad);  // reads, changes nothing, never fails
    OpensslCleanup();
}

TEST(ChangeEndian, ReversesInPlace)
{
    struct Case {
        std::vector<unsigned char> in, out;
    } cases[] = {
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{1, 2, 3}, {3, 2, 1}},
        {{7}, {7}},
        {{}, {}},
    };
    for (Case& c : cases) {
        ChangeEndian(c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(c.in, c.out);
    }
    unsigned char b[2] = {1, 2};
    // A zero or negative length leaves the buffer unchanged.
    ChangeEndian(b, 0);
    ChangeEndian(b, -3);
    EXPECT_EQ(b[0], 1);
    // A null buffer with a positive length must return without crashing.
    ChangeEndian(nullptr, 4);
}
