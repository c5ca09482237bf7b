// The SM object identifiers and the translation between the system's fixed
// ids and OpenSSL's numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/bio.h>

#include "fp7.h"
#include "sm_test_util.h"

using namespace smtest;

namespace {

// Returns the dotted numeric form (no_name set to 1), or an empty string for a null object or when
// conversion fails.
std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[128];
    if (obj == nullptr || OBJ_obj2txt(buf, sizeof(buf), obj, 1) <= 0)
        return "";
    return buf;
}

// One SM object: its fixed id, its long and short names, its dotted OID, and the global that
// initsm2internalnid fills with OpenSSL's number for it.
struct SmObject {
    int id;
    const char* ln;
    const char* sn;
    const char* oid;
    int* var;
};

// SecondInitCreatesNothing reads exactly the first twelve entries by index, so the table's length
// and order matter there.
const SmObject kObjects[] = {
    {958, "sm2", "SM2", "1.2.156.10197.1.301", &internalsm2oid},
    {959, "sm3", "SM3", "1.2.156.10197.1.401", &internalsm3oid},
    {960, "sm4", "SM4", "1.2.156.10197.1.104", &internalsm4oid},
    {961, "sm2p7data", "SM2P7DATA", "1.2.156.10197.6.1.4.2.1", &internalsm2dataoid},
    {962, "sm2p7signed", "SM2P7SIGNED", "1.2.156.10197.6.1.4.2.2", &internalsm2signedoid},
    {963, "sm2p7envdata", "SM2P7ENVDATA", "1.2.156.10197.6.1.4.2.3", &internalsm2envoid},
    {964, "sm2p7signenvdata", "SM2P7SIGNENVDATA", "1.2.156.10197.6.1.4.2.4", &internalsm2signenvoid},
    {965, "sm2p7digest", "SM2P7DIGEST", "1.2.156.10197.6.1.4.2.5", &internalsm2digestoid},
    {966, "sm2p7encrypted", "SM2P7ENCRYPTED", "1.2.156.10197.6.1.4.2.6", &internalsm2encoid},
    {967, "sm2-1", "SM2-1", "1.2.156.10197.1.301.1", &internalsm2_1oid},
    {968, "sm2sm3", "SM2SM3", "1.2.156.10197.1.301.3", &internalsm2sm3},
    {969, "sm2sm3sign", "SM2SM3SIGN", "1.2.156.10197.1.501", &internalsm2sm3sign},
};

class SmObjects : public ::testing::Test {
protected:
    // Every test runs initsm2internalnid again, which is what SecondInitCreatesNothing relies on
    // to show that a repeated call adds nothing.
    void SetUp() override { initsm2internalnid(); }
};

}  // namespace

TEST_F(SmObjects, EveryObjectThroughTheLayer)
{
    for (const auto& o : kObjects) {
        SCOPED_TRACE(o.sn);
        int nid = *o.var;
        ASSERT_GT(nid, 0);
        // the fixed id is never OpenSSL's number for the object
        EXPECT_NE(nid, o.id);
        EXPECT_EQ(OBJ_txt2nid(o.oid), nid);

        ASN1_OBJECT* obj = SM2_OBJ_nid2obj(o.id);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(OidText(obj), o.oid);
        EXPECT_EQ(OBJ_obj2nid(obj), nid);

        EXPECT_EQ(SM2_OBJ_id2nid(o.id), nid);
        EXPECT_EQ(SM2_OBJ_nid2id(nid), o.id);
        // translateinternalnid maps only ids up to 967 back to a fixed id. For 968 and 969 it
        // gives -1, while SM2_OBJ_nid2id still maps them.
        EXPECT_EQ(translateinternalnid(nid), o.id <= 967 ? o.id : -1);
        EXPECT_STREQ(SM2_OBJ_nid2sn(o.id), o.sn);
        EXPECT_STREQ(SM2_OBJ_nid2ln(o.id), o.ln);
        EXPECT_STREQ(SM2_OBJ_id2oid(o.id), o.oid);
    }
}

// Where OpenSSL knows the OID it keeps its own object (and its own names);
// the others are created under the system's names.
TEST_F(SmObjects, OpensslsOwnObjectsAreReused)
{
    EXPECT_EQ(internalsm2oid, NID_sm2);
    EXPECT_EQ(internalsm3oid, NID_sm3);
    EXPECT_EQ(internalsm2sm3sign, NID_SM2_with_SM3);
    EXPECT_STREQ(OBJ_nid2sn(internalsm2sm3sign), "SM2-SM3");
    EXPECT_STREQ(SM2_OBJ_nid2sn(SM_ID_SM2SM3SIGN), "SM2SM3SIGN");

    EXPECT_STREQ(OBJ_nid2sn(internalsm2signedoid), "SM2P7SIGNED");
    EXPECT_STREQ(OBJ_nid2ln(internalsm2signedoid), "sm2p7signed");
    EXPECT_STREQ(OBJ_nid2sn(internalsm4oid), "SM4");
    EXPECT_STREQ(OBJ_nid2ln(internalsm2_1oid), "sm2-1");
}

