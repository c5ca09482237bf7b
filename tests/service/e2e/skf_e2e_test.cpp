// The whole job through the running service over the software SKF token:
// registration, listing and filters, selection, details, signatures in every
// form and variant (each checked by OpenSSL), verification, requests made by
// the device, certificates issued for them and imported, code pages, and
// what happens to a selection when another client lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

std::string StoreCert(const std::string& store, const std::string& device,
                      const std::string& container, const char* use = "sign")
{
    return e2e::PemCertDer(store + "/certs/" + device + "_" + container + "_" + use + ".pem");
}

// The certificate's serial number as upper-case hexadecimal.
std::string SerialHex(X509* x)
{
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    std::string out = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// Runs skftoken-fixture issue: a certificate from the store's CA for a
// PEM request; its DER, empty on failure.
std::string Issue(const std::string& store, const std::string& requestPem)
{
    std::string req = store + "/request.pem", out = store + "/issued.der";
    {
        std::ofstream f(req);
        f << requestPem;
    }
    std::string command = "'" + skftoken_test::FixtureTool() + "' issue '" + store + "' '" + req +
                          "' '" + out + "' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
        return std::string();
    return e2e::ReadFile(out);
}

// A command that signs size bytes of running letters with the SM2 key
// selected under pid, as an SM2 signed message with the text attached: its
// reply is larger than the text.
Json::Value LargeSm2Signing(int pid, size_t size, std::string& msg)
{
    msg.assign(size, 'a');
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<char>('a' + i % 26);
    Json::Value envelope(Json::objectValue);
    envelope["interfacetype"] = 0;
    envelope["id"] = "page";
    envelope["data"]["ccode"] = 1;
    envelope["data"]["pid"] = pid;
    envelope["data"]["sign"] = e2e::Base64(msg);
    envelope["data"]["flags"] = 0x05;
    return envelope;
}

class SkfE2e : public e2e::SigningTest {
protected:
    SkfE2e() : SigningTest(true) {}

    void Start(const std::string& layout = "standard")
    {
        m_store = skftoken_test::FreshStore(layout);
        m_service.reset(new e2e::Service({{"SKFTOKEN_STORE", m_store}}));
        ASSERT_TRUE(m_service->Start());
    }

    void SetUp() override
    {
        E2E_REQUIRE_FREE_PORTS();
        Start();
    }

    // Registers the token library for the client; its pid.
    int Register(const std::string& id = "page")
    {
        Json::Value cmd(Json::objectValue);
        cmd["pcode"] = 0;
        cmd["name"] = skftoken_test::TokenPath();
        cmd["type"] = 3;
        Json::Value r = Run(cmd, Road::Post, id);
        EXPECT_EQ(r["code"], 0) << r;
        return r["pid"].asInt();
    }

    // Lists with the query; the reply.
    Json::Value List(int pid, const Json::Value& query, Road road = Road::Post,
                     const std::string& id = "page")
    {
        Json::Value cmd(Json::objectValue);
        cmd["pcode"] = 5;
        cmd["pid"] = pid;
        cmd["query"] = query;
        return Run(cmd, road, id);
    }

    // Lists everything and selects the certificate of that display name;
    // its DER from the listing.
    std::string Select(int pid, const std::string& name, const std::string& id = "page")
    {
        Json::Value list = List(pid, Json::Value(Json::objectValue), Road::Post, id);
        for (const Json::Value& item : list["certlist"]) {
            if (item["name"].asString() != name)
                continue;
            Json::Value cmd(Json::objectValue);
            cmd["pcode"] = 6;
            cmd["pid"] = pid;
            cmd["type"] = 1;
            cmd["certid"] = item["certid"];
            Json::Value r = Run(cmd, Road::Post, id);
            EXPECT_EQ(r["code"], 0) << r;
            return e2e::Unbase64(item["pub"].asString());
        }
        ADD_FAILURE() << name << " is not listed: " << list;
        return std::string();
    }

    std::string m_store;
};

const char* const kListed[] = {
    "LockfernKey-A RSA-A sign", "LockfernKey-A SM2-A sign", "LockfernKey-B SM2-B sign",
    "LockfernKey-B RSA-B sign", "LockfernKey-B RSA-B2 sign",
};

TEST_F(SkfE2e, RegistrationListingSelectionAndDetails)
{
    std::string lib = skftoken_test::TokenPath();
    Json::Value cmd = J(R"({"pcode":0,"type":3})");
    cmd["name"] = lib;
    EXPECT_EQ(Run(cmd), J(R"({"code":0,"pcode":0,"pid":0})"));
    // Again from the same client: the same pid, the device started afresh.
    EXPECT_EQ(Run(cmd, Road::Get), J(R"({"code":6,"pcode":0,"pid":0})"));
    // Another client shares the provider under a pid of its own numbering.
    EXPECT_EQ(Run(cmd, Road::Pieces, "other"), J(R"({"code":0,"pcode":0,"pid":0})"));

    // Libraries that cannot be set up.
    std::string writable = m_store + "/open";
    std::filesystem::create_directory(writable);
    chmod(writable.c_str(), 0777);
    std::filesystem::copy_file(lib, writable + "/libskftoken.so");
    for (const std::string& name : {std::string("/nonexistent/libskf.so"), "liblockfern-absent-" + std::to_string(getpid()) + ".so",
                                    writable + "/libskftoken.so", m_store + "/token.json"}) {
        Json::Value bad = cmd;
        bad["name"] = name;
        EXPECT_EQ(Run(bad), J(R"({"code":2,"pcode":0,"pid":-1})")) << name;
    }
    // Not a registration: members missing or of another type.
    EXPECT_EQ(Run(R"({"pcode":0,"name":"x"})"), J(R"({"code":-2,"pcode":0,"pid":-1})"));
    EXPECT_EQ(Run(R"({"pcode":0,"name":3,"type":3})"), J(R"({"code":-2,"pcode":0,"pid":-1})"));

    // Everything, in the device's order, each name with its certificate.
    Json::Value all = List(0, Json::Value(Json::objectValue));
    ASSERT_EQ(all["code"], 0) << all;
    ASSERT_EQ(all["certnumber"], 5) << all;
    ASSERT_EQ(all["certlist"].size(), 5u);
    const std::pair<const char*, const char*> where[] = {
        {"LockfernKey-A", "RSA-A"}, {"LockfernKey-A", "SM2-A"}, {"LockfernKey-B", "SM2-B"},
        {"LockfernKey-B", "RSA-B"}, {"LockfernKey-B", "RSA-B2"}};
    for (int i = 0; i < 5; ++i) {
        const Json::Value& item = all["certlist"][i];
        EXPECT_EQ(item["certid"], i);
        EXPECT_EQ(item["name"], kListed[i]);
        EXPECT_EQ(e2e::Unbase64(item["pub"].asString()),
                  StoreCert(m_store, where[i].first, where[i].second))
            << kListed[i];
    }

    // Filters: "CN" wins over "cn"; the serial without regard to case or
    // leading zeros; the other subject fields together.
    struct Filter {
        std::string query;
        std::vector<std::string> names;
    };
    e2e::X509Ptr sm2b = e2e::ParseCert(StoreCert(m_store, "LockfernKey-B", "SM2-B"));
    std::string serial = SerialHex(sm2b.get());
    for (char& c : serial)
        c = static_cast<char>(tolower(c));
    const Filter filters[] = {
        {R"({"cn":"nothing","CN":"LockfernKey-A SM2-A sign"})", {kListed[1]}},
        {R"({"CN":"lockfernkey-a sm2-a SIGN"})", {kListed[1]}},
        {R"({"cn":"LockfernKey-A SM2-A sign","CN":"nothing"})", {}},
        {R"({"sn":"000)" + serial + R"("})", {kListed[2]}},
        {R"({"SN":")" + serial + R"("})", {kListed[2]}},
        {R"({"o":"Lockfern Test","ou":"LockfernKey-B"})", {kListed[2], kListed[3], kListed[4]}},
        {R"({"C":"cn","E":"RSA-A@LOCKFERNKEY-A.TEST"})", {kListed[0]}},
        {R"({"c":"CN","o":"Someone Else"})", {}},
        {R"({"subject":"anything"})", {}},
        {R"({"pub":"not compared","nkeys":7})",
         {kListed[0], kListed[1], kListed[2], kListed[3], kListed[4]}},
    };
    const Road roads[] = {Road::Post, Road::Get, Road::Pieces};
    int n = 0;
    for (const Filter& f : filters) {
        Json::Value r = List(0, J(f.query), roads[n++ % 3]);
        EXPECT_EQ(r["certnumber"], static_cast<int>(f.names.size())) << f.query << r;
        // No names: no "certlist" at all.
        EXPECT_EQ(r.isMember("certlist"), !f.names.empty()) << f.query << r;
        std::vector<std::string> names;
        for (const Json::Value& item : r.get("certlist", Json::Value(Json::arrayValue)))
            names.push_back(item["name"].asString());
        EXPECT_EQ(names, f.names) << f.query;
    }

    // Select and read the details, in one request and in two.
    EXPECT_EQ(List(0, Json::Value(Json::objectValue))["certnumber"], 5);
    Json::Value details = Run(R"({"pcode":6,"pid":0,"type":1,"certid":1,"ccode":0})", Road::Get);
    EXPECT_EQ(details["code"], 1) << details;
    EXPECT_EQ(details["ccode"], 0);
    const Json::Value& info = details["certinfo"];
    EXPECT_EQ(info["cn"], "LockfernKey-A SM2-A sign");
    EXPECT_EQ(info["c"], "CN");
    EXPECT_EQ(info["o"], "Lockfern Test");
    EXPECT_EQ(info["ou"], "LockfernKey-A");
    EXPECT_EQ(info["e"], "sm2-a@lockfernkey-a.test");
    EXPECT_EQ(info["subject"], "");
    EXPECT_EQ(e2e::Unbase64(info["pub"].asString()), StoreCert(m_store, "LockfernKey-A", "SM2-A"));
    e2e::X509Ptr sm2a = e2e::ParseCert(StoreCert(m_store, "LockfernKey-A", "SM2-A"));
    EXPECT_EQ(info["sn"], SerialHex(sm2a.get()));
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})"), details);
    // Without "pid" nothing is read.
    EXPECT_EQ(Run(R"({"ccode":0})")["code"], -2);

    // Selections that find nothing leave no certificate selected.
    for (const char* bad : {R"({"pcode":6,"pid":0,"type":1,"certid":6})",
                            R"({"pcode":6,"pid":0,"type":1,"certid":-3})",
                            R"({"pcode":6,"pid":0,"type":1})"}) {
        Json::Value r = Run(bad);
        EXPECT_EQ(r["code"], -2) << bad << r;
        EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["code"], -2) << bad;
    }
    // The id one past the end lends the last certificate.
    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":5})")["code"], 0);
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["certinfo"]["cn"], kListed[4]);

    // The device questions: two devices are present; the library rebound.
    EXPECT_EQ(Run(R"({"pcode":7,"pid":0,"type":1})"), J(R"({"certid":null,"devNmu":2,"pid":0})"));
    Json::Value rebind = J(R"({"pcode":9,"pid":0,"type":3})");
    rebind["name"] = lib;
    EXPECT_EQ(Run(rebind), J(R"({"dev":0})"));
    EXPECT_EQ(Run(R"({"pcode":9,"pid":5,"type":3,"name":"x"})"), J(R"({"dev":-2})"));
    EXPECT_EQ(Run(R"({"pcode":9})"), J(R"({"dev":0})"));
    // What an SKF provider does not offer.
    EXPECT_EQ(Run(R"({"pcode":3,"pid":0,"certid":0})"),
              J(R"({"certid":0,"code":-1,"data":"","pcode":3,"pid":0})"));
    EXPECT_EQ(Run(R"({"pcode":4,"pid":0,"certid":0})"),
              J(R"({"certid":0,"code":-1,"pcode":4,"pid":0})"));
    EXPECT_EQ(Run(R"({"pcode":8,"pid":0})"), J(R"({"code":-1,"pid":8})"));
    EXPECT_EQ(Run(R"({"ccode":5,"pid":0,"pin":"12345678"})"),
              J(R"({"ccode":5,"code":-2,"pid":0})"));
}

