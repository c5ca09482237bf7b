// SM2 PKCS#7 operations and the SM2 signature checks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "sm2_evp_fixture.h"
#include "sm2_p7.h"

using namespace sm2evp;
using smtest::FromText;
using smtest::ToHex;

namespace {

// Exercises the SM2 PKCS#7 message API: typing, detached content, signers, certificates and CRLs,
// and the messageDigest attribute lookup. It also covers DER round trips and the SM2Verify,
// SM2VerifyExact and SM2_P7_signatureVerify checks. Der and Decode convert a message to and from
// DER, with Der returning an empty vector when encoding fails, so tests compare the re-encoding of
// what they decoded with the original bytes. Signer builds a signer info from a certificate and a
// raw value, and SignedMessage gives a message already typed as signed. The fixture makes a key
// and a certificate on one public point, plus a 64-byte signature over data_ that the tests reuse
// and alter.
Bytes Der(const SM2_P7* p7)
{
    unsigned char* der = nullptr;
    int len = i2d_SM2_P7(p7, &der);
    Bytes out;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

SM2_P7* Decode(const Bytes& der)
{
    // d2i moves only the local p; the caller owns the returned message, or gets null for bytes
    // that do not decode.
    const unsigned char* p = der.data();
    return d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size()));
}

int TypeId(const SM2_P7* p7)
{
    // Gives -1 for a null message or a missing type. Otherwise the nid goes through
    // translateinternalnid, so the result can be compared with the SM_ID_ constants.
    return p7 == nullptr || p7->type == nullptr ? -1 : translateinternalnid(OBJ_obj2nid(p7->type));
}

Bytes SwapHalves(const Bytes& sig)
{
    // Puts bytes 32..63 first and bytes 0..31 second, exchanging the two 32-byte halves. sig must
    // hold at least 64 bytes, and anything past 64 is dropped.
    Bytes out(64);
    std::copy(sig.begin() + 32, sig.begin() + 64, out.begin());
    std::copy(sig.begin(), sig.begin() + 32, out.begin() + 32);
    return out;
}

Bytes ReverseHalves(const Bytes& sig)
{
    // Byte-reverses each 32-byte half in place, turning big-endian halves into little-endian ones.
    // Bytes past 64 are kept as they are.
    Bytes out = sig;
    std::reverse(out.begin(), out.begin() + 32);
    std::reverse(out.begin() + 32, out.begin() + 64);
    return out;
}

// A signer info as the message builder fills it: issuer and serial of the
// certificate, digest sm3, signature algorithm sm2sm3sign, the raw value.
SM2_SIGNER_INFO* Signer(X509* cert, const Bytes& value, int digest_id = SM_ID_SM3)
{
    // The caller owns the result. The tests that pass it straight to SM2_P7_add_signer rely on a
    // successful add taking it over, while a refused add leaves it with the caller.
    SM2_SIGNER_INFO* si = SM2_SIGNER_INFO_new();
    ASN1_INTEGER_set(si->version, 1);
    X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
    // SM2_SIGNER_INFO_new already made a serial, so that one is freed before the certificate's
    // serial is copied in.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    X509_ALGOR_set0(si->digest_alg, SM2_OBJ_nid2obj(digest_id), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, SM2_OBJ_nid2obj(SM_ID_SM2SM3SIGN), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(si->enc_digest, value.data(), static_cast<int>(value.size()));
    return si;
}

SM2_P7* SignedMessage()
{
    SM2_P7* p7 = SM2_P7_new();
    SM2_P7_set_type(p7, SM_ID_SM2P7SIGNED);
    return p7;
}

