/*
 * Wraps OpenSSL for Base64, AES and DES in ECB mode, RSA encryption and decryption, and MD5 and
 * SHA-1 digests. Each returns its bytes in a std::string, or an empty string on any failure.
 * Buffers come from OPENSSL_malloc and are held in a unique_ptr with OpensslFree, and cipher and
 * key contexts have their own deleters, so every early return releases them. The AES and DES entry
 * points pad or cut the data and then share EcbRun. The RSA helpers work through EVP_PKEY
 * contexts, and _RsaEncrypt splits long input into pieces sized for the key.
 */
#include "OpensslHelper.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace {

struct OpensslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using Buffer = std::unique_ptr<unsigned char, OpensslFree>;

Buffer Alloc(size_t n)
{
    // At least one byte is requested, because OPENSSL_malloc of zero bytes returns null and the
    // callers would take that as an allocation failure.
    return Buffer(static_cast<unsigned char*>(OPENSSL_malloc(n == 0 ? 1 : n)));
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

const EVP_CIPHER* AesEcb(int bits)
{
    switch (bits) {
    case 128: return EVP_aes_128_ecb();
    case 192: return EVP_aes_192_ecb();
    case 256: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// Runs a block cipher in ECB mode, padding off, over data whose length is a
// whole number of blocks. Empty on any refusal.
std::string EcbRun(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* in,
                   size_t len, bool encrypt)
{
    // A length of 0 is refused, so empty input always gives an empty result.
    if (cipher == nullptr || key == nullptr || len == 0)
        return std::string();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // ECB takes no IV. With padding off, each update writes exactly as many bytes as it reads, so
    // no final call is needed.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::string();
    Buffer out = Alloc(len);
    if (!out)
        return std::string();
    // Updates of at most 1 GiB, so every count fits in an int.
    const size_t step = size_t(1) << 30;
    size_t done = 0;
    while (done < len) {
        const size_t n = len - done < step ? len - done : step;
        int outl = 0;
        if (EVP_CipherUpdate(ctx.get(), out.get() + done, &outl, in + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(outl) != n)
            return std::string();
        done += n;
    }
    return std::string(reinterpret_cast<char*>(out.get()), len);
}

std::string Hex(const unsigned char* p, size_t n, bool lower)
{
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Digest(const EVP_MD* md, const std::string& data, bool hex, bool lower)
{
    // Empty data gives an empty string, not the digest of empty input.
    if (data.empty())
        return std::string();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), value, &n, md, nullptr) != 1)
        return std::string();
    if (hex)
        return Hex(value, n, lower);
    return std::string(reinterpret_cast<char*>(value), n);
}

}  // namespace

std::string OpensslHelper::Base64Encode(const std::string& bytes)
{
    // The bound keeps the encoded length within an int: 1610612730 bytes encode to 2147483640
    // characters. The extra byte allocated below holds the NUL that EVP_EncodeBlock writes.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX / 4 * 3 - 3))
        return std::string();
    const size_t outlen = (bytes.size() + 2) / 3 * 4;
    Buffer out = Alloc(outlen + 1);
    if (!out)
        return std::string();
    const int n = EVP_EncodeBlock(out.get(), Bytes(bytes), static_cast<int>(bytes.size()));
    if (n <= 0)
        return std::string();
    return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(n));
}

std::string OpensslHelper::Base64Decode(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX))
        return std::string();
    // EVP_DecodeBlock writes 3 bytes per 4 characters, and the extra 3 cover the group that the
    // integer division drops.
    Buffer out = Alloc(text.size() / 4 * 3 + 3);
    if (!out)
        return std::string();
    const int n = EVP_DecodeBlock(out.get(), Bytes(text), static_cast<int>(text.size()));
    if (n <= 0)
        return std::string();

    // The decoder turns every '=' into zero bits; drop one byte for each
    // '=' at the very end of the text as received.
    size_t pad = 0;
    // Example: "QUI=" decodes to the 3 bytes "AB\0", one '=' is counted, and the result is "AB".
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    const size_t len = static_cast<size_t>(n);
    // This check gives an empty result instead of letting the size_t subtraction wrap.
    if (pad >= len)
        return std::string();
    return std::string(reinterpret_cast<char*>(out.get()), len - pad);
}

std::string OpensslHelper::AesDecrypt(const std::string& data, const char* key, int bits)
{
    // A trailing partial block is dropped, so 40 bytes decrypt as 32. No padding is removed from
    // the result.
    const size_t whole = data.size() / 16 * 16;
    return EcbRun(AesEcb(bits), reinterpret_cast<const unsigned char*>(key), Bytes(data), whole,
                  false);
}

