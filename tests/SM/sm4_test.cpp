// SM4: the GB/T example, the key schedule, the cipher records in four
// modes, and agreement with OpenSSL's own SM4, on every implementation of
// the block function that the processor runs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "fp7.h"
#include "sm4.h"
#include "sm4_local.h"
#include "sm_test_util.h"

using namespace smtest;

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const std::string kExample = "0123456789abcdeffedcba9876543210";

struct Mode {
    const char* name;           // OpenSSL's name for its own SM4 in this mode
    const EVP_CIPHER* (*ours)();
    int flag;
    int ivLen;
};

const Mode kModes[] = {
    {"SM4-ECB", EVP_sm4_ecb, EVP_CIPH_ECB_MODE, 0},
    {"SM4-CBC", EVP_sm4_cbc, EVP_CIPH_CBC_MODE, 16},
    {"SM4-CFB", EVP_sm4_cfb, EVP_CIPH_CFB_MODE, 16},
    {"SM4-OFB", EVP_sm4_ofb, EVP_CIPH_OFB_MODE, 16},
};

const EVP_CIPHER* Openssls(const char* name)
{
    static CipherPtr fetched[4] = {
        CipherPtr(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr)),
        CipherPtr(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr)),
        CipherPtr(EVP_CIPHER_fetch(nullptr, "SM4-CFB", nullptr)),
        CipherPtr(EVP_CIPHER_fetch(nullptr, "SM4-OFB", nullptr)),
    };
    for (auto& f : fetched)
        if (f && EVP_CIPHER_is_a(f.get(), name))
            return f.get();
    return nullptr;
}

// Runs the whole input through EVP in the given pieces; empty on failure.
Bytes Crypt(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, bool padding,
            const std::vector<size_t>& cuts = {})
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0))
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    Bytes out(in.size() + 32);
    int total = 0, n = 0;
    size_t prev = 0;
    std::vector<size_t> all = cuts;
    all.push_back(in.size());
    for (size_t cut : all) {
        if (!EVP_CipherUpdate(ctx.get(), out.data() + total, &n, in.data() + prev, static_cast<int>(cut - prev)))
            return {};
        total += n;
        prev = cut;
    }
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + total, &n))
        return {};
    total += n;
    out.resize(total);
    return out;
}

Bytes Pkcs7Pad(Bytes b)
{
    size_t pad = 16 - b.size() % 16;
    b.insert(b.end(), pad, static_cast<unsigned char>(pad));
    return b;
}

// The path the library picks when it is loaded: the last usable one.
const SM4_PATH* BestPath()
{
    for (size_t i = sm4_path_count(); i-- > 0;)
        if (sm4_path_at(i)->usable())
            return sm4_path_at(i);
    return nullptr;
}

std::vector<std::string> AllPaths()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < sm4_path_count(); i++)
        names.push_back(sm4_path_at(i)->name);
    return names;
}

