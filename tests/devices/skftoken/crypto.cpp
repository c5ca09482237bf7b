/*
 * Wraps OpenSSL for a token test device, covering digests, SM2 keys (signing, encryption and key
 * agreement), RSA key building and raw operations, SM4-ECB and random bytes. Keys travel as PKey
 * handles, and their parts travel as big-endian byte strings: SM2 scalars and coordinates are
 * fixed at 32 bytes, while RSA parts are minimal-length. The helpers in the anonymous namespace
 * carry the shared work: deleters for RAII, BIGNUM conversion, one cached SM2 group, key assembly
 * from OSSL_PARAMs, and a two-pass size-then-run wrapper around EVP_PKEY operations. Nearly every
 * failure path calls ERR_clear_error so that a failed call leaves nothing on OpenSSL's error queue
 * for later checks.
 */
#include "crypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace skftoken {

const std::string kDefaultSm2Id = "1234567812345678";
const std::string kOtherSm2Id = "ALICE123@YAHOO.COM";

namespace {

// Deleters for OpenSSL objects, so that each early return in the functions below frees what was
// already allocated.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Views the string's bytes as unsigned without copying; the pointer is valid only while the string
// lives unchanged.
const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads the bytes as an unsigned big-endian integer; an empty string gives zero.
Bn BnOf(const std::string& be)
{
    return Bn(BN_bin2bn(U(be), static_cast<int>(be.size()), nullptr));
}

// Left-pads to exactly 32 bytes, e.g. a 31-byte value gains one leading zero; returns an empty
// string if the number needs more than 32 bytes, which callers test through size() == 32.
std::string Pad32(const BIGNUM* b)
{
    std::string out(32, '\0');
    if (BN_bn2binpad(b, reinterpret_cast<unsigned char*>(&out[0]), 32) != 32)
        return std::string();
    return out;
}

// Minimal big-endian bytes with no padding, so zero becomes an empty string.
std::string Plain(const BIGNUM* b)
{
    std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Built once on first use and kept for the whole run; callers borrow the pointer and must not free
// it.
const EC_GROUP* Sm2Group()
{
    static std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
    return group.get();
}

// Turns the parameters collected in bld into a key of the named type; selection picks keypair or
// public-only import, and an empty PKey means any step failed.
PKey FromData(const char* type, int selection, OSSL_PARAM_BLD* bld)
{
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        ERR_clear_error();
        return PKey();
    }
    return PKey(key);
}

// Builds an SM2 key from the public point plus an optional private scalar; a null d gives a
// public-only key. The 65 bytes are 0x04 followed by 32-byte x and y, the uncompressed form the
// PUB_KEY parameter takes.
PKey Sm2Key(const BIGNUM* d, const EC_POINT* pub)
{
    unsigned char oct[65];
    if (EC_POINT_point2oct(Sm2Group(), pub, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr) != 65)
        return PKey();
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct))
        return PKey();
    if (d != nullptr && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d))
        return PKey();
    return FromData("SM2", d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

// SM2 ciphertext in OpenSSL's encoding: SEQUENCE { x INTEGER, y INTEGER,
// hash OCTET STRING, cipher OCTET STRING }.
bool EncodeSm2Cipher(const Sm2Cipher& c, std::string& der)
{
    // Each field is DER-encoded on its own and appended to body, and the SEQUENCE header is
    // written last, once the body length is known.
    std::string body;
    Bn x = BnOf(c.x), y = BnOf(c.y);
    for (const BIGNUM* v : {x.get(), y.get()}) {
        ASN1_INTEGER* i = BN_to_ASN1_INTEGER(v, nullptr);
        unsigned char* p = nullptr;
        int n = i != nullptr ? i2d_ASN1_INTEGER(i, &p) : -1;
        ASN1_INTEGER_free(i);
        if (n <= 0)
            return false;
        body.append(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
    }
    for (const std::string* s : {&c.hash, &c.cipher}) {
        ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
        unsigned char* p = nullptr;
        int n = -1;
        if (o != nullptr && ASN1_OCTET_STRING_set(o, U(*s), static_cast<int>(s->size())))
            n = i2d_ASN1_OCTET_STRING(o, &p);
        ASN1_OCTET_STRING_free(o);
        if (n <= 0)
            return false;
        body.append(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
    }
    // total covers the header plus body, so der is sized exactly before ASN1_put_object writes the
    // header and memcpy fills in the rest.
    int total = ASN1_object_size(1, static_cast<int>(body.size()), V_ASN1_SEQUENCE);
    if (total <= 0)
        return false;
    der.assign(static_cast<size_t>(total), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    ASN1_put_object(&p, 1, static_cast<int>(body.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(p, body.data(), body.size());
    return true;
}

// Parses the layout shown above into fixed-width fields: x and y must be non-negative and fit in
// 32 bytes and are padded to 32, and trailing bytes after the last field make the parse fail.
bool DecodeSm2Cipher(const std::string& der, Sm2Cipher& c)
{
    const unsigned char* p = U(der);
    const unsigned char* end = p + der.size();
    long len = 0;
    int tag = 0, cls = 0;
    int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    // Bit 0x80 of the result flags a parse error; the outer SEQUENCE must also span the whole
    // input exactly.
    if ((r & 0x80) || tag != V_ASN1_SEQUENCE || p + len != end)
        return false;
    for (std::string* out : {&c.x, &c.y}) {
        ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, end - p);
        Bn b(i != nullptr ? ASN1_INTEGER_to_BN(i, nullptr) : nullptr);
        ASN1_INTEGER_free(i);
        if (!b || BN_is_negative(b.get()) || BN_num_bytes(b.get()) > 32)
            return false;
        *out = Pad32(b.get());
    }
    for (std::string* out : {&c.hash, &c.cipher}) {
        ASN1_OCTET_STRING* o = d2i_ASN1_OCTET_STRING(nullptr, &p, end - p);
        if (o == nullptr)
            return false;
        out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)),
                    static_cast<size_t>(ASN1_STRING_length(o)));
        ASN1_OCTET_STRING_free(o);
    }
    return p == end;
}

// Runs one EVP_PKEY operation in two passes: a call with a null buffer reports the maximum output
// size in n, then the real call writes and updates n to the actual length, which the final resize
// keeps. Passing padding 0 leaves the key's default padding in place.
bool PKeyOp(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
            int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t), int padding,
            const std::string& in, std::string& out)
{
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = 0;
    bool ok = ctx && init(ctx.get()) == 1 &&
              (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1) &&
              op(ctx.get(), nullptr, &n, U(in), in.size()) == 1;
    if (ok) {
        out.assign(n, '\0');
        ok = op(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, U(in), in.size()) == 1;
        out.resize(n);
    }
    ERR_clear_error();
    return ok;
}

}  // namespace

