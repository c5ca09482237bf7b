// What the signing variants say when the device refuses: one trace line
// naming the entry and its code, per refusal; and the signature read back
// out of the device text form, which the certificate checks before it
// answers.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "SKFProvider.h"
#include "skf_internal.h"
#include "skf_test_fixture.h"
#include "test_bytes.h"

namespace {

using skftest::ScopedEnv;
using skftest::Stdout;

// Checks each signing variant of CSKFProvider when the device refuses. The device's code must come
// back, the output must stay empty, and exactly one trace line must name the failing entry and
// that code. The same variant must then sign cleanly once the fault is lifted. A second test gives
// SkfTextFormSignature text forms built by SkfTextForm, plus hand-broken copies of them. It must
// return the signature only for the exact form of the given message, and otherwise leave its
// output as it was.
const std::string kMsg = "refused or not";

class SkfSignRefusal : public skftest::TokenTest {
protected:
    ULONG Open(const char* container)
    {
        // UnInit first so each case starts on a freshly opened container of LockfernKey-A.
        skf.UnInit();
        return skf.Init("LockfernKey-A", "LockfernApp", container, "");
    }
};

TEST_F(SkfSignRefusal, EachRefusalTracesItsEntryAndCodeOnce)
{
    using Variant = std::function<ULONG(CSKFProvider&, std::string&)>;
    // Each variant is wrapped to one signature so the table can run them alike. The RSA ones sign
    // with SHA-1.
    const Variant sign = [](CSKFProvider& p, std::string& o) { return p.Sign(o, kMsg, false); };
    const Variant signex = [](CSKFProvider& p, std::string& o) { return p.Signex(o, kMsg, false); };
    const Variant wdc1 = [](CSKFProvider& p, std::string& o) { return p.SignWDC1(o, kMsg, false, true); };
    const Variant tdr = [](CSKFProvider& p, std::string& o) { return p.SignTDR(o, kMsg, false); };
    const Variant ft = [](CSKFProvider& p, std::string& o) { return p.SignFT(o, kMsg, false); };
    const Variant rsa = [](CSKFProvider& p, std::string& o) { return p.SignRsa(o, kMsg, true, SGD_SHA1); };
    const Variant rsaWdc1 = [](CSKFProvider& p, std::string& o) {
        return p.SignRsaWDC1(o, kMsg, true, SGD_SHA1, true);
    };
    const Variant rsaTdr = [](CSKFProvider& p, std::string& o) { return p.SignRsaTDR(o, kMsg, true, SGD_SHA1); };
    const Variant rsaFt = [](CSKFProvider& p, std::string& o) { return p.SignRsaFT(o, kMsg, true, SGD_SHA1); };
    const struct {
        const char* container;
        const char* name;
        Variant run;
        const char* rule;   // SKFTOKEN_FAIL
        const char* entry;  // the entry the trace names
    } cases[] = {
        {"SM2-A", "Sign", sign, "SKF_ECCSignData=0x0A000005", "SKF_ECCSignData"},
        {"SM2-A", "Sign", sign, "SKF_ExportPublicKey=0x0A00001B", "SKF_ExportPublicKey"},
        {"SM2-A", "Signex", signex, "SKF_ECCSignData=0x0A00002D", "SKF_ECCSignData"},
        {"SM2-A", "SignWDC1", wdc1, "SKF_ECCSignHash=0x0A000005", "SKF_ECCSignHash"},
        {"SM2-A", "SignWDC1", wdc1, "SKF_DigestInit=0x0A000003", "SKF_DigestInit"},
        {"SM2-A", "SignWDC1", wdc1, "SKF_Digest=0x0A00000C", "SKF_Digest"},
        {"SM2-A", "SignTDR", tdr, "SKF_SM2SignDataEx=0x0A000005", "SKF_SM2SignDataEx"},
        {"SM2-A", "SignFT", ft, "SKF_ECCSignDataEx=0x0A000005", "SKF_ECCSignDataEx"},
        {"RSA-A", "SignRsa", rsa, "SKF_RSASignData:size=0x0A000001", "SKF_RSASignData"},
        {"RSA-A", "SignRsa", rsa, "SKF_RSASignData:data=0x0A000020", "SKF_RSASignData"},
        {"RSA-A", "SignRsa", rsa, "SKF_Digest=0x0A00000C", "SKF_Digest"},
        {"RSA-A", "SignRsaWDC1", rsaWdc1, "SKF_RSASignHash:data=0x0A000005", "SKF_RSASignHash"},
        {"RSA-A", "SignRsaWDC1", rsaWdc1, "SKF_GetContainerType=0x0A000005", "SKF_GetContainerType"},
        {"RSA-A", "SignRsaTDR", rsaTdr, "SKF_RSASignDataEx=0x0A000005", "SKF_RSASignDataEx"},
        {"RSA-A", "SignRsaFT", rsaFt, "SKF_RSASignDataEx=0x0A00002D", "SKF_RSASignDataEx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + c.rule);
        ASSERT_EQ(SAR_OK, Open(c.container));
        // Skips "=0x" after the entry. For "SKF_ECCSignData=0x0A000005", '=' is at index 15, so
        // the substring starts at 18 and reads "0A000005".
        const std::string code = std::string(c.rule).substr(std::string(c.rule).find('=') + 3);
        std::string out;
        ULONG rc = SAR_OK;
        const std::string trace = Stdout([&] {
            ScopedEnv fail("SKFTOKEN_FAIL", c.rule);
            rc = c.run(skf, out);
        });
        // The injected code, read back as hexadecimal, must equal the return value bit for bit.
        EXPECT_EQ(std::stoul(code, nullptr, 16), rc);
        EXPECT_EQ("", out);
        EXPECT_EQ(1u, Occurrences(trace, std::string(c.entry) + " failed: 0x" + code + "\n")) << trace;
        // Only one " failed: " appears in the whole trace, so no caller above the entry reports
        // the same refusal again.
        EXPECT_EQ(1u, Occurrences(trace, " failed: ")) << trace;

        // The same variant signs without a line of refusal.
        const std::string clean = Stdout([&] { rc = c.run(skf, out); });
        EXPECT_EQ(SAR_OK, rc);
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(0u, Occurrences(clean, " failed: ")) << clean;
    }
}

TEST(SkfTextFormSignature, ReadsBackOnlyTheExactFormOfTheMessage)
{
    // The message holds an embedded NUL and non-ASCII bytes, so reading back must go by its
    // counted length and not by a terminator.
    const std::string msg = std::string("a\0b", 3) + "\xE4\xB8\xAD";
    // A 64-byte signature that begins with a zero byte, which must survive the round trip through
    // hex.
    const std::string sig = std::string("\x00\xAB\xCD\xEF", 4) + std::string(60, '\x5A');
    const std::string text = SkfTextForm(msg, sig);
    // A marker value, so a refusal can be told apart from an empty signature being written.
    std::string got = "untouched";
    ASSERT_TRUE(SkfTextFormSignature(text, msg, got));
    EXPECT_EQ(sig, got);
    // A text form without a signature carries the empty one.
    ASSERT_TRUE(SkfTextFormSignature(SkfTextForm(msg, ""), msg, got));
    EXPECT_EQ("", got);

    // The last 128 characters, two lower-case hex digits for each of the 64 signature bytes.
    const std::string hex = text.substr(text.size() - sig.size() * 2);
    std::string upper = hex;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const struct {
        const char* what;
        std::string text, msg;
    } refused[] = {
        {"another message", text, msg + "x"},
        {"a message of another length", SkfTextForm(msg + "x", sig), msg},
        {"the signature cut short", text.substr(0, text.size() - 2), msg},
        {"an odd digit more", text + "0", msg},
        {"a length that is not the signature's", text.substr(0, text.size() - hex.size() - 8) +
                                                      "00000126" + hex,
         msg},
        {"upper-case hexadecimal", text.substr(0, text.size() - hex.size()) + upper, msg},
        {"a digit that is no hexadecimal", text.substr(0, text.size() - 1) + "g", msg},
        {"another prefix", "UD65002" + text.substr(7), msg},
        {"the bare signature", sig, msg},
        {"nothing", "", msg},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        got = "untouched";
        // Every refused case must leave got as the marker, so nothing is written on failure.
        EXPECT_FALSE(SkfTextFormSignature(r.text, r.msg, got));
        EXPECT_EQ("untouched", got);
    }
}

}  // namespace
