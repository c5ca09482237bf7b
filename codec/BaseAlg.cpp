// The algorithm string interface: numbered algorithms over byte strings.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // SM2 keys are EC_KEYs; HMAC_CTX runs the SM library's SM3
#endif

#include "BaseAlg.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Codec.h"
#include "OpensslInit.h"
#include "OpensslPtr.h"
#include "fp7.h"
#include "sm2.h"
#include "sm2_pmeth.h"
#include "sm3.h"
#include "sm4.h"

namespace velmora {
namespace alg {

const HashFun G_HashFun[7] = {EVP_md5, EVP_sha1, EVP_sha224, EVP_sha256,
                              EVP_sha384, EVP_sha512, EVP_sm3};

namespace {

// OpensslFree, plus the two legacy types this file holds.
struct Free : OpensslFree {
    using OpensslFree::operator();
    void operator()(HMAC_CTX* p) const { HMAC_CTX_free(p); }
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Failures are reported by the result alone: whatever OpenSSL puts on its
// error queue during an operation is taken off again when it returns.
class QuietErrors {
public:
    QuietErrors() { ERR_set_mark(); }
    ~QuietErrors() { ERR_pop_to_mark(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string FromBuffer(const unsigned char* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool ValidHashNumber(int hash)
{
    return hash >= 0 && hash < static_cast<int>(sizeof(G_HashFun) / sizeof(G_HashFun[0]));
}

// ---------------------------------------------------------------------------
// Symmetric ciphers

// The IV used when the caller gives none; each cipher takes its first
// IV-length bytes.
const unsigned char kDefaultIv[16] = {0x4C, 0x6F, 0x63, 0x6B, 0x66, 0x65, 0x72, 0x6E,
                                      0x2E, 0x69, 0x76, 0x2E, 0x30, 0x30, 0x30, 0x31};

typedef const EVP_CIPHER* (*CipherFun)(void);

// Rows: algorithm numbers 0 to 5; columns: modes ECB, CBC, CFB, OFB.
const CipherFun kCiphers[6][4] = {
    {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb},
    {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb},
    {EVP_des_ede3_ecb, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb},
    {EVP_sm4_ecb, EVP_sm4_cbc, EVP_sm4_cfb, EVP_sm4_ofb},
    {EVP_rc4, EVP_rc4, EVP_rc4, EVP_rc4},
    {EVP_des_ecb, EVP_des_cbc, EVP_des_cfb64, EVP_des_ofb},
};

const int kRc4 = 4;

const EVP_CIPHER* SelectCipher(int alg, int mode)
{
    if (alg == kRc4)
        mode = 0;  // a stream cipher: the mode does not matter
    if (alg < 0 || alg >= 6 || mode < 0 || mode >= 4)
        return nullptr;
    return kCiphers[alg][mode]();
}

// One run of the cipher over all of data. The key and a given IV must be at
// least as long as the cipher needs; only their first bytes are read. Any
// failing step, the final one included, gives the empty string.
std::string RunCipher(const EVP_CIPHER* cipher, bool encrypt, const std::string& data,
                      const std::string& key, const std::string& iv, bool padding)
{
    if (cipher == nullptr)
        return std::string();
    const int keyLen = EVP_CIPHER_get_key_length(cipher);
    const int ivLen = EVP_CIPHER_get_iv_length(cipher);
    const int block = EVP_CIPHER_get_block_size(cipher);
    if (keyLen <= 0 || key.size() < static_cast<size_t>(keyLen) || ivLen < 0 ||
        ivLen > static_cast<int>(sizeof(kDefaultIv)) || block <= 0)
        return std::string();
    const unsigned char* ivp = nullptr;
    if (ivLen > 0) {
        if (iv.empty())
            ivp = kDefaultIv;
        else if (iv.size() < static_cast<size_t>(ivLen))
            return std::string();
        else
            ivp = Bytes(iv);
    }

    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), ivp, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1)
        return std::string();

    // Room for every byte the updates and the final step may write.
    const size_t extra = 2 * static_cast<size_t>(block);
    std::string out;
    if (data.size() > out.max_size() - extra)
        return std::string();
    out.resize(data.size() + extra);
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);

    // Updates of at most 1 GiB, so that every count fits in an int.
    const size_t step = size_t(1) << 30;
    size_t done = 0;
    size_t written = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        const size_t n = data.size() - done < step ? data.size() - done : step;
        int outl = 0;
        ok = EVP_CipherUpdate(ctx.get(), o + written, &outl, Bytes(data) + done, static_cast<int>(n)) == 1 &&
             outl >= 0;
        written += ok ? static_cast<size_t>(outl) : 0;
        done += n;
    }
    int last = 0;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx.get(), o + written, &last) == 1 && last >= 0;
    if (!ok) {
        OPENSSL_cleanse(o, out.size());
        return std::string();
    }
    out.resize(written + static_cast<size_t>(last));
    return out;
}

// ---------------------------------------------------------------------------
// Keys

// A non-negative number from a text of hex digits only; null for anything
// else, the empty text included.
Ptr<BIGNUM> HexNumber(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX / 4))
        return nullptr;
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return nullptr;
    }
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
        BN_clear_free(bn);
        return nullptr;
    }
    return Ptr<BIGNUM>(bn);
}

