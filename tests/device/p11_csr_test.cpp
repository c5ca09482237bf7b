// Certificate requests (with a software key and on a SoftHSM2 token), key
// generation and certificate installation.

// RAND_set_rand_method, deprecated in OpenSSL 3.0, is the public way to make
// the process's random generator fail.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "Csr.h"
#include "openssl_check.h"
#include "p11_fixtures.h"

using namespace p11test;
using velmora::crypto::Csr;
using velmora::crypto::CsrDelegate;
using velmora::crypto::hash_algo_t;

namespace {

// A request signing key in software: SHA-1 with RSA, as the token key signs.
class SoftwareKey final : public CsrDelegate {
public:
    // The key is the one this delegate hands out and, unless signWith is set, signs with.
    explicit SoftwareKey(Pkey key) : key_(std::move(key)) {}

    // Hands the caller a reference of its own through EVP_PKEY_up_ref, so the caller frees it
    // while key_ stays valid. It returns nullptr when giveKey is false, which acts as a key
    // without a public key.
    EVP_PKEY* GetEvpKey() override
    {
        if (!giveKey)
            return nullptr;
        EVP_PKEY_up_ref(key_.get());
        return key_.get();
    }
    // Each call is counted, even when its result is thrown away. It signs with signWith when that
    // is set, so the signature does not match the handed-out key. The digest is always SHA-1,
    // whatever selector the Csr holds.
    std::string Sign(const std::string& tbs) override
    {
        ++signatures;
        EVP_PKEY* signer = signWith ? signWith.get() : key_.get();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, signer) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1) {
            sig.resize(len);
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                           reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size());
        }
        EVP_MD_CTX_free(ctx);
        // With failSignature set, the signing still happens and is counted, but an empty signature
        // is returned.
        return failSignature ? std::string() : sig;
    }

    bool giveKey = true;
    bool failSignature = false;
    Pkey signWith;
    int signatures = 0;

private:
    Pkey key_;
};

// Returns a request the caller must free with X509_REQ_free, or nullptr when OpenSSL cannot read
// the DER.
X509_REQ* ParseReq(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
}

// (nid, text) of every subject entry, in order.
std::vector<std::pair<int, std::string>> Subject(X509_REQ* req)
{
    std::vector<std::pair<int, std::string>> out;
    X509_NAME* name = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        out.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                     static_cast<size_t>(ASN1_STRING_length(v))));
    }
    return out;
}

// The elements directly inside the DER SEQUENCE at offset off: their offsets.
std::vector<size_t> Children(const std::string& d, size_t off)
{
    // Reads a length after the tag byte, in short form or long form. For example, 0x82 0x01 0x0A
    // gives len 266, with the content starting four bytes after the tag.
    auto header = [&](size_t at, size_t* content, size_t* len) {
        size_t p = at + 1;
        unsigned char l0 = static_cast<unsigned char>(d[p++]);
        *len = l0;
        if (l0 & 0x80) {
            *len = 0;
            for (int i = 0; i < (l0 & 0x7F); ++i)
                *len = (*len << 8) | static_cast<unsigned char>(d[p++]);
        }
        *content = p;
    };
    size_t content = 0, len = 0;
    header(off, &content, &len);
    std::vector<size_t> out;
    // Steps from one element to the next by its header and length until the parent's content is
    // used up.
    for (size_t p = content; p < content + len;) {
        out.push_back(p);
        size_t c = 0, l = 0;
        header(p, &c, &l);
        p = c + l;
    }
    return out;
}

// `openssl req -verify` on a DER request: true when the command says the
// request's self-signature verifies.
bool OpensslCliVerifies(const TempDir& dir, const std::string& der)
{
    // Each call overwrites the same request.der file in the test's directory before the command
    // reads it.
    std::string path = dir.file("request.der");
    WriteFile(path, der);
    return sslcheck::ReqCommandVerifies(path);
}

// ---- the request builder ----