TEST_F(SmObjects, SecondInitCreatesNothing)
{
    int before[12];
    for (int i = 0; i < 12; i++)
        before[i] = *kObjects[i].var;
    // OBJ_new_nid(0) reports the next free number without reserving one, so an unchanged value
    // after the second init shows that no object was created.
    int next = OBJ_new_nid(0);
    initsm2internalnid();
    EXPECT_EQ(OBJ_new_nid(0), next);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(*kObjects[i].var, before[i]);
}

// OpenSSL's own objects under 958..969 and numbers outside the table are
// never taken for SM objects.
TEST_F(SmObjects, TranslationEdges)
{
    // Each case is a number that is not OpenSSL's number for any SM object, so both translations
    // must reject it.
    struct Case {
        int nid;
        int expect;
    } cases[] = {
        {962, -1},                  // OpenSSL's camellia-128-ccm
        {958, -1},                  // OpenSSL's aes-128-ocb
        {968, -1},
        {1, -1},
        {0, -1},
        {-1, -1},
        {NID_sha256, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translateinternalnid(c.nid), c.expect) << c.nid;
        EXPECT_EQ(SM2_OBJ_nid2id(c.nid), c.expect) << c.nid;
    }
    EXPECT_EQ(translateinternalnid(internalsm2signedoid), SM_ID_SM2P7SIGNED);
    // The two signing objects are absent from translateinternalnid's range even though the layer
    // knows them.
    EXPECT_EQ(translateinternalnid(internalsm2sm3), -1);
    EXPECT_EQ(translateinternalnid(internalsm2sm3sign), -1);
}

TEST_F(SmObjects, OtherNumbersStayOpensslsLookup)
{
    EXPECT_EQ(SM2_OBJ_nid2obj(NID_sha256), OBJ_nid2obj(NID_sha256));
    EXPECT_EQ(SM2_OBJ_nid2obj(957), OBJ_nid2obj(957));
    // An unknown number leaves an error on OpenSSL's queue, and the clear keeps it from reaching
    // later checks.
    EXPECT_EQ(SM2_OBJ_nid2obj(99999), nullptr);
    ERR_clear_error();
    EXPECT_EQ(SM2_OBJ_id2nid(NID_sha1), NID_sha1);
    EXPECT_STREQ(SM2_OBJ_nid2sn(NID_sha256), "SHA256");
    EXPECT_STREQ(SM2_OBJ_nid2ln(NID_sha256), "sha256");
    // id2oid answers only for fixed ids in the table; any other number gets null.
    EXPECT_EQ(SM2_OBJ_id2oid(NID_sha256), nullptr);

    // 968 and 969 name their own objects, never another SM object
    EXPECT_EQ(OidText(SM2_OBJ_nid2obj(969)), "1.2.156.10197.1.501");
    EXPECT_EQ(OidText(SM2_OBJ_nid2obj(968)), "1.2.156.10197.1.301.3");
    EXPECT_EQ(OidText(OBJ_nid2obj(962)), "0.3.4401.5.3.1.9.7");  // OpenSSL's camellia-128-ccm, untouched
}

// ---------------------------------------------------------------------------
// SM2 PKCS#7 ASN.1 types

