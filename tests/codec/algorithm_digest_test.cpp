// Digests and MACs of the algorithm string interface against OpenSSL's own
// (its SM3 for the SM library's), the HMAC-SHA256 pair hmac_it / verify_it,
// the occurrence count and the start-up call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseAlg.h"
#include "algorithm_test_util.h"

namespace {

using namespace algtest;
namespace alg = velmora::alg;

// The hash numbers the interface takes, the OpenSSL digest name each must match and the digest
// size in bytes; number 6 is compared with OpenSSL's SM3.
const struct {
    int hash;
    const char* openssl;
    size_t size;
} kHashes[] = {{0, "MD5", 16},    {1, "SHA1", 20},   {2, "SHA224", 28}, {3, "SHA256", 32},
               {4, "SHA384", 48}, {5, "SHA512", 64}, {6, "SM3", 32}};

TEST(AlgorithmDigest, EveryHashNumberIsOpensslsDigest)
{
    for (const auto& h : kHashes) {
        // The lengths sit on padding edges: 55 bytes plus the 0x80 byte and the 8-byte length fill
        // one 64-byte block exactly, while 56 needs a second. 111 and 112 do the same for
        // SHA-384/512, which have a 128-byte block and a 16-byte length field.
        for (size_t len : {0, 1, 55, 56, 64, 111, 112, 128, 1000}) {
            const std::string data = Filler(len, 50);
            const std::string digest = alg::vl_hash(data, h.hash);
            EXPECT_EQ(digest.size(), h.size) << h.openssl;
            // Digests are compared as hex so that a mismatch prints readable values.
            EXPECT_EQ(HexOf(digest), HexOf(OpensslDigest(h.openssl, data))) << h.openssl << " len " << len;
        }
    }
    // Known answers for "abc": SHA-256 as hash number 3 and SM3 as number 6.
    EXPECT_EQ(HexOf(alg::vl_hash("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HexOf(alg::vl_hash("abc", 6)), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // Any number outside 0 to 6, including negative ones, gives an empty string rather than a
    // digest.
    for (int hash : {7, 8, -1, 1000})
        EXPECT_EQ(alg::vl_hash("abc", hash), "") << hash;
}

// One-shot HMAC through EVP_Q_mac with the named digest. On failure it returns an empty string, so
// the comparison fails visibly instead of comparing garbage.
std::string OpensslHmac(const char* md, const std::string& key, const std::string& data)
{
    // EVP_MAX_MD_SIZE holds the largest digest in the table, the 64 bytes of SHA-512.
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, md, nullptr, key.data(), key.size(), pki::Bytes(data), data.size(),
                  mac, sizeof mac, &len) == nullptr)
        return std::string();
    return std::string(reinterpret_cast<char*>(mac), len);
}

TEST(AlgorithmDigest, EveryHashNumberGivesOpensslsHmac)
{
    // keys shorter than, as long as and longer than every block
    for (size_t keyLen : {0, 1, 20, 64, 65, 128, 129, 300}) {
        const std::string key = Filler(keyLen, 51);
        for (const auto& h : kHashes) {
            for (size_t len : {0, 3, 1000}) {
                const std::string data = Filler(len, 52);
                const std::string mac = alg::vl_hmac(data, h.hash, key);
                EXPECT_EQ(mac.size(), h.size) << h.openssl;
                EXPECT_EQ(HexOf(mac), HexOf(OpensslHmac(h.openssl, key, data)))
                    << h.openssl << " key " << keyLen << " len " << len;
            }
        }
    }
    // RFC 4231 case 2
    EXPECT_EQ(HexOf(alg::vl_hmac("what do ya want for nothing?", 3, "Jefe")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A hash number outside the table gives an empty MAC, as vl_hash does.
    for (int hash : {7, -1})
        EXPECT_EQ(alg::vl_hmac("data", hash, "key"), "") << hash;
}

// ---------------------------------------------------------------------------
// hmac_it and verify_it

Ptr<EVP_PKEY> HmacKey(const std::string& secret)
{
    // Wraps the raw secret as an HMAC EVP_PKEY owned by Ptr; OpenSSL returns null if the key
    // cannot be made.
    return Ptr<EVP_PKEY>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, pki::Bytes(secret), secret.size()));
}

// The same secret feeds both the EVP_PKEY given to hmac_it/verify_it and the string given to
// vl_hmac and OpensslHmac, so their MACs must agree byte for byte.
class AlgorithmHmacIt : public ::testing::Test {
protected:
    const std::string secret = Filler(32, 53);
    Ptr<EVP_PKEY> key = HmacKey(secret);
    const std::string msg = Filler(300, 54);

    const alg::byte* m() const { return pki::Bytes(msg); }
};

TEST_F(AlgorithmHmacIt, MakesOpensslsHmacSha256)
{
    // a buffer the caller still holds is released and replaced
    alg::byte* val = static_cast<alg::byte*>(OPENSSL_malloc(7));
    size_t vlen = 7;
    // 0 means success; val then points to the MAC and vlen holds its length.
    ASSERT_EQ(0, alg::hmac_it(m(), msg.size(), &val, &vlen, key.get()));
    ASSERT_NE(nullptr, val);
    const std::string mac(reinterpret_cast<char*>(val), vlen);
    // The result is released with OPENSSL_free, the same allocator as the buffer handed in.
    OPENSSL_free(val);
    EXPECT_EQ(HexOf(mac), HexOf(OpensslHmac("SHA256", secret, msg)));
    // hmac_it gives exactly the bytes of vl_hmac with hash number 3.
    EXPECT_EQ(mac, alg::vl_hmac(msg, 3, secret));
}

TEST_F(AlgorithmHmacIt, ArgumentsMissingGiveOne)
{
    alg::byte* val = nullptr;
    size_t vlen = 5;
    // Each missing argument returns 1, and so does a zero message length.
    EXPECT_EQ(1, alg::hmac_it(nullptr, msg.size(), &val, &vlen, key.get()));
    EXPECT_EQ(1, alg::hmac_it(m(), 0, &val, &vlen, key.get()));
    EXPECT_EQ(1, alg::hmac_it(m(), msg.size(), nullptr, &vlen, key.get()));
    EXPECT_EQ(1, alg::hmac_it(m(), msg.size(), &val, nullptr, key.get()));
    EXPECT_EQ(1, alg::hmac_it(m(), msg.size(), &val, &vlen, nullptr));
    // None of these refusals touches the caller's pointer.
    EXPECT_EQ(nullptr, val);

    const std::string mac = alg::vl_hmac(msg, 3, secret);
    const alg::byte* v = pki::Bytes(mac);
    EXPECT_EQ(1, alg::verify_it(nullptr, msg.size(), v, mac.size(), key.get()));
    EXPECT_EQ(1, alg::verify_it(m(), 0, v, mac.size(), key.get()));
    EXPECT_EQ(1, alg::verify_it(m(), msg.size(), nullptr, mac.size(), key.get()));
    EXPECT_EQ(1, alg::verify_it(m(), msg.size(), v, 0, key.get()));
    EXPECT_EQ(1, alg::verify_it(m(), msg.size(), v, mac.size(), nullptr));
}

TEST_F(AlgorithmHmacIt, AFailingStepIsNamedOnStandardOutput)
{
    // a public RSA key cannot sign: the step that refuses is printed and
    // the caller's pointer is left empty
    const RsaKey rsa = LoadRsa("rsa_leaf.key");
    const unsigned char* p = pki::Bytes(rsa.publicDer);
    // d2i_PublicKey reads a PKCS#1 RSAPublicKey and advances p past it.
    Ptr<EVP_PKEY> pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsa.publicDer.size())));
    ASSERT_NE(nullptr, pub);
    alg::byte* val = static_cast<alg::byte*>(OPENSSL_malloc(4));
    size_t vlen = 4;
    // Standard output is captured so the printed failure text can be checked.
    testing::internal::CaptureStdout();
    const int made = alg::hmac_it(m(), msg.size(), &val, &vlen, pub.get());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, made);
    EXPECT_EQ(nullptr, val);
    EXPECT_EQ(0u, vlen);
    // Position 0 means the message begins with the name of the step that failed.
    EXPECT_EQ(0u, printed.find("EVP_DigestSign")) << printed;
    EXPECT_NE(std::string::npos, printed.find("failed")) << printed;
    EXPECT_NE(std::string::npos, printed.find(", error 0x")) << printed;

    const std::string mac = alg::vl_hmac(msg, 3, secret);
    testing::internal::CaptureStdout();
    // verify_it with the same public key fails too and also prints "failed".
    const int verified = alg::verify_it(m(), msg.size(), pki::Bytes(mac), mac.size(), pub.get());
    const std::string verifyPrinted = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, verified);
    EXPECT_NE(std::string::npos, verifyPrinted.find("failed")) << verifyPrinted;
}

