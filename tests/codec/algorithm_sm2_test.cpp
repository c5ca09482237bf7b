// SM2 in the algorithm string interface, against OpenSSL's own SM2 with the
// signer identity 1234567812345678: signatures and ciphertexts made on one
// side are accepted by the other, and the key texts that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseAlg.h"
#include "Codec.h"
#include "algorithm_test_util.h"

namespace {

using namespace algtest;
namespace alg = velmora::alg;

// A signer identity other than the default; a signature made under one identity must not verify
// under the other.
const char kOtherId[] = "ALICE123@YAHOO.COM";
// The order n of the SM2 group.
const std::string kOrder = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// Three SM2 keys are made once for the whole suite and shared by every test. The vector is created
// before the first test and deleted after the last.
class AlgorithmSm2 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new std::vector<Sm2Key>();
        for (int i = 0; i < 3; i++)
            keys_->push_back(NewSm2Key());
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
    }
    static const std::vector<Sm2Key>& keys() { return *keys_; }
    // The first key serves the tests that need only one.
    static const Sm2Key& key() { return keys_->front(); }

    static std::vector<Sm2Key>* keys_;
};
std::vector<Sm2Key>* AlgorithmSm2::keys_ = nullptr;

// ---------------------------------------------------------------------------
// Signatures

TEST_F(AlgorithmSm2, SignaturesVerifyInOpensslUnderTheDefaultIdentity)
{
    for (const Sm2Key& k : keys()) {
        for (size_t len : {1, 32, 1000}) {
            const std::string msg = Filler(len, static_cast<unsigned>(len));
            // false asks for the raw r || s form, two 32-byte numbers giving 64 bytes; RawToDerSig
            // converts it for OpenSSL.
            const std::string raw = alg::SM2Sign(msg, k.d, false);
            ASSERT_EQ(raw.size(), 64u);
            EXPECT_EQ(1, OpensslSm2Verify(k.pkey.get(), msg, RawToDerSig(raw))) << len;
            // The SM2 signature hash includes the signer identity, so the same bytes fail under
            // kOtherId.
            EXPECT_NE(1, OpensslSm2Verify(k.pkey.get(), msg, RawToDerSig(raw), kOtherId)) << len;
            EXPECT_NE(1, OpensslSm2Verify(k.pkey.get(), msg + "x", RawToDerSig(raw))) << len;

            // the DER form is the SEQUENCE { r, s } OpenSSL reads itself
            const std::string der = alg::SM2Sign(msg, k.d, true);
            EXPECT_EQ(1, OpensslSm2Verify(k.pkey.get(), msg, der)) << len;
            // Converting the DER form back gives the same 64-byte raw layout.
            EXPECT_EQ(DerToRawSig(der).size(), 64u);

            // through the numbered interface; the hash number plays no part
            for (int hash : {0, 6, 99}) {
                // Number 9 selects SM2 and returns the raw form; the hash numbers 0, 6 and 99 all
                // give signatures that verify.
                const std::string sig = alg::vl_sign(msg, 9, hash, k.d);
                EXPECT_EQ(1, OpensslSm2Verify(k.pkey.get(), msg, RawToDerSig(sig))) << hash;
            }
        }
    }
    // hex digits in either case, with leading zeros
    const std::string msg = "abc";
    // The private number in lower-case hex must give a key that signs the same way.
    std::string lower = key().d;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(1, OpensslSm2Verify(key().pkey.get(), msg, RawToDerSig(alg::SM2Sign(msg, lower, false))));
    // Four leading zeros leave the number unchanged.
    EXPECT_EQ(1, OpensslSm2Verify(key().pkey.get(), msg, RawToDerSig(alg::SM2Sign(msg, "0000" + key().d, false))));
}

