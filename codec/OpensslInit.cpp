/*
 * Loads OpenSSL's strings, ciphers, digests and both providers once per process; the handles are
 * kept and never unloaded.
 */
#include "OpensslInit.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace {
OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;
}  // namespace

bool InitOpensslProviders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Discards the errors of a failed provider load; the null handle reports that failure
        // instead.
        ERR_clear_error();
    });
    return g_default != nullptr && g_legacy != nullptr;
}
