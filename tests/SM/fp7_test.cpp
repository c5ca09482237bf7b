// The SM object identifiers and the translation between the system's fixed
// ids and OpenSSL's numbers.
#include <gtest/gtest.h>

#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "fp7.h"
#include "sm_test_util.h"

using namespace smtest;

namespace {

std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[128];
    if (obj == nullptr || OBJ_obj2txt(buf, sizeof(buf), obj, 1) <= 0)
        return "";
    return buf;
}

struct SmObject {
    int id;
    const char* ln;
    const char* sn;
    const char* oid;
    int* var;
};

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
    EXPECT_EQ(translateinternalnid(internalsm2sm3), -1);
    EXPECT_EQ(translateinternalnid(internalsm2sm3sign), -1);
}

TEST_F(SmObjects, OtherNumbersStayOpensslsLookup)
{
    EXPECT_EQ(SM2_OBJ_nid2obj(NID_sha256), OBJ_nid2obj(NID_sha256));
    EXPECT_EQ(SM2_OBJ_nid2obj(957), OBJ_nid2obj(957));
    EXPECT_EQ(SM2_OBJ_nid2obj(99999), nullptr);
    ERR_clear_error();
    EXPECT_EQ(SM2_OBJ_id2nid(NID_sha1), NID_sha1);
    EXPECT_STREQ(SM2_OBJ_nid2sn(NID_sha256), "SHA256");
    EXPECT_STREQ(SM2_OBJ_nid2ln(NID_sha256), "sha256");
    EXPECT_EQ(SM2_OBJ_id2oid(NID_sha256), nullptr);

    // 968 and 969 name their own objects, never another SM object
    EXPECT_EQ(OidText(SM2_OBJ_nid2obj(969)), "1.2.156.10197.1.501");
    EXPECT_EQ(OidText(SM2_OBJ_nid2obj(968)), "1.2.156.10197.1.301.3");
    EXPECT_EQ(OidText(OBJ_nid2obj(962)), "0.3.4401.5.3.1.9.7");  // OpenSSL's camellia-128-ccm, untouched
}