// Maps the numeric algorithm ids 1 to 4 to OpenSSL digest names, the same ids DigestInfoPrefix
// takes; any other id gives nullptr.
const char* DigestName(unsigned alg)
{
    switch (alg) {
    case 1:
        return "SM3";
    case 2:
        return "SHA1";
    case 3:
        return "MD5";
    case 4:
        return "SHA256";
    default:
        return nullptr;
    }
}

// out is written only on success, so on failure it keeps whatever the caller passed in.
bool Digest(const char* name, const std::string& data, std::string& out)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool ok = md != nullptr && EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr) == 1;
    EVP_MD_free(md);
    ERR_clear_error();
    if (ok)
        out.assign(reinterpret_cast<char*>(buf), n);
    return ok;
}

// Returns an empty string if SM3 cannot be computed, since a real digest is never empty.
std::string Sm3(const std::string& data)
{
    std::string out;
    Digest("SM3", data, out);
    return out;
}

PKey Sm2Generate()
{
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ERR_clear_error();
        return PKey();
    }
    return PKey(key);
}

// Accepts only a 32-byte scalar and derives the public point as d·G.
PKey Sm2FromPrivate(const std::string& d)
{
    if (d.size() != 32)
        return PKey();
    Bn bd = BnOf(d);
    // top becomes n - 1, so the check d < n - 1 below rejects d = n - 1 and above, and zero is
    // rejected separately.
    Bn top(BN_dup(EC_GROUP_get0_order(Sm2Group())));
    // A private key lies in [1, n - 2].
    if (!bd || !top || BN_is_zero(bd.get()) || !BN_sub_word(top.get(), 1) || BN_cmp(bd.get(), top.get()) >= 0)
        return PKey();
    Point pub(EC_POINT_new(Sm2Group()));
    if (!pub || EC_POINT_mul(Sm2Group(), pub.get(), bd.get(), nullptr, nullptr, nullptr) != 1)
        return PKey();
    return Sm2Key(bd.get(), pub.get());
}

