// The signing variants against the software token, every signature checked
// by OpenSSL against the container's certificate.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "openssl_check.h"
#include "skf_internal.h"
#include "skf_test_fixture.h"

namespace {

using sslcheck::Pkey;

// Signs with every SM2 and RSA variant of CSKFProvider against the software token. Each result is
// verified with OpenSSL against the key in the container's certificate. SM2 variants come from
// kSm2Variants, whose text flag marks the ones that wrap the signature in a text form to be parsed
// first. Environment variables make the token return misaligned, short, invalid or refused
// signatures. The tests then check raw and DER output, the range SkfSm2SignatureValid accepts, and
// what output and handles remain after a failure.
const char kDev[] = "LockfernKey-A";
const char kApp[] = "LockfernApp";
const ULONG kRefused = 0x0A00000Au;  // any code the token is told to answer

std::string Flip(std::string s, size_t at)
{
    // Flips the lowest bit of one byte, which is enough to spoil a message or a signature.
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

class SKFSign : public skftest::TokenTest {
protected:
    void Open(const std::string& con) { ASSERT_EQ(skf.Init(kDev, kApp, con, ""), SAR_OK); }
    // Key from the signing certificate, or from the encryption certificate when sign is false.
    Pkey Sm2Key(const std::string& con = "SM2-A", bool sign = true)
    {
        return sslcheck::CertKey(Cert(kDev, con, sign), true);
    }
    Pkey RsaKey(bool sign = true) { return sslcheck::CertKey(Cert(kDev, "RSA-A", sign), false); }
};

using Sm2Variant = std::function<ULONG(CSKFProvider&, std::string&, const std::string&, bool)>;

// Order matters: entries 3 and 4 are the text variants that RefusedSignatureLeavesNoText picks by
// position.
const struct {
    const char* name;
    Sm2Variant sign;
    bool text;
} kSm2Variants[] = {
    {"Sign", [](CSKFProvider& p, std::string& o, const std::string& m, bool d) { return p.Sign(o, m, d); }, false},
    {"Signex", [](CSKFProvider& p, std::string& o, const std::string& m, bool d) { return p.Signex(o, m, d); }, false},
    {"SignWDC1", [](CSKFProvider& p, std::string& o, const std::string& m, bool d) { return p.SignWDC1(o, m, d, true); }, false},
    {"SignTDR", [](CSKFProvider& p, std::string& o, const std::string& m, bool d) { return p.SignTDR(o, m, d); }, true},
    {"SignFT", [](CSKFProvider& p, std::string& o, const std::string& m, bool d) { return p.SignFT(o, m, d); }, true},
};

TEST_F(SKFSign, Sm2VariantsVerifyWithOpenSSL)
{
    Open("SM2-A");
    Pkey key = Sm2Key();
    ASSERT_TRUE(key);
    const std::string msg = "pay 100 to account 42";
    for (const auto& v : kSm2Variants) {
        for (bool der : {false, true}) {
            SCOPED_TRACE(std::string(v.name) + (der ? " DER" : " raw"));
            std::string out;
            ASSERT_EQ(v.sign(skf, out, msg, der), SAR_OK);
            std::string sig = out;
            if (v.text) {
                sslcheck::TextForm t = sslcheck::ParseTextForm(out);
                ASSERT_TRUE(t.ok) << out;
                // The text form carries the message back unchanged, and its signature is then
                // checked as if it were bare.
                EXPECT_EQ(t.msg, msg);
                sig = t.sig;
                if (!der) {
                    // A raw SM2 signature is 64 bytes, so the length field counts 128 hex digits.
                    EXPECT_EQ(t.hexLen, 128u);
                }
            }
            if (!der) {
                ASSERT_EQ(sig.size(), 64u);
            } else {
                // DER to raw and back must give the same bytes, which fails if the device's DER is
                // not minimal.
                EXPECT_EQ(sslcheck::RawToDer(sslcheck::DerToRaw(sig)), sig) << "not minimal DER";
            }
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), msg, sig));
            EXPECT_FALSE(sslcheck::Sm2VerifyAny(key.get(), Flip(msg, 3), sig));
            // A flipped message byte or a flipped last signature byte must fail, so a passing
            // check means something.
            EXPECT_FALSE(sslcheck::Sm2VerifyAny(key.get(), msg, Flip(sig, sig.size() - 1)));
        }
    }
}

