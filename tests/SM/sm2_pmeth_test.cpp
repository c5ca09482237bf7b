// SM2 keys in the EVP layer: routing through the per-key engine, the key
// method's sign, verify, encrypt and decrypt entries, and the key
// constructors.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "sm2_evp_fixture.h"
#include "sm2_p7.h"
#include "sm2_pameth.h"
#include "sm3.h"

// Bytes the program holds on the heap: the allocator's own count in a
// sanitizer build (its quarantine keeps freed memory back from malloc's
// figures), malloc's figures otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define SM2_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SM2_TEST_ASAN 1
#endif
#endif

#ifdef SM2_TEST_ASAN
// The sanitizer runtime's allocator statistics (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

using namespace sm2evp;
using smtest::FromText;

namespace {

class Sm2Pmeth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initsm2internalnid(); }
    void SetUp() override
    {
        ERR_clear_error();
        pair_ = MakePair();
        ASSERT_TRUE(pair_.ossl);
        ASSERT_EQ(pair_.point.size(), 65u);
    }
    Sm2Pair pair_;
    const Bytes msg_ = FromText("message digest");
};

Ptr<EVP_PKEY> PlainP256Key()
{
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(ec);
    Ptr<EVP_PKEY> pkey(EVP_PKEY_new());
    EVP_PKEY_assign_EC_KEY(pkey.get(), ec);
    return pkey;
}

}  // namespace

TEST_F(Sm2Pmeth, KeyFromInitCarriesTheSm2EngineAndStaysAnEcKey)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_EC);
    EXPECT_EQ(EC_KEY_is_sm2(EVP_PKEY_get0_EC_KEY(key.get())), 1);

    ENGINE* e = EVP_PKEY_SM2_get0_engine(key.get());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ENGINE_get_id(e), "sm2");
    EXPECT_STREQ(ENGINE_get_name(e), "sm2 support");

    // The engine's key-method function: the one-entry list {408}, a method
    // for 408, none (but success) for any other type.
    ENGINE_PKEY_METHS_PTR fn = ENGINE_get_pkey_meths(e);
    ASSERT_NE(fn, nullptr);
    const int* nids = nullptr;
    ASSERT_EQ(fn(e, nullptr, &nids, 0), 1);
    EXPECT_EQ(nids[0], EVP_PKEY_EC);
    EVP_PKEY_METHOD* other = reinterpret_cast<EVP_PKEY_METHOD*>(1);
    EXPECT_EQ(fn(e, &other, nullptr, EVP_PKEY_RSA), 1);
    EXPECT_EQ(other, nullptr);

    const EVP_PKEY_METHOD* m = ENGINE_get_pkey_meth(e, EVP_PKEY_EC);
    ASSERT_NE(m, nullptr);
    int id = 0, flags = -1;
    EVP_PKEY_meth_get0_info(&id, &flags, m);
    EXPECT_EQ(id, SM2_OBJ_id2nid(SM_ID_SM2));
    EXPECT_EQ(flags & (EVP_PKEY_FLAG_AUTOARGLEN | EVP_PKEY_FLAG_SIGCTX_CUSTOM), 0);
    // No control, key generation or derive entries; the copy entry only
    // refuses (OpenSSL 3 calls it without looking whether there is one).
    int (*ctrl)(EVP_PKEY_CTX*, int, int, void*) = nullptr;
    int (*ctrl_str)(EVP_PKEY_CTX*, const char*, const char*) = nullptr;
    EVP_PKEY_meth_get_ctrl(m, &ctrl, &ctrl_str);
    EXPECT_EQ(ctrl, nullptr);
    int (*copy)(EVP_PKEY_CTX*, const EVP_PKEY_CTX*) = nullptr;
    EVP_PKEY_meth_get_copy(m, &copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy(nullptr, nullptr), 0);
    int (*kg_init)(EVP_PKEY_CTX*) = nullptr;
    int (*kg)(EVP_PKEY_CTX*, EVP_PKEY*) = nullptr;
    EVP_PKEY_meth_get_keygen(m, &kg_init, &kg);
    EXPECT_EQ(kg, nullptr);

    // OpenSSL's own keys carry no such engine.
    Ptr<EVP_PKEY> plain = PlainP256Key();
    EXPECT_EQ(EVP_PKEY_SM2_get0_engine(plain.get()), nullptr);
    EXPECT_EQ(EVP_PKEY_SM2_get0_engine(pair_.ossl.get()), nullptr);
}