// Coordinates must be 32 bytes each, and a point off the curve is rejected before any key is
// built.
PKey Sm2FromPublic(const std::string& x, const std::string& y)
{
    if (x.size() != 32 || y.size() != 32)
        return PKey();
    Bn bx = BnOf(x), by = BnOf(y);
    Point pub(EC_POINT_new(Sm2Group()));
    if (!pub || EC_POINT_set_affine_coordinates(Sm2Group(), pub.get(), bx.get(), by.get(), nullptr) != 1 ||
        EC_POINT_is_on_curve(Sm2Group(), pub.get(), nullptr) != 1) {
        ERR_clear_error();
        return PKey();
    }
    return Sm2Key(nullptr, pub.get());
}

// True exactly when the coordinates would import as an SM2 public key.
bool Sm2PointValid(const std::string& x, const std::string& y)
{
    return Sm2FromPublic(x, y) != nullptr;
}

// The scalar is padded to 32 bytes, and the temporary BIGNUM is wiped as it is freed.
bool Sm2PrivateOf(EVP_PKEY* key, std::string& d)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &b) != 1) {
        ERR_clear_error();
        return false;
    }
    d = Pad32(b);
    BN_clear_free(b);
    return d.size() == 32;
}

// Accepts only the 65-byte uncompressed encoding and splits it into 32-byte x and y.
bool Sm2PublicOf(EVP_PKEY* key, std::string& x, std::string& y)
{
    unsigned char oct[65];
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct, &n) != 1 || n != 65 ||
        oct[0] != 0x04) {
        ERR_clear_error();
        return false;
    }
    x.assign(reinterpret_cast<char*>(oct + 1), 32);
    y.assign(reinterpret_cast<char*>(oct + 33), 32);
    return true;
}

// Computes the SM2 Z value: SM3 over ENTL (the ID length in bits, as two bytes), the ID, the curve
// coefficients a and b, the generator coordinates and the public x and y. The 8191-byte limit
// keeps ENTL within 16 bits, since 8191·8 = 65528; a 16-byte ID gives 128 bits, i.e. bytes 0x00
// 0x80.
std::string Sm2Z(const std::string& x, const std::string& y, const std::string& id)
{
    const EC_GROUP* g = Sm2Group();
    Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    if (!p || !a || !b || !gx || !gy || id.size() > 8191 ||
        EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), nullptr) != 1)
        return std::string();
    std::string in;
    size_t bits = id.size() * 8;
    in += static_cast<char>((bits >> 8) & 0xff);
    in += static_cast<char>(bits & 0xff);
    in += id;
    in += Pad32(a.get());
    in += Pad32(b.get());
    in += Pad32(gx.get());
    in += Pad32(gy.get());
    in += x;
    in += y;
    return Sm3(in);
}

// e = SM3(Z || msg), using the ID and the public key taken from key; empty if either step fails.
std::string Sm2E(EVP_PKEY* key, const std::string& msg, const std::string& id)
{
    std::string x, y;
    if (!Sm2PublicOf(key, x, y))
        return std::string();
    std::string z = Sm2Z(x, y, id);
    if (z.empty())
        return std::string();
    return Sm3(z + msg);
}