TEST_F(SKFSign, Sm2FormsForEveryAlignmentAndShortValue)
{
    // The token can left-align r and s and make r or s a value with a
    // leading zero byte; raw and DER must come out right either way.
    Open("SM2-A");
    Pkey key = Sm2Key();
    const std::string msg = "alignment";
    for (const char* align : {"right", "left"}) {
        for (const char* shortValue : {"", "r", "s"}) {
            SCOPED_TRACE(std::string(align) + " aligned, short " + shortValue);
            skftest::ScopedEnv env;
            // Both variables live on one ScopedEnv and are cleared when it leaves scope each
            // round.
            env.Set("SKFTOKEN_SIG_ALIGN", align).Set("SKFTOKEN_SIG_SHORT", shortValue);
            std::string raw, der;
            ASSERT_EQ(skf.Sign(raw, msg, false), SAR_OK);
            ASSERT_EQ(skf.Sign(der, msg, true), SAR_OK);
            ASSERT_EQ(raw.size(), 64u);
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), msg, raw));
            EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), msg, der));
            EXPECT_EQ(sslcheck::RawToDer(sslcheck::DerToRaw(der)), der);
            // Raw output keeps r and s in fixed 32-byte halves. A short r shows as a zero first
            // byte, and a short s as a zero at offset 32.
            if (*shortValue == 'r') {
                EXPECT_EQ(raw[0], '\0');
            }
            if (*shortValue == 's') {
                EXPECT_EQ(raw[32], '\0');
            }
        }
    }
}

TEST_F(SKFSign, SignWDC1WithTheEncryptionKeyPair)
{
    Open("SM2-A");
    Pkey enc = Sm2Key("SM2-A", false);
    std::string out;
    // The final false selects the encryption pair. The signature verifies against that certificate
    // and not the signing one.
    ASSERT_EQ(skf.SignWDC1(out, "with the other pair", true, false), SAR_OK);
    EXPECT_TRUE(sslcheck::Sm2VerifyAny(enc.get(), "with the other pair", out));
    EXPECT_FALSE(sslcheck::Sm2VerifyAny(Sm2Key().get(), "with the other pair", out));
}

TEST_F(SKFSign, TextFormOfAnEmptyMessageAndOfBinaryMessages)
{
    Open("SM2-A");
    Pkey key = Sm2Key();
    // Both the empty message and one with embedded NULs must come back intact from the text form.
    for (const std::string& msg : {std::string(), std::string("GB\0text\0", 8)}) {
        std::string out;
        ASSERT_EQ(skf.SignFT(out, msg, false), SAR_OK);
        sslcheck::TextForm t = sslcheck::ParseTextForm(out);
        ASSERT_TRUE(t.ok) << out;
        EXPECT_EQ(t.msg, msg);
        EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), msg, t.sig));
    }
    std::string out;
    ASSERT_EQ(skf.SignTDR(out, "", false), SAR_OK);
    // For the empty message the text starts with the 8-character prefix and an 8-digit message
    // length of zero. Then comes 00000128, the hex-digit count for 64 bytes.
    EXPECT_EQ(out.compare(0, 24, "UD65001:0000000000000128"), 0) << out;
}

TEST_F(SKFSign, RefusedSignatureLeavesNoText)
{
    Open("SM2-A");
    const struct {
        const char* entry;
        Sm2Variant sign;
    } cases[] = {{"SKF_SM2SignDataEx", kSm2Variants[3].sign}, {"SKF_ECCSignDataEx", kSm2Variants[4].sign}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        skftest::ScopedEnv env("SKFTOKEN_FAIL", std::string(c.entry) + "=0x0A00000A");
        std::string out = "left from before";
        EXPECT_EQ(c.sign(skf, out, "msg", false), kRefused);
        // Each text variant empties out, even though out held text beforehand.
        EXPECT_EQ(out, "");
    }
    // The plain variants leave out as it was.
    skftest::ScopedEnv env("SKFTOKEN_FAIL", "SKF_ECCSignData=0x0A00000A");
    std::string out = "kept";
    EXPECT_EQ(skf.Sign(out, "msg", true), kRefused);
    EXPECT_EQ(out, "kept");
}

// The SM2 group order n, big-endian.
const unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                  0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

