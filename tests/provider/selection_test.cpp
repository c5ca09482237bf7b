// What is signed is what the page selected, and with flags that suit its
// key. A device whose container (or token object) holds another certificate
// and key after the selection, under the same names, is not used: every
// form and variant of signing, decryption, encryption and a token's export
// answer failure with a trace naming the container. Flags that do not suit
// the selected certificate's key are refused before any device call, with a
// trace naming key and flags; signing with nothing selected says so.

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <openssl/rsa.h>

#include "provider_fixtures.h"
#include "test_bytes.h"

namespace {

using namespace provtest;

const std::string kData = "what the page chose \xE7\xAD\xBE";

Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

std::string Write(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The token's store, as its file holds it.
Json::Value ReadStore(const std::string& dir)
{
    std::ifstream in(dir + "/token.json");
    std::stringstream text;
    text << in.rdbuf();
    return Parse(text.str());
}

void WriteStore(const std::string& dir, const Json::Value& store)
{
    const std::string tmp = dir + "/token.json.swap";
    std::ofstream(tmp) << Write(store);
    std::filesystem::rename(tmp, dir + "/token.json");
}

Json::Value* Container(Json::Value& store, const std::string& dev, const std::string& con)
{
    for (Json::Value& d : store["devices"]) {
        if (d["name"].asString() != dev)
            continue;
        for (Json::Value& a : d["applications"])
            for (Json::Value& c : a["containers"])
                if (c["name"].asString() == con)
                    return &c;
    }
    return nullptr;
}

// Writes the key pairs and certificates of container (fromDev, fromCon)
// into container (dev, con) of the store, which keeps its names: a token
// swapped for another, a store rewritten. The old contents, to put back.
Json::Value Swap(const std::string& dir, const std::string& dev, const std::string& con,
                 const std::string& fromDev, const std::string& fromCon)
{
    Json::Value store = ReadStore(dir);
    Json::Value* to = Container(store, dev, con);
    Json::Value* from = Container(store, fromDev, fromCon);
    EXPECT_TRUE(to != nullptr && from != nullptr);
    if (to == nullptr || from == nullptr)
        return Json::Value();
    Json::Value old = *to;
    const std::string name = (*to)["name"].asString();
    *to = *from;
    (*to)["name"] = name;
    WriteStore(dir, store);
    return old;
}

void PutBack(const std::string& dir, const std::string& dev, const std::string& con, const Json::Value& old)
{
    Json::Value store = ReadStore(dir);
    Json::Value* to = Container(store, dev, con);
    ASSERT_NE(nullptr, to);
    *to = old;
    WriteStore(dir, store);
}

// ---- the client's commands over the software SKF token ----

class SkfSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        CodePage::Set(65001);
        my_publist.clear();
        std::string name = skftoken_test::TokenPath();
        ASSERT_EQ(Run(R"({"pcode":0,"name":")" + name + R"(","type":3})").code, 0);
    }
    void TearDown() override
    {
        SMProviderManager::shareInstance()->clearProviders();
        my_publist.clear();
    }

    struct Reply {
        int code;
        Json::Value json;
    };
    Reply Run(const std::string& command)
    {
        std::string request = command, reply;
        Reply r;
        r.code = m_lib.invoke(request, reply);
        r.json = Parse(reply);
        return r;
    }

    // Lists everything and selects the certificate of that name; its DER.
    std::string Select(const std::string& name)
    {
        Reply list = Run(R"({"pcode":5,"pid":0,"query":{}})");
        for (const Json::Value& item : list.json["certlist"]) {
            if (item["name"].asString() != name)
                continue;
            Reply sel = Run(R"({"pcode":6,"pid":0,"type":1,"certid":)" + item["certid"].asString() + "}");
            EXPECT_EQ(sel.code, 0);
            return Base64::decode64(item["pub"].asString());
        }
        ADD_FAILURE() << "not listed: " << name;
        return std::string();
    }