TEST_F(Sm2Pmeth, SignatureAgreesWithOpensslSm2BothWays)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    for (const Bytes& msg : {msg_, Bytes{0x00}, Bytes(1000, 0x5a)}) {
        Bytes sig = EvpSign(key.get(), msg);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_EQ(EvpVerify(key.get(), sig, msg), 1);
        EXPECT_TRUE(OpensslVerify(pair_.ossl.get(), sig, msg)) << "ours -> OpenSSL";

        Bytes theirs = OpensslSign(pair_.ossl.get(), msg);
        ASSERT_EQ(theirs.size(), 64u);
        EXPECT_EQ(EvpVerify(key.get(), theirs, msg), 1) << "OpenSSL -> ours";
    }
    Bytes sig = EvpSign(key.get(), msg_);
    EXPECT_EQ(EvpVerify(key.get(), sig, FromText("message digesu")), 0);
    Bytes bad = sig;
    bad[63] ^= 1;
    EXPECT_EQ(EvpVerify(key.get(), bad, msg_), 0);
}

// Routing is per key: the SM2 engine answers for the keys it is attached to
// and no others.
TEST_F(Sm2Pmeth, RoutingIsPerKey)
{
    Ptr<EVP_PKEY> sm2key(OurKey(pair_));
    ASSERT_TRUE(sm2key);

    // A P-256 EC_KEY: wrapped plainly it signs with OpenSSL's ECDSA (a DER
    // signature that ECDSA_do_verify accepts), wrapped by EVP_PKEY_SM2_init
    // the same EC_KEY reaches the SM2 method (raw 64 bytes).
    Ptr<EVP_PKEY> plain = PlainP256Key();
    EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(plain.get()));
    {
        Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(plain.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        unsigned char dgst[32] = {1, 2, 3};
        Bytes sig(128);
        size_t len = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, dgst, sizeof dgst), 1);
        const unsigned char* p = sig.data();
        Ptr<ECDSA_SIG> ds(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
        ASSERT_TRUE(ds);
        EXPECT_EQ(ECDSA_do_verify(dgst, sizeof dgst, ds.get(), ec), 1);
    }
    {
        EC_KEY_up_ref(ec);
        Ptr<EVP_PKEY> routed(EVP_PKEY_SM2_init(ec));
        Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(routed.get(), nullptr));
        ASSERT_TRUE(ctx);
        // verification needs a valid SM2 public key, which a P-256 point is not
        EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 0);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, msg_.data(), msg_.size()), 1);
        EXPECT_EQ(len, 64u);
    }

    // The SM2 EC_KEY wrapped plainly does not reach the SM2 method; OpenSSL
    // 3's own EC signing refuses a key on the SM2 curve.
    {
        EC_KEY* sm2ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(sm2key.get()));
        EC_KEY_up_ref(sm2ec);
        Ptr<EVP_PKEY> wrapped(EVP_PKEY_new());
        EVP_PKEY_assign_EC_KEY(wrapped.get(), sm2ec);
        Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(wrapped.get(), nullptr));
        EXPECT_TRUE(!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0);
        ERR_clear_error();
    }

    // The SM2 key still signs with SM2 after all of the above.
    Bytes sig = EvpSign(sm2key.get(), msg_);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(OpensslVerify(pair_.ossl.get(), sig, msg_));
}

