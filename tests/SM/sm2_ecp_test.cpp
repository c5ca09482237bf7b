// The curve arithmetic behind the SM2 operations, checked against OpenSSL's
// own point multiplication on its built-in SM2 group.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sm2_ecp.h"

namespace {

using Bytes32 = std::array<unsigned char, 32>;
using Point = std::array<unsigned char, 64>;

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Each test gets a fresh fixture holding OpenSSL's built-in SM2 group and a scratch BN_CTX, which
// the destructor frees; every helper below works in that group.
class Sm2EcpTest : public ::testing::Test {
protected:
    std::unique_ptr<EC_GROUP, GroupFree> group{EC_GROUP_new_by_curve_name(NID_sm2)};
    BN_CTX* ctx = BN_CTX_new();

    ~Sm2EcpTest() override { BN_CTX_free(ctx); }

    // Parses big-endian hex into a BIGNUM that the returned pointer owns; BN_hex2bn allocates the
    // number because bn starts out null.
    BnPtr Hex(const std::string& hex)
    {
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, hex.c_str());
        return BnPtr(bn);
    }

    // Big-endian and left-padded with zeros to the 32 bytes the sm2_ecp functions take, so 5
    // becomes 31 zero bytes followed by 05.
    static Bytes32 To32(const BIGNUM* bn)
    {
        Bytes32 out{};
        BN_bn2binpad(bn, out.data(), 32);
        return out;
    }

    // The reference: scalar * point (or * G when point is null) through
    // OpenSSL; returns false for the point at infinity.
    bool Reference(const BIGNUM* k, const EC_POINT* point, Point& out)
    {
        PointPtr r(EC_POINT_new(group.get()));
        // With a point, k is the point's multiplier and the generator term is null; with no point,
        // k goes in the generator slot, giving k * G.
        bool ok = point ? EC_POINT_mul(group.get(), r.get(), nullptr, point, k, ctx)
                        : EC_POINT_mul(group.get(), r.get(), k, nullptr, nullptr, ctx);
        EXPECT_TRUE(ok);
        // The point at infinity has no affine coordinates, so the function returns before asking
        // for them and leaves out untouched.
        if (EC_POINT_is_at_infinity(group.get(), r.get()))
            return false;
        BnPtr x(BN_new()), y(BN_new());
        EXPECT_TRUE(EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), y.get(), ctx));
        // The layout is x then y, 32 bytes each, the same 64-byte form that the sm2_ecp functions
        // read and write.
        BN_bn2binpad(x.get(), out.data(), 32);
        BN_bn2binpad(y.get(), out.data() + 32, 32);
        return true;
    }

    // Encode does not check for infinity, so callers only pass points that are known to be finite.
    Point Encode(const EC_POINT* p)
    {
        Point out{};
        BnPtr x(BN_new()), y(BN_new());
        EXPECT_TRUE(EC_POINT_get_affine_coordinates(group.get(), p, x.get(), y.get(), ctx));
        BN_bn2binpad(x.get(), out.data(), 32);
        BN_bn2binpad(y.get(), out.data() + 32, 32);
        return out;
    }

    // Scalars that reach the edges of the window recoding and of the group.
    std::vector<BnPtr> Scalars()
    {
        std::vector<BnPtr> v;
        // The short values F, 10, 11, FF and 100 sit on both sides of hex digit boundaries; the
        // long ones are near n, have a single top bit or repeat one pattern.
        const char* fixed[] = {
            "1", "2", "F", "10", "11", "FF", "100",
            // every window digit at its largest value
            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",  // n - 1
            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",  // n - 2
            "F000000000000000000000000000000000000000000000000000000000000000",
            "8000000000000000000000000000000000000000000000000000000000000000",
            "0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
            "1111111111111111111111111111111111111111111111111111111111111111",
            "7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF39F6E1F6A1EF5A3EA5F43D34F6E4E5A1",
        };
        for (const char* h : fixed)
            v.push_back(Hex(h));
        // The 24 random scalars are drawn uniformly from [0, n), so with the 16 fixed ones each
        // test sees 40 scalars.
        for (int i = 0; i < 24; i++) {
            BnPtr k(BN_new());
            BN_rand_range(k.get(), EC_GROUP_get0_order(group.get()));
            v.push_back(std::move(k));
        }
        return v;
    }
};