TEST(Csr, SubjectEntriesInTheFixedOrderAndNoAttributes)
{
    // Each case holds a request and the subject entries it must produce, in that order. Empty
    // fields get no entry.
    struct Case {
        const char* name;
        Csr csr;
        std::vector<std::pair<int, std::string>> subject;
    } cases[] = {
        {"every field",
         Csr("Zhang San", "Lockfern", "Signing", "CN", "zs@example.com", "Beijing", "Haidian",
             velmora::crypto::HASH_ALGO_SHA1_RSA),
         {{NID_commonName, "Zhang San"},
          {NID_countryName, "CN"},
          {NID_organizationName, "Lockfern"},
          {NID_organizationalUnitName, "Signing"},
          {NID_pkcs9_emailAddress, "zs@example.com"},
          {NID_stateOrProvinceName, "Beijing"},
          {NID_localityName, "Haidian"}}},
        {"common name only", Csr("only", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA),
         {{NID_commonName, "only"}}},
        {"UTF-8 text", Csr("\xE5\xBC\xA0\xE4\xB8\x89", "", "", "", "", "", "L", velmora::crypto::HASH_ALGO_SHA1_RSA),
         {{NID_commonName, "\xE5\xBC\xA0\xE4\xB8\x89"}, {NID_localityName, "L"}}},
    };
    // cases is iterated by reference because SetDelegate changes the stored Csr.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareKey key(RsaKey(0));
        c.csr.SetDelegate(&key);
        std::string der = c.csr.GenCsr();
        ASSERT_FALSE(der.empty());
        X509_REQ* req = ParseReq(der);
        ASSERT_NE(nullptr, req);
        EXPECT_EQ(1, X509_REQ_verify(req, X509_REQ_get0_pubkey(req)));
        EXPECT_EQ(0, X509_REQ_get_version(req));
        EXPECT_EQ(c.subject, Subject(req));
        EXPECT_EQ(PubkeyDer(RsaKey(0).get()), PubkeyDer(X509_REQ_get0_pubkey(req)));
        // CertificationRequestInfo: version, subject, key; no [0] attributes.
        std::vector<size_t> info = Children(der, Children(der, 0)[0]);
        ASSERT_EQ(3u, info.size());
        EXPECT_EQ(0x02, der[info[0]]);
        X509_REQ_free(req);
    }
}

TEST(Csr, SignatureAlgorithmBySelector)
{
    // Each selector is cast to hash_algo_t. Every one causes exactly one signature. For every
    // selector except 3, the request must name sha1WithRSAEncryption with NULL parameters, which
    // matches the SHA-1 the key signs with.
    for (int selector : {1, 2, 3, 4, 5, 6, 7, 9}) {
        SCOPED_TRACE(selector);
        SoftwareKey key(RsaKey(0));
        Csr csr("cn", "", "", "", "", "", "", static_cast<hash_algo_t>(selector));
        csr.SetDelegate(&key);
        std::string der = csr.GenCsr();
        EXPECT_EQ(1, key.signatures);
        if (selector == 3) {
            // md5WithRSAEncryption is named, the key signed with SHA-1: the
            // request does not verify and is not handed out.
            EXPECT_EQ("", der);
            continue;
        }
        X509_REQ* req = ParseReq(der);
        ASSERT_NE(nullptr, req);
        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* alg = nullptr;
        X509_REQ_get0_signature(req, &sig, &alg);
        const ASN1_OBJECT* oid = nullptr;
        int ptype = V_ASN1_UNDEF;
        X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
        EXPECT_EQ(NID_sha1WithRSAEncryption, OBJ_obj2nid(oid));
        EXPECT_EQ(V_ASN1_NULL, ptype);
        X509_REQ_free(req);
    }
}