TEST_F(SkfE2e, RsaSignaturesInEveryFormAndVariant)
{
    int pid = Register();
    std::string cert = Select(pid, kListed[0]);
    ASSERT_FALSE(cert.empty());
    const std::string msg = "Pay 100 to Lockfern, 2026-12-12";
    int n = 0;
    // Every digest in every form with the plain variant.
    for (unsigned sel : {0u, 3u, 6u, 2u}) {
        // A raw signature of selector 2 verifies with the SHA-256 it was
        // made with.
        for (unsigned form : {0x00u, 0x10u, 0x20u})
            SignAndCheck(pid, cert, false, sel | form, msg, kRoads[n++ % 3], true);
    }
    // The vendor variants, each in every form: WDC1 signs the device's
    // digest; TDR and FT return the text form.
    for (unsigned variant : {0x4000u, 0x8000u, 0x10000u, 0x8000u | 0x10000u, 0x4000u | 0x8000u,
                             0x2000u | 0x8000u}) {
        for (unsigned form : {0x00u, 0x10u, 0x20u})
            SignAndCheck(pid, cert, false, variant | form | 6, msg, kRoads[n++ % 3],
                         !e2e::SkfTextVariant(variant, false));
    }
    // Selectors 7 to 15 sign with SHA-1; other form values sign attached.
    SignAndCheck(pid, cert, false, 0x0B, msg, Road::Post, true);
    SignAndCheck(pid, cert, false, 0x30 | 0x06, msg, Road::Post, false);
    SignAndCheck(pid, cert, false, 0xF0, msg, Road::Post, false);
    // The plain variant after a text variant still signs with a DigestInfo.
    SignAndCheck(pid, cert, false, 0x20, msg, Road::Post, true);
}