class Sm2P7 : public ::testing::Test {
protected:
    // Runs once before the suite's first test.
    static void SetUpTestSuite() { initsm2internalnid(); }
    void SetUp() override
    {
        // Clearing the queue lets Sm2VerifyAgainstACertificate's final ERR_peek_error check see
        // only what that test left.
        ERR_clear_error();
        pair_ = MakePair();
        ASSERT_TRUE(pair_.ossl);
        key_.reset(OurKey(pair_));
        // The certificate carries the same public point as key_, so sig_ verifies against cert_.
        cert_.reset(CertWithKeyBits(pair_.point));
        ASSERT_TRUE(key_ && cert_);
        // sig_ is the raw 64-byte form, r then s, as the size assertion requires.
        sig_ = EvpSign(key_.get(), data_);
        ASSERT_EQ(sig_.size(), 64u);
    }
    Sm2Pair pair_;
    Ptr<EVP_PKEY> key_;
    Ptr<X509> cert_;
    const Bytes data_ = FromText("to be signed");
    Bytes sig_;
};

}  // namespace

TEST_F(Sm2P7, SetType)
{
    struct Case {
        int type;
        int result;
    };
    // Only the signed, data and enveloped types are accepted. The others, including OpenSSL's own
    // pkcs7 signed nid and 0, must return 0 and leave the type and body untouched.
    const Case cases[] = {{SM_ID_SM2P7SIGNED, 1},   {SM_ID_SM2P7DATA, 1},   {SM_ID_SM2P7ENVDATA, 1},
                          {SM_ID_SM2P7SIGNENVDATA, 0}, {SM_ID_SM2P7DIGEST, 0}, {SM_ID_SM2P7ENCRYPTED, 0},
                          {NID_pkcs7_signed, 0},    {0, 0}};
    for (const Case& c : cases) {
        Ptr<SM2_P7> p7(SM2_P7_new());
        const ASN1_OBJECT* before = p7->type;
        EXPECT_EQ(SM2_P7_set_type(p7.get(), c.type), c.result) << c.type;
        if (c.result == 0) {
            EXPECT_EQ(p7->type, before) << c.type;
            EXPECT_EQ(p7->d.ptr, nullptr) << c.type;
            continue;
        }
        EXPECT_EQ(TypeId(p7.get()), c.type);
        EXPECT_NE(p7->d.ptr, nullptr);
    }
    Ptr<SM2_P7> p7(SignedMessage());
    // A fresh signed body starts at version 1.
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.sign->version), 1);

    // A failed retype changes nothing; a good one replaces the body.
    SM2_SIGNED* body = p7->d.sign;
    EXPECT_EQ(SM2_P7_set_type(p7.get(), SM_ID_SM2P7DIGEST), 0);
    EXPECT_EQ(p7->d.sign, body);
    // Retyping to data installs a new, empty data body in place of the signed one.
    EXPECT_EQ(SM2_P7_set_type(p7.get(), SM_ID_SM2P7DATA), 1);
    EXPECT_EQ(TypeId(p7.get()), SM_ID_SM2P7DATA);
    EXPECT_EQ(ASN1_STRING_length(p7->d.data), 0);
    EXPECT_EQ(SM2_P7_set_type(nullptr, SM_ID_SM2P7DATA), 0);
}

TEST_F(Sm2P7, DetachedContent)
{
    Ptr<SM2_P7> p7(SignedMessage());
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_ID_SM2P7DATA), 1);
    SM2_P7* inner = p7->d.sign->contents;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(TypeId(inner), SM_ID_SM2P7DATA);
    ASN1_OCTET_STRING_set(inner->d.data, data_.data(), static_cast<int>(data_.size()));
    // Before the flag is set, GET reports 0; SET with larg 0 also returns 0.
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 0, nullptr), 0);
    EXPECT_NE(inner->d.data, nullptr) << "larg 0 keeps the content";

    // larg 1 sets the flag and drops the inner content's data, so the encoding carries only the
    // inner type.
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1);
    EXPECT_EQ(p7->detached, 1);
    EXPECT_EQ(inner->d.data, nullptr);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    // Any command number other than the two ops returns 0.
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), 3, 0, nullptr), 0) << "unknown command";

    // The inner ContentInfo is the type alone: SEQUENCE { 1.2.156.10197.6.1.4.2.1 }.
    Bytes der = Der(p7.get());
    Ptr<SM2_P7> back(Decode(der));
    ASSERT_TRUE(back);
    ASSERT_NE(back->d.sign->contents, nullptr);
    // The decoded inner content has a type and no body, yet the whole message re-encodes byte for
    // byte.
    EXPECT_EQ(back->d.sign->contents->d.ptr, nullptr);
    EXPECT_EQ(ToHex(Der(back->d.sign->contents)), "300c060a2a811ccf550601040201");
    EXPECT_EQ(Der(back.get()), der);

    // A new inner content replaces the old one.
    ASSERT_EQ(SM2_P7_set_content(p7.get(), SM2_P7_new()), 1);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1)
        << "inner content without type: only the flag";
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
}

