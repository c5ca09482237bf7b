// The SM2 field and scalar arithmetic checked value for value against
// OpenSSL's big numbers on crafted operands: limbs of 0, all ones and 2^63,
// p and n with a limb one above or one below, and pairs whose sums land
// between the modulus and 2^256 or past 2^256. p and n lie within 2^225 of
// 2^256, so random operands almost never reach the cases where a reduction
// looks at only one of its two carries; the table reaches each of them, and
// checks that it does.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sm2_field.h"
#include "sm2_scalar.h"

namespace {

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A 256-bit number as the arithmetic holds it: four limbs, least
// significant first.
struct Num {
    uint64_t v[4];
};

BnPtr ToBn(const Num& a)
{
    unsigned char be[32];
    for (int i = 0; i < 32; i++)
        be[31 - i] = static_cast<unsigned char>(a.v[i / 8] >> (8 * (i % 8)));
    return BnPtr(BN_bin2bn(be, 32, nullptr));
}

Num FromBn(const BIGNUM* b)
{
    unsigned char be[32];
    EXPECT_EQ(32, BN_bn2binpad(b, be, 32)) << "wider than 256 bits";
    Num a{};
    for (int i = 0; i < 32; i++)
        a.v[i / 8] |= static_cast<uint64_t>(be[31 - i]) << (8 * (i % 8));
    return a;
}

void ToBytes(unsigned char out[32], const Num& a)
{
    for (int i = 0; i < 32; i++)
        out[31 - i] = static_cast<unsigned char>(a.v[i / 8] >> (8 * (i % 8)));
}

Num FromBytes(const unsigned char in[32])
{
    Num a{};
    for (int i = 0; i < 32; i++)
        a.v[i / 8] |= static_cast<uint64_t>(in[31 - i]) << (8 * (i % 8));
    return a;
}

std::string Hex(const BIGNUM* b)
{
    char* s = BN_bn2hex(b);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

std::string Hex(const Num& a)
{
    return Hex(ToBn(a).get());
}

using Ours = void (*)(Num& r, const Num& a, const Num& b);

// The scalar functions take and give 32 bytes big-endian.
template <void (*F)(unsigned char*, const unsigned char*, const unsigned char*)>
void ScalarBinary(Num& r, const Num& a, const Num& b)
{
    unsigned char x[32], y[32], out[32];
    ToBytes(x, a);
    ToBytes(y, b);
    F(out, x, y);
    r = FromBytes(out);
}

template <void (*F)(unsigned char*, const unsigned char*)>
void ScalarUnary(Num& r, const Num& a, const Num&)
{
    unsigned char x[32], out[32];
    ToBytes(x, a);
    F(out, x);
    r = FromBytes(out);
}

enum class Ref { Add, Sub, MontMul, MontSqr, Mul, Reduce, Inverse };

// Where an operation's intermediate lands: 0 an ordinary case, 1 at or
// above the modulus but below 2^256, 2 at or past 2^256 (for a
// subtraction, 1 is a borrow).
enum class Edge { None, Sum, Montgomery, Borrow, Reduce };

class Sm2LimbArithmetic : public ::testing::Test {
protected:
    BN_CTX* ctx = BN_CTX_new();
    BnPtr p = Parse("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    BnPtr n = Parse("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    BnPtr two256 = Pow2(256);
    // the field's Montgomery constants: 2^-256 mod p and p^-1 mod 2^256
    BnPtr pRinv{BN_mod_inverse(nullptr, two256.get(), p.get(), ctx)};
    BnPtr pInv{BN_mod_inverse(nullptr, p.get(), two256.get(), ctx)};

    ~Sm2LimbArithmetic() override { BN_CTX_free(ctx); }

    static BnPtr Parse(const char* hex)
    {
        BIGNUM* b = nullptr;
        BN_hex2bn(&b, hex);
        return BnPtr(b);
    }

    static BnPtr Pow2(int k)
    {
        BnPtr b(BN_new());
        BN_zero(b.get());
        BN_set_bit(b.get(), k);
        return b;
    }

    static BnPtr Sum(const BIGNUM* a, const BIGNUM* b, int sign = 1)
    {
        BnPtr r(BN_new());
        if (sign > 0)
            BN_add(r.get(), a, b);
        else
            BN_sub(r.get(), a, b);
        return r;
    }

    static BnPtr Word(BN_ULONG w)
    {
        BnPtr b(BN_new());
        BN_set_word(b.get(), w);
        return b;
    }

    // The crafted operands, all below 2^256.
    std::vector<BnPtr> Crafted()
    {
        std::vector<BnPtr> v;
        for (BN_ULONG w : {0, 1, 2})
            v.push_back(Word(w));
        BnPtr tops(BN_new()), ones = Sum(two256.get(), Word(1).get(), -1);
        BN_zero(tops.get());
        for (int i = 0; i < 4; i++) {
            BnPtr limbOnes = Sum(Pow2(64 * i + 64).get(), Pow2(64 * i).get(), -1);
            v.push_back(Pow2(64 * i));           // 1 in limb i
            v.push_back(Pow2(64 * i + 63));      // 2^63 in limb i
            v.push_back(std::move(limbOnes));    // all ones in limb i
            BN_set_bit(tops.get(), 64 * i + 63);
        }
        v.push_back(std::move(tops));  // 2^63 in every limb
        v.push_back(Sum(ones.get(), Word(1).get(), -1));
        v.push_back(Sum(Pow2(255).get(), Word(1).get(), -1));
        v.push_back(std::move(ones));
        for (const BIGNUM* m : {p.get(), n.get()}) {
            v.push_back(BnPtr(BN_dup(m)));
            v.push_back(Sum(m, Word(2).get(), -1));
            for (int i = 0; i < 4; i++) {
                // the modulus with limb i one above and one below
                v.push_back(Sum(m, Pow2(64 * i).get()));
                v.push_back(Sum(m, Pow2(64 * i).get(), -1));
            }
            BnPtr gap = Sum(two256.get(), m, -1);  // 2^256 - m
            v.push_back(Sum(gap.get(), Word(1).get(), -1));
            v.push_back(Sum(gap.get(), Word(1).get()));
            v.push_back(Sum(m, gap.get(), -1));  // -2^256 mod m
            BnPtr half(BN_new());
            BN_rshift1(half.get(), m);
            v.push_back(Sum(half.get(), Word(1).get()));  // (m + 1) / 2
            v.push_back(std::move(half));
            v.push_back(std::move(gap));
        }
        for (const BnPtr& b : v)
            EXPECT_LT(BN_cmp(b.get(), two256.get()), 0) << Hex(b.get());
        return v;
    }

    // What a reduction inside the operation sees for a and b: the sum of
    // the reduced operands, the Montgomery product before its last
    // subtraction, a borrow, or an input at or above the modulus.
    int Classify(Edge edge, const BIGNUM* m, const BIGNUM* a, const BIGNUM* b)
    {
        BnPtr ra(BN_new()), rb(BN_new()), t(BN_new());
        BN_nnmod(ra.get(), a, m, ctx);
        BN_nnmod(rb.get(), b, m, ctx);
        switch (edge) {
        case Edge::None:
            return 0;
        case Edge::Reduce:
            return BN_cmp(a, m) >= 0 ? 1 : 0;
        case Edge::Borrow:
            return BN_cmp(ra.get(), rb.get()) < 0 ? 1 : 0;
        case Edge::Sum:
            BN_add(t.get(), ra.get(), rb.get());
            break;
        case Edge::Montgomery: {
            // (a b + k p) / 2^256 with k = -a b p^-1 mod 2^256, the value
            // the four rounds of reduction leave (m is p)
            BnPtr k(BN_new());
            BN_mul(t.get(), ra.get(), rb.get(), ctx);
            BN_mod_mul(k.get(), t.get(), pInv.get(), two256.get(), ctx);
            BN_sub(k.get(), two256.get(), k.get());
            BN_nnmod(k.get(), k.get(), two256.get(), ctx);
            BN_mul(k.get(), k.get(), m, ctx);
            BN_add(t.get(), t.get(), k.get());
            BN_rshift(t.get(), t.get(), 256);
            break;
        }
        }
        if (BN_cmp(t.get(), two256.get()) >= 0)
            return 2;
        return BN_cmp(t.get(), m) >= 0 ? 1 : 0;
    }

    void Expected(Ref ref, const BIGNUM* m, BIGNUM* r, const BIGNUM* a, const BIGNUM* b)
    {
        const BIGNUM* rinv = pRinv.get();  // only the field's products are Montgomery products
        switch (ref) {
        case Ref::Add:
            BN_mod_add(r, a, b, m, ctx);
            break;
        case Ref::Sub:
            BN_mod_sub(r, a, b, m, ctx);
            break;
        case Ref::Mul:
            BN_mod_mul(r, a, b, m, ctx);
            break;
        case Ref::MontMul:
            BN_mod_mul(r, a, b, m, ctx);
            BN_mod_mul(r, r, rinv, m, ctx);
            break;
        case Ref::MontSqr:
            BN_mod_mul(r, a, a, m, ctx);
            BN_mod_mul(r, r, rinv, m, ctx);
            break;
        case Ref::Reduce:
            BN_nnmod(r, a, m, ctx);
            break;
        case Ref::Inverse: {
            BnPtr ra(BN_new());
            BN_nnmod(ra.get(), a, m, ctx);
            if (BN_is_zero(ra.get()))
                BN_zero(r);
            else
                BN_mod_inverse(r, ra.get(), m, ctx);
            break;
        }
        }
    }
};

TEST_F(Sm2LimbArithmetic, FieldAndScalarOperationsMatchBigNumbersOnCraftedLimbs)
{
    std::vector<BnPtr> all = Crafted();
    // Field operands are below p; scalars may be any 256-bit value.
    std::vector<const BIGNUM*> field, scalar;
    for (const BnPtr& b : all) {
        scalar.push_back(b.get());
        if (BN_cmp(b.get(), p.get()) < 0)
            field.push_back(b.get());
    }

    const struct Row {
        const char* name;
        bool field;
        bool unary;
        Ours ours;
        Ref ref;
        Edge edge;
        int edges;  // how many of the edge classes 1 and 2 the operands must reach
    } rows[] = {
        {"field a + b", true, false, [](Num& r, const Num& a, const Num& b) { fe_add(r.v, a.v, b.v); },
         Ref::Add, Edge::Sum, 2},
        {"field a - b", true, false, [](Num& r, const Num& a, const Num& b) { fe_sub(r.v, a.v, b.v); },
         Ref::Sub, Edge::Borrow, 1},
        {"field a b / 2^256", true, false, [](Num& r, const Num& a, const Num& b) { fe_mul(r.v, a.v, b.v); },
         Ref::MontMul, Edge::Montgomery, 2},
        {"field a^2 / 2^256", true, true, [](Num& r, const Num& a, const Num&) { fe_sqr(r.v, a.v); },
         Ref::MontSqr, Edge::Montgomery, 2},
        {"scalar a + b", false, false, ScalarBinary<sm2_scalar_add>, Ref::Add, Edge::Sum, 2},
        {"scalar a - b", false, false, ScalarBinary<sm2_scalar_sub>, Ref::Sub, Edge::Borrow, 1},
        {"scalar a b", false, false, ScalarBinary<sm2_scalar_mul>, Ref::Mul, Edge::None, 0},
        {"scalar a mod n", false, true, ScalarUnary<sm2_scalar_reduce>, Ref::Reduce, Edge::Reduce, 1},
        {"scalar a^-1", false, true, ScalarUnary<sm2_scalar_inv>, Ref::Inverse, Edge::None, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BIGNUM* m = row.field ? p.get() : n.get();
        const std::vector<const BIGNUM*>& ops = row.field ? field : scalar;
        // Every pair of operands, and pairs whose reduced sum is m, m + 1,
        // halfway to 2^256 and 2^256 - 1.
        std::vector<std::pair<BnPtr, BnPtr>> inputs;
        for (const BIGNUM* a : ops) {
            if (row.unary) {
                inputs.emplace_back(BnPtr(BN_dup(a)), BnPtr(BN_dup(a)));
                continue;
            }
            for (const BIGNUM* b : ops)
                inputs.emplace_back(BnPtr(BN_dup(a)), BnPtr(BN_dup(b)));
            BnPtr ra(BN_new());
            BN_nnmod(ra.get(), a, m, ctx);
            BnPtr halfway = Sum(m, two256.get());
            BN_rshift1(halfway.get(), halfway.get());
            const BnPtr targets[] = {BnPtr(BN_dup(m)), Sum(m, Word(1).get()), std::move(halfway),
                                     Sum(two256.get(), Word(1).get(), -1)};
            for (const BnPtr& target : targets) {
                BnPtr b = Sum(target.get(), ra.get(), -1);
                if (!BN_is_negative(b.get()) && BN_cmp(b.get(), m) < 0)
                    inputs.emplace_back(BnPtr(BN_dup(a)), std::move(b));
            }
        }

        size_t wrong = 0;
        std::string examples;
        int reached[3] = {0, 0, 0};
        BnPtr want(BN_new());
        for (const auto& in : inputs) {
            const Num a = FromBn(in.first.get()), b = FromBn(in.second.get());
            Num got{};
            row.ours(got, a, b);
            Expected(row.ref, m, want.get(), in.first.get(), in.second.get());
            ++reached[Classify(row.edge, m, in.first.get(), in.second.get())];
            if (Hex(got) != Hex(want.get()) && ++wrong <= 3)
                examples += "\n  " + Hex(a) + (row.unary ? "" : ", " + Hex(b)) + ": " + Hex(got) +
                            ", not " + Hex(want.get());
        }
        EXPECT_EQ(0u, wrong) << "of " << inputs.size() << ", for example:" << examples;
        for (int e = 1; e <= row.edges; e++)
            EXPECT_LT(0, reached[e]) << "no operands reach edge " << e;
    }
}

}  // namespace