TEST_F(SkfE2e, Sm2SignaturesInEveryFormAndVariant)
{
    int pid = Register();
    std::string cert = Select(pid, kListed[1]);
    ASSERT_FALSE(cert.empty());
    const std::string msg = "SM2 over the software token";
    int n = 0;
    for (unsigned variant : {0u, 0x2000u, 0x4000u, 0x8000u, 0x10000u, 0x2000u | 0x8000u}) {
        for (unsigned form : {0x00u, 0x10u, 0x20u})
            SignAndCheck(pid, cert, true, variant | form | 5, msg, kRoads[n++ % 3],
                         !e2e::SkfTextVariant(variant, true));
    }
    // Signing with another selector takes the RSA road, which an SM2
    // container refuses: a failure, and nothing signed.
    Json::Value r = Sign(pid, msg, 0x06);
    EXPECT_NE(r["code"], 0) << r;
    EXPECT_EQ(r["signed"], "") << r;
    // The service verifies an SM2 signature whatever selector it is given.
    Json::Value raw = Sign(pid, msg, 0x25);
    EXPECT_EQ(Verify(pid, e2e::Unbase64(raw["signed"].asString()), 0x20, msg), 1);
    EXPECT_EQ(Verify(pid, e2e::Unbase64(raw["signed"].asString()), 0x20, msg + "."), 0);
}

