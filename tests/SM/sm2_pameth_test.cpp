// The SM2 key encoding method: the record and its slot functions, called
// directly (the record is never registered with OpenSSL).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "sm2_evp_fixture.h"
#include "sm2_pameth.h"

using namespace sm2evp;
using smtest::FromHex;
using smtest::ToHex;

namespace {

// Deleter for the OpenSSL types this file holds in std::unique_ptr; overloading on the pointer
// type picks the matching free function.
struct FreeMore {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};

// A DER blob owned by OpenSSL's allocator, copied out.
Bytes Take(unsigned char* der, int len)
{
    Bytes out;
    // A null buffer or a negative length (i2d functions return a negative value on failure) gives
    // empty Bytes, which the tests check with empty().
    if (der != nullptr && len > 0)
        out.assign(der, der + len);
    // Freed on every path, so callers hand over ownership of der in every case.
    OPENSSL_free(der);
    return out;
}

// DER SubjectPublicKeyInfo as the record's pub_encode slot writes it. The result is empty when the
// slot refuses the key.
Bytes SpkiDer(const EVP_PKEY* key)
{
    Ptr<X509_PUBKEY> pub(X509_PUBKEY_new());
    if (eckey_sm2_pub_encode(pub.get(), key) != 1)
        return {};
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(pub.get(), &der);
    return Take(der, len);
}

// Runs one of the record's print slots into a memory BIO at indent 2, which is why every expected
// header starts with two spaces. The slot's return value goes to *result, and the printed text is
// returned.
std::string PrintOf(int (*slot)(BIO*, const EVP_PKEY*, int, ASN1_PCTX*), const EVP_PKEY* key, int* result)
{
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    *result = slot(bio.get(), key, 2, nullptr);
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the text is copied into the
    // string before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// A fresh random prime256v1 key, owned by OpenSSL's EC method rather than the record.
// EVP_PKEY_assign_EC_KEY gives ec to pkey, so no separate free is needed.
Ptr<EVP_PKEY> P256Key()
{
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(ec);
    Ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    EVP_PKEY_assign_EC_KEY(pkey.get(), ec);
    return pkey;
}

// Borrowed pointer: valid only while k lives, never freed by the caller.
const EC_KEY* Ec(const EVP_PKEY* k)
{
    return EVP_PKEY_get0_EC_KEY(k);
}

class Sm2Pameth : public ::testing::Test {
protected:
    // Runs once per suite, before any test, so SM2 object ids resolve in every test.
    static void SetUpTestSuite() { initsm2internalnid(); }
    void SetUp() override
    {
        // Starts with an empty error queue, so a test that peeks at the queue sees only errors
        // from its own calls.
        ERR_clear_error();
        pair_ = MakePair();
        ASSERT_TRUE(pair_.ossl);
        key_.reset(OurKey(pair_));
        ASSERT_TRUE(key_);
    }
    Sm2Pair pair_;
    Ptr<EVP_PKEY> key_;
};

}  // namespace

TEST_F(Sm2Pameth, RecordIsBuiltButNotRegistered)
{
    const EVP_PKEY_ASN1_METHOD* m = sm2_pameth_new();
    ASSERT_NE(m, nullptr);
    // A second call returns the same pointer, so the record is built once and then reused.
    EXPECT_EQ(sm2_pameth_new(), m) << "one record for the process";
    int id = 0, base = 0, flags = -1;
    const char* info = nullptr;
    const char* pem = nullptr;
    ASSERT_EQ(EVP_PKEY_asn1_get0_info(&id, &base, &flags, &info, &pem, m), 1);
    EXPECT_EQ(id, EVP_PKEY_EC);
    EXPECT_EQ(base, EVP_PKEY_EC);
    EXPECT_EQ(flags, ASN1_PKEY_DYNAMIC) << "no flags but OpenSSL's mark of a record built at run time";
    EXPECT_STREQ(info, "SM2 algorithm");
    EXPECT_STREQ(pem, "SM2");

    // OpenSSL's tables still give its own methods.
    EXPECT_NE(EVP_PKEY_asn1_find(nullptr, EVP_PKEY_EC), m);
    EXPECT_NE(EVP_PKEY_asn1_find_str(nullptr, "SM2", -1), m);
    // key_ is still served by OpenSSL's own EC method, since the record never enters OpenSSL's
    // tables.
    EXPECT_NE(EVP_PKEY_get0_asn1(key_.get()), m);
}

// SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey, OBJECT sm2, the
// uncompressed point; OpenSSL 3 reads it back as an SM2 key.
TEST_F(Sm2Pameth, Sm2PublicKeyEncoding)
{
    Bytes der = SpkiDer(key_.get());
    const std::string head =
        "3059"                      // SubjectPublicKeyInfo
        "3013"                      //   AlgorithmIdentifier
        "06072a8648ce3d0201"        //     1.2.840.10045.2.1
        "06082a811ccf5501822d"      //     1.2.156.10197.1.301
        "034200";                   //   BIT STRING, 66 bytes, no unused bits
    // 91 bytes: the 2-byte outer header plus 0x59 = 89 body bytes. The head is 2 + 2 + 9 + 10 + 3
    // = 26 bytes, and the 65-byte uncompressed point fills the rest (26 + 65 = 91).
    ASSERT_EQ(der.size(), 91u);
    EXPECT_EQ(ToHex(Bytes(der.begin(), der.begin() + 26)), head);
    EXPECT_EQ(Bytes(der.begin() + 26, der.end()), pair_.point);

    const unsigned char* p = der.data();
    // d2i_PUBKEY decodes through OpenSSL's own methods, which shows the encoding is readable
    // outside the record.
    Ptr<EVP_PKEY> back(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(back);
    EXPECT_TRUE(EVP_PKEY_is_a(back.get(), "SM2"));
    // Signs with our key and verifies with the key OpenSSL decoded, so both sides agree on the
    // point.
    Bytes sig = EvpSign(key_.get(), smtest::FromText("abc"));
    EXPECT_TRUE(OpensslVerify(back.get(), sig, smtest::FromText("abc")));

    // This record does not read SM2 keys back (an error is left behind).
    p = der.data();
    Ptr<X509_PUBKEY> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    Ptr<EVP_PKEY> decoded(EVP_PKEY_new());
    // Cleared so that the peek below sees the decoder's own error and not one left from the calls
    // above.
    ERR_clear_error();
    EXPECT_EQ(eckey_sm2_pub_decode(decoded.get(), pub.get()), 0);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
}

// Any other EC key is written with explicit parameters, also a named curve,
// and reads back through the record.
TEST_F(Sm2Pameth, OtherKeysGetExplicitParameters)
{
    Ptr<EVP_PKEY> p256 = P256Key();
    Bytes der = SpkiDer(p256.get());
    ASSERT_FALSE(der.empty());
    const unsigned char* p = der.data();
    Ptr<X509_PUBKEY> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(pub);
    X509_ALGOR* alg = nullptr;
    ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub.get()), 1);
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_X9_62_id_ecPublicKey);
    // Explicit parameters arrive as a SEQUENCE string holding DER ECParameters, in place of a
    // curve OBJECT.
    ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
    const ASN1_STRING* params = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(params);
    std::unique_ptr<EC_GROUP, FreeMore> group(d2i_ECPKParameters(nullptr, &q, ASN1_STRING_length(params)));
    ASSERT_TRUE(group);
    // EC_GROUP_cmp returns 0 for equal groups, so the written parameters describe P-256 itself.
    EXPECT_EQ(EC_GROUP_cmp(group.get(), EC_KEY_get0_group(Ec(p256.get())), nullptr), 0);

    Ptr<EVP_PKEY> decoded(EVP_PKEY_new());
    ASSERT_EQ(eckey_sm2_pub_decode(decoded.get(), pub.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_id(decoded.get()), EVP_PKEY_EC);
    // pub_cmp returns 1 for the same point and 0 for a different one; the second key is freshly
    // generated, so its point differs.
    EXPECT_EQ(eckey_sm2_pub_cmp(decoded.get(), p256.get()), 1);
    EXPECT_EQ(eckey_sm2_pub_cmp(P256Key().get(), p256.get()), 0);
}