// A key text without '|' or ',' gets a '|' in its middle, so that X and Y
// written one after the other read as the pair form.
std::string SplitInMiddle(std::string key)
{
    if (key.find_first_of("|,") == std::string::npos)
        key.insert(key.size() / 2, 1, '|');
    return key;
}

// The pair form: an odd length, '|' in the middle and no other '|', or ','
// in the middle and no other ','. X is the text before the first '|' or ',',
// Y the text after it.
bool PairForm(const std::string& key, std::string* x, std::string* y)
{
    const size_t n = key.size();
    if (n % 2 == 0)
        return false;
    const char mid = key[n / 2];
    if (!((mid == '|' && findcout(key, "|") == 1) || (mid == ',' && findcout(key, ",") == 1)))
        return false;
    const size_t sep = key.find_first_of("|,");
    *x = key.substr(0, sep);
    *y = key.substr(sep + 1);
    return true;
}

// The SM2 public key of a pair-form text; null when the text is not in that
// form, a coordinate does not read or the point is not a valid SM2 key.
EC_KEY* Sm2PublicFromPair(const std::string& key)
{
    std::string xs, ys;
    if (!PairForm(key, &xs, &ys))
        return nullptr;
    Ptr<BIGNUM> x = HexNumber(xs);
    Ptr<BIGNUM> y = HexNumber(ys);
    if (!x || !y)
        return nullptr;
    return EC_KEY_from_BN(x.get(), y.get(), nullptr);
}

// The SM2 public key of a Base64 DER certificate.
EC_KEY* Sm2PublicFromCertificate(const std::string& base64)
{
    const std::string der = Base64::decode64(base64);
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = Bytes(der);
    Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return nullptr;
    return EC_KEY_from_X509(cert.get());
}

// Wraps an SM2 EC key (taking it) as an SM2 EVP key.
Ptr<EVP_PKEY> Sm2Key(EC_KEY* ec)
{
    if (ec == nullptr)
        return nullptr;
    EVP_PKEY* pkey = EVP_PKEY_SM2_init(ec);
    if (pkey == nullptr)
        EC_KEY_free(ec);
    return Ptr<EVP_PKEY>(pkey);
}

// An SM2 key holding only the private number of a hex text.
Ptr<EVP_PKEY> Sm2PrivateKey(const std::string& dHex)
{
    Ptr<BIGNUM> d = HexNumber(dHex);
    if (!d)
        return nullptr;
    return Sm2Key(EC_KEY_from_BN_EX(d.get()));
}