// A 64-byte field holding v (32 bytes) in its right or left half.
void PutField(BYTE* field, const std::string& v, bool left)
{
    // Zeroing first means an empty v leaves the all-zero field that the zero cases use.
    std::memset(field, 0, 64);
    if (!v.empty())
        std::memcpy(field + (left ? 0 : 32), v.data(), 32);
}

TEST(SkfSm2Blob, OnlyValuesFromOneToBelowTheOrderAreASignature)
{
    const std::string n(reinterpret_cast<const char*>(kOrder), 32);
    std::string nMinus1 = n;
    // The last byte of n is nonzero, so lowering it by one gives n minus one without a borrow.
    nMinus1[31] = static_cast<char>(nMinus1[31] - 1);
    std::string one(32, '\0');
    one[31] = 1;
    const std::string zero;  // the field left all zero
    const std::string ones(32, '\xFF');
    const struct {
        std::string r, s;
        bool valid;
    } cases[] = {
        {one, one, true},        {nMinus1, nMinus1, true}, {one, nMinus1, true},
        {zero, zero, false},     {zero, one, false},       {one, zero, false},
        {n, one, false},         {one, n, false},          {ones, one, false},
        {one, ones, false},
    };
    for (bool left : {false, true}) {
        for (const auto& c : cases) {
            ECCSIGNATUREBLOB blob;
            PutField(blob.r, c.r, left);
            PutField(blob.s, c.s, left);
            // Each pair is tried in both halves. The failure message gives the half and the case
            // index.
            EXPECT_EQ(SkfSm2SignatureValid(blob), c.valid)
                << (left ? "left " : "right ") << &c - cases;
        }
    }
    // A field with bits in both halves holds no 256-bit value.
    ECCSIGNATUREBLOB split;
    PutField(split.r, one, false);
    PutField(split.s, one, false);
    EXPECT_TRUE(SkfSm2SignatureValid(split));
    // A set byte in the left half while the value sits in the right makes r wider than 256 bits.
    split.r[0] = 1;
    EXPECT_FALSE(SkfSm2SignatureValid(split));
}

// A device that answers success with a blob that holds no signature made
// none: every variant refuses it in every form, and no text is built
// around it.
TEST_F(SKFSign, Sm2BlobsWithoutASignatureAreRefusedInEveryForm)
{
    Open("SM2-A");
    for (const char* align : {"right", "left"}) {
        for (const char* bad : {"zero", "r0", "s0", "rn", "sn", "split"}) {
            skftest::ScopedEnv env;
            // Each bad kind makes the token answer success with an invalid blob, laid out in
            // either alignment.
            env.Set("SKFTOKEN_SIG_ALIGN", align).Set("SKFTOKEN_SIG_BAD", bad);
            for (const auto& v : kSm2Variants) {
                for (bool der : {false, true}) {
                    SCOPED_TRACE(std::string(align) + " " + bad + " " + v.name + (der ? " DER" : " raw"));
                    std::string out = "kept";
                    EXPECT_EQ(v.sign(skf, out, "msg", der), SAR_FAIL);
                    // Text variants still clear out, and the plain ones leave it as it was.
                    EXPECT_EQ(out, v.text ? "" : "kept");
                }
            }
        }
    }
}

TEST_F(SKFSign, Sm2HashHandleClosedWhateverFails)
{
    Open("SM2-A");
    // The handle count before signing. Every digest handle the variant opens must be closed again
    // on every path.
    const ULONG before = skftest::OpenHandles(skf);
    for (const char* rule : {"SKF_Digest=0x0A00000A", "SKF_ECCSignHash=0x0A00000A"}) {
        SCOPED_TRACE(rule);
        skftest::ScopedEnv env("SKFTOKEN_FAIL", rule);
        std::string out = "kept";
        EXPECT_EQ(skf.SignWDC1(out, "msg", false, true), kRefused);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }
    std::string out;
    ASSERT_EQ(skf.SignWDC1(out, "msg", false, true), SAR_OK);
    EXPECT_EQ(skftest::OpenHandles(skf), before);
}