namespace {

// Binds an OpenSSL free function as a type parameter, so each unique_ptr alias frees with the
// matching function and carries no function-pointer state.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using P7Ptr = std::unique_ptr<SM2_P7, Deleter<SM2_P7, SM2_P7_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Hex of the DER encoding, or an empty string when encoding fails; MessageWithoutContent uses that
// empty result to detect a refused encoding.
std::string P7Der(const SM2_P7* p7)
{
    unsigned char* buf = nullptr;
    int n = i2d_SM2_P7(p7, &buf);
    if (n <= 0)
        return "";
    std::string hex = ToHex(buf, n);
    OPENSSL_free(buf);
    return hex;
}

// d2i advances p over what it read. The result is null when decoding fails.
P7Ptr P7FromHex(const std::string& hex)
{
    Bytes der = FromHex(hex);
    const unsigned char* p = der.data();
    return P7Ptr(d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

// The memory BIO's data is not NUL-terminated, so its length is passed explicitly, and the text is
// copied before the BIO is freed.
std::string P7Print(const SM2_P7* p7)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (SM2_P7_print_ctx(bio.get(), p7, 0, nullptr) != 1)
        return "";
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

// DER of the OID of a fixed id (tag, length, bytes).
std::string OidDer(int id)
{
    // The encoding includes tag and length, so the result can be placed directly inside another
    // Tlv's contents.
    unsigned char* buf = nullptr;
    int n = i2d_ASN1_OBJECT(SM2_OBJ_nid2obj(id), &buf);
    std::string hex = ToHex(buf, n);
    OPENSSL_free(buf);
    return hex;
}

std::string Tlv(const std::string& tagHex, const std::string& contentHex)
{
    size_t len = contentHex.size() / 2;
    Bytes lenBytes;
    // Picks the DER length form from the content size. For example, 200 bytes gives 81 c8 and 300
    // bytes gives 82 01 2c.
    if (len < 128) {
        lenBytes.push_back(static_cast<unsigned char>(len));
    } else if (len < 256) {
        lenBytes = {0x81, static_cast<unsigned char>(len)};
    } else {
        lenBytes = {0x82, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    }
    return tagHex + ToHex(lenBytes) + contentHex;
}

SM2_P7* NewDataP7(const std::string& text)
{
    // The caller owns the returned message. Its type object comes from the layer's own lookup.
    SM2_P7* p7 = SM2_P7_new();
    p7->type = SM2_OBJ_nid2obj(SM_ID_SM2P7DATA);
    p7->d.data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
    return p7;
}

// A signed message around the data "hello", no certificates, CRLs or signers.
SM2_P7* NewSignedP7()
{
    SM2_P7* p7 = SM2_P7_new();
    p7->type = SM2_OBJ_nid2obj(SM_ID_SM2P7SIGNED);
    // SM2_SIGNED_new already made an inner contents, which is freed before the data message
    // replaces it.
    p7->d.sign = SM2_SIGNED_new();
    ASN1_INTEGER_set(p7->d.sign->version, 1);
    SM2_P7_free(p7->d.sign->contents);
    p7->d.sign->contents = NewDataP7("hello");
    return p7;
}

SM2_ENC_CONTENT* NewEncContent()
{
    SM2_ENC_CONTENT* ec = SM2_ENC_CONTENT_new();
    // The default content type and encrypted data made by the constructor are replaced. The
    // algorithm is SM4 with a NULL parameter, and the data is 16 fixed bytes.
    ASN1_OBJECT_free(ec->content_type);
    ec->content_type = SM2_OBJ_nid2obj(SM_ID_SM2P7DATA);
    X509_ALGOR_set0(ec->algorithm, SM2_OBJ_nid2obj(SM_ID_SM4), V_ASN1_NULL, nullptr);
    ec->enc_data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ec->enc_data, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
    return ec;
}

// A message of each content type, with a distinct version number.
SM2_P7* NewP7OfType(int id)
{
    SM2_P7* p7 = nullptr;
    // Data and signed messages return early with their own type set. The other four get their type
    // after the switch, and an id outside the six returns null.
    switch (id) {
    case SM_ID_SM2P7DATA:
        return NewDataP7("plain");
    case SM_ID_SM2P7SIGNED:
        return NewSignedP7();
    case SM_ID_SM2P7ENVDATA:
        p7 = SM2_P7_new();
        p7->d.enveloped = SM2_ENVELOPE_new();
        ASN1_INTEGER_set(p7->d.enveloped->version, 2);
        SM2_ENC_CONTENT_free(p7->d.enveloped->enc_data);
        p7->d.enveloped->enc_data = NewEncContent();
        break;
    case SM_ID_SM2P7SIGNENVDATA:
        p7 = SM2_P7_new();
        p7->d.signed_and_enveloped = SM2_SIGN_ENVELOPE_new();
        ASN1_INTEGER_set(p7->d.signed_and_enveloped->version, 3);
        SM2_ENC_CONTENT_free(p7->d.signed_and_enveloped->enc_data);
        p7->d.signed_and_enveloped->enc_data = NewEncContent();
        break;
    case SM_ID_SM2P7DIGEST:
        p7 = SM2_P7_new();
        p7->d.digest = SM2_DIGEST_new();
        ASN1_INTEGER_set(p7->d.digest->version, 4);
        X509_ALGOR_set0(p7->d.digest->md, SM2_OBJ_nid2obj(SM_ID_SM3), V_ASN1_NULL, nullptr);
        SM2_P7_free(p7->d.digest->contents);
        p7->d.digest->contents = NewDataP7("digested");
        ASN1_OCTET_STRING_set(p7->d.digest->digest, reinterpret_cast<const unsigned char*>("12345678"), 8);
        break;
    case SM_ID_SM2P7ENCRYPTED:
        p7 = SM2_P7_new();
        p7->d.encrypted = SM2_ENCRYPT_new();
        ASN1_INTEGER_set(p7->d.encrypted->version, 5);
        SM2_ENC_CONTENT_free(p7->d.encrypted->enc_data);
        p7->d.encrypted->enc_data = NewEncContent();
        break;
    }
    if (p7 != nullptr)
        p7->type = SM2_OBJ_nid2obj(id);
    return p7;
}

PkeyPtr NewEcKey()
{
    // An EC key on P-256, used only to sign the test certificate and CRL.
    return PkeyPtr(EVP_EC_gen("P-256"));
}

X509Ptr NewCert(EVP_PKEY* key)
{
    X509Ptr cert(X509_new());
    // Version value 2 is X.509 v3. The certificate is self-signed and valid for one hour from now.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sm test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

CrlPtr NewCrl(EVP_PKEY* key, X509* issuer)
{
    CrlPtr crl(X509_CRL_new());
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    // The CRL has only an issuer and a last update time, with no revoked entries, and is signed
    // with the given key.
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, 0, 0, 0);
    X509_CRL_set1_lastUpdate(crl.get(), t);
    ASN1_TIME_free(t);
    X509_CRL_sign(crl.get(), key, EVP_sha256());
    return crl;
}

}  // namespace

TEST_F(SmObjects, SignedMessageEncodesItsContentAsSignedData)
{
    P7Ptr p7(NewSignedP7());
    // The expected bytes are built by hand: the data type with [0] around an octet string of
    // "hello", then the signed data of version 1, an empty SET, that inner message, and a second
    // empty SET.
    std::string inner = Tlv("30", OidDer(961) + Tlv("a0", Tlv("04", "68656c6c6f")));
    std::string signedData = Tlv("30", "020101" "3100" + inner + "3100");
    std::string expect = Tlv("30", OidDer(962) + Tlv("a0", signedData));
    // no certificates or CRLs: no [0] or [1] element
    EXPECT_EQ(P7Der(p7.get()), expect);
    // The expected DER of the signed-type OID, split across two literals.
    EXPECT_EQ(OidDer(962), "060a2a811ccf55060104020" "2");

    P7Ptr back = P7FromHex(expect);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(translateinternalnid(OBJ_obj2nid(back->type)), SM_ID_SM2P7SIGNED);
    ASSERT_NE(back->d.sign, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(back->d.sign->version), 1);
    EXPECT_EQ(back->d.sign->cert, nullptr);
    EXPECT_EQ(back->d.sign->crl, nullptr);
    ASSERT_NE(back->d.sign->contents, nullptr);
    const ASN1_OCTET_STRING* data = back->d.sign->contents->d.data;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
              "hello");
    // Decoding and re-encoding reproduce the exact bytes.
    EXPECT_EQ(P7Der(back.get()), expect);
}

TEST_F(SmObjects, CertificatesAndCrlsAreImplicitlyTagged)
{
    PkeyPtr key = NewEcKey();
    X509Ptr cert = NewCert(key.get());
    CrlPtr crl = NewCrl(key.get(), cert.get());
    ASSERT_NE(crl, nullptr);

    P7Ptr p7(NewSignedP7());
    std::string bare = P7Der(p7.get());
    p7->d.sign->cert = sk_X509_new_null();
    // The stacks are freed with the message, and the X509Ptr and CrlPtr also free their objects,
    // so each push takes its own reference.
    X509_up_ref(cert.get());
    sk_X509_push(p7->d.sign->cert, cert.get());
    p7->d.sign->crl = sk_X509_CRL_new_null();
    X509_CRL_up_ref(crl.get());
    sk_X509_CRL_push(p7->d.sign->crl, crl.get());

    unsigned char* certDer = nullptr;
    int certLen = i2d_X509(cert.get(), &certDer);
    unsigned char* crlDer = nullptr;
    int crlLen = i2d_X509_CRL(crl.get(), &crlDer);
    std::string certs = Tlv("a0", ToHex(certDer, certLen));
    std::string crls = Tlv("a1", ToHex(crlDer, crlLen));
    OPENSSL_free(certDer);
    OPENSSL_free(crlDer);

    std::string der = P7Der(p7.get());
    // Implicit tagging means the [0] and [1] tags stand in place of the SET tags, with
    // certificates first, then CRLs, directly before the empty signer SET.
    EXPECT_NE(der.find(certs + crls + "3100"), std::string::npos);
    // The message without certificates has no [0] with a two-byte length, so the match above can
    // only come from the added certificates.
    EXPECT_EQ(bare.find("a0820"), std::string::npos);

    P7Ptr back = P7FromHex(der);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->d.sign->cert, nullptr);
    EXPECT_EQ(sk_X509_num(back->d.sign->cert), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(back->d.sign->cert, 0), cert.get()), 0);
    EXPECT_EQ(sk_X509_CRL_num(back->d.sign->crl), 1);
    EXPECT_EQ(P7Der(back.get()), der);
}