    Reply Sign(unsigned int flags, const std::string& data = kData)
    {
        Json::Value cmd(Json::objectValue);
        cmd["ccode"] = 1;
        cmd["pid"] = 0;
        cmd["sign"] = Base64::encode64(data);
        cmd["flags"] = flags;
        return Run(Write(cmd));
    }

    std::string StoreDir() const { return m_store.dir(); }
    std::string StoreCert(const std::string& dev, const std::string& con, bool sign = true) const
    {
        return skftest::StoreCert(m_store.dir(), dev, con, sign);
    }

    skftoken_test::ScopedStore m_store{"standard"};
    VLSMLib m_lib;
};

// The selected certificate's signature, checked by OpenSSL: a raw one
// verifies under cert, a message carries cert and verifies under it.
::testing::AssertionResult SignedBy(const std::string& out, unsigned int flags, const std::string& cert,
                                    bool sm2)
{
    Pkey key = sslcheck::CertKey(cert, sm2);
    std::string value = out;
    if ((flags & 0xF0) != 0x20) {
        Signed s = ReadSigned(out);
        if (!s.ok || s.cert != cert)
            return ::testing::AssertionFailure() << "the message does not carry the selected certificate";
        value = s.sig;
    }
    if (flags & 0x18000) {
        sslcheck::TextForm t = sslcheck::ParseTextForm(value);
        if (!t.ok)
            return ::testing::AssertionFailure() << "no text form";
        value = t.sig;
    }
    const bool ok = sm2 ? sslcheck::Sm2VerifyAny(key.get(), kData, value)
                        : sslcheck::RsaVerify(key.get(), EVP_sha1(), kData, value);
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not the selected key's";
}