Ptr<EVP_PKEY> RsaPublicKey(const std::string& der)
{
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = Bytes(der);
    return Ptr<EVP_PKEY>(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

Ptr<EVP_PKEY> PrivateKey(const std::string& der, bool rsaOnly)
{
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = Bytes(der);
    const long len = static_cast<long>(der.size());
    return Ptr<EVP_PKEY>(rsaOnly ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)
                                 : d2i_AutoPrivateKey(nullptr, &p, len));
}

// ---------------------------------------------------------------------------
// Key operations

// One EVP_PKEY_encrypt or EVP_PKEY_decrypt (size query, then the output);
// false when either step fails or the output is empty.
bool Crypt(EVP_PKEY_CTX* ctx, bool encrypt, const unsigned char* in, size_t inlen, std::string* out)
{
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t len = 0;
    if (run(ctx, nullptr, &len, in, inlen) <= 0 || len == 0)
        return false;
    std::string buf(len, '\0');
    if (run(ctx, reinterpret_cast<unsigned char*>(&buf[0]), &len, in, inlen) <= 0 || len == 0 ||
        len > buf.size()) {
        OPENSSL_cleanse(&buf[0], buf.size());
        return false;
    }
    out->append(buf, 0, len);
    OPENSSL_cleanse(&buf[0], buf.size());
    return true;
}

std::string Digest(const std::string& data, const EVP_MD* md)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), value, &n, md, nullptr) != 1)
        return std::string();
    return FromBuffer(value, n);
}

// DER DigestInfo { AlgorithmIdentifier { md's OID, NULL }, digest }: what
// an RSA PKCS#1 v1.5 signature covers.
std::string DigestInfo(const EVP_MD* md, const std::string& digest)
{
    ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
    if (oid == nullptr || OBJ_length(oid) == 0)
        return std::string();
    Ptr<X509_SIG> info(X509_SIG_new());
    if (!info)
        return std::string();
    X509_ALGOR* algor = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(info.get(), &algor, &value);
    if (X509_ALGOR_set0(algor, OBJ_dup(oid), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(value, Bytes(digest), static_cast<int>(digest.size())) != 1)
        return std::string();
    unsigned char* der = nullptr;
    const int n = i2d_X509_SIG(info.get(), &der);
    if (n <= 0)
        return std::string();
    std::string out = FromBuffer(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// A new sign or verify context on key, with the RSA padding when padding is
// not 0.
Ptr<EVP_PKEY_CTX> NewSignContext(EVP_PKEY* key, int padding, bool sign)
{
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) <= 0)
        return nullptr;
    if (padding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return nullptr;
    return ctx;
}

// The context Sign and Verify work with; *tbs is what it signs or verifies
// (the digest when md is given). OpenSSL 3 takes only the digests its RSA
// signatures know and refuses SM3; for an RSA key with PKCS#1 padding the
// DigestInfo is then made here and the context signs it as it stands, which
// is the same signature.
Ptr<EVP_PKEY_CTX> SignContext(EVP_PKEY* key, const EVP_MD* md, int padding, bool sign,
                              std::string* tbs)
{
    Ptr<EVP_PKEY_CTX> ctx = NewSignContext(key, padding, sign);
    if (!ctx || md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0)
        return ctx;
    const bool pkcs1 = padding == 0 || padding == RSA_PKCS1_PADDING;
    if (!pkcs1 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return nullptr;
    const std::string info = DigestInfo(md, *tbs);
    if (info.empty())
        return nullptr;
    *tbs = info;
    return NewSignContext(key, padding, sign);
}

// ---------------------------------------------------------------------------
// HMAC-SHA256 through the digest-sign calls

void Report(const char* what)
{
    printf("%s failed, error 0x%lx\n", what, ERR_get_error());
}

// A digest-sign context over msg, ready for its final step; null after
// printing the step that failed.
Ptr<EVP_MD_CTX> HmacSha256Context(const byte* msg, size_t mlen, EVP_PKEY* key)
{
    Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        Report("EVP_MD_CTX_new");
        return nullptr;
    }
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    if (md == nullptr) {
        Report("EVP_get_digestbyname");
        return nullptr;
    }
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        Report("EVP_DigestInit_ex");
        return nullptr;
    }
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
        Report("EVP_DigestSignInit");
        return nullptr;
    }
    if (EVP_DigestSignUpdate(ctx.get(), msg, mlen) != 1) {
        Report("EVP_DigestSignUpdate");
        return nullptr;
    }
    return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------

int init()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    InitOpensslProviders();
    initsm2internalnid();
    return 0;
}