TEST_F(Sm2P7, OperationsOnOtherTypesDoNothing)
{
    Ptr<SM2_P7> env(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(env.get(), SM_ID_SM2P7ENVDATA), 1);
    Ptr<SM2_P7> data(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(data.get(), SM_ID_SM2P7DATA), 1);
    // Enveloped, data and null messages must each refuse every signed-message operation and return
    // 0.
    for (SM2_P7* p7 : {env.get(), data.get(), static_cast<SM2_P7*>(nullptr)}) {
        SCOPED_TRACE(TypeId(p7));
        EXPECT_EQ(SM2_P7_ctrl(p7, SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 0);
        if (p7 != nullptr) {
            EXPECT_EQ(p7->detached, 0);
        }
        EXPECT_EQ(SM2_P7_ctrl(p7, SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);
        EXPECT_EQ(SM2_P7_content_new(p7, SM_ID_SM2P7DATA), 0);
        Ptr<SM2_P7> inner(SM2_P7_new());
        // A refused call does not take ownership, which is why inner and si stay in Ptr.
        EXPECT_EQ(SM2_P7_set_content(p7, inner.get()), 0);  // not taken over
        Ptr<SM2_SIGNER_INFO> si(Signer(cert_.get(), sig_));
        EXPECT_EQ(SM2_P7_add_signer(p7, si.get()), 0);  // not taken over
        EXPECT_EQ(SM2_P7_add_certificate(p7, cert_.get()), 0);
        Ptr<X509_CRL> crl(X509_CRL_new());
        EXPECT_EQ(SM2_P7_add_crl(p7, crl.get()), 0);
        EXPECT_EQ(SM2_P7_get_signer_info(p7), nullptr);
    }
    // the content types cannot be set with a foreign body, whether named by
    // their fixed ids or by OpenSSL's numbers
    for (int type : {SM_ID_SM2P7SIGNED, SM_ID_SM2P7DATA, internalsm2signedoid, internalsm2dataoid,
                     internalsm2encoid}) {
        Ptr<SM2_P7> p7(SM2_P7_new());
        ASN1_TYPE* value = ASN1_TYPE_new();
        // set0_type_other refuses every content type that has its own body, whether named by fixed
        // id or internal number. p7 keeps a null body, and value stays with the caller, who frees
        // it.
        EXPECT_EQ(SM2_P7_set0_type_other(p7.get(), type, value), 0) << type;
        EXPECT_EQ(p7->d.ptr, nullptr) << type;
        ASN1_TYPE_free(value);
    }
    Ptr<SM2_P7> sig(SignedMessage());
    // A digest inner type is refused, and no inner content is created.
    EXPECT_EQ(SM2_P7_content_new(sig.get(), SM_ID_SM2P7DIGEST), 0);
    EXPECT_EQ(TypeId(sig->d.sign->contents), -1) << "no inner content made";
}

TEST_F(Sm2P7, OtherContentType)
{
    Ptr<SM2_P7> p7(SM2_P7_new());
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, 42);
    ASN1_TYPE_set(value, V_ASN1_INTEGER, n);
    // OpenSSL's plain pkcs7 data nid is allowed here, and on success the message takes over value.
    ASSERT_EQ(SM2_P7_set0_type_other(p7.get(), NID_pkcs7_data, value), 1);
    Bytes der = Der(p7.get());
    // SEQUENCE { 1.2.840.113549.1.7.1, [0] { INTEGER 42 } }
    EXPECT_EQ(ToHex(der), "3010" "06092a864886f70d010701" "a003" "02012a");
    Ptr<SM2_P7> back(Decode(der));
    ASSERT_TRUE(back);
    EXPECT_EQ(Der(back.get()), der);
}

TEST_F(Sm2P7, SignersShareOneDigestAlgorithmEntry)
{
    Ptr<SM2_P7> p7(SignedMessage());
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_ID_SM2P7DATA), 1);
    ASSERT_EQ(SM2_P7_add_signer(p7.get(), Signer(cert_.get(), sig_)), 1);
    ASSERT_EQ(SM2_P7_add_signer(p7.get(), Signer(cert_.get(), ReverseHalves(sig_))), 1);
    STACK_OF(X509_ALGOR)* md = p7->d.sign->md_algs;
    // Both signers use sm3, so md_algs gains only one entry and its parameter is NULL.
    ASSERT_EQ(sk_X509_ALGOR_num(md), 1);
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, nullptr, sk_X509_ALGOR_value(md, 0));
    EXPECT_EQ(SM2_OBJ_nid2id(OBJ_obj2nid(obj)), SM_ID_SM3);
    EXPECT_EQ(ptype, V_ASN1_NULL);

    // another digest gets an entry of its own
    ASSERT_EQ(SM2_P7_add_signer(p7.get(), Signer(cert_.get(), sig_, NID_sha256)), 1);
    EXPECT_EQ(sk_X509_ALGOR_num(md), 2);
    // The signer count still grows by one for each add, even when the digest entry is shared.
    EXPECT_EQ(sk_SM2_SIGNER_INFO_num(SM2_P7_get_signer_info(p7.get())), 3);

    Bytes der = Der(p7.get());
    Ptr<SM2_P7> back(Decode(der));
    ASSERT_TRUE(back);
    EXPECT_EQ(Der(back.get()), der);
    EXPECT_EQ(sk_SM2_SIGNER_INFO_num(SM2_P7_get_signer_info(back.get())), 3);
    EXPECT_EQ(sk_X509_ALGOR_num(back->d.sign->md_algs), 2);

    // OpenSSL's own objects that carry the numbers of the system's fixed ids
    // (aes-128-ocb is 958 to OpenSSL) are listed as themselves, not as the
    // SM object of that id
    Ptr<SM2_P7> ocb(SignedMessage());
    SM2_SIGNER_INFO* ocb_signer = Signer(cert_.get(), sig_);
    X509_ALGOR_set0(ocb_signer->digest_alg, OBJ_nid2obj(NID_aes_128_ocb), V_ASN1_NULL, nullptr);
    ASSERT_EQ(SM2_P7_add_signer(ocb.get(), ocb_signer), 1);
    ASSERT_EQ(sk_X509_ALGOR_num(ocb->d.sign->md_algs), 1);
    X509_ALGOR_get0(&obj, nullptr, nullptr, sk_X509_ALGOR_value(ocb->d.sign->md_algs, 0));
    EXPECT_EQ(OBJ_obj2nid(obj), NID_aes_128_ocb);

    // a signer info without a digest algorithm is refused
    Ptr<SM2_SIGNER_INFO> bare(SM2_SIGNER_INFO_new());
    // With digest_alg removed, the add is refused and bare stays with the caller; a null signer is
    // refused as well.
    X509_ALGOR_free(bare->digest_alg);
    bare->digest_alg = nullptr;
    EXPECT_EQ(SM2_P7_add_signer(p7.get(), bare.get()), 0);
    EXPECT_EQ(SM2_P7_add_signer(p7.get(), nullptr), 0);
}