TEST_F(Sm2Pmeth, SignBufferSizes)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);

    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, msg_.data(), msg_.size()), 1);
    EXPECT_EQ(len, 64u);

    Bytes small(63, 0xee);
    len = small.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), small.data(), &len, msg_.data(), msg_.size()), 0);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(small, Bytes(63, 0xee)) << "nothing written into a short buffer";

    Bytes big(100, 0xee);
    len = big.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), big.data(), &len, msg_.data(), msg_.size()), 1);
    EXPECT_EQ(len, 64u);
    EXPECT_TRUE(OpensslVerify(pair_.ossl.get(), Bytes(big.begin(), big.begin() + 64), msg_));
    EXPECT_EQ(big[64], 0xee);
}

TEST_F(Sm2Pmeth, VerifySignatureLengths)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    Bytes sig = EvpSign(key.get(), msg_);
    ASSERT_EQ(sig.size(), 64u);

    Bytes longer = sig;
    longer.push_back(0x99);  // bytes past 64 are ignored
    EXPECT_EQ(EvpVerify(key.get(), longer, msg_), 1);
    EXPECT_EQ(EvpVerify(key.get(), Bytes(sig.begin(), sig.begin() + 63), msg_), 0);
    EXPECT_EQ(EvpVerify(key.get(), Bytes(), msg_), 0);
    EXPECT_EQ(EvpVerify(key.get(), RawToDer(sig), msg_), 0) << "DER is not the raw form";
}

TEST_F(Sm2Pmeth, EncryptDecryptAndTheirFailures)
{
    Ptr<EVP_PKEY> pub(OurKey(pair_, false));
    Ptr<EVP_PKEY> priv(OurKey(pair_));
    const Bytes plain = FromText("encryption standard");

    Ptr<EVP_PKEY_CTX> enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), nullptr, &len, plain.data(), plain.size()), 1);
    EXPECT_EQ(len, plain.size() + 97);
    Bytes ct(len);
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), ct.data(), &len, plain.data(), plain.size()), 1);
    ASSERT_EQ(len, plain.size() + 97);
    EXPECT_EQ(ct[0], 0x04);

    Ptr<EVP_PKEY_CTX> dec(EVP_PKEY_CTX_new(priv.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
    size_t plen = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), nullptr, &plen, ct.data(), ct.size()), 1);
    EXPECT_EQ(plen, plain.size());
    Bytes back(plen);
    ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), back.data(), &plen, ct.data(), ct.size()), 1);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + plen), plain);

    // A corrupted ciphertext (C1, C3 or C2) decrypts to nothing with result 1.
    for (size_t pos : {size_t(10), size_t(70), ct.size() - 1}) {
        Bytes bad = ct;
        bad[pos] ^= 0x01;
        Bytes out(plain.size(), 0);
        size_t olen = out.size();
        EXPECT_EQ(EVP_PKEY_decrypt(dec.get(), out.data(), &olen, bad.data(), bad.size()), 1) << pos;
        EXPECT_EQ(olen, 0u) << pos;
    }

    // An output buffer shorter than the result is refused, untouched, and
    // told the size it needs.
    Bytes small(plain.size() - 1, 0xcc);
    size_t slen = small.size();
    EXPECT_EQ(EVP_PKEY_decrypt(dec.get(), small.data(), &slen, ct.data(), ct.size()), 0);
    EXPECT_EQ(slen, plain.size());
    EXPECT_EQ(small, Bytes(plain.size() - 1, 0xcc));
    Bytes csmall(plain.size() + 96, 0xcc);
    slen = csmall.size();
    EXPECT_EQ(EVP_PKEY_encrypt(enc.get(), csmall.data(), &slen, plain.data(), plain.size()), 0);
    EXPECT_EQ(slen, plain.size() + 97);
    EXPECT_EQ(csmall, Bytes(plain.size() + 96, 0xcc));

    // An empty plaintext does not encrypt (result 1, nothing written).
    Bytes out(200);
    size_t elen = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(enc.get(), out.data(), &elen, plain.data(), 0), 1);
    EXPECT_EQ(elen, 0u);
}

