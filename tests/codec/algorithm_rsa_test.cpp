// RSA in the algorithm string interface: encryption in pieces, decryption
// by blocks and PKCS#1 signatures with every hash number, each checked with
// OpenSSL's own RSA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

#include "BaseAlg.h"
#include "algorithm_test_util.h"

namespace {

using namespace algtest;
namespace alg = velmora::alg;

const RsaKey& Leaf()
{
    static const RsaKey k = LoadRsa("rsa_leaf.key");  // 2048 bits
    return k;
}

const RsaKey& Other()
{
    static const RsaKey k = LoadRsa("rsa_root.key");
    return k;
}

const size_t kModulus = 256;

// ---------------------------------------------------------------------------
// Encryption and decryption

TEST(AlgorithmRsa, EncryptsInPiecesThatOpensslDecrypts)
{
    const struct {
        int padding;
        size_t len;
        size_t piece;  // plaintext bytes per block
    } cases[] = {
        {RSA_PKCS1_PADDING, 300, 245},  // 245 bytes, then 55
        {RSA_PKCS1_PADDING, 245, 245},  {RSA_PKCS1_PADDING, 246, 245}, {RSA_PKCS1_PADDING, 1, 245},
        {RSA_PKCS1_PADDING, 1000, 245}, {RSA_PKCS1_OAEP_PADDING, 100, 256},
    };
    for (const auto& c : cases) {
        const std::string data = Filler(c.len, static_cast<unsigned>(c.len));
        for (int number : {6, 7}) {
            const std::string ct = number == 6 ? alg::RsaEncrypt(data, Leaf().publicDer, c.padding)
                                               : alg::vl_encrypt2(data, number, Leaf().publicDer, c.padding);
            const size_t blocks = (c.len + c.piece - 1) / c.piece;
            ASSERT_EQ(ct.size(), blocks * kModulus) << c.padding << "/" << c.len;
            for (size_t i = 0; i < blocks; i++) {
                EXPECT_EQ(PkeyCrypt(Leaf().pkey.get(), false, ct.substr(i * kModulus, kModulus), c.padding),
                          data.substr(i * c.piece, c.piece))
                    << c.padding << "/" << c.len << " block " << i;
            }
        }
    }
}

TEST(AlgorithmRsa, WithoutPaddingEveryPieceMustBeAWholeBlock)
{
    // Raw RSA is deterministic: each block equals OpenSSL's.
    std::string data = Filler(2 * kModulus, 21);
    data[0] = data[kModulus] = 0;  // below the modulus
    const std::string ct = alg::RsaEncrypt(data, Leaf().publicDer, RSA_NO_PADDING);
    ASSERT_EQ(ct.size(), 2 * kModulus);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(HexOf(ct.substr(i * kModulus, kModulus)),
                  HexOf(PkeyCrypt(Leaf().pkey.get(), true, data.substr(i * kModulus, kModulus), RSA_NO_PADDING)));
    }
    // a short last piece cannot be encrypted without padding: nothing at
    // all, not the blocks before it
    EXPECT_EQ(alg::RsaEncrypt(data + "tail", Leaf().publicDer, RSA_NO_PADDING), "");
    // a piece not below the modulus fails the same way
    std::string high = data;
    high[kModulus] = '\xff';
    EXPECT_EQ(alg::RsaEncrypt(high, Leaf().publicDer, RSA_NO_PADDING), "");
}

TEST(AlgorithmRsa, DecryptsEveryWholeBlock)
{
    const std::string pieces[] = {Filler(245, 22), Filler(1, 23), Filler(100, 24)};
    std::string ct, plain;
    for (const std::string& p : pieces) {
        ct += PkeyCrypt(Leaf().pkey.get(), true, p, RSA_PKCS1_PADDING);
        plain += p;
    }
    ASSERT_EQ(ct.size(), 3 * kModulus);
    EXPECT_EQ(alg::RsaDecrypt(ct, Leaf().privateDer), plain);
    EXPECT_EQ(alg::vl_decrypt2(ct, 7, Leaf().privateDer), plain);
    // bytes after the last whole block are ignored
    EXPECT_EQ(alg::vl_decrypt2(ct + Filler(kModulus - 1, 25), 6, Leaf().privateDer), plain);
    // round trip through both halves of the interface
    const std::string data = Filler(600, 26);
    EXPECT_EQ(alg::vl_decrypt2(alg::vl_encrypt2(data, 6, Leaf().publicDer, 1), 6, Leaf().privateDer), data);
}

