// Certificate requests made in the device, read back and checked by
// OpenSSL: the exact request information, the SM2 public key encoding, the
// signature by OpenSSL's verifier and by the openssl command, and what
// becomes of the containers.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // a fixed random source for one test
#endif

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../codec/der_walk.h"
#include "Codec.h"
#include "openssl_check.h"
#include "skf_test_fixture.h"

namespace {

using sslcheck::Pkey;

// The device and application every test in this file opens.
const char kDev[] = "LockfernKey-A";
const char kApp[] = "LockfernApp";

// Deleter, so the unique_ptr frees each parsed request with X509_REQ_free.
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;

Req Parse(const std::string& der)
{
    const unsigned char* p = devpki::U(der);
    // d2i_X509_REQ moves p past the bytes it read; any bytes left after the request make Parse
    // return null, so trailing data counts as a parse failure. A 300-byte string whose request
    // takes 298 bytes gives null.
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (req && p != devpki::U(der) + der.size())
        req.reset();
    return req;
}

// The request's own signature by OpenSSL, with the SM2 signer identity set
// as OpenSSL 3 needs it for an SM2 request.
int OpenSSLVerify(const std::string& der, bool sm2)
{
    Req req = Parse(der);
    // -100 keeps a parse failure apart from a bad signature, which X509_REQ_verify reports as 0.
    if (!req)
        return -100;
    if (sm2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
        // set0 hands id over to the request, which frees it along with itself.
        X509_REQ_set0_distinguishing_id(req.get(), id);
    }
    return X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get()));
}

// `openssl req -verify` on the request; true when the command says the
// signature verifies (it exits with 0 either way).
bool CommandVerifies(const std::string& der, bool sm2)
{
    // mkstemp replaces the X's in place, so the template must be a writable array; the descriptor
    // only reserves the name and is closed before ofstream writes the request.
    char path[] = "/tmp/skfreq-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    close(fd);
    std::ofstream(path, std::ios::binary) << der;
    const bool verified =
        sslcheck::ReqCommandVerifies(path, sm2 ? "-vfyopt distid:1234567812345678" : "");
    // Removed whether or not the command verified.
    std::remove(path);
    return verified;
}

// The three parts of a request: request information, algorithm, signature
// (the bit string's bytes after the unused-bits byte).
struct Parts {
    // info and algorithm are complete DER elements, header included; signature is only the bit
    // string's payload.
    std::string info, algorithm, signature;
    // Offsets of the request information's fields within the whole request, so they are read with
    // der::Bytes on the full string.
    std::vector<der::Tlv> infoFields;
    std::string infoDer;
};

Parts Split(const std::string& der)
{
    Parts p;
    EXPECT_TRUE(der::Strict(der));
    std::vector<der::Tlv> top = der::Children(der, der::Top(der));
    // A request that is not three elements gives empty Parts; the checks that follow then fail on
    // it.
    if (top.size() != 3)
        return p;
    p.info = der::Bytes(der, top[0]);
    p.algorithm = der::Bytes(der, top[1]);
    // The third element must be a BIT STRING (tag 0x03) whose first content byte, the count of
    // unused bits, is 0; the signature is the len - 1 bytes after it.
    EXPECT_EQ(top[2].tag, 0x03);
    EXPECT_EQ(der[top[2].content], '\0');
    p.signature = der.substr(top[2].content + 1, top[2].len - 1);
    p.infoFields = der::Children(der, top[0]);
    p.infoDer = der;
    return p;
}

// Lower-case hex, the form of the literals compared below.
std::string Hex(const std::string& bytes)
{
    return HexCode::encode(bytes, false);
}

class SKFRequest : public skftest::TokenTest {
protected:
    // Every test starts with SM2-A on LockfernKey-A open, so m_containerName is "SM2-A" until a
    // request changes it.
    void SetUp() override { ASSERT_EQ(skf.Init(kDev, kApp, "SM2-A", ""), SAR_OK); }

