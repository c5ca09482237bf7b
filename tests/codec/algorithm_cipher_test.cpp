// Symmetric encryption of the algorithm string interface: every algorithm
// and mode number against OpenSSL's own cipher of that name (OpenSSL's SM4
// for the SM library's), the built-in IV, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "BaseAlg.h"
#include "algorithm_test_util.h"

namespace {

using namespace algtest;
namespace alg = velmora::alg;

struct CipherCase {
    int alg;
    int mode;
    const char* openssl;  // OpenSSL's name for the same cipher
    size_t keyLen;
    size_t ivLen;
    size_t block;  // whole blocks and padding; 1 for stream modes
};

// The SM4 records work in whole 16-byte blocks in every mode, so SM4 CFB and
// OFB pad like ECB and CBC.
const CipherCase kCases[] = {
    {0, 0, "AES-128-ECB", 16, 0, 16},     {0, 1, "AES-128-CBC", 16, 16, 16},
    {0, 2, "AES-128-CFB", 16, 16, 1},     {0, 3, "AES-128-OFB", 16, 16, 1},
    {1, 0, "AES-256-ECB", 32, 0, 16},     {1, 1, "AES-256-CBC", 32, 16, 16},
    {1, 2, "AES-256-CFB", 32, 16, 1},     {1, 3, "AES-256-OFB", 32, 16, 1},
    {2, 0, "DES-EDE3-ECB", 24, 0, 8},     {2, 1, "DES-EDE3-CBC", 24, 8, 8},
    {2, 2, "DES-EDE3-CFB", 24, 8, 1},     {2, 3, "DES-EDE3-OFB", 24, 8, 1},
    {3, 0, "SM4-ECB", 16, 0, 16},         {3, 1, "SM4-CBC", 16, 16, 16},
    {3, 2, "SM4-CFB", 16, 16, 16},        {3, 3, "SM4-OFB", 16, 16, 16},
    {4, 0, "RC4", 16, 0, 1},              {4, 3, "RC4", 16, 0, 1},
    {5, 0, "DES-ECB", 8, 0, 8},           {5, 1, "DES-CBC", 8, 8, 8},
    {5, 2, "DES-CFB", 8, 8, 1},           {5, 3, "DES-OFB", 8, 8, 1},
};

// The built-in IV, as callers that encrypted with an empty IV depend on it.
const std::string kDefaultIv = Unhex("4c6f636b6665726e2e69762e30303031");

std::string Name(const CipherCase& c)
{
    return std::string(c.openssl) + " (alg " + std::to_string(c.alg) + ", mode " + std::to_string(c.mode) + ")";
}

std::string Pad(const std::string& data, size_t block)
{
    if (block == 1)
        return data;
    const size_t n = block - data.size() % block;
    return data + std::string(n, static_cast<char>(n));
}

// OpenSSL's cipher of that name over data in one run; empty on failure.
std::string Reference(const char* name, bool encrypt, const std::string& key, const std::string& iv,
                      const std::string& data, bool padding)
{
    Ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    EXPECT_NE(nullptr, cipher) << name;
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!cipher ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), pki::Bytes(key), iv.empty() ? nullptr : pki::Bytes(iv),
                           encrypt ? 1 : 0, nullptr) != 1)
        return std::string();
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    std::string out(data.size() + 32, '\0');
    int n = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), Out(out), &n, pki::Bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), Out(out) + n, &last) != 1)
        return std::string();
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// What OpenSSL's cipher makes of data as the interface encrypts it: PKCS#7
// padded to the block size.
std::string ReferenceEncrypt(const CipherCase& c, const std::string& key, const std::string& iv,
                             const std::string& data)
{
    return Reference(c.openssl, true, key.substr(0, c.keyLen), iv.substr(0, c.ivLen), Pad(data, c.block), false);
}

TEST(AlgorithmCipher, EveryAlgorithmAndModeMatchesOpenssl)
{
    // Key and IV longer than needed: only their first bytes count.
    const std::string key = Filler(40, 3);
    const std::string iv = Filler(20, 4);
    for (const CipherCase& c : kCases) {
        for (size_t len : {0, 1, 7, 8, 15, 16, 17, 33, 1000}) {
            const std::string data = Filler(len, static_cast<unsigned>(len));
            const std::string ct = alg::vl_encrypt(data, c.alg, key, c.mode, iv, 0);
            EXPECT_EQ(HexOf(ct), HexOf(ReferenceEncrypt(c, key, iv, data))) << Name(c) << " len " << len;
            EXPECT_EQ(ct.size(), Pad(data, c.block).size()) << Name(c) << " len " << len;
            // padding 1 removes what encryption added, padding 0 keeps it
            EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, iv, 1), data) << Name(c) << " len " << len;
            EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, iv, 0), Pad(data, c.block))
                << Name(c) << " len " << len;
        }
    }
}

TEST(AlgorithmCipher, DecryptsWhatOpensslEncrypted)
{
    const std::string key = Filler(32, 5);
    const std::string iv = Filler(16, 6);
    const std::string data = Filler(77, 7);
    for (const CipherCase& c : kCases) {
        const std::string ct = ReferenceEncrypt(c, key, iv, data);
        ASSERT_FALSE(ct.empty()) << Name(c);
        EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, iv, 1), data) << Name(c);
    }
}

