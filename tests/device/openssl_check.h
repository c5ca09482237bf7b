#pragma once

// OpenSSL's own algorithms as the reference for what the device layer and
// the token produce: signature checks, digests, SM4, SM2 decryption, and the
// pieces of the "UD65001:" text form read back.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_test_pki.h"

namespace sslcheck {

using devpki::Pkey;
using devpki::U;

// `openssl req -verify` on the DER request in the file path, with extra
// options: true when the command says the self-signature verifies. OpenSSL
// 3.0 exits with 0 whether it verifies or not; its words tell.
inline bool ReqCommandVerifies(const std::string& path, const std::string& options = "")
{
    std::string cmd = "openssl req -inform DER -in '" + path + "' -verify -noout " + options + " 2>&1";
    std::string said;
    if (FILE* out = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, out) != nullptr)
            said += buf;
        pclose(out);
    }
    return said.find("verify OK") != std::string::npos && said.find("failure") == std::string::npos;
}

inline unsigned char* W(std::string& s)
{
    return reinterpret_cast<unsigned char*>(&s[0]);
}

// An SM2 public key of OpenSSL's own from its uncompressed point 04 || x || y.
inline Pkey Sm2KeyFromPoint(const std::string& point)
{
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", "provider=default");
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// The public key of a DER certificate: an SM2 key of OpenSSL's own for an
// SM2 certificate, else what OpenSSL reads.
inline Pkey CertKey(const std::string& der, bool sm2)
{
    devpki::X509Ptr cert = devpki::ParseCert(der);
    if (!cert)
        return Pkey();
    if (!sm2)
        return Pkey(X509_get_pubkey(cert.get()));
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    return Sm2KeyFromPoint(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                                       static_cast<size_t>(ASN1_STRING_length(bits))));
}

// The DER form of a raw r || s signature (64 bytes), as OpenSSL writes it.
inline std::string RawToDer(const std::string& raw)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(U(raw), 32, nullptr);
    BIGNUM* s = BN_bin2bn(U(raw) + 32, 32, nullptr);
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))
                              : std::string();
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// r || s (32 bytes each) of a DER signature as OpenSSL reads it; empty when
// OpenSSL does not read it.
inline std::string DerToRaw(const std::string& der)
{
    const unsigned char* p = U(der);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr)
        return std::string();
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), W(out), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), W(out) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

// SM2 with SM3 and the default identity, raw or DER, by OpenSSL's SM2.
inline bool Sm2VerifyAny(EVP_PKEY* key, const std::string& msg, const std::string& sig)
{
    return devpki::Sm2Verify(key, msg, sig.size() == 64 ? RawToDer(sig) : sig);
}

// SM2 with SM3 and the default identity by OpenSSL's SM2, over exactly
// 64 bytes r || s, each big-endian: the value as a standard verifier
// reads it, made DER for EVP_DigestVerify.
inline bool Sm2VerifyRaw(EVP_PKEY* key, const std::string& msg, const std::string& sig)
{
    return sig.size() == 64 && devpki::Sm2Verify(key, msg, RawToDer(sig));
}

// PKCS#1 v1.5 with DigestInfo of md, by OpenSSL.
inline bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const std::string& msg,
                      const std::string& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) > 0 &&
              EVP_DigestVerify(ctx, U(sig), sig.size(), U(msg), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// What an RSA PKCS#1 v1.5 signature carries (the signed block without its
// padding), recovered with the public key; empty when it does not open.
inline std::string RsaRecover(EVP_PKEY* key, const std::string& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
    std::string out(1024, '\0');
    size_t len = out.size();
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify_recover(ctx, W(out), &len, U(sig), sig.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::string();
    out.resize(len);
    return out;
}

inline std::string Digest(const char* name, const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD* alg = EVP_MD_fetch(nullptr, name, "provider=default");
    bool ok = alg && EVP_Digest(data.data(), data.size(), md, &len, alg, nullptr) == 1;
    EVP_MD_free(alg);
    return ok ? std::string(reinterpret_cast<char*>(md), len) : std::string();
}

// The SM2 message digest e = SM3(Z || msg) for the key's point and the
// default identity, from the curve parameters OpenSSL holds.
inline std::string Sm2E(EVP_PKEY* key, const std::string& msg)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* gx = BN_new();
    BIGNUM* gy = BN_new();
    EC_GROUP_get_curve(group, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
    std::string z("\x00\x80", 2);
    z += "1234567812345678";
    for (BIGNUM* bn : {a, b, gx, gy}) {
        std::string part(32, '\0');
        BN_bn2binpad(bn, W(part), 32);
        z += part;
    }
    z += devpki::Point(key).substr(1);
    for (BIGNUM* bn : {p, a, b, gx, gy})
        BN_free(bn);
    EC_GROUP_free(group);
    return Digest("SM3", Digest("SM3", z) + msg);
}

inline std::string Cipher(const char* name, bool enc, const std::string& key,
                          const std::string& iv, const std::string& in, bool pad = false)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, "provider=default");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 32, '\0');
    int len = 0;
    int fin = 0;
    bool ok = c && ctx &&
              EVP_CipherInit_ex(ctx, c, nullptr, U(key), iv.empty() ? nullptr : U(iv), enc ? 1 : 0) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) > 0 &&
              EVP_CipherUpdate(ctx, W(out), &len, U(in), static_cast<int>(in.size())) > 0 &&
              EVP_CipherFinal_ex(ctx, W(out) + len, &fin) > 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    if (!ok)
        return std::string("<cipher failed>");
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// The parts of a "UD65001:%08d%s%08d%s" text; ok false when the text does
// not have that shape (wrong prefix, lengths that do not add up, a
// signature that is not lower-case hexadecimal).
struct TextForm {
    bool ok = false;
    std::string msg;
    std::string sig;  // decoded from hexadecimal
    size_t hexLen = 0;
};

