// The transport crypto helpers: Base64, AES, DES, RSA and digests.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "OpensslHelper.h"
#include "test_bytes.h"

namespace {

// Turns each pair of hex digits into one byte, so "0a1b" gives two bytes. A trailing odd digit is
// dropped because the loop needs two characters left. A pair that does not begin with a hex digit
// makes std::stoi throw, which fails the test.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(OpensslHelperBase64, EncodesTheRfc4648Vectors)
{
    // Each pair is checked in both directions, so encoding and decoding must be exact inverses,
    // including empty text giving empty bytes.
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(OpensslHelper::Base64Encode(v[0]), v[1]) << v[0];
        EXPECT_EQ(OpensslHelper::Base64Decode(v[1]), v[0]) << v[1];
    }
}

TEST(OpensslHelperBase64, EncodeHasNoLineBreaksAndRoundTrips)
{
    std::string data;
    // The char conversion wraps i * 31 + 7, so the data holds many different byte values. 3001 is
    // not a multiple of 3, which forces padding on the last group, and the text is far longer than
    // one line of a line-breaking encoder.
    for (int i = 0; i < 3001; ++i)
        data += static_cast<char>(i * 31 + 7);
    const std::string text = OpensslHelper::Base64Encode(data);
    // Worked size: (3001 + 2) / 3 * 4 = 1001 * 4 = 4004 characters, the padded length with no
    // extra characters such as line breaks.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(OpensslHelper::Base64Decode(text), data);
}

TEST(OpensslHelperBase64, DecodePaddingCountAndInvalidText)
{
    // Each case gives the text and the exact bytes expected. Bytes with embedded zeros are built
    // with an explicit length, because a plain literal would stop at the first NUL. Blanks and
    // line ends are trimmed from both ends before the length check, but pads are counted only when
    // they stand at the very end. So "QQ==\n" decodes to three bytes, and "QQ=\n" is three
    // characters long after trimming and is refused.
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    } cases[] = {
        {"two pads", "QQ==", "A"},
        {"one pad", "QUI=", "AB"},
        {"no pad", "QUJD", "ABC"},
        // A line end after the padding stops the count: the zero bits stay.
        {"pads then line end", "QQ==\n", std::string("A\0\0", 3)},
        {"pads then blank", "QUI= ", std::string("AB\0", 3)},
        {"blanks at the start", "  QUJD", "ABC"},
        {"blank and line end at the end", "QUJD \r\n", "ABC"},
        {"length not a multiple of 4", "QQ", ""},
        {"only pads", "====", ""},
        {"empty", "", ""},
        {"line break inside", "QUJD\nQUJD", ""},
        {"blank inside", "QU JD", ""},
        {"outside the alphabet", "QU_D", ""},
        {"url-safe alphabet", "QU-D", ""},
        {"three chars after trimming", "QQ=\n", ""},
    };
    // Every refused input yields an empty string rather than partial output, so a failure and
    // empty input look alike to the caller.
    for (const auto& c : cases)
        EXPECT_EQ(OpensslHelper::Base64Decode(c.text), c.bytes) << c.name;
}

// Worked count: 8 characters decode to 6 bytes, and the 2 final pads take off 2, which leaves 4.
// The first "QQ==" group contributes A plus two zero bytes, and the second contributes A.
TEST(OpensslHelperBase64, PadInsideTheTextCountsAsZeroBits)
{
    // Only the pads at the very end are counted off; one in the middle
    // decodes as zero bits.
    EXPECT_EQ(OpensslHelper::Base64Decode("QQ==QQ=="), std::string("A\0\0A", 4));
}

// Shared plaintext and key builder for the AES tests. Key(bits) returns bits / 8 bytes counting up
// from zero, so Key(256) is 32 bytes, 0x00 through 0x1f.
class OpensslHelperAes : public ::testing::Test {
protected:
    // FIPS-197 appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
    std::string Key(int bits)
    {
        std::string k;
        for (int i = 0; i < bits / 8; ++i)
            k += static_cast<char>(i);
        return k;
    }
    const std::string plain = Unhex("00112233445566778899aabbccddeeff");
};

