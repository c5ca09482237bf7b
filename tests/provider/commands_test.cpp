// The provider and certificate commands of the command library, run
// in-process over the software SKF token and SoftHSM2: the exact replies
// when members are missing or mistyped, registration, requests, listing,
// selection and its end, signing in every flags pattern, verification,
// export, encryption and decryption.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "../device/openssl_check.h"
#include "../device/p11_fixtures.h"
#include "../devices/skftoken/skftoken_fixture.h"
#include "provider_fixtures.h"
#include "CodePage.h"
#include "Codec.h"
#include "SMProvider.h"
#include "VLSMLib.h"

namespace {

struct Reply {
    int code;
    std::string text;  // without its final line feed
    Json::Value json;
};

Reply Invoke(VLSMLib& lib, const std::string& command)
{
    std::string request = command, reply;
    Reply r;
    r.code = lib.invoke(request, reply);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    r.text = reply.substr(0, reply.size() - 1);
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    reader->parse(r.text.data(), r.text.data() + r.text.size(), &r.json, &errors);
    return r;
}

std::string Text(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

std::string Register(const std::string& name, int type)
{
    Json::Value cmd(Json::objectValue);
    cmd["pcode"] = 0;
    cmd["name"] = name;
    cmd["type"] = type;
    return Text(cmd);
}

// One certificate as a client's listing showed it.
struct Shown {
    std::string name;
    std::string der;
};

// The client's listing of a provider with the query, certid by certid.
std::vector<Shown> List(VLSMLib& lib, const std::string& query, int pid = 0)
{
    Reply r = Invoke(lib, R"({"pcode":5,"pid":)" + std::to_string(pid) + R"(,"query":)" + query + "}");
    std::vector<Shown> shown;
    for (const Json::Value& item : r.json["certlist"])
        shown.push_back({item["name"].asString(), Base64::decode64(item["pub"].asString())});
    return shown;
}

int Select(VLSMLib& lib, int certid)
{
    return Invoke(lib, R"({"pcode":6,"pid":0,"type":1,"certid":)" + std::to_string(certid) + "}").code;
}

// Whether the client's selection is that certificate: its details name it,
// and a raw signature of the selected key verifies, by OpenSSL, with it.
::testing::AssertionResult SignsAs(VLSMLib& lib, const Shown& cert)
{
    Reply info = Invoke(lib, R"({"ccode":0,"pid":0})");
    if (info.code != 1 || Base64::decode64(info.json["certinfo"]["pub"].asString()) != cert.der)
        return ::testing::AssertionFailure() << "selected " << info.text << ", not " << cert.name;
    devpki::X509Ptr x509 = devpki::ParseCert(cert.der);
    const bool sm2 = x509 && EVP_PKEY_is_a(X509_get0_pubkey(x509.get()), "SM2");
    const std::string msg = "whose key";
    Json::Value cmd(Json::objectValue);
    cmd["ccode"] = 1;
    cmd["pid"] = 0;
    cmd["sign"] = Base64::encode64(msg);
    cmd["flags"] = sm2 ? 0x25 : 0x20;  // raw: SM2 with SM3, or RSA with SHA-1
    Reply s = Invoke(lib, Text(cmd));
    if (s.code != 0)
        return ::testing::AssertionFailure() << "no signature: " << s.text;
    std::string sig = Base64::decode64(s.json["signed"].asString());
    devpki::Pkey key = sslcheck::CertKey(cert.der, sm2);
    bool ok = key && (sm2 ? sslcheck::Sm2VerifyAny(key.get(), msg, sig)
                          : sslcheck::RsaVerify(key.get(), EVP_sha1(), msg, sig));
    if (!ok)
        return ::testing::AssertionFailure() << "the signature is not " << cert.name << "'s";
    return ::testing::AssertionSuccess();
}

std::string Rebind(const std::string& name, int type, int pid = 0)
{
    Json::Value cmd(Json::objectValue);
    cmd["pcode"] = 9;
    cmd["pid"] = pid;
    cmd["name"] = name;
    cmd["type"] = type;
    return Text(cmd);
}

// The display names of a listing.
std::vector<std::string> Names(const std::vector<Shown>& shown)
{
    std::vector<std::string> names;
    for (const Shown& s : shown)
        names.push_back(s.name);
    return names;
}

// A folder of root's in /tmp for copies of a library, removed afterwards.
struct LibraryCopies : provtest::TempFolder {
    LibraryCopies() : TempFolder("/tmp/lockfern-rebind") {}
    // A copy of the token library: another file, so another provider.
    std::string Make(const std::string& name)
    {
        std::filesystem::copy_file(skftoken_test::TokenPath(), dir + "/" + name);
        return dir + "/" + name;
    }
};

// Every command without what it needs, on a library without providers:
// nothing is called and each answers its own reply with its default code.
TEST(Commands, RepliesWhenMembersAreMissingOrMistyped)
{
    struct Case {
        const char* command;
        int code;
        const char* reply;
    } cases[] = {
        {R"({"pcode":0})", -2, R"({"code":-2,"pcode":0,"pid":-1})"},
        {R"({"pcode":0,"name":"x"})", -2, R"({"code":-2,"pcode":0,"pid":-1})"},
        {R"({"pcode":0,"name":["x"],"type":3})", -2, R"({"code":-2,"pcode":0,"pid":-1})"},
        {R"({"pcode":0,"name":"x","type":"3"})", -2, R"({"code":-2,"pcode":0,"pid":-1})"},
        {R"({"pcode":1,"pid":0,"csrinfo":{}})", -2, R"({"code":-2,"csr":"","pcode":1,"pid":0})"},
        {R"({"pcode":1,"pid":"0","csrinfo":{}})", -2, R"({"code":-2,"csr":"","pcode":1,"pid":"0"})"},
        {R"({"pcode":1,"pid":0,"csrinfo":"CN=x"})", -2, R"({"code":-2,"csr":"","pcode":1,"pid":0})"},
        {R"({"pcode":2,"pid":0,"data":"QUJD","format":0})", -2, R"({"code":-2,"pcode":2,"pid":0})"},
        {R"({"pcode":2,"pid":0,"data":"QUJD"})", -2, R"({"code":-2,"pcode":2,"pid":0})"},
        {R"({"pcode":3,"pid":0,"certid":0})", -2,
         R"({"certid":0,"code":-2,"data":"","pcode":3,"pid":0})"},
        {R"({"pcode":3,"pid":0,"certid":[0]})", -2,
         R"({"certid":[0],"code":-2,"data":"","pcode":3,"pid":0})"},
        {R"({"pcode":4,"pid":0})", -2, R"({"certid":null,"code":-2,"pcode":4,"pid":0})"},
        {R"({"pcode":5,"pid":0,"query":{}})", -2, R"({"certnumber":0,"code":-2,"pcode":5,"pid":0})"},
        {R"({"pcode":5,"pid":0})", -2, R"({"certnumber":0,"code":-2,"pcode":5,"pid":0})"},
        {R"({"pcode":6,"pid":0,"type":1,"certid":"1"})", -2,
         R"({"certid":"1","code":-2,"pcode":6,"pid":0})"},
        {R"({"pcode":6,"pid":0})", -2, R"({"certid":null,"code":-2,"pcode":6,"pid":0})"},
        {R"({"pcode":7,"pid":0,"type":1,"certid":4})", -1, R"({"code":-1,"pid":7})"},
        {R"({"pcode":8,"pid":0})", -1, R"({"code":-1,"pid":8})"},
        {R"({"pcode":9})", 0, R"({"dev":0})"},
        {R"({"pcode":9,"pid":"0","name":"x","type":3})", 0, R"({"dev":0})"},
        // A pid that names no provider: nothing to rebind.
        {R"({"pcode":9,"pid":0,"name":"x","type":3})", -2, R"({"dev":-2})"},
        {R"({"ccode":0,"pid":0})", -2,
         R"({"ccode":0,"certinfo":{"c":"","cn":"","e":"","o":"","ou":"","pub":"","sn":"","subject":""},"code":-2,"pid":0})"},
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":0})", -2,
         R"({"ccode":1,"code":-2,"pid":0,"signed":""})"},
        {R"({"ccode":2,"pid":0,"signed":"QUJD","flags":0,"msg":"QUJD"})", -2,
         R"({"ccode":2,"code":-2,"pid":0,"verify":0})"},
        {R"({"ccode":3,"pid":0,"plain":"x","type":0})", -2,
         R"({"ccode":3,"cipher":"","code":-2,"pid":0})"},
        {R"({"ccode":4,"pid":0,"cipher":"QUJD","type":0})", -2,
         R"({"ccode":4,"code":-2,"pid":0,"plain":""})"},
        {R"({"ccode":5,"pid":0,"pin":"1234"})", -2, R"({"ccode":5,"code":-2,"pid":0})"},
        {R"({"ccode":5})", -2, R"({"ccode":5,"code":-2,"pid":null})"},
        // A certificate command replaces the reply of the provider command.
        {R"({"pcode":6,"pid":0,"type":1,"ccode":5})", -2, R"({"ccode":5,"code":-2,"pid":0})"},
    };
    VLSMLib lib;
    for (const Case& c : cases) {
        Reply r = Invoke(lib, c.command);
        EXPECT_EQ(r.code, c.code) << c.command;
        EXPECT_EQ(r.text, c.reply) << c.command;
    }
}

TEST(Commands, DeviceRebindTakesItsMembersUntested)
{
    VLSMLib lib;
    lib.addProvider(0, reinterpret_cast<SMProvider*>(0x10));
    for (const char* command : {R"({"pcode":9,"pid":0,"name":["x"],"type":3})",
                                R"({"pcode":9,"pid":0,"name":"x","type":{}})"}) {
        std::string request = command, reply;
        EXPECT_ANY_THROW(lib.invoke(request, reply)) << command;
    }
}

// A client registered on the software token with its standard store.
class SkfCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_name = skftoken_test::TokenPath();
        Reply r = Invoke(m_lib, Register(m_name, 3));
        ASSERT_EQ(r.text, R"({"code":0,"pcode":0,"pid":0})");
        CodePage::Set(65001);
    }
    // The registry keeps one provider per library file for the life of the
    // process: emptied here, each test's registration makes a provider over
    // its own store.
    void TearDown() override
    {
        CodePage::Set(65001);
        SMProviderManager::shareInstance()->clearProviders();
    }

    Reply Run(const std::string& command) { return Invoke(m_lib, command); }

    Reply Sign(const std::string& data, long long flags)
    {
        Json::Value cmd(Json::objectValue);
        cmd["ccode"] = 1;
        cmd["pid"] = 0;
        cmd["sign"] = Base64::encode64(data);
        cmd["flags"] = static_cast<Json::Int64>(flags);
        return Run(Text(cmd));
    }

    int Verify(const std::string& signedText, long long flags, const std::string& msg)
    {
        Json::Value cmd(Json::objectValue);
        cmd["ccode"] = 2;
        cmd["pid"] = 0;
        cmd["signed"] = signedText;
        cmd["flags"] = static_cast<Json::Int64>(flags);
        cmd["msg"] = Base64::encode64(msg);
        return Run(Text(cmd)).json["verify"].asInt();
    }

    skftoken_test::ScopedStore m_store{"standard"};
    std::string m_name;
    VLSMLib m_lib;
};

