// The software SKF token's switches for failure paths: injected result
// codes, the call log, length answers that lie, the login requirement, a
// missing store and the reduced libraries.
#include "../devices/skftoken/skftoken_testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

using namespace skftoken_test;

namespace {

// Disconnects at once on success and returns only the connect code, so the cases compare codes
// without keeping a device handle open.
ULONG Connect(const char* name)
{
    DEVHANDLE h = nullptr;
    ULONG rc = Token().SKF_ConnectDev(const_cast<char*>(name), &h);
    if (rc == SAR_OK)
        Token().SKF_DisConnectDev(h);
    return rc;
}

}  // namespace

TEST(SkfTokenFaults, InjectedCodesAnswerForTheNamedEntryNameAndCall)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    // Opens device and application with an empty container name; the cases open containers
    // themselves.
    Opened a("LockfernKey-A", "LockfernApp", "");
    ASSERT_EQ(a.rc, SAR_OK);
    // Returns the open code and closes the container straight away, so the store is left as it was
    // between cases.
    auto open = [&](const char* con) {
        HCONTAINER h = nullptr;
        ULONG rc = t.SKF_OpenContainer(a.app, const_cast<char*>(con), &h);
        if (rc == SAR_OK)
            t.SKF_CloseContainer(h);
        return rc;
    };
    // The first call, with no buffer, asks for the length. With data true, a second call passes a
    // buffer of that length, so the :size and :data rule suffixes can be told apart.
    auto enumContainers = [&](bool data) {
        ULONG len = 0;
        ULONG rc = t.SKF_EnumContainer(a.app, nullptr, &len);
        if (rc != SAR_OK || !data)
            return rc;
        std::string buf(len, '\0');
        return t.SKF_EnumContainer(a.app, &buf[0], &len);
    };
    // The rows show the rule grammar. @name limits a rule to calls concerning that device,
    // application or container: the LockfernApp row hits a container inside it. :size and :data
    // pick the length query or the buffer call, and malformed pieces of a comma list are skipped.
    struct Case {
        const char* rules;
        const char* what;
        std::function<ULONG()> call;
        ULONG rc;
    } cases[] = {
        {"SKF_ConnectDev@LockfernKey-B=0x0A000005", "the named device",
         [] { return Connect("LockfernKey-B"); }, 0x0A000005},
        {"SKF_ConnectDev@LockfernKey-B=0x0A000005", "another device", [] { return Connect("LockfernKey-A"); },
         SAR_OK},
        {"SKF_OpenContainer@SM2-A=0xFFFFFFFF", "the named container", [&] { return open("SM2-A"); },
         0xFFFFFFFF},
        {"SKF_OpenContainer@SM2-A=0xFFFFFFFF", "another container", [&] { return open("RSA-A"); }, SAR_OK},
        {"SKF_OpenContainer@LockfernApp=0x8000000F", "a container of the named application",
         [&] { return open("RSA-A"); }, 0x8000000F},
        {"SKF_EnumContainer:data=0x0A000010", "the length question", [&] { return enumContainers(false); },
         SAR_OK},
        {"SKF_EnumContainer:data=0x0A000010", "the data call", [&] { return enumContainers(true); },
         0x0A000010},
        {"SKF_EnumContainer:size=0x0A000010", "the length question", [&] { return enumContainers(false); },
         0x0A000010},
        {"junk, SKF_ConnectDev=, SKF_EnumContainer=0x0A000010", "after rules that do not read",
         [&] { return enumContainers(true); }, 0x0A000010},
        {"SKF_DeleteContainer=0x0A000001", "a deletion",
         [&] { return t.SKF_DeleteContainer(a.app, const_cast<char*>("EMPTY-A")); }, SAR_FAIL},
    };
    // SKFTOKEN_FAIL is set only for one call, and the ScopedEnv restores it at the end of each
    // iteration.
    for (const Case& c : cases) {
        ScopedEnv env("SKFTOKEN_FAIL", c.rules);
        EXPECT_EQ(c.call(), c.rc) << c.rules << ": " << c.what;
    }
    // With no rule active, EMPTY-A still opens, so the injected DeleteContainer failure removed
    // nothing.
    EXPECT_EQ(open("EMPTY-A"), SAR_OK) << "an injected failure changes nothing";
}