TEST_F(OpensslHelperAes, KnownAnswers)
{
    const struct {
        int bits;
        const char* cipher;
    } vectors[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                   {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                   {256, "8ea2b7ca516745bfeafc49904b496089"}};
    // With padding off, the 16-byte plaintext encrypts to exactly one block, so the result must
    // equal the published single-block answer. Decrypting that block must give the plaintext back.
    // AesEncrypt takes (data, key pointer, key bits, pad).
    for (const auto& v : vectors) {
        const std::string key = Key(v.bits);
        EXPECT_EQ(HexOf(OpensslHelper::AesEncrypt(plain, key.data(), v.bits, false)), v.cipher)
            << v.bits;
        EXPECT_EQ(OpensslHelper::AesDecrypt(Unhex(v.cipher), key.data(), v.bits), plain) << v.bits;
    }
}

TEST_F(OpensslHelperAes, DecryptUsesOnlyWholeBlocksAndRemovesNoPadding)
{
    const std::string key = Key(256);
    const std::string c1 = Unhex("8ea2b7ca516745bfeafc49904b496089");
    // c1 + "tail" is 20 bytes; only the one whole 16-byte block is decrypted and the 4 extra bytes
    // are ignored. 15 bytes hold no whole block, so the result is empty.
    EXPECT_EQ(OpensslHelper::AesDecrypt(c1 + "tail", key.data(), 256), plain);
    EXPECT_EQ(OpensslHelper::AesDecrypt(c1.substr(0, 15), key.data(), 256), "");
    EXPECT_EQ(OpensslHelper::AesDecrypt("", key.data(), 256), "");

    // Padding added by the encryption stays in the decrypted text.
    const std::string enc = OpensslHelper::AesEncrypt("hello", key.data(), 256, true);
    EXPECT_EQ(OpensslHelper::AesDecrypt(enc, key.data(), 256), "hello" + std::string(11, '\x0b'));

    // A wrong key is not detected: same length, other bytes.
    const std::string other = Key(256).replace(0, 1, "X");
    const std::string wrong = OpensslHelper::AesDecrypt(enc, other.data(), 256);
    EXPECT_EQ(wrong.size(), 16u);
    EXPECT_NE(wrong.substr(0, 5), "hello");
}

TEST_F(OpensslHelperAes, EncryptPadding)
{
    const std::string key = Key(128);
    // With pad true, 1 to 16 bytes are always added, each holding the count: 16 bytes gain a whole
    // block of 0x10, 15 bytes gain one 0x01, and empty data becomes one block of 0x10. With pad
    // false, zero bytes fill up to the next multiple of 16: 17 bytes become 32 with 15 zeros. An
    // exact multiple, and empty data, stay unchanged.
    struct Case {
        std::string data;
        bool pad;
        std::string padded;
    } cases[] = {
        {std::string(16, 'a'), true, std::string(16, 'a') + std::string(16, '\x10')},
        {std::string(15, 'a'), true, std::string(15, 'a') + std::string(1, '\x01')},
        {"", true, std::string(16, '\x10')},
        {std::string(17, 'a'), false, std::string(17, 'a') + std::string(15, '\0')},
        {std::string(16, 'a'), false, std::string(16, 'a')},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const std::string enc = OpensslHelper::AesEncrypt(c.data, key.data(), 128, c.pad);
        // Checking both the ciphertext size and the decrypted text shows that the padding is
        // inside the encrypted data.
        EXPECT_EQ(enc.size(), c.padded.size()) << c.data.size() << " " << c.pad;
        EXPECT_EQ(OpensslHelper::AesDecrypt(enc, key.data(), 128), c.padded)
            << c.data.size() << " " << c.pad;
    }
}

TEST_F(OpensslHelperAes, RefusedKeysGiveEmptyText)
{
    const std::string key = Key(256);
    // The key buffer always holds 32 bytes, so the empty result comes from the bit count alone:
    // any value other than 128, 192 or 256, including a negative one, is refused in both
    // directions.
    for (int bits : {0, 64, 100, 512, -128}) {
        EXPECT_EQ(OpensslHelper::AesDecrypt(plain, key.data(), bits), "") << bits;
        EXPECT_EQ(OpensslHelper::AesEncrypt(plain, key.data(), bits, true), "") << bits;
    }
    // A null key pointer also gives empty text in both directions instead of being read.
    EXPECT_EQ(OpensslHelper::AesDecrypt(plain, nullptr, 128), "");
    EXPECT_EQ(OpensslHelper::AesEncrypt(plain, nullptr, 128, true), "");
}

// DesEncrypt takes (key, data), the reverse of the AES argument order. The second vector compares
// only the first 8 bytes, the encrypted data block, because the second block is padding.
TEST(OpensslHelperDes, KnownAnswers)
{
    // One whole block of data gains a whole block of padding.
    EXPECT_EQ(HexOf(OpensslHelper::DesEncrypt(Unhex("133457799bbcdff1"), Unhex("0123456789abcdef"))),
              "85e813540f0ab405fdf2e174492922f8");
    EXPECT_EQ(HexOf(OpensslHelper::DesEncrypt(Unhex("0e329232ea6d0d73"),
                                              Unhex("8787878787878787")).substr(0, 8)),
              "0000000000000000");
}

TEST(OpensslHelperDes, KeyIsFirstEightBytesZeroFilledWithParitySet)
{
    // "lockfern" is exactly 8 bytes, so base is one data block plus one whole padding block. Each
    // key variant below must reproduce it byte for byte.
    const std::string data = "lockfern";
    const std::string base = OpensslHelper::DesEncrypt(Unhex("133457799bbcdff1"), data);
    ASSERT_EQ(base.size(), 16u);
    // Only the first 8 bytes of the key count.
    EXPECT_EQ(OpensslHelper::DesEncrypt(Unhex("133457799bbcdff1") + "extra", data), base);
    // Parity bits are set, so a key differing only in them is the same key.
    EXPECT_EQ(OpensslHelper::DesEncrypt(Unhex("123456789abcdef0"), data), base);
    // A short key is filled with zero bytes.
    EXPECT_EQ(OpensslHelper::DesEncrypt("abc", data),
              OpensslHelper::DesEncrypt(std::string("abc\0\0\0\0\0", 8), data));
}

TEST(OpensslHelperDes, PaddingLengths)
{
    const std::string key = Unhex("133457799bbcdff1");
    // (len / 8 + 1) * 8 always adds padding: 1 and 7 give 8, 8, 9 and 15 give 16, and 16 gives 24.
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u})
        EXPECT_EQ(OpensslHelper::DesEncrypt(key, std::string(len, 'x')).size(), (len / 8 + 1) * 8)
            << len;
    // Empty data gives empty output, not a block of padding. AesEncrypt with pad true behaves
    // differently and gives 16 bytes.
    EXPECT_EQ(OpensslHelper::DesEncrypt(key, ""), "");
}