// The tests below run once on each path, forced in turn; a path the
// processor cannot run is skipped.
class Sm4OnPath : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (!sm4_use_path(GetParam().c_str()))
            GTEST_SKIP() << GetParam() << ": this processor lacks its instructions";
        ASSERT_EQ(sm4_current_path()->name, GetParam());
    }
    void TearDown() override { ASSERT_TRUE(sm4_use_path(BestPath()->name)); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Sm4OnPath, ::testing::ValuesIn(AllPaths()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(Sm4Paths, LoadTimeChoiceAndSwitching)
{
    // the portable path exists and runs everywhere; names are distinct
    ASSERT_GE(sm4_path_count(), 1u);
    EXPECT_STREQ(sm4_path_at(0)->name, "portable");
    EXPECT_TRUE(sm4_path_at(0)->usable());
    EXPECT_EQ(sm4_path_at(sm4_path_count()), nullptr);
    auto names = AllPaths();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

    EXPECT_EQ(sm4_current_path(), BestPath());
    EXPECT_FALSE(sm4_use_path("no such path"));
    EXPECT_EQ(sm4_current_path(), BestPath());
    EXPECT_TRUE(sm4_use_path("portable"));
    EXPECT_STREQ(sm4_current_path()->name, "portable");
    EXPECT_TRUE(sm4_use_path(BestPath()->name));
}

TEST_P(Sm4OnPath, ExampleBlock)
{
    Bytes key = FromHex(kExample), plain = FromHex(kExample);
    uint32_t rk[32];
    EXPECT_EQ(SM4InitKey(key.data(), rk), 0);
    // first and last round keys of the GB/T example
    EXPECT_EQ(rk[0], 0xf12186f9u);
    EXPECT_EQ(rk[31], 0x9124a012u);

    unsigned char out[16], back[16];
    SM4EncryptBlock(plain.data(), out, rk);
    EXPECT_EQ(ToHex(out, 16), "681edf34d206965e86b3e94f536e4246");
    SM4DecryptBlock(out, back, rk);
    EXPECT_EQ(ToHex(back, 16), kExample);

    // the key schedule on key words gives the same round keys
    uint32_t mk[4] = {0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u}, rk2[32];
    SMS4ExternKey(mk, rk2);
    EXPECT_EQ(0, memcmp(rk, rk2, sizeof(rk)));
}

// The million-fold example, encrypting in place (input and output the same
// buffer), then undone the same way.
TEST_P(Sm4OnPath, ExampleMillionTimesInPlace)
{
    Bytes key = FromHex(kExample), block = FromHex(kExample);
    uint32_t rk[32];
    SM4InitKey(key.data(), rk);
    for (int i = 0; i < 1000000; i++)
        SM4EncryptBlock(block.data(), block.data(), rk);
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
    for (int i = 0; i < 1000000; i++)
        SM4DecryptBlock(block.data(), block.data(), rk);
    EXPECT_EQ(ToHex(block), kExample);
}

TEST(Sm4, Helpers)
{
    struct Case {
        const char* in;
        unsigned char len;
        const char* out;
    } cases[] = {
        {"0102030405060708", 8, "0403020108070605"},
        {"0102030405060708", 7, "0403020105060708"},  // only whole words
        {"0102030405060708", 3, "0102030405060708"},
        {"0102030405060708", 0, "0102030405060708"},
    };
    for (const auto& c : cases) {
        Bytes b = FromHex(c.in);
        ChangeEndian(b.data(), c.len);
        EXPECT_EQ(ToHex(b), c.out) << int(c.len);
    }
    Bytes a = FromHex("00112233445566778899aabbccddeeff"), b = FromHex("ffffffffffffffff0000000000000000");
    SM4Xor(a.data(), b.data());
    EXPECT_EQ(ToHex(a), "ffeeddccbbaa99888899aabbccddeeff");
}

TEST(Sm4Record, Fields)
{
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        const EVP_CIPHER* c = m.ours();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c, m.ours());
        EXPECT_EQ(translateinternalnid(EVP_CIPHER_nid(c)), SM_ID_SM4);
        EXPECT_EQ(EVP_CIPHER_get_block_size(c), 16);
        EXPECT_EQ(EVP_CIPHER_get_key_length(c), 16);
        EXPECT_EQ(EVP_CIPHER_get_iv_length(c), m.ivLen);
        EXPECT_EQ(EVP_CIPHER_get_flags(c), static_cast<unsigned long>(m.flag));
        EXPECT_EQ(EVP_CIPHER_impl_ctx_size(c), 128);
        EXPECT_EQ(EVP_CIPHER_meth_get_cleanup(c), nullptr);
        EXPECT_EQ(EVP_CIPHER_meth_get_ctrl(c), nullptr);
        EXPECT_EQ(EVP_CIPHER_meth_get_set_asn1_params(c), EVP_CIPHER_set_asn1_iv);
        EXPECT_EQ(EVP_CIPHER_meth_get_get_asn1_params(c), EVP_CIPHER_get_asn1_iv);
    }
    // a lookup by name or number never finds a record: the number's short
    // name "SM4" is OpenSSL's own alias of its SM4-CBC
    initsm2internalnid();
    for (const auto& m : kModes) {
        EXPECT_NE(EVP_get_cipherbynid(EVP_CIPHER_nid(m.ours())), m.ours());
        EXPECT_NE(EVP_get_cipherbyname(m.name), m.ours());
        EXPECT_NE(EVP_get_cipherbyname("SM4"), m.ours());
    }
    EXPECT_EQ(EVP_get_cipherbynid(EVP_CIPHER_nid(EVP_sm4_cbc())), EVP_get_cipherbyname("SM4-CBC"));
}

TEST_P(Sm4OnPath, ExampleThroughEvp)
{
    Bytes key = FromHex(kExample);
    EXPECT_EQ(ToHex(Crypt(EVP_sm4_ecb(), true, key, {}, FromHex(kExample), false)),
              "681edf34d206965e86b3e94f536e4246");
}