// The signature BIT STRING always says "no unused bits", also when the
// signature's last byte ends in zero bits (where OpenSSL would count them).
TEST(Csr, SignatureBitStringHasNoUnusedBits)
{
    // The common name changes with i because PKCS#1 v1.5 signatures are deterministic. The same
    // text would always end in the same byte. The loop stops once three signatures end in an even
    // byte.
    int evenEndings = 0;
    for (int i = 0; i < 32 && evenEndings < 3; ++i) {
        SoftwareKey key(RsaKey(0));
        Csr csr("name " + std::to_string(i), "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
        csr.SetDelegate(&key);
        std::string der = csr.GenCsr();
        ASSERT_FALSE(der.empty());
        std::vector<size_t> top = Children(der, 0);
        ASSERT_EQ(3u, top.size());
        size_t bits = top[2];
        ASSERT_EQ(0x03, der[bits]);
        // Skips the tag, the length byte and any long-form length bytes to reach the first content
        // byte, which counts the unused bits. For example, 03 82 01 01 puts it at bits + 4.
        size_t content = bits + 2 + ((static_cast<unsigned char>(der[bits + 1]) & 0x80) ? (der[bits + 1] & 0x7F) : 0);
        EXPECT_EQ(0, der[content]);
        // An even last byte ends in at least one zero bit.
        if ((der.back() & 1) == 0)
            ++evenEndings;
    }
    EXPECT_EQ(3, evenEndings);
}

TEST(Csr, FailuresGiveAnEmptyRequest)
{
    // Each case spoils the key or the subject, and GenCsr must answer with an empty string.
    struct Case {
        const char* name;
        std::function<void(SoftwareKey&)> spoil;
        std::string country;
    } cases[] = {
        {"no public key", [](SoftwareKey& k) { k.giveKey = false; }, "CN"},
        {"no signature", [](SoftwareKey& k) { k.failSignature = true; }, "CN"},
        {"signed by another key", [](SoftwareKey& k) { k.signWith = RsaKey(1); }, "CN"},
        // countryName holds two letters: a request without its country would
        // not be the request asked for.
        {"country of three letters", [](SoftwareKey&) {}, "CHN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareKey key(RsaKey(0));
        c.spoil(key);
        Csr csr("cn", "o", "", c.country, "", "", "", velmora::crypto::HASH_ALGO_SHA256_RSA);
        csr.SetDelegate(&key);
        EXPECT_EQ("", csr.GenCsr());
    }
    // With no delegate set, there is neither a key nor a signer, and GenCsr still gives an empty
    // request.
    Csr alone("cn", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
    EXPECT_EQ("", alone.GenCsr());
}

// ---- on the token ----

// A SoftHSM2 token and a session on it through the layer.
class TokenRequest : public testing::Test {
protected:
    // Every test starts with the SoftHSM2 token's first slot and a session on it, and is not
    // logged in.
    void SetUp() override
    {
        ASSERT_TRUE(hsm.ok);
        slot.reset(hsm.FirstSlot());
        ASSERT_TRUE(slot);
        p11::Session* s = nullptr;
        ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
        session.reset(s);
    }

    // Logs in as the normal user. SoftHSM2 needs this before it makes or uses private keys.
    void Login()
    {
        std::string pin = kUserPin;
        ASSERT_EQ(CKR_OK, session->Login(CKU_USER, reinterpret_cast<unsigned char*>(&pin[0]),
                                         static_cast<CK_ULONG>(pin.size())));
    }

    // A certificate for the request's key, issued by a CA key of the test.
    std::string Issue(const std::string& requestDer, const std::string& cn)
    {
        X509_REQ* req = ParseReq(requestDer);
        EXPECT_NE(nullptr, req);
        if (req == nullptr)
            return std::string();
        // The certificate carries the request's public key and is signed by RsaKey(1), which plays
        // the CA.
        std::string der = MakeCert(cn, X509_REQ_get0_pubkey(req), RsaKey(1).get(), 7);
        X509_REQ_free(req);
        return der;
    }

    // Counts the objects of one class that this session can see.
    size_t Count(CK_OBJECT_CLASS klass) { return FindAll(hsm.f, session->GetHandle(), klass).size(); }

    SoftHsm hsm;
    std::unique_ptr<p11::Slot> slot;
    std::unique_ptr<p11::Session> session;
};

// Checks that an id or subject is exactly 32 upper-case letters A to Z.
bool UpperLetters(const std::string& s)
{
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (c < 'A' || c > 'Z')
            return false;
    return true;
}

TEST_F(TokenRequest, WithoutLoginTheModuleDecides)
{
    // SoftHSM2 makes private keys private objects, which need a login.
    Csr csr("no login", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
    std::string der = "untouched";
    // The module's CKR_USER_NOT_LOGGED_IN is passed back unchanged, and the output string is not
    // written.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, slot->GenCsr(csr, *session, der, 2048));
    EXPECT_EQ("untouched", der);
}

TEST_F(TokenRequest, RequestForANewKeyPairVerifiesWithOpenssl)
{
    Login();
    Csr csr("Li Si", "Lockfern", "Tokens", "CN", "ls@example.com", "", "", velmora::crypto::HASH_ALGO_SHA256_RSA);
    std::string der;
    ASSERT_EQ(CKR_OK, slot->GenCsr(csr, *session, der, 2048));
    EXPECT_TRUE(OpensslCliVerifies(hsm.dir, der));
    // One changed byte, in the signature or in what it signs, and the
    // command says so.
    for (size_t at : {der.size() - 1, der.size() / 4}) {
        std::string changed = der;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(OpensslCliVerifies(hsm.dir, changed)) << "byte " << at;
    }
    X509_REQ* req = ParseReq(der);
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(1, X509_REQ_verify(req, X509_REQ_get0_pubkey(req)));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req)));
    std::vector<std::pair<int, std::string>> subject = {{NID_commonName, "Li Si"},
                                                        {NID_countryName, "CN"},
                                                        {NID_organizationName, "Lockfern"},
                                                        {NID_organizationalUnitName, "Tokens"},
                                                        {NID_pkcs9_emailAddress, "ls@example.com"}};
    EXPECT_EQ(subject, Subject(req));

    // The key pair is on the token: token objects with the same 32-letter
    // CKA_ID and CKA_SUBJECT, the public one holding the request's key.
    std::vector<CK_OBJECT_HANDLE> pubs = FindAll(hsm.f, session->GetHandle(), CKO_PUBLIC_KEY);
    std::vector<CK_OBJECT_HANDLE> privs = FindAll(hsm.f, session->GetHandle(), CKO_PRIVATE_KEY);
    ASSERT_EQ(1u, pubs.size());
    ASSERT_EQ(1u, privs.size());
    p11::Key pub(&hsm.dll, session.get(), pubs[0], 0);
    EVP_PKEY* k = pub.GetEvpKey();
    EXPECT_EQ(PubkeyDer(X509_REQ_get0_pubkey(req)), PubkeyDer(k));
    EVP_PKEY_free(k);
    X509_REQ_free(req);
    std::string id = ReadAttr(hsm.f, session->GetHandle(), pubs[0], CKA_ID);
    std::string subj = ReadAttr(hsm.f, session->GetHandle(), pubs[0], CKA_SUBJECT);
    EXPECT_TRUE(UpperLetters(id)) << id;
    EXPECT_TRUE(UpperLetters(subj)) << subj;
    EXPECT_NE(id, subj);
    EXPECT_EQ(id, ReadAttr(hsm.f, session->GetHandle(), privs[0], CKA_ID));
    EXPECT_EQ(subj, ReadAttr(hsm.f, session->GetHandle(), privs[0], CKA_SUBJECT));
    // CKA_TOKEN is a single CK_TRUE byte on both objects, so they persist on the token rather than
    // in the session.
    for (CK_OBJECT_HANDLE h : {pubs[0], privs[0]})
        EXPECT_EQ(std::string(1, CK_TRUE), ReadAttr(hsm.f, session->GetHandle(), h, CKA_TOKEN));
}

TEST_F(TokenRequest, KeyPairIdsDoNotRepeatAcrossRuns)
{
    // Each run of the service starts the C library's generator from the same
    // seed; ids drawn from it would repeat the last run's key pair's.
    Login();
    for (int run = 0; run < 2; ++run) {
        // Resets the C library's generator before each run. The ids must still differ, so the
        // letters cannot come from rand(). The KeyLabels test shows they come from OpenSSL's
        // generator.
        srand(1);
        Csr csr("again", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA256_RSA);
        std::string der;
        ASSERT_EQ(CKR_OK, slot->GenCsr(csr, *session, der, 1024));
    }
    std::vector<CK_OBJECT_HANDLE> pubs = FindAll(hsm.f, session->GetHandle(), CKO_PUBLIC_KEY);
    ASSERT_EQ(2u, pubs.size());
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        ids[i] = ReadAttr(hsm.f, session->GetHandle(), pubs[i], CKA_ID);
        EXPECT_TRUE(UpperLetters(ids[i])) << ids[i];
    }
    EXPECT_NE(ids[0], ids[1]);
}