TEST(OpensslHelperDes, WeakKeysAreRefused)
{
    for (const char* weak : {"0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e",
                             "e0e0e0e0f1f1f1f1", "01fe01fe01fe01fe", "fe01fe01fe01fe01",
                             "1fe01fe00ef10ef1", "e0fee0fef1fef1fe"})
        EXPECT_EQ(OpensslHelper::DesEncrypt(Unhex(weak), "data"), "") << weak;
    // These become weak keys once their parity is set.
    EXPECT_EQ(OpensslHelper::DesEncrypt(std::string(8, '\0'), "data"), "");
    EXPECT_EQ(OpensslHelper::DesEncrypt("", "data"), "");
    EXPECT_EQ(OpensslHelper::DesEncrypt(std::string(8, '\xff'), "data"), "");
}

// The two digest functions take their flags in different orders. When the hex flag is false, the
// case flag has no effect and the raw 16- or 20-byte digest comes back.
TEST(OpensslHelperDigest, KnownValuesAndFlags)
{
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const std::string MD5 = "900150983CD24FB0D6963F7D28E17F72";
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string SHA1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";

    // Md5Hash(data, lower, hex)
    EXPECT_EQ(OpensslHelper::Md5Hash("abc", false, true), MD5);
    EXPECT_EQ(OpensslHelper::Md5Hash("abc", true, true), md5);
    EXPECT_EQ(OpensslHelper::Md5Hash("abc", false, false), Unhex(md5));
    EXPECT_EQ(OpensslHelper::Md5Hash("abc", true, false), Unhex(md5));

    // Sha1Hash(data, hex, lower): the flags in the other order.
    EXPECT_EQ(OpensslHelper::Sha1Hash("abc", true, false), SHA1);
    EXPECT_EQ(OpensslHelper::Sha1Hash("abc", true, true), sha1);
    EXPECT_EQ(OpensslHelper::Sha1Hash("abc", false, false), Unhex(sha1));
    EXPECT_EQ(OpensslHelper::Sha1Hash("abc", false, true), Unhex(sha1));

    // For every flag combination, empty input returns an empty string rather than the digest of
    // empty data.
    for (bool a : {false, true})
        for (bool b : {false, true}) {
            EXPECT_EQ(OpensslHelper::Md5Hash("", a, b), "");
            EXPECT_EQ(OpensslHelper::Sha1Hash("", a, b), "");
        }
}