TEST_F(Sm2Pameth, ParametersOfAKey)
{
    int ptype = 0;
    void* pval = nullptr;
    // An SM2 key's parameters become an OBJECT naming the sm2 curve.
    ASSERT_EQ(eckey_sm2_param2type(&ptype, &pval, Ec(key_.get())), 1);
    EXPECT_EQ(ptype, V_ASN1_OBJECT);
    EXPECT_EQ(SM2_OBJ_nid2id(OBJ_obj2nid(static_cast<ASN1_OBJECT*>(pval))), SM_ID_SM2);

    Ptr<EC_KEY> bare(EC_KEY_new());
    ERR_clear_error();
    // An EC_KEY with no group yields 0 and EC_R_MISSING_PARAMETERS; a null key also yields 0.
    EXPECT_EQ(eckey_sm2_param2type(&ptype, &pval, bare.get()), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), EC_R_MISSING_PARAMETERS);
    EXPECT_EQ(eckey_sm2_param2type(&ptype, &pval, nullptr), 0);
    ERR_clear_error();

    // Keys without a group or without a point cannot be written.
    Ptr<EVP_PKEY> empty(EVP_PKEY_new());
    Ptr<X509_PUBKEY> pub(X509_PUBKEY_new());
    EXPECT_EQ(eckey_sm2_pub_encode(pub.get(), empty.get()), 0);
    // EC_KEY_SM2_init(nullptr) gives a key with the SM2 group but no public point. Encoding it
    // fails, and comparing it returns -2.
    Ptr<EVP_PKEY> no_point(EVP_PKEY_SM2_init(EC_KEY_SM2_init(nullptr)));
    EXPECT_EQ(eckey_sm2_pub_encode(pub.get(), no_point.get()), 0);
    EXPECT_EQ(eckey_sm2_pub_cmp(no_point.get(), key_.get()), -2);
    ERR_clear_error();
}

