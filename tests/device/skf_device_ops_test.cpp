// Session keys, key agreement, symmetric and asymmetric operations, device
// hashing, random numbers, containers and the two provider parameters,
// against the software token, with OpenSSL as the reference wherever a
// result can be recomputed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "Codec.h"
#include "openssl_check.h"
#include "skf_test_fixture.h"

namespace {

using sslcheck::Pkey;

const char kDev[] = "LockfernKey-A";
const char kApp[] = "LockfernApp";
// Error code the software token is told to return through SKFTOKEN_FAIL below; the tests expect
// the provider to pass it on unchanged.
const ULONG kRefused = 0x0A00000Au;

// Builds an ECC public key blob from an uncompressed point: byte 0 is the format byte, X is bytes
// 1..32 and Y is bytes 33..64. Each coordinate goes into the second half of its 64-byte field, and
// the first half stays zero. The point must hold at least 65 bytes.
ECCPUBLICKEYBLOB EccBlob(const std::string& point)
{
    ECCPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(b.YCoordinate + 32, point.data() + 33, 32);
    return b;
}

// Copies n raw bytes, zeros included, so a C struct can be passed to the provider or compared as a
// string.
std::string AsBytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

class SKFDeviceOps : public skftest::TokenTest {
protected:
    // ASSERT inside a void helper ends only this helper, so a caller keeps running after a failed
    // Init unless it checks.
    void Open(const std::string& con) { ASSERT_EQ(skf.Init(kDev, kApp, con, ""), SAR_OK); }
    // Public key of the certificate Cert returns for false, which these tests use as the
    // container's encryption key; sm2 tells CertKey which kind of key to expect.
    Pkey EncKey(const std::string& con, bool sm2)
    {
        return sslcheck::CertKey(Cert(kDev, con, false), sm2);
    }
    // The return code of the listing is not checked, so a failed listing shows up only as a
    // mismatch in the caller's comparison.
    std::vector<std::string> Containers()
    {
        std::vector<std::string> names;
        skf.GetContainerNameList(names);
        return names;
    }
    // Zeroed parameter with the IV, its length and the padding type set; iv may hold at most the
    // 32 bytes of the IV field.
    BLOCKCIPHERPARAM Param(const std::string& iv, ULONG padding)
    {
        BLOCKCIPHERPARAM p;
        std::memset(&p, 0, sizeof p);
        std::memcpy(p.IV, iv.data(), iv.size());
        p.IVLen = static_cast<ULONG>(iv.size());
        p.PaddingType = padding;
        return p;
    }
};

TEST_F(SKFDeviceOps, ParametersKeepWhatIsSet)
{
    // Defaults before anything is set: all 32 IV bytes zero, IVLen 0, padding type 1 and
    // FeedBitLen 0.
    BLOCKCIPHERPARAM p = skf.GetBlobCipherParam();
    EXPECT_EQ(AsBytes(p.IV, 32), std::string(32, '\0'));
    EXPECT_EQ(p.IVLen, 0u);
    EXPECT_EQ(p.PaddingType, 1u);
    EXPECT_EQ(p.FeedBitLen, 0u);
    BLOCKCIPHERPARAM q = Param(std::string(16, '\x5a'), 0);
    q.FeedBitLen = 128;
    skf.SetBlobCipherParam(q);
    p = skf.GetBlobCipherParam();
    // Whole-struct comparison, so every field comes back exactly as set, including FeedBitLen and
    // the IV bytes past IVLen.
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);

    EXPECT_TRUE(skf.GetHashWhenSign());
    skf.SetHashWhenSign(false);
    EXPECT_FALSE(skf.GetHashWhenSign());
    // The answer is 16 for every algorithm tried, 0 and 0xFFFFFFFF included, so the size does not
    // depend on the algorithm.
    for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM1_ECB, 0u, 0xFFFFFFFFu})
        EXPECT_EQ(skf.GetSessionKeySize(alg), 16u);
}