TEST_F(AlgorithmSm2, OpensslSignaturesVerifyWithEveryKeyForm)
{
    for (size_t i = 0; i < keys().size(); i++) {
        const Sm2Key& k = keys()[i];
        // The next key in turn, so with three keys each one is checked against a different wrong
        // key.
        const Sm2Key& other = keys()[(i + 1) % keys().size()];
        const std::string msg = Filler(100 + i, 40);
        // OpenSSL signs in DER; the signature is converted to raw r || s for the interface.
        const std::string sig = DerToRawSig(OpensslSm2Sign(k.pkey.get(), msg));
        ASSERT_EQ(sig.size(), 64u);

        // X and Y may be joined by either '|' or ','.
        EXPECT_EQ(1, alg::SM2Verify(msg, sig, k.x + "|" + k.y));
        EXPECT_EQ(1, alg::SM2Verify(msg, sig, k.x + "," + k.y));
        // X and Y one after the other, split in the middle by vl_verify
        for (const std::string& text : {k.x + k.y, k.x + "|" + k.y, k.x + "," + k.y})
            EXPECT_TRUE(alg::vl_verify(msg, sig, 9, 3, text)) << text;

        EXPECT_EQ(0, alg::SM2Verify(msg + "x", sig, k.x + "|" + k.y));
        EXPECT_EQ(0, alg::SM2Verify(msg, sig, other.x + "|" + other.y));
        // Another key's point, with no separator, must not verify.
        EXPECT_FALSE(alg::vl_verify(msg, sig, 9, 3, other.x + other.y));
        // signed under another identity
        const std::string foreign = DerToRawSig(OpensslSm2Sign(k.pkey.get(), msg, kOtherId));
        // A signature OpenSSL made under kOtherId is refused under the default identity.
        EXPECT_EQ(0, alg::SM2Verify(msg, foreign, k.x + "|" + k.y));
        // a signature shorter than r || s
        EXPECT_EQ(0, alg::SM2Verify(msg, sig.substr(0, 63), k.x + "|" + k.y));
        EXPECT_EQ(0, alg::SM2Verify(msg, "", k.x + "|" + k.y));
    }
}

// SM2Verify also takes a base64 DER certificate and uses its public key.
TEST_F(AlgorithmSm2, CertificateKeyServesDirectCallers)
{
    const Sm2Key k = LoadSm2("sm2_a.key");
    const std::string cert = Base64::encode64(pki::ReadFixture("sm2_a.der"));
    const std::string msg = "signed for a certificate";
    const std::string sig = alg::SM2Sign(msg, k.d, false);
    ASSERT_EQ(1, OpensslSm2Verify(k.pkey.get(), msg, RawToDerSig(sig)));

    EXPECT_EQ(1, alg::SM2Verify(msg, sig, cert));
    EXPECT_EQ(1, alg::SM2Verify(msg, DerToRawSig(OpensslSm2Sign(k.pkey.get(), msg)), cert));
    EXPECT_EQ(0, alg::SM2Verify(msg + ".", sig, cert));
    EXPECT_EQ(0, alg::SM2Verify(msg, sig, Base64::encode64(pki::ReadFixture("sm2_b.der"))));
    // A certificate whose key is RSA is refused, not read as SM2.
    EXPECT_EQ(0, alg::SM2Verify(msg, sig, Base64::encode64(pki::ReadFixture("rsa_leaf.der"))));
    // Half the base64 text does not decode to a certificate.
    EXPECT_EQ(0, alg::SM2Verify(msg, sig, cert.substr(0, cert.size() / 2)));
    // vl_verify splits a text without separator in the middle, so a
    // certificate never reaches the certificate form through it
    EXPECT_FALSE(alg::vl_verify(msg, sig, 9, 0, cert));
}

// ---------------------------------------------------------------------------
// Encryption