// The call log shows what a caller did: entries in order with their codes,
// the names each call concerned and the arguments worth seeing.
TEST(SkfTokenFaults, CallLogListsEveryCallWithItsCodeNamesAndArguments)
{
    // The log is kept in the fresh store directory rather than in a file of its own.
    ScopedStore store("standard");
    std::string log = store.dir() + "/calls.log";
    ScopedEnv env("SKFTOKEN_CALLLOG", log);
    // Set on the same ScopedEnv adds a second variable that is restored with the first.
    env.Set("SKFTOKEN_FAIL", "SKF_ConnectDev@LockfernKey-B=0x0A000005");
    ULONG len = 0;
    // A length query only; TRUE shows up in the log as present=1.
    Token().SKF_EnumDev(TRUE, nullptr, &len);
    // Refused by the rule above, so the log shows the injected code next to the device name.
    Connect("LockfernKey-B");
    HANDLE hash = nullptr;
    {
        // Scoped so that the destructor runs before CloseHandle. The expected log shows only
        // SKF_DisConnectDev for it, with no separate application or container close.
        Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
        ULONG retry = 0;
        // An empty PIN shows how a refused login is logged.
        Token().SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>(""), &retry);
        Token().SKF_DigestInit(o.dev, SGD_SHA256, nullptr, nullptr, 0, &hash);
    }
    // The device took its hash handle with it.
    Token().SKF_CloseHandle(hash);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // An exact comparison pins the order, the codes and the argument format, so a new log field
    // changes this text.
    EXPECT_EQ(text.str(), "SKF_EnumDev 0x00000000 present=1\n"
                          "SKF_ConnectDev 0x0A000005 [LockfernKey-B]\n"
                          "SKF_ConnectDev 0x00000000 [LockfernKey-A]\n"
                          "SKF_OpenApplication 0x00000000 [LockfernKey-A/LockfernApp]\n"
                          "SKF_OpenContainer 0x00000000 [LockfernKey-A/LockfernApp/SM2-A]\n"
                          "SKF_VerifyPIN 0x0A000027 [LockfernKey-A/LockfernApp] type=1 pin=0\n"
                          "SKF_DigestInit 0x00000000 [LockfernKey-A] alg=4 key=0 id=0\n"
                          "SKF_DisConnectDev 0x00000000 [LockfernKey-A]\n"
                          "SKF_CloseHandle 0x0A000005 kind=none\n");
}

// Length answers that lie, so that a caller's bounds can be tested: each
// row calls the entry twice (length, then data) and shows what it answered.
TEST(SkfTokenFaults, LengthLiesForTwoCallResults)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    // Exported with no lie active, so its size is the truth the last row compares against.
    const std::string cert = ExportCert(o.con, true);
    struct Result {
        ULONG asked = 0, told = 0;
        std::string bytes;
    };
    // Fills the buffer with 0x7f so bytes the token leaves unwritten stay visible. told starts at
    // asked, and the buffer call is skipped when the length answer is 0.
    auto devices = [&] {
        Result r;
        t.SKF_EnumDev(TRUE, nullptr, &r.asked);
        r.bytes.assign(r.asked, '\x7f');
        r.told = r.asked;
        if (r.asked > 0)
            t.SKF_EnumDev(TRUE, &r.bytes[0], &r.told);
        return r;
    };
    // Two 13-character names, each followed by a NUL, plus a final NUL: 14 + 14 + 1 = 29 bytes.
    const std::string list("LockfernKey-A\0LockfernKey-B\0\0", 29);
    // over:N adds N only to the buffer call's answer (29 + 16 = 45; certificate size + 5) while
    // the bytes stay true. noend drops the final NUL (28) and nonul also the last name's NUL (27).
    // With size:100 the real 29 bytes are followed by 71 untouched 0x7f bytes.
    struct Case {
        const char* rule;
        std::function<Result()> call;
        ULONG asked, told;
        std::string bytes;
    } cases[] = {
        {"", devices, 29, 29, list},
        {"SKF_EnumDev=over:16", devices, 29, 45, list},
        {"SKF_EnumDev=zero", devices, 0, 0, ""},
        {"SKF_EnumDev=noend", devices, 28, 28, list.substr(0, 28)},
        {"SKF_EnumDev=nonul", devices, 27, 27, list.substr(0, 27)},
        // The length question lies; the call with a buffer tells the truth.
        {"SKF_EnumDev=size:100", devices, 100, 29, list + std::string(71, '\x7f')},
        {"SKF_ExportCertificate=over:5",
         [&] {
             Result r;
             t.SKF_ExportCertificate(o.con, TRUE, nullptr, &r.asked);
             r.bytes.assign(r.asked, '\0');
             r.told = r.asked;
             // The second call passes a buffer of exactly the size the length query gave.
             t.SKF_ExportCertificate(o.con, TRUE, reinterpret_cast<BYTE*>(&r.bytes[0]), &r.told);
             return r;
         },
         static_cast<ULONG>(cert.size()), static_cast<ULONG>(cert.size() + 5), cert},
    };
    // The empty rule comes first and gives the truthful baseline for the rows after it.
    for (const Case& c : cases) {
        ScopedEnv env("SKFTOKEN_LIE", c.rule);
        Result r = c.call();
        EXPECT_EQ(r.asked, c.asked) << c.rule;
        EXPECT_EQ(r.told, c.told) << c.rule;
        EXPECT_EQ(r.bytes, c.bytes) << c.rule;
    }
}