TEST_F(SkfSelection, AContainerThatHoldsAnotherCertificateSignsNothingInAnyForm)
{
    const struct {
        const char* name;      // selected
        const char* container; // on LockfernKey-A
        const char* from;      // on LockfernKey-B, written into it
        bool sm2;
        std::vector<unsigned int> flags;
    } cases[] = {
        {"LockfernKey-A RSA-A sign", "RSA-A", "RSA-B", false,
         {0x00, 0x10, 0x20, 0x4000, 0x4010, 0x4020, 0x8000, 0x8020, 0x10000, 0x10010, 0x10020}},
        {"LockfernKey-A SM2-A sign", "SM2-A", "SM2-B", true,
         {0x05, 0x15, 0x25, 0x2005, 0x2025, 0x4005, 0x4015, 0x4025, 0x8005, 0x8025, 0x10005,
          0x10015, 0x10025}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Used before the swap (the container stays open) or not at all.
        for (bool usedBefore : {false, true}) {
            SCOPED_TRACE(usedBefore ? "signed before the swap" : "first use after the swap");
            const std::string selected = Select(c.name);
            ASSERT_EQ(selected, StoreCert("LockfernKey-A", c.container));
            if (usedBefore) {
                Reply r = Sign(c.flags[0]);
                ASSERT_EQ(r.code, 0);
                EXPECT_TRUE(SignedBy(Base64::decode64(r.json["signed"].asString()), c.flags[0], selected, c.sm2));
            }
            const Json::Value old = Swap(StoreDir(), "LockfernKey-A", c.container, "LockfernKey-B", c.from);
            const std::string trace = std::string("container \"") + c.container +
                                      "\" on device \"LockfernKey-A\": its certificate changed since "
                                      "selection; not used\n";
            for (unsigned int flags : c.flags) {
                SCOPED_TRACE(Hex(flags));
                Reply r;
                const std::string out = skftest::Stdout([&] { r = Sign(flags); });
                EXPECT_EQ(r.code, -2);
                EXPECT_EQ(r.json["signed"], "");
                EXPECT_EQ(1u, Occurrences(out, trace)) << out;
            }
            // The same certificate back in place: it signs again.
            PutBack(StoreDir(), "LockfernKey-A", c.container, old);
            for (unsigned int flags : c.flags) {
                SCOPED_TRACE(Hex(flags));
                Reply r = Sign(flags);
                ASSERT_EQ(r.code, 0);
                EXPECT_TRUE(SignedBy(Base64::decode64(r.json["signed"].asString()), flags, selected, c.sm2));
            }
        }
    }
}

// An encryption certificate signs with the container's signing key in the
// plain variants and with its own in WDC1: either way it is compared as
// what it was selected as, its encryption certificate.
TEST_F(SkfSelection, AnEncryptionCertificateIsComparedAsTheCertificateItWasSelectedAs)
{
    Select("LockfernKey-A RSA-A sign");
    SMProvider* provider = m_lib.getProviderByID(0);
    ASSERT_NE(nullptr, provider);
    const std::string encCert = StoreCert("LockfernKey-A", "RSA-A", false);
    SMCertificate enc(false);
    enc.InitialzeSKF(provider->m_skf, "RSA-A", "LockfernKey-A", "LockfernApp", encCert);
    std::string data = kData;
    std::string out;
    ASSERT_EQ(0, enc.sign(data, 0x4020, out));
    EXPECT_TRUE(SignedBy(out, 0x4020, encCert, false));

    // RSA-B's pairs and certificates in RSA-A: the plain variant would sign
    // with RSA-B's signing key, WDC1 with its encryption key.
    const Json::Value old = Swap(StoreDir(), "LockfernKey-A", "RSA-A", "LockfernKey-B", "RSA-B");
    for (unsigned int flags : {0x00u, 0x20u, 0x4000u, 0x4020u, 0x8020u}) {
        SCOPED_TRACE(Hex(flags));
        out.clear();
        int code = 0;
        const std::string said = skftest::Stdout([&] { code = enc.sign(data, static_cast<int>(flags), out); });
        EXPECT_EQ(-2, code);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(1u, Occurrences(said, "container \"RSA-A\" on device \"LockfernKey-A\": its certificate "
                                        "changed since selection; not used\n"))
            << said;
    }
    // Only the signing certificate changed: the encryption certificate is
    // still the one selected, and WDC1 signs with its key.
    Json::Value store = ReadStore(StoreDir());
    Json::Value* rsaA = Container(store, "LockfernKey-A", "RSA-A");
    ASSERT_NE(nullptr, rsaA);
    Json::Value swapped = *rsaA;
    *rsaA = old;
    (*rsaA)["signCert"] = swapped["signCert"];
    (*rsaA)["signKey"] = swapped["signKey"];
    WriteStore(StoreDir(), store);
    ASSERT_EQ(0, enc.sign(data, 0x4020, out));
    EXPECT_TRUE(SignedBy(out, 0x4020, encCert, false));
}

// An encryption certificate listed with its container's signing
// certificate signs, in the plain variants, only while the container holds
// that signing certificate: its signing certificate and key replaced after
// the selection, every plain form and variant is refused before the device
// signs; the WDC1 variants
// still sign with the encryption key, whose certificate is unchanged.
TEST_F(SkfSelection, AnEncryptionCertificateSignsOnlyWithTheSigningCertificateListedWithIt)
{
    const struct {
        const char* name;       // selected, for the provider
        const char* container;  // on LockfernKey-A
        const char* from;       // on LockfernKey-B: its signing pair and certificate
        bool sm2;
        std::vector<unsigned int> plain;
        std::vector<unsigned int> own;  // WDC1
    } cases[] = {
        {"LockfernKey-A RSA-A sign", "RSA-A", "RSA-B", false,
         {0x00, 0x10, 0x20, 0x8000, 0x8010, 0x8020, 0x10000, 0x10010, 0x10020}, {0x4000, 0x4010, 0x4020}},
        {"LockfernKey-A SM2-A sign", "SM2-A", "SM2-B", true,
         {0x05, 0x15, 0x25, 0x2005, 0x2015, 0x2025, 0x8005, 0x8015, 0x8025, 0x10005, 0x10015, 0x10025},
         {0x4005, 0x4015, 0x4025}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        Select(c.name);
        SMProvider* provider = m_lib.getProviderByID(0);
        ASSERT_NE(nullptr, provider);
        const std::string encCert = StoreCert("LockfernKey-A", c.container, false);
        const std::string signCert = StoreCert("LockfernKey-A", c.container, true);
        SMCertificate enc(false);
        enc.InitialzeSKF(provider->m_skf, c.container, "LockfernKey-A", "LockfernApp", encCert, signCert);
        std::string data = kData;
        for (unsigned int flags : c.plain) {
            SCOPED_TRACE(Hex(flags));
            std::string out;
            ASSERT_EQ(0, enc.sign(data, static_cast<int>(flags), out));
            EXPECT_TRUE(SignedBy(out, flags, signCert, c.sm2));
        }

        Json::Value store = ReadStore(StoreDir());
        Json::Value* to = Container(store, "LockfernKey-A", c.container);
        Json::Value* from = Container(store, "LockfernKey-B", c.from);
        ASSERT_TRUE(to != nullptr && from != nullptr);
        const Json::Value old = *to;
        (*to)["signCert"] = (*from)["signCert"];
        (*to)["signKey"] = (*from)["signKey"];
        WriteStore(StoreDir(), store);
        const std::string trace = std::string("container \"") + c.container +
                                  "\" on device \"LockfernKey-A\": its certificate changed since "
                                  "selection; not used\n";
        for (unsigned int flags : c.plain) {
            SCOPED_TRACE(Hex(flags));
            std::string out;
            int code = 0;
            skftest::CallLog calls;
            const std::string said = skftest::Stdout([&] { code = enc.sign(data, static_cast<int>(flags), out); });
            EXPECT_EQ(-2, code);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(1u, Occurrences(said, trace)) << said;
            // Refused before the device is asked to sign.
            for (const std::string& name : calls.Names())
                EXPECT_EQ(std::string::npos, name.find("Sign")) << name;
        }
        for (unsigned int flags : c.own) {
            SCOPED_TRACE(Hex(flags));
            std::string out;
            int code = -1;
            const std::string said = skftest::Stdout([&] { code = enc.sign(data, static_cast<int>(flags), out); });
            ASSERT_EQ(0, code) << said;
            EXPECT_TRUE(SignedBy(out, flags, encCert, c.sm2));
        }
        PutBack(StoreDir(), "LockfernKey-A", c.container, old);
    }
}

// The same certificate with another serial, for the same key: what a
// device would show after a renewal.
std::string Reissued(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr)
        return std::string();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x7777);
    p11test::Pkey issuer = p11test::RsaKey(0, 1024);
    X509_sign(x, issuer.get(), EVP_sha256());
    unsigned char* buf = nullptr;
    const int len = i2d_X509(x, &buf);
    std::string out(reinterpret_cast<const char*>(buf), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(buf);
    X509_free(x);
    return out;
}

// The device replaces the signing certificate while it signs, with another
// one for the same key: a message would carry a certificate nobody
// selected. The comparison after signing refuses it. A signing
// certificate's raw signature, checked under the certificate selected,
// stands; an encryption certificate's is refused too, its signer's
// certificate being read after signing.
TEST_F(SkfSelection, ASigningCertificateReplacedWhileTheDeviceSignsIsNotSigned)
{
    const struct {
        const char* name;
        const char* container;
        bool sm2;
        bool encryption;  // the container's encryption certificate signs
        std::vector<unsigned int> refused;
        std::vector<unsigned int> signs;
    } cases[] = {
        {"LockfernKey-A RSA-A sign", "RSA-A", false, false, {0x00, 0x10, 0x4000, 0x8000, 0x10010}, {0x20, 0x8020}},
        {"LockfernKey-A SM2-A sign", "SM2-A", true, false, {0x05, 0x15, 0x2005, 0x4015, 0x8005, 0x10015},
         {0x25, 0x2025}},
        {"LockfernKey-A RSA-A sign", "RSA-A", false, true, {0x00, 0x10, 0x20, 0x8020, 0x10000}, {0x4000}},
        {"LockfernKey-A SM2-A sign", "SM2-A", true, true, {0x05, 0x25, 0x2015, 0x8025}, {0x4025}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.container) + (c.encryption ? " encryption" : " signing"));
        const std::string selected = Select(c.name);
        SMProvider* provider = m_lib.getProviderByID(0);
        ASSERT_NE(nullptr, provider);
        const std::string signCert = StoreCert("LockfernKey-A", c.container, true);
        const std::string encCert = StoreCert("LockfernKey-A", c.container, false);
        ASSERT_EQ(selected, signCert);
        SMCertificate enc(false);
        enc.InitialzeSKF(provider->m_skf, c.container, "LockfernKey-A", "LockfernApp", encCert, signCert);
        const std::string other = Reissued(signCert);
        ASSERT_FALSE(other.empty());
        ASSERT_NE(other, signCert);
        const std::string otherFile = StoreDir() + "/reissued.der";
        std::ofstream(otherFile, std::ios::binary) << other;
        Json::Value store = ReadStore(StoreDir());
        const Json::Value* held = Container(store, "LockfernKey-A", c.container);
        ASSERT_NE(nullptr, held);
        const Json::Value old = *held;
        const std::string trace = std::string("container \"") + c.container +
                                  "\" on device \"LockfernKey-A\": its certificate changed since "
                                  "selection; not used\n";
        auto sign = [&](unsigned int flags, int& code, std::string& out) {
            skftoken_test::ScopedEnv swap("SKFTOKEN_SIGN_SWAP", otherFile);
            std::string said;
            if (c.encryption) {
                std::string data = kData;
                said = skftest::Stdout([&] { code = enc.sign(data, static_cast<int>(flags), out); });
            } else {
                Reply r;
                said = skftest::Stdout([&] { r = Sign(flags); });
                code = r.code;
                out = Base64::decode64(r.json["signed"].asString());
            }
            PutBack(StoreDir(), "LockfernKey-A", c.container, old);
            return said;
        };
        for (unsigned int flags : c.refused) {
            SCOPED_TRACE(Hex(flags));
            int code = 0;
            std::string out;
            const std::string said = sign(flags, code, out);
            EXPECT_EQ(-2, code);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(1u, Occurrences(said, trace)) << said;
        }
        for (unsigned int flags : c.signs) {
            SCOPED_TRACE(Hex(flags));
            int code = -1;
            std::string out;
            const std::string said = sign(flags, code, out);
            ASSERT_EQ(0, code) << said;
            EXPECT_TRUE(SignedBy(out, flags, c.encryption ? encCert : signCert, c.sm2));
        }
    }
}