// e goes straight to EVP_PKEY_sign as the value to sign; the DER signature that comes back is
// split into r and s, each padded to 32 bytes.
bool Sm2SignDigest(EVP_PKEY* key, const std::string& e, std::string& r, std::string& s)
{
    std::string der;
    if (!PKeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, 0, e, der))
        return false;
    const unsigned char* p = U(der);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr)
        return false;
    r = Pad32(ECDSA_SIG_get0_r(sig));
    s = Pad32(ECDSA_SIG_get0_s(sig));
    ECDSA_SIG_free(sig);
    return r.size() == 32 && s.size() == 32;
}

// On success ECDSA_SIG_set0 takes ownership of both numbers, so the unique_ptrs give them up; on
// failure they still own them and free them.
std::string Sm2SignatureDer(const std::string& r, const std::string& s)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    Bn br = BnOf(r), bs = BnOf(s);
    if (sig == nullptr || !br || !bs || ECDSA_SIG_set0(sig, br.get(), bs.get()) != 1) {
        ECDSA_SIG_free(sig);
        return std::string();
    }
    br.release();
    bs.release();
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::string out;
    if (n > 0)
        out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Rebuilds the DER signature from r and s, the same way Sm2SignatureDer does, and verifies it
// against e used directly as the digest.
bool Sm2VerifyDigest(EVP_PKEY* key, const std::string& e, const std::string& r, const std::string& s)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    Bn br = BnOf(r), bs = BnOf(s);
    if (sig == nullptr || !br || !bs || ECDSA_SIG_set0(sig, br.get(), bs.get()) != 1) {
        ECDSA_SIG_free(sig);
        return false;
    }
    br.release();
    bs.release();
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (n <= 0)
        return false;
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(n), U(e), e.size()) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

// OpenSSL returns DER, which is decoded into the four fields with x and y padded to 32 bytes.
bool Sm2Encrypt(EVP_PKEY* pub, const std::string& plain, Sm2Cipher& out)
{
    std::string der;
    return PKeyOp(pub, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, 0, plain, der) && DecodeSm2Cipher(der, out);
}

// Re-encodes the fields as DER before decrypting, the inverse of Sm2Encrypt.
bool Sm2Decrypt(EVP_PKEY* priv, const Sm2Cipher& in, std::string& plain)
{
    std::string der;
    return EncodeSm2Cipher(in, der) && PKeyOp(priv, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, 0, der, plain);
}