TEST_F(SkfCommands, RegistrationAgainAndFromAnotherClient)
{
    // Again: the same pid, the device re-initialised.
    EXPECT_EQ(Run(Register(m_name, 3)).text, R"({"code":6,"pcode":0,"pid":0})");
    // Whatever type a repeated name carries.
    EXPECT_EQ(Run(Register(m_name, 4)).text, R"({"code":6,"pcode":0,"pid":0})");
    // A second library gets the next pid.
    std::string second = skftoken_test::TokenPath("libskftoken_partial.so");
    EXPECT_EQ(Run(Register(second, 3)).text, R"({"code":0,"pcode":0,"pid":1})");
    EXPECT_EQ(Run(Register(second, 3)).text, R"({"code":6,"pcode":0,"pid":1})");

    // Another client counts its own pids and shares the providers.
    VLSMLib other;
    EXPECT_EQ(Invoke(other, Register(second, 3)).text, R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(Invoke(other, Register(m_name, 3)).text, R"({"code":0,"pcode":0,"pid":1})");
    EXPECT_EQ(other.getProviderByID(0), m_lib.getProviderByID(1));
    EXPECT_EQ(other.getProviderByID(1), m_lib.getProviderByID(0));

    // A device that no longer initialises: registered, but no pid when the
    // re-initialisation answers SAR_FAIL; other device codes keep the pid.
    {
        skftoken_test::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_ConnectDev=0x0A000001");
        EXPECT_EQ(Run(Register(m_name, 3)).text, R"({"code":6,"pcode":0,"pid":-1})");
    }
    {
        skftoken_test::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_ConnectDev=0x0A000006");
        EXPECT_EQ(Run(Register(m_name, 3)).text, R"({"code":6,"pcode":0,"pid":0})");
    }

    // Nothing usable is registered and every later request tries again.
    EXPECT_EQ(Run(Register(skftoken_test::DeviceDir() + "/libnothing.so", 3)).text,
              R"({"code":2,"pcode":0,"pid":-1})");
    EXPECT_EQ(Run(Register(skftoken_test::TokenPath("libskftoken_nodigest.so"), 5)).text,
              R"({"code":2,"pcode":0,"pid":-1})");
    EXPECT_EQ(m_lib.m_pl.size(), 2u);
}

TEST_F(SkfCommands, RequestMembersAreReadByTypeAndName)
{
    struct Case {
        const char* csrinfo;
        bool sm2;
        int bits;  // RSA key size, 0 for SM2
        const char* subject;
    } cases[] = {
        {R"({"CN":"Li","cn":"ignored","O":"Org","OU":"Unit","C":"CN","E":"li@example.test","keySize":1024})",
         false, 1024, "C=CN, O=Org, OU=Unit, CN=Li, emailAddress=li@example.test"},
        {R"({"CN":"Sm","hash":6})", true, 0, "CN=Sm"},
        // "hash" given as text is ignored and SHA-256 with RSA stays; no
        // key size gives 2048 bits.
        {R"({"CN":"Default","hash":"6","keySize":"1024","bExportable":1,"notAfter":5})", false, 2048,
         "CN=Default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csrinfo);
        Reply r = Run(std::string(R"({"pcode":1,"pid":0,"csrinfo":)") + c.csrinfo + "}");
        ASSERT_EQ(r.code, 0) << r.text;
        std::string pem = Base64::decode64(r.json["csr"].asString());
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(req, nullptr) << pem;
        X509_NAME* subject = X509_REQ_get_subject_name(req);
        std::string fields;
        for (int nid : {NID_countryName, NID_organizationName, NID_organizationalUnitName, NID_commonName,
                        NID_pkcs9_emailAddress}) {
            char value[256];
            if (X509_NAME_get_text_by_NID(subject, nid, value, sizeof value) > 0)
                fields += std::string(fields.empty() ? "" : ", ") + OBJ_nid2sn(nid) + "=" + value;
        }
        EXPECT_EQ(fields, c.subject);
        EVP_PKEY* key = X509_REQ_get0_pubkey(req);
        if (c.sm2) {
            EXPECT_TRUE(EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC"));
        } else {
            EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
            EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
        }
        X509_REQ_free(req);
    }
}

TEST_F(SkfCommands, ListingReadsItsQueryAndEmptiesThePublicList)
{
    struct Case {
        const char* query;
        int count;
    } cases[] = {
        {R"({})", 5},
        {R"({"cn":"LockfernKey-A RSA-A sign"})", 1},
        {R"({"cn":"nothing","CN":"LockfernKey-A RSA-A sign"})", 1},
        {R"({"CN":"nothing","cn":"LockfernKey-A RSA-A sign"})", 0},
        {R"({"cn":7,"CN":["x"]})", 5},
        {R"({"ou":"lockfernkey-b","OU":null})", 3},
        {R"({"subject":"x"})", 0},
        {R"({"PUB":"x","nkeys":"9"})", 5},
    };
    for (const Case& c : cases) {
        my_publist.push_back("left over");
        Reply r = Run(std::string(R"({"pcode":5,"pid":0,"query":)") + c.query + "}");
        EXPECT_EQ(r.code, 0) << c.query << r.text;
        EXPECT_EQ(r.json["certnumber"], c.count) << c.query;
        EXPECT_EQ(r.json.isMember("certlist"), c.count > 0) << c.query;
        for (const Json::Value& item : r.json["certlist"]) {
            X509* x = nullptr;
            std::string der = Base64::decode64(item["pub"].asString());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            EXPECT_NE(x, nullptr) << item;
            X509_free(x);
        }
        EXPECT_TRUE(my_publist.empty()) << c.query;
    }
}

TEST_F(SkfCommands, SelectionRecordsItsIdAndEndsWithAnyListing)
{
    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").code, 0);
    // Without "certid" the provider is asked for -1: nothing selected.
    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1})").text,
              R"({"certid":null,"code":-2,"pcode":6,"pid":0})");
    EXPECT_EQ(m_lib.m_cretID, -1);
    EXPECT_EQ(m_lib.m_cert, nullptr);

    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":1,"ccode":0})").json["code"], 1);
    EXPECT_EQ(m_lib.m_cretID, 1);
    EXPECT_NE(m_lib.selected(), nullptr);

    // Another client lists the same provider: this selection has ended.
    VLSMLib other;
    ASSERT_EQ(Invoke(other, Register(m_name, 3)).json["code"], 0);
    ASSERT_EQ(Invoke(other, R"({"pcode":5,"pid":0,"query":{"cn":"nothing"}})").json["certnumber"], 0);
    EXPECT_EQ(m_lib.selected(), nullptr);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})").code, -2);
    EXPECT_EQ(Sign("x", 0x25).text, R"({"ccode":1,"code":-2,"pid":0,"signed":""})");

    // A failed selection leaves none, not the one before.
    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").code, 0);
    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":0})").code, 0);
    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":9})").code, -2);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})").code, -2);
    // An unregistered pid leaves the selection as it was.
    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":0})").code, 0);
    EXPECT_EQ(Run(R"({"pcode":6,"pid":3,"type":1,"certid":1})").code, -2);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})").json["certinfo"]["cn"], "LockfernKey-A RSA-A sign");
}