TEST_F(Sm2Pmeth, WhatEachKindOfKeyMayDo)
{
    struct Case {
        const char* name;
        EVP_PKEY* key;
        int sign, verify, encrypt, decrypt;
    };
    Ptr<EVP_PKEY> full(OurKey(pair_));
    Ptr<EVP_PKEY> pub(OurKey(pair_, false));
    Ptr<BIGNUM> d(Bn(pair_.d));
    Ptr<EVP_PKEY> priv(EVP_PKEY_SM2_init(EC_KEY_from_BN_EX(d.get())));
    Ptr<EVP_PKEY> none(EVP_PKEY_SM2_init(nullptr));
    ASSERT_TRUE(none);
    EXPECT_EQ(EVP_PKEY_get_id(none.get()), EVP_PKEY_EC);
    const Case cases[] = {
        {"public and private", full.get(), 1, 1, 1, 1},
        {"public only", pub.get(), 0, 1, 1, 0},
        {"private only", priv.get(), 1, 0, 0, 1},
        {"no EC_KEY", none.get(), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(c.key, nullptr));
        ASSERT_TRUE(ctx) << c.name;
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), c.sign) << c.name;
        EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), c.verify) << c.name;
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), c.encrypt) << c.name;
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), c.decrypt) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "refusals leave nothing on the error queue";

    // A key holding only d signs; the signature verifies with the public key.
    Bytes sig = EvpSign(priv.get(), msg_);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(EvpVerify(pub.get(), sig, msg_), 1);
    EXPECT_TRUE(OpensslVerify(pair_.ossl.get(), sig, msg_));
}

TEST_F(Sm2Pmeth, KeyFromCoordinates)
{
    Ptr<BIGNUM> x(Bn(pair_.x())), y(Bn(pair_.y())), d(Bn(pair_.d));
    Ptr<EC_KEY> ok(EC_KEY_from_BN(x.get(), y.get(), nullptr));
    ASSERT_TRUE(ok);
    EXPECT_EQ(EC_KEY_is_sm2(ok.get()), 1);
    EXPECT_EQ(EC_KEY_get0_private_key(ok.get()), nullptr);
    Bytes point(65);
    ASSERT_EQ(EC_POINT_point2oct(EC_KEY_get0_group(ok.get()), EC_KEY_get0_public_key(ok.get()),
                                 POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr),
              65u);
    EXPECT_EQ(point, pair_.point);

    // The caller keeps its numbers.
    Ptr<EC_KEY> withd(EC_KEY_from_BN(x.get(), y.get(), d.get()));
    ASSERT_TRUE(withd);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(withd.get()), d.get()), 0);
    EXPECT_NE(EC_KEY_get0_private_key(withd.get()), d.get());

    // Off the curve, or no coordinates: no key and nothing on the error queue.
    Ptr<BIGNUM> y1(BN_dup(y.get()));
    BN_add_word(y1.get(), 1);
    EXPECT_EQ(EC_KEY_from_BN(x.get(), y1.get(), d.get()), nullptr);
    EXPECT_EQ(EC_KEY_from_BN(nullptr, y.get(), nullptr), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The public-key check of verification and encryption follows the key's
// current point, also after the same key passed it once.
TEST_F(Sm2Pmeth, KeyCheckFollowsThePoint)
{
    Ptr<EVP_PKEY> key(OurKey(pair_, false));
    EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key.get()));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);

    // a point off the curve (set without OpenSSL's own check)
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    EC_POINT* off = EC_POINT_new(group);
    Ptr<BIGNUM> x(Bn(pair_.x())), y(Bn(pair_.y()));
    BN_add_word(y.get(), 1);
    ASSERT_EQ(EC_POINT_set_Jprojective_coordinates_GFp(group, off, x.get(), y.get(), BN_value_one(), nullptr), 1);
    ASSERT_EQ(EC_KEY_set_public_key(ec, off), 1);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 0);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 0);

    // back to the right point, and a copy of the key
    Ptr<BIGNUM> y0(Bn(pair_.y()));
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group, off, x.get(), y0.get(), nullptr), 1);
    ASSERT_EQ(EC_KEY_set_public_key(ec, off), 1);
    EC_POINT_free(off);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    Ptr<EVP_PKEY> copy(EVP_PKEY_SM2_init(EC_KEY_dup(ec)));
    Bytes sig = OpensslSign(pair_.ossl.get(), msg_);
    EXPECT_EQ(EvpVerify(copy.get(), sig, msg_), 1);

    // Another key copied over this one (which passed the check above): the
    // key now checks and verifies as the other key, and the record of the
    // point it had is released with the copy (a sanitizer build sees a leak
    // otherwise).
    Sm2Pair other = MakePair();
    ASSERT_TRUE(other.ossl);
    Ptr<EC_KEY> other_ec(OurEcKey(other, false));
    ASSERT_TRUE(other_ec);
    Ptr<EVP_PKEY> other_key(EVP_PKEY_SM2_init(EC_KEY_dup(other_ec.get())));
    ASSERT_EQ(EvpVerify(other_key.get(), OpensslSign(other.ossl.get(), msg_), msg_), 1);
    ASSERT_EQ(EC_KEY_copy(ec, EVP_PKEY_get0_EC_KEY(other_key.get())), ec);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EvpVerify(key.get(), OpensslSign(other.ossl.get(), msg_), msg_), 1);
    EXPECT_EQ(EvpVerify(key.get(), sig, msg_), 0);
}