// A session key made by the device and exported to a key of ours: OpenSSL
// unwraps it and recomputes what the device encrypts, decrypts and MACs.
TEST_F(SKFDeviceOps, ExportedSessionKeyMatchesOpenSSL)
{
    const struct {
        const char* con;
        bool sm2;
    } cases[] = {{"SM2-A", true}, {"RSA-A", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.con);
        Open(c.con);
        // A fresh key pair of ours receives the wrapped session key, and the device never holds
        // its private half; RSA 1024 gives the 128-byte wrap checked below.
        Pkey mine = c.sm2 ? devpki::GenSm2() : devpki::GenRsa(1024);
        std::string pub;
        if (c.sm2) {
            ECCPUBLICKEYBLOB b = EccBlob(devpki::Point(mine.get()));
            pub = AsBytes(&b, sizeof b);
        } else {
            RSAPUBLICKEYBLOB b = skftest::RsaBlob(mine.get());
            pub = AsBytes(&b, sizeof b);
        }
        std::string wrapped;
        // The device creates an SM4-ECB session key and wraps it to pub; the provider keeps that
        // key for the symmetric calls that follow.
        ASSERT_EQ(skf.ExportSessionKey(SGD_SM4_ECB, pub, wrapped), SAR_OK);
        std::string key;
        if (c.sm2) {
            // 181 = 16 + 165: the same overhead over the payload that the SM2 encryption test
            // expects for every length.
            EXPECT_EQ(wrapped.size(), 181u);
            key = sslcheck::Sm2DecryptBlob(mine.get(), wrapped);
        } else {
            EXPECT_EQ(wrapped.size(), 128u);
            // RsaOp with false decrypts (the import test passes true to encrypt) and recovers the
            // 16-byte key with our private key.
            key = sslcheck::RsaOp(mine.get(), false, RSA_PKCS1_PADDING, wrapped);
        }
        ASSERT_EQ(key.size(), 16u);

        // The string is 34 bytes, not a block multiple, so the padded ECB output is 48 bytes and
        // decryption must strip the padding to give the text back.
        const std::string plain = "thirty-three bytes of session data";
        std::string cipher, back, mac;
        ASSERT_EQ(skf.SymEncrypt(cipher, plain, "", 0), SAR_OK);
        // Equality with OpenSSL under the unwrapped key proves that the exported key is the one
        // the device encrypts with.
        EXPECT_EQ(cipher, sslcheck::Cipher("SM4-ECB", true, key, "", plain, true));
        ASSERT_EQ(skf.SymDecrypt(back, cipher, "", 0), SAR_OK);
        EXPECT_EQ(back, plain);
        ASSERT_EQ(skf.Mac(mac, plain, "", 0), SAR_OK);
        // The MAC is checked as the last 16-byte block of a CBC encryption under a zero IV with
        // the same key; for 34 bytes that is the third block of 48.
        const std::string cbc = sslcheck::Cipher("SM4-CBC", true, key, std::string(16, '\0'), plain, true);
        EXPECT_EQ(mac, cbc.substr(cbc.size() - 16));
        // Closing after each case lets the next case open another container and get a fresh
        // session key.
        ASSERT_EQ(skf.UnInit(), SAR_OK);
    }
}