inline TextForm ParseTextForm(const std::string& text)
{
    TextForm t;
    auto number = [](const std::string& s, size_t at, size_t& value) {
        if (at + 8 > s.size())
            return false;
        value = 0;
        for (size_t i = at; i < at + 8; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            value = value * 10 + static_cast<size_t>(s[i] - '0');
        }
        return true;
    };
    size_t msgLen = 0;
    if (text.compare(0, 8, "UD65001:") != 0 || !number(text, 8, msgLen) || 16 + msgLen > text.size())
        return t;
    t.msg = text.substr(16, msgLen);
    if (!number(text, 16 + msgLen, t.hexLen) || 24 + msgLen + t.hexLen != text.size() ||
        t.hexLen % 2 != 0)
        return t;
    const std::string hex = text.substr(24 + msgLen);
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto val = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = val(hex[i]);
        int lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return t;
        t.sig += static_cast<char>(hi * 16 + lo);
    }
    t.ok = true;
    return t;
}

}  // namespace sslcheck

namespace sslcheck {

// One DER element.
inline std::string Der(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    size_t len = content.size();
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else {
        std::string bytes;
        for (; len > 0; len >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(len & 0xff));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

// A DER INTEGER of an unsigned big-endian number.
inline std::string DerUnsigned(const std::string& be)
{
    size_t i = 0;
    while (i + 1 < be.size() && be[i] == '\0')
        ++i;
    std::string v = be.substr(i);
    if (!v.empty() && (static_cast<unsigned char>(v[0]) & 0x80))
        v.insert(v.begin(), '\0');
    return Der(0x02, v);
}

// SM2 encryption by OpenSSL as the ECCCIPHERBLOB bytes a device takes:
// X and Y right-aligned in 64 bytes, HASH, CipherLen, the cipher.
inline std::string Sm2EncryptBlob(EVP_PKEY* to, const std::string& plain)
{
    const std::string compact = devpki::Sm2EncryptCompact(to, plain);  // X Y HASH len C2
    std::string blob(32, '\0');
    blob += compact.substr(0, 32);
    blob += std::string(32, '\0');
    blob += compact.substr(32, 32);
    blob += compact.substr(64);
    return blob;
}

// The plaintext of an ECCCIPHERBLOB by OpenSSL's SM2 decryption; empty on
// failure.
inline std::string Sm2DecryptBlob(EVP_PKEY* key, const std::string& blob)
{
    if (blob.size() < 164)
        return std::string();
    uint32_t len = 0;
    std::memcpy(&len, blob.data() + 160, 4);
    if (len > blob.size() - 164)
        return std::string();
    auto half = [&](size_t at) {
        std::string f = blob.substr(at, 64);
        return f.compare(0, 32, std::string(32, '\0')) == 0 ? f.substr(32) : f.substr(0, 32);
    };
    const std::string der = Der(0x30, DerUnsigned(half(0)) + DerUnsigned(half(64)) +
                                          Der(0x04, blob.substr(128, 32)) + Der(0x04, blob.substr(164, len)));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
    std::string out(der.size(), '\0');
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_decrypt(ctx, W(out), &n, U(der), der.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::string();
    out.resize(n);
    return out;
}

// RSA PKCS#1 v1.5 encryption and decryption, and the bare public operation,
// by OpenSSL.
inline std::string RsaOp(EVP_PKEY* key, bool encrypt, int padding, const std::string& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
    std::string out(1024, '\0');
    size_t n = out.size();
    bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
              (encrypt ? EVP_PKEY_encrypt(ctx, W(out), &n, U(in), in.size())
                       : EVP_PKEY_decrypt(ctx, W(out), &n, U(in), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::string("<rsa failed>");
    out.resize(n);
    return out;
}

}  // namespace sslcheck