// Each SM2 content type selects its own structure; printing names the
// selected member.
TEST_F(SmObjects, EachContentTypeSelectsItsStructure)
{
    struct Case {
        int id;
        const char* member;
    } cases[] = {
        {SM_ID_SM2P7DATA, "d.data"},
        {SM_ID_SM2P7SIGNED, "d.sign"},
        {SM_ID_SM2P7ENVDATA, "d.enveloped"},
        {SM_ID_SM2P7SIGNENVDATA, "d.signed_and_enveloped"},
        {SM_ID_SM2P7DIGEST, "d.digest"},
        {SM_ID_SM2P7ENCRYPTED, "d.encrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        P7Ptr p7(NewP7OfType(c.id));
        std::string der = P7Der(p7.get());
        ASSERT_FALSE(der.empty());
        // Hex offset 4 skips the outer tag and a one-byte length, which holds only while each
        // message here stays under 128 bytes.
        EXPECT_EQ(der.substr(4, OidDer(c.id).size()), OidDer(c.id));

        P7Ptr back = P7FromHex(der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(translateinternalnid(OBJ_obj2nid(back->type)), c.id);
        std::string printed = P7Print(back.get());
        EXPECT_NE(printed.find(std::string(c.member) + ":"), std::string::npos) << printed;
        // Decoding must select the structure for the type rather than fall back to the generic
        // member.
        EXPECT_EQ(printed.find("d.other"), std::string::npos);
        EXPECT_EQ(P7Der(back.get()), der);
    }
}

// Type objects that are not SM2 content types - OpenSSL's own objects that
// carry the numbers 962/963, OpenSSL's PKCS#7 signed type, an OID nobody
// knows - carry ANY and come back unchanged.
TEST_F(SmObjects, OtherTypesCarryAnyAndRoundTrip)
{
    // Created with no_name set, so OpenSSL assigns it no number and the object must be freed at
    // the end.
    ASN1_OBJECT* unknown = OBJ_txt2obj("1.2.3.4.5.6.7.8", 1);
    ASSERT_EQ(OBJ_obj2nid(unknown), NID_undef);
    struct Case {
        const char* what;
        ASN1_OBJECT* type;
    } cases[] = {
        {"OpenSSL's 962", OBJ_nid2obj(962)},
        {"OpenSSL's 963", OBJ_nid2obj(963)},
        {"pkcs7-signedData", OBJ_nid2obj(NID_pkcs7_signed)},
        {"sm2sm3sign", SM2_OBJ_nid2obj(SM_ID_SM2SM3SIGN)},
        {"unknown OID", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* typeDer = nullptr;
        int typeLen = i2d_ASN1_OBJECT(c.type, &typeDer);
        // A message of the given type whose [0] holds the INTEGER 5.
        std::string der = Tlv("30", ToHex(typeDer, typeLen) + Tlv("a0", "020105"));
        OPENSSL_free(typeDer);

        P7Ptr back = P7FromHex(der);
        ASSERT_NE(back, nullptr);
        ASSERT_NE(back->d.other, nullptr);
        EXPECT_EQ(back->d.other->type, V_ASN1_INTEGER);
        EXPECT_EQ(ASN1_INTEGER_get(back->d.other->value.integer), 5);
        EXPECT_NE(P7Print(back.get()).find("d.other"), std::string::npos);
        EXPECT_EQ(P7Der(back.get()), der);
    }
    ASN1_OBJECT_free(unknown);

    // the same INTEGER body under the SM2 signed type is not a SignedData
    std::string asSigned = Tlv("30", OidDer(962) + Tlv("a0", "020105"));
    // Under the SM2 signed type, the [0] body must decode as signed data, so a bare INTEGER fails
    // the whole message.
    EXPECT_EQ(P7FromHex(asSigned), nullptr);
    ERR_clear_error();
}

TEST_F(SmObjects, MessageWithoutContent)
{
    // type alone (a detached inner content) and a message with no type at all
    P7Ptr typeOnly = P7FromHex(Tlv("30", OidDer(961)));
    ASSERT_NE(typeOnly, nullptr);
    EXPECT_EQ(typeOnly->d.data, nullptr);
    EXPECT_EQ(P7Der(typeOnly.get()), Tlv("30", OidDer(961)));

    // no type and no content is the empty SEQUENCE, both ways
    P7Ptr empty(SM2_P7_new());
    EXPECT_EQ(P7Der(empty.get()), "3000");
    P7Ptr bare = P7FromHex("3000");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->type, nullptr);
    EXPECT_EQ(bare->d.ptr, nullptr);
    EXPECT_EQ(P7Der(bare.get()), "3000");
    // Printing a message with neither type nor content still produces output.
    EXPECT_NE(P7Print(bare.get()), "");
    P7Ptr copy(SM2_P7_dup(bare.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, nullptr);

    // content without a type is refused both ways, also as the inner
    // content of a signed message
    EXPECT_EQ(P7FromHex(Tlv("30", Tlv("a0", "020105"))), nullptr);
    EXPECT_EQ(P7FromHex(Tlv("30", Tlv("a0", "0400"))), nullptr);
    // A NULL content with no type cannot be encoded, so P7Der returns empty. Ownership then passes
    // to the outer message, whose encoding fails as well.
    ASN1_TYPE_set(empty->d.other = ASN1_TYPE_new(), V_ASN1_NULL, nullptr);
    EXPECT_EQ(P7Der(empty.get()), "");
    P7Ptr outer(NewSignedP7());
    SM2_P7_free(outer->d.sign->contents);
    outer->d.sign->contents = empty.release();
    EXPECT_EQ(P7Der(outer.get()), "");
    ERR_clear_error();
}

TEST_F(SmObjects, IndefiniteLengthEncodingDecodesToTheSameMessage)
{
    P7Ptr p7(NewSignedP7());
    unsigned char* buf = nullptr;
    // The indefinite-length form opens each constructed part with length 80 and closes it with the
    // 0000 end-of-contents marker.
    int n = i2d_SM2_P7_NDEF(p7.get(), &buf);
    ASSERT_GT(n, 0);
    std::string ndef = ToHex(buf, n);
    OPENSSL_free(buf);
    EXPECT_EQ(ndef.substr(0, 4), "3080");
    EXPECT_NE(ndef.find("a080"), std::string::npos);
    EXPECT_EQ(ndef.substr(ndef.size() - 4), "0000");

    P7Ptr back = P7FromHex(ndef);
    ASSERT_NE(back, nullptr);
    // The decoded indefinite-length message re-encodes in the definite form, identical to the
    // original's DER.
    EXPECT_EQ(P7Der(back.get()), P7Der(p7.get()));
}

TEST_F(SmObjects, DupAndDecodingConventions)
{
    P7Ptr p7(NewSignedP7());
    P7Ptr copy(SM2_P7_dup(p7.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), p7.get());
    // The copy is deep: even the signed-data structure is a separate object.
    EXPECT_NE(copy->d.sign, p7->d.sign);
    EXPECT_EQ(P7Der(copy.get()), P7Der(p7.get()));

    // length query, and d2i advances past what it read
    Bytes der = FromHex(P7Der(p7.get()));
    // A null output pointer makes i2d return only the encoded length.
    EXPECT_EQ(i2d_SM2_P7(p7.get(), nullptr), static_cast<int>(der.size()));
    Bytes withTrailer = der;
    withTrailer.push_back(0xAB);
    const unsigned char* p = withTrailer.data();
    P7Ptr back(d2i_SM2_P7(nullptr, &p, static_cast<long>(withTrailer.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(p, withTrailer.data() + der.size());

    // every truncation is refused
    for (size_t len = 0; len < der.size(); len++) {
        const unsigned char* q = der.data();
        SM2_P7* bad = d2i_SM2_P7(nullptr, &q, static_cast<long>(len));
        EXPECT_EQ(bad, nullptr) << len;
        SM2_P7_free(bad);
    }
    ERR_clear_error();
}

namespace {
int g_freedMarked = 0;
char g_marker;
// An ex_data free callback runs whenever the owning object is freed. Counting only the marker
// pointer ignores every other key and certificate.
void CountMarkedFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    if (ptr == &g_marker)
        g_freedMarked++;
}
}  // namespace

// The signer info owns its key and the recipient info its certificate.
TEST_F(SmObjects, SignerAndRecipientReleaseWhatTheyHold)
{
    // Each registration creates a new index carrying the counting free callback, one for keys and
    // one for certificates.
    int keyIdx = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, CountMarkedFree);
    int certIdx = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, CountMarkedFree);
    g_freedMarked = 0;

    // the certificate keeps a reference to its own key: the signer gets another
    PkeyPtr certKey = NewEcKey();
    X509Ptr cert = NewCert(certKey.get());
    PkeyPtr key = NewEcKey();

    SM2_SIGNER_INFO* si = SM2_SIGNER_INFO_new();
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->pkey, nullptr);
    // Ownership of the key moves into the signer info, so freeing it must run the callback once.
    si->pkey = key.release();
    EVP_PKEY_set_ex_data(si->pkey, keyIdx, &g_marker);
    SM2_SIGNER_INFO_free(si);
    EXPECT_EQ(g_freedMarked, 1);

    SM2_RECIP_INFO* ri = SM2_RECIP_INFO_new();
    ASSERT_NE(ri, nullptr);
    // Ownership of the certificate moves into the recipient info. certKey stays with its own
    // PkeyPtr, because the certificate holds a separate reference.
    ri->cert = cert.release();
    X509_set_ex_data(ri->cert, certIdx, &g_marker);
    SM2_RECIP_INFO_free(ri);
    EXPECT_EQ(g_freedMarked, 2);
}

TEST_F(SmObjects, SignerInfoKeepsAttributeOrder)
{
    SM2_SIGNER_INFO* si = SM2_SIGNER_INFO_new();
    ASN1_INTEGER_set(si->version, 1);
    X509_NAME_add_entry_by_txt(si->issuer_and_serial->issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("issuer"), -1, -1, 0);
    ASN1_INTEGER_set(si->issuer_and_serial->serial, 42);
    X509_ALGOR_set0(si->digest_alg, SM2_OBJ_nid2obj(SM_ID_SM3), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, SM2_OBJ_nid2obj(SM_ID_SM2), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>("sig"), 3);
    // two attributes, the larger encoding first
    ASN1_UTCTIME* when = ASN1_UTCTIME_new();
    ASN1_UTCTIME_set_string(when, "991231235959Z");
    // X509at_add1_attr_by_NID copies the value, so the time can be freed right after.
    X509at_add1_attr_by_NID(&si->auth_attr, NID_pkcs9_signingTime, V_ASN1_UTCTIME,
                            reinterpret_cast<const unsigned char*>(when), -1);
    ASN1_UTCTIME_free(when);
    X509at_add1_attr_by_NID(&si->auth_attr, NID_pkcs9_contentType, V_ASN1_OBJECT,
                            reinterpret_cast<const unsigned char*>(OBJ_nid2obj(NID_pkcs7_data)), -1);

    unsigned char* buf = nullptr;
    int n = i2d_SM2_SIGNER_INFO(si, &buf);
    ASSERT_GT(n, 0);
    std::string der = ToHex(buf, n);
    OPENSSL_free(buf);
    Bytes bytes = FromHex(der);
    const unsigned char* p = bytes.data();
    SM2_SIGNER_INFO* back = d2i_SM2_SIGNER_INFO(nullptr, &p, n);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(back->auth_attr), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(back->auth_attr, 0))),
              NID_pkcs9_signingTime);

    // the verifying form keeps the stored order (the one the signer info
    // carries after its [0] tag); the signing form sorts the set, and with it
    // the list itself
    unsigned char* kept = nullptr;
    int nk = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &kept, ASN1_ITEM_rptr(SM2_ATTR_VERIFY));
    unsigned char* sorted = nullptr;
    int ns = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &sorted, ASN1_ITEM_rptr(SM2_ATTR_SIGN));
    ASSERT_GT(ns, 0);
    // Both forms encode the same two attributes, so the lengths match while the byte order
    // differs.
    ASSERT_EQ(ns, nk);
    EXPECT_EQ(sorted[0], 0x31);
    EXPECT_EQ(kept[0], 0x31);
    std::string sortedHex = ToHex(sorted, ns), keptHex = ToHex(kept, nk);
    EXPECT_NE(sortedHex, keptHex);
    // The signer info's DER carries the kept form with its SET tag replaced by a0; substr(2) drops
    // the 31 tag.
    EXPECT_NE(der.find("a0" + keptHex.substr(2)), std::string::npos);
    // After the sign-form encoding, the stack itself is reordered, and the content-type attribute
    // now comes first.
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(si->auth_attr, 0))),
              NID_pkcs9_contentType);
    OPENSSL_free(sorted);
    OPENSSL_free(kept);
    SM2_SIGNER_INFO_free(back);
    SM2_SIGNER_INFO_free(si);
}