// Computes the SM2 key-exchange shared key. The own side gives t = d + x̄(R)·r mod n, the peer
// side gives U = t·(P + x̄(Q)·Q), and the KDF hashes xU || yU || za || zb || counter. All five key
// handles must be readable; ownStatic and ownTemp must also hold private keys.
bool Sm2Agree(EVP_PKEY* ownStatic, EVP_PKEY* ownTemp, EVP_PKEY* peerStatic, EVP_PKEY* peerTemp,
              const std::string& za, const std::string& zb, size_t klen, std::string& key)
{
    const EC_GROUP* g = Sm2Group();
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    std::string d, r, rx, ry, px, py, qx, qy;
    if (!bctx || !Sm2PrivateOf(ownStatic, d) || !Sm2PrivateOf(ownTemp, r) || !Sm2PublicOf(ownTemp, rx, ry) ||
        !Sm2PublicOf(peerStatic, px, py) || !Sm2PublicOf(peerTemp, qx, qy))
        return false;
    // x-bar = 2^w + (x mod 2^w), w = 127 for the 256-bit order.
    auto xbar = [](const std::string& x) {
        Bn v = BnOf(x);
        if (v && BN_mask_bits(v.get(), 127) == 1 && BN_set_bit(v.get(), 127) == 1)
            return v;
        return Bn();
    };
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Bn own = xbar(rx), peer = xbar(qx), t(BN_new()), bd = BnOf(d), br = BnOf(r);
    if (!own || !peer || !t || BN_mod_mul(t.get(), own.get(), br.get(), n, bctx.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), bd.get(), n, bctx.get()) != 1)
        return false;
    Bn bpx = BnOf(px), bpy = BnOf(py), bqx = BnOf(qx), bqy = BnOf(qy), ux(BN_new()), uy(BN_new());
    Point ps(EC_POINT_new(g)), pt(EC_POINT_new(g)), u(EC_POINT_new(g));
    if (!ps || !pt || !u || !ux || !uy ||
        EC_POINT_set_affine_coordinates(g, ps.get(), bpx.get(), bpy.get(), bctx.get()) != 1 ||
        EC_POINT_set_affine_coordinates(g, pt.get(), bqx.get(), bqy.get(), bctx.get()) != 1 ||
        EC_POINT_mul(g, u.get(), nullptr, pt.get(), peer.get(), bctx.get()) != 1 ||
        EC_POINT_add(g, u.get(), u.get(), ps.get(), bctx.get()) != 1 ||
        EC_POINT_mul(g, u.get(), nullptr, u.get(), t.get(), bctx.get()) != 1 ||
        EC_POINT_is_at_infinity(g, u.get()) ||
        EC_POINT_get_affine_coordinates(g, u.get(), ux.get(), uy.get(), bctx.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    std::string z = Pad32(ux.get()) + Pad32(uy.get()) + za + zb;
    key.clear();
    // The counter starts at 1 and is big-endian; each round adds 32 bytes, so klen 40 takes two
    // rounds and 64 bytes trimmed to 40, and klen 0 runs no rounds and gives an empty key.
    for (uint32_t ct = 1; key.size() < klen; ++ct) {
        std::string c(4, '\0');
        c[0] = static_cast<char>(ct >> 24);
        c[1] = static_cast<char>(ct >> 16);
        c[2] = static_cast<char>(ct >> 8);
        c[3] = static_cast<char>(ct);
        key += Sm3(z + c);
    }
    key.resize(klen);
    return true;
}

PKey RsaGenerate(unsigned bits)
{
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ERR_clear_error();
        return PKey();
    }
    return PKey(key);
}

// Parses a DER RSA private key; an empty PKey means parsing failed.
PKey RsaFromDer(const std::string& der)
{
    const unsigned char* p = U(der);
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return PKey(key);
}

// The DER buffer is wiped before it is freed, leaving the private key only in the returned string.
std::string RsaToDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    if (n <= 0)
        return std::string();
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return out;
}

// Builds a public-only key from big-endian modulus and exponent; either one being zero is
// rejected.
PKey RsaFromPublic(const std::string& n, const std::string& e)
{
    Bn bn = BnOf(n), be = BnOf(e);
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || BN_is_zero(bn.get()) || BN_is_zero(be.get()) || !bld ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
        return PKey();
    return FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Imports all eight CRT parts, each of which must be non-zero, then runs a pairwise check so that
// parts which do not fit together are rejected.
PKey RsaFromParts(const std::string& n, const std::string& e, const std::string& d, const std::string& p,
                  const std::string& q, const std::string& dp, const std::string& dq, const std::string& qinv)
{
    static const char* const names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const std::string* parts[8] = {&n, &e, &d, &p, &q, &dp, &dq, &qinv};
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    // keep holds every BIGNUM until FromData has turned the builder into parameters, because the
    // builder refers to these numbers rather than holding its own.
    std::vector<Bn> keep;
    if (!bld)
        return PKey();
    for (int i = 0; i < 8; ++i) {
        keep.push_back(BnOf(*parts[i]));
        if (!keep.back() || BN_is_zero(keep.back().get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), names[i], keep.back().get()))
            return PKey();
    }
    PKey key = FromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
    if (!key)
        return key;
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
        ERR_clear_error();
        return PKey();
    }
    return key;
}