TEST(OpensslHelperDigest, BinaryDataWithZeroBytes)
{
    // MD5 of a single zero byte: the whole string counts, not up to a NUL.
    EXPECT_EQ(OpensslHelper::Md5Hash(std::string(1, '\0'), true, true),
              "93b885adfe0da089cdf634904fd59f71");
}

// Two 1024-bit key pairs are generated once for the whole suite. key_ is used to encrypt and
// decrypt because it holds both halves, and other_ supplies a key that must fail to decrypt. A
// 1024-bit modulus makes every ciphertext block 128 bytes.
class OpensslHelperRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        other_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        // An ASSERT inside SetUpTestSuite only returns from this function; the tests still run
        // with whatever keys were produced.
        ASSERT_NE(key_, nullptr);
        ASSERT_NE(other_, nullptr);
    }
    static void TearDownTestSuite()
    {
        // Both keys are freed after the last test and reset, so the static pointers do not point
        // at freed keys.
        EVP_PKEY_free(key_);
        EVP_PKEY_free(other_);
        key_ = other_ = nullptr;
    }

    // A self-signed certificate for key_, as PEM text.
    static std::string CertificatePem()
    {
        // Builds a certificate with version value 2 (X.509 v3) and serial 1, valid from now for
        // 3600 seconds. Its subject is CN=test, it uses the same name as issuer, and it is signed
        // by key_ with SHA-256. The return codes of these calls are not checked.
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key_);
        X509_sign(x, key_, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        char* p = nullptr;
        // p points into the BIO's own buffer and n is its length; the text is copied into pem
        // before BIO_free releases that buffer.
        const long n = BIO_get_mem_data(bio, &p);
        std::string pem(p, static_cast<size_t>(n));
        BIO_free(bio);
        X509_free(x);
        return pem;
    }

    static EVP_PKEY* key_;
    static EVP_PKEY* other_;
};
EVP_PKEY* OpensslHelperRsa::key_ = nullptr;
EVP_PKEY* OpensslHelperRsa::other_ = nullptr;

TEST_F(OpensslHelperRsa, EncryptDecryptRoundTrip)
{
    const std::string msg = "the check key";
    const std::string enc = OpensslHelper::RsaEncrypt(key_, msg, RSA_PKCS1_PADDING);
    // 1024 bits / 8 = 128 bytes, the length of every RSA block for this key whatever the message
    // length.
    EXPECT_EQ(enc.size(), 128u);
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, enc, RSA_PKCS1_PADDING), msg);

    // OAEP output is randomized, so only the round trip is checked, not the bytes.
    const std::string oaep = OpensslHelper::RsaEncrypt(key_, msg, RSA_PKCS1_OAEP_PADDING);
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, oaep, RSA_PKCS1_OAEP_PADDING), msg);

    // Empty data goes to OpenSSL like any other.
    const std::string empty = OpensslHelper::RsaEncrypt(key_, "", RSA_PKCS1_PADDING);
    // Unlike _RsaEncrypt and the certificate overload, this overload encrypts empty data into a
    // full 128-byte block.
    EXPECT_EQ(empty.size(), 128u);
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, empty, RSA_PKCS1_PADDING), "");
}