// Sources of random bytes in place of OpenSSL's own while the object lives.
class ScopedRandom {
public:
    // Saves the current method and installs one that has only bytes and status. The destructor
    // puts the saved method back, and copying is deleted so that restore happens exactly once.
    explicit ScopedRandom(int (*bytes)(unsigned char*, int)) : saved_(RAND_get_rand_method())
    {
        method_.bytes = bytes;
        method_.status = [] { return 1; };
        RAND_set_rand_method(&method_);
    }
    ~ScopedRandom() { RAND_set_rand_method(saved_); }
    ScopedRandom(const ScopedRandom&) = delete;
    ScopedRandom& operator=(const ScopedRandom&) = delete;

    // Returning 0 is the RAND_METHOD way of reporting failure.
    static int Fails(unsigned char*, int) { return 0; }
    // Bytes a fair draw of letters never keeps.
    static int AllHigh(unsigned char* buf, int num)
    {
        std::memset(buf, 0xFF, static_cast<size_t>(num));
        return 1;
    }

private:
    const RAND_METHOD* saved_;
    RAND_METHOD method_ = {};
};

TEST(KeyLabels, WithoutRandomLettersNoKeyPairIsAskedFor)
{
    // The SM2 module answers CKR_MECHANISM_INVALID to every key generation
    // it is asked for.
    Sm2Token t;
    ASSERT_TRUE(t.Start());
    std::unique_ptr<p11::Slot> slot(t.FirstSlot());
    ASSERT_TRUE(slot);
    p11::Session* s = nullptr;
    ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
    std::unique_ptr<p11::Session> session(s);

    // Runs the same three calls under a failing source and under one that never yields usable
    // letters.
    for (auto source : {&ScopedRandom::Fails, &ScopedRandom::AllHigh}) {
        unsigned char buf[32];
        p11::Key key(&t.dll, session.get(), 0, 0);
        Csr csr("no letters", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
        std::string der = "untouched";
        bool drawn = true;
        CK_RV made = CKR_OK;
        CK_RV requested = CKR_OK;
        testing::internal::CaptureStdout();
        {
            ScopedRandom random(source);
            drawn = key.GenRand(buf, sizeof buf);
            made = key.GenKeyPair(1024);
            requested = slot->GenCsr(csr, *session, der, 1024);
        }
        // The three lines are one from each call. GenRand, GenKeyPair and GenCsr each try to draw
        // letters and stop there with CKR_GENERAL_ERROR. They never reach the module's
        // CKR_MECHANISM_INVALID.
        EXPECT_EQ("GenRand: the random generator failed\n"
                  "GenRand: the random generator failed\n"
                  "GenRand: the random generator failed\n",
                  testing::internal::GetCapturedStdout());
        EXPECT_FALSE(drawn);
        EXPECT_EQ(CKR_GENERAL_ERROR, made);
        EXPECT_EQ(CKR_GENERAL_ERROR, requested);
        EXPECT_EQ("untouched", der);
    }

    // OpenSSL's generator again: letters, and the module is asked.
    unsigned char buf[32];
    p11::Key key(&t.dll, session.get(), 0, 0);
    ASSERT_TRUE(key.GenRand(buf, sizeof buf));
    EXPECT_TRUE(UpperLetters(std::string(reinterpret_cast<char*>(buf), sizeof buf)));
    // With the generator back, the module is asked and gives its own answer. This shows the
    // earlier errors came from the letters alone.
    EXPECT_EQ(CKR_MECHANISM_INVALID, key.GenKeyPair(1024));
}

TEST_F(TokenRequest, GeneratedPrivateKeyIsSensitive)
{
    Login();
    p11::Key key(&hsm.dll, session.get(), 0, 0);
    ASSERT_EQ(CKR_OK, key.GenKeyPair(1024));
    ASSERT_NE(0u, key.GetPublicKey());
    ASSERT_NE(0u, key.GetPrivateKey());
    CK_SESSION_HANDLE s = session->GetHandle();
    EXPECT_EQ(std::string(1, CK_TRUE), ReadAttr(hsm.f, s, key.GetPrivateKey(), CKA_SENSITIVE));
    CK_RV rv = CKR_OK;
    // The private exponent cannot be read back. The module refuses with CKR_ATTRIBUTE_SENSITIVE.
    ReadAttr(hsm.f, s, key.GetPrivateKey(), CKA_PRIVATE_EXPONENT, &rv);
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);
    // The public exponent is 65537, stored as the big-endian bytes 01 00 01.
    EXPECT_EQ(std::string("\x01\x00\x01", 3), ReadAttr(hsm.f, s, key.GetPublicKey(), CKA_PUBLIC_EXPONENT));

    // The "?" values show that GetSubjectAndId overwrote both strings.
    std::string id = "?", subject = "?";
    ASSERT_EQ(CKR_OK, key.GetSubjectAndId(id, subject));
    EXPECT_EQ(ReadAttr(hsm.f, s, key.GetPublicKey(), CKA_ID), id);
    EXPECT_EQ(ReadAttr(hsm.f, s, key.GetPublicKey(), CKA_SUBJECT), subject);

    // Each key pair gets letters of its own.
    p11::Key second(&hsm.dll, session.get(), 0, 0);
    ASSERT_EQ(CKR_OK, second.GenKeyPair(1024));
    std::string id2, subject2;
    ASSERT_EQ(CKR_OK, second.GetSubjectAndId(id2, subject2));
    EXPECT_NE(id, id2);
}