TEST_F(SKFDeviceOps, ImportedSessionKeyMatchesOpenSSL)
{
    const struct {
        const char* con;
        bool sm2;
    } cases[] = {{"SM2-A", true}, {"RSA-A", false}};
    // One key and IV serve both cases; we wrap the key ourselves to each container's encryption
    // certificate.
    const std::string key = devpki::Random(16);
    const std::string iv = devpki::Random(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.con);
        Open(c.con);
        Pkey enc = EncKey(c.con, c.sm2);
        std::string wrapped = c.sm2 ? sslcheck::Sm2EncryptBlob(enc.get(), key)
                                    : sslcheck::RsaOp(enc.get(), true, RSA_PKCS1_PADDING, key);
        // The device unwraps with the container's private encryption key and holds the result as
        // an SM4-CBC session key.
        ASSERT_EQ(skf.ImportSessionKey(SGD_SM4_CBC, sslcheck::W(wrapped), static_cast<ULONG>(wrapped.size())),
                  SAR_OK);
        // Padding type 0 with a 16-byte IV; 48 random bytes are three whole blocks, so the
        // device's cipher has 48 bytes like OpenSSL's.
        skf.SetBlobCipherParam(Param(iv, 0));
        const std::string plain = devpki::Random(48);
        std::string cipher, back, mac;
        ASSERT_EQ(skf.SymEncrypt(cipher, plain, "", 0), SAR_OK);
        EXPECT_EQ(cipher, sslcheck::Cipher("SM4-CBC", true, key, iv, plain));
        ASSERT_EQ(skf.SymDecrypt(back, cipher, "", 0), SAR_OK);
        EXPECT_EQ(back, plain);
        ASSERT_EQ(skf.Mac(mac, plain, "", 0), SAR_OK);
        // The MAC equals the last cipher block, bytes 32..47: CBC-MAC under the IV set above.
        EXPECT_EQ(mac, cipher.substr(32));
        ASSERT_EQ(skf.UnInit(), SAR_OK);
        // Restores the defaults the first test reads (no IV, padding 1) before the next case.
        skf.SetBlobCipherParam(Param("", 1));
    }
}