TEST_F(Sm2P7, CertificatesAndCrlsAreShared)
{
    Ptr<SM2_P7> p7(SignedMessage());
    EXPECT_EQ(p7->d.sign->cert, nullptr);
    {
        Ptr<X509> mine(X509_dup(cert_.get()));
        ASSERT_EQ(SM2_P7_add_certificate(p7.get(), mine.get()), 1);
    }  // the caller's reference is gone, the message keeps its own
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(p7->d.sign->cert, 0), cert_.get()), 0);
    // Adding the same certificate again is not deduplicated, so the count reaches 2.
    ASSERT_EQ(SM2_P7_add_certificate(p7.get(), cert_.get()), 1);
    EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 2);
    EXPECT_EQ(SM2_P7_add_certificate(p7.get(), nullptr), 0);

    Ptr<X509_CRL> crl(X509_CRL_new());
    EXPECT_EQ(p7->d.sign->crl, nullptr);
    ASSERT_EQ(SM2_P7_add_crl(p7.get(), crl.get()), 1);
    EXPECT_EQ(sk_X509_CRL_num(p7->d.sign->crl), 1);
}

TEST_F(Sm2P7, DigestFromAttributes)
{
    auto octets = [](const char* text) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        // A length of -1 makes ASN1_OCTET_STRING_set take strlen of text.
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(text), -1);
        return os;
    };
    STACK_OF(X509_ATTRIBUTE)* sk = sk_X509_ATTRIBUTE_new_null();
    // Both a null stack and an empty one give null.
    EXPECT_EQ(SM2_P7_digest_from_attributes(nullptr), nullptr);
    EXPECT_EQ(SM2_P7_digest_from_attributes(sk), nullptr);

    sk_X509_ATTRIBUTE_push(sk, X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT,
                                                     OBJ_nid2obj(NID_pkcs7_data)));
    EXPECT_EQ(SM2_P7_digest_from_attributes(sk), nullptr) << "no messageDigest attribute";
    sk_X509_ATTRIBUTE_push(sk, X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, octets("first")));
    sk_X509_ATTRIBUTE_push(sk, X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, octets("later")));
    // With two messageDigest attributes, the first one in stack order is returned.
    ASN1_OCTET_STRING* found = SM2_P7_digest_from_attributes(sk);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(found)), ASN1_STRING_length(found)),
              "first");
    sk_X509_ATTRIBUTE_pop_free(sk, X509_ATTRIBUTE_free);

    // A messageDigest attribute without values, or whose value is not an
    // OCTET STRING, gives nothing.
    STACK_OF(X509_ATTRIBUTE)* empty = sk_X509_ATTRIBUTE_new_null();
    // This attribute has a type but no values.
    X509_ATTRIBUTE* attr = X509_ATTRIBUTE_new();
    X509_ATTRIBUTE_set1_object(attr, OBJ_nid2obj(NID_pkcs9_messageDigest));
    sk_X509_ATTRIBUTE_push(empty, attr);
    EXPECT_EQ(SM2_P7_digest_from_attributes(empty), nullptr);
    sk_X509_ATTRIBUTE_pop_free(empty, X509_ATTRIBUTE_free);

    STACK_OF(X509_ATTRIBUTE)* wrong = sk_X509_ATTRIBUTE_new_null();
    sk_X509_ATTRIBUTE_push(wrong, X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OBJECT,
                                                        OBJ_nid2obj(NID_sha256)));
    EXPECT_EQ(SM2_P7_digest_from_attributes(wrong), nullptr);
    sk_X509_ATTRIBUTE_pop_free(wrong, X509_ATTRIBUTE_free);
}

