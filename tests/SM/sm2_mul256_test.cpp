// The 512-bit product and square shared by the arithmetic modulo p and
// modulo n, checked limb for limb against OpenSSL's big numbers: on limb
// patterns that make every carry run the whole way (all ones, top bits, the
// moduli themselves) and on random numbers of the full 256 bits, which the
// two reductions never pass in whole but the product must still get right.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sm2_limbs.h"
#include "sm_test_util.h"

namespace {

struct Limbs4 {
    uint64_t v[4];
};

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr FromLimbs(const uint64_t* limbs, int count)
{
    std::vector<unsigned char> be(static_cast<size_t>(count) * 8);
    for (int i = 0; i < count; i++)
        for (int j = 0; j < 8; j++)
            be[static_cast<size_t>((count - 1 - i) * 8 + 7 - j)] = static_cast<unsigned char>(limbs[i] >> (8 * j));
    return BnPtr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

std::string Hex(const BIGNUM* bn)
{
    char* s = BN_bn2hex(bn);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

std::string Hex(const uint64_t* limbs, int count)
{
    return Hex(FromLimbs(limbs, count).get());
}

std::vector<Limbs4> Operands()
{
    const uint64_t ones = ~0ull, top = 1ull << 63;
    std::vector<Limbs4> v = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{ones, ones, ones, ones}},                   // 2^256 - 1
        {{ones, 0, 0, 0}},                            // one full low limb
        {{0, 0, 0, ones}},                            // one full high limb
        {{top, top, top, top}},                       // the doubled cross products overflow
        {{ones - 1, ones, ones, ones}},               // 2^256 - 2
        {{0, 0, 0, top}},                             // 2^255
        {{0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}},  // p
        {{0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}},  // n
    };
    smtest::Random rnd(0x5332);
    for (int i = 0; i < 30; i++) {
        smtest::Bytes b = rnd.bytes(32);
        Limbs4 l{};
        for (int k = 0; k < 32; k++)
            l.v[k / 8] |= static_cast<uint64_t>(b[static_cast<size_t>(k)]) << (8 * (k % 8));
        v.push_back(l);
    }
    return v;
}

TEST(Sm2Mul256, ProductAndSquareMatchBigNumbers)
{
    BN_CTX* ctx = BN_CTX_new();
    ASSERT_NE(nullptr, ctx);
    const std::vector<Limbs4> ops = Operands();
    for (const Limbs4& a : ops) {
        BnPtr ba = FromLimbs(a.v, 4);
        BnPtr want(BN_new());
        uint64_t t[8];

        ASSERT_EQ(1, BN_sqr(want.get(), ba.get(), ctx));
        sqr256(t, a.v);
        EXPECT_EQ(Hex(want.get()), Hex(t, 8)) << Hex(a.v, 4) << " squared";

        for (const Limbs4& b : ops) {
            BnPtr bb = FromLimbs(b.v, 4);
            ASSERT_EQ(1, BN_mul(want.get(), ba.get(), bb.get(), ctx));
            mul256(t, a.v, b.v);
            EXPECT_EQ(Hex(want.get()), Hex(t, 8)) << Hex(a.v, 4) << " * " << Hex(b.v, 4);
        }
    }
    BN_CTX_free(ctx);
}

}  // namespace