TEST_F(TokenRequest, RequestThatCannotBeBuiltFailsAndLeavesTheKeyPair)
{
    Login();
    // Selector 3 names MD5 while the token key signs with SHA-1.
    Csr csr("md5", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_MD5_RSA);
    std::string der = "untouched";
    EXPECT_EQ(CKR_FUNCTION_FAILED, slot->GenCsr(csr, *session, der, 1024));
    EXPECT_EQ("untouched", der);
    // The failed request does not remove the key pair that was generated for it.
    EXPECT_EQ(1u, Count(CKO_PRIVATE_KEY));
}

TEST_F(TokenRequest, IssuedCertificateIsInstalledWithTheKeysIdAndSubjectAndListed)
{
    Login();
    Csr csr("Wang Wu", "", "", "", "", "", "", velmora::crypto::HASH_ALGO_SHA1_RSA);
    std::string request;
    ASSERT_EQ(CKR_OK, slot->GenCsr(csr, *session, request, 2048));
    std::string cert = Issue(request, "Wang Wu");
    ASSERT_EQ(CKR_OK, slot->InstallCert(*session, cert));

    std::vector<CK_OBJECT_HANDLE> pubs = FindAll(hsm.f, session->GetHandle(), CKO_PUBLIC_KEY);
    ASSERT_EQ(1u, pubs.size());
    std::string keyId = ReadAttr(hsm.f, session->GetHandle(), pubs[0], CKA_ID);
    std::string keySubject = ReadAttr(hsm.f, session->GetHandle(), pubs[0], CKA_SUBJECT);

    std::vector<p11::Cert*> certs;
    ASSERT_EQ(CKR_OK, session->GetAllCert(certs));
    ASSERT_EQ(1u, certs.size());
    std::string id, subject, value;
    ASSERT_EQ(CKR_OK, certs[0]->GetAttribute(id, subject, value));
    EXPECT_EQ(cert, value);
    EXPECT_EQ(keyId, id);
    EXPECT_EQ(keySubject, subject);  // the key's, not the certificate's name
    std::vector<CK_OBJECT_HANDLE> objs = FindAll(hsm.f, session->GetHandle(), CKO_CERTIFICATE);
    ASSERT_EQ(1u, objs.size());
    // The certificate object is stored with this fixed label.
    EXPECT_EQ(std::string("V mbskhqsawxy qcwrbm"), ReadAttr(hsm.f, session->GetHandle(), objs[0], CKA_LABEL));
    // CKA_CERTIFICATE_TYPE comes back as the raw bytes of a CK_CERTIFICATE_TYPE in host layout.
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&type), sizeof type),
              ReadAttr(hsm.f, session->GetHandle(), objs[0], CKA_CERTIFICATE_TYPE));

    // The installed certificate signs with the key generated for it.
    std::string sig;
    ASSERT_EQ(CKR_OK, certs[0]->Sign("signed after install", sig, 0x250));
    // The signature must verify as SHA-256 with RSA against the installed certificate's key.
    EXPECT_TRUE(VerifyRsa(cert, EVP_sha256(), "signed after install", sig));
    // Frees the certificate objects that GetAllCert handed out.
    DeleteAll(certs);

    // Installing it again stores a second object.
    ASSERT_EQ(CKR_OK, slot->InstallCert(*session, cert));
    EXPECT_EQ(2u, Count(CKO_CERTIFICATE));
}