TEST_F(Sm2P7, Sm2VerifyAgainstACertificate)
{
    // 65 bytes: sig_ with a trailing zero.
    Bytes longer = sig_;
    longer.push_back(0);
    Bytes theirs = OpensslSign(pair_.ossl.get(), data_);
    ASSERT_EQ(theirs.size(), 64u);
    // SM2Verify takes what devices have been known to write; SM2VerifyExact
    // only the standard 64 bytes.
    struct Case {
        const char* name;
        Bytes sig;
        Bytes data;
        int expect;
        int exact;
    };
    // expect is SM2Verify's result and exact is SM2VerifyExact's. Only the plain 64-byte
    // big-endian form, including OpenSSL's, passes both; little-endian halves and the 65-byte form
    // pass only SM2Verify.
    const Case cases[] = {
        {"big-endian halves", sig_, data_, 1, 1},
        {"little-endian halves", ReverseHalves(sig_), data_, 1, 0},
        {"made by OpenSSL", theirs, data_, 1, 1},
        {"65 bytes", longer, data_, 1, 0},
        {"halves swapped", SwapHalves(sig_), data_, 0, 0},
        {"63 bytes", Bytes(sig_.begin(), sig_.begin() + 63), data_, 0, 0},
        {"DER", RawToDer(sig_), data_, 0, 0},
        {"other data", sig_, FromText("to be signeD"), 0, 0},
    };
    for (const Case& c : cases) {
        // Each case works on a copy, so any in-place change made by SM2Verify shows up in the
        // comparison that follows.
        Bytes sig = c.sig;
        EXPECT_EQ(SM2Verify(cert_.get(), sig.data(), static_cast<int>(sig.size()), c.data.data(),
                            static_cast<int>(c.data.size())),
                  c.expect)
            << c.name;
        EXPECT_EQ(sig, c.sig) << c.name << ": the caller's signature is left as it was";
        EXPECT_EQ(SM2VerifyExact(cert_.get(), sig.data(), static_cast<int>(sig.size()), c.data.data(),
                                 static_cast<int>(c.data.size())),
                  c.exact)
            << c.name;
    }

    Bytes sig = sig_;
    // A null certificate, signature or data, a zero data length or a negative signature length all
    // give 0.
    EXPECT_EQ(SM2Verify(nullptr, sig.data(), 64, data_.data(), 12), 0);
    EXPECT_EQ(SM2Verify(cert_.get(), nullptr, 64, data_.data(), 12), 0);
    EXPECT_EQ(SM2Verify(cert_.get(), sig.data(), 64, nullptr, 12), 0);
    EXPECT_EQ(SM2Verify(cert_.get(), sig.data(), 64, data_.data(), 0), 0);
    EXPECT_EQ(SM2Verify(cert_.get(), sig.data(), -1, data_.data(), 12), 0);
    EXPECT_EQ(SM2VerifyExact(nullptr, sig.data(), 64, data_.data(), 12), 0);
    EXPECT_EQ(SM2VerifyExact(cert_.get(), nullptr, 64, data_.data(), 12), 0);
    EXPECT_EQ(SM2VerifyExact(cert_.get(), sig.data(), 64, data_.data(), 0), 0);
    // a certificate without a valid SM2 key
    Bytes off = pair_.point;
    // Flips the lowest bit of byte 64 of the point.
    off[64] ^= 1;
    Ptr<X509> bad(CertWithKeyBits(off));
    EXPECT_EQ(SM2Verify(bad.get(), sig.data(), 64, data_.data(), static_cast<int>(data_.size())), 0);
    // The refusal leaves nothing on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Sm2P7, SignatureOfASigner)
{
    Ptr<SM2_P7> p7(SignedMessage());
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_ID_SM2P7DATA), 1);
    const int len = static_cast<int>(data_.size());

    // A DER signature of exactly 70 bytes (r and s both below 2^255).
    Bytes der;
    // Re-signs up to 200 times until the DER form is 70 bytes: 2 for the SEQUENCE header plus 2 +
    // 32 for each INTEGER, so neither r nor s needs a 00 pad or is shorter.
    for (int i = 0; i < 200 && der.size() != 70; i++)
        der = RawToDer(EvpSign(key_.get(), data_));
    ASSERT_EQ(der.size(), 70u);

    struct Case {
        const char* name;
        Bytes value;
        int expect;
    };
    // signatureVerify accepts only the 64-byte forms, big-endian or with little-endian halves.
    // Unlike SM2Verify it refuses 65 bytes, and it refuses DER as well.
    const Case cases[] = {
        {"raw", sig_, 1},
        {"little-endian halves", ReverseHalves(sig_), 1},
        {"halves swapped", SwapHalves(sig_), 0},
        {"70-byte DER", der, 0},
        {"63 bytes", Bytes(sig_.begin(), sig_.begin() + 63), 0},
        {"65 bytes", Bytes(65, 1), 0},
    };
    for (const Case& c : cases) {
        Ptr<SM2_SIGNER_INFO> si(Signer(cert_.get(), c.value));
        EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), si.get(), cert_.get(), data_.data(), len), c.expect) << c.name;
    }

    Ptr<SM2_SIGNER_INFO> si(Signer(cert_.get(), sig_));
    // Null data, zero length, a null signer info and a null certificate each give 0.
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), si.get(), cert_.get(), nullptr, len), 0);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), si.get(), cert_.get(), data_.data(), 0), 0);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), nullptr, cert_.get(), data_.data(), len), 0);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), si.get(), nullptr, data_.data(), len), 0);
    // only signed and signed-and-enveloped messages
    Ptr<SM2_P7> data(SM2_P7_new());
    SM2_P7_set_type(data.get(), SM_ID_SM2P7DATA);
    EXPECT_EQ(SM2_P7_signatureVerify(data.get(), si.get(), cert_.get(), data_.data(), len), 0);
    Ptr<SM2_P7> se(SM2_P7_new());
    // The type is set directly because SM2_P7_set_type refuses this type. Even with an empty body
    // the check passes, since the signer info and certificate are passed in.
    se->type = SM2_OBJ_nid2obj(SM_ID_SM2P7SIGNENVDATA);
    se->d.signed_and_enveloped = SM2_SIGN_ENVELOPE_new();
    EXPECT_EQ(SM2_P7_signatureVerify(se.get(), si.get(), cert_.get(), data_.data(), len), 1);
    EXPECT_NE(SM2_P7_get_signer_info(se.get()), nullptr);
}