TEST(SkfTokenFaults, LoginSwitchGuardsPrivateKeys)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    ECCSIGNATUREBLOB sig;
    BYTE msg[3] = {'a', 'b', 'c'};
    ULONG retry = 0;
    // Without SKFTOKEN_REQUIRE_LOGIN, a signature needs no PIN.
    EXPECT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_OK) << "no login needed by default";
    ScopedEnv env("SKFTOKEN_REQUIRE_LOGIN", "1");
    EXPECT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_USER_NOT_LOGGED_IN);
    // An empty PIN is refused with SAR_PIN_LEN_RANGE and leaves the application logged out, as the
    // next sign shows.
    EXPECT_EQ(t.SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>(""), &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_USER_NOT_LOGGED_IN);
    // The fixture stores' user PIN; after it, signing works.
    EXPECT_EQ(t.SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_OK);
    EXPECT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    // Key generation is guarded as well, checked here while still logged in.
    EXPECT_EQ(t.SKF_GenECCKeyPair(o.con, SGD_SM2_1, &pub), SAR_OK);
    // Clearing the secure state logs out, so signing and key generation are both refused again.
    EXPECT_EQ(t.SKF_ClearSecureState(o.app), SAR_OK);
    EXPECT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(t.SKF_GenECCKeyPair(o.con, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);
    // Certificates and public keys stay readable.
    EXPECT_FALSE(ExportCert(o.con, false).empty());
}

TEST(SkfTokenFaults, WithoutAStoreEveryCallFails)
{
    // Created with no variable, so that Unset is still undone when the test ends.
    ScopedEnv env;
    env.Unset("SKFTOKEN_STORE");
    ULONG len = 0;
    EXPECT_EQ(Token().SKF_EnumDev(TRUE, nullptr, &len), SAR_FILEERR);
    env.Set("SKFTOKEN_STORE", "/nonexistent/skftoken-store");
    // A store path that does not exist fails just as an unset one does.
    EXPECT_EQ(Token().SKF_EnumDev(TRUE, nullptr, &len), SAR_FILEERR);
    DEVHANDLE h = nullptr;
    // Connecting fails too, not only enumeration.
    EXPECT_EQ(Token().SKF_ConnectDev(const_cast<char*>("LockfernKey-A"), &h), SAR_FILEERR);
}

// A reduced library still works with the names it has.
TEST(SkfTokenFaults, PartialLibraryWorksWithWhatItExports)
{
    ScopedStore store("standard");
    // A separate SkfCalls, not Token(), loaded from the reduced build.
    SkfCalls partial;
    ASSERT_TRUE(partial.Load(TokenPath("libskftoken_partial.so")));
    // Entries the build lacks stay null while Load still succeeds.
    EXPECT_EQ(partial.SKF_ImportECCKeyPair, nullptr);
    EXPECT_EQ(partial.SKF_ECCSignDataEx, nullptr);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ASSERT_EQ(partial.SKF_ConnectDev(const_cast<char*>("LockfernKey-A"), &dev), SAR_OK);
    ASSERT_EQ(partial.SKF_OpenApplication(dev, const_cast<char*>("LockfernApp"), &app), SAR_OK);
    ASSERT_EQ(partial.SKF_OpenContainer(app, const_cast<char*>("SM2-A"), &con), SAR_OK);
    ECCSIGNATUREBLOB sig;
    BYTE msg[3] = {'a', 'b', 'c'};
    EXPECT_EQ(partial.SKF_ECCSignData(con, msg, 3, &sig), SAR_OK);
    // The test closes only the device, not the application or the container.
    EXPECT_EQ(partial.SKF_DisConnectDev(dev), SAR_OK);
}

