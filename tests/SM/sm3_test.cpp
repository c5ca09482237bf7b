// SM3: example values, split independence, the plain-data context, the
// digest record, and agreement with OpenSSL's own SM3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "fp7.h"
#include "sm3.h"
#include "sm_test_util.h"

using namespace smtest;

namespace {

struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Bytes OurSm3(const Bytes& m)
{
    Bytes out(32);
    SM3(m.data(), m.size(), out.data());
    return out;
}

Bytes EvpHash(const EVP_MD* md, const Bytes& m)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr))
        return {};
    out.resize(n);
    return out;
}

// OpenSSL's own SM3, from its provider.
const EVP_MD* OpensslSm3()
{
    static MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    return md.get();
}

// Hashes m in the given pieces through the context functions.
Bytes HashInPieces(const Bytes& m, const std::vector<size_t>& cuts)
{
    SM3_CTX c;
    SM3_Init(&c);
    size_t prev = 0;
    for (size_t cut : cuts) {
        SM3_Update(&c, m.data() + prev, cut - prev);
        prev = cut;
    }
    SM3_Update(&c, m.data() + prev, m.size() - prev);
    Bytes out(32);
    SM3_Final(&c, out.data());
    return out;
}

}  // namespace

TEST(Sm3, ExampleValues)
{
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        Bytes m = FromText(c.msg);
        EXPECT_EQ(ToHex(OurSm3(m)), c.digest);
        EXPECT_EQ(ToHex(EvpHash(EVP_sm3(), m)), c.digest);
        EXPECT_EQ(ToHex(EvpHash(OpensslSm3(), m)), c.digest);
    }
}

TEST(Sm3, OneShotReturnsItsOutputBuffer)
{
    unsigned char out[32];
    EXPECT_EQ(SM3(reinterpret_cast<const unsigned char*>("abc"), 3, out), out);
}

// The value must not depend on how the message is cut: every two-way cut and
// byte-by-byte feeding of messages around the block sizes, checked against
// OpenSSL's SM3.
TEST(Sm3, EverySplitAgreesWithOpenssl)
{
    Random rnd(3);
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 191, 200, 257}) {
        Bytes m = rnd.bytes(len);
        Bytes expect = EvpHash(OpensslSm3(), m);
        ASSERT_EQ(OurSm3(m), expect) << len;
        for (size_t cut = 0; cut <= len; cut++)
            ASSERT_EQ(HashInPieces(m, {cut}), expect) << len << " cut " << cut;
        std::vector<size_t> each;
        for (size_t i = 1; i < len; i++)
            each.push_back(i);
        ASSERT_EQ(HashInPieces(m, each), expect) << len << " byte by byte";
    }
}

TEST(Sm3, RandomLengthsAndPiecesAgreeWithOpenssl)
{
    Random rnd(7);
    for (int round = 0; round < 200; round++) {
        Bytes m = rnd.bytes(rnd.below(5000));
        std::vector<size_t> cuts;
        size_t at = 0;
        while (at < m.size()) {
            at += rnd.below(300);
            if (at < m.size())
                cuts.push_back(at);
        }
        ASSERT_EQ(HashInPieces(m, cuts), EvpHash(OpensslSm3(), m)) << m.size();
    }
}

// The whole context, not only the value, is the same whichever way the bytes
// came in, so a byte copy of it always continues correctly.
TEST(Sm3, ContextStateDoesNotDependOnTheSplit)
{
    Random rnd(11);
    Bytes m = rnd.bytes(300);
    for (size_t len : {0, 5, 64, 100, 128, 130, 300}) {
        SM3_CTX bulk, bytewise;
        SM3_Init(&bulk);
        SM3_Init(&bytewise);
        SM3_Update(&bulk, m.data(), len);
        for (size_t i = 0; i < len; i++)
            SM3_Update(&bytewise, m.data() + i, 1);
        EXPECT_EQ(0, memcmp(&bulk, &bytewise, sizeof(SM3_CTX))) << len;

        // a byte copy continues the same hash
        SM3_CTX copy;
        memcpy(&copy, &bulk, sizeof(copy));
        SM3_Update(&bulk, m.data() + len, m.size() - len);
        SM3_Update(&copy, m.data() + len, m.size() - len);
        unsigned char a[32], b[32];
        SM3_Final(&bulk, a);
        SM3_Final(&copy, b);
        EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
        EXPECT_EQ(ToHex(a, 32), ToHex(OurSm3(m)));
    }
}

// Padding: 55 bytes still fit one block with the length, 56 need a second
// one; the bit count after finishing includes the padding bytes.
TEST(Sm3, PaddingBlockCount)
{
    struct Case {
        size_t len;
        uint32_t bitsAfterFinal;
    } cases[] = {{0, 448}, {55, 448}, {56, 960}, {63, 960}, {64, 960}, {119, 960}, {120, 1472}};
    for (const auto& c : cases) {
        Bytes m(c.len, 'x');
        SM3_CTX ctx;
        SM3_Init(&ctx);
        SM3_Update(&ctx, m.data(), m.size());
        EXPECT_EQ(ctx.Nl, c.len * 8);
        unsigned char out[32];
        ASSERT_EQ(SM3_Final(&ctx, out), 1);
        // the count stops at 448 mod 512; the length words complete the block
        EXPECT_EQ(ctx.Nl, c.bitsAfterFinal) << c.len;
        EXPECT_EQ(ctx.W[14], 0u);
        EXPECT_EQ(ctx.W[15], c.len * 8);
        EXPECT_EQ(ToHex(out, 32), ToHex(EvpHash(OpensslSm3(), m))) << c.len;
    }
}