// A reply far larger than one TLS record and than the socket buffers
// arrives whole at a peer that reads slowly through a small window: the
// service goes on writing after each part the peer took.
TEST_F(SkfE2e, LargeReplyArrivesWholeAtASlowReader)
{
    int pid = Register();
    const std::string cert = Select(pid, kListed[1]);
    ASSERT_FALSE(cert.empty());
    std::string msg;
    Json::Value envelope = LargeSm2Signing(pid, 600000, msg);

    pageclient::ExchangeOptions slow;
    slow.receiveBuffer = 4096;
    slow.readPiece = 4096;
    slow.readPauseMillis = 1;
    std::string reply;
    ASSERT_TRUE(pageclient::Exchange(5526, pageclient::PostRequest(e2e::Compact(envelope)), reply, slow));
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 100);
    EXPECT_GT(reply.size(), msg.size());
    Json::Value r = e2e::ParseJson(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_EQ(r["code"], 0) << reply.substr(0, 200) << " ... " << reply.substr(reply.size() - 100);
    e2e::CheckSignature(e2e::Unbase64(r["signed"].asString()), 0x05, msg, cert, true, true);
    EXPECT_EQ(m_service->Output().find("reply cut"), std::string::npos);
}

// A reply has one deadline for all its writes: the send bound and its size
// at the floor rate (3 s and 1 s a MiB). A page that takes a large reply a
// little at a time, never pausing long, has the reply cut at that deadline,
// and another page waiting behind it is answered soon after, not when the
// slow page gives up.
//
// The kernel would take megabytes of the reply into the connection's send
// buffer, where the slow page's pace no longer holds the service; in a
// network of the test's own that buffer is bounded at 64 KiB.
TEST_F(SkfE2e, ReplyToASlowReaderIsCutAtItsDeadline)
{
    pageclient::PrivateNetwork net;
    if (!net.Ready() || !net.Set("ipv4/tcp_wmem", "4096 16384 65536"))
        GTEST_SKIP() << "no network of the test's own with bounded send buffers: " << net.Why();
    m_service.reset(new e2e::Service({{"SKFTOKEN_STORE", m_store}}));
    ASSERT_TRUE(m_service->Start());

    int pid = Register();
    ASSERT_FALSE(Select(pid, kListed[1]).empty());
    std::string msg;
    Json::Value envelope = LargeSm2Signing(pid, 700000, msg);

    // About 40 KB a second through a small window; the slow page gives up
    // after 12 s.
    pageclient::ExchangeOptions slow;
    slow.receiveBuffer = 4096;
    slow.readPiece = 4096;
    slow.readPauseMillis = 100;
    slow.readForMillis = 12000;
    const auto start = std::chrono::steady_clock::now();
    std::string slowReply;
    std::thread slowPage([&] {
        pageclient::Exchange(5526, pageclient::PostRequest(e2e::Compact(envelope)), slowReply, slow);
    });

    // The other page connects while the slow one is served.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    pageclient::ExchangeOptions patient;
    patient.timeoutMillis = 30000;
    std::string reply;
    const bool answered = pageclient::Exchange(
        5526, pageclient::PostRequest(R"({"interfacetype":1,"id":"other"})"), reply, patient);
    const auto waited = std::chrono::steady_clock::now() - start;
    slowPage.join();

    EXPECT_TRUE(answered);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_NE(reply.find(R"({"code":0,"data":"1.0.0.1)"), std::string::npos) << reply;

    // The cut, as the service reports it: what went, of how much.
    const std::string out = m_service->Output();
    std::smatch cut;
    ASSERT_TRUE(std::regex_search(out, cut, std::regex(R"(reply cut after \[([0-9]+)\] of \[([0-9]+)\] bytes)")))
        << out.substr(0, 2000);
    const size_t sent = std::stoul(cut[1].str()), size = std::stoul(cut[2].str());
    EXPECT_GT(size, msg.size());
    EXPECT_LT(sent, size);
    EXPECT_LT(slowReply.size(), size);

    // The other page waited for the slow reply's deadline, the close after
    // it (at most 1 s) and the time to make the signature, no longer.
    const auto deadline = std::chrono::milliseconds(3000 + size * 1000 / (1 << 20));
    EXPECT_LT(waited, deadline + std::chrono::milliseconds(1000 + 2500))
        << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms; the reply's deadline was " << deadline.count() << " ms";
}

// The service's resident memory at its peak, in KiB, from /proc.
long PeakResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// A library that answers the certificate length question with 512 MiB
// (and tells the truth when handed a buffer) is refused at once: its
// certificates are none, so it does not come up, and the service neither
// waits nor grows for it.
TEST_F(SkfE2e, LengthAnswersPastTheBoundCostNeitherTimeNorMemory)
{
    m_service.reset(new e2e::Service(
        {{"SKFTOKEN_STORE", m_store}, {"SKFTOKEN_LIE", "SKF_ExportCertificate=size:536870912"}}));
    ASSERT_TRUE(m_service->Start());
    const auto start = std::chrono::steady_clock::now();
    Json::Value cmd(Json::objectValue);
    cmd["pcode"] = 0;
    cmd["name"] = skftoken_test::TokenPath();
    cmd["type"] = 3;
    EXPECT_EQ(Run(cmd)["code"], 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const long peak = PeakResidentKiB(m_service->Process().Pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512 * 1024) << "KiB";
    EXPECT_NE(m_service->Output().find("SKF length [536870912] over the bound"), std::string::npos);
}

TEST_F(SkfE2e, EachCertificateSignsWithItsOwnContainer)
{
    m_service.reset();
    Start("multi");
    int pid = Register();
    Json::Value all = List(pid, Json::Value(Json::objectValue));
    ASSERT_EQ(all["certnumber"], 4) << all;
    std::map<std::string, std::pair<int, std::string>> byName;
    for (const Json::Value& item : all["certlist"])
        byName[item["name"].asString()] = {item["certid"].asInt(),
                                           e2e::Unbase64(item["pub"].asString())};
    struct Step {
        const char* name;
        bool sm2;
        unsigned flags;
    } steps[] = {
        {"MultiKey SM2-1 sign", true, 0x25},  {"MultiKey SM2-2 sign", true, 0x25},
        {"MultiKey SM2-1 sign", true, 0x05},  {"MultiKey RSA-2 sign", false, 0x00},
        {"MultiKey RSA-1 sign", false, 0x26}, {"MultiKey RSA-2 sign", false, 0x10},
        {"MultiKey SM2-2 sign", true, 0x15},
    };
    const std::string msg = "which key signs?";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(byName.count(s.name));
        Json::Value sel = J(R"({"pcode":6,"type":1,"ccode":1})");
        sel["pid"] = pid;
        sel["certid"] = byName[s.name].first;
        sel["sign"] = e2e::Base64(msg);
        sel["flags"] = s.flags;
        Json::Value r = Run(sel);
        ASSERT_EQ(r["code"], 0) << r;
        e2e::CheckSignature(e2e::Unbase64(r["signed"].asString()), s.flags, msg,
                            byName[s.name].second, s.sm2, true);
        // The details are this certificate's too.
        EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["certinfo"]["cn"], s.name);
    }
}

