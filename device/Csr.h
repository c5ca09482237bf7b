#pragma once

// PKCS#10 certificate requests built in software. The builder knows nothing
// of where the key lives: it takes the public key and the signature over the
// to-be-signed bytes from a CsrDelegate (a token key, in this system).

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace crypto {

// Signature algorithm selector of a request, as the command layer passes it
// (the csr_t "hash" value). Only 3 differs here: every other value names
// sha1WithRSAEncryption, the digest the token key signs with.
enum hash_algo_t : int32_t {
    HASH_ALGO_MD5_RSA = 3,
    HASH_ALGO_SHA1_RSA = 4,
    HASH_ALGO_SM2_SM3 = 6,
    HASH_ALGO_SHA256_RSA = 7,
};

// The signing key of a request. Implementations are destroyed through their
// own type, never through this interface.
class CsrDelegate {
public:
    // The public key to certify; the caller frees it. Null when unavailable.
    virtual EVP_PKEY* GetEvpKey() = 0;
    // Signature over tbs; empty on failure.
    virtual std::string Sign(const std::string& tbs) = 0;

protected:
    ~CsrDelegate() {}
};

class Csr {
public:
    // Texts are UTF-8; an empty text leaves its entry out of the subject.
    Csr(const std::string& CN, const std::string& O, const std::string& OU, const std::string& C,
        const std::string& emailAddress, const std::string& ST, const std::string& L, hash_algo_t hash);

    void SetDelegate(CsrDelegate* delegate);  // not owned

    // DER of the signed request, or empty. The subject reads CN, C, O, OU,
    // emailAddress, ST, L; the request carries no attributes element; the
    // result is returned only when it verifies with its own public key.
    std::string GenCsr();

private:
    std::string CN;
    std::string O;
    std::string OU;
    std::string C;
    std::string emailAddress;
    std::string ST;
    std::string L;
    hash_algo_t hash;
    CsrDelegate* delegate = nullptr;
};

}  // namespace crypto
}  // namespace velmora