TEST_F(TokenRequest, CertificateWithoutAPublicKeyObjectIsNotInstalled)
{
    // The token holds only the public key of RsaKey(0), with id "a". No certificate below matches
    // it.
    hsm.CreatePublicRsa(RsaKey(0).get(), "a");
    Pkey sm2 = Sm2Key();
    const std::string noKey = "PKCS#11 import: the token holds no key for this certificate\n";
    struct Case {
        const char* name;
        std::string der;
        std::string trace;
    } cases[] = {
        {"another RSA key", MakeCert("b", RsaKey(1).get()), noKey},
        {"SM2 key (its public key is not read)", MakeCert("sm2", sm2.get()),
         "PKCS#11 import: the token holds no key for this certificate (SM2 keys are not matched)\n"},
        {"no certificate", "junk", "PKCS#11 import: no public key can be read from the certificate\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const CK_RV rv = slot->InstallCert(*session, c.der);
        // Each refusal prints exactly one line, and no certificate object is left behind.
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CKR_FUNCTION_FAILED, rv);
        EXPECT_EQ(c.trace, traced);
        EXPECT_EQ(0u, Count(CKO_CERTIFICATE));
    }
}

TEST_F(TokenRequest, TwoPublicKeyObjectsOfOneKeyTheLastFoundWins)
{
    Pkey a = RsaKey(0);
    hsm.CreatePublicRsa(a.get(), "first");
    hsm.CreatePublicRsa(a.get(), "second");
    hsm.CreatePublicRsa(RsaKey(1).get(), "stranger");
    std::string last;
    // Finds which of the two matching key objects comes last in FindAll's order, skipping the one
    // for the other key.
    for (CK_OBJECT_HANDLE h : FindAll(hsm.f, session->GetHandle(), CKO_PUBLIC_KEY)) {
        std::string id = ReadAttr(hsm.f, session->GetHandle(), h, CKA_ID);
        if (id != "stranger")
            last = id;
    }
    std::string cert = MakeCert("a", a.get());
    ASSERT_EQ(CKR_OK, slot->InstallCert(*session, cert));
    std::vector<CK_OBJECT_HANDLE> objs = FindAll(hsm.f, session->GetHandle(), CKO_CERTIFICATE);
    ASSERT_EQ(1u, objs.size());
    EXPECT_EQ(last, ReadAttr(hsm.f, session->GetHandle(), objs[0], CKA_ID));
    // The certificate object takes its subject from that key object, which holds "subject of "
    // followed by its id.
    EXPECT_EQ("subject of " + last, ReadAttr(hsm.f, session->GetHandle(), objs[0], CKA_SUBJECT));
}

}  // namespace