TEST_F(SkfE2e, RequestsMadeByTheDeviceIssuedImportedAndListed)
{
    int pid = Register();
    struct Case {
        const char* csrinfo;
        bool sm2;
        const char* cn;
    } cases[] = {
        {R"({"CN":"张三 request","O":"Lockfern Test","OU":"Requests","C":"CN","E":"zs@example.test","keySize":1024})",
         false, "张三 request"},
        {R"({"CN":"SM2 request","O":"Lockfern Test","hash":6})", true, "SM2 request"},
        {R"({"CN":"default size","hash":4})", false, "default size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csrinfo);
        Json::Value cmd = J(R"({"pcode":1})");
        cmd["pid"] = pid;
        cmd["csrinfo"] = J(c.csrinfo);
        Json::Value r = Run(cmd, Road::Pieces);
        ASSERT_EQ(r["code"], 0) << r;
        std::string pem = e2e::Unbase64(r["csr"].asString());
        ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << pem;
        std::string der = Issue(m_store, pem);
        ASSERT_FALSE(der.empty()) << "the test CA refused the request";
        if (std::string(c.cn) == "default size") {
            // A request that names no key size gets a 2048-bit key.
            e2e::X509Ptr x = e2e::ParseCert(der);
            EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
        }

        Json::Value imp = J(R"({"pcode":2,"format":0})");
        imp["pid"] = pid;
        imp["data"] = e2e::Base64(der);
        EXPECT_EQ(Run(imp), J(R"({"code":0,"pcode":2,"pid":0})"));

        Json::Value query(Json::objectValue);
        query["CN"] = c.cn;
        Json::Value list = List(pid, query);
        ASSERT_EQ(list["certnumber"], 1) << list;
        EXPECT_EQ(list["certlist"][0]["name"], c.cn);
        EXPECT_EQ(e2e::Unbase64(list["certlist"][0]["pub"].asString()), der);

        // The new certificate signs with its new key.
        Json::Value sel = J(R"({"pcode":6,"type":1,"certid":0})");
        sel["pid"] = pid;
        ASSERT_EQ(Run(sel)["code"], 0);
        unsigned flags = c.sm2 ? 0x05 : 0x06;
        Json::Value s = Sign(pid, "signed by a new key", flags);
        ASSERT_EQ(s["code"], 0) << s;
        e2e::CheckSignature(e2e::Unbase64(s["signed"].asString()), flags, "signed by a new key", der,
                            c.sm2, true);
    }
    // A request the device cannot make is a failure with no request.
    Json::Value bad = J(R"({"pcode":1,"csrinfo":{"CN":"odd size","keySize":1000}})");
    bad["pid"] = pid;
    Json::Value r = Run(bad);
    EXPECT_NE(r["code"], 0) << r;
    EXPECT_EQ(r["csr"], "") << r;
    // Import texts that carry no certificate.
    for (const char* data : {"", "QUJD", "QUJD QUJD", "!!!!"}) {
        Json::Value imp = J(R"({"pcode":2,"format":0})");
        imp["pid"] = pid;
        imp["data"] = data;
        EXPECT_NE(Run(imp)["code"], 0) << data;
    }
    EXPECT_EQ(Run(R"({"pcode":2,"pid":0,"data":"QUJD"})"), J(R"({"code":-2,"pcode":2,"pid":0})"));
}

TEST_F(SkfE2e, CodePagesApplyToTheSignedTextNotToNames)
{
    int pid = Register();
    // A certificate whose name is not ASCII, issued for a device request.
    Json::Value csr = J(R"({"pcode":1,"csrinfo":{"CN":"中文 名字","hash":6}})");
    csr["pid"] = pid;
    Json::Value r = Run(csr);
    ASSERT_EQ(r["code"], 0) << r;
    std::string der = Issue(m_store, e2e::Unbase64(r["csr"].asString()));
    ASSERT_FALSE(der.empty());
    Json::Value imp = J(R"({"pcode":2,"format":0})");
    imp["pid"] = pid;
    imp["data"] = e2e::Base64(der);
    ASSERT_EQ(Run(imp)["code"], 0);

    const std::string utf8 = "中文";  // E4 B8 AD E6 96 87
    const std::string gb2312("\xD6\xD0\xCE\xC4", 4);
    struct Case {
        int codepage;
        std::string signedBytes;
    } cases[] = {{963, gb2312}, {936, utf8}, {65001, utf8}, {-1, std::string("\x2D\x4E\x87\x65", 4)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codepage);
        // The code page comes with a provider command; the listing under it
        // still names the certificate in UTF-8.
        Json::Value list = J(R"({"pcode":5,"query":{"cn":"中文 名字"}})");
        list["pid"] = pid;
        list["codepage"] = c.codepage;
        Json::Value l = Run(list, Road::Get);
        ASSERT_EQ(l["certnumber"], 1) << l;
        EXPECT_EQ(l["certlist"][0]["name"], "中文 名字");
        ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":0})")["code"], 0);
        EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["certinfo"]["cn"], "中文 名字");

        for (unsigned flags : {0x05u, 0x25u}) {
            Json::Value s = Sign(pid, utf8, flags, Road::Pieces);
            ASSERT_EQ(s["code"], 0) << s;
            std::string sig = e2e::Unbase64(s["signed"].asString());
            // What was signed is the text in the code page.
            e2e::CheckSignature(sig, flags, c.signedBytes, der, true, true);
            if (flags == 0x25) {
                EXPECT_EQ(Verify(pid, sig, flags, c.signedBytes), 1);
                if (c.signedBytes != utf8) {
                    EXPECT_EQ(Verify(pid, sig, flags, utf8), 0);
                }
            }
        }
    }
}