// A certid selects what the same client's last listing showed under it,
// whatever another client listed since, or nothing when that certificate is
// no longer in the provider's listing. Both orders of the two listings.
TEST_F(SkfCommands, SelectionTakesWhatTheClientsOwnListingShowed)
{
    VLSMLib other;
    ASSERT_EQ(Invoke(other, Register(m_name, 3)).text, R"({"code":0,"pcode":0,"pid":0})");

    // This client lists one device, then the other client everything.
    std::vector<Shown> mine = List(m_lib, R"({"ou":"LockfernKey-B"})");
    std::vector<Shown> theirs = List(other, "{}");
    ASSERT_EQ(mine.size(), 3u);
    ASSERT_EQ(theirs.size(), 5u);
    ASSERT_NE(mine[0].der, theirs[0].der);
    for (size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(Select(m_lib, static_cast<int>(i)), 0) << i;
        EXPECT_TRUE(SignsAs(m_lib, mine[i])) << i;
    }
    // The id one past an SKF listing is its last entry.
    ASSERT_EQ(Select(m_lib, 3), 0);
    EXPECT_TRUE(SignsAs(m_lib, mine[2]));
    EXPECT_EQ(Select(m_lib, 4), -2);
    for (size_t i = 0; i < theirs.size(); ++i) {
        ASSERT_EQ(Select(other, static_cast<int>(i)), 0) << i;
        EXPECT_TRUE(SignsAs(other, theirs[i])) << i;
    }

    // The other order: the other client's full listing stands, then this
    // client lists the other device. The certificates of the first device
    // are no longer listed: the other client's ids for them select nothing,
    // and leave nothing selected.
    theirs = List(other, "{}");
    mine = List(m_lib, R"({"OU":"LockfernKey-A"})");
    ASSERT_EQ(mine.size(), 2u);
    for (int certid : {2, 3, 4}) {
        EXPECT_EQ(Select(other, certid), -2) << certid;
        EXPECT_EQ(Invoke(other, R"({"ccode":0,"pid":0})").code, -2) << certid;
    }
    for (int certid : {1, 0}) {
        ASSERT_EQ(Select(other, certid), 0) << certid;
        EXPECT_TRUE(SignsAs(other, theirs[static_cast<size_t>(certid)])) << certid;
        ASSERT_EQ(Select(m_lib, certid), 0) << certid;
        EXPECT_TRUE(SignsAs(m_lib, mine[static_cast<size_t>(certid)])) << certid;
    }

    // A listing still ends every selection; selecting again needs no new
    // listing of one's own.
    ASSERT_EQ(List(other, R"({"cn":"LockfernKey-A SM2-A sign"})").size(), 1u);
    EXPECT_EQ(m_lib.selected(), nullptr);
    EXPECT_EQ(Invoke(m_lib, R"({"ccode":0,"pid":0})").code, -2);
    EXPECT_EQ(Select(m_lib, 0), -2);  // its RSA-A is not listed now
    ASSERT_EQ(Select(m_lib, 1), 0);
    EXPECT_TRUE(SignsAs(m_lib, mine[1]));

    // A listing that showed nothing selects nothing.
    ASSERT_TRUE(List(m_lib, R"({"cn":"nothing"})").empty());
    theirs = List(other, "{}");
    EXPECT_EQ(Select(m_lib, 0), -2);
    EXPECT_EQ(Select(m_lib, 1), -2);

    // A client that has not listed the provider has no certids of it,
    // whatever another client's listing shows: here one entry, which the
    // id one past its end would reach.
    VLSMLib third;
    ASSERT_EQ(Invoke(third, Register(m_name, 3)).json["code"], 0);
    ASSERT_EQ(List(other, R"({"cn":"LockfernKey-B RSA-B2 sign"})").size(), 1u);
    for (int certid : {0, 1, 4}) {
        const std::string id = std::to_string(certid);
        testing::internal::CaptureStdout();
        Reply r = Invoke(third, R"({"pcode":6,"pid":0,"type":1,"certid":)" + id + "}");
        Reply exported = Invoke(third, R"({"pcode":3,"pid":0,"certid":)" + id + "}");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.text, R"({"certid":)" + id + R"(,"code":-2,"pcode":6,"pid":0})");
        EXPECT_EQ(third.m_cretID, certid);
        EXPECT_EQ(third.selected(), nullptr);
        // An SKF provider exports nothing, listed or not.
        EXPECT_EQ(exported.text, R"({"certid":)" + id + R"(,"code":-1,"data":"","pcode":3,"pid":0})");
        const std::string said = "pid 0: this client has not listed this provider, certid " + id + " names nothing\n";
        const size_t first = out.find(said);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_NE(out.find(said, first + 1), std::string::npos) << out;
    }
    EXPECT_EQ(Invoke(third, R"({"ccode":0,"pid":0})").code, -2);
    // Its own listing gives it certids.
    std::vector<Shown> own = List(third, "{}");
    ASSERT_EQ(own.size(), 5u);
    ASSERT_EQ(Select(third, 1), 0);
    EXPECT_TRUE(SignsAs(third, own[1]));
}