TEST_F(Sm2EcpTest, FixedBaseMatchesOpenssl)
{
    for (const auto& k : Scalars()) {
        Point want{}, got{};
        ASSERT_TRUE(Reference(k.get(), nullptr, want));
        Bytes32 kb = To32(k.get());
        // The scalar's hex is printed on failure so that a mismatch can be reproduced.
        ASSERT_EQ(1, sm2_ecp_mul_g(got.data(), kb.data())) << BN_bn2hex(k.get());
        EXPECT_EQ(want, got) << BN_bn2hex(k.get());
    }
}

TEST_F(Sm2EcpTest, VariableBaseMatchesOpenssl)
{
    // a random base point and scalars, both multiplications
    BnPtr m(BN_new());
    BN_rand_range(m.get(), EC_GROUP_get0_order(group.get()));
    PointPtr base(EC_POINT_new(group.get()));
    ASSERT_TRUE(EC_POINT_mul(group.get(), base.get(), m.get(), nullptr, nullptr, ctx));
    // pb is the base in x || y form, which is what the variable-base functions take.
    Point pb = Encode(base.get());

    for (const auto& k : Scalars()) {
        Point want{}, got{}, got_public{};
        ASSERT_TRUE(Reference(k.get(), base.get(), want));
        Bytes32 kb = To32(k.get());
        // Both the secret-scalar and the public-scalar multiplication must match the same
        // reference bytes.
        ASSERT_EQ(1, sm2_ecp_mul(got.data(), kb.data(), pb.data()));
        EXPECT_EQ(want, got) << BN_bn2hex(k.get());
        ASSERT_EQ(1, sm2_ecp_mul_public(got_public.data(), kb.data(), pb.data()));
        EXPECT_EQ(want, got_public) << BN_bn2hex(k.get());
    }
}

TEST_F(Sm2EcpTest, DoubleMultiplicationMatchesOpenssl)
{
    BnPtr m(BN_new());
    BN_rand_range(m.get(), EC_GROUP_get0_order(group.get()));
    PointPtr q(EC_POINT_new(group.get()));
    ASSERT_TRUE(EC_POINT_mul(group.get(), q.get(), m.get(), nullptr, nullptr, ctx));
    Point qb = Encode(q.get());
    auto scalars = Scalars();
    // The test pairs each scalar with the next one, giving 39 pairs (s, t) checked against
    // OpenSSL's s G + t Q.
    for (size_t i = 0; i + 1 < scalars.size(); i++) {
        const BIGNUM* s = scalars[i].get();
        const BIGNUM* t = scalars[i + 1].get();
        PointPtr r(EC_POINT_new(group.get()));
        // With a generator scalar and a point scalar together, EC_POINT_mul returns s G + t Q in a
        // single call.
        ASSERT_TRUE(EC_POINT_mul(group.get(), r.get(), s, q.get(), t, ctx));
        Point want = Encode(r.get()), got{};
        Bytes32 sb = To32(s), tb = To32(t);
        ASSERT_EQ(1, sm2_ecp_mul_g_add_public(got.data(), sb.data(), tb.data(), qb.data()));
        EXPECT_EQ(want, got);
    }

    // s G + t Q with Q = G and t = n - s cancels to the point at infinity;
    // with t = s it is a doubling inside the final addition
    Point g = Encode(EC_GROUP_get0_generator(group.get()));
    BnPtr s = Hex("1234567890ABCDEF1234567890ABCDEF");
    BnPtr t(BN_new());
    // t = n - s, so s G + t G = n G, the point at infinity, which the function reports with 0.
    BN_sub(t.get(), EC_GROUP_get0_order(group.get()), s.get());
    Bytes32 sb = To32(s.get()), tb = To32(t.get());
    Point out{};
    EXPECT_EQ(0, sm2_ecp_mul_g_add_public(out.data(), sb.data(), tb.data(), g.data()));
    BnPtr two_s(BN_new());
    // s has 128 bits, so 2s stays below n and s G + s G equals (2s) G with no reduction.
    BN_lshift1(two_s.get(), s.get());
    Point want{};
    ASSERT_TRUE(Reference(two_s.get(), nullptr, want));
    ASSERT_EQ(1, sm2_ecp_mul_g_add_public(out.data(), sb.data(), sb.data(), g.data()));
    EXPECT_EQ(want, out);
}

