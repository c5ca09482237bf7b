// The whole job through the running service over PKCS#11 tokens: a SoftHSM2
// token of the test's own (RSA) and the SM2 test module. Registration,
// listing and filters, selection, details, signatures checked by OpenSSL,
// verification, encryption and decryption, requests, import and export.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../device/p11_fixtures.h"
#include "e2e_support.h"
#include "sign_checks.h"

namespace {

using e2e::Road;

const Road kRoads[] = {Road::Post, Road::Get, Road::Pieces};

Json::Value J(const std::string& text)
{
    Json::Value v = e2e::ParseJson(text);
    EXPECT_FALSE(v.isNull()) << text;
    return v;
}

struct NameEntry {
    int nid;
    std::string value;
    int type;  // MBSTRING_UTF8, or V_ASN1_BMPSTRING for a UTF-16BE value
};

// A certificate for key with the given subject, issued by the CA key and
// name (self-signed when caKey is null), SHA-256 with RSA or SM3 with SM2.
std::string Issue(EVP_PKEY* key, const std::vector<NameEntry>& subject, long serial,
                  EVP_PKEY* caKey, X509_NAME* caName)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_NAME_new();
    for (const NameEntry& e : subject) {
        if (e.type == V_ASN1_BMPSTRING) {
            X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
                nullptr, e.nid, V_ASN1_BMPSTRING, e2e::U(e.value), static_cast<int>(e.value.size()));
            X509_NAME_add_entry(name, entry, -1, 0);
            X509_NAME_ENTRY_free(entry);
        } else {
            X509_NAME_add_entry_by_NID(name, e.nid, MBSTRING_UTF8, e2e::U(e.value),
                                       static_cast<int>(e.value.size()), -1, 0);
        }
    }
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, caName != nullptr ? caName : name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    EVP_PKEY* signer = caKey != nullptr ? caKey : key;
    const EVP_MD* md = EVP_PKEY_is_a(signer, "SM2") ? EVP_sm3() : EVP_sha256();
    X509_sign(x, signer, md);
    std::string der = e2e::CertDer(x);
    X509_free(x);
    return der;
}

// The test CA's key and name.
struct TestCa {
    p11test::Pkey key = p11test::RsaKey(9);
    X509_NAME* name = X509_NAME_new();
    TestCa()
    {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Lockfern P11 Test CA"), -1, -1, 0);
    }
    ~TestCa() { X509_NAME_free(name); }
    std::string Issue(EVP_PKEY* k, const std::vector<NameEntry>& subject, long serial)
    {
        return ::Issue(k, subject, serial, key.get(), name);
    }
};

// "张三" in UTF-8 and as a BMPString's UTF-16BE.
const std::string kZhangSan = "张三";
const std::string kZhangSanBmp("\x5F\x20\x4E\x09", 4);

class P11E2e : public e2e::SigningTest {
protected:
    P11E2e() : SigningTest(false) {}

    void SetUp() override { E2E_REQUIRE_FREE_PORTS(); }

    void StartService()
    {
        m_service.reset(new e2e::Service());
        ASSERT_TRUE(m_service->Start());
    }

    Json::Value Register(const std::string& module)
    {
        Json::Value cmd = J(R"({"pcode":0,"type":4})");
        cmd["name"] = module;
        return Run(cmd);
    }

    // certid and DER of each listed name.
    std::map<std::string, std::pair<int, std::string>> ListAll(int pid)
    {
        Json::Value cmd = J(R"({"pcode":5,"query":{}})");
        cmd["pid"] = pid;
        Json::Value r = Run(cmd);
        EXPECT_EQ(r["code"], 0) << r;
        std::map<std::string, std::pair<int, std::string>> out;
        for (const Json::Value& item : r["certlist"])
            out[item["name"].asString()] = {item["certid"].asInt(),
                                            e2e::Unbase64(item["pub"].asString())};
        EXPECT_EQ(r["certnumber"].asUInt(), out.size());
        return out;
    }

    void Select(int pid, int certid)
    {
        Json::Value cmd = J(R"({"pcode":6,"type":1})");
        cmd["pid"] = pid;
        cmd["certid"] = certid;
        Json::Value r = Run(cmd);
        ASSERT_EQ(r["code"], 0) << r;
    }
};

