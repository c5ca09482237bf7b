// Fuzzes the algorithm string interface: any numbers, data, keys, IVs and
// signatures must give a result (empty when unusable), never a crash or a
// read past the strings given.
//
// Input: an operation byte, three number bytes, then fields, each a two-byte
// big-endian length followed by that many bytes (the last field takes what
// is left).
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

#include "BaseAlg.h"
#include "OpensslInit.h"

namespace alg = velmora::alg;

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;

    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    // Every field is a string of its own, so a read past it is caught.
    std::string field(bool last = false)
    {
        size_t len = n;
        if (!last) {
            len = static_cast<size_t>(byte()) << 8;
            len |= byte();
        }
        if (len > n)
            len = n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

void HmacPair(const std::string& data, const std::string& secret, const std::string& mac)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr,
                                                 reinterpret_cast<const unsigned char*>(secret.data()),
                                                 secret.size());
    if (key == nullptr)
        return;
    const alg::byte* msg = reinterpret_cast<const alg::byte*>(data.data());
    alg::byte* val = nullptr;
    size_t vlen = 0;
    if (alg::hmac_it(msg, data.size(), &val, &vlen, key) == 0 &&
        alg::verify_it(msg, data.size(), val, vlen, key) != 0)
        __builtin_trap();  // a MAC that does not verify against itself
    OPENSSL_free(val);
    alg::verify_it(msg, data.size(), reinterpret_cast<const alg::byte*>(mac.data()), mac.size(), key);
    EVP_PKEY_free(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    InitOpensslProviders();
    alg::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Reader in{bytes, size};
    const int op = in.byte() % 16;
    const uint8_t a = in.byte(), b = in.byte(), c = in.byte();
    const int number = a % 12 - 1;  // -1 .. 10
    const int mode = b % 6 - 1;     // -1 .. 4
    const int hash = b % 9 - 1;     // -1 .. 7
    const int padding = c % 8 - 1;  // -1 .. 6
    const std::string data = in.field();
    const std::string key = in.field();
    const std::string third = in.field(true);

    switch (op) {
    case 0: {
        const std::string ct = alg::vl_encrypt(data, number, key, mode, third, padding);
        if (!ct.empty() && alg::vl_decrypt(ct, number, key, mode, third, 1) != data)
            __builtin_trap();  // encryption that does not decrypt back
        break;
    }
    case 1: alg::vl_decrypt(data, number, key, mode, third, padding); break;
    case 2: alg::vl_encrypt2(data, number, key, padding); break;
    case 3: alg::vl_decrypt2(data, number, key); break;
    case 4: alg::vl_hash(data, hash); break;
    case 5: alg::vl_sign(data, number, hash, key); break;
    case 6: alg::vl_verify(data, third, number, hash, key); break;
    case 7: alg::vl_hmac(data, hash, key); break;
    case 8: alg::SM2Sign(data, key, (c & 1) != 0); break;
    case 9: alg::SM2Verify(data, third, key); break;
    case 10: alg::SM2Encrypt(data, key); break;
    case 11: alg::SM2Decrypt(data, key); break;
    case 12: alg::RsaEncrypt(data, key, padding); break;
    case 13: alg::RsaDecrypt(data, key); break;
    case 14: HmacPair(data, key, third); break;
    default: alg::findcout(data, key); break;
    }
    return 0;
}