// Fills parts in the same order as RsaFromParts takes them, as minimal big-endian bytes; without
// withPrivate only n and e are read, and parts[2..7] are left untouched.
bool RsaPartsOf(EVP_PKEY* key, std::string parts[8], bool withPrivate)
{
    static const char* const names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < (withPrivate ? 8 : 2); ++i) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(key, names[i], &b) != 1) {
            ERR_clear_error();
            return false;
        }
        parts[i] = Plain(b);
        BN_clear_free(b);
    }
    return true;
}

// Modulus length in bytes, or 0 if the key reports none.
size_t RsaSize(EVP_PKEY* key)
{
    int n = EVP_PKEY_get_size(key);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Uses PKCS#1 v1.5 signature padding with no digest set, so data is signed as given and any
// DigestInfo must already be part of it.
bool RsaSignRaw(EVP_PKEY* key, const std::string& data, std::string& sig)
{
    return PKeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, data, sig);
}

// Verifies with the same raw PKCS#1 v1.5 handling as RsaSignRaw, comparing against data as given.
bool RsaVerifyRaw(EVP_PKEY* key, const std::string& data, const std::string& sig)
{
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(ctx.get(), U(sig), sig.size(), U(data), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool RsaEncryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out)
{
    return PKeyOp(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_PKCS1_PADDING, in, out);
}

bool RsaDecryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out)
{
    // The padding is checked here rather than by OpenSSL, whose newer
    // releases answer a bad block with random bytes instead of an error.
    std::string block;
    // Checks for block type 2: the input must be exactly modulus-sized, and the result must start
    // 0x00 0x02.
    if (in.size() != RsaSize(key) || !RsaPrivateRaw(key, in, block) || block.size() < 11 || block[0] != 0 ||
        block[1] != 2)
        return false;
    size_t zero = block.find('\0', 2);
    // A zero at index 10 or later means at least eight non-zero padding bytes at indices 2..9; the
    // message is everything after that zero, which may be empty.
    if (zero == std::string::npos || zero < 10)
        return false;
    out = block.substr(zero + 1);
    return true;
}

// Raw RSA with no padding, using the public exponent.
bool RsaPublicRaw(EVP_PKEY* key, const std::string& in, std::string& out)
{
    return PKeyOp(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_NO_PADDING, in, out);
}

// Raw RSA with no padding, using the private exponent; RsaDecryptPkcs1 builds on it.
bool RsaPrivateRaw(EVP_PKEY* key, const std::string& in, std::string& out)
{
    return PKeyOp(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_NO_PADDING, in, out);
}

// Returns the DER prefix placed before a digest of the given id when building a PKCS#1 signature
// input; the ids match DigestName, and unknown ids give an empty string.
std::string DigestInfoPrefix(unsigned alg)
{
    static const unsigned char sm3[] = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                                        0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    static const unsigned char sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const unsigned char md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const unsigned char sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    auto S = [](const unsigned char* p, size_t n) {
        return std::string(reinterpret_cast<const char*>(p), n);
    };
    switch (alg) {
    case 1:
        return S(sm3, sizeof sm3);
    case 2:
        return S(sha1, sizeof sha1);
    case 3:
        return S(md5, sizeof md5);
    case 4:
        return S(sha256, sizeof sha256);
    default:
        return std::string();
    }
}

// SM4 in ECB mode with padding turned off, so the key must be 16 bytes and the input a whole
// number of 16-byte blocks; the input may be empty.
bool Sm4Ecb(bool encrypt, const std::string& key, const std::string& in, std::string& out)
{
    if (key.size() != 16 || in.size() % 16 != 0)
        return false;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 16 spare bytes leave room for anything Final might write; out is trimmed to the real length,
    // or emptied on failure.
    out.assign(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = c != nullptr && ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, c, U(key), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1, U(in),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    ERR_clear_error();
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

bool RandomBytes(size_t n, std::string& out)
{
    out.assign(n, '\0');
    // Zero bytes succeed without calling RAND_bytes.
    return n == 0 || RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n)) == 1;
}

}  // namespace skftoken