// Nothing selected: the signing command says so. A listing ends a
// selection, so signing after one is signing with nothing selected.
TEST_F(SkfSelection, SigningWithNothingSelectedSaysSo)
{
    const std::string line = "signing refused: no certificate is selected\n";
    Reply r;
    std::string out = skftest::Stdout([&] { r = Sign(0x25); });
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(1u, Occurrences(out, line)) << out;

    Select("LockfernKey-A SM2-A sign");
    out = skftest::Stdout([&] { r = Sign(0x25); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(0u, Occurrences(out, line));

    ASSERT_EQ(Run(R"({"pcode":5,"pid":0,"query":{}})").code, 0);
    skftest::CallLog calls;
    out = skftest::Stdout([&] { r = Sign(0x25); });
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(r.json["signed"], "");
    EXPECT_EQ(1u, Occurrences(out, line)) << out;
    EXPECT_TRUE(calls.Names().empty());
}

// ---- flags against the key, before the device ----

class SkfFlags : public SkfProviderTest {
protected:
    SkfFlags() { ListAll(); }
};

TEST_F(SkfFlags, FlagsThatDoNotSuitTheKeyAreRefusedBeforeAnyDeviceCall)
{
    const struct {
        const char* container;  // on LockfernKey-A
        unsigned int flags;
        const char* refusal;    // the trace line, or null: it signs
    } rows[] = {
        // An RSA key and SM2 with SM3, in every form and variant.
        {"RSA-A", 0x05, "an RSA key does not sign with flags 0x5 (SM2 with SM3)"},
        {"RSA-A", 0x15, "an RSA key does not sign with flags 0x15 (SM2 with SM3)"},
        {"RSA-A", 0x25, "an RSA key does not sign with flags 0x25 (SM2 with SM3)"},
        {"RSA-A", 0x2025, "an RSA key does not sign with flags 0x2025 (SM2 with SM3)"},
        {"RSA-A", 0x4005, "an RSA key does not sign with flags 0x4005 (SM2 with SM3)"},
        {"RSA-A", 0x8025, "an RSA key does not sign with flags 0x8025 (SM2 with SM3)"},
        {"RSA-A", 0x10015, "an RSA key does not sign with flags 0x10015 (SM2 with SM3)"},
        // An SM2 key and every RSA digest the SKF road has.
        {"SM2-A", 0x00, "an SM2 key does not sign with flags 0x0 (RSA with SHA-1)"},
        {"SM2-A", 0x20, "an SM2 key does not sign with flags 0x20 (RSA with SHA-1)"},
        {"SM2-A", 0x13, "an SM2 key does not sign with flags 0x13 (RSA with MD5)"},
        {"SM2-A", 0x26, "an SM2 key does not sign with flags 0x26 (RSA with SHA-256)"},
        {"SM2-A", 0x01, "an SM2 key does not sign with flags 0x1 (RSA with SHA-256)"},
        {"SM2-A", 0x0F, "an SM2 key does not sign with flags 0xF (RSA with SHA-1)"},
        {"SM2-A", 0x2020, "an SM2 key does not sign with flags 0x2020 (RSA with SHA-1)"},
        {"SM2-A", 0x4000, "an SM2 key does not sign with flags 0x4000 (RSA with SHA-1)"},
        {"SM2-A", 0x8000, "an SM2 key does not sign with flags 0x8000 (RSA with SHA-1)"},
        {"SM2-A", 0x10026, "an SM2 key does not sign with flags 0x10026 (RSA with SHA-256)"},
        // Flags that suit the key still reach the device and sign.
        {"RSA-A", 0x00, nullptr},
        {"RSA-A", 0x26, nullptr},
        {"RSA-A", 0x4023, nullptr},
        {"RSA-A", 0x8000, nullptr},
        {"SM2-A", 0x05, nullptr},
        {"SM2-A", 0x25, nullptr},
        {"SM2-A", 0x4025, nullptr},
        {"SM2-A", 0x10025, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.container) + " " + Hex(r.flags));
        SMCertificate* cert = Listed("LockfernKey-A " + std::string(r.container) + " sign");
        ASSERT_NE(nullptr, cert);
        skftest::CallLog calls;
        std::string data = kData;
        std::string out;
        int code = 0;
        const std::string trace = skftest::Stdout([&] { code = cert->sign(data, static_cast<int>(r.flags), out); });
        if (r.refusal == nullptr) {
            EXPECT_EQ(0, code);
            EXPECT_FALSE(calls.Names().empty());
            EXPECT_EQ(std::string::npos, trace.find("signing refused")) << trace;
            continue;
        }
        EXPECT_EQ(-2, code);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(std::vector<std::string>{}, calls.Names());
        EXPECT_EQ(1u, Occurrences(trace, "signing refused: " + std::string(r.refusal) + "\n")) << trace;
        EXPECT_EQ(1u, Occurrences(trace, "\n")) << "one line: " << trace;
    }
}

// ---- PKCS#11 tokens ----

// The SM2 test module holding an SM2 and an RSA certificate, each with its
// key pair, and a second key pair of each kind with its certificate (B).
// The module lets an object's value be rewritten under its handle and key
// objects be removed: the token's swap. Afterwards the certificate object
// the client selected holds B's certificate, and the key the token finds
// for it is B's. SoftHSM2 keeps a certificate's value read-only, so the
// swap is made here.
class TokenSelection : public TwoOfEachToken {
protected:
    void SetUp() override
    {
        AddTwoOfEach();
        // What the module's encryption and decryption yield.
        t.token.Set("output C_Decrypt 16");
        t.token.Set("output C_Encrypt 128");
        ASSERT_NE(nullptr, t.Start());
        ASSERT_EQ(4u, ListAll(*t.provider).size());
    }

    // The listed certificate object that holds der, and its id.
    SMCertificate* Listed(const std::string& der, int* id = nullptr)
    {
        for (size_t i = 0; i < t.provider->m_certvec.size(); ++i) {
            if (t.provider->m_listed[i].der == der) {
                if (id != nullptr)
                    *id = static_cast<int>(i);
                return t.provider->m_certvec[i];
            }
        }
        ADD_FAILURE() << "not listed";
        return nullptr;
    }

    // In a session of the test's own on the provider's module: the value
    // of the certificate object that holds from becomes to, and the key
    // objects whose CKA_ID is keyId are removed.
    void Swap(const std::string& from, const std::string& to, const std::string& keyId)
    {
        CK_FUNCTION_LIST* f = nullptr;
        CK_SESSION_HANDLE s = 0;
        OwnSession(f, s);
        if (HasFatalFailure())
            return;
        int rewritten = 0;
        for (CK_OBJECT_HANDLE o : p11test::FindAll(f, s, CKO_CERTIFICATE)) {
            if (p11test::ReadAttr(f, s, o, CKA_VALUE) != from)
                continue;
            std::string value = to;
            CK_ATTRIBUTE a = {CKA_VALUE, &value[0], value.size()};
            ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(s, o, &a, 1));
            ++rewritten;
        }
        EXPECT_EQ(1, rewritten);
        for (CK_OBJECT_CLASS klass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            for (CK_OBJECT_HANDLE o : p11test::FindAll(f, s, klass)) {
                if (p11test::ReadAttr(f, s, o, CKA_ID) == keyId) {
                    EXPECT_EQ(CKR_OK, f->C_DestroyObject(s, o));
                }
            }
        }
        f->C_CloseSession(s);
    }

};