std::string vl_encrypt(std::string data, int alg, std::string key, int mode, std::string iv,
                       int /*padding*/)
{
    QuietErrors quiet;
    return RunCipher(SelectCipher(alg, mode), true, data, key, iv, true);
}

std::string vl_decrypt(std::string data, int alg, std::string key, int mode, std::string iv,
                       int padding)
{
    QuietErrors quiet;
    return RunCipher(SelectCipher(alg, mode), false, data, key, iv, padding != 0);
}

std::string vl_encrypt2(std::string data, int alg, std::string key, int padding)
{
    QuietErrors quiet;
    if (alg == 6 || alg == 7)
        return RsaEncrypt(data, key, padding);
    if (alg == 9)
        return SM2Encrypt(data, SplitInMiddle(key));
    return std::string();
}

std::string vl_decrypt2(std::string data, int alg, std::string key)
{
    QuietErrors quiet;
    if (alg == 6 || alg == 7)
        return RsaDecrypt(data, key);
    if (alg == 9)
        return SM2Decrypt(data, key);
    return std::string();
}

std::string vl_hash(std::string data, int hash)
{
    QuietErrors quiet;
    if (!ValidHashNumber(hash))
        return std::string();
    return Digest(data, G_HashFun[hash]());
}

std::string vl_sign(std::string data, int alg, int hash, std::string key)
{
    QuietErrors quiet;
    if (alg == 6 || alg == 7) {
        if (!ValidHashNumber(hash))
            return std::string();
        Ptr<EVP_PKEY> pkey = PrivateKey(key, false);
        if (!pkey)
            return std::string();
        return Sign(data, pkey.get(), G_HashFun[hash](), 0);
    }
    if (alg == 9)
        return SM2Sign(data, key, false);
    return std::string();
}

bool vl_verify(std::string data, std::string sig, int alg, int hash, std::string key)
{
    QuietErrors quiet;
    if (alg == 6 || alg == 7) {
        if (!ValidHashNumber(hash))
            return false;
        Ptr<EVP_PKEY> pkey = RsaPublicKey(key);
        if (!pkey)
            return false;
        return Verify(data, sig, pkey.get(), G_HashFun[hash](), 0) == 1;
    }
    if (alg == 9)
        return SM2Verify(data, sig, SplitInMiddle(key)) == 1;
    return false;
}

std::string vl_hmac(std::string data, int hash, std::string key)
{
    QuietErrors quiet;
    if (!ValidHashNumber(hash) || key.size() > static_cast<size_t>(INT_MAX))
        return std::string();
    const EVP_MD* md = G_HashFun[hash]();
    // The HMAC context runs the digest record it is given, so hash 6 is the
    // SM library's SM3 (OpenSSL 3's one-shot HMAC would look the name up and
    // use its own).
    Ptr<HMAC_CTX> ctx(HMAC_CTX_new());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || !ctx ||
        HMAC_Init_ex(ctx.get(), key.data(), static_cast<int>(key.size()), md, nullptr) != 1 ||
        HMAC_Update(ctx.get(), Bytes(data), data.size()) != 1 || HMAC_Final(ctx.get(), mac, &len) != 1)
        return std::string();
    return FromBuffer(mac, len);
}

std::string Sign(const std::string& data, evp_pkey_st* key, const EVP_MD* md, int padding)
{
    QuietErrors quiet;
    if (key == nullptr)
        return std::string();
    std::string tbs = md != nullptr ? Digest(data, md) : data;
    if (md != nullptr && tbs.empty())
        return std::string();
    Ptr<EVP_PKEY_CTX> ctx = SignContext(key, md, padding, true, &tbs);
    if (!ctx)
        return std::string();
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, Bytes(tbs), tbs.size()) <= 0 || len == 0)
        return std::string();
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, Bytes(tbs), tbs.size()) <= 0 ||
        len > sig.size())
        return std::string();
    sig.resize(len);
    return sig;
}