TEST_F(SKFDeviceOps, SessionKeyReplacedNotLeaked)
{
    Open("SM2-A");
    Pkey mine = devpki::GenSm2();
    ECCPUBLICKEYBLOB b = EccBlob(devpki::Point(mine.get()));
    std::string pub = AsBytes(&b, sizeof b);
    std::string wrapped;
    ASSERT_EQ(skf.ExportSessionKey(SGD_SM4_ECB, pub, wrapped), SAR_OK);
    // Handle count after the first export; each later export or import must replace the session
    // key handle rather than add one.
    const ULONG held = skftest::OpenHandles(skf);
    ASSERT_EQ(skf.ExportSessionKey(SGD_SM4_ECB, pub, wrapped), SAR_OK);
    EXPECT_EQ(skftest::OpenHandles(skf), held);
    Pkey enc = EncKey("SM2-A", true);
    std::string again = sslcheck::Sm2EncryptBlob(enc.get(), devpki::Random(16));
    ASSERT_EQ(skf.ImportSessionKey(SGD_SM4_ECB, sslcheck::W(again), static_cast<ULONG>(again.size())), SAR_OK);
    EXPECT_EQ(skftest::OpenHandles(skf), held);

    // A refused import keeps the key the provider has.
    const std::string key = sslcheck::Sm2DecryptBlob(mine.get(), wrapped);
    HANDLE current = skf.hSessionKey;
    // 200 bytes of 0x01 do not form a cipher blob the import accepts, so the call is refused and
    // hSessionKey must stay as it was.
    std::string junk(200, '\x01');
    EXPECT_NE(skf.ImportSessionKey(SGD_SM4_ECB, sslcheck::W(junk), 200), SAR_OK);
    EXPECT_EQ(skf.hSessionKey, current);

    // A public key blob too short for its kind is refused before the device.
    skftest::CallLog log;
    // The ECC public key blob is 132 bytes, a 4-byte BitLen and two 64-byte coordinates, so 131 is
    // one byte short.
    std::string shortPub = pub.substr(0, 131);
    std::string out = "untouched";
    // On refusal out keeps its value, and the call log shows the ECC export entry was never
    // reached.
    EXPECT_EQ(skf.ExportSessionKey(SGD_SM4_ECB, shortPub, out), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
    for (const std::string& n : log.Names())
        EXPECT_NE(n, "SKF_ECCExportSessionKey");
}

TEST_F(SKFDeviceOps, KeyAgreementGivesBothSidesOneKey)
{
    // Sponsor on one device, responder on the other, each with its
    // container's encryption key pair as the static key.
    CSKFProvider& sponsor = skf;
    // A second provider on its own token, so the two sides hold separate handles and keys.
    CSKFProvider responder(skftest::FullToken());
    ASSERT_EQ(sponsor.Init(kDev, kApp, "SM2-A", ""), SAR_OK);
    ASSERT_EQ(responder.Init("LockfernKey-B", kApp, "SM2-B", ""), SAR_OK);
    std::string sponsorPoint, responderPoint;
    ASSERT_EQ(sponsor.ExportPubKey(sponsorPoint, false), SAR_OK);
    ASSERT_EQ(responder.ExportPubKey(responderPoint, false), SAR_OK);
    ECCPUBLICKEYBLOB sponsorPub = EccBlob(sponsorPoint);
    ECCPUBLICKEYBLOB responderPub = EccBlob(responderPoint);
    std::string idA = "sponsor@a", idB = "responder@b";

    ECCPUBLICKEYBLOB sponsorTemp, responderTemp;
    // Step one, sponsor: creates the agreement handle and returns a temporary public key;
    // GenKeyWithEcc in step three needs that handle.
    ASSERT_EQ(sponsor.GenAgreementDataWithEcc(SGD_SM4_ECB, &sponsorTemp, sslcheck::W(idA),
                                              static_cast<ULONG>(idA.size())),
              SAR_OK);
    ASSERT_NE(sponsor.hAgreement, nullptr);
    // Step two, responder: takes the sponsor's static and temporary public keys and both IDs,
    // writes its own temporary public key and derives its session key in one call.
    ASSERT_EQ(responder.GenAgreementDataAndKeyWithEcc(SGD_SM4_ECB, &sponsorPub, &sponsorTemp, &responderTemp,
                                                      sslcheck::W(idB), static_cast<ULONG>(idB.size()),
                                                      sslcheck::W(idA), static_cast<ULONG>(idA.size())),
              SAR_OK);
    // Step three, sponsor: finishes with the responder's static and temporary keys and the
    // responder's ID; the order of the three steps is required.
    ASSERT_EQ(sponsor.GenKeyWithEcc(&responderPub, &responderTemp, sslcheck::W(idB),
                                    static_cast<ULONG>(idB.size())),
              SAR_OK);

    const std::string plain = "agreed";
    std::string a, b;
    ASSERT_EQ(sponsor.SymEncrypt(a, plain, "", 0), SAR_OK);
    ASSERT_EQ(responder.SymEncrypt(b, plain, "", 0), SAR_OK);
    // Six bytes under the default padding type make one 16-byte block; equal ciphertexts from both
    // sides show that they derived one key.
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a, b);

    // A second agreement replaces the handles it writes.
    const ULONG held = skftest::OpenHandles(sponsor);
    ASSERT_EQ(sponsor.GenAgreementDataWithEcc(SGD_SM4_ECB, &sponsorTemp, sslcheck::W(idA),
                                              static_cast<ULONG>(idA.size())),
              SAR_OK);
    EXPECT_EQ(skftest::OpenHandles(sponsor), held);
}