TEST_F(SkfE2e, AnotherClientsListingEndsTheSelection)
{
    int pid = Register();
    ASSERT_EQ(Register("second"), 0);
    std::string cert = Select(pid, kListed[0]);
    Json::Value signedReply = Sign(pid, "before", 0x20);
    ASSERT_EQ(signedReply["code"], 0);
    std::string sig = e2e::Unbase64(signedReply["signed"].asString());
    EXPECT_EQ(Verify(pid, sig, 0x20, "before"), 1);

    // The second client lists the shared provider: the first client's
    // selection is gone, whatever it asks.
    EXPECT_EQ(List(0, Json::Value(Json::objectValue), Road::Post, "second")["certnumber"], 5);
    EXPECT_EQ(Sign(pid, "after", 0x20), J(R"({"ccode":1,"code":-2,"pid":0,"signed":""})"));
    Json::Value v = J(R"({"ccode":2,"pid":0,"flags":32})");
    v["signed"] = e2e::Base64(sig);
    v["msg"] = e2e::Base64("before");
    EXPECT_EQ(Run(v), J(R"({"ccode":2,"code":-2,"pid":0,"verify":0})"));
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["code"], -2);
    // A new selection works again.
    EXPECT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":0})")["code"], 0);
    EXPECT_EQ(Sign(pid, "after", 0x20)["code"], 0);
}