std::string OpensslHelper::AesEncrypt(std::string data, const char* key, int bits, bool pad)
{
    if (pad) {
        // Padding always adds 1 to 16 bytes, each holding the count: 20 bytes get 12 bytes of
        // 0x0C, and 32 bytes get a whole block of 0x10. Without pad, data is filled with zeros up
        // to a block boundary, and data already on a boundary is left unchanged.
        const size_t n = 16 - data.size() % 16;
        data.append(n, static_cast<char>(n));
    } else if (data.size() % 16 != 0) {
        data.append(16 - data.size() % 16, '\0');
    }
    return EcbRun(AesEcb(bits), reinterpret_cast<const unsigned char*>(key), Bytes(data),
                  data.size(), true);
}

std::string OpensslHelper::DesEncrypt(std::string key, std::string data)
{
    if (data.empty())
        return std::string();
    // A key shorter than 8 bytes is filled with zeros, and a longer key is cut to 8 bytes.
    key.resize(8, '\0');
    DES_cblock block;
    for (int i = 0; i < 8; ++i)
        block[i] = static_cast<unsigned char>(key[i]);
    // The parity and weak-key helpers are deprecated in OpenSSL 3 but keep the
    // key schedule's checked semantics exactly; encryption runs through EVP.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DES_set_odd_parity(&block);
    // The weak-key test runs after parity has been set, so it checks the key that is actually
    // used.
    if (DES_is_weak_key(&block))
        return std::string();
#pragma GCC diagnostic pop

    // As in AesEncrypt, 1 to 8 bytes are always added, each holding the count.
    const size_t n = 8 - data.size() % 8;
    data.append(n, static_cast<char>(n));
    return EcbRun(EVP_des_ecb(), block, Bytes(data), data.size(), true);
}

std::string OpensslHelper::RsaEncrypt(EVP_PKEY* key, const std::string& data, int padding)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return std::string();
    size_t outlen = 0;
    // The first call only sizes the output. The second call sets outlen to the number of bytes
    // actually written.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, Bytes(data), data.size()) <= 0)
        return std::string();
    Buffer out = Alloc(outlen);
    if (!out || EVP_PKEY_encrypt(ctx.get(), out.get(), &outlen, Bytes(data), data.size()) <= 0)
        return std::string();
    return std::string(reinterpret_cast<char*>(out.get()), outlen);
}

std::string OpensslHelper::RsaDecrypt(EVP_PKEY* key, const std::string& data, int padding)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return std::string();
    size_t outlen = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, Bytes(data), data.size()) <= 0)
        return std::string();
    Buffer out = Alloc(outlen);
    if (!out || EVP_PKEY_decrypt(ctx.get(), out.get(), &outlen, Bytes(data), data.size()) <= 0)
        return std::string();
    return std::string(reinterpret_cast<char*>(out.get()), outlen);
}

std::string OpensslHelper::_RsaEncrypt(EVP_PKEY* key, const std::string& data, int padding)
{
    if (key == nullptr)
        return std::string();
    // A piece is the key size in bytes, less the 11 bytes of PKCS#1 overhead. With a 2048-bit key,
    // 500 bytes split into 245, 245 and 10 bytes, which give three ciphertexts of 256 bytes each,
    // 768 bytes in total.
    int piece = EVP_PKEY_get_size(key);
    if (padding == RSA_PKCS1_PADDING)
        piece -= 11;
    // A key too small to carry even one byte per piece would never finish.
    if (piece <= 0)
        return std::string();

    const size_t step = static_cast<size_t>(piece);
    std::string out;
    size_t pos = 0;
    // pos never exceeds data.size(), so the subtraction cannot wrap.
    for (; data.size() - pos >= step; pos += step)
        out += RsaEncrypt(key, data.substr(pos, step), padding);
    if (pos < data.size())
        out += RsaEncrypt(key, data.substr(pos), padding);
    return out;
}

std::string OpensslHelper::RsaEncrypt(const std::string& certificatePem, const std::string& data,
                                      int padding)
{
    if (certificatePem.empty() || data.empty() || certificatePem.size() > static_cast<size_t>(INT_MAX))
        return std::string();
    // The BIO reads the string's memory in place and is freed right after the first certificate
    // has been read.
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    if (bio == nullptr)
        return std::string();
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr)
        return std::string();
    EVP_PKEY* key = X509_get_pubkey(cert);
    std::string out;
    if (key != nullptr)
        out = RsaEncrypt(key, data, padding);
    EVP_PKEY_free(key);
    X509_free(cert);
    return out;
}

// Md5Hash takes (lower, hex) but Sha1Hash takes (hex, lower). Both forward to Digest in its own
// order.
std::string OpensslHelper::Md5Hash(const std::string& data, bool lower, bool hex)
{
    return Digest(EVP_md5(), data, hex, lower);
}

std::string OpensslHelper::Sha1Hash(const std::string& data, bool hex, bool lower)
{
    return Digest(EVP_sha1(), data, hex, lower);
}