TEST(AlgorithmCipher, EmptyIvSelectsTheBuiltInIv)
{
    const std::string key = Filler(32, 8);
    const std::string data = Filler(40, 9);
    for (const CipherCase& c : kCases) {
        if (c.ivLen == 0)
            continue;
        const std::string ct = alg::vl_encrypt(data, c.alg, key, c.mode, "", 0);
        EXPECT_EQ(HexOf(ct), HexOf(ReferenceEncrypt(c, key, kDefaultIv, data))) << Name(c);
        EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, "", 1), data) << Name(c);
    }
    // AES-128-CBC with a 16-byte key and no IV: the smallest multiple of 16
    // above the length, a whole extra block for a multiple of 16
    const std::string key16 = Filler(16, 10);
    for (size_t len : {0, 5, 16, 31, 32}) {
        const std::string plain = Filler(len, 11);
        const std::string ct = alg::vl_encrypt(plain, 0, key16, 1, "", 0);
        EXPECT_EQ(ct.size(), (len / 16 + 1) * 16) << len;
        EXPECT_EQ(alg::vl_decrypt(ct, 0, key16, 1, "", 1), plain) << len;
    }
}

TEST(AlgorithmCipher, NumbersThatSelectNoCipherGiveNothing)
{
    const std::string key = Filler(32, 12);
    const std::string data = Filler(32, 13);
    const struct {
        int alg, mode;
    } none[] = {{6, 1}, {7, 0}, {8, 1}, {9, 1}, {-1, 1}, {100, 0}, {0, 4}, {0, 7}, {0, -1}, {3, 4}, {5, 7}, {2, 99}};
    for (const auto& n : none) {
        EXPECT_EQ(alg::vl_encrypt(data, n.alg, key, n.mode, "", 0), "") << n.alg << "/" << n.mode;
        EXPECT_EQ(alg::vl_decrypt(data, n.alg, key, n.mode, "", 0), "") << n.alg << "/" << n.mode;
    }
    // RC4 is a stream cipher: any mode number gives RC4
    const std::string rc4 = alg::vl_encrypt(data, 4, key, 0, "", 0);
    EXPECT_EQ(rc4, Reference("RC4", true, key.substr(0, 16), "", data, false));
    for (int mode : {1, 2, 3, 7, -5})
        EXPECT_EQ(alg::vl_encrypt(data, 4, key, mode, "", 0), rc4) << mode;
}

// The cipher reads exactly its key length (and IV length) from the strings:
// a shorter key or IV is refused instead of read past its end.
TEST(AlgorithmCipher, KeyOrIvShorterThanTheCipherNeedsIsRefused)
{
    const std::string data = Filler(48, 14);
    for (const CipherCase& c : kCases) {
        const std::string key(Filler(c.keyLen, 15));
        const std::string ct = alg::vl_encrypt(data, c.alg, key, c.mode, "", 0);
        ASSERT_FALSE(ct.empty()) << Name(c);
        const std::string shortKey = key.substr(0, c.keyLen - 1);
        EXPECT_EQ(alg::vl_encrypt(data, c.alg, shortKey, c.mode, "", 0), "") << Name(c);
        EXPECT_EQ(alg::vl_decrypt(ct, c.alg, shortKey, c.mode, "", 1), "") << Name(c);
        EXPECT_EQ(alg::vl_encrypt(data, c.alg, "", c.mode, "", 0), "") << Name(c);
        if (c.ivLen > 0) {
            const std::string shortIv = Filler(c.ivLen - 1, 16);
            EXPECT_EQ(alg::vl_encrypt(data, c.alg, key, c.mode, shortIv, 0), "") << Name(c);
            EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, shortIv, 1), "") << Name(c);
        } else {
            // a cipher without IV ignores whatever IV it is given
            EXPECT_EQ(alg::vl_encrypt(data, c.alg, key, c.mode, "x", 0), ct) << Name(c);
        }
    }
}

// A final step that fails (padding that does not check, a length that is
// not a whole number of blocks) gives nothing, not the bytes decrypted
// before it.
TEST(AlgorithmCipher, FailedFinalStepGivesNothing)
{
    const std::string key = Filler(32, 17);
    const std::string iv = Filler(16, 18);
    for (const CipherCase& c : kCases) {
        if (c.block == 1)
            continue;
        // two blocks of plaintext whose last byte is no valid pad length
        for (char tail : {'\0', static_cast<char>(c.block + 1), '\xff'}) {
            std::string plain = Filler(2 * c.block, 19);
            plain.back() = tail;
            const std::string ct = Reference(c.openssl, true, key.substr(0, c.keyLen), iv.substr(0, c.ivLen), plain,
                                             false);
            ASSERT_EQ(ct.size(), plain.size()) << Name(c);
            EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, iv, 0), plain) << Name(c);
            if (c.mode <= 1) {  // OpenSSL's own CFB and OFB are stream modes without padding
                EXPECT_EQ(Reference(c.openssl, false, key.substr(0, c.keyLen), iv.substr(0, c.ivLen), ct, true), "");
            }
            EXPECT_EQ(alg::vl_decrypt(ct, c.alg, key, c.mode, iv, 1), "") << Name(c) << " tail " << int(tail);
        }
        // a ciphertext one byte short of whole blocks, padding on or off
        const std::string ct = alg::vl_encrypt(Filler(40, 20), c.alg, key, c.mode, iv, 0);
        const std::string cut = ct.substr(0, ct.size() - 1);
        EXPECT_EQ(alg::vl_decrypt(cut, c.alg, key, c.mode, iv, 0), "") << Name(c);
        EXPECT_EQ(alg::vl_decrypt(cut, c.alg, key, c.mode, iv, 1), "") << Name(c);
    }
}

}  // namespace