// Random keys, IVs, lengths and pieces, in all four modes, against OpenSSL's
// own SM4. OpenSSL's CFB and OFB are stream modes; ours pad like block modes,
// so with padding on they are compared on the padded plaintext.
TEST_P(Sm4OnPath, AgreesWithOpensslInEveryMode)
{
    Random rnd(21);
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        const EVP_CIPHER* theirs = Openssls(m.name);
        ASSERT_NE(theirs, nullptr);
        bool stream = m.flag == EVP_CIPH_CFB_MODE || m.flag == EVP_CIPH_OFB_MODE;
        for (int round = 0; round < 60; round++) {
            Bytes key = rnd.bytes(16), iv = rnd.bytes(m.ivLen);
            size_t blocks = rnd.below(40);
            bool padding = round % 2 == 0;
            Bytes plain = rnd.bytes(padding ? blocks * 16 + rnd.below(16) : blocks * 16);
            std::vector<size_t> cuts;
            for (size_t at = rnd.below(40); at < plain.size(); at += 1 + rnd.below(40))
                cuts.push_back(at);

            Bytes ours = Crypt(m.ours(), true, key, iv, plain, padding, cuts);
            Bytes expect = padding && stream ? Crypt(theirs, true, key, iv, Pkcs7Pad(plain), false)
                                             : Crypt(theirs, true, key, iv, plain, padding);
            ASSERT_FALSE(expect.empty() && !plain.empty() && !padding);
            ASSERT_EQ(ToHex(ours), ToHex(expect)) << plain.size() << (padding ? " padded" : "");
            ASSERT_EQ(Crypt(m.ours(), false, key, iv, ours, padding, cuts), plain);
        }
    }
}

// Every two-way split of the input over the update calls gives the same
// output.
TEST_P(Sm4OnPath, EverySplitGivesTheSameOutput)
{
    Random rnd(8);
    Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(83);
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        Bytes whole = Crypt(m.ours(), true, key, iv, plain, true);
        ASSERT_EQ(whole.size(), 96u);
        for (size_t cut = 0; cut <= plain.size(); cut++) {
            ASSERT_EQ(Crypt(m.ours(), true, key, iv, plain, true, {cut}), whole) << cut;
            ASSERT_EQ(Crypt(m.ours(), false, key, iv, whole, true, {cut < whole.size() ? cut : 0}), plain) << cut;
        }
    }
}

TEST_P(Sm4OnPath, Padding)
{
    Bytes key(16, 7), iv(16, 9);
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        // padding on: a whole block of plaintext gains a block, in every mode
        EXPECT_EQ(Crypt(m.ours(), true, key, iv, Bytes(16, 1), true).size(), 32u);
        EXPECT_EQ(Crypt(m.ours(), true, key, iv, Bytes(), true).size(), 16u);
        // padding off: 16 gives 16, 15 fails at the final step
        EXPECT_EQ(Crypt(m.ours(), true, key, iv, Bytes(16, 1), false).size(), 16u);
        EXPECT_TRUE(Crypt(m.ours(), true, key, iv, Bytes(15, 1), false).empty());
        // a corrupted pad is refused on decryption
        Bytes ct = Crypt(m.ours(), true, key, iv, Bytes(20, 1), true);
        ASSERT_EQ(ct.size(), 32u);
        EXPECT_EQ(Crypt(m.ours(), false, key, iv, ct, true), Bytes(20, 1));
        if (m.flag == EVP_CIPH_ECB_MODE || m.flag == EVP_CIPH_CBC_MODE) {
            ct[31] ^= 0x80;
        } else {
            ct[31] ^= 0x10;  // pad byte 12 becomes 28
        }
        EXPECT_TRUE(Crypt(m.ours(), false, key, iv, ct, true).empty());
    }
    ERR_clear_error();
}

TEST_P(Sm4OnPath, InPlaceMatchesSeparateBuffers)
{
    Random rnd(4);
    Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(160);
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        for (int enc = 1; enc >= 0; enc--) {
            Bytes expect = Crypt(m.ours(), enc, key, iv, plain, false);
            CtxPtr ctx(EVP_CIPHER_CTX_new());
            ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), m.ours(), nullptr, key.data(), iv.data(), enc), 1);
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
            Bytes buf = plain;
            int n = 0;
            ASSERT_EQ(EVP_CipherUpdate(ctx.get(), buf.data(), &n, buf.data(), static_cast<int>(buf.size())), 1);
            EXPECT_EQ(n, 160);
            EXPECT_EQ(buf, expect) << enc;
        }
    }
}

