// Device verification of SM2 and RSA signatures, and a software SM2 key pair
// wrapped for the container, unwrapped by the token, signed with and checked
// by OpenSSL.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Codec.h"
#include "openssl_check.h"
#include "skf_test_fixture.h"

namespace {

using sslcheck::Der;
using sslcheck::Pkey;

// Device and application that the containers used below (SM2-A, ENCONLY-A, RSA-A) are opened
// under, in the default "standard" store of TokenTest.
const char kDev[] = "LockfernKey-A";
const char kApp[] = "LockfernApp";
const ULONG kNotEqual = 0x0A00001Au;  // the token's answer to a signature that does not verify
// Every SKFTOKEN_FAIL rule in these tests injects this code. The provider must hand it back
// unchanged, which shows that the failure came from the named entry and not from the provider.
const ULONG kRefused = 0x0A00000Au;

// Reads four bytes at offset at in host byte order, with no bounds check, so the caller must keep
// at + 4 within s.size().
uint32_t U32At(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

class SKFVerify : public skftest::TokenTest {
protected:
    // The fourth argument to Init is empty. An ASSERT failure inside this void helper ends only
    // Open, not the calling test.
    void Open(const std::string& con) { ASSERT_EQ(skf.Init(kDev, kApp, con, ""), SAR_OK); }
};

TEST_F(SKFVerify, Sm2SignaturesTheDeviceMadeVerify)
{
    Open("SM2-A");
    const std::string msg = "device verification";
    // Sign's third argument picks DER (true) or raw r || s. Verify is given each form in turn and
    // must accept both.
    for (bool der : {false, true}) {
        SCOPED_TRACE(der ? "DER" : "raw");
        std::string sig;
        ASSERT_EQ(skf.Sign(sig, msg, der), SAR_OK);
        bool ok = false;
        EXPECT_EQ(skf.Verify(ok, msg, sig), SAR_OK);
        EXPECT_TRUE(ok);

        // ok is preset to true before each failing call, so the check shows that Verify clears it
        // rather than leaving the caller's value.
        ok = true;
        EXPECT_EQ(skf.Verify(ok, msg + "!", sig), kNotEqual);
        EXPECT_FALSE(ok);
    }
    // A signature of another key, and bytes that are no signature.
    std::string other;
    // A second provider signs with ENCONLY-A's key while skf still checks against SM2-A's key, so
    // a well-formed DER signature of the same message must come back as kNotEqual.
    CSKFProvider b(skftest::FullToken());
    ASSERT_EQ(b.Init(kDev, kApp, "ENCONLY-A", ""), SAR_OK);
    ASSERT_EQ(b.Sign(other, msg, true), SAR_OK);
    bool ok = true;
    EXPECT_EQ(skf.Verify(ok, msg, other), kNotEqual);
    EXPECT_FALSE(ok);
    ok = true;
    // Bytes that are no signature give SAR_FAIL, not kNotEqual, so a malformed signature is told
    // apart from one that does not match.
    EXPECT_EQ(skf.Verify(ok, msg, "not a signature"), SAR_FAIL);
    EXPECT_FALSE(ok);

    // Without the device digest the message goes to the device as it is;
    // the token hashes a message itself.
    std::string sig;
    // The signature is made while device hashing is still on and checked after it is switched off,
    // so both paths must agree on the same signature.
    ASSERT_EQ(skf.Sign(sig, msg, false), SAR_OK);
    skf.SetHashWhenSign(false);
    EXPECT_EQ(skf.Verify(ok, msg, sig), SAR_OK);
    EXPECT_TRUE(ok);
}

// A DER signature is read in its DER encoding only: the same r and s
// written with an extra zero, without the sign pad, with a long-form length
// or with a byte after them do not verify.
TEST_F(SKFVerify, Sm2SignatureInAnotherEncodingIsRefused)
{
    Open("SM2-A");
    const std::string msg = "one signature, one encoding";
    // Drops the two-byte tag and length header and keeps any leading zero pad DerUnsigned added;
    // the pad-dropping variants below test for that pad.
    auto contents = [](const std::string& integer) { return integer.substr(2); };  // 32 bytes or fewer
    int padsDropped = 0;
    // Whether r or s needs a sign pad depends on the random signature, so fresh signatures are
    // made, up to 16, until two padded values have been seen.
    for (int round = 0; round < 16 && padsDropped < 2; ++round) {
        std::string raw;
        ASSERT_EQ(skf.Sign(raw, msg, false), SAR_OK);
        // The raw form is r then s, 32 bytes each, so the halves split at 32.
        ASSERT_EQ(raw.size(), 64u);
        const std::string r = contents(sslcheck::DerUnsigned(raw.substr(0, 32)));
        const std::string s = contents(sslcheck::DerUnsigned(raw.substr(32)));
        // The re-encoded canonical DER must verify, so that each variant below differs from an
        // accepted encoding by one change only.
        const std::string body = Der(0x02, r) + Der(0x02, s);
        const std::string der = Der(0x30, body);
        bool ok = false;
        EXPECT_EQ(skf.Verify(ok, msg, der), SAR_OK);
        EXPECT_TRUE(ok);

        std::vector<std::pair<const char*, std::string>> variants = {
            {"extra 00 before r", Der(0x30, Der(0x02, std::string(1, '\0') + r) + Der(0x02, s))},
            {"extra 00 before s", Der(0x30, Der(0x02, r) + Der(0x02, std::string(1, '\0') + s))},
            {"outer long-form length",
             std::string("\x30\x81", 2) + static_cast<char>(body.size()) + body},
            {"trailing byte", der + std::string(1, '\0')},
        };
        // A pad exists only when the value's top bit is set: for example, r beginning 0x80 is
        // written 00 80 ..., and without the 00 the INTEGER reads as negative.
        if (r[0] == '\0') {
            variants.emplace_back("r's pad dropped", Der(0x30, Der(0x02, r.substr(1)) + Der(0x02, s)));
            ++padsDropped;
        }
        if (s[0] == '\0') {
            variants.emplace_back("s's pad dropped", Der(0x30, Der(0x02, r) + Der(0x02, s.substr(1))));
            ++padsDropped;
        }
        for (const auto& v : variants) {
            SCOPED_TRACE(v.first);
            ok = true;
            // NE rather than a fixed code, since any stage of Verify may refuse a variant.
            EXPECT_NE(skf.Verify(ok, msg, v.second), SAR_OK);
            EXPECT_FALSE(ok);
        }
    }
    // At least one padded r or s must have turned up in 16 rounds; otherwise the pad-dropped
    // variants never ran.
    EXPECT_GT(padsDropped, 0);
}

TEST_F(SKFVerify, RsaSignaturesVerifyForEveryDigest)
{
    Open("RSA-A");
    const std::string msg = "rsa device verification";
    // The same algID goes to SignRsa and VerifyRsa in each round, so each pair matches; the block
    // after the loop crosses two digests.
    for (ULONG algID : {SGD_SHA1, SGD_SHA256, 3u}) {
        SCOPED_TRACE(algID);
        std::string sig;
        ASSERT_EQ(skf.SignRsa(sig, msg, true, algID), SAR_OK);
        bool ok = false;
        EXPECT_EQ(skf.VerifyRsa(ok, msg, sig, algID), SAR_OK);
        EXPECT_TRUE(ok);
        // ok was left true by the previous call, so this checks that a failed verification clears
        // it.
        EXPECT_EQ(skf.VerifyRsa(ok, msg + "!", sig, algID), kNotEqual);
        EXPECT_FALSE(ok);
    }
    // The signature of one digest does not pass as another's.
    std::string sig;
    ASSERT_EQ(skf.SignRsa(sig, msg, true, SGD_SHA1), SAR_OK);
    bool ok = true;
    EXPECT_EQ(skf.VerifyRsa(ok, msg, sig, SGD_SHA256), kNotEqual);
    EXPECT_FALSE(ok);
}

TEST_F(SKFVerify, FailuresKeepOkFalseAndCloseTheHash)
{
    Open("SM2-A");
    std::string sig;
    ASSERT_EQ(skf.Sign(sig, "m", false), SAR_OK);
    // Each failing Verify must leave this count unchanged, showing that any key or hash handle it
    // opened is closed on every early return.
    const ULONG before = skftest::OpenHandles(skf);
    // One rule per round, so each of these entries is made to fail on its own.
    for (const char* rule : {"SKF_ExportPublicKey=0x0A00000A", "SKF_DigestInit=0x0A00000A",
                             "SKF_Digest=0x0A00000A", "SKF_ECCVerify=0x0A00000A"}) {
        SCOPED_TRACE(rule);
        skftest::ScopedEnv env("SKFTOKEN_FAIL", rule);
        bool ok = true;
        EXPECT_EQ(skf.Verify(ok, "m", sig), kRefused);
        EXPECT_FALSE(ok);
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }

    // Neither verify call is made through a provider that has not been Init'ed, so both must
    // answer SAR_FAIL.
    CSKFProvider none(skftest::FullToken());
    bool ok = true;
    EXPECT_EQ(none.Verify(ok, "m", sig), SAR_FAIL);
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_EQ(none.VerifyRsa(ok, "m", sig, SGD_SHA1), SAR_FAIL);
    EXPECT_FALSE(ok);
    // The log starts after Init, so it holds only what Verify calls; an empty log shows that
    // Verify fails on this build before calling any token entry.
    CSKFProvider nodigest(skftest::TokenPath("libskftoken_nodigest.so"));
    ASSERT_EQ(nodigest.Init(kDev, kApp, "SM2-A", ""), SAR_OK);
    skftest::CallLog log;
    EXPECT_EQ(nodigest.Verify(ok, "m", sig), SAR_FAIL);
    EXPECT_TRUE(log.Names().empty());
}

// A software SM2 key pair in the DER form pages send: SEQUENCE { version,
// privateKey, [0] sm2, [1] publicKey }.
std::string KeyDer(const std::string& d, const std::string& pointContent, bool withPublic = true)
{
    // A complete OID TLV, so Der(0xA0, sm2Oid) yields the [0] field directly.
    const std::string sm2Oid("\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d", 10);
    // Version 1 as an INTEGER, then d as an OCTET STRING; the BIT STRING below takes a zero
    // unused-bits byte before the point.
    std::string body = Der(0x02, std::string(1, '\x01')) + Der(0x04, d) + Der(0xA0, sm2Oid);
    if (withPublic)
        body += Der(0xA1, Der(0x03, std::string(1, '\0') + pointContent));
    return Der(0x30, body);
}

TEST_F(SKFVerify, KeyPairWrappedForTheContainerImportsAndSigns)
{
    Open("SM2-A");
    Pkey mine = devpki::GenSm2();
    const std::string point = devpki::Point(mine.get());
    const std::string d = devpki::Sm2Private(mine.get());
    const ULONG before = skftest::OpenHandles(skf);

    // Both point forms must produce the same blob, so the leading 04 is optional on input.
    for (bool withPrefix : {true, false}) {
        SCOPED_TRACE(withPrefix ? "04 || x || y" : "x || y");
        std::string blob;
        ASSERT_EQ(skf.KeyPair2keyPairCipher(
                      blob, Base64::encode64(KeyDer(d, withPrefix ? point : point.substr(1)))),
                  SAR_OK);
        EXPECT_EQ(skftest::OpenHandles(skf), before) << "the wrapping key is closed";

        // The layout: header, the public key right-aligned, the device's
        // cipher blob for the 16-byte key.
        ASSERT_EQ(blob.size(), 389u);
        // Header: version 1, SGD_SM1_ECB, and a bit length of 256 at offsets 0, 4 and 8.
        EXPECT_EQ(U32At(blob, 0), 1u);
        EXPECT_EQ(U32At(blob, 4), SGD_SM1_ECB);
        EXPECT_EQ(U32At(blob, 8), 256u);
        EXPECT_EQ(U32At(blob, 76), 256u);
        // x and y each sit in the low 32 bytes of a 64-byte field, at 80 and 144, with zeros above
        // them.
        EXPECT_EQ(blob.substr(80, 32), std::string(32, '\0'));
        EXPECT_EQ(blob.substr(112, 32), point.substr(1, 32));
        EXPECT_EQ(blob.substr(144, 32), std::string(32, '\0'));
        EXPECT_EQ(blob.substr(176, 32), point.substr(33, 32));
        // The device's cipher blob starts at 208; the value 160 bytes into it is the wrapped
        // symmetric key's length, 16.
        EXPECT_EQ(U32At(blob, 208 + 160), 16u);
        EXPECT_EQ(blob[388], '\0');

        // The token unwraps it with the container's signing key and checks
        // the pair; then the imported key signs and OpenSSL verifies.
        ASSERT_EQ(skf.ImportECCKey(blob), SAR_OK);
        std::string encPoint;
        ASSERT_EQ(skf.ExportPubKey(encPoint, false), SAR_OK);
        EXPECT_EQ(encPoint, point);
        std::string sig;
        ASSERT_EQ(skf.SignWDC1(sig, "signed with the imported key", true, false), SAR_OK);
        // OpenSSL checks the signature with the software key, so a pass shows that the device now
        // holds the same private key.
        EXPECT_TRUE(devpki::Sm2Verify(mine.get(), "signed with the imported key", sig));
    }
}

TEST_F(SKFVerify, KeyPairThatCannotBeWrappedIsRefused)
{
    Open("SM2-A");
    Pkey mine = devpki::GenSm2();
    const std::string point = devpki::Point(mine.get());
    const std::string d = devpki::Sm2Private(mine.get());
    const struct {
        const char* name;
        std::string base64;
    } cases[] = {
        {"not Base64 DER", "bm90IGEga2V5"},
        {"empty", ""},
        {"private key of 31 bytes", Base64::encode64(KeyDer(d.substr(1), point))},
        {"no public key", Base64::encode64(KeyDer(d, point, false))},
        {"public key of 63 bytes", Base64::encode64(KeyDer(d, point.substr(2)))},
        {"65 bytes without 04", Base64::encode64(KeyDer(d, point.substr(1) + "\x01"))},
    };
    // Each bad input must be refused before any token call. The empty log and the untouched output
    // show that the DER, the 32-byte d and the 65-byte 04-prefixed point are checked on the host
    // first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skftest::CallLog log;
        std::string out = "untouched";
        EXPECT_EQ(skf.KeyPair2keyPairCipher(out, c.base64), SAR_FAIL);
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(log.Names().empty());
    }
}

TEST_F(SKFVerify, KeyPairWrappingStopsAtTheFirstRefusal)
{
    Open("SM2-A");
    Pkey mine = devpki::GenSm2();
    const std::string key = Base64::encode64(KeyDer(devpki::Sm2Private(mine.get()), devpki::Point(mine.get())));
    const ULONG before = skftest::OpenHandles(skf);
    // Each entry of the wrapping sequence is failed in turn. The provider must return the token's
    // code, leave out as it was and close every handle it opened.
    for (const char* rule : {"SKF_SetSymmKey=0x0A00000A", "SKF_EncryptInit=0x0A00000A",
                             "SKF_Encrypt=0x0A00000A", "SKF_ExportPublicKey=0x0A00000A",
                             "SKF_ExtECCEncrypt=0x0A00000A"}) {
        SCOPED_TRACE(rule);
        skftest::ScopedEnv env("SKFTOKEN_FAIL", rule);
        std::string out = "untouched";
        EXPECT_EQ(skf.KeyPair2keyPairCipher(out, key), kRefused);
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }
    // A provider that has not been Init'ed refuses with SAR_FAIL.
    CSKFProvider none(skftest::FullToken());
    std::string out;
    EXPECT_EQ(none.KeyPair2keyPairCipher(out, key), SAR_FAIL);
}

}  // namespace