    std::vector<std::string> Containers()
    {
        std::vector<std::string> names;
        EXPECT_EQ(skf.GetContainerNameList(names), SAR_OK);
        return names;
    }
    // Reads the device's container list afresh on each call, so it sees containers made or deleted
    // since.
    bool Has(const std::string& name)
    {
        std::vector<std::string> names = Containers();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_F(SKFRequest, Sm2RequestInAFreshContainer)
{
    csr_t csr;
    csr.CN = "Zhang San";
    csr.hash = 6;
    std::string der;
    // An empty container name with genKey true makes a new container and key pair.
    ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);

    // A fresh container of 32 upper-case hexadecimal characters, now open.
    ASSERT_EQ(skf.m_containerName.size(), 32u);
    EXPECT_EQ(skf.m_containerName.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(Has(skf.m_containerName));
    std::string point;
    ASSERT_EQ(skf.ExportPubKey(point, true), SAR_OK);
    // 65 bytes: a format byte and two 32-byte coordinates.
    ASSERT_EQ(point.size(), 65u);

    Parts p = Split(der);
    ASSERT_EQ(p.infoFields.size(), 3u) << "version, subject, key and no attributes";
    // The version field in full: tag, length 1, value 0.
    EXPECT_EQ(der::Bytes(der, p.infoFields[0]), std::string("\x02\x01\x00", 3));
    // {id-ecPublicKey, sm2} and the point: 91 bytes.
    EXPECT_EQ(Hex(der::Bytes(der, p.infoFields[2])),
              "3059301306072a8648ce3d020106082a811ccf5501822d034200" + Hex(point));
    // sm2sm3sign with NULL parameters, the signature a SEQUENCE of two INTEGERs.
    EXPECT_EQ(Hex(p.algorithm), "300c06082a811ccf550183750500");
    // The signature bit string's payload is itself DER, so it parses to a top element with two
    // children.
    std::vector<der::Tlv> ints = der::Children(p.signature, der::Top(p.signature));
    ASSERT_EQ(ints.size(), 2u);
    EXPECT_EQ(ints[0].tag, 0x02);
    EXPECT_EQ(ints[1].tag, 0x02);

    Pkey key = sslcheck::Sm2KeyFromPoint(point);
    // The device's signature is checked over the exact request-information bytes, first directly,
    // then through OpenSSL's request verifier and the command.
    EXPECT_TRUE(devpki::Sm2Verify(key.get(), p.info, p.signature));
    EXPECT_EQ(OpenSSLVerify(der, true), 1);
    EXPECT_TRUE(CommandVerifies(der, true));

    // Both checks refuse a changed signature.
    std::string bad = der;
    // Flipping the lowest bit of the last byte changes the signature's second INTEGER without
    // touching its DER structure.
    bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x01);
    EXPECT_EQ(OpenSSLVerify(bad, true), 0);
    EXPECT_FALSE(CommandVerifies(bad, true));
}

TEST_F(SKFRequest, RsaRequestsForEveryHashValue)
{
    // Hash values 0 and 99 fall back to SHA-256, the same as 7.
    const struct {
        int hash;
        int nid;
        const char* md;
    } cases[] = {
        {3, NID_md5WithRSAEncryption, "MD5"},       {4, NID_sha1WithRSAEncryption, "SHA1"},
        {7, NID_sha256WithRSAEncryption, "SHA256"}, {0, NID_sha256WithRSAEncryption, "SHA256"},
        {99, NID_sha256WithRSAEncryption, "SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        csr_t csr;
        csr.CN = "rsa request";
        csr.keySize = 1024;
        csr.hash = c.hash;
        std::string der;
        ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);
        Req req = Parse(der);
        ASSERT_TRUE(req);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.nid);
        // The requested key size reaches the device: the request's key is 1024 bits.
        EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req.get())), 1024);
        Parts p = Split(der);
        EXPECT_EQ(p.infoFields.size(), 3u);
        EXPECT_TRUE(sslcheck::RsaVerify(X509_REQ_get0_pubkey(req.get()), EVP_get_digestbyname(c.md),
                                        p.info, p.signature));
        EXPECT_EQ(OpenSSLVerify(der, false), 1);
        EXPECT_TRUE(CommandVerifies(der, false));
    }
}