// The registry lets no client keep a provider it destroys: pids and
// selections of every client go first (the sanitizer build sees any use of
// what was freed).
TEST_F(SkfCommands, DestroyedProvidersLeaveEveryClient)
{
    SMProviderManager* registry = SMProviderManager::shareInstance();
    std::string second = skftoken_test::TokenPath("libskftoken_partial.so");
    VLSMLib other;
    ASSERT_EQ(Invoke(other, Register(second, 3)).json["pid"], 0);
    ASSERT_EQ(Invoke(other, Register(m_name, 3)).json["pid"], 1);
    ASSERT_EQ(Run(Register(second, 3)).json["pid"], 1);
    SMProvider* kept = m_lib.getProviderByID(1);

    // Both clients hold a selection of the provider that goes.
    ASSERT_EQ(List(other, "{}", 1).size(), 5u);
    std::vector<Shown> mine = List(m_lib, "{}");
    ASSERT_EQ(mine.size(), 5u);
    ASSERT_EQ(Select(m_lib, 1), 0);
    ASSERT_EQ(Invoke(other, R"({"pcode":6,"pid":1,"type":1,"certid":1})").code, 0);
    ASSERT_EQ(registry->clearProvider(m_name), 0);
    EXPECT_EQ(m_lib.selected(), nullptr);
    EXPECT_EQ(other.selected(), nullptr);
    EXPECT_EQ(m_lib.getProviderByID(0), nullptr);
    EXPECT_EQ(other.getProviderByID(1), nullptr);
    EXPECT_EQ(m_lib.getProviderByID(1), kept);
    EXPECT_EQ(other.getProviderByID(0), kept);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})").code, -2);
    EXPECT_EQ(Invoke(other, R"({"ccode":1,"pid":0,"sign":"QUJD","flags":37})").code, -2);
    EXPECT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").text, R"({"certnumber":0,"code":-2,"pcode":5,"pid":0})");
    EXPECT_EQ(Select(m_lib, 1), -2);

    // The library registers anew under a pid never given out before.
    EXPECT_EQ(Run(Register(m_name, 3)).text, R"({"code":0,"pcode":0,"pid":2})");
    mine = List(m_lib, "{}", 2);
    ASSERT_EQ(mine.size(), 5u);
    ASSERT_EQ(Invoke(m_lib, R"({"pcode":6,"pid":2,"type":1,"certid":1})").code, 0);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":2})").json["certinfo"]["cn"], mine[1].name);

    // Every provider at once, and with the registry itself.
    ASSERT_EQ(Invoke(other, R"({"pcode":5,"pid":0,"query":{}})").json["certnumber"], 5);
    ASSERT_EQ(Invoke(other, R"({"pcode":6,"pid":0,"type":1,"certid":0})").code, 0);
    ASSERT_EQ(registry->clearProviders(), 0);
    EXPECT_TRUE(m_lib.m_pl.empty());
    EXPECT_TRUE(other.m_pl.empty());
    EXPECT_EQ(m_lib.selected(), nullptr);
    EXPECT_EQ(other.selected(), nullptr);
    EXPECT_EQ(Invoke(other, R"({"ccode":0,"pid":0})").code, -2);

    ASSERT_EQ(Invoke(other, Register(second, 3)).json["pid"], 2);
    ASSERT_EQ(Invoke(other, R"({"pcode":5,"pid":2,"query":{}})").json["certnumber"], 5);
    ASSERT_EQ(Invoke(other, R"({"pcode":6,"pid":2,"type":1,"certid":0})").code, 0);
    SMProviderManager::pureInstance();
    EXPECT_TRUE(other.m_pl.empty());
    EXPECT_EQ(other.selected(), nullptr);
    EXPECT_EQ(Invoke(other, R"({"ccode":0,"pid":2})").code, -2);
    // A new registry sets the library up again.
    EXPECT_EQ(Invoke(other, Register(second, 3)).text, R"({"code":0,"pcode":0,"pid":3})");
}