TEST_F(AlgorithmSm2, CiphertextsDecryptInOpenssl)
{
    for (const Sm2Key& k : keys()) {
        for (size_t len : {1, 31, 32, 33, 1000}) {
            const std::string msg = Filler(len, 41);
            const std::string ct = alg::SM2Encrypt(msg, k.x + "|" + k.y);
            // 97 bytes of overhead: C1 is 65 bytes (0x04, X, Y), C3 is the 32-byte SM3 value and
            // C2 matches the message, so 1 byte gives 98.
            ASSERT_EQ(ct.size(), len + 97) << len;  // C1 || C3 || C2
            // C1 begins with the uncompressed point marker.
            EXPECT_EQ(ct[0], '\x04');
            // RawToDerCipher rebuilds the ASN.1 form that OpenSSL decrypts.
            EXPECT_EQ(PkeyCrypt(k.pkey.get(), false, RawToDerCipher(ct)), msg) << len;

            // 128 hex digits, X then Y, through the numbered interface
            const std::string ct2 = alg::vl_encrypt2(msg, 9, k.x + k.y, 0);
            EXPECT_EQ(PkeyCrypt(k.pkey.get(), false, RawToDerCipher(ct2)), msg) << len;
            // vl_decrypt2 with number 9 opens what vl_encrypt2 made.
            EXPECT_EQ(alg::vl_decrypt2(ct2, 9, k.d), msg) << len;
        }
    }
    // Number 8 is not SM2, so no ciphertext comes back.
    EXPECT_EQ(alg::vl_encrypt2("data", 8, key().x + key().y, 0), "");
}

TEST_F(AlgorithmSm2, OpensslCiphertextsDecrypt)
{
    for (const Sm2Key& k : keys()) {
        for (size_t len : {1, 32, 1000}) {
            const std::string msg = Filler(len, 42);
            // The reverse direction: OpenSSL encrypts and its DER is turned into C1 || C3 || C2.
            const std::string ct = DerToRawCipher(PkeyCrypt(k.pkey.get(), true, msg));
            ASSERT_EQ(ct.size(), len + 97);
            EXPECT_EQ(alg::SM2Decrypt(ct, k.d), msg) << len;
            EXPECT_EQ(alg::vl_decrypt2(ct, 9, k.d), msg) << len;
        }
    }
}

TEST_F(AlgorithmSm2, DamagedCiphertextOrWrongKeyGivesNothing)
{
    const std::string msg = Filler(50, 43);
    const std::string ct = alg::SM2Encrypt(msg, key().x + "|" + key().y);
    ASSERT_EQ(alg::SM2Decrypt(ct, key().d), msg);
    // For 50 bytes of message: byte 1 is in C1's X (1 to 32), 40 in Y (33 to 64), 70 in C3 (65 to
    // 96), and 100 and 146 in C2 (97 to 146), where 146 is the last byte.
    for (size_t at : {1, 40, 70, 100, 146}) {  // C1 x and y, C3, C2
        std::string bad = ct;
        bad[at] ^= 0x01;
        EXPECT_EQ(alg::SM2Decrypt(bad, key().d), "") << at;
    }
    // 97 bytes leave C2 empty, and 50 bytes cut C1 short.
    EXPECT_EQ(alg::SM2Decrypt(ct.substr(0, 97), key().d), "");
    EXPECT_EQ(alg::SM2Decrypt(ct.substr(0, 50), key().d), "");
    EXPECT_EQ(alg::SM2Decrypt(ct, keys()[1].d), "");
    EXPECT_EQ(alg::SM2Decrypt("", key().d), "");
}

// ---------------------------------------------------------------------------
// Key texts