TEST_F(Sm2Pmeth, KeyInitAndMark)
{
    // An existing P-256 key gets the SM2 group and mark.
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_KEY_is_sm2(ec), 0);
    ASSERT_EQ(EC_KEY_SM2_init(ec), ec);
    EXPECT_EQ(EC_KEY_is_sm2(ec), 1);
    EC_SM2_DATA* block = EC_SM2_get_data(ec);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(EC_GROUP_cmp(EC_KEY_get0_group(ec), block->group, nullptr), 0);
    EC_KEY_free(ec);

    Ptr<EC_KEY> fresh(EC_KEY_SM2_init(nullptr));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(EC_KEY_is_sm2(fresh.get()), 1);
    EXPECT_NE(EC_KEY_get0_group(fresh.get()), nullptr);
    EXPECT_EQ(EC_KEY_is_sm2(nullptr), 0);

    // The mark survives a copy of the key.
    Ptr<EC_KEY> copy(EC_KEY_dup(fresh.get()));
    EXPECT_EQ(EC_KEY_is_sm2(copy.get()), 1);
}

TEST_F(Sm2Pmeth, KeyFromCertificate)
{
    Ptr<X509> cert(CertWithKeyBits(pair_.point));
    Ptr<EC_KEY> key(EC_KEY_from_X509(cert.get()));
    ASSERT_TRUE(key);
    Ptr<EVP_PKEY> pkey(EVP_PKEY_SM2_init(key.release()));
    Bytes sig = OpensslSign(pair_.ossl.get(), msg_);
    EXPECT_EQ(EvpVerify(pkey.get(), sig, msg_), 1);

    // The compressed form of the point is the same key; a short string or a
    // point off the curve is none. (Every encoding against OpenSSL's own
    // reading: Sm2CertificateKey.EveryEncodingAsOpensslReadsIt.)
    Bytes compressed(pair_.point.begin(), pair_.point.begin() + 33);
    compressed[0] = static_cast<unsigned char>(0x02 | (pair_.point[64] & 1));
    Ptr<X509> c2(CertWithKeyBits(compressed));
    Ptr<EVP_PKEY> from_compressed(EVP_PKEY_SM2_init(EC_KEY_from_X509(c2.get())));
    EXPECT_EQ(EvpVerify(from_compressed.get(), sig, msg_), 1);
    Bytes off = pair_.point;
    off[64] ^= 1;
    for (const Bytes& bits : {Bytes(pair_.point.begin(), pair_.point.begin() + 64), off}) {
        Ptr<X509> c(CertWithKeyBits(bits));
        EXPECT_EQ(EC_KEY_from_X509(c.get()), nullptr) << bits.size();
    }
    EXPECT_EQ(EC_KEY_from_X509(nullptr), nullptr);
}