// A detached signed message as the service builds it, through DER and
// back, verified from what the decoded message carries.
TEST_F(Sm2P7, SignedMessageRoundTrip)
{
    Ptr<SM2_P7> p7(SignedMessage());
    // Inner content is created before detaching, because detaching clears that inner content's
    // data.
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_ID_SM2P7DATA), 1);
    ASSERT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1);
    ASSERT_EQ(SM2_P7_add_certificate(p7.get(), cert_.get()), 1);
    ASSERT_EQ(SM2_P7_add_signer(p7.get(), Signer(cert_.get(), sig_)), 1);
    Bytes der = Der(p7.get());
    ASSERT_FALSE(der.empty());

    Ptr<SM2_P7> back(Decode(der));
    ASSERT_TRUE(back);
    EXPECT_EQ(Der(back.get()), der);
    EXPECT_EQ(TypeId(back.get()), SM_ID_SM2P7SIGNED);
    EXPECT_EQ(SM2_P7_ctrl(back.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    STACK_OF(SM2_SIGNER_INFO)* signers = SM2_P7_get_signer_info(back.get());
    ASSERT_EQ(sk_SM2_SIGNER_INFO_num(signers), 1);
    SM2_SIGNER_INFO* si = sk_SM2_SIGNER_INFO_value(signers, 0);
    ASSERT_EQ(sk_X509_num(back->d.sign->cert), 1);
    X509* cert = sk_X509_value(back->d.sign->cert, 0);
    // The decoded signer's serial matches the carried certificate, which is how a reader pairs
    // them.
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);
    EXPECT_EQ(SM2_P7_signatureVerify(back.get(), si, cert, data_.data(), static_cast<int>(data_.size())), 1);
    // Data one byte short must fail.
    EXPECT_EQ(SM2_P7_signatureVerify(back.get(), si, cert, data_.data(), static_cast<int>(data_.size()) - 1), 0);
}