// A rebind points only the caller's pid at the provider of the library it
// names, as a registration of that file gets it: the provider every other
// client holds goes on as it was, and each file keeps its one provider.
TEST_F(SkfCommands, RebindingChangesNothingAnotherClientSees)
{
    skftoken_test::ScopedEnv otherStore("SKFTOKEN_OTHER_STORE", skftoken_test::FreshStore("twins"));
    const std::string otherLib = skftoken_test::TokenPath("libskftoken_other.so");
    SMProviderManager* registry = SMProviderManager::shareInstance();
    const size_t libraries = registry->m_providers.size();
    SMProvider* token = m_lib.getProviderByID(0);

    VLSMLib b;
    ASSERT_EQ(Invoke(b, Register(m_name, 3)).json["pid"], 0);
    ASSERT_EQ(List(b, "{}").size(), 5u);
    std::vector<Shown> mine = List(m_lib, "{}");
    ASSERT_EQ(mine.size(), 5u);
    ASSERT_EQ(Select(b, 0), 0);
    ASSERT_EQ(Select(m_lib, 1), 0);

    testing::internal::CaptureStdout();
    Reply r = Invoke(b, Rebind(otherLib, 3));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.text, R"({"dev":0})");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(out.find("get_dev_Info_my m_name == " + otherLib + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("my_return [0] \n"), std::string::npos) << out;

    // What the caller selected of the token went with the token, at once:
    // nothing has listed the token since (a listing would end it anyway).
    EXPECT_EQ(b.selected(), nullptr);
    EXPECT_EQ(Invoke(b, R"({"ccode":0,"pid":0})").code, -2);

    // This client's provider, listing and selection are as they were.
    EXPECT_EQ(m_lib.getProviderByID(0), token);
    EXPECT_TRUE(SignsAs(m_lib, mine[1]));
    EXPECT_EQ(Names(List(m_lib, "{}")), Names(mine));
    ASSERT_EQ(Select(m_lib, 1), 0);
    EXPECT_TRUE(SignsAs(m_lib, mine[1]));

    // The caller's pid drives the other library; what it listed of the
    // token went with the token too.
    SMProvider* other = b.getProviderByID(0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, token);
    EXPECT_EQ(Select(b, 0), -2);
    std::vector<Shown> twins = List(b, "{}");
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_EQ(twins[0].name.rfind("TwinKey-", 0), 0u) << twins[0].name;
    ASSERT_EQ(Select(b, 1), 0);
    EXPECT_TRUE(SignsAs(b, twins[1]));

    // Registrations of either file from a third client find its one
    // provider; nothing else was loaded.
    VLSMLib third;
    EXPECT_EQ(Invoke(third, Register(m_name, 3)).text, R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(Invoke(third, Register(otherLib, 3)).text, R"({"code":0,"pcode":0,"pid":1})");
    EXPECT_EQ(third.getProviderByID(0), token);
    EXPECT_EQ(third.getProviderByID(1), other);
    EXPECT_EQ(Names(List(third, "{}", 0)), Names(mine));
    EXPECT_EQ(Names(List(third, "{}", 1)), Names(twins));
    EXPECT_EQ(registry->m_providers.size(), libraries + 1);

    // Back to the token: the pid takes the token's provider again, and the
    // device starts afresh when the client already holds the provider.
    ASSERT_EQ(Invoke(third, Rebind(m_name, 3, 1)).text, R"({"dev":0})");
    EXPECT_EQ(third.getProviderByID(1), token);
    // A provider the client still holds under another pid keeps its
    // listing: pid 1 leaving the other library takes nothing of the token.
    ASSERT_EQ(Invoke(third, R"({"pcode":6,"pid":0,"type":1,"certid":1,"ccode":0})").json["certinfo"]["cn"],
              mine[1].name);
    testing::internal::CaptureStdout();
    r = Invoke(third, Rebind(m_name, 3, 0));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.text, R"({"dev":0})");
    EXPECT_NE(out.find("reset skf m_int_init = 0"), std::string::npos) << out;
    ASSERT_EQ(Invoke(third, R"({"pcode":6,"pid":1,"type":1,"certid":1,"ccode":0})").json["certinfo"]["cn"],
              mine[1].name);
    ASSERT_EQ(Invoke(third, Rebind(otherLib, 3, 0)).text, R"({"dev":0})");
    EXPECT_EQ(third.getProviderByID(0), other);
    EXPECT_NE(third.selected(), nullptr);
    EXPECT_EQ(Invoke(third, R"({"pcode":6,"pid":1,"type":1,"certid":4})").code, 0);
    EXPECT_EQ(registry->m_providers.size(), libraries + 1);
}