// One block that does not decrypt spoils the whole result: no plaintext of
// the blocks around it comes back.
TEST(AlgorithmRsa, ABlockThatFailsGivesNothing)
{
    std::string ct;
    for (int i = 0; i < 3; i++)
        ct += PkeyCrypt(Leaf().pkey.get(), true, Filler(50, 27 + i), RSA_PKCS1_PADDING);
    ASSERT_FALSE(alg::RsaDecrypt(ct, Leaf().privateDer).empty());
    for (size_t block = 0; block < 3; block++) {
        std::string bad = ct;
        bad[block * kModulus + 100] ^= 0x01;
        EXPECT_EQ(alg::RsaDecrypt(bad, Leaf().privateDer), "") << block;
    }
    // the other key decrypts none of it
    EXPECT_EQ(alg::RsaDecrypt(ct, Other().privateDer), "");
}

TEST(AlgorithmRsa, UnreadableKeysAndRefusedPaddingGiveNothing)
{
    ERR_clear_error();
    const std::string data = Filler(40, 30);
    const std::string ct = alg::RsaEncrypt(data, Leaf().publicDer, RSA_PKCS1_PADDING);
    ASSERT_EQ(alg::RsaDecrypt(ct, Leaf().privateDer), data);
    const std::string badKeys[] = {
        "", "garbage", Leaf().publicDer.substr(0, Leaf().publicDer.size() - 1),
        Leaf().publicDer.substr(0, 10), std::string(300, '\0'),
    };
    for (const std::string& key : badKeys) {
        EXPECT_EQ(alg::RsaEncrypt(data, key, RSA_PKCS1_PADDING), "") << HexOf(key.substr(0, 12));
        EXPECT_EQ(alg::RsaDecrypt(ct, key), "") << HexOf(key.substr(0, 12));
    }
    // each direction takes its own PKCS#1 structure only
    EXPECT_EQ(alg::RsaEncrypt(data, Leaf().privateDer, RSA_PKCS1_PADDING), "");
    EXPECT_EQ(alg::RsaDecrypt(ct, Leaf().publicDer), "");
    // padding modes OpenSSL does not take for encryption
    for (int padding : {RSA_PKCS1_PSS_PADDING, RSA_X931_PADDING, 99, -1})
        EXPECT_EQ(alg::RsaEncrypt(data, Leaf().publicDer, padding), "") << padding;
    // nothing to encrypt, and numbers that are not RSA
    EXPECT_EQ(alg::RsaEncrypt("", Leaf().publicDer, RSA_PKCS1_PADDING), "");
    EXPECT_EQ(alg::RsaDecrypt(ct.substr(0, kModulus - 1), Leaf().privateDer), "");
    for (int number : {5, 8, 10, -1}) {
        EXPECT_EQ(alg::vl_encrypt2(data, number, Leaf().publicDer, 1), "") << number;
        EXPECT_EQ(alg::vl_decrypt2(ct, number, Leaf().privateDer), "") << number;
    }
    // the refusals are reported by the results alone
    EXPECT_EQ(0ul, ERR_peek_error());
}

// ---------------------------------------------------------------------------
// Signatures

const struct {
    int hash;
    const char* openssl;
} kHashes[] = {{0, "MD5"}, {1, "SHA1"}, {2, "SHA224"}, {3, "SHA256"}, {4, "SHA384"}, {5, "SHA512"}};

TEST(AlgorithmRsa, SignaturesAreOpensslsPkcs1SignaturesForEveryHash)
{
    for (const auto& h : kHashes) {
        for (size_t len : {0, 3, 1000}) {
            const std::string data = Filler(len, 31);
            Ptr<EVP_MD> md = FetchMd(h.openssl);
            // PKCS#1 v1.5 is deterministic: OpenSSL makes the same bytes
            const std::string expect = pki::DigestSign(Leaf().pkey.get(), md.get(), data);
            ASSERT_EQ(expect.size(), kModulus) << h.openssl;
            const std::string sig = alg::vl_sign(data, 6, h.hash, Leaf().privateDer);
            EXPECT_EQ(HexOf(sig), HexOf(expect)) << h.openssl << " len " << len;
            // any private key form OpenSSL reads by itself, and number 7 alike
            EXPECT_EQ(alg::vl_sign(data, 7, h.hash, Leaf().pkcs8Der), expect) << h.openssl;
            EXPECT_TRUE(alg::vl_verify(data, expect, 6, h.hash, Leaf().publicDer)) << h.openssl;
            EXPECT_TRUE(alg::vl_verify(data, expect, 7, h.hash, Leaf().publicDer)) << h.openssl;
        }
    }
}