std::string ChangedTrace(const std::string& cn)
{
    return "PKCS#11 certificate \"" + cn + "\": its certificate changed since selection; not used\n";
}

// Each flags word signs nothing, with the trace once.
void SignsNothing(SMCertificate* cert, std::initializer_list<unsigned int> flagsList,
                  const std::string& trace)
{
    for (unsigned int flags : flagsList) {
        SCOPED_TRACE(Hex(flags));
        std::string data = kData;
        std::string out;
        int code = 0;
        const std::string said = skftest::Stdout([&] { code = cert->sign(data, static_cast<int>(flags), out); });
        EXPECT_EQ(-2, code);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(1u, Occurrences(said, trace)) << said;
    }
}

TEST_F(TokenSelection, AnSm2ObjectThatHoldsAnotherCertificateSignsNothing)
{
    int id = -1;
    SMCertificate* cert = Listed(sm2A, &id);
    ASSERT_NE(nullptr, cert);
    Swap(sm2A, sm2B, std::string(1, '\x01'));
    ASSERT_TRUE(cert->toDer() == sm2B);
    SignsNothing(cert, {0x05u, 0x15u, 0x25u, 0x8025u}, ChangedTrace("token sm2 A"));
    std::string exported;
    int code = 0;
    const std::string said = skftest::Stdout([&] { code = t.provider->exportCert(id, exported, ""); });
    EXPECT_EQ(-2, code);
    EXPECT_TRUE(exported.empty());
    EXPECT_EQ(1u, Occurrences(said, ChangedTrace("token sm2 A"))) << said;
}

