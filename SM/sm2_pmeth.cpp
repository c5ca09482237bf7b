// SM2 keys in OpenSSL's generic key interface: the per-key SM2 engine, the
// SM2 key method it hands out, and the SM2 key constructors.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "sm2_pmeth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <set>

#include "fp7.h"
#include "sm2.h"
#include "sm3.h"

namespace {

// ---------------------------------------------------------------------------
// Operation contexts
//
// Every SM2 operation context gets an SM2_PKEY_CTX from the key method's init
// entry. The live ones are listed so that EVP_PKEY_CTX_set_md/_set_id only
// ever write into a context of ours.

std::mutex g_ctx_lock;
std::set<const SM2_PKEY_CTX*>& live_contexts()
{
    static std::set<const SM2_PKEY_CTX*>* live = new std::set<const SM2_PKEY_CTX*>();
    return *live;
}

SM2_PKEY_CTX* sm2_ctx_data(EVP_PKEY_CTX* ctx)
{
    return static_cast<SM2_PKEY_CTX*>(EVP_PKEY_CTX_get_data(ctx));
}

// The EC_KEY of the context's key; null when there is none.
EC_KEY* sm2_ctx_key(EVP_PKEY_CTX* ctx)
{
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC)
        return nullptr;
    return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
}

// ---------------------------------------------------------------------------
// Public-key check
//
// EC_SM2_check_key costs a scalar multiplication, and a signature check
// would run it twice (once when the key is made from the certificate's
// point, once when verification starts). Its result depends only on the
// affine coordinates of the public point, so each EC_KEY remembers the
// x || y that last passed; a point that compares equal passes without
// being checked again. A copy of the key starts without the record.

const size_t kXYLen = 64;

int checked_dup_cb(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA*, void** from_d, int idx, long, void*)
{
    // EC_KEY_copy onto a key that had a record of its own: that one goes
    OPENSSL_free(CRYPTO_get_ex_data(to, idx));
    if (from_d != nullptr)
        *from_d = nullptr;
    return 1;
}

void checked_free_cb(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    OPENSSL_free(ptr);
}

int checked_index()
{
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, checked_dup_cb, checked_free_cb);
    return index;
}

// x || y of the key's public point; false when there is none.
bool public_point_xy(const EC_KEY* key, unsigned char xy[kXYLen])
{
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    if (group == nullptr || pub == nullptr || EC_POINT_is_at_infinity(group, pub))
        return false;
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    ERR_set_mark();
    bool ok = x != nullptr && y != nullptr && EC_POINT_get_affine_coordinates(group, pub, x, y, nullptr) == 1 &&
              !BN_is_negative(x) && !BN_is_negative(y) && BN_bn2binpad(x, xy, 32) == 32 &&
              BN_bn2binpad(y, xy + 32, 32) == 32;
    ERR_pop_to_mark();
    BN_free(x);
    BN_free(y);
    return ok;
}