// A rebind that registration would refuse, or that would not leave the pid
// driving an SKF library, answers -1 with a trace and changes nothing.
TEST_F(SkfCommands, RebindingKeepsTheRegistrysRules)
{
    SMProviderManager* registry = SMProviderManager::shareInstance();
    SMProvider* token = m_lib.getProviderByID(0);
    std::vector<Shown> mine = List(m_lib, "{}");
    ASSERT_EQ(Select(m_lib, 2), 0);
    const auto unchanged = [&]() {
        return m_lib.getProviderByID(0) == token && m_lib.m_pl.size() == 1u && SignsAs(m_lib, mine[2]) &&
               Select(m_lib, 2) == 0;
    };

    // The SM2 test module, registered by another client as PKCS#11.
    p11test::Sm2Token module;
    module.Write();
    const std::string modulePath = p11test::Sm2ModulePath();
    VLSMLib other;
    ASSERT_EQ(Invoke(other, Register(modulePath, 4)).json["code"], 0);
    LibraryCopies copies;
    ASSERT_FALSE(copies.dir.empty());
    const std::string open = copies.Make("libopen.so");
    chmod(open.c_str(), 0666);
    const std::string plain = skftoken_test::TokenPath("liboddlib_plain.so");

    const struct {
        std::string name;
        int type;
        const char* said;
    } refused[] = {
        {m_name, 4, "ERROR : 不是SKF接口\n"},
        {m_name, 0, "ERROR : 不是SKF接口\n"},
        {open, 3, "the file is writable by group or others"},
        {plain, 3, "does not export SKF_EnumDev"},
        {"/nonexistent/libskf.so", 3, "not set up as a provider"},
        {modulePath, 3, "is registered as a library of type 4, not SKF"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name + " as type " + std::to_string(c.type));
        testing::internal::CaptureStdout();
        Reply r = Invoke(m_lib, Rebind(c.name, c.type));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.text, R"({"dev":-1})");
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_TRUE(unchanged());
    }
    // Registration refuses the same files for the same reasons.
    for (const std::string& name : {open, plain}) {
        testing::internal::CaptureStdout();
        Reply rebound = Invoke(m_lib, Rebind(name, 3));
        const std::string rebindSaid = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        Reply registered = Invoke(other, Register(name, 3));
        const std::string registerSaid = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rebound.text, R"({"dev":-1})");
        EXPECT_EQ(registered.json["code"], 2);
        const size_t at = registerSaid.find("library refused: ");
        ASSERT_NE(at, std::string::npos) << registerSaid;
        const std::string why = registerSaid.substr(at, registerSaid.find('\n', at) - at);
        EXPECT_NE(rebindSaid.find(why), std::string::npos) << why << "\n" << rebindSaid;
    }

    // With the registry full, a rebind loads nothing more; a library the
    // registry holds is still reached.
    std::vector<std::string> names;
    for (size_t i = registry->m_providers.size(); i <= SMProviderManager::kMaxProviders; ++i)
        names.push_back(copies.Make("libskf" + std::to_string(i) + ".so"));
    std::vector<std::string> replies;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i + 1 < names.size(); ++i)
        replies.push_back(Invoke(other, Rebind(names[i], 3)).text);
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], R"({"dev":0})") << names[i];
    ASSERT_EQ(registry->m_providers.size(), SMProviderManager::kMaxProviders);
    testing::internal::CaptureStdout();
    Reply r = Invoke(m_lib, Rebind(names.back(), 3));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.text, R"({"dev":-1})");
    EXPECT_NE(out.find("provider registry full"), std::string::npos) << out;
    EXPECT_FALSE(provtest::Mapped(names.back()));
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(registry->m_providers.size(), SMProviderManager::kMaxProviders);
    ASSERT_EQ(Invoke(m_lib, Rebind(names.front(), 3)).text, R"({"dev":0})");
    SMProvider* registered = nullptr;
    EXPECT_EQ(registry->obtainProvider(names.front(), 3, &registered), 6);
    EXPECT_EQ(m_lib.getProviderByID(0), registered);
    EXPECT_EQ(registry->m_providers.size(), SMProviderManager::kMaxProviders);
    // The module's provider goes before the module's set-up does.
    registry->clearProviders();
}