// One update call over the whole buffer, output written over the input;
// false on failure.
bool CryptInPlace(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv, Bytes& buf)
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0))
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    return EVP_CipherUpdate(ctx.get(), buf.data(), &n, buf.data(), static_cast<int>(buf.size())) == 1 &&
           n == static_cast<int>(buf.size());
}

// Many blocks in one update call, so that the mode functions get them all at
// once: lengths around the batch sizes of the vector paths (8, 16 and 32
// blocks) and the 64-block steps of CBC and CFB decryption, in place and
// not, against OpenSSL's own SM4.
TEST_P(Sm4OnPath, LengthsAroundBatchSizes)
{
    Random rnd(33);
    const size_t kBlocks[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200};
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        for (size_t blocks : kBlocks) {
            Bytes key = rnd.bytes(16), iv = rnd.bytes(m.ivLen), plain = rnd.bytes(blocks * 16);
            Bytes cipher = Crypt(Openssls(m.name), true, key, iv, plain, false);
            ASSERT_EQ(cipher.size(), plain.size());
            ASSERT_EQ(Crypt(m.ours(), true, key, iv, plain, false), cipher) << blocks;
            ASSERT_EQ(Crypt(m.ours(), false, key, iv, cipher, false), plain) << blocks;
            Bytes buf = plain;
            ASSERT_TRUE(CryptInPlace(m.ours(), true, key, iv, buf));
            ASSERT_EQ(buf, cipher) << blocks;
            ASSERT_TRUE(CryptInPlace(m.ours(), false, key, iv, buf));
            ASSERT_EQ(buf, plain) << blocks;
        }
    }
}

// The mode functions on their own: whole blocks only, the remainder of the
// output untouched, the IV carried in the context.
TEST_P(Sm4OnPath, ModeFunctionsTakeWholeBlocks)
{
    Random rnd(12);
    Bytes key = rnd.bytes(16), iv = rnd.bytes(16), in = rnd.bytes(20);
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        auto fn = EVP_CIPHER_meth_get_do_cipher(m.ours());
        ASSERT_NE(fn, nullptr);
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), m.ours(), nullptr, key.data(), iv.data()), 1);
        Bytes out(20, 0xEE);
        EXPECT_EQ(fn(ctx.get(), out.data(), in.data(), 20), 1);
        Bytes firstBlock(in.begin(), in.begin() + 16);
        Bytes expect = Crypt(m.ours(), true, key, iv, firstBlock, false);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), expect);
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(4, 0xEE));
        if (m.ivLen != 0) {
            // the next IV: the ciphertext block in CBC and CFB, E(IV) in OFB
            Bytes next(EVP_CIPHER_CTX_iv(ctx.get()), EVP_CIPHER_CTX_iv(ctx.get()) + 16);
            if (m.flag == EVP_CIPH_OFB_MODE) {
                Bytes ks = Crypt(m.ours(), true, key, iv, Bytes(16, 0), false);
                EXPECT_EQ(next, ks);
            } else {
                EXPECT_EQ(next, expect);
            }
        }
    }
}

TEST(Sm4Record, IvTravelsAsAsn1Parameter)
{
    Bytes key(16, 1), iv = FromHex("000102030405060708090a0b0c0d0e0f");
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
    ASN1_TYPE* param = ASN1_TYPE_new();
    ASSERT_GT(EVP_CIPHER_param_to_asn1(ctx.get(), param), 0);
    ASSERT_EQ(param->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(ToHex(ASN1_STRING_get0_data(param->value.octet_string), ASN1_STRING_length(param->value.octet_string)),
              ToHex(iv));

    CtxPtr other(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_DecryptInit_ex(other.get(), EVP_sm4_cbc(), nullptr, nullptr, nullptr), 1);
    ASSERT_GT(EVP_CIPHER_asn1_to_param(other.get(), param), 0);
    EXPECT_EQ(Bytes(EVP_CIPHER_CTX_original_iv(other.get()), EVP_CIPHER_CTX_original_iv(other.get()) + 16), iv);
    ASN1_TYPE_free(param);
}