// OpenSSL 3 does not take SM3 as an RSA signature digest; the signature is
// still PKCS#1 v1.5 over the DigestInfo of the SM3 value, as OpenSSL
// recovers it from the signature.
TEST(AlgorithmRsa, Sm3SignatureCoversTheSm3DigestInfo)
{
    const std::string data = Filler(500, 32);
    const std::string sig = alg::vl_sign(data, 6, 6, Leaf().privateDer);
    ASSERT_EQ(sig.size(), kModulus);

    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Leaf().pkey.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
    std::string recovered(kModulus, '\0');
    size_t n = recovered.size();
    ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx.get(), Out(recovered), &n, pki::Bytes(sig), sig.size()));
    recovered.resize(n);
    // SEQUENCE { SEQUENCE { OID 1.2.156.10197.1.401, NULL }, OCTET STRING }
    EXPECT_EQ(HexOf(recovered), "3030300c06082a811ccf5501831105000420" + HexOf(OpensslDigest("SM3", data)));

    EXPECT_TRUE(alg::vl_verify(data, sig, 6, 6, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data + "x", sig, 6, 6, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, sig, 6, 3, Leaf().publicDer));
}

TEST(AlgorithmRsa, VerificationRefusesWhatDoesNotMatch)
{
    const std::string data = Filler(64, 33);
    const std::string sig = alg::vl_sign(data, 6, 3, Leaf().privateDer);
    ASSERT_TRUE(alg::vl_verify(data, sig, 6, 3, Leaf().publicDer));
    std::string flipped = sig;
    flipped[10] ^= 0x40;
    EXPECT_FALSE(alg::vl_verify(data, flipped, 6, 3, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data + "!", sig, 6, 3, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, sig, 6, 5, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, sig, 6, 3, Other().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, sig.substr(1), 6, 3, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, "", 6, 3, Leaf().publicDer));
    EXPECT_FALSE(alg::vl_verify(data, sig, 6, 3, Leaf().privateDer));  // not an RSAPublicKey
    EXPECT_FALSE(alg::vl_verify(data, sig, 6, 3, "garbage"));
}

TEST(AlgorithmRsa, HashAndAlgorithmNumbersOutsideTheTablesGiveNothing)
{
    const std::string data = Filler(20, 34);
    const std::string sig = alg::vl_sign(data, 6, 3, Leaf().privateDer);
    for (int hash : {7, 8, -1, 1000}) {
        EXPECT_EQ(alg::vl_sign(data, 6, hash, Leaf().privateDer), "") << hash;
        EXPECT_FALSE(alg::vl_verify(data, sig, 6, hash, Leaf().publicDer)) << hash;
    }
    for (int number : {0, 5, 8, 10, -1}) {
        EXPECT_EQ(alg::vl_sign(data, number, 3, Leaf().privateDer), "") << number;
        EXPECT_FALSE(alg::vl_verify(data, sig, number, 3, Leaf().publicDer)) << number;
    }
    EXPECT_EQ(alg::vl_sign(data, 6, 3, ""), "");
    EXPECT_EQ(alg::vl_sign(data, 6, 3, Leaf().publicDer), "");
}

TEST(AlgorithmRsa, SignAndVerifyTakeAnyPaddingAndNoDigest)
{
    const std::string data = Filler(32, 35);
    EVP_PKEY* key = Leaf().pkey.get();

    // without md the data itself is signed (PKCS#1 type 1 around it)
    const std::string raw = alg::Sign(data, key, nullptr, 0);
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), pki::Bytes(raw), raw.size(), pki::Bytes(data), data.size()));
    EXPECT_EQ(1, alg::Verify(data, raw, key, nullptr, 0));
    EXPECT_EQ(0, alg::Verify(data, raw, key, EVP_sha256(), 0));

    // PSS with SHA-256, checked by OpenSSL's digest-verify
    const std::string pss = alg::Sign(data, key, EVP_sha256(), RSA_PKCS1_PSS_PADDING);
    ASSERT_EQ(pss.size(), kModulus);
    Ptr<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(1, EVP_DigestVerifyInit_ex(mctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING));
    EXPECT_EQ(1, EVP_DigestVerify(mctx.get(), pki::Bytes(pss), pss.size(), pki::Bytes(data), data.size()));
    EXPECT_EQ(1, alg::Verify(data, pss, key, EVP_sha256(), RSA_PKCS1_PSS_PADDING));
    EXPECT_EQ(0, alg::Verify(data, pss, key, EVP_sha256(), 0));

    // no key; a padding mode OpenSSL refuses for signatures
    EXPECT_EQ(alg::Sign(data, nullptr, EVP_sha256(), 0), "");
    EXPECT_EQ(0, alg::Verify(data, raw, nullptr, nullptr, 0));
    EXPECT_EQ(alg::Sign(data, key, EVP_sha256(), RSA_PKCS1_OAEP_PADDING), "");
}

}  // namespace