TEST_F(TokenSelection, AnRsaObjectThatHoldsAnotherCertificateSignsDecryptsAndEncryptsNothing)
{
    int id = -1;
    SMCertificate* cert = Listed(rsaA, &id);
    ASSERT_NE(nullptr, cert);
    Swap(rsaA, rsaB, std::string(1, '\x03'));
    ASSERT_TRUE(cert->toDer() == rsaB);
    const std::string trace = ChangedTrace("token rsa A");
    SignsNothing(cert, {0x00u, 0x10u, 0x20u, 0x06u, 0x26u, 0x13u}, trace);
    std::string cipher(128, 'c');
    std::string plain;
    int code = 0;
    std::string said = skftest::Stdout([&] { code = cert->decrypt(cipher, plain, 0); });
    EXPECT_EQ(5, code);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(1u, Occurrences(said, trace)) << said;
    std::string text = "to A";
    std::string out;
    said = skftest::Stdout([&] { code = cert->encrypt(text, out, 0); });
    EXPECT_EQ(4, code);
    EXPECT_EQ(1u, Occurrences(said, trace)) << said;
    std::string exported;
    said = skftest::Stdout([&] { code = t.provider->exportCert(id, exported, ""); });
    EXPECT_EQ(-2, code);
    EXPECT_TRUE(exported.empty());
    EXPECT_EQ(1u, Occurrences(said, trace)) << said;
}