TEST_F(SkfCommands, SigningNeedsARegisteredPidAndData)
{
    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").code, 0);
    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":1})").code, 0);
    my_publist.push_back("left over");
    EXPECT_EQ(Run(R"({"ccode":1,"pid":1,"sign":"QUJD","flags":37})").text,
              R"({"ccode":1,"code":-2,"pid":1,"signed":""})");
    EXPECT_TRUE(my_publist.empty());
    EXPECT_EQ(Run(R"({"ccode":1,"pid":0,"sign":"","flags":37})").text,
              R"({"ccode":1,"code":-2,"pid":0,"signed":""})");
    // Verification needs only an integer pid.
    Reply s = Sign("abc", 0x25);
    ASSERT_EQ(s.code, 0);
    EXPECT_EQ(Run(R"({"ccode":2,"pid":7,"flags":32,"msg":"YWJj","signed":")" +
                  s.json["signed"].asString() + "\"}")
                  .text,
              R"({"ccode":2,"code":0,"pid":7,"verify":1})");
    // Without "msg" a raw signature has nothing to cover.
    EXPECT_EQ(Run(R"({"ccode":2,"pid":0,"flags":32,"signed":")" + s.json["signed"].asString() + "\"}")
                  .text,
              R"({"ccode":2,"code":3,"pid":0,"verify":0})");
    // A mebibyte to sign.
    std::string big(1 << 20, 'm');
    Reply r = Sign(big, 0x15);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Verify(r.json["signed"].asString(), 0x15, big), 1);
}

TEST_F(SkfCommands, EveryFlagsPatternAnswersWithoutHarm)
{
    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").code, 0);
    const std::string msg = "flags";
    for (int certid : {0, 1}) {
        ASSERT_EQ(Run("{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":" + std::to_string(certid) + "}").code, 0);
        int made = 0;
        for (long long sel = 0; sel < 16; ++sel) {
            for (long long form : {0x00LL, 0x10LL, 0x20LL, 0x30LL, 0xF0LL}) {
                for (long long high : {0LL, 0x2000LL, 0x4000LL, 0x8000LL, 0x10000LL, 0x1E000LL,
                                       0x7FFE0000LL, -0x100LL}) {
                    long long flags = high | form | sel;
                    Reply r = Sign(msg, flags);
                    ASSERT_TRUE(r.code == 0 || r.code == -2) << flags << r.text;
                    if (r.code == 0) {
                        ++made;
                        EXPECT_FALSE(r.json["signed"].asString().empty());
                    } else if ((flags & 0x1E000) == 0) {
                        EXPECT_EQ(r.json["signed"], "") << flags;
                    }
                }
            }
        }
        EXPECT_GT(made, 0);
    }
    // Flags outside the int range are no flags.
    for (const char* flags : {"2147483648", "-2147483649", "1.5", "\"5\"", "null"})
        EXPECT_EQ(Run(std::string(R"({"ccode":1,"pid":0,"sign":"QUJD","flags":)") + flags + "}").code, -2)
            << flags;
}

TEST_F(SkfCommands, CodePageTranslatesTheSignedTextOnly)
{
    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{},"codepage":963})").code, 0);
    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":1})").code, 0);
    Reply r = Sign("中文", 0x25);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(Verify(r.json["signed"].asString(), 0x25, std::string("\xD6\xD0\xCE\xC4", 4)), 1);
    EXPECT_EQ(Verify(r.json["signed"].asString(), 0x25, "中文"), 0);
    // A text GB2312 cannot hold translates to nothing: nothing is signed.
    EXPECT_EQ(Sign("\xF0\x9F\x98\x80", 0x25).code, -2);
    // UTF-16LE: text that is not UTF-8 throws out to the envelope.
    ASSERT_EQ(Run(R"({"pcode":42,"codepage":-1})").code, -2);
    EXPECT_ANY_THROW(Sign("\xFF", 0x25));
}

// A SoftHSM2 token with two certified RSA key pairs.
class TokenCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_hsm.ok);
        for (int i = 0; i < 2; ++i) {
            std::string id(1, static_cast<char>('a' + i));
            m_certs[i] = p11test::MakeCert(i == 0 ? "Token One" : "Token Two", p11test::RsaKey(i).get(),
                                           nullptr, 10 + i);
            m_hsm.ImportRsa(p11test::RsaKey(i).get(), id);
            m_hsm.ImportCert(m_certs[i], id);
        }
        // The provider initialises the module for itself: the set-up lets
        // it go first. The name is this test's own spelling of the module's
        // path, so that the registry makes a provider for this token.
        m_hsm.f->C_CloseSession(m_hsm.setup);
        m_hsm.setup = 0;
        m_hsm.dll.Finalize();
        Reply r = Invoke(m_lib, Register(m_name, 4));
        ASSERT_EQ(r.text, R"({"code":0,"pcode":0,"pid":0})");
    }
    // The provider goes with the test's token, and the next test makes its own.
    void TearDown() override { SMProviderManager::shareInstance()->clearProvider(m_name); }

    Reply Run(const std::string& command) { return Invoke(m_lib, command); }

    std::string m_name = "/usr/lib/softhsm/./libsofthsm2.so";

    p11test::SoftHsm m_hsm;
    std::string m_certs[2];
    VLSMLib m_lib;
};