int Verify(const std::string& data, const std::string& sig, evp_pkey_st* key, const EVP_MD* md,
           int padding)
{
    QuietErrors quiet;
    if (key == nullptr)
        return 0;
    std::string tbs = md != nullptr ? Digest(data, md) : data;
    if (md != nullptr && tbs.empty())
        return 0;
    Ptr<EVP_PKEY_CTX> ctx = SignContext(key, md, padding, false, &tbs);
    if (!ctx)
        return 0;
    return EVP_PKEY_verify(ctx.get(), Bytes(sig), sig.size(), Bytes(tbs), tbs.size()) > 0 ? 1 : 0;
}

std::string SM2Sign(const std::string& data, const std::string& dHex, bool der)
{
    QuietErrors quiet;
    if (data.empty() || dHex.empty())
        return std::string();
    std::string sig;
    {
        Ptr<EVP_PKEY> pkey = Sm2PrivateKey(dHex);
        Ptr<EVP_PKEY_CTX> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
        size_t len = 0;
        if (ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &len, Bytes(data), data.size()) > 0 && len == 64) {
            sig.assign(len, '\0');
            if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, Bytes(data),
                              data.size()) <= 0 ||
                len != 64)
                sig.clear();
        }
    }
    if (der && !sig.empty()) {
        Ptr<EC_SM2_SIG> value(EC_SM2_SIG_new());
        unsigned char* out = nullptr;
        int n = 0;
        if (value && BN_bin2bn(Bytes(sig), 32, value->r) != nullptr &&
            BN_bin2bn(Bytes(sig) + 32, 32, value->s) != nullptr)
            n = i2d_EC_SM2_SIG(value.get(), &out);
        sig = n > 0 ? FromBuffer(out, static_cast<size_t>(n)) : std::string();
        OPENSSL_free(out);
    }
    EVP_sm2_cleanup();
    return sig;
}

int SM2Verify(const std::string& data, const std::string& sig, const std::string& key)
{
    QuietErrors quiet;
    if (data.empty() || key.empty())
        return 0;
    int ok = 0;
    {
        std::string x, y;
        const bool pair = PairForm(key, &x, &y);
        Ptr<EVP_PKEY> pkey = Sm2Key(pair ? Sm2PublicFromPair(key) : Sm2PublicFromCertificate(key));
        Ptr<EVP_PKEY_CTX> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
        if (ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
            EVP_PKEY_verify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) > 0)
            ok = 1;
    }
    EVP_sm2_cleanup();
    return ok;
}

std::string SM2Encrypt(const std::string& data, const std::string& key)
{
    QuietErrors quiet;
    if (data.empty() || key.empty())
        return std::string();
    std::string out;
    {
        Ptr<EVP_PKEY> pkey = Sm2Key(Sm2PublicFromPair(key));
        Ptr<EVP_PKEY_CTX> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !Crypt(ctx.get(), true, Bytes(data), data.size(), &out))
            out.clear();
    }
    EVP_sm2_cleanup();
    return out;
}

std::string SM2Decrypt(const std::string& data, const std::string& dHex)
{
    QuietErrors quiet;
    if (data.empty() || dHex.empty())
        return std::string();
    std::string out;
    {
        Ptr<EVP_PKEY> pkey = Sm2PrivateKey(dHex);
        Ptr<EVP_PKEY_CTX> ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            !Crypt(ctx.get(), false, Bytes(data), data.size(), &out))
            out.clear();
    }
    EVP_sm2_cleanup();
    return out;
}

std::string RsaEncrypt(const std::string& data, const std::string& publicKeyDER, int padding)
{
    QuietErrors quiet;
    Ptr<EVP_PKEY> key = RsaPublicKey(publicKeyDER);
    if (!key)
        return std::string();
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0)
        return std::string();
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return std::string();
    int piece = EVP_PKEY_get_size(key.get());
    if (padding == RSA_PKCS1_PADDING)
        piece -= 11;
    if (piece <= 0)
        return std::string();

    const size_t step = static_cast<size_t>(piece);
    std::string out;
    for (size_t pos = 0; pos < data.size(); pos += step) {
        const size_t n = data.size() - pos < step ? data.size() - pos : step;
        if (!Crypt(ctx.get(), true, Bytes(data) + pos, n, &out))
            return std::string();
    }
    return out;
}