// A SoftHSM2 token with two certified RSA key pairs and one without a
// certificate, all token objects that need no login.
class SoftHsmE2e : public P11E2e {
protected:
    void SetUp() override
    {
        P11E2e::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_TRUE(m_hsm.ok);
        m_certs[0] = m_ca.Issue(p11test::RsaKey(0).get(),
                                {{NID_commonName, kZhangSanBmp, V_ASN1_BMPSTRING},
                                 {NID_organizationName, "Lockfern Test", MBSTRING_UTF8},
                                 {NID_organizationalUnitName, "Tokens", MBSTRING_UTF8},
                                 {NID_countryName, "CN", MBSTRING_UTF8},
                                 {NID_pkcs9_emailAddress, "zs@example.test", MBSTRING_UTF8}},
                                0x1001);
        m_certs[1] = m_ca.Issue(p11test::RsaKey(1).get(),
                                {{NID_commonName, "Li Si", MBSTRING_UTF8},
                                 {NID_organizationName, "Lockfern Test", MBSTRING_UTF8},
                                 {NID_organizationalUnitName, "Signing", MBSTRING_UTF8},
                                 {NID_countryName, "CN", MBSTRING_UTF8}},
                                0xA1);
        m_hsm.ImportRsa(p11test::RsaKey(0).get(), "\x01");
        m_hsm.ImportCert(m_certs[0], "\x01");
        m_hsm.ImportRsa(p11test::RsaKey(1).get(), "\x02");
        m_hsm.ImportCert(m_certs[1], "\x02");
        m_hsm.ImportRsa(p11test::RsaKey(2).get(), "\x03");
        StartService();
    }

    p11test::SoftHsm m_hsm;
    TestCa m_ca;
    std::string m_certs[2];
};

TEST_F(SoftHsmE2e, RegistrationListingDetailsAndExport)
{
    EXPECT_EQ(Register(p11test::kSoftHsmModule), J(R"({"code":0,"pcode":0,"pid":0})"));
    EXPECT_EQ(Register(p11test::kSoftHsmModule), J(R"({"code":6,"pcode":0,"pid":0})"));
    // An SKF library is no PKCS#11 module.
    EXPECT_EQ(Register(skftoken_test::TokenPath()), J(R"({"code":2,"pcode":0,"pid":-1})"));

    auto all = ListAll(0);
    ASSERT_EQ(all.size(), 2u);
    // A BMPString name lists as its text; every name has its certificate.
    ASSERT_TRUE(all.count(kZhangSan)) << "names: " << all.begin()->first;
    ASSERT_TRUE(all.count("Li Si"));
    EXPECT_EQ(all[kZhangSan].second, m_certs[0]);
    EXPECT_EQ(all["Li Si"].second, m_certs[1]);

    struct Filter {
        const char* query;
        std::vector<std::string> names;
    } filters[] = {
        {R"({"cn":"Li Si","CN":"张三"})", {kZhangSan}},
        {R"({"sn":"00a1"})", {"Li Si"}},
        {R"({"SN":"1001"})", {kZhangSan}},
        {R"({"o":"LOCKFERN TEST","ou":"signing"})", {"Li Si"}},
        {R"({"c":"cn","e":"zs@example.test"})", {kZhangSan}},
        {R"({"E":"nobody@example.test"})", {}},
    };
    int n = 0;
    for (const Filter& f : filters) {
        Json::Value cmd = J(R"({"pcode":5,"pid":0})");
        cmd["query"] = J(f.query);
        Json::Value r = Run(cmd, kRoads[n++ % 3]);
        std::vector<std::string> names;
        for (const Json::Value& item : r["certlist"]) {
            names.push_back(item["name"].asString());
            EXPECT_FALSE(item["pub"].asString().empty()) << item;
        }
        EXPECT_EQ(names, f.names) << f.query << r;
        EXPECT_EQ(r["code"], f.names.empty() ? -2 : 0) << f.query << r;
    }

    all = ListAll(0);
    Select(0, all[kZhangSan].first);
    Json::Value details = Run(R"({"ccode":0,"pid":0})", Road::Get);
    EXPECT_EQ(details["code"], 1) << details;
    EXPECT_EQ(details["certinfo"]["cn"], kZhangSan);
    EXPECT_EQ(details["certinfo"]["o"], "Lockfern Test");
    EXPECT_EQ(details["certinfo"]["ou"], "Tokens");
    EXPECT_EQ(details["certinfo"]["c"], "CN");
    EXPECT_EQ(details["certinfo"]["e"], "zs@example.test");
    EXPECT_EQ(details["certinfo"]["sn"], "1001");
    EXPECT_EQ(e2e::Unbase64(details["certinfo"]["pub"].asString()), m_certs[0]);

    // The export carries the certificate's Base64 text, Base64-encoded.
    for (const auto& entry : all) {
        Json::Value cmd = J(R"({"pcode":3,"pid":0})");
        cmd["certid"] = entry.second.first;
        Json::Value r = Run(cmd);
        EXPECT_EQ(r["code"], 0) << r;
        EXPECT_EQ(e2e::Unbase64(e2e::Unbase64(r["data"].asString())), entry.second.second);
    }
    EXPECT_EQ(Run(R"({"pcode":3,"pid":0,"certid":2})"),
              J(R"({"certid":2,"code":-2,"data":"","pcode":3,"pid":0})"));
    EXPECT_EQ(Run(R"({"pcode":3,"pid":0,"certid":-1})")["code"], -2);
    EXPECT_EQ(Run(R"({"pcode":4,"pid":0,"certid":0})")["code"], -1);
    // No SKF device: no device count, and the fallback answers.
    EXPECT_EQ(Run(R"({"pcode":7,"pid":0,"type":1})"), J(R"({"code":-2,"pid":7})"));
    // Ids that name no certificate.
    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":2})")["code"], -2);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["code"], -2);
}