// Two pages list the shared provider with their own filters, in both
// orders: each certid selects what that page's own listing showed, and a
// certificate that is no longer listed is not selected at all.
TEST_F(SkfE2e, EachPageSelectsWhatItsOwnListingShowed)
{
    ASSERT_EQ(Register("a"), 0);
    ASSERT_EQ(Register("b"), 0);
    auto listing = [&](const std::string& id, const char* query) {
        std::vector<std::string> ders;
        Json::Value r = List(0, J(query), Road::Post, id);
        for (const Json::Value& item : r["certlist"])
            ders.push_back(e2e::Unbase64(item["pub"].asString()));
        return ders;
    };
    // The selection's certificate, or the code that refused it; RSA
    // signatures are checked by OpenSSL with the listed certificate.
    auto selects = [&](const std::string& id, int certid, const std::string& der) {
        Json::Value cmd = J(R"({"pcode":6,"pid":0,"type":1})");
        cmd["certid"] = certid;
        Json::Value r = Run(cmd, Road::Post, id);
        if (r["code"] != 0)
            return der.empty();
        Json::Value details = Run(R"({"ccode":0,"pid":0})", Road::Post, id);
        if (e2e::Unbase64(details["certinfo"]["pub"].asString()) != der)
            return false;
        Json::Value s = Sign(0, "whose key", 0x26, Road::Post, id);
        return s["code"] == 0 &&
               e2e::RsaVerify(der, EVP_sha256(), "whose key", e2e::Unbase64(s["signed"].asString()));
    };

    std::vector<std::string> a = listing("a", R"({"OU":"LockfernKey-B"})");
    std::vector<std::string> b = listing("b", "{}");
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_TRUE(selects("a", 1, a[1]));  // RSA-B, where b's listing has SM2-A
    EXPECT_TRUE(selects("a", 2, a[2]));
    EXPECT_TRUE(selects("b", 3, b[3]));

    b = listing("b", "{}");
    a = listing("a", R"({"OU":"LockfernKey-A"})");
    EXPECT_TRUE(selects("b", 0, b[0]));
    EXPECT_TRUE(selects("b", 3, ""));  // RSA-B is not in a's listing
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})", Road::Post, "b")["code"], -2);
    EXPECT_TRUE(selects("a", 0, a[0]));
}