TEST_F(AlgorithmSm2, PublicKeyTextsOutsideThePairFormAreRefused)
{
    const Sm2Key& k = key();
    const std::string msg = "message";
    const std::string sig = alg::SM2Sign(msg, k.d, false);
    ASSERT_EQ(1, alg::SM2Verify(msg, sig, k.x + "|" + k.y));

    std::string offCurve = k.y;
    // Changing the last digit of Y moves the point off the curve.
    offCurve.back() = offCurve.back() == '0' ? '1' : '0';
    std::string notHex = k.x;
    notHex[5] = 'G';
    // Each text breaks the pair form in one way: the separator must stand exactly in the middle of
    // a text of odd length, with hex on both sides and one separator only.
    const struct {
        const char* what;
        std::string text;
    } bad[] = {
        {"separator one place off the middle", "0" + k.x + "|" + k.y.substr(1)},
        {"even length", k.x + "|" + k.y + "0"},
        {"a second '|'", k.x.substr(1) + "||" + k.y},
        {"',' in the middle and a second ','", k.x.substr(0, 63) + ",," + k.y},
        {"both separators", k.x.substr(1) + ",|" + k.y},
        {"a letter that is not hex", notHex + "|" + k.y},
        {"blank inside", k.x.substr(1) + " |" + k.y.substr(1) + " "},
        {"point off the curve", k.x + "|" + offCurve},
        {"empty X and Y", "|"},
        {"no text", ""},
        {"negative X", "-" + k.x.substr(1) + "|" + k.y},
        {"zero point", std::string(64, '0') + "|" + std::string(64, '0')},
    };
    // Both verification and encryption refuse every one of these texts.
    for (const auto& b : bad) {
        EXPECT_EQ(0, alg::SM2Verify(msg, sig, b.text)) << b.what;
        EXPECT_EQ(alg::SM2Encrypt(msg, b.text), "") << b.what;
    }
    // the numbered interface inserts '|' only where there is no separator
    EXPECT_FALSE(alg::vl_verify(msg, sig, 9, 0, k.x + offCurve));
    // With no separator, '|' is inserted in the middle, and the off-curve point is still refused.
    EXPECT_EQ(alg::vl_encrypt2(msg, 9, k.x + offCurve, 0), "");
    // A ',' is present, so nothing is inserted, and the separator stands off the middle.
    EXPECT_EQ(alg::vl_encrypt2(msg, 9, k.x.substr(2) + "," + k.y, 0), "");
    EXPECT_EQ(alg::vl_encrypt2(msg, 9, "", 0), "");
    // nothing to sign, verify or encrypt
    EXPECT_EQ(0, alg::SM2Verify("", sig, k.x + "|" + k.y));
    // An empty message gives no ciphertext.
    EXPECT_EQ(alg::SM2Encrypt("", k.x + "|" + k.y), "");
}

TEST_F(AlgorithmSm2, PrivateNumbersThatDoNotReadOrCannotSignGiveNothing)
{
    const std::string msg = "message";
    const std::string ct = alg::SM2Encrypt(msg, key().x + "|" + key().y);
    ASSERT_EQ(alg::SM2Decrypt(ct, key().d), msg);
    std::string withNul = key().d;
    // A NUL at index 10 keeps the string's length, so the embedded byte must be refused rather
    // than cutting the number short.
    withNul[10] = '\0';
    std::string orderLessOne = kOrder;
    // The order ends in 3, so ending it in 2 gives n - 1. Signing needs the inverse of 1 + d mod
    // n, and 1 + (n - 1) = n is 0, which has none.
    orderLessOne.back() = '2';
    const struct {
        const char* what;
        std::string d;
    } bad[] = {
        {"empty", ""},
        {"not hex", "G" + key().d.substr(1)},
        {"a sign", "-" + key().d},
        {"a prefix", "0x" + key().d},
        {"a blank at the end", key().d + " "},
        {"a blank at the start", " " + key().d},
        {"a NUL inside", withNul},
        {"zero", "0"},
        {"the order", kOrder},
        {"the order less one (1 + d not invertible)", orderLessOne},
    };
    // Raw and DER signing, numbered signing and decryption all give nothing for each bad number.
    for (const auto& b : bad) {
        EXPECT_EQ(alg::SM2Sign(msg, b.d, false), "") << b.what;
        EXPECT_EQ(alg::SM2Sign(msg, b.d, true), "") << b.what;
        EXPECT_EQ(alg::vl_sign(msg, 9, 0, b.d), "") << b.what;
        EXPECT_EQ(alg::SM2Decrypt(ct, b.d), "") << b.what;
    }
    // An empty message cannot be signed even with a good key.
    EXPECT_EQ(alg::SM2Sign("", key().d, false), "");
}

}  // namespace