TEST_F(SoftHsmE2e, SignaturesVerificationEncryptionAndDecryption)
{
    ASSERT_EQ(Register(p11test::kSoftHsmModule)["code"], 0);
    auto all = ListAll(0);
    Select(0, all["Li Si"].first);
    const std::string cert = m_certs[1];
    const std::string msg = "signed on a PKCS#11 token";
    int n = 0;
    // SHA-1, MD5, SHA-256 and the default rows (the token's SHA-1) in every
    // form; the service verifies what it can read back.
    for (unsigned sel : {0u, 3u, 6u, 2u, 4u, 12u}) {
        for (unsigned form : {0x00u, 0x10u, 0x20u}) {
            // A raw signature's digest comes from the selector, where 4 and
            // 12 name SHA-1 as the token signed, and 2 SHA-1 too.
            SignAndCheck(0, cert, false, sel | form, msg, kRoads[n++ % 3], true);
        }
    }
    // The SKF variant bits mean nothing to a token.
    SignAndCheck(0, cert, false, 0x8000 | 0x10, msg, Road::Post, true);
    // MD2 and SM3 are not mechanisms of this token: failures, nothing signed.
    for (unsigned flags : {0x01u, 0x05u, 0x25u}) {
        Json::Value r = Sign(0, msg, flags);
        EXPECT_EQ(r["code"], -2) << r;
        EXPECT_EQ(r["signed"], "") << r;
    }

    // Encryption with the token's public key, decryption by OpenSSL and by
    // the token.
    Json::Value enc = Run(R"({"ccode":3,"pid":0,"plain":"a secret, 秘密","type":0})", Road::Get);
    ASSERT_EQ(enc["code"], 0) << enc;
    std::string cipher = e2e::Unbase64(enc["cipher"].asString());
    EXPECT_EQ(cipher.size(), 256u);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p11test::RsaKey(1).get(), nullptr);
    std::string plain(256, '\0');
    size_t len = plain.size();
    ASSERT_TRUE(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&plain[0]), &len, e2e::U(cipher),
                                 cipher.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    plain.resize(len);
    EXPECT_EQ(plain, "a secret, 秘密");
    Json::Value dec = J(R"({"ccode":4,"pid":0,"type":0})");
    dec["cipher"] = enc["cipher"];
    EXPECT_EQ(Run(dec, Road::Pieces), J(R"({"ccode":4,"code":0,"pid":0,"plain":"a secret, 秘密"})"));
    // A block that is no ciphertext of this key.
    dec["cipher"] = e2e::Base64(std::string(256, '\x01'));
    EXPECT_EQ(Run(dec), J(R"({"ccode":4,"code":5,"pid":0,"plain":""})"));
    EXPECT_EQ(Run(R"({"ccode":4,"pid":0,"cipher":"","type":0})")["code"], 5);
    // Ciphertexts made by OpenSSL with the certificate's key: UTF-8 text
    // comes back as it was, other bytes not at all.
    devpki::Pkey pub = sslcheck::CertKey(cert, false);
    ASSERT_TRUE(pub);
    const std::pair<std::string, bool> plains[] = {
        {std::string("a NUL \0 and 秘密", 18), true},
        {std::string("\xFF\x00\x80\xC3\xA9\x61\x62", 7), false},
    };
    for (const auto& p : plains) {
        dec["cipher"] = e2e::Base64(sslcheck::RsaOp(pub.get(), true, RSA_PKCS1_PADDING, p.first));
        Json::Value r = Run(dec);
        EXPECT_EQ(r["code"], p.second ? 0 : 5) << r;
        EXPECT_EQ(r["plain"].asString(), p.second ? p.first : std::string()) << r;
    }
    EXPECT_EQ(Run(R"({"ccode":3,"pid":0,"plain":"x","type":"0"})")["code"], -2);
}