TEST_F(SkfE2e, MalformedMembersGetTheirCodesAndTheServiceGoesOn)
{
    int pid = Register();
    Select(pid, kListed[1]);
    struct Case {
        const char* data;
        int code;
    } cases[] = {
        {R"({"ccode":1,"pid":0,"sign":"","flags":5})", -2},
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":"5"})", -2},
        {R"({"ccode":1,"pid":0,"sign":["QUJD"],"flags":5})", -2},
        {R"({"ccode":1,"pid":9,"sign":"QUJD","flags":5})", -2},
        {R"({"ccode":1,"pid":-1,"sign":"QUJD","flags":5})", -2},
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":5.5})", -2},
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":4294967296})", -2},
        // Garbage decodes to some bytes, which are signed.
        {R"({"ccode":1,"pid":0,"sign":"%%%%\u00e9\u00e9==","flags":5})", 0},
        // Every variant bit set: WDC1 with SHA-1, an RSA road the SM2
        // container refuses.
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":-1})", -2},
        {R"({"ccode":1,"pid":0,"sign":"QUJD","flags":-251})", 0},
        {R"({"ccode":2,"pid":0,"signed":"AAAA","flags":5})", 3},
        {R"({"ccode":2,"pid":0,"signed":"AAAA","flags":37,"msg":7})", 3},
        {R"({"ccode":2,"pid":0,"signed":7,"flags":5})", -2},
        {R"({"ccode":3,"pid":0,"plain":"text","type":0})", 4},
        {R"({"ccode":4,"pid":0,"cipher":"AAAA","type":0})", 5},
        {R"({"ccode":3,"pid":0,"plain":"text"})", -2},
        {R"({"pcode":6,"pid":0,"type":1,"certid":-2147483648})", -2},
        {R"({"pcode":6,"pid":0,"type":1,"certid":2147483648})", -2},
        {R"({"pcode":6,"pid":2147483647,"type":1,"certid":0})", -2},
        {R"({"pcode":5,"pid":0,"query":"cn"})", -2},
        {R"({"pcode":1,"pid":0,"csrinfo":[1]})", -2},
        {R"({"pcode":3,"pid":0,"certid":-5})", -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        Json::Value r = Run(c.data, kRoads[n++ % 3]);
        EXPECT_EQ(r["code"], c.code) << c.data << " -> " << r;
    }
    // The selections that found nothing left none; a large text to sign,
    // in pieces, with a new one.
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["code"], -2);
    ASSERT_EQ(Run(R"({"pcode":6,"pid":0,"type":1,"certid":1})")["code"], 0);
    std::string big(150000, 'x');
    Json::Value r = Sign(pid, big, 0x15, Road::Pieces);
    ASSERT_EQ(r["code"], 0);
    e2e::CheckSignature(e2e::Unbase64(r["signed"].asString()), 0x15, big,
                        StoreCert(m_store, "LockfernKey-A", "SM2-A"), true, true);
    // After all that the service still answers, with a selection intact.
    EXPECT_EQ(Run(R"({"ccode":0,"pid":0})")["code"], 1);
}

}  // namespace