TEST_F(SKFRequest, SubjectEntriesInOrderAsUtf8)
{
    csr_t csr;
    csr.hash = 6;
    csr.CN = "张三";
    csr.C = "CN";
    csr.O = "Lockfern";
    csr.OU = "Signing";
    csr.E = "zhang@example.com";
    csr.ST = "Beijing";
    csr.L = "Haidian";
    std::string der;
    ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);
    Req req = Parse(der);
    ASSERT_TRUE(req);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // Entries appear in the order CN, C, O, OU, E, ST, L, not sorted, and every value, the Chinese
    // CN included, is a UTF8String.
    const int order[] = {NID_commonName,         NID_countryName,         NID_organizationName,
                         NID_organizationalUnitName, NID_pkcs9_emailAddress, NID_stateOrProvinceName,
                         NID_localityName};
    const std::string values[] = {csr.CN, csr.C, csr.O, csr.OU, csr.E, csr.ST, csr.L};
    ASSERT_EQ(X509_NAME_entry_count(name), 7);
    for (int i = 0; i < 7; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), order[i]);
        ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_UTF8STRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                              static_cast<size_t>(ASN1_STRING_length(v))),
                  values[i]);
    }
    EXPECT_EQ(OpenSSLVerify(der, true), 1);

    // Only CN: one entry; nothing at all: an empty name.
    csr_t one;
    one.hash = 6;
    one.CN = "only";
    ASSERT_EQ(skf.GenCSR(&one, der, true, ""), SAR_OK);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(Parse(der).get())), 1);
    csr_t none;
    none.hash = 6;
    ASSERT_EQ(skf.GenCSR(&none, der, true, ""), SAR_OK);
    // With no fields set, the subject is an empty SEQUENCE, "3000".
    EXPECT_EQ(Hex(der::Bytes(der, Split(der).infoFields[1])), "3000");
}

TEST_F(SKFRequest, ExistingKeyPairIsReused)
{
    // Also with a device that left-aligns the coordinates of its key blobs.
    for (const char* align : {"right", "left"}) {
        for (const char* con : {"SM2-A", "RSA-A"}) {
            SCOPED_TRACE(std::string(con) + ", keys " + align + "-aligned");
            skftest::ScopedEnv env("SKFTOKEN_KEY_ALIGN", align);
            const bool sm2 = std::string(con) == "SM2-A";
            csr_t csr;
            csr.CN = "renewal";
            // 4 gives SHA-1 for RSA, as the table in RsaRequestsForEveryHashValue shows.
            csr.hash = sm2 ? 6 : 4;
            csr.keySize = 1024;
            std::string der;
            // Naming an existing container, even with genKey true, opens it and signs with the key
            // pair it already holds; m_containerName becomes that name.
            ASSERT_EQ(skf.GenCSR(&csr, der, true, con), SAR_OK);
            EXPECT_EQ(skf.m_containerName, con);
            // The certificate the container holds still certifies the key asked for.
            Pkey cert = sslcheck::CertKey(Cert(kDev, con), sm2);
            Req req = Parse(der);
            ASSERT_TRUE(req);
            if (sm2) {
                // The first 52 hex characters are 26 header bytes: the outer SEQUENCE header (2),
                // the algorithm identifier (21), and the BIT STRING header with its unused-bits
                // byte (3). What follows is the point.
                EXPECT_EQ(Hex(der::Bytes(der, Split(der).infoFields[2])).substr(52),
                          Hex(devpki::Point(cert.get())));
            } else {
                EXPECT_EQ(EVP_PKEY_eq(cert.get(), X509_REQ_get0_pubkey(req.get())), 1);
            }
            std::string exported;
            EXPECT_EQ(skf.ExportCert(exported, true), SAR_OK);
            // The reuse leaves the container's certificate as it was.
            EXPECT_EQ(exported, Cert(kDev, con));
            EXPECT_EQ(OpenSSLVerify(der, sm2), 1);
        }
    }
}