// A curve point whose x is small enough that x + p still fits in 32 bytes:
// the first x from 1 on for which x^3 + ax + b is a square modulo p.
Bytes SmallXPoint()
{
    Ptr<BIGNUM> p(BN_bin2bn(EC_SM2_p, 32, nullptr)), a(BN_bin2bn(EC_SM2_a, 32, nullptr)),
        b(BN_bin2bn(EC_SM2_b, 32, nullptr)), x(BN_new()), rhs(BN_new()), t(BN_new()), y(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    Bytes point;
    for (BN_ULONG i = 1; i < 1000 && point.empty(); ++i) {
        BN_set_word(x.get(), i);
        BN_mod_sqr(rhs.get(), x.get(), p.get(), ctx);
        BN_mod_add(rhs.get(), rhs.get(), a.get(), p.get(), ctx);
        BN_mod_mul(rhs.get(), rhs.get(), x.get(), p.get(), ctx);
        BN_mod_add(rhs.get(), rhs.get(), b.get(), p.get(), ctx);
        if (BN_mod_sqrt(y.get(), rhs.get(), p.get(), ctx) == nullptr)
            continue;
        BN_mod_sqr(t.get(), y.get(), p.get(), ctx);
        if (BN_cmp(t.get(), rhs.get()) != 0)
            continue;
        point.assign(65, 0x04);
        BN_bn2binpad(x.get(), point.data() + 1, 32);
        BN_bn2binpad(y.get(), point.data() + 33, 32);
    }
    BN_CTX_free(ctx);
    return point;
}

// The point's x or y plus p, as 65 bytes (both still fit in 32 bytes only
// for a small coordinate).
Bytes PlusP(const Bytes& point, int which)
{
    Ptr<BIGNUM> p(BN_bin2bn(EC_SM2_p, 32, nullptr));
    Ptr<BIGNUM> c(BN_bin2bn(point.data() + 1 + 32 * which, 32, nullptr));
    BN_add(c.get(), c.get(), p.get());
    Bytes out = point;
    EXPECT_EQ(BN_bn2binpad(c.get(), out.data() + 1 + 32 * which, 32), 32);
    return out;
}

// SubjectPublicKeyInfo with the SM2 curve's explicit parameters and the
// given point bytes: the form the key encoding's decoder reads.
Ptr<X509_PUBKEY> ExplicitSpki(const Bytes& point)
{
    Ptr<EC_KEY> key(EC_KEY_SM2_init(nullptr));
    EC_GROUP* group = EC_GROUP_dup(EC_KEY_get0_group(key.get()));
    EC_GROUP_set_asn1_flag(group, OPENSSL_EC_EXPLICIT_CURVE);
    unsigned char* der = nullptr;
    int len = i2d_ECPKParameters(group, &der);
    EC_GROUP_free(group);
    ASN1_STRING* params = ASN1_STRING_new();
    ASN1_STRING_set(params, der, len);
    OPENSSL_free(der);
    Ptr<X509_PUBKEY> pub(X509_PUBKEY_new());
    unsigned char* bits = static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size()));
    X509_PUBKEY_set0_param(pub.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_SEQUENCE, params,
                           bits, static_cast<int>(point.size()));
    return pub;
}