TEST_F(SoftHsmE2e, RequestsAndImport)
{
    ASSERT_EQ(Register(p11test::kSoftHsmModule)["code"], 0);
    ASSERT_EQ(ListAll(0).size(), 2u);
    // SoftHSM2 makes a new private key a private object, which needs a
    // login the service never makes: the request fails, and says so.
    Json::Value csr = Run(R"({"pcode":1,"pid":0,"csrinfo":{"CN":"new key","hash":6}})");
    EXPECT_EQ(csr, J(R"({"code":-2,"csr":"","pcode":1,"pid":0})"));

    // A certificate issued for the token's key pair that has none.
    std::string issued = m_ca.Issue(p11test::RsaKey(2).get(),
                                    {{NID_commonName, "Wang Wu", MBSTRING_UTF8},
                                     {NID_organizationName, "Lockfern Test", MBSTRING_UTF8}},
                                    0x77);
    Json::Value imp = J(R"({"pcode":2,"pid":0,"format":0})");
    imp["data"] = e2e::Base64(issued);
    EXPECT_EQ(Run(imp, Road::Pieces), J(R"({"code":0,"pcode":2,"pid":0})"));
    auto all = ListAll(0);
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(all.count("Wang Wu"));
    EXPECT_EQ(all["Wang Wu"].second, issued);
    Select(0, all["Wang Wu"].first);
    SignAndCheck(0, issued, false, 0x06, "with the imported certificate", Road::Post, true);

    // A certificate for a key the token does not hold, and texts that are
    // no certificate.
    std::string stranger = m_ca.Issue(p11test::RsaKey(3).get(), {{NID_commonName, "Stranger", MBSTRING_UTF8}}, 5);
    for (const std::string& data : {e2e::Base64(stranger), std::string("QUJD"), std::string("")}) {
        imp["data"] = data;
        EXPECT_EQ(Run(imp)["code"], -2) << data;
    }
    EXPECT_EQ(ListAll(0).size(), 3u);
}

// The SM2 test module with two certified SM2 key pairs.
class Sm2ModuleE2e : public P11E2e {
protected:
    void SetUp() override
    {
        P11E2e::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        p11test::Pkey ca = p11test::Sm2Key();
        X509_NAME* caName = X509_NAME_new();
        X509_NAME_add_entry_by_txt(caName, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Lockfern SM2 Test CA"), -1, -1, 0);
        const char* names[] = {"SM2 One", "SM2 Two"};
        for (int i = 0; i < 2; ++i) {
            m_keys[i] = p11test::Sm2Key();
            m_certs[i] = Issue(m_keys[i].get(),
                               {{NID_commonName, names[i], MBSTRING_UTF8},
                                {NID_organizationName, "Lockfern Test", MBSTRING_UTF8}},
                               0x200 + i, ca.get(), caName);
            std::string id = i == 0 ? "0a" : "0b";
            m_token.AddCert(m_certs[i], id);
            m_token.AddPrivate(m_keys[i].get(), id);
            m_token.AddPublic(m_keys[i].get(), id);
        }
        X509_NAME_free(caName);
        m_token.Write();
        StartService();
    }

    p11test::Sm2Token m_token;
    p11test::Pkey m_keys[2];
    std::string m_certs[2];
};

TEST_F(Sm2ModuleE2e, ListingSigningVerificationAndWhatTheModuleRefuses)
{
    EXPECT_EQ(Register(p11test::Sm2ModulePath()), J(R"({"code":0,"pcode":0,"pid":0})"));
    auto all = ListAll(0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["SM2 One"].second, m_certs[0]);
    EXPECT_EQ(all["SM2 Two"].second, m_certs[1]);

    int n = 0;
    for (int i : {1, 0}) {
        Select(0, all[i == 0 ? "SM2 One" : "SM2 Two"].first);
        Json::Value details = Run(R"({"ccode":0,"pid":0})");
        EXPECT_EQ(details["code"], 1);
        EXPECT_EQ(details["certinfo"]["cn"], i == 0 ? "SM2 One" : "SM2 Two");
        for (unsigned form : {0x00u, 0x10u, 0x20u})
            SignAndCheck(0, m_certs[i], true, 0x05 | form, "SM2 on a PKCS#11 token", kRoads[n++ % 3],
                         true);
    }
    // Other selectors ask the token for RSA mechanisms it does not have.
    EXPECT_EQ(Sign(0, "x", 0x00)["code"], -2);
    // Requests, encryption and decryption are not offered by this module.
    EXPECT_EQ(Run(R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":6}})"),
              J(R"({"code":-2,"csr":"","pcode":1,"pid":0})"));
    EXPECT_EQ(Run(R"({"ccode":3,"pid":0,"plain":"x","type":0})"),
              J(R"({"ccode":3,"cipher":"","code":4,"pid":0})"));
    EXPECT_EQ(Run(R"({"ccode":4,"pid":0,"cipher":"AAAA","type":0})"),
              J(R"({"ccode":4,"code":5,"pid":0,"plain":""})"));
    // The export and the import of an SM2 certificate.
    Json::Value exp = Run(R"({"pcode":3,"pid":0,"certid":0})");
    EXPECT_EQ(exp["code"], 0);
    EXPECT_FALSE(exp["data"].asString().empty());
}

}  // namespace
