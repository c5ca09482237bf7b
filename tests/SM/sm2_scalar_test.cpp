// Arithmetic modulo the SM2 group order, checked against OpenSSL's big
// numbers on random values and on the values at the edges of the range.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sm2.h"
#include "sm2_scalar.h"

namespace {

using Bytes32 = std::array<unsigned char, 32>;

// Deleter that lets std::unique_ptr release a BIGNUM with BN_free, so every reference number built
// below is freed when its BnPtr goes out of scope.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

class Sm2ScalarTest : public ::testing::Test {
protected:
    // Each test gets its own context and its own copy of the order; the destructor frees the
    // context, and the BnPtr frees n.
    BN_CTX* ctx = BN_CTX_new();
    BnPtr n{BN_bin2bn(EC_SM2_n, 32, nullptr)};

    ~Sm2ScalarTest() override { BN_CTX_free(ctx); }

    static BnPtr Bn(const Bytes32& b) { return BnPtr(BN_bin2bn(b.data(), 32, nullptr)); }

    static Bytes32 To32(const BIGNUM* bn)
    {
        Bytes32 out{};
        // BN_bn2binpad left-pads with zeros and returns -1 when the value needs more than 32
        // bytes, so a reference result that does not fit shows up as a failure.
        EXPECT_EQ(32, BN_bn2binpad(bn, out.data(), 32));
        return out;
    }

    static std::string Hex(const Bytes32& b)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (unsigned char c : b) {
            // High nibble first, so the byte 0x3A becomes "3A"; comparing such strings makes gtest
            // print both operands readably.
            s += digits[c >> 4];
            s += digits[c & 15];
        }
        return s;
    }

    // n + delta for a small delta (negative allowed), as 32 bytes; wraps
    // below 2^256 only for the values used here.
    Bytes32 NPlus(long delta)
    {
        // Works on a copy so the fixture's n stays intact for later reference calls.
        BnPtr v(BN_dup(n.get()));
        if (delta >= 0)
            BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
        else
            BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
        return To32(v.get());
    }

    // Values at the edges (0, 1, 2^64 + 1, n - 1, n, n + 1, 2^256 - 1)
    // followed by random 256-bit values.
    std::vector<Bytes32> Values(int random)
    {
        // The array is big-endian: byte 31 has weight 1 and byte 23 has weight 2^(8*8) = 2^64, so
        // two64 holds 2^64 + 1.
        Bytes32 zero{}, one{}, two64{}, all{};
        one[31] = 1;
        two64[23] = 1;
        two64[31] = 1;
        all.fill(0xFF);
        // n, n + 1 and 2^256 - 1 are not reduced, so every operation is checked on inputs of n or
        // more as well.
        std::vector<Bytes32> v = {zero, one, two64, NPlus(-1), NPlus(0), NPlus(1), all};
        for (int i = 0; i < random; i++) {
            Bytes32 r;
            // The random operands change from run to run; the streamed failure messages print the
            // operands of any case that fails.
            RAND_bytes(r.data(), 32);
            v.push_back(r);
        }
        return v;
    }

    // op is one of OpenSSL's modular functions taking (result, a, b, modulus, ctx); each gives a
    // value in [0, n), the form the SM2 functions must match.
    Bytes32 Ref(int (*op)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*), const Bytes32& a,
                const Bytes32& b)
    {
        BnPtr r(BN_new());
        // The temporaries made by Bn live until the end of this full expression, so their pointers
        // stay valid while op runs.
        EXPECT_EQ(1, op(r.get(), Bn(a).get(), Bn(b).get(), n.get(), ctx));
        return To32(r.get());
    }
};

TEST_F(Sm2ScalarTest, SumsDifferencesAndProductsMatchBigNumbers)
{
    // 7 edge values plus 40 random ones give 47 values and 47 * 47 = 2209 ordered pairs, so both
    // operand orders are tried.
    std::vector<Bytes32> values = Values(40);
    for (const Bytes32& a : values) {
        for (const Bytes32& b : values) {
            Bytes32 got;
            sm2_scalar_add(got.data(), a.data(), b.data());
            EXPECT_EQ(Hex(Ref(BN_mod_add, a, b)), Hex(got)) << Hex(a) << " + " << Hex(b);
            sm2_scalar_sub(got.data(), a.data(), b.data());
            EXPECT_EQ(Hex(Ref(BN_mod_sub, a, b)), Hex(got)) << Hex(a) << " - " << Hex(b);
            sm2_scalar_mul(got.data(), a.data(), b.data());
            EXPECT_EQ(Hex(Ref(BN_mod_mul, a, b)), Hex(got)) << Hex(a) << " * " << Hex(b);
        }
    }
}

TEST_F(Sm2ScalarTest, InverseReductionAndZeroTest)
{
    for (const Bytes32& a : Values(200)) {
        BnPtr ra(BN_new());
        // BN_nnmod gives the non-negative remainder, the reference for sm2_scalar_reduce.
        ASSERT_EQ(1, BN_nnmod(ra.get(), Bn(a).get(), n.get(), ctx));
        Bytes32 got;
        sm2_scalar_reduce(got.data(), a.data());
        EXPECT_EQ(Hex(To32(ra.get())), Hex(got)) << Hex(a);
        // Both 0 and n reduce to zero, so sm2_scalar_is_zero must report 1 for the bytes of n too,
        // not only for all-zero bytes.
        EXPECT_EQ(BN_is_zero(ra.get()) ? 1 : 0, sm2_scalar_is_zero(a.data())) << Hex(a);

        sm2_scalar_inv(got.data(), a.data());
        if (BN_is_zero(ra.get())) {
            EXPECT_EQ(Hex(Bytes32{}), Hex(got)) << "no inverse of " << Hex(a);
            continue;
        }
        // With a null first argument BN_mod_inverse allocates the result, which inv now owns; a
        // null result would mean there is no inverse, so the test stops.
        BnPtr inv(BN_mod_inverse(nullptr, ra.get(), n.get(), ctx));
        ASSERT_NE(nullptr, inv);
        EXPECT_EQ(Hex(To32(inv.get())), Hex(got)) << Hex(a);
    }
}

TEST_F(Sm2ScalarTest, OutputMayBeAnInput)
{
    Bytes32 a, b, want;
    RAND_bytes(a.data(), 32);
    RAND_bytes(b.data(), 32);
    // The result computed with separate buffers is the reference for the in-place calls that
    // follow.
    sm2_scalar_mul(want.data(), a.data(), b.data());
    Bytes32 x = a;
    // Output and first input share one buffer here, and the result must still match.
    sm2_scalar_mul(x.data(), x.data(), b.data());
    EXPECT_EQ(Hex(want), Hex(x));
    sm2_scalar_inv(want.data(), a.data());
    x = a;
    sm2_scalar_inv(x.data(), x.data());
    EXPECT_EQ(Hex(want), Hex(x));
}

}  // namespace