TEST_F(SKFRequest, PublicKeyExportInPortableForms)
{
    for (const char* align : {"right", "left"}) {
        SCOPED_TRACE(std::string("keys ") + align + "-aligned");
        skftest::ScopedEnv env("SKFTOKEN_KEY_ALIGN", align);
        // SM2: the uncompressed point of the signing or the encryption key.
        ASSERT_EQ(skf.Init(kDev, kApp, "SM2-A", ""), SAR_OK);
        for (bool sign : {true, false}) {
            std::string point;
            ASSERT_EQ(skf.ExportPubKey(point, sign), SAR_OK);
            // Each point is matched against the certificate for the key that sign selects.
            EXPECT_EQ(point, devpki::Point(sslcheck::CertKey(Cert(kDev, "SM2-A", sign), true).get()));
        }
        // RSA: the signing key as PKCS#1 RSAPublicKey, whatever bSign says.
        ASSERT_EQ(skf.Init(kDev, kApp, "RSA-A", ""), SAR_OK);
        Pkey cert = sslcheck::CertKey(Cert(kDev, "RSA-A"), false);
        unsigned char* pkcs1 = nullptr;
        // i2d_PublicKey writes an RSA key as PKCS#1 RSAPublicKey, the form ExportPubKey must
        // match.
        int len = i2d_PublicKey(cert.get(), &pkcs1);
        ASSERT_GT(len, 0);
        const std::string expected(reinterpret_cast<char*>(pkcs1), static_cast<size_t>(len));
        OPENSSL_free(pkcs1);
        for (bool sign : {true, false}) {
            std::string out;
            ASSERT_EQ(skf.ExportPubKey(out, sign), SAR_OK);
            EXPECT_EQ(out, expected);
        }
    }
    // A container without keys has no public key; out stays.
    ASSERT_EQ(skf.Init(kDev, kApp, "EMPTY-A", ""), SAR_OK);
    std::string out = "untouched";
    EXPECT_EQ(skf.ExportPubKey(out, true), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SKFRequest, ContainerNamesCutAndDrawnAfresh)
{
    csr_t csr;
    csr.hash = 6;
    csr.CN = "names";
    std::string der;
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";
    // A name longer than 32 characters is cut to its first 32; the device holds only the cut name.
    ASSERT_EQ(skf.GenCSR(&csr, der, true, forty), SAR_OK);
    EXPECT_EQ(skf.m_containerName, forty.substr(0, 32));
    EXPECT_TRUE(Has(forty.substr(0, 32)));
    EXPECT_FALSE(Has(forty));

    // Two requests in a row get two containers.
    ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);
    const std::string first = skf.m_containerName;
    ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);
    EXPECT_NE(skf.m_containerName, first);
    EXPECT_TRUE(Has(first));
    EXPECT_TRUE(Has(skf.m_containerName));
}

// A random source that answers the given blocks of 16 bytes first, then
// hands over to OpenSSL's own.
std::vector<std::string> g_blocks;
int FixedBytes(unsigned char* buf, int num)
{
    // Only requests of exactly 16 bytes take from the queue, one block per request; other sizes,
    // and an empty queue, go to OpenSSL's default method.
    if (num == 16 && !g_blocks.empty()) {
        std::memcpy(buf, g_blocks.front().data(), 16);
        g_blocks.erase(g_blocks.begin());
        return 1;
    }
    return RAND_OpenSSL()->bytes(buf, num);
}