TEST_F(SmObjects, PrivateKeyEncoding)
{
    Bytes d(32, 0x11), point(65, 0x22);
    // The 0x04 leading byte marks an uncompressed point.
    point[0] = 0x04;
    SM2_PRIVATEKEY* k = SM2_PRIVATEKEY_new();
    k->version = 1;
    ASN1_OCTET_STRING_set(k->privateKey, d.data(), 32);
    k->parameters = SM2PKPARAMETERS_new();
    // Alternative 0 of the parameters is the named curve, given by the SM2 object.
    k->parameters->type = 0;
    k->parameters->value.named_curve = SM2_OBJ_nid2obj(SM_ID_SM2);
    k->publicKey = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set(k->publicKey, point.data(), 65);
    // The flag with no unused bits set makes the encoding emit a leading 00 byte before the point,
    // as the expected bytes show.
    k->publicKey->flags = ASN1_STRING_FLAG_BITS_LEFT;  // whole bytes

    unsigned char* buf = nullptr;
    int n = i2d_SM2_PRIVATEKEY(k, &buf);
    ASSERT_GT(n, 0);
    std::string der = ToHex(buf, n);
    OPENSSL_free(buf);
    // Expected: version 1, the 32-byte private key as an octet string, the curve OID inside [0],
    // and the bit string inside [1].
    std::string expect = Tlv("30", "020101" + Tlv("04", ToHex(d)) + Tlv("a0", "06082a811ccf5501822d") +
                                       Tlv("a1", Tlv("03", "00" + ToHex(point))));
    EXPECT_EQ(der, expect);

    Bytes bytes = FromHex(der);
    const unsigned char* p = bytes.data();
    SM2_PRIVATEKEY* back = d2i_SM2_PRIVATEKEY(nullptr, &p, n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->version, 1);
    ASSERT_NE(back->parameters, nullptr);
    EXPECT_EQ(back->parameters->type, 0);
    EXPECT_EQ(translateinternalnid(OBJ_obj2nid(back->parameters->value.named_curve)), SM_ID_SM2);
    EXPECT_EQ(ASN1_STRING_length(back->publicKey), 65);
    SM2_PRIVATEKEY_free(back);

    // the other alternative of the parameters, and no optional parts
    SM2PKPARAMETERS_free(k->parameters);
    k->parameters = SM2PKPARAMETERS_new();
    // Alternative 1 puts a NULL inside [0]. With no public key, the [1] element is left out.
    k->parameters->type = 1;
    k->parameters->value.implicitlyCA = ASN1_NULL_new();
    ASN1_BIT_STRING_free(k->publicKey);
    k->publicKey = nullptr;
    buf = nullptr;
    n = i2d_SM2_PRIVATEKEY(k, &buf);
    EXPECT_EQ(ToHex(buf, n), Tlv("30", "020101" + Tlv("04", ToHex(d)) + "a0020500"));
    OPENSSL_free(buf);
    SM2_PRIVATEKEY_free(k);
}