TEST_F(Sm2EcpTest, ScalarsAtOrAboveTheOrder)
{
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    Point g = Encode(EC_GROUP_get0_generator(group.get()));
    // zero is the scalar 0 and nb is n itself; both must give the point at infinity, reported as
    // 0.
    Bytes32 zero{}, nb = To32(n);
    Point out{};
    // 0 and n give the point at infinity
    EXPECT_EQ(0, sm2_ecp_mul_g(out.data(), zero.data()));
    EXPECT_EQ(0, sm2_ecp_mul_g(out.data(), nb.data()));
    EXPECT_EQ(0, sm2_ecp_mul(out.data(), nb.data(), g.data()));
    EXPECT_EQ(0, sm2_ecp_mul_public(out.data(), nb.data(), g.data()));
    EXPECT_EQ(0, sm2_ecp_mul_public(out.data(), zero.data(), g.data()));
    // n + 5 acts as 5 on the secret-scalar paths and in the public one
    BnPtr k(BN_dup(n));
    // n + 5 still fits in 32 bytes, so it exercises a scalar above the order rather than a wider
    // one.
    BN_add_word(k.get(), 5);
    BnPtr five = Hex("5");
    Point want{};
    ASSERT_TRUE(Reference(five.get(), nullptr, want));
    Bytes32 kb = To32(k.get());
    ASSERT_EQ(1, sm2_ecp_mul_g(out.data(), kb.data()));
    EXPECT_EQ(want, out);
    ASSERT_EQ(1, sm2_ecp_mul(out.data(), kb.data(), g.data()));
    EXPECT_EQ(want, out);
    ASSERT_EQ(1, sm2_ecp_mul_public(out.data(), kb.data(), g.data()));
    EXPECT_EQ(want, out);
}

TEST_F(Sm2EcpTest, PointsOffTheCurveAreRefused)
{
    Point g = Encode(EC_GROUP_get0_generator(group.get()));
    EXPECT_EQ(1, sm2_ecp_is_on_curve(g.data()));

    Point off = g;
    // Flipping the low bit of y makes a point that the test expects to lie off the curve.
    off[63] ^= 1;
    Point zero{};
    // x = p with G's y: the number is out of range even though x mod p = 0
    Point x_is_p = g;
    BnPtr p(BN_new());
    EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx);
    // Writing p over the x bytes gives an x that is congruent to 0 but out of range, and it must
    // be refused before any reduction.
    BN_bn2binpad(p.get(), x_is_p.data(), 32);
    // G's x with y + p, out of range
    Point y_plus_p = g;
    BnPtr y(BN_bin2bn(g.data() + 32, 32, nullptr));
    BN_add(y.get(), y.get(), p.get());
    // y + p can only be encoded when it still fits in 32 bytes; otherwise that case is skipped.
    bool y_fits = BN_num_bytes(y.get()) <= 32;

    Bytes32 k{};
    k[31] = 3;
    Point out{};
    for (const Point* bad : {&off, &zero, &x_is_p}) {
        EXPECT_EQ(0, sm2_ecp_is_on_curve(bad->data()));
        // Refused points give -1, which the test keeps apart from 0, the result for the point at
        // infinity.
        EXPECT_EQ(-1, sm2_ecp_mul(out.data(), k.data(), bad->data()));
        EXPECT_EQ(-1, sm2_ecp_mul_public(out.data(), k.data(), bad->data()));
        EXPECT_EQ(-1, sm2_ecp_mul_g_add_public(out.data(), k.data(), k.data(), bad->data()));
    }
    if (y_fits) {
        BN_bn2binpad(y.get(), y_plus_p.data() + 32, 32);
        EXPECT_EQ(0, sm2_ecp_is_on_curve(y_plus_p.data()));
    }
}

}  // namespace