TEST_F(SKFRequest, DrawnNameThatAlreadyOpensIsDrawnAgain)
{
    csr_t csr;
    csr.hash = 6;
    csr.CN = "taken";
    const std::string taken(16, '\x11');
    const std::string fresh(16, '\x22');
    std::string der;
    // The first request creates the container whose name is the upper-case hex of taken, so the
    // first name drawn below opens.
    ASSERT_EQ(skf.GenCSR(&csr, der, true, HexCode::encode(taken, true)), SAR_OK);
    const std::string takenKey = der::Bytes(der, Split(der).infoFields[2]);

    RAND_METHOD fixed = *RAND_OpenSSL();
    fixed.bytes = FixedBytes;
    // The first drawn block names the existing container; GenCSR must pass it over and draw again,
    // taking fresh.
    g_blocks = {taken, fresh};
    RAND_set_rand_method(&fixed);
    ULONG code = skf.GenCSR(&csr, der, true, "");
    // The default method is put back before any assertion, so a failure here cannot leave the
    // fixed source in place for later tests.
    RAND_set_rand_method(RAND_OpenSSL());
    ASSERT_EQ(code, SAR_OK);
    // Both blocks were used: the taken name was drawn and passed over.
    EXPECT_TRUE(g_blocks.empty());
    EXPECT_EQ(skf.m_containerName, HexCode::encode(fresh, true));
    // The new key differs from the one in the taken container, so that key was not reused.
    EXPECT_NE(der::Bytes(der, Split(der).infoFields[2]), takenKey);
}

TEST_F(SKFRequest, DeleteAfterARequestRemovesTheRequestsContainer)
{
    ASSERT_EQ(skf.m_containerName, "SM2-A");
    csr_t csr;
    csr.hash = 6;
    std::string der;
    ASSERT_EQ(skf.GenCSR(&csr, der, true, ""), SAR_OK);
    const std::string made = skf.m_containerName;
    // DeleteContainer removes the container the last request made, which m_containerName now
    // names, and leaves SM2-A in place.
    ASSERT_EQ(skf.DeleteContainer(), SAR_OK);
    EXPECT_FALSE(Has(made));
    EXPECT_TRUE(Has("SM2-A"));
}

TEST_F(SKFRequest, FailuresReportACodeAndNoRequest)
{
    csr_t sm2;
    sm2.hash = 6;
    sm2.CN = "fails";
    csr_t rsa = sm2;
    rsa.hash = 7;
    rsa.keySize = 1024;
    const struct {
        const char* name;
        const char* env;  // SKFTOKEN_FAIL or SKFTOKEN_LIE rule
        bool lie;
        const csr_t* csr;
        bool genKey;
        std::string container;
        // 0 means any non-OK code will do; otherwise the exact code the library gave must come
        // back.
        ULONG code;
    } cases[] = {
        {"open fails, no creating", "", false, &sm2, false, "NOSUCHCONTAINER", 0},
        {"creating refused", "SKF_CreateContainer=0x0A00000A", false, &sm2, true, "", 0x0A00000A},
        {"key generation refused", "SKF_GenECCKeyPair=0x0A00000A", false, &sm2, true, "", 0x0A00000A},
        {"SM2 digest refused", "SKF_Digest=0x0A00000A", false, &sm2, true, "", 0x0A00000A},
        {"SM2 signature refused", "SKF_ECCSignData=0x0A00000A", false, &sm2, true, "", 0x0A00000A},
        {"RSA signature refused", "SKF_RSASignData:data=0x0A00000A", false, &rsa, true, "", 0x0A00000A},
        // A device that reports a digest longer than it is: the device signs
        // other bytes, the signature does not verify, no request.
        {"SM2 signature that does not verify", "SKF_Digest=over:4", true, &sm2, true, "", SAR_FAIL},
        {"RSA signature that does not verify", "SKF_RSASignData=over:1", true, &rsa, true, "", SAR_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skftest::ScopedEnv env;
        // The first case sets no variable: it fails because the named container does not open and
        // genKey is false.
        if (*c.env)
            env.Set(c.lie ? "SKFTOKEN_LIE" : "SKFTOKEN_FAIL", c.env);
        std::string der = "untouched";
        ULONG code = skf.GenCSR(c.csr, der, c.genKey, c.container);
        if (c.code == 0)
            EXPECT_NE(code, SAR_OK);
        else
            EXPECT_EQ(code, c.code);
        // No failure writes to der.
        EXPECT_EQ(der, "untouched");
    }
    std::string der;
    // A null csr_t fails with SAR_FAIL.
    EXPECT_EQ(skf.GenCSR(nullptr, der, true, ""), SAR_FAIL);
}

}  // namespace