TEST_F(OpensslHelperRsa, FailuresGiveEmptyText)
{
    const std::string enc = OpensslHelper::RsaEncrypt(key_, "secret", RSA_PKCS1_PADDING);
    ASSERT_FALSE(enc.empty());
    // Decrypting with the other key fails the PKCS#1 padding check and gives empty text rather
    // than wrong bytes.
    EXPECT_EQ(OpensslHelper::RsaDecrypt(other_, enc, RSA_PKCS1_PADDING), "");
    // One byte short: the last byte, since a ciphertext may begin with 00
    // and without it be the same number.
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, enc.substr(0, enc.size() - 1), RSA_PKCS1_PADDING), "");
    // Too long for one PKCS#1 v1.5 block of a 1024-bit key.
    EXPECT_EQ(OpensslHelper::RsaEncrypt(key_, std::string(118, 'x'), RSA_PKCS1_PADDING), "");
    // An unknown padding value also gives empty text.
    EXPECT_EQ(OpensslHelper::RsaEncrypt(key_, "x", 12345), "");
    // The cast selects the EVP_PKEY* overload over the PEM-text one. 1 is the value of
    // RSA_PKCS1_PADDING.
    EXPECT_EQ(OpensslHelper::RsaEncrypt(static_cast<EVP_PKEY*>(nullptr), "x", 1), "");
    EXPECT_EQ(OpensslHelper::RsaDecrypt(nullptr, enc, 1), "");
}

TEST_F(OpensslHelperRsa, LongDataIsEncryptedInPieces)
{
    std::string data;
    for (int i = 0; i < 250; ++i)
        data += static_cast<char>(i);
    // 117 + 117 + 16 bytes, each piece its own 128-byte block.
    const std::string enc = OpensslHelper::_RsaEncrypt(key_, data, RSA_PKCS1_PADDING);
    ASSERT_EQ(enc.size(), 3u * 128u);
    std::string dec;
    for (size_t i = 0; i < enc.size(); i += 128)
        dec += OpensslHelper::RsaDecrypt(key_, enc.substr(i, 128), RSA_PKCS1_PADDING);
    EXPECT_EQ(dec, data);

    // An exact multiple of the piece size has no short last piece.
    EXPECT_EQ(OpensslHelper::_RsaEncrypt(key_, data.substr(0, 234), RSA_PKCS1_PADDING).size(),
              2u * 128u);
    // Empty data makes no pieces and so no output.
    EXPECT_EQ(OpensslHelper::_RsaEncrypt(key_, "", RSA_PKCS1_PADDING), "");
}

TEST_F(OpensslHelperRsa, PiecesThatFailContributeNothing)
{
    // Without padding a piece is the whole modulus size; a short last piece
    // cannot be encrypted and is left out.
    const std::string block = std::string(1, '\0') + std::string(127, '\x5a');
    const std::string enc = OpensslHelper::_RsaEncrypt(key_, block + "short", RSA_NO_PADDING);
    ASSERT_EQ(enc.size(), 128u);
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, enc, RSA_NO_PADDING), block);
}

TEST_F(OpensslHelperRsa, PiecewiseWithoutAKeyIsEmpty)
{
    // The piecewise form also refuses a null key with empty text.
    EXPECT_EQ(OpensslHelper::_RsaEncrypt(nullptr, "data", RSA_PKCS1_PADDING), "");
}

TEST_F(OpensslHelperRsa, EncryptWithCertificatePem)
{
    // The PEM overload takes the public key from the certificate, so key_'s private half can
    // decrypt the result.
    const std::string pem = CertificatePem();
    const std::string enc = OpensslHelper::RsaEncrypt(pem, std::string("hello"), RSA_PKCS1_PADDING);
    ASSERT_EQ(enc.size(), 128u);
    EXPECT_EQ(OpensslHelper::RsaDecrypt(key_, enc, RSA_PKCS1_PADDING), "hello");

    // Empty certificate text, empty data, text that is not PEM, and a PEM cut in half each give
    // empty text. Unlike the EVP_PKEY overload, empty data is refused here.
    EXPECT_EQ(OpensslHelper::RsaEncrypt(std::string(), std::string("hello"), 1), "");
    EXPECT_EQ(OpensslHelper::RsaEncrypt(pem, std::string(), 1), "");
    EXPECT_EQ(OpensslHelper::RsaEncrypt(std::string("not a certificate"), std::string("x"), 1), "");
    EXPECT_EQ(OpensslHelper::RsaEncrypt(pem.substr(0, pem.size() / 2), std::string("x"), 1), "");
}