// PKCS#8: algorithm { id-ecPublicKey, sm2 } and an ECPrivateKey without
// its own parameters; OpenSSL 3 reads it as the same SM2 key.
TEST_F(Sm2Pameth, Sm2PrivateKeyEncoding)
{
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeMore> p8(PKCS8_PRIV_KEY_INFO_new());
    ASSERT_EQ(eckey_sm2_priv_encode(p8.get(), key_.get()), 1);
    const ASN1_OBJECT* alg_oid = nullptr;
    const unsigned char* inner = nullptr;
    int inner_len = 0;
    const X509_ALGOR* alg = nullptr;
    ASSERT_EQ(PKCS8_pkey_get0(&alg_oid, &inner, &inner_len, &alg, p8.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(alg_oid), NID_X9_62_id_ecPublicKey);
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    ASSERT_EQ(ptype, V_ASN1_OBJECT);
    EXPECT_EQ(translateinternalnid(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval))), SM_ID_SM2);
    // ECPrivateKey { 1, d, [1] point } - no [0] parameters
    ASSERT_GT(inner_len, 40);
    // After the 2-byte SEQUENCE header come INTEGER 1 (02 01 01) and OCTET STRING of 32 bytes (04
    // 20). So d sits at offsets 7 to 38, and offset 39 opens [1] directly, with no [0].
    EXPECT_EQ(ToHex(Bytes(inner + 2, inner + 7)), "0201010420");
    EXPECT_EQ(Bytes(inner + 7, inner + 39), pair_.d);
    EXPECT_EQ(inner[39], 0xa1);
    // the key's own encoding flags are back as they were
    EXPECT_EQ(EC_KEY_get_enc_flags(Ec(key_.get())) & EC_PKEY_NO_PARAMETERS, 0u);

    // Decoded by OpenSSL's own PKCS#8 reader, not by the record.
    Ptr<EVP_PKEY> back(EVP_PKCS82PKEY(p8.get()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(EVP_PKEY_is_a(back.get(), "SM2"));
    Bytes sig = OpensslSign(back.get(), smtest::FromText("abc"));
    EXPECT_EQ(EvpVerify(key_.get(), sig, smtest::FromText("abc")), 1);

    // not read back by this record
    Ptr<EVP_PKEY> decoded(EVP_PKEY_new());
    EXPECT_EQ(eckey_sm2_priv_decode(decoded.get(), p8.get()), 0);
    ERR_clear_error();
}

TEST_F(Sm2Pameth, PrivateKeyRoundTripsForOtherKeys)
{
    Ptr<EVP_PKEY> p256 = P256Key();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeMore> p8(PKCS8_PRIV_KEY_INFO_new());
    // For a non-SM2 key, the PKCS#8 written by the record reads back through the record with the
    // same private scalar and public point.
    ASSERT_EQ(eckey_sm2_priv_encode(p8.get(), p256.get()), 1);
    Ptr<EVP_PKEY> decoded(EVP_PKEY_new());
    ASSERT_EQ(eckey_sm2_priv_decode(decoded.get(), p8.get()), 1);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(Ec(decoded.get())), EC_KEY_get0_private_key(Ec(p256.get()))), 0);
    EXPECT_EQ(eckey_sm2_pub_cmp(decoded.get(), p256.get()), 1);

    // The traditional form round-trips too, for SM2 keys as well.
    for (EVP_PKEY* k : {p256.get(), key_.get()}) {
        unsigned char* der = nullptr;
        // Returns the DER length and an OpenSSL-allocated buffer; Take copies it out and frees it.
        int len = eckey_sm2_old_priv_encode(k, &der);
        Bytes enc = Take(der, len);
        ASSERT_FALSE(enc.empty());
        const unsigned char* p = enc.data();
        Ptr<EVP_PKEY> back(EVP_PKEY_new());
        ASSERT_EQ(eckey_sm2_old_priv_decode(back.get(), &p, static_cast<int>(enc.size())), 1);
        EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(Ec(back.get())), EC_KEY_get0_private_key(Ec(k))), 0);
    }
    // A SEQUENCE holding only INTEGER 1: a version with no private key, which the traditional
    // decoder refuses.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    const unsigned char* p = junk;
    Ptr<EVP_PKEY> none(EVP_PKEY_new());
    EXPECT_EQ(eckey_sm2_old_priv_decode(none.get(), &p, sizeof junk), 0);
    ERR_clear_error();
}