// Signatures that are none: the token answers success with a blob whose r
// and s are not a signature.
TEST(SkfTokenFaults, BadSignatureSwitch)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    BYTE msg[3] = {'a', 'b', 'c'};
    const std::string zero64(64, '\0');
    auto field = [](const BYTE* f) { return std::string(reinterpret_cast<const char*>(f), 64); };
    ECCSIGNATUREBLOB sig;
    {
        // "zero" returns success with both 64-byte fields all zero.
        ScopedEnv env("SKFTOKEN_SIG_BAD", "zero");
        ASSERT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_OK);
        EXPECT_EQ(field(sig.r), zero64);
        EXPECT_EQ(field(sig.s), zero64);
    }
    {
        // "sn" gives a nonzero r, and an s whose value half begins with the fixed four bytes
        // checked below.
        ScopedEnv env("SKFTOKEN_SIG_BAD", "sn");
        ASSERT_EQ(t.SKF_ECCSignData(o.con, msg, 3, &sig), SAR_OK);
        EXPECT_NE(field(sig.r), zero64);
        EXPECT_EQ(field(sig.s).substr(32, 4), std::string("\xFF\xFF\xFF\xFE", 4));
    }
}

// SM2 signatures written otherwise than r and s big-endian in their
// places, or signatures of something else, through every signing entry.
TEST(SkfTokenFaults, SignatureFormSwitch)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened sm2("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(sm2.rc, SAR_OK);
    PKey key = CertKey(ExportCert(sm2.con, true));
    const std::string msg = "abc";
    BYTE* data = reinterpret_cast<BYTE*>(const_cast<char*>(msg.data()));
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    // DigestInit in the SignHash path needs the signing public key blob.
    ASSERT_EQ(t.SKF_ExportPublicKey(sm2.con, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    const struct {
        const char* entry;
        std::function<ULONG(ECCSIGNATUREBLOB*)> sign;
    } entries[] = {
        {"SKF_ECCSignData", [&](ECCSIGNATUREBLOB* b) { return t.SKF_ECCSignData(sm2.con, data, 3, b); }},
        {"SKF_SM2SignDataEx", [&](ECCSIGNATUREBLOB* b) { return t.SKF_SM2SignDataEx(sm2.con, data, 3, b); }},
        {"SKF_ECCSignDataEx", [&](ECCSIGNATUREBLOB* b) { return t.SKF_ECCSignDataEx(sm2.con, data, 3, b); }},
        {"SKF_ECCSignHash",
         [&](ECCSIGNATUREBLOB* b) {
             HANDLE h = nullptr;
             // The literal holds 17 bytes with its NUL; only 16 are passed as the ID length.
             BYTE id[] = "1234567812345678";
             BYTE digest[32];
             ULONG n = sizeof digest;
             ULONG rc = t.SKF_DigestInit(sm2.dev, SGD_SM3, &pub, id, 16, &h);
             if (rc == SAR_OK)
                 rc = t.SKF_Digest(h, data, 3, digest, &n);
             if (rc == SAR_OK)
                 rc = t.SKF_ECCSignHash(sm2.con, TRUE, h, b);
             // The hash handle is closed whenever it was opened, even if Digest or SignHash
             // failed.
             if (h != nullptr)
                 t.SKF_CloseHandle(h);
             return rc;
         }},
    };
    auto field = [](const BYTE* f, size_t at, size_t n) { return S(f + at, n); };
    for (const auto& e : entries) {
        // Every signing entry is run under every form, five rounds each.
        for (const char* form : {"le", "trail", "der", "otherdata", "otherid"}) {
            SCOPED_TRACE(std::string(e.entry) + " " + form);
            ScopedEnv env("SKFTOKEN_SIG_FORM", form);
            ECCSIGNATUREBLOB blob;
            // Zeroed first, so bytes the token does not write compare as zero; the der check
            // relies on this.
            std::memset(&blob, 0, sizeof blob);
            ASSERT_EQ(e.sign(&blob), SAR_OK);
            const std::string f(form);
            ECCSIGNATUREBLOB turned = blob;
            // le reverses the value bytes: the blob as returned fails, and turned back it
            // verifies.
            if (f == "le") {
                std::reverse(turned.r + 32, turned.r + 64);
                std::reverse(turned.s + 32, turned.s + 64);
                EXPECT_FALSE(Sm2Verifies(key.get(), msg, Sm2Der(blob)));
                EXPECT_TRUE(Sm2Verifies(key.get(), msg, Sm2Der(turned)));
            } else if (f == "trail") {
                for (const BYTE* v : {blob.r, blob.s})
                    EXPECT_EQ(field(v, 32, 32), std::string(8, '\xA5') + std::string(24, '\0'));
                std::memset(turned.r + 32, 0, 32);
                std::memset(turned.s + 32, 0, 32);
                EXPECT_TRUE(Sm2Verifies(key.get(), msg, Sm2Der(turned)));
            } else if (f == "der") {
                const std::string bytes = S(&blob, sizeof blob);
                ASSERT_EQ(bytes[0], '\x30');
                const size_t n = 2 + static_cast<unsigned char>(bytes[1]);
                EXPECT_EQ(bytes.substr(n), std::string(sizeof blob - n, '\0'));
                EXPECT_TRUE(Sm2Verifies(key.get(), msg, bytes.substr(0, n)));
            } else if (f == "otherdata") {
                EXPECT_FALSE(Sm2Verifies(key.get(), msg, Sm2Der(blob)));
            } else {
                EXPECT_FALSE(Sm2Verifies(key.get(), msg, Sm2Der(blob)));
                EXPECT_TRUE(Sm2Verifies(key.get(), msg, Sm2Der(blob), "ALICE123@YAHOO.COM"));
            }
        }
    }
}

// Wrong signatures: well-formed and of the right size, yet no signature of
// the data; only on the devices, applications or containers named.
TEST(SkfTokenFaults, WrongSignatureSwitch)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened sm2("LockfernKey-A", "LockfernApp", "SM2-A");
    Opened rsa("LockfernKey-A", "LockfernApp", "RSA-A");
    ASSERT_EQ(sm2.rc, SAR_OK);
    ASSERT_EQ(rsa.rc, SAR_OK);
    PKey sm2Key = CertKey(ExportCert(sm2.con, true));
    PKey rsaKey = CertKey(ExportCert(rsa.con, true));
    const std::string msg = "abc";
    BYTE* data = reinterpret_cast<BYTE*>(const_cast<char*>(msg.data()));
    // Zeroed before each sign, so the checks below see only what the token wrote.
    auto sm2Sign = [&](ECCSIGNATUREBLOB& sig) {
        std::memset(&sig, 0, sizeof sig);
        return t.SKF_ECCSignData(sm2.con, data, 3, &sig);
    };
    // A length query, then a buffer call; resize keeps the length the second call reported.
    auto rsaSign = [&](std::string& sig) {
        ULONG len = 0;
        ULONG rc = t.SKF_RSASignDataEx(rsa.con, SGD_SHA1, data, 3, nullptr, &len);
        if (rc != SAR_OK)
            return rc;
        sig.assign(len, '\0');
        rc = t.SKF_RSASignDataEx(rsa.con, SGD_SHA1, data, 3, reinterpret_cast<BYTE*>(&sig[0]), &len);
        sig.resize(len);
        return rc;
    };
    // The names are a comma list: "*" marks everything, a device name covers its containers, and a
    // device with no container here touches neither.
    const struct {
        const char* names;
        bool sm2Wrong, rsaWrong;
    } cases[] = {
        {"*", true, true},
        {"SM2-A", true, false},
        {"RSA-A,LockfernKey-B", false, true},
        {"LockfernKey-A", true, true},
        {"LockfernKey-B", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        ScopedEnv env("SKFTOKEN_SIG_WRONG", c.names);
        ECCSIGNATUREBLOB blob;
        ASSERT_EQ(sm2Sign(blob), SAR_OK);
        if (c.sm2Wrong) {
            // r and s in their usual place, below the order and not zero.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.r), 32), std::string(32, '\0'));
            EXPECT_LT(blob.r[32], 0x80);
            EXPECT_LT(blob.s[32], 0x80);
            EXPECT_EQ(blob.r[63] & 1, 1);
            EXPECT_EQ(blob.s[63] & 1, 1);
        }
        // Verification passes exactly when the switch does not name this container.
        EXPECT_EQ(Sm2Verifies(sm2Key.get(), msg, Sm2Der(blob)), !c.sm2Wrong);
        std::string sig;
        ASSERT_EQ(rsaSign(sig), SAR_OK);
        // The length is 256 bytes whether or not the signature is wrong, so the size gives a wrong
        // signature away no more than its form does.
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_EQ(RsaVerifies(rsaKey.get(), "SHA1", msg, sig), !c.rsaWrong);
    }
}