// EC_SM2_check_key(key) == 1, remembered per key.
bool sm2_public_key_ok(EC_KEY* key)
{
    if (key == nullptr || EC_KEY_get0_public_key(key) == nullptr)
        return false;
    int idx = checked_index();
    unsigned char xy[kXYLen];
    bool have = idx >= 0 && public_point_xy(key, xy);
    unsigned char* seen = have ? static_cast<unsigned char*>(EC_KEY_get_ex_data(key, idx)) : nullptr;
    if (seen != nullptr && CRYPTO_memcmp(seen, xy, kXYLen) == 0)
        return true;
    if (EC_SM2_check_key(key) != 1)
        return false;
    if (have) {
        if (seen == nullptr) {
            seen = static_cast<unsigned char*>(OPENSSL_malloc(kXYLen));
            if (seen != nullptr && !EC_KEY_set_ex_data(key, idx, seen)) {
                OPENSSL_free(seen);
                seen = nullptr;
            }
        }
        if (seen != nullptr)
            std::memcpy(seen, xy, kXYLen);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Key method entries

int sm2_pkey_init(EVP_PKEY_CTX* ctx)
{
    if (EVP_PKEY_CTX_get_data(ctx) != nullptr)
        return 1;
    SM2_PKEY_CTX* data = static_cast<SM2_PKEY_CTX*>(OPENSSL_zalloc(sizeof(SM2_PKEY_CTX)));
    if (data == nullptr)
        return 0;
    data->id = nullptr;
    data->md = EVP_sm3();
    {
        std::lock_guard<std::mutex> guard(g_ctx_lock);
        live_contexts().insert(data);
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void sm2_pkey_cleanup(EVP_PKEY_CTX* ctx)
{
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    if (data == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(g_ctx_lock);
        live_contexts().erase(data);
    }
    OPENSSL_free(data);
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// Encryption and verification need a valid SM2 public key.
int sm2_pkey_public_init(EVP_PKEY_CTX* ctx)
{
    return sm2_public_key_ok(sm2_ctx_key(ctx)) ? 1 : 0;
}

// Decryption and signing need a private key.
int sm2_pkey_private_init(EVP_PKEY_CTX* ctx)
{
    EC_KEY* key = sm2_ctx_key(ctx);
    return key != nullptr && EC_KEY_get0_private_key(key) != nullptr ? 1 : 0;
}

const size_t kSigLen = 64;
const int kHalf = 32;

int sm2_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                  size_t tbslen)
{
    EC_KEY* key = sm2_ctx_key(ctx);
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    if (key == nullptr || data == nullptr || siglen == nullptr)
        return 0;
    EC_SM2_SIG* s = EC_SM2_SIG_new();
    if (s == nullptr)
        return 0;
    int rv = EC_SM2_sign(key, data->id, tbs, tbslen, s, data->md);
    if (rv != 1) {
        EC_SM2_SIG_free(s);
        return rv < 0 ? rv : 0;
    }
    unsigned char raw[kSigLen];
    bool ok = BN_bn2binpad(s->r, raw, kHalf) == kHalf && BN_bn2binpad(s->s, raw + kHalf, kHalf) == kHalf;
    EC_SM2_SIG_free(s);
    if (!ok)
        return 0;
    if (sig == nullptr) {
        *siglen = kSigLen;
        return 1;
    }
    if (*siglen < kSigLen) {
        *siglen = kSigLen;
        return 0;
    }
    std::memcpy(sig, raw, kSigLen);
    *siglen = kSigLen;
    return 1;
}

int sm2_pkey_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                    size_t tbslen)
{
    EC_KEY* key = sm2_ctx_key(ctx);
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    if (key == nullptr || data == nullptr || sig == nullptr || siglen < kSigLen)
        return 0;
    EC_SM2_SIG* s = EC_SM2_SIG_new();
    if (s == nullptr)
        return 0;
    int rv = 0;
    if (BN_bin2bn(sig, kHalf, s->r) != nullptr && BN_bin2bn(sig + kHalf, kHalf, s->s) != nullptr)
        rv = EC_SM2_verify(key, data->id, tbs, tbslen, s, data->md) == 1 ? 1 : 0;
    EC_SM2_SIG_free(s);
    return rv;
}

// Encryption and decryption report 1 also when the operation itself failed,
// with *outlen 0. A null out is the size query. A given out must hold the
// result (*outlen at least the size the query reports): a shorter buffer is
// left untouched and gets 0 with *outlen set to the size needed.
int sm2_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen)
{
    if (outlen == nullptr)
        return 0;
    EC_KEY* key = sm2_ctx_key(ctx);
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    if (key == nullptr || data == nullptr) {
        *outlen = 0;
        return 1;
    }
    if (out != nullptr) {
        size_t need = EC_SM2_encrypt(key, in, inlen, nullptr, data->md);
        if (*outlen < need) {
            *outlen = need;
            return 0;
        }
    }
    *outlen = EC_SM2_encrypt(key, in, inlen, out, data->md);
    return 1;
}

int sm2_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen)
{
    if (outlen == nullptr)
        return 0;
    EC_KEY* key = sm2_ctx_key(ctx);
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    if (key == nullptr || data == nullptr) {
        *outlen = 0;
        return 1;
    }
    if (out != nullptr) {
        size_t need = EC_SM2_decrypt(key, in, inlen, nullptr, data->md);
        if (need > 0 && *outlen < need) {
            *outlen = need;
            return 0;
        }
    }
    *outlen = EC_SM2_decrypt(key, in, inlen, out, data->md);
    return 1;
}

// Operation contexts are not copied. OpenSSL 3's EVP_PKEY_CTX_dup calls the
// copy entry without looking whether there is one, so the method has one that
// refuses, and a copy of an SM2 context fails as it would without the entry.
int sm2_pkey_copy(EVP_PKEY_CTX*, const EVP_PKEY_CTX*)
{
    return 0;
}

// A new SM2 key method: init, cleanup and the sign, verify, encrypt and
// decrypt pairs, and the copy entry that refuses; nothing else.
EVP_PKEY_METHOD* sm2_pkey_meth_new()
{
    int nid = SM2_OBJ_id2nid(SM_ID_SM2);
    if (nid == NID_undef)
        return nullptr;
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(nid, 0);
    if (m == nullptr)
        return nullptr;
    EVP_PKEY_meth_set_init(m, sm2_pkey_init);
    EVP_PKEY_meth_set_cleanup(m, sm2_pkey_cleanup);
    EVP_PKEY_meth_set_copy(m, sm2_pkey_copy);
    EVP_PKEY_meth_set_sign(m, sm2_pkey_private_init, sm2_pkey_sign);
    EVP_PKEY_meth_set_verify(m, sm2_pkey_public_init, sm2_pkey_verify);
    EVP_PKEY_meth_set_encrypt(m, sm2_pkey_public_init, sm2_pkey_encrypt);
    EVP_PKEY_meth_set_decrypt(m, sm2_pkey_private_init, sm2_pkey_decrypt);
    return m;
}

// ---------------------------------------------------------------------------
// The SM2 engine
//
// OpenSSL asks the engine for the key method of every operation context it
// makes and never frees what it gets; when the engine itself is freed it asks
// once more for each key type it lists and frees what it gets then. So while
// the engine is in use (between its init and its finish, which brackets
// every operation context and the key's own hold on the engine) it hands out
// one method, the same one each time, and frees it at its finish, when no
// context is left to use it. A method asked for outside that span (the one
// OpenSSL frees itself) is a new one that the engine does not keep. A key
// holds its engine in use for its whole life, so a method per context would
// pile up until the key is freed.

struct Sm2EngineState {
    std::mutex lock;
    bool active = false;
    EVP_PKEY_METHOD* method = nullptr;

    void release()
    {
        EVP_PKEY_meth_free(method);
        method = nullptr;
    }
};

int engine_state_index()
{
    static const int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Sm2EngineState* engine_state(ENGINE* e)
{
    int idx = engine_state_index();
    return idx < 0 ? nullptr : static_cast<Sm2EngineState*>(ENGINE_get_ex_data(e, idx));
}

int sm2_engine_init(ENGINE* e)
{
    if (Sm2EngineState* st = engine_state(e)) {
        std::lock_guard<std::mutex> guard(st->lock);
        st->active = true;
    }
    return 1;
}

int sm2_engine_finish(ENGINE* e)
{
    if (Sm2EngineState* st = engine_state(e)) {
        std::lock_guard<std::mutex> guard(st->lock);
        st->active = false;
        st->release();
    }
    return 1;
}

int sm2_engine_destroy(ENGINE* e)
{
    if (Sm2EngineState* st = engine_state(e)) {
        st->release();
        delete st;
        ENGINE_set_ex_data(e, engine_state_index(), nullptr);
    }
    return 1;
}

const int kEngineNids[] = {EVP_PKEY_EC};

int sm2_engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pmeth, const int** nids, int nid)
{
    if (pmeth == nullptr) {
        if (nids == nullptr)
            return 0;
        *nids = kEngineNids;
        return 1;
    }
    if (nid != EVP_PKEY_EC) {
        *pmeth = nullptr;
        return 1;
    }
    Sm2EngineState* st = engine_state(e);
    if (st != nullptr) {
        std::lock_guard<std::mutex> guard(st->lock);
        if (st->active) {
            if (st->method == nullptr)
                st->method = sm2_pkey_meth_new();
            *pmeth = st->method;
            return st->method != nullptr ? 1 : 0;
        }
    }
    *pmeth = sm2_pkey_meth_new();
    return *pmeth != nullptr ? 1 : 0;
}

// A new SM2 engine (one structural reference, to be dropped with ENGINE_free).
ENGINE* sm2_engine_new()
{
    int idx = engine_state_index();
    if (idx < 0)
        return nullptr;
    ENGINE* e = ENGINE_new();
    if (e == nullptr)
        return nullptr;
    Sm2EngineState* st = new (std::nothrow) Sm2EngineState();
    if (st == nullptr || !ENGINE_set_ex_data(e, idx, st)) {
        delete st;
        ENGINE_free(e);
        return nullptr;
    }
    if (!ENGINE_set_id(e, SM2_ENGINE_ID) || !ENGINE_set_name(e, SM2_ENGINE_NAME) ||
        !ENGINE_set_init_function(e, sm2_engine_init) || !ENGINE_set_finish_function(e, sm2_engine_finish) ||
        !ENGINE_set_destroy_function(e, sm2_engine_destroy) ||
        !ENGINE_set_pkey_meths(e, sm2_engine_pkey_meths) ||
        // An engine on OpenSSL's list is registered for every key type it
        // serves whenever OpenSSL registers "all" engines (ENGINE_by_id
        // does, for one); that would hand every EC key to this one.
        !ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL)) {
        ENGINE_set_ex_data(e, idx, nullptr);
        delete st;
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// ---------------------------------------------------------------------------
// Our record of the engine an SM2 EVP key carries (OpenSSL keeps the engine
// set with EVP_PKEY_set1_engine where EVP_PKEY_get0_engine does not look).
// The key holds the engine's reference; the record is a plain pointer and is
// not carried over to a duplicate of the key.

int pkey_dup_cb(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from_d, int, long, void*)
{
    if (from_d != nullptr)
        *from_d = nullptr;
    return 1;
}

int pkey_engine_index()
{
    static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, pkey_dup_cb, nullptr);
    return index;
}

// Two objects of the same encoding.
bool same_object(const ASN1_OBJECT* a, const ASN1_OBJECT* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    const size_t len = OBJ_length(a);
    return len == OBJ_length(b) && (len == 0 || std::memcmp(OBJ_get0_data(a), OBJ_get0_data(b), len) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key constructors

extern "C" EC_KEY* EC_KEY_SM2_init(EC_KEY* key)
{
    EC_KEY* k = key != nullptr ? key : EC_KEY_new();
    if (k == nullptr)
        return nullptr;
    EC_SM2_DATA* block = EC_SM2_get_data(k);
    if (block != nullptr)
        EC_KEY_set_group(k, block->group);
    EC_KEY_set_flags(k, EC_FLAG_SM2);
    return k;
}

extern "C" int EC_KEY_is_sm2(const EC_KEY* key)
{
    return key != nullptr && (EC_KEY_get_flags(key) & EC_FLAG_SM2) != 0 ? 1 : 0;
}

extern "C" EC_KEY* EC_KEY_from_BN(const BIGNUM* x, const BIGNUM* y, const BIGNUM* d)
{
    if (x == nullptr || y == nullptr)
        return nullptr;
    EC_KEY* key = EC_KEY_SM2_init(nullptr);
    if (key == nullptr)
        return nullptr;
    // Both coordinates lie in [0, p): the point setter below reduces them
    // modulo p, after which the key check would only see the reduced point.
    EC_SM2_DATA* data = EC_SM2_get_data(key);
    if (data == nullptr || BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, data->p) >= 0 ||
        BN_cmp(y, data->p) >= 0) {
        EC_KEY_free(key);
        return nullptr;
    }
    const EC_GROUP* group = EC_KEY_get0_group(key);
    EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
    // OpenSSL refuses a point off the curve here and says so on its error
    // queue; the refusal is reported by the result alone.
    ERR_set_mark();
    bool ok = q != nullptr && EC_POINT_set_affine_coordinates(group, q, x, y, nullptr) == 1 &&
              EC_KEY_set_public_key(key, q) == 1 &&
              (d == nullptr || EC_KEY_set_private_key(key, d) == 1);
    ERR_pop_to_mark();
    EC_POINT_free(q);
    if (!ok || !sm2_public_key_ok(key)) {
        EC_KEY_free(key);
        return nullptr;
    }
    return key;
}

extern "C" EC_KEY* EC_KEY_from_BN_EX(const BIGNUM* d)
{
    EC_KEY* key = EC_KEY_SM2_init(nullptr);
    if (key == nullptr)
        return nullptr;
    if (d != nullptr) {
        ERR_set_mark();
        int ok = EC_KEY_set_private_key(key, d);
        ERR_pop_to_mark();
        if (ok != 1) {
            EC_KEY_free(key);
            return nullptr;
        }
    }
    return key;
}

extern "C" int SM2_X509_PUBKEY_is_sm2(const X509_PUBKEY* pub)
{
    ASN1_OBJECT* alg = nullptr;
    X509_ALGOR* algor = nullptr;
    if (pub == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, pub) != 1)
        return 0;
    const ASN1_OBJECT* sm2 = SM2_OBJ_nid2obj(SM_ID_SM2);
    if (sm2 == nullptr || (!same_object(alg, OBJ_nid2obj(NID_X9_62_id_ecPublicKey)) && !same_object(alg, sm2)))
        return 0;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    if (ptype == V_ASN1_OBJECT)
        return same_object(static_cast<const ASN1_OBJECT*>(pval), sm2) ? 1 : 0;
    if (ptype != V_ASN1_SEQUENCE || pval == nullptr)
        return 0;
    // Explicit parameters: OpenSSL's own reading, which names the group
    // when its field, curve, generator, order and cofactor are those of a
    // curve it knows (a seed is not compared).
    const ASN1_STRING* params = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* p = ASN1_STRING_get0_data(params);
    ERR_set_mark();
    EC_GROUP* group = d2i_ECPKParameters(nullptr, &p, ASN1_STRING_length(params));
    ERR_pop_to_mark();
    const int curve = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
    EC_GROUP_free(group);
    return curve != NID_undef && same_object(OBJ_nid2obj(curve), sm2) ? 1 : 0;
}

extern "C" EC_KEY* EC_KEY_from_X509(X509* cert)
{
    X509_PUBKEY* pub = cert != nullptr ? X509_get_X509_PUBKEY(cert) : nullptr;
    const unsigned char* bits = nullptr;
    int len = 0;
    if (!SM2_X509_PUBKEY_is_sm2(pub) || X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub) != 1 ||
        bits == nullptr || len < 1)
        return nullptr;
    EC_KEY* key = EC_KEY_SM2_init(nullptr);
    const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    // OpenSSL's point decoding: 04 || x || y, 02 or 03 || x decompressed,
    // 06 or 07 || x || y whose y has the parity the form byte gives; the
    // length exactly that of the form, coordinates below p, the point on the
    // curve. The single byte 00 (the point at infinity) decodes too, and is
    // refused by the key check with every other invalid key.
    ERR_set_mark();
    bool ok = point != nullptr && EC_POINT_oct2point(group, point, bits, static_cast<size_t>(len), nullptr) == 1 &&
              EC_KEY_set_public_key(key, point) == 1;
    ERR_pop_to_mark();
    EC_POINT_free(point);
    if (!ok || !sm2_public_key_ok(key)) {
        EC_KEY_free(key);
        return nullptr;
    }
    return key;
}