// RSA: every digest id, every variant, checked by OpenSSL with the digest
// the id names.
TEST_F(SKFSign, RsaVariantsVerifyWithOpenSSL)
{
    Open("RSA-A");
    Pkey key = RsaKey();
    ASSERT_TRUE(key);
    const std::string msg = "transfer order 7";
    const struct {
        ULONG algID;
        const char* md;
    } digests[] = {{SGD_SHA1, "SHA1"}, {SGD_SHA256, "SHA256"}, {3, "MD5"}};
    for (const auto& d : digests) {
        SCOPED_TRACE(d.md);
        // A fetched digest, freed with EVP_MD_free at the end of each round.
        EVP_MD* md = EVP_MD_fetch(nullptr, d.md, nullptr);
        ASSERT_NE(md, nullptr);

        std::string sig;
        ASSERT_EQ(skf.SignRsa(sig, msg, true, d.algID), SAR_OK);
        // A 256-byte signature comes from RSA-A's 2048-bit modulus.
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(sslcheck::RsaVerify(key.get(), md, msg, sig));
        EXPECT_FALSE(sslcheck::RsaVerify(key.get(), md, Flip(msg, 0), sig));

        std::string wdc;
        ASSERT_EQ(skf.SignRsaWDC1(wdc, msg, true, d.algID, true), SAR_OK);
        EXPECT_TRUE(sslcheck::RsaVerify(key.get(), md, msg, wdc));

        for (bool ft : {false, true}) {
            std::string text;
            ASSERT_EQ(ft ? skf.SignRsaFT(text, msg, true, d.algID) : skf.SignRsaTDR(text, msg, true, d.algID),
                      SAR_OK);
            sslcheck::TextForm t = sslcheck::ParseTextForm(text);
            ASSERT_TRUE(t.ok) << text;
            EXPECT_EQ(t.msg, msg);
            EXPECT_EQ(t.hexLen, 512u);
            // The field sits after the 8-character prefix and the 8-digit message length, plus the
            // 16 message bytes, so at offset 32. It reads 00000512, the hex digits of 256 bytes.
            EXPECT_EQ(text.substr(16 + msg.size(), 8), "00000512");
            EXPECT_TRUE(sslcheck::RsaVerify(key.get(), md, msg, t.sig));
        }
        EVP_MD_free(md);
    }
}

TEST_F(SKFSign, RsaTextVariantLeavesHashWhenSignAlone)
{
    Open("RSA-A");
    Pkey key = RsaKey();
    std::string text;
    ASSERT_EQ(skf.SignRsaTDR(text, "first", true, SGD_SHA256), SAR_OK);
    // SignRsaTDR leaves hash-when-sign on, so the SignRsa below still hashes "second" with SHA-1.
    EXPECT_TRUE(skf.GetHashWhenSign());
    std::string sig;
    ASSERT_EQ(skf.SignRsa(sig, "second", true, SGD_SHA1), SAR_OK);
    EXPECT_TRUE(sslcheck::RsaVerify(key.get(), EVP_sha1(), "second", sig));
}

TEST_F(SKFSign, RsaWithoutHashingSignsTheMessageItself)
{
    Open("RSA-A");
    Pkey key = RsaKey();
    // With hashing off, the message goes to the device as it is.
    skf.SetHashWhenSign(false);
    // The caller hands the DigestInfo over as the message.
    const std::string digestInfo = SkfDigestInfoPrefix(SGD_SHA256) + sslcheck::Digest("SHA256", "payload");
    std::string sig;
    ASSERT_EQ(skf.SignRsa(sig, digestInfo, true, SGD_SHA256), SAR_OK);
    // Recovering the signature yields the DigestInfo unchanged, and standard verification over
    // "payload" still succeeds.
    EXPECT_EQ(sslcheck::RsaRecover(key.get(), sig), digestInfo);
    EXPECT_TRUE(sslcheck::RsaVerify(key.get(), EVP_sha256(), "payload", sig));
}

