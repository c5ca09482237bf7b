// The start-up must leave both the default and the legacy algorithms usable.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "OpensslInit.h"
#include "test_bytes.h"

TEST(OpensslInit, DefaultAndLegacyDigestsAndCiphersAreFetchable)
{
    // Both calls must report success; the repeat shows that running the start-up twice is
    // accepted. Every fetch below uses the default library context (nullptr), so MD4, RC4 and the
    // DES ciphers are found only if the start-up made the legacy algorithms reachable there.
    ASSERT_TRUE(InitOpensslProviders());
    ASSERT_TRUE(InitOpensslProviders());  // a second call changes nothing
    for (const char* md : {"MD4", "MD5", "SHA1", "SHA256", "SM3"}) {
        // EVP_MD_fetch returns a new reference or nullptr; freeing each result, even a failed one,
        // keeps the loop from holding references.
        EVP_MD* m = EVP_MD_fetch(nullptr, md, nullptr);
        EXPECT_NE(m, nullptr) << md;
        EVP_MD_free(m);
    }
    for (const char* c : {"RC4", "DES-ECB", "DES-EDE3-CBC", "AES-256-ECB"}) {
        EVP_CIPHER* e = EVP_CIPHER_fetch(nullptr, c, nullptr);
        EXPECT_NE(e, nullptr) << c;
        EVP_CIPHER_free(e);
    }
}

TEST(OpensslInit, Md4OfEmptyInputIsTheRfc1320Value)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n receives the digest length, 16 bytes for MD4, and only those n bytes of out are turned
    // into hex.
    ASSERT_EQ(1, EVP_Digest("", 0, out, &n, EVP_md4(), nullptr));
    EXPECT_EQ(HexOf(std::string(reinterpret_cast<const char*>(out), n)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}