// The high word of the bit count takes the carry when the low word wraps,
// and the split still makes no difference across the wrap.
TEST(Sm3, BitCountCarriesIntoHighWord)
{
    Random rnd(5);
    Bytes m = rnd.bytes(200);
    SM3_CTX start;
    SM3_Init(&start);
    start.Nl = 0xFFFFFFFFu - 8 * 40 + 1;  // 40 bytes before the wrap, block position 24

    SM3_CTX bulk = start, bytewise = start;
    SM3_Update(&bulk, m.data(), m.size());
    for (unsigned char b : m)
        SM3_Update(&bytewise, &b, 1);
    EXPECT_EQ(bulk.Nh, 1u);
    EXPECT_EQ(bulk.Nl, 8u * 160);
    EXPECT_EQ(0, memcmp(&bulk, &bytewise, sizeof(SM3_CTX)));

    unsigned char out[32];
    SM3_Final(&bulk, out);
    EXPECT_EQ(bulk.W[14], 1u);
    EXPECT_EQ(bulk.W[15], 8u * 160);
}

TEST(Sm3, NullArguments)
{
    SM3_CTX c;
    unsigned char out[32];
    EXPECT_EQ(SM3_Init(nullptr), 0);
    EXPECT_EQ(SM3_Update(nullptr, "a", 1), 0);
    EXPECT_EQ(SM3_Final(nullptr, out), 0);
    ASSERT_EQ(SM3_Init(&c), 1);
    EXPECT_EQ(SM3_Final(&c, nullptr), 0);

    SM3_Update(&c, "ab", 2);
    SM3_CTX before = c;
    EXPECT_EQ(SM3_Update(&c, nullptr, 0), 1);
    EXPECT_EQ(0, memcmp(&before, &c, sizeof(c)));
    EXPECT_EQ(SM3_Update(&c, nullptr, 5), 0);
    EXPECT_EQ(0, memcmp(&before, &c, sizeof(c)));
    SM3_Update(&c, "c", 1);
    SM3_Final(&c, out);
    EXPECT_EQ(ToHex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(Sm3, InitStartsOverAndClearsTheBuffers)
{
    SM3_CTX c;
    memset(&c, 0xA5, sizeof(c));
    ASSERT_EQ(SM3_Init(&c), 1);
    EXPECT_EQ(c.V[0], 0x7380166fu);
    EXPECT_EQ(c.V[7], 0xb0fb0e4eu);
    EXPECT_EQ(c.Nl, 0u);
    EXPECT_EQ(c.Nh, 0u);
    for (uint32_t w : c.W)
        EXPECT_EQ(w, 0u);
    for (uint32_t w : c.W1)
        EXPECT_EQ(w, 0u);
}

TEST(Sm3Record, Fields)
{
    const EVP_MD* md = EVP_sm3();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md, EVP_sm3());
    EXPECT_EQ(translateinternalnid(EVP_MD_get_type(md)), SM_ID_SM3);
    EXPECT_EQ(EVP_MD_get_type(md), OBJ_txt2nid("1.2.156.10197.1.401"));
    EXPECT_EQ(EVP_MD_get_pkey_type(md), NID_undef);
    EXPECT_EQ(EVP_MD_get_size(md), 32);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);
    EXPECT_EQ(EVP_MD_get_flags(md), 0ul);
    EXPECT_EQ(EVP_MD_meth_get_app_datasize(md), 576);
    EXPECT_GE(576u, sizeof(SM3_CTX));
    EXPECT_EQ(EVP_MD_meth_get_copy(md), nullptr);
    EXPECT_EQ(EVP_MD_meth_get_cleanup(md), nullptr);
    EXPECT_EQ(EVP_MD_meth_get_ctrl(md), nullptr);
}

// The name "sm3" finds OpenSSL's own SM3: the record is never put into
// OpenSSL's digest table.
TEST(Sm3Record, NameLookupFindsOpensslsOwn)
{
    initsm2internalnid();
    const EVP_MD* byName = EVP_get_digestbyname("sm3");
    ASSERT_NE(byName, nullptr);
    EXPECT_NE(byName, EVP_sm3());
    EXPECT_EQ(EVP_get_digestbynid(EVP_MD_get_type(EVP_sm3())), byName);

    MdPtr fetched(EVP_MD_fetch(nullptr, "sm3", nullptr));
    ASSERT_NE(fetched, nullptr);
    EXPECT_NE(fetched.get(), EVP_sm3());
    EXPECT_NE(EVP_MD_get0_provider(fetched.get()), nullptr);
}

TEST(Sm3Record, DigestCallsReuseAndCopy)
{
    Random rnd(17);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    MdCtxPtr copy(EVP_MD_CTX_new());
    for (int round = 0; round < 20; round++) {
        Bytes a = rnd.bytes(rnd.below(300));
        Bytes b = rnd.bytes(rnd.below(300));
        Bytes ab = a;
        ab.insert(ab.end(), b.begin(), b.end());

        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), a.data(), a.size()), 1);
        ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), b.data(), b.size()), 1);
        ASSERT_EQ(EVP_DigestUpdate(copy.get(), b.data(), b.size()), 1);

        unsigned char x[32], y[32];
        unsigned int nx = 0, ny = 0;
        ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), x, &nx), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(copy.get(), y, &ny), 1);
        ASSERT_EQ(nx, 32u);
        ASSERT_EQ(ny, 32u);
        std::string expect = ToHex(EvpHash(OpensslSm3(), ab));
        EXPECT_EQ(ToHex(x, 32), expect);
        EXPECT_EQ(ToHex(y, 32), expect);
    }
}