// A refusal passes the device's code up; an answer of success with no
// signature bytes signed nothing and fails. Either way no signature and no
// text form, and the hash handle is closed.
TEST_F(SKFSign, RsaRefusalsAndEmptyAnswersLeaveNoSignatureAndCloseTheHash)
{
    Open("RSA-A");
    const ULONG before = skftest::OpenHandles(skf);
    // env chooses between a fault, whose code must pass through, and a lie that answers success
    // with no bytes, which must become SAR_FAIL.
    const struct {
        const char* env;
        const char* rule;
        ULONG code;
        std::function<ULONG(std::string&)> sign;
    } cases[] = {
        {"SKFTOKEN_FAIL", "SKF_Digest=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsa(o, "m", true, SGD_SHA1); }},
        {"SKFTOKEN_FAIL", "SKF_RSASignData:data=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsa(o, "m", true, SGD_SHA1); }},
        {"SKFTOKEN_FAIL", "SKF_RSASignData:size=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsa(o, "m", true, SGD_SHA1); }},
        {"SKFTOKEN_FAIL", "SKF_RSASignHash:size=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsaWDC1(o, "m", true, SGD_SHA1, true); }},
        {"SKFTOKEN_FAIL", "SKF_RSASignHash:data=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsaWDC1(o, "m", true, SGD_SHA1, true); }},
        {"SKFTOKEN_FAIL", "SKF_GetContainerType=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsaWDC1(o, "m", true, SGD_SHA1, true); }},
        {"SKFTOKEN_FAIL", "SKF_RSASignDataEx=0x0A00000A", kRefused, [&](std::string& o) { return skf.SignRsaTDR(o, "m", true, SGD_SHA1); }},
        {"SKFTOKEN_LIE", "SKF_RSASignData=zero", SAR_FAIL, [&](std::string& o) { return skf.SignRsa(o, "Hello", true, SGD_SHA1); }},
        {"SKFTOKEN_LIE", "SKF_RSASignHash=zero", SAR_FAIL, [&](std::string& o) { return skf.SignRsaWDC1(o, "Hello", true, SGD_SHA1, true); }},
        {"SKFTOKEN_LIE", "SKF_RSASignDataEx=zero", SAR_FAIL, [&](std::string& o) { return skf.SignRsaTDR(o, "Hello", true, SGD_SHA1); }},
        {"SKFTOKEN_LIE", "SKF_RSASignDataEx=zero", SAR_FAIL, [&](std::string& o) { return skf.SignRsaFT(o, "Hello", true, SGD_SHA1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.rule);
        skftest::ScopedEnv env(c.env, c.rule);
        std::string out = "kept";
        EXPECT_EQ(c.sign(out), c.code);
        EXPECT_EQ(out, "kept");
        // An unchanged handle count shows that the hash handle was closed on the failure path as
        // well.
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }
}

TEST_F(SKFSign, MissingEntriesCallNothing)
{
    // Shared by the lambdas below, which capture it by reference.
    std::string out;
    // Nothing open: every variant refuses before the device.
    EXPECT_EQ(skf.Sign(out, "m", false), SAR_FAIL);
    EXPECT_EQ(skf.SignRsa(out, "m", true, SGD_SHA1), SAR_FAIL);

    const struct {
        const char* lib;
        const char* name;
        std::function<ULONG(CSKFProvider&)> sign;
    } cases[] = {
        {"libskftoken_partial.so", "SignFT", [&](CSKFProvider& p) { return p.SignFT(out, "m", false); }},
        {"libskftoken_partial.so", "SignTDR", [&](CSKFProvider& p) { return p.SignTDR(out, "m", false); }},
        {"libskftoken_partial.so", "SignWDC1", [&](CSKFProvider& p) { return p.SignWDC1(out, "m", false, true); }},
        {"libskftoken_partial.so", "SignRsaWDC1", [&](CSKFProvider& p) { return p.SignRsaWDC1(out, "m", true, 2, true); }},
        {"libskftoken_partial.so", "SignRsaTDR", [&](CSKFProvider& p) { return p.SignRsaTDR(out, "m", true, 2); }},
        {"libskftoken_nodigest.so", "Sign", [&](CSKFProvider& p) { return p.Sign(out, "m", false); }},
        {"libskftoken_nodigest.so", "Signex", [&](CSKFProvider& p) { return p.Signex(out, "m", false); }},
        {"libskftoken_nodigest.so", "SignRsa", [&](CSKFProvider& p) { return p.SignRsa(out, "m", true, 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lib) + " " + c.name);
        // Each provider loads the named token library. Init still succeeds on it, so the SAR_FAIL
        // below comes from the signing call.
        CSKFProvider p(skftest::TokenPath(c.lib));
        // Names containing "Rsa" open RSA-A, and the rest open SM2-A.
        ASSERT_EQ(p.Init(kDev, kApp, std::string(c.name).find("Rsa") != std::string::npos ? "RSA-A" : "SM2-A", ""),
                  SAR_OK);
        skftest::CallLog log;
        EXPECT_EQ(c.sign(p), SAR_FAIL);
        // No entry reaches the token, because the variant detects the gap before its first device
        // call.
        EXPECT_TRUE(log.Names().empty());
    }
}

}  // namespace