// Only the whole MAC matches: a prefix, however long, or a MAC with bytes
// after it does not.
TEST_F(AlgorithmHmacIt, VerifyRequiresTheWholeMac)
{
    // The reference MAC comes from OpenSSL, not from the interface being checked.
    const std::string mac = OpensslHmac("SHA256", secret, msg);
    ASSERT_EQ(mac.size(), 32u);
    // Each case: what it is, the answer verify_it gives (0: the MAC
    // matches), the answer it must give.
    struct Answer {
        std::string what;
        int got;
        int want;
    };
    std::vector<Answer> answers;
    // The true MAC followed by 32 more bytes, so lengths 33 and 64 pass a buffer whose first 32
    // bytes are correct.
    const std::string longer = mac + Filler(32, 55);
    // One capture spans every call, which proves that no mismatch prints anything.
    testing::internal::CaptureStdout();
    answers.push_back({"the whole MAC", alg::verify_it(m(), msg.size(), pki::Bytes(mac), mac.size(), key.get()), 0});
    for (size_t len : {1, 16, 31})
        answers.push_back({"a prefix of " + std::to_string(len),
                           alg::verify_it(m(), msg.size(), pki::Bytes(mac), len, key.get()), 1});
    for (size_t len : {33, 64})
        answers.push_back({"the MAC and more, " + std::to_string(len),
                           alg::verify_it(m(), msg.size(), pki::Bytes(longer), len, key.get()), 1});
    for (size_t at : {0, 15, 31}) {
        std::string bad = mac;
        // Flips the lowest bit of the first, a middle and the last byte.
        bad[at] ^= 0x01;
        answers.push_back({"a bit flipped at " + std::to_string(at),
                           alg::verify_it(m(), msg.size(), pki::Bytes(bad), bad.size(), key.get()), 1});
    }
    answers.push_back({"a shorter message",
                       alg::verify_it(m(), msg.size() - 1, pki::Bytes(mac), mac.size(), key.get()), 1});
    // The temporary key lives until the end of the full expression, so its get() stays valid for
    // the call.
    answers.push_back({"another key", alg::verify_it(m(), msg.size(), pki::Bytes(mac), mac.size(),
                                                     HmacKey(secret + "x").get()),
                       1});
    const std::string printed = testing::internal::GetCapturedStdout();
    // The results are checked only after the capture ends, so gtest's own failure text is not
    // swallowed into printed.
    for (const Answer& a : answers)
        EXPECT_EQ(a.want, a.got) << a.what;
    // a mismatch is an answer, not a failure: nothing is printed
    EXPECT_EQ("", printed);
}