// Unchanged objects go on as before, beside one that changed.
TEST_F(TokenSelection, UnchangedObjectsSignDecryptAndExport)
{
    int id = -1;
    SMCertificate* sm2 = Listed(sm2B);
    SMCertificate* rsa = Listed(rsaB, &id);
    ASSERT_TRUE(sm2 != nullptr && rsa != nullptr);
    Swap(rsaA, rsaB, std::string(1, '\x03'));
    std::string data = kData;
    std::string out;
    ASSERT_EQ(0, sm2->sign(data, 0x05, out));
    EXPECT_TRUE(SignedBy(out, 0x05, sm2B, true));
    ASSERT_EQ(0, rsa->sign(data, 0x00, out));
    EXPECT_TRUE(OpensslPkcs7Verify(out, "", rsaB));
    std::string cipher(128, 'c');
    std::string plain;
    EXPECT_EQ(0, rsa->decrypt(cipher, plain, 0));
    EXPECT_EQ(16u, plain.size());
    std::string exported;
    EXPECT_EQ(0, t.provider->exportCert(id, exported, ""));
    EXPECT_EQ(Base64::encode64(rsaB), exported);
}

// The flags against the key on tokens: SoftHSM2's RSA certificate and the
// SM2 test module's certificate, refused with the reason.
TEST(TokenFlags, FlagsThatDoNotSuitTheKeyAreRefusedWithTheReason)
{
    SoftHsmToken rsa;
    ASSERT_TRUE(rsa.hsm.ok);
    rsa.AddRsa(0, "token rsa", "k1");
    ASSERT_NE(nullptr, rsa.Start());
    ASSERT_EQ(1u, ListAll(*rsa.provider).size());

    Sm2ModuleToken sm2;
    p11test::Pkey key = p11test::Sm2Key();
    sm2.AddSm2(key.get(), "token sm2", "01");
    ASSERT_NE(nullptr, sm2.Start());
    ASSERT_EQ(1u, ListAll(*sm2.provider).size());

    const struct {
        SMCertificate* cert;
        unsigned int flags;
        const char* refusal;
    } rows[] = {
        {rsa.provider->m_certvec[0], 0x05, "an RSA key does not sign with flags 0x5 (SM2 with SM3)"},
        {rsa.provider->m_certvec[0], 0x25, "an RSA key does not sign with flags 0x25 (SM2 with SM3)"},
        {sm2.provider->m_certvec[0], 0x00, "an SM2 key does not sign with flags 0x0 (RSA with SHA-1)"},
        {sm2.provider->m_certvec[0], 0x14, "an SM2 key does not sign with flags 0x14 (RSA with SHA-1)"},
        {sm2.provider->m_certvec[0], 0x21, "an SM2 key does not sign with flags 0x21 (RSA with MD2)"},
        {sm2.provider->m_certvec[0], 0x26, "an SM2 key does not sign with flags 0x26 (RSA with SHA-256)"},
        {rsa.provider->m_certvec[0], 0x00, nullptr},
        {sm2.provider->m_certvec[0], 0x25, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(Hex(r.flags));
        std::string data = kData;
        std::string out;
        int code = 0;
        const std::string said = skftest::Stdout([&] { code = r.cert->sign(data, static_cast<int>(r.flags), out); });
        if (r.refusal == nullptr) {
            EXPECT_EQ(0, code) << said;
            continue;
        }
        EXPECT_EQ(-2, code);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ("signing refused: " + std::string(r.refusal) + "\n", said);
    }
}

}  // namespace