// With the group order known (OpenSSL 3 needs it on the SM2 group) the
// sizes are OpenSSL's figures for a 256-bit curve.
TEST_F(Sm2Pameth, SizeAndBits)
{
    // 72 is OpenSSL's largest DER ECDSA signature for a 256-bit order: two INTEGERs of up to 33
    // bytes plus 2 header bytes each (70), plus a 2-byte SEQUENCE header.
    EXPECT_EQ(eckey_sm2_size(key_.get()), 72);
    EXPECT_EQ(eckey_sm2_bits(key_.get()), 256);
    EXPECT_EQ(EVP_PKEY_get_size(key_.get()), 72);
    EXPECT_EQ(EVP_PKEY_get_bits(key_.get()), 256);
    Ptr<EVP_PKEY> empty(EVP_PKEY_new());
    // A key without an EC_KEY gives 0 for both size and bits and leaves the error queue empty.
    EXPECT_EQ(eckey_sm2_size(empty.get()), 0);
    EXPECT_EQ(eckey_sm2_bits(empty.get()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Sm2Pameth, ParameterSlots)
{
    Ptr<EVP_PKEY> p256 = P256Key();
    Ptr<EVP_PKEY> empty(EVP_PKEY_new());
    EXPECT_EQ(eckey_sm2_param_missing(empty.get()), 1);
    EXPECT_EQ(eckey_sm2_param_missing(key_.get()), 0);
    EXPECT_EQ(eckey_sm2_param_cmp(key_.get(), key_.get()), 1);
    EXPECT_EQ(eckey_sm2_param_cmp(key_.get(), p256.get()), 0);
    // A key without parameters never compares equal, even to a complete key.
    EXPECT_EQ(eckey_sm2_param_cmp(empty.get(), key_.get()), 0);

    // copy into a key object without a key, then over a P-256 key
    ASSERT_EQ(eckey_sm2_param_copy(empty.get(), key_.get()), 1);
    EXPECT_EQ(eckey_sm2_param_missing(empty.get()), 0);
    EXPECT_EQ(eckey_sm2_param_cmp(empty.get(), key_.get()), 1);
    EXPECT_EQ(EC_KEY_is_sm2(Ec(empty.get())), 0) << "the SM2 mark is not copied";
    Ptr<EVP_PKEY> target = P256Key();
    ASSERT_EQ(eckey_sm2_param_copy(target.get(), key_.get()), 1);
    EXPECT_EQ(eckey_sm2_param_cmp(target.get(), key_.get()), 1);
    // Copying from a source with no EC_KEY fails with 0.
    EXPECT_EQ(eckey_sm2_param_copy(target.get(), Ptr<EVP_PKEY>(EVP_PKEY_new()).get()), 0);

    // DER ECParameters out and back
    unsigned char* der = nullptr;
    int len = eckey_sm2_param_encode(p256.get(), &der);
    Bytes enc = Take(der, len);
    ASSERT_FALSE(enc.empty());
    const unsigned char* p = enc.data();
    Ptr<EVP_PKEY> back(EVP_PKEY_new());
    ASSERT_EQ(eckey_sm2_param_decode(back.get(), &p, static_cast<int>(enc.size())), 1);
    EXPECT_EQ(eckey_sm2_param_cmp(back.get(), p256.get()), 1);
    p = enc.data();
    Ptr<EVP_PKEY> cut(EVP_PKEY_new());
    // Only the first 3 of the encoded bytes are offered, so decoding fails.
    EXPECT_EQ(eckey_sm2_param_decode(cut.get(), &p, 3), 0);
    ERR_clear_error();

    // the free slot releases the key's EC_KEY (one reference of two here)
    EC_KEY* ec = const_cast<EC_KEY*>(Ec(p256.get()));
    // The extra reference balances the one the free slot drops, so p256's own destruction still
    // has a reference to release.
    EC_KEY_up_ref(ec);
    eckey_sm2_free(p256.get());
}

TEST_F(Sm2Pameth, Printing)
{
    // One print slot, the header its text must start with, and whether the text carries "priv:"
    // and "pub: " fields.
    struct Case {
        int (*slot)(BIO*, const EVP_PKEY*, int, ASN1_PCTX*);
        const char* header;
        bool priv, pub;
    };
    const Case cases[] = {
        {eckey_sm2_pub_print, "  Public-Key: (256 bit)\n", false, true},
        {eckey_sm2_priv_print, "  Private-Key: (256 bit)\n", true, true},
        {eckey_sm2_param_print, "  ECDSA-Parameters: (256 bit)\n", false, false},
    };
    for (const Case& c : cases) {
        int rv = 0;
        std::string text = PrintOf(c.slot, key_.get(), &rv);
        EXPECT_EQ(rv, 1) << c.header;
        // An rfind starting at position 0 matches only a prefix, so the header must be the first
        // line.
        EXPECT_EQ(text.rfind(c.header, 0), 0u) << text;
        EXPECT_EQ(text.find("priv:") != std::string::npos, c.priv) << text;
        EXPECT_EQ(text.find("pub: ") != std::string::npos, c.pub) << text;
        EXPECT_NE(text.find("Prime:"), std::string::npos) << "curve parameters follow";
    }
    Ptr<EVP_PKEY> empty(EVP_PKEY_new());
    int rv = 1;
    // A key without an EC_KEY prints nothing, returns 0 and leaves an EC error.
    PrintOf(eckey_sm2_pub_print, empty.get(), &rv);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
    ERR_clear_error();
}

TEST_F(Sm2Pameth, Controls)
{
    int md = 0;
    // Returns 2, which OpenSSL treats as a mandatory default digest, and sets it to SHA-1.
    EXPECT_EQ(eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_DEFAULT_MD_NID, 0, &md), 2);
    EXPECT_EQ(md, NID_sha1);
    // Returns -2 for controls the record does not handle.
    EXPECT_EQ(eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_CMS_ENVELOPE, 0, nullptr), -2);
    EXPECT_EQ(eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_CMS_RI_TYPE, 0, &md), -2);

    // PKCS#7 signing: the signature algorithm follows the digest algorithm.
    struct Case {
        int digest;
        int expect_sig;  // NID_undef: no signature algorithm found
    };
    // SHA-256 and SHA-1 each pair with an ECDSA signature OID; MD5 has none, so that case must
    // fail.
    const Case cases[] = {{NID_sha256, NID_ecdsa_with_SHA256}, {NID_sha1, NID_ecdsa_with_SHA1}, {NID_md5, NID_undef}};
    for (const Case& c : cases) {
        std::unique_ptr<PKCS7_SIGNER_INFO, FreeMore> si(PKCS7_SIGNER_INFO_new());
        // Only the digest algorithm is set; the control fills in digest_enc_alg from it.
        X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(c.digest), V_ASN1_NULL, nullptr);
        EXPECT_EQ(eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_PKCS7_SIGN, 1, si.get()), 1) << "arg1 nonzero: nothing";
        int rv = eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_PKCS7_SIGN, 0, si.get());
        const ASN1_OBJECT* obj = nullptr;
        int ptype = 0;
        // Reads the signature algorithm the control wrote, or nothing if it failed.
        X509_ALGOR_get0(&obj, &ptype, nullptr, si->digest_enc_alg);
        if (c.expect_sig == NID_undef) {
            EXPECT_EQ(rv, -1) << c.digest;
        } else {
            EXPECT_EQ(rv, 1) << c.digest;
            EXPECT_EQ(OBJ_obj2nid(obj), c.expect_sig);
            EXPECT_EQ(ptype, V_ASN1_UNDEF) << "parameters absent";
        }
    }
    // A null signer info makes the control fail with -1.
    EXPECT_EQ(eckey_sm2_ctrl(key_.get(), ASN1_PKEY_CTRL_PKCS7_SIGN, 0, nullptr), -1);
}