std::string RsaDecrypt(const std::string& data, const std::string& privateKeyDER)
{
    QuietErrors quiet;
    Ptr<EVP_PKEY> key = PrivateKey(privateKeyDER, true);
    if (!key)
        return std::string();
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return std::string();
    // A block whose padding does not check must fail, not come back as
    // random bytes (OpenSSL from 3.2 on does that unless told otherwise;
    // 3.0 knows no such setting and passes over it).
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
        return std::string();
    const int size = EVP_PKEY_get_size(key.get());
    if (size <= 0)
        return std::string();

    const size_t block = static_cast<size_t>(size);
    std::string out;
    for (size_t pos = 0; data.size() - pos >= block; pos += block) {
        if (!Crypt(ctx.get(), false, Bytes(data) + pos, block, &out)) {
            OPENSSL_cleanse(&out[0], out.size());
            return std::string();
        }
    }
    return out;
}

int hmac_it(const byte* msg, size_t mlen, byte** val, size_t* vlen, evp_pkey_st* key)
{
    if (msg == nullptr || mlen == 0 || val == nullptr || vlen == nullptr || key == nullptr)
        return 1;
    OPENSSL_free(*val);
    *val = nullptr;
    *vlen = 0;

    Ptr<EVP_MD_CTX> ctx = HmacSha256Context(msg, mlen, key);
    if (!ctx)
        return 1;
    size_t req = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &req) != 1) {
        printf("EVP_DigestSignFinal failed (1), error 0x%lx\n", ERR_get_error());
        return 1;
    }
    if (req == 0) {
        printf("EVP_DigestSignFinal failed (2), error 0x%lx\n", ERR_get_error());
        return 1;
    }
    byte* buf = static_cast<byte*>(OPENSSL_malloc(req));
    if (buf == nullptr) {
        Report("OPENSSL_malloc");
        return 1;
    }
    size_t len = req;
    const int rc = EVP_DigestSignFinal(ctx.get(), buf, &len);
    if (rc != 1) {
        printf("EVP_DigestSignFinal failed (3), return code %d, error 0x%lx\n", rc, ERR_get_error());
        OPENSSL_clear_free(buf, req);
        return 1;
    }
    if (len != req) {
        printf("EVP_DigestSignFinal failed, mismatched signature sizes %ld, %ld", static_cast<long>(req),
               static_cast<long>(len));
        OPENSSL_clear_free(buf, req);
        return 1;
    }
    *val = buf;
    *vlen = len;
    return 0;
}

int verify_it(const byte* msg, size_t mlen, const byte* val, size_t vlen, evp_pkey_st* key)
{
    if (msg == nullptr || mlen == 0 || val == nullptr || vlen == 0 || key == nullptr)
        return 1;
    Ptr<EVP_MD_CTX> ctx = HmacSha256Context(msg, mlen, key);
    if (!ctx)
        return 1;
    byte mac[EVP_MAX_MD_SIZE];
    size_t size = sizeof(mac);
    if (EVP_DigestSignFinal(ctx.get(), mac, &size) != 1) {
        Report("EVP_DigestVerifyFinal");
        return 1;
    }
    if (size == 0) {
        printf("EVP_DigestSignFinal failed (2)");
        return 1;
    }
    // Only the whole MAC matches: a shorter or longer value never does.
    const int result = vlen == size && CRYPTO_memcmp(val, mac, size) == 0 ? 0 : 1;
    OPENSSL_cleanse(mac, sizeof(mac));
    return result;
}

int findcout(const std::string& text, const std::string& pattern)
{
    size_t count = 0;
    size_t pos = text.find(pattern);
    while (pos != std::string::npos && count < static_cast<size_t>(INT_MAX)) {
        ++count;
        pos = text.find(pattern, pos + (pattern.empty() ? 1 : pattern.size()));
    }
    return static_cast<int>(count);
}

}  // namespace alg
}  // namespace velmora