// A public point given with a coordinate of p or more is no key, on every
// road from coordinates or a certificate to an SM2 key, as OpenSSL's own
// certificate decoding refuses it.
TEST_F(Sm2Pmeth, CoordinatesFromPOnAreRefusedOnEveryRoad)
{
    const Bytes point = SmallXPoint();
    ASSERT_EQ(point.size(), 65u);
    const Bytes xPlusP = PlusP(point, 0);
    Ptr<BIGNUM> p(BN_bin2bn(EC_SM2_p, 32, nullptr));
    Ptr<BIGNUM> x(BN_bin2bn(point.data() + 1, 32, nullptr)), y(BN_bin2bn(point.data() + 33, 32, nullptr));
    Ptr<BIGNUM> xp(BN_new()), yp(BN_new()), xneg(BN_new()), yneg(BN_new());
    BN_add(xp.get(), x.get(), p.get());
    BN_add(yp.get(), y.get(), p.get());
    BN_sub(xneg.get(), x.get(), p.get());
    BN_sub(yneg.get(), y.get(), p.get());

    // Coordinates.
    EXPECT_TRUE(Ptr<EC_KEY>(EC_KEY_from_BN(x.get(), y.get(), nullptr)));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_BN(xp.get(), y.get(), nullptr)));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_BN(x.get(), yp.get(), nullptr)));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_BN(xneg.get(), y.get(), nullptr)));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_BN(x.get(), yneg.get(), nullptr)));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_BN(p.get(), y.get(), nullptr)));
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Certificates, as read from their DER: OpenSSL reads the key of the
    // first and refuses the second; so does every road of ours.
    auto reread = [](X509* cert) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        const unsigned char* q = der;
        X509* copy = d2i_X509(nullptr, &q, len);
        OPENSSL_free(der);
        X509_free(cert);
        return Ptr<X509>(copy);
    };
    Ptr<X509> good(reread(CertWithKeyBits(point))), bad(reread(CertWithKeyBits(xPlusP)));
    ASSERT_TRUE(good && bad);
    EXPECT_NE(X509_get0_pubkey(good.get()), nullptr);
    EXPECT_EQ(X509_get0_pubkey(bad.get()), nullptr);
    ERR_clear_error();
    EXPECT_TRUE(Ptr<EC_KEY>(EC_KEY_from_X509(good.get())));
    EXPECT_FALSE(Ptr<EC_KEY>(EC_KEY_from_X509(bad.get())));
    const Bytes msg = FromText("abc");
    Bytes out(32 + msg.size());
    EXPECT_EQ(EC_SM2_HashIdMessage_PreData(good.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                           static_cast<int>(out.size())),
              1);
    EXPECT_EQ(EC_SM2_HashIdMessage_PreData(bad.get(), nullptr, msg.data(), msg.size(), EVP_sm3(), out.data(),
                                           static_cast<int>(out.size())),
              0);
    Bytes sig(64, 0x11);
    EXPECT_EQ(SM2Verify(bad.get(), sig.data(), 64, msg.data(), static_cast<int>(msg.size())), 0);

    // The key encoding's decoder.
    Ptr<EVP_PKEY> decoded(EVP_PKEY_new());
    EXPECT_EQ(eckey_sm2_pub_decode(decoded.get(), ExplicitSpki(point).get()), 1);
    Ptr<EVP_PKEY> refused(EVP_PKEY_new());
    EXPECT_EQ(eckey_sm2_pub_decode(refused.get(), ExplicitSpki(xPlusP).get()), 0);
    ERR_clear_error();
}

TEST_F(Sm2Pmeth, ControlsAreNotSupported)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_SIGN, EVP_PKEY_CTRL_MD, 0,
                                const_cast<EVP_MD*>(EVP_sha256())),
              -2);
    // so the digest-and-sign calls cannot be used with SM2 keys
    Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    ERR_clear_error();

    // Contexts are not copied: the copy is refused (not a crash) and the
    // context goes on signing.
    EXPECT_EQ(Ptr<EVP_PKEY_CTX>(EVP_PKEY_CTX_dup(ctx.get())), nullptr);
    ERR_clear_error();
    Bytes sig(64);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg_.data(), msg_.size()), 1);
    EXPECT_EQ(EvpVerify(key.get(), sig, msg_), 1);
}