// ---------------------------------------------------------------------------

TEST(AlgorithmFindcout, CountsWithoutOverlap)
{
    // Each case gives the text, the pattern and the expected count.
    const struct {
        std::string text, pattern;
        int count;
    } cases[] = {
        {"a,b,c", ",", 2},
        {"aaaa", "aa", 2},
        {"aaa", "aa", 1},
        {"abc", "", 4},
        {"", "", 1},
        {"", "a", 0},
        {"abc", "abcd", 0},
        {"x|y", "|", 1},
        {std::string("a\0b\0c", 5), std::string("\0", 1), 2},
    };
    // Matches do not overlap: "aaaa" holds "aa" twice and "aaa" once. An empty pattern counts
    // every position including the end, so "abc" gives 4 and "" gives 1.
    for (const auto& c : cases)
        EXPECT_EQ(alg::findcout(c.text, c.pattern), c.count) << c.text << " / " << c.pattern;
}

TEST(AlgorithmInit, ReturnsZeroAndLeavesEveryAlgorithmUsable)
{
    // A second call also returns 0, so repeating the start-up call is allowed.
    EXPECT_EQ(0, alg::init());
    EXPECT_EQ(0, alg::init());
    // After start-up the SM4 identifier resolves to a real NID.
    EXPECT_NE(NID_undef, SM2_OBJ_id2nid(SM_ID_SM4));
    // RC4 and DES come from OpenSSL's legacy provider
    EXPECT_EQ(alg::vl_encrypt("data", 4, Filler(16), 0, "", 0).size(), 4u);
    // Number 5 with an 8-byte key turns 4 bytes into one 8-byte block.
    EXPECT_EQ(alg::vl_encrypt("data", 5, Filler(8), 1, "", 0).size(), 8u);
}

}  // namespace