extern "C" int SM2_X509_has_key(X509* cert)
{
    EC_KEY* key = EC_KEY_from_X509(cert);
    EC_KEY_free(key);
    return key != nullptr ? 1 : 0;
}

extern "C" EVP_PKEY* EVP_PKEY_SM2_init(EC_KEY* key)
{
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr)
        return nullptr;
    // Type 408 owning key. With a null key OpenSSL reports 0 but the type
    // is set, so the engine below still answers for the key and its
    // operations fail at their init step.
    ERR_set_mark();
    EVP_PKEY_assign_EC_KEY(pkey, key);
    ENGINE* e = sm2_engine_new();
    if (e != nullptr) {
        if (EVP_PKEY_set1_engine(pkey, e) == 1)
            EVP_PKEY_set_ex_data(pkey, pkey_engine_index(), e);
        ENGINE_free(e);  // the key keeps its own reference
    }
    ERR_pop_to_mark();
    return pkey;
}

extern "C" ENGINE* EVP_PKEY_SM2_get0_engine(const EVP_PKEY* pkey)
{
    int idx = pkey_engine_index();
    if (pkey == nullptr || idx < 0)
        return nullptr;
    return static_cast<ENGINE*>(EVP_PKEY_get_ex_data(pkey, idx));
}

extern "C" void EVP_sm2_cleanup(void)
{
    // Since OpenSSL 1.1 this is a no-op kept for source compatibility:
    // OpenSSL releases its ex_data tables itself at process exit.
    CRYPTO_cleanup_all_ex_data();
}

extern "C" void ENGINE_load_sm2(void)
{
    ENGINE* e = sm2_engine_new();
    if (e == nullptr)
        return;
    ENGINE_add(e);
    ENGINE_free(e);
    ERR_clear_error();
}

extern "C" int EVP_PKEY_CTX_set_md(EVP_PKEY_CTX* ctx, const EVP_MD* md)
{
    if (ctx == nullptr)
        return 0;
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    std::lock_guard<std::mutex> guard(g_ctx_lock);
    if (data == nullptr || live_contexts().count(data) == 0)
        return 0;
    data->md = md;
    return 1;
}

extern "C" int EVP_PKEY_CTX_set_id(EVP_PKEY_CTX* ctx, const char* id)
{
    if (ctx == nullptr)
        return 0;
    SM2_PKEY_CTX* data = sm2_ctx_data(ctx);
    std::lock_guard<std::mutex> guard(g_ctx_lock);
    if (data == nullptr || live_contexts().count(data) == 0)
        return 0;
    data->id = id;
    return 1;
}