TEST_F(Sm2Pmeth, IdentityAndDigestOfAContext)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    static const char alice[] = "ALICE123@YAHOO.COM";
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_id(ctx.get(), alice), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_md(ctx.get(), EVP_sm3()), 1);
    Bytes sig(64);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg_.data(), msg_.size()), 1);

    EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key.get()));
    Ptr<EC_SM2_SIG> s(EC_SM2_SIG_new());
    BN_bin2bn(sig.data(), 32, s->r);
    BN_bin2bn(sig.data() + 32, 32, s->s);
    EXPECT_EQ(EC_SM2_verify(ec, alice, msg_.data(), msg_.size(), s.get(), EVP_sm3()), 1);
    EXPECT_EQ(EvpVerify(key.get(), sig, msg_), 0) << "a fresh context uses the default identity";

    // Contexts that are not SM2 contexts are left alone.
    Ptr<EVP_PKEY> plain = PlainP256Key();
    Ptr<EVP_PKEY_CTX> other(EVP_PKEY_CTX_new(plain.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set_id(other.get(), alice), 0);
    EXPECT_EQ(EVP_PKEY_CTX_set_md(other.get(), EVP_sm3()), 0);
    EXPECT_EQ(EVP_PKEY_CTX_set_md(nullptr, EVP_sm3()), 0);
}

TEST_F(Sm2Pmeth, ContextsOutliveTheirKey)
{
    EVP_PKEY* key = OurKey(pair_);
    Ptr<EVP_PKEY_CTX> a(EVP_PKEY_CTX_new(key, nullptr));
    Ptr<EVP_PKEY_CTX> b(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_free(key);
    EVP_sm2_cleanup();  // callers run it after each operation
    ASSERT_EQ(EVP_PKEY_sign_init(a.get()), 1);
    ASSERT_EQ(EVP_PKEY_verify_init(b.get()), 1);
    Bytes sig(64);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(a.get(), sig.data(), &len, msg_.data(), msg_.size()), 1);
    a.reset();
    EXPECT_EQ(EVP_PKEY_verify(b.get(), sig.data(), sig.size(), msg_.data(), msg_.size()), 1);
}

size_t HeapInUse()
{
#ifdef SM2_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A long-running caller makes a context per operation on one key: the key
// keeps nothing per context, so the heap stays where it was.
TEST_F(Sm2Pmeth, ContextsLeaveNothingOnTheirKey)
{
    Ptr<EVP_PKEY> key(OurKey(pair_));
    auto contexts = [&](int n) {
        for (int i = 0; i < n; i++) {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
            EVP_PKEY_CTX_free(ctx);
        }
    };
    contexts(100);
    const size_t before = HeapInUse();
    contexts(100000);
    const size_t after = HeapInUse();
    // a few hundred bytes kept per context would be tens of megabytes
    EXPECT_LT(after, before + 4096) << "grew by " << (after - before) << " bytes";

    // contexts alive side by side run on the same key, and their method
    // outlives none of them
    Ptr<EVP_PKEY_CTX> signer(EVP_PKEY_CTX_new(key.get(), nullptr));
    Ptr<EVP_PKEY_CTX> checker(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(signer.get()), 1);
    ASSERT_EQ(EVP_PKEY_verify_init(checker.get()), 1);
    Bytes sig(64);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(signer.get(), sig.data(), &len, msg_.data(), msg_.size()), 1);
    signer.reset();
    key.reset();
    EXPECT_EQ(EVP_PKEY_verify(checker.get(), sig.data(), sig.size(), msg_.data(), msg_.size()), 1);
    EXPECT_TRUE(OpensslVerify(pair_.ossl.get(), sig, msg_));
}

// The one function that lists the engine process-wide; run in a child
// process so the list of this one stays as it is.
TEST_F(Sm2Pmeth, LoadListsTheEngineWithoutTakingOtherKeys)
{
    EXPECT_EXIT(
        {
            ENGINE_load_sm2();
            ENGINE* e = ENGINE_by_id("sm2");
            bool found = e != nullptr && std::strcmp(ENGINE_get_name(e), "sm2 support") == 0;
            ENGINE_free(e);
            // a P-256 key still signs with OpenSSL's ECDSA
            Ptr<EVP_PKEY> plain = PlainP256Key();
            Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(plain.get(), nullptr));
            unsigned char dgst[32] = {0};
            size_t len = 0;
            bool ecdsa = EVP_PKEY_sign_init(ctx.get()) == 1 &&
                         EVP_PKEY_sign(ctx.get(), nullptr, &len, dgst, sizeof dgst) == 1 && len > 64;
            std::exit(found && ecdsa && ERR_peek_error() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