TEST_F(TokenCommands, ListingExportEncryptionAndDecryption)
{
    Reply list = Run(R"({"pcode":5,"pid":0,"query":{}})");
    ASSERT_EQ(list.json["certnumber"], 2) << list.text;
    for (const Json::Value& item : list.json["certlist"]) {
        int id = item["certid"].asInt();
        std::string der = Base64::decode64(item["pub"].asString());
        EXPECT_TRUE(der == m_certs[0] || der == m_certs[1]) << item;
        Reply exp = Run("{\"pcode\":3,\"pid\":0,\"certid\":" + std::to_string(id) + "}");
        EXPECT_EQ(exp.code, 0);
        // The export is the certificate's Base64 text, Base64-encoded again.
        EXPECT_EQ(Base64::decode64(Base64::decode64(exp.json["data"].asString())), der);
    }
    EXPECT_TRUE(my_publist.empty());

    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":0})").code, 0);
    Reply enc = Run(R"({"ccode":3,"pid":0,"plain":"plain text","type":1})");
    ASSERT_EQ(enc.code, 0) << enc.text;
    Reply dec = Run(R"({"ccode":4,"pid":0,"type":1,"cipher":")" + enc.json["cipher"].asString() + "\"}");
    EXPECT_EQ(dec.text, R"({"ccode":4,"code":0,"pid":0,"plain":"plain text"})");
    EXPECT_EQ(Run(R"({"ccode":4,"pid":0,"type":1,"cipher":"AAAA"})").text,
              R"({"ccode":4,"code":5,"pid":0,"plain":""})");

    // The token's default digest rows sign with SHA-1 and say so.
    Reply s = Run(R"({"ccode":1,"pid":0,"sign":"YWJj","flags":2})");
    ASSERT_EQ(s.code, 0);
    EXPECT_EQ(Run(R"({"ccode":2,"pid":0,"flags":2,"signed":")" + s.json["signed"].asString() + "\"}").text,
              R"({"ccode":2,"code":0,"pid":0,"verify":1})");
}

// The token's certificates are told apart by their DER and CKA_ID: a
// client's certid selects what its own listing showed.
TEST_F(TokenCommands, SelectionTakesWhatTheClientsOwnListingShowed)
{
    VLSMLib other;
    ASSERT_EQ(Invoke(other, Register(m_name, 4)).json["code"], 0);
    const auto exported = [](VLSMLib& lib, int certid) {
        Reply r = Invoke(lib, "{\"pcode\":3,\"pid\":0,\"certid\":" + std::to_string(certid) + "}");
        return std::make_pair(r.code, Base64::decode64(Base64::decode64(r.json["data"].asString())));
    };
    // This client lists the certificate that a full listing puts second,
    // then the other client lists both.
    const std::string second = List(m_lib, "{}").at(1).name;
    std::vector<Shown> mine = List(m_lib, R"({"CN":")" + second + "\"}");
    // Until then the other client's certids name nothing.
    for (int certid : {0, 1}) {
        // Asserted after the capture ends, so that a failure's text shows.
        testing::internal::CaptureStdout();
        const std::pair<int, std::string> exportReply = exported(other, certid);
        const int selected = Select(other, certid);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(exportReply, std::make_pair(-2, std::string())) << certid;
        EXPECT_EQ(selected, -2) << certid;
        EXPECT_NE(out.find("pid 0: this client has not listed this provider, certid " +
                           std::to_string(certid) + " names nothing\n"),
                  std::string::npos)
            << out;
    }
    std::vector<Shown> theirs = List(other, "{}");
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 2u);
    ASSERT_EQ(mine[0].der, theirs[1].der);

    ASSERT_EQ(Select(m_lib, 0), 0);
    EXPECT_TRUE(SignsAs(m_lib, mine[0]));
    EXPECT_EQ(Select(m_lib, 1), -2);  // no id one past the end on a token
    // An export by certid takes what the same listing showed, too.
    EXPECT_EQ(exported(m_lib, 0), std::make_pair(0, mine[0].der));
    EXPECT_EQ(exported(m_lib, 1).first, -2);
    EXPECT_EQ(exported(other, 0), std::make_pair(0, theirs[0].der));
    for (int certid : {0, 1}) {
        ASSERT_EQ(Select(other, certid), 0);
        EXPECT_TRUE(SignsAs(other, theirs[static_cast<size_t>(certid)]));
    }

    // This client's listing now stands alone: the other client's first
    // certificate is not in it, its second is.
    mine = List(m_lib, R"({"CN":")" + second + "\"}");
    EXPECT_EQ(Select(other, 0), -2);
    EXPECT_EQ(exported(other, 0).first, -2);
    EXPECT_EQ(exported(other, 1), std::make_pair(0, theirs[1].der));
    ASSERT_EQ(Select(other, 1), 0);
    EXPECT_TRUE(SignsAs(other, theirs[1]));
}

// Decryption answers the plaintext as a JSON string only when it is UTF-8
// text, which the string carries unchanged; other bytes are not sent.
TEST_F(TokenCommands, DecryptionAnswersUtf8TextOnly)
{
    std::vector<Shown> listed = List(m_lib, "{}");
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(Select(m_lib, 0), 0);
    devpki::Pkey key = sslcheck::CertKey(listed[0].der, false);
    ASSERT_TRUE(key);
    const struct {
        std::string plain;
        bool text;
    } cases[] = {
        {"plain text", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},          // two CJK characters
        {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF \xC2\x80", true},  // U+1F600, U+10FFFF, U+FFFF, U+0080
        {std::string("a\0b\x01\x7F", 5), true},          // U+0000 travels as an escape
        {std::string("\xFF\x00\x80\xC3\xA9\x61\x62", 7), false},
        {"\x80", false},                                 // a lone continuation byte
        {"\xC0\xAF", false},                             // overlong "/"
        {"\xE0\x80\xAF", false},                         // overlong "/"
        {"\xED\xA0\x80", false},                         // a surrogate
        {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"ok \xE4\xB8", false},                          // cut short
        {"\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(Json::Value(c.plain)));
        std::string cipher = sslcheck::RsaOp(key.get(), true, RSA_PKCS1_PADDING, c.plain);
        ASSERT_EQ(cipher.size(), 256u);
        testing::internal::CaptureStdout();
        Reply r = Run(R"({"ccode":4,"pid":0,"type":1,"cipher":")" + Base64::encode64(cipher) + "\"}");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, c.text ? 0 : 5);
        EXPECT_EQ(r.json["code"], r.code);
        EXPECT_EQ(r.json["plain"].asString(), c.text ? c.plain : std::string());
        EXPECT_EQ(out.find("not UTF-8 text") != std::string::npos, !c.text) << out;
    }
}

}  // namespace