TEST_F(SKFDeviceOps, Sm2EncryptionBothWays)
{
    Open("SM2-A");
    Pkey enc = EncKey("SM2-A", true);
    // 1, 16 and 100 bytes: less than one block, exactly one block and several blocks.
    for (size_t n : {1u, 16u, 100u}) {
        SCOPED_TRACE(n);
        const std::string plain = devpki::Random(n);
        std::string blob, back;
        ASSERT_EQ(skf.AsymEncrypt(blob, plain), SAR_OK);
        // 164 bytes of X, Y, hash and length come before the message, plus one more byte, so 16
        // bytes of message give 181.
        EXPECT_EQ(blob.size(), n + 165);
        ASSERT_EQ(skf.AsymDecrypt(back, blob), SAR_OK);
        EXPECT_EQ(back, plain);
        // OpenSSL's ciphertext to the encryption certificate, device decryption.
        back.clear();
        ASSERT_EQ(skf.AsymDecrypt(back, sslcheck::Sm2EncryptBlob(enc.get(), plain)), SAR_OK);
        EXPECT_EQ(back, plain);
    }

    // The device's ciphertext opened by OpenSSL, with a key pair of ours
    // imported as the container's encryption pair.
    Pkey mine = devpki::GenSm2();
    // SEC1 ECPrivateKey in DER: a SEQUENCE of version 1, the private scalar as an OCTET STRING,
    // and [1] holding the public point as a BIT STRING with zero unused bits.
    std::string keyDer = sslcheck::Der(
        0x30, sslcheck::Der(0x02, "\x01") + sslcheck::Der(0x04, devpki::Sm2Private(mine.get())) +
                  sslcheck::Der(0xA1, sslcheck::Der(0x03, std::string(1, '\0') + devpki::Point(mine.get()))));
    std::string envelope;
    // The provider turns the Base64 key pair into an envelope that ImportECCKey loads as the
    // container's encryption pair, so later encryption uses our public key.
    ASSERT_EQ(skf.KeyPair2keyPairCipher(envelope, Base64::encode64(keyDer)), SAR_OK);
    ASSERT_EQ(skf.ImportECCKey(envelope), SAR_OK);
    std::string blob;
    ASSERT_EQ(skf.AsymEncrypt(blob, "for OpenSSL"), SAR_OK);
    EXPECT_EQ(sslcheck::Sm2DecryptBlob(mine.get(), blob), "for OpenSSL");

    // Cipher blobs too short for what they say are refused before the device.
    skftest::CallLog log;
    std::string out = "untouched";
    // 164 bytes leave no room for the cipher at all, so the blob is refused before any device
    // call.
    EXPECT_EQ(skf.AsymDecrypt(out, blob.substr(0, 164)), SAR_FAIL);
    std::string lying = blob;
    // Offset 160 = 64 + 64 + 32 is the start of CipherLen. Cut to the header plus the 11 bytes of
    // "for OpenSSL", the blob is then one byte short of what it claims.
    lying[160] = static_cast<char>(lying[160] + 1);  // CipherLen one more than there is
    EXPECT_EQ(skf.AsymDecrypt(out, lying.substr(0, 164 + 11)), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
    for (const std::string& n : log.Names())
        EXPECT_NE(n, "SKF_ECCDecrypt");
}

TEST_F(SKFDeviceOps, RsaEncryptionBothWays)
{
    Open("RSA-A");
    Pkey enc = EncKey("RSA-A", false);
    // The bare public-key operation: OpenSSL pads, the device computes.
    const std::string block = sslcheck::RsaOp(enc.get(), true, RSA_PKCS1_PADDING, "payload");
    std::string out;
    // What the device computes on a padded block is what OpenSSL computes.
    const std::string padded = devpki::Random(255).insert(0, 1, '\0');
    // On RSA, AsymEncrypt adds no padding of its own: its output equals OpenSSL's raw public-key
    // operation on the same block.
    ASSERT_EQ(skf.AsymEncrypt(out, padded), SAR_OK);
    EXPECT_EQ(out, sslcheck::RsaOp(enc.get(), true, RSA_NO_PADDING, padded));

    std::string plain;
    ASSERT_EQ(skf.AsymDecrypt(plain, block), SAR_OK);
    EXPECT_EQ(plain, "payload");
}

// A container without keys (type 0), or of a type no key pair is known
// for, encrypts and decrypts nothing, and says so.
TEST_F(SKFDeviceOps, ContainerWithoutKeysEncryptsNothing)
{
    // A container without keys: both directions fail, and out keeps its value.
    Open("EMPTY-A");
    std::string out = "untouched";
    EXPECT_EQ(skf.AsymEncrypt(out, "x"), SAR_FAIL);
    EXPECT_EQ(skf.AsymDecrypt(out, "x"), SAR_FAIL);
    EXPECT_EQ(out, "untouched");

    Open("SM2-A");
    // Replaces the token's container-type entry so that SM2-A reports type 7, a type with no known
    // key pair.
    skf.m_skf.SKF_GetContainerType = [](HCONTAINER, ULONG* type) -> ULONG {
        *type = 7;
        return SAR_OK;
    };
    // 300 bytes, so a length check is not what refuses the decryption.
    std::string blob(300, '\1');
    EXPECT_EQ(skf.AsymEncrypt(out, "x"), SAR_FAIL);
    EXPECT_EQ(skf.AsymDecrypt(out, blob), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SKFDeviceOps, DeviceDigestsMatchOpenSSL)
{
    Open("SM2-A");
    // Key of the signing certificate (Cert with its default argument), needed for the SM3
    // reference value.
    Pkey sign = sslcheck::CertKey(Cert(kDev, "SM2-A"), true);
    const std::string msg = "digest me";
    const struct {
        ULONG alg;
        std::string expected;
    } cases[] = {
        {SGD_SM3, sslcheck::Sm2E(sign.get(), msg)},
        {SGD_SHA1, sslcheck::Digest("SHA1", msg)},
        {SGD_SHA256, sslcheck::Digest("SHA256", msg)},
        {3, sslcheck::Digest("MD5", msg)},
    };
    // Handle count before hashing; each Hash must close what it opened, both on success and on
    // refusal.
    const ULONG before = skftest::OpenHandles(skf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        std::string out;
        ASSERT_EQ(skf.Hash(out, msg, c.alg), SAR_OK);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }
    std::string out = "untouched";
    {
        // While env lives, the token's SKF_Digest answers kRefused. Hash passes that code on,
        // leaves out alone and leaks no handle.
        skftest::ScopedEnv env("SKFTOKEN_FAIL", "SKF_Digest=0x0A00000A");
        EXPECT_EQ(skf.Hash(out, msg, SGD_SHA256), kRefused);
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(skftest::OpenHandles(skf), before);
    }

    // SM3 needs the signing key: a container without keys passes the
    // device's answer on.
    ASSERT_EQ(skf.Init(kDev, kApp, "EMPTY-A", ""), SAR_OK);
    // In EMPTY-A, SM3 returns the device's own code unchanged, while SHA-256 needs no key and
    // still works.
    EXPECT_EQ(skf.Hash(out, msg, SGD_SM3), 0x0A00001Bu);
    ASSERT_EQ(skf.Hash(out, msg, SGD_SHA256), SAR_OK);
    EXPECT_EQ(out, sslcheck::Digest("SHA256", msg));
}

TEST_F(SKFDeviceOps, RandomBytes)
{
    Open("SM2-A");
    std::string a, b, none = "untouched";
    // Two 32-byte draws; they match only if all 256 bits agree.
    ASSERT_EQ(skf.GenRandom(a, 32), SAR_OK);
    ASSERT_EQ(skf.GenRandom(b, 32), SAR_OK);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // A request for zero bytes succeeds and replaces out with an empty string.
    ASSERT_EQ(skf.GenRandom(none, 0), SAR_OK);
    EXPECT_EQ(none, "");
}

TEST_F(SKFDeviceOps, DeletingContainers)
{
    Open("SM2-A");
    // Another container by name; the open one stays open.
    ASSERT_EQ(skf.DeleteContainer("RSA-A"), SAR_OK);
    EXPECT_NE(skf.hContainer, nullptr);
    // The open one by its name: closed first, then deleted.
    skftest::CallLog log;
    // Deleting the open container makes exactly two device calls, close and then delete, and
    // clears hContainer; m_containerName keeps the deleted name.
    ASSERT_EQ(skf.DeleteContainer("SM2-A"), SAR_OK);
    EXPECT_EQ(skf.hContainer, nullptr);
    std::vector<std::string> calls = log.Names();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "SKF_CloseContainer");
    EXPECT_EQ(calls[1], "SKF_DeleteContainer");
    EXPECT_EQ(skf.m_containerName, "SM2-A");
    std::vector<std::string> left = Containers();
    // The token starts with four containers (SM2-A, RSA-A, EMPTY-A, ENCONLY-A), and these two
    // remain after two deletions.
    EXPECT_EQ(left, (std::vector<std::string>{"EMPTY-A", "ENCONLY-A"}));
    EXPECT_NE(skf.DeleteContainer("NOSUCH"), SAR_OK);
}

TEST_F(SKFDeviceOps, ClearingContainersTriesEveryOneAndReportsARefusal)
{
    Open("SM2-A");
    {
        // The second of four refuses: the others go, the refusal is reported.
        skftest::ScopedEnv env("SKFTOKEN_FAIL", "SKF_DeleteContainer@SM2-A=0x0A00000A");
        skftest::CallLog log;
        // The delete is attempted on all four containers and the open one is closed, yet the
        // result is the refusal; only SM2-A is left afterwards.
        EXPECT_EQ(skf.ClearContainer(), kRefused);
        EXPECT_EQ(skf.hContainer, nullptr);
        std::vector<std::string> calls = log.Names();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SKF_DeleteContainer"), 4);
        EXPECT_EQ(Containers(), (std::vector<std::string>{"SM2-A"}));
    }
    // Without the failure setting the remaining container goes, and the list ends up empty.
    EXPECT_EQ(skf.ClearContainer(), SAR_OK);
    EXPECT_TRUE(Containers().empty());
}

TEST_F(SKFDeviceOps, RefusalsAndMissingEntries)
{
    // Nothing loaded: every operation refuses without a device call.
    std::string out;
    // Before Open nothing is loaded: each call returns SAR_FAIL and leaves out empty.
    EXPECT_EQ(skf.SymEncrypt(out, "x", "", 0), SAR_FAIL);
    EXPECT_EQ(skf.SymDecrypt(out, "x", "", 0), SAR_FAIL);
    EXPECT_EQ(skf.Mac(out, "x", "", 0), SAR_FAIL);
    EXPECT_EQ(skf.AsymEncrypt(out, "x"), SAR_FAIL);
    EXPECT_EQ(skf.AsymDecrypt(out, "x"), SAR_FAIL);
    EXPECT_EQ(skf.Hash(out, "x", SGD_SHA1), SAR_FAIL);
    EXPECT_EQ(skf.GenRandom(out, 8), SAR_FAIL);
    EXPECT_EQ(skf.DeleteContainer(), SAR_FAIL);
    EXPECT_EQ(skf.DeleteContainer("x"), SAR_FAIL);
    EXPECT_EQ(skf.ClearContainer(), SAR_FAIL);
    // 132 bytes, the full size of an ECC public key blob, so only the missing device can cause the
    // refusal.
    std::string pub(132, '\0');
    EXPECT_EQ(skf.ExportSessionKey(SGD_SM4_ECB, pub, out), SAR_FAIL);
    EXPECT_EQ(skf.ImportSessionKey(SGD_SM4_ECB, sslcheck::W(pub), 132), SAR_FAIL);
    ECCPUBLICKEYBLOB blob;
    EXPECT_EQ(skf.GenAgreementDataWithEcc(SGD_SM4_ECB, &blob, nullptr, 0), SAR_FAIL);
    EXPECT_EQ(skf.GenKeyWithEcc(&blob, &blob, nullptr, 0), SAR_FAIL);
    EXPECT_EQ(skf.GenAgreementDataAndKeyWithEcc(SGD_SM4_ECB, &blob, &blob, &blob, nullptr, 0, nullptr, 0),
              SAR_FAIL);
    EXPECT_EQ(out, "");

    // Without a session key the device says so; out stays.
    Open("SM2-A");
    out = "untouched";
    // After Open but before any session key exists, only a non-OK code is checked; the code itself
    // comes from the device.
    EXPECT_NE(skf.SymEncrypt(out, "x", "", 0), SAR_OK);
    EXPECT_NE(skf.Mac(out, "x", "", 0), SAR_OK);
    EXPECT_EQ(out, "untouched");
}

}  // namespace