TEST_F(SmObjects, CipherRecordEncoding)
{
    EC_SM2_CIPHER* c = EC_SM2_CIPHER_new();
    ASSERT_NE(c, nullptr);
    // 0x1234 encodes as 02 02 12 34. 0x80FF has its high bit set, so DER prefixes a 00 byte,
    // giving 02 03 00 80 ff.
    BN_set_word(c->x, 0x1234);
    BN_hex2bn(&c->y, "80FF");
    Bytes hash(32, 0x33);
    ASN1_OCTET_STRING_set(c->hash, hash.data(), 32);
    ASN1_OCTET_STRING_set(c->ciphertext, reinterpret_cast<const unsigned char*>("ct"), 2);

    unsigned char* buf = nullptr;
    int n = i2d_EC_SM2_CIPHER(c, &buf);
    ASSERT_GT(n, 0);
    std::string der = ToHex(buf, n);
    OPENSSL_free(buf);
    EXPECT_EQ(der, Tlv("30", "02021234" "02030080ff" + Tlv("04", ToHex(hash)) + "04026374"));

    Bytes bytes = FromHex(der);
    const unsigned char* p = bytes.data();
    EC_SM2_CIPHER* back = d2i_EC_SM2_CIPHER(nullptr, &p, n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(BN_cmp(back->x, c->x), 0);
    EXPECT_EQ(BN_cmp(back->y, c->y), 0);
    EXPECT_EQ(ASN1_STRING_length(back->hash), 32);
    EC_SM2_CIPHER_free(back);
    EC_SM2_CIPHER_free(c);

    // not a cipher record
    Bytes bad = FromHex("3003020101");
    p = bad.data();
    EXPECT_EQ(d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(bad.size())), nullptr);
    ERR_clear_error();
}
