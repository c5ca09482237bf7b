// The software SKF token's key pair import: envelopes made in the test with
// OpenSSL alone, as an issuing side makes them, are unwrapped with the
// container's signing key; the imported pair becomes the encryption pair and
// works; anything that does not fit is refused and changes nothing.
#include "../devices/skftoken/skftoken_testkit.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace skftoken_test;

namespace {

// Reads the named big-number parameter from an OpenSSL key and writes it big-endian, with leading
// zeros up to width bytes. A 31-byte private scalar comes back as 32 bytes with one leading zero.
// If the parameter can't be read, the result is an empty string.
std::string Bn32(EVP_PKEY* key, const char* param, size_t width = 32)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &b) != 1)
        return std::string();
    std::string out(width, '\0');
    BN_bn2binpad(b, reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(width));
    BN_clear_free(b);
    return out;
}

// Zeroes a 64-byte coordinate field, then copies the first 32 bytes of v into its first half
// (left) or its last half, bytes 32 to 63 (right). v must hold at least 32 bytes.
void Put(BYTE* field, const std::string& v, bool left)
{
    memset(field, 0, 64);
    memcpy(field + (left ? 0 : 32), v.data(), 32);
}

// One layout of the envelope. pubLeft places the public key coordinates, and cipherLeft places the
// SM2 cipher coordinates, in the left or right halves of their 64-byte fields. long64 makes the
// encrypted private key 64 bytes (32 zero bytes, then d) instead of 32. symAlg is the algorithm ID
// written into the blob.
struct Form {
    const char* name;
    bool pubLeft, cipherLeft, long64;
    ULONG symAlg;
};

// ENVELOPEDKEYBLOB bytes: newKey's private key under a fresh SM4 key, that
// SM4 key SM2-encrypted to wrapTo.
std::string Envelope(EVP_PKEY* wrapTo, EVP_PKEY* newKey, const Form& f, EVP_PKEY* privateFrom = nullptr)
{
    // k is a fresh 16-byte SM4 key. Only the holder of wrapTo's private key can recover it from
    // the SM2 ciphertext c.
    std::string k = Random(16);
    Sm2Parts c;
    EXPECT_TRUE(Sm2Encrypt(wrapTo, k, c));
    // privateFrom puts another pair's private scalar beside newKey's public point, which gives an
    // envelope whose halves do not belong together.
    std::string d = Bn32(privateFrom != nullptr ? privateFrom : newKey, OSSL_PKEY_PARAM_PRIV_KEY);
    // The scalar is encrypted without padding, so 32 bytes in give 32 bytes out, or 64 with
    // long64. In the 64-byte form, d sits right-aligned behind 32 zero bytes.
    std::string encPri = Sm4(true, "SM4-ECB", k, "", false, f.long64 ? std::string(32, '\0') + d : d);
    // The substr offsets below take X from bytes 1 to 32 and Y from bytes 33 to 64, after the
    // point's one prefix byte.
    std::string point = Sm2Point(newKey);

    // The buffer ends right after the cipher bytes. It holds the envelope up to its ECCCipherBlob,
    // that blob's fields up to Cipher, then exactly c.cipher.size() bytes, 16 for the SM4 key, in
    // the variable-length Cipher member.
    std::string bytes(
        offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + c.cipher.size(), '\0');
    ENVELOPEDKEYBLOB* b = reinterpret_cast<ENVELOPEDKEYBLOB*>(&bytes[0]);
    b->Version = 1;
    b->ulSymmAlgID = f.symAlg;
    // 256 bits and an SM4 or SM1 ECB algorithm ID make a well-formed envelope. The refusal test
    // changes these two fields to get its error codes.
    b->ulBits = 256;
    memcpy(b->cbEncryptedPriKey, encPri.data(), encPri.size());
    b->PubKey.BitLen = 256;
    Put(b->PubKey.XCoordinate, point.substr(1, 32), f.pubLeft);
    Put(b->PubKey.YCoordinate, point.substr(33, 32), f.pubLeft);
    Put(b->ECCCipherBlob.XCoordinate, c.x, f.cipherLeft);
    Put(b->ECCCipherBlob.YCoordinate, c.y, f.cipherLeft);
    memcpy(b->ECCCipherBlob.HASH, c.hash.data(), 32);
    b->ECCCipherBlob.CipherLen = static_cast<ULONG>(c.cipher.size());
    memcpy(b->ECCCipherBlob.Cipher, c.cipher.data(), c.cipher.size());
    return bytes;
}

// The blob is handed over in place. It is taken by non-const reference only because the call wants
// a non-const pointer.
ULONG Import(HCONTAINER con, std::string& blob)
{
    return Token().SKF_ImportECCKeyPair(con, reinterpret_cast<ENVELOPEDKEYBLOB*>(&blob[0]));
}

// Returns the encryption public key's point (FALSE selects it over the signing key), or an empty
// string if export fails. Comparing it before and after an import shows whether the pair changed.
std::string EncPoint(HCONTAINER con)
{
    ECCPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    if (Token().SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&b), &len) != SAR_OK)
        return std::string();
    return BlobPoint(b);
}

// The imported pair is the container's encryption pair: it signs (through
// the device's hash handle) and decrypts what OpenSSL encrypted to it.
void ExpectEncryptionPairIs(const Opened& o, EVP_PKEY* key)
{
    SkfCalls& t = Token();
    // The imported public point must now be the one the container exports.
    ASSERT_EQ(EncPoint(o.con), Sm2Point(key));
    const std::string msg = "imported key at work";
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(t.SKF_ExportPublicKey(o.con, FALSE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    HANDLE h = nullptr;
    // The digest handle is given the encryption public key and the 16-byte ID from kSm2Id, so the
    // signature can be checked by Sm2Verifies against the raw message. SKF_ECCSignHash then signs
    // through that handle h, not through the bytes in e.
    ASSERT_EQ(t.SKF_DigestInit(o.dev, SGD_SM3, &pub,
                               reinterpret_cast<BYTE*>(const_cast<char*>(kSm2Id.data())), 16, &h),
              SAR_OK);
    BYTE e[32];
    len = 32;
    ASSERT_EQ(t.SKF_Digest(h, reinterpret_cast<BYTE*>(const_cast<char*>(msg.data())),
                           static_cast<ULONG>(msg.size()), e, &len),
              SAR_OK);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(t.SKF_ECCSignHash(o.con, FALSE, h, &sig), SAR_OK);
    t.SKF_CloseHandle(h);
    EXPECT_TRUE(Sm2Verifies(key, msg, Sm2Der(sig)));

    // OpenSSL encrypts msg to the imported key. The parts are laid out right-aligned in an
    // ECCCIPHERBLOB, and the container must decrypt them back to msg with its encryption pair.
    Sm2Parts c;
    ASSERT_TRUE(Sm2Encrypt(key, msg, c));
    std::string blob(offsetof(ECCCIPHERBLOB, Cipher) + c.cipher.size(), '\0');
    ECCCIPHERBLOB* b = reinterpret_cast<ECCCIPHERBLOB*>(&blob[0]);
    Put(b->XCoordinate, c.x, false);
    Put(b->YCoordinate, c.y, false);
    memcpy(b->HASH, c.hash.data(), 32);
    b->CipherLen = static_cast<ULONG>(c.cipher.size());
    memcpy(b->Cipher, c.cipher.data(), c.cipher.size());
    // 64 bytes is room to spare for the 20-byte msg. len comes back as the plaintext length.
    std::string plain(64, '\0');
    len = 64;
    ASSERT_EQ(t.SKF_ECCDecrypt(o.con, b, reinterpret_cast<BYTE*>(&plain[0]), &len), SAR_OK);
    EXPECT_EQ(plain.substr(0, len), msg);
}

}  // namespace

// The four forms cover both alignments of each coordinate pair, both private-key lengths and two
// algorithm IDs. Each import replaces the last pair in the same container, so every one must take
// effect on its own.
TEST(SkfTokenImport, EnvelopedSm2PairsOfEveryFormImport)
{
    ScopedStore store("standard");
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    // Envelopes are wrapped to the signing key, read from the signing certificate (true).
    PKey signKey = CertKey(ExportCert(o.con, true));
    const Form forms[] = {
        {"left-aligned, 32-byte key, SM4 (the service's blob)", true, true, false, SGD_SM4_ECB},
        {"right-aligned, 64-byte key, SM1 named", false, false, true, SGD_SM1_ECB},
        {"left key, right cipher, 64-byte key", true, false, true, SGD_SM4_ECB},
        {"right key, left cipher, 32-byte key", false, true, false, SGD_SM4_ECB},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        PKey fresh = NewKey("SM2");
        std::string blob = Envelope(signKey.get(), fresh.get(), f);
        ASSERT_EQ(Import(o.con, blob), SAR_OK);
        ExpectEncryptionPairIs(o, fresh.get());
    }
}

TEST(SkfTokenImport, EnvelopesThatDoNotFitAreRefusedAndChangeNothing)
{
    ScopedStore store("standard");
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    PKey signKey = CertKey(ExportCert(o.con, true)), encKey = CertKey(ExportCert(o.con, false));
    // before is the original encryption point. Every refused case must leave it as it is.
    const std::string before = EncPoint(o.con);
    ASSERT_EQ(before, Sm2Point(encKey.get()));
    // The first form of the test above; each case changes one thing in it.
    const Form good = {"", true, true, false, SGD_SM4_ECB};
    PKey fresh = NewKey("SM2"), other = NewKey("SM2");

    // Each blob is built lazily by its lambda, together with the return code the import must give.
    struct Case {
        const char* name;
        std::function<std::string()> blob;
        ULONG rc;
    } cases[] = {
        {"private key of another pair",
         [&] { return Envelope(signKey.get(), fresh.get(), good, other.get()); }, SAR_INDATAERR},
        {"wrapped to the encryption key, not the signing key",
         [&] { return Envelope(encKey.get(), fresh.get(), good); }, SAR_DECRYPTPADERR},
        {"changed hash",
         [&] {
             std::string b = Envelope(signKey.get(), fresh.get(), good);
             // One flipped bit in the SM2 cipher's hash makes unwrapping the session key fail.
             reinterpret_cast<ENVELOPEDKEYBLOB*>(&b[0])->ECCCipherBlob.HASH[3] ^= 1;
             return b;
         },
         SAR_DECRYPTPADERR},
        {"public key off the curve",
         [&] {
             std::string b = Envelope(signKey.get(), fresh.get(), good);
             // With pubLeft, byte 5 lies in Y's 32 bytes, so the point is moved off the curve.
             reinterpret_cast<ENVELOPEDKEYBLOB*>(&b[0])->PubKey.YCoordinate[5] ^= 1;
             return b;
         },
         SAR_INVALIDPARAMERR},
        {"128 bits",
         [&] {
             std::string b = Envelope(signKey.get(), fresh.get(), good);
             // Bit length 128 is refused for an SM2 pair.
             reinterpret_cast<ENVELOPEDKEYBLOB*>(&b[0])->ulBits = 128;
             return b;
         },
         SAR_INVALIDPARAMERR},
        {"SM4 in CBC",
         [&] {
             std::string b = Envelope(signKey.get(), fresh.get(), good);
             // Only ECB is accepted as the envelope's symmetric mode.
             reinterpret_cast<ENVELOPEDKEYBLOB*>(&b[0])->ulSymmAlgID = SGD_SM4_CBC;
             return b;
         },
         SAR_NOTSUPPORTYETERR},
    };
    // Each case must give its code and leave the encryption point unchanged.
    for (const Case& c : cases) {
        std::string b = c.blob();
        EXPECT_EQ(Import(o.con, b), c.rc) << c.name;
        EXPECT_EQ(EncPoint(o.con), before) << c.name;
    }
    // A valid SM2 envelope into an RSA container is refused for the key type.
    Opened rsa("LockfernKey-A", "LockfernApp", "RSA-A");
    std::string b = Envelope(signKey.get(), fresh.get(), good);
    EXPECT_EQ(Import(rsa.con, b), SAR_KEYINFOTYPEERR);
}

namespace {

// GM/T 0016's RSAPRIVATEKEYBLOB of an OpenSSL key, values right-aligned.
RSAPRIVATEKEYBLOB PrivateBlob(EVP_PKEY* key)
{
    // The whole blob is zeroed first. Each component then fills its entire field right-aligned,
    // because Bn32 is asked for the field's own size. A 128-byte modulus of a 1024-bit key thus
    // gets leading zeros in Modulus.
    RSAPRIVATEKEYBLOB b;
    memset(&b, 0, sizeof b);
    b.AlgID = SGD_RSA;
    b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    struct {
        const char* param;
        BYTE* field;
        size_t size;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, b.Modulus, sizeof b.Modulus},
                 {OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, sizeof b.PublicExponent},
                 {OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, sizeof b.PrivateExponent},
                 {OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, sizeof b.Prime1},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, sizeof b.Prime2},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, sizeof b.Prime1Exponent},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, sizeof b.Prime2Exponent},
                 {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, sizeof b.Coefficient}};
    for (auto& p : parts) {
        std::string v = Bn32(key, p.param, p.size);
        memcpy(p.field, v.data(), p.size);
    }
    return b;
}

std::string RsaEncrypt(EVP_PKEY* key, const std::string& in)
{
    // PKCS#1 v1.5 encryption with OpenSSL. n starts as the 512-byte buffer's capacity and becomes
    // the ciphertext length. The result is empty if any step fails.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 512;
    std::string out(n, '\0');
    bool ok = EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(&out[0]), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

// The encryption key's modulus field as raw bytes, or empty on failure, used to see whether an RSA
// import changed the pair.
std::string EncModulus(HCONTAINER con)
{
    RSAPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    if (Token().SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&b), &len) != SAR_OK)
        return std::string();
    return S(b.Modulus, sizeof b.Modulus);
}

}  // namespace

// RSA: the session key wrapped (PKCS#1 v1.5) to the container's signing key,
// the RSAPRIVATEKEYBLOB SM4-ECB-encrypted under it with PKCS#7 padding.
TEST(SkfTokenImport, RsaPairImportsAndRefusesWhatDoesNotFit)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "RSA-A");
    ASSERT_EQ(o.rc, SAR_OK);
    PKey signKey = CertKey(ExportCert(o.con, true)), encKey = CertKey(ExportCert(o.con, false));
    // A fresh 1024-bit pair to import; the container's own keys are wrapped with certificates from
    // the store.
    PKey fresh = NewKey("RSA", 1024);
    RSAPRIVATEKEYBLOB priv = PrivateBlob(fresh.get());
    std::string k = Random(16);
    // The whole RSAPRIVATEKEYBLOB is encrypted with SM4-ECB under k, with PKCS#7 padding (true).
    auto encrypted = [&](const RSAPRIVATEKEYBLOB& b) {
        return Sm4(true, "SM4-ECB", k, "", true, S(&b, sizeof b));
    };
    const std::string before = EncModulus(o.con);

    struct Case {
        const char* name;
        std::string wrapped, data;
        ULONG rc;
    } cases[] = {
        {"wrapped to the encryption key", RsaEncrypt(encKey.get(), k), encrypted(priv), SAR_RSADECERR},
        {"cut short", RsaEncrypt(signKey.get(), k), encrypted(priv).substr(0, 1152), SAR_INDATALENERR},
        {"a modulus that is not the primes' product", RsaEncrypt(signKey.get(), k),
         [&] {
             RSAPRIVATEKEYBLOB bad = priv;
             bad.Modulus[200] ^= 1;
             return encrypted(bad);
         }(),
         SAR_INDATAERR},
    };
    for (Case& c : cases) {
        EXPECT_EQ(t.SKF_ImportRSAKeyPair(o.con, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&c.wrapped[0]),
                                         static_cast<ULONG>(c.wrapped.size()),
                                         reinterpret_cast<BYTE*>(&c.data[0]),
                                         static_cast<ULONG>(c.data.size())),
                  c.rc)
            << c.name;
        // No refused import may change the encryption modulus.
        EXPECT_EQ(EncModulus(o.con), before) << c.name;
    }

    std::string wrapped = RsaEncrypt(signKey.get(), k), data = encrypted(priv);
    // PKCS#7 adds 1 to 16 bytes, so a padded size of 1168 means the blob itself is 1152 to 1167
    // bytes, and the 1152-byte cut above is one whole block short.
    ASSERT_EQ(data.size(), 1168u);
    ASSERT_EQ(t.SKF_ImportRSAKeyPair(o.con, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&wrapped[0]),
                                     static_cast<ULONG>(wrapped.size()), reinterpret_cast<BYTE*>(&data[0]),
                                     static_cast<ULONG>(data.size())),
              SAR_OK);
    EXPECT_EQ(EncModulus(o.con), S(priv.Modulus, sizeof priv.Modulus));
    HANDLE h = nullptr;
    // A plain SHA-256 handle: no public key or ID, unlike the SM2 signing path.
    ASSERT_EQ(t.SKF_DigestInit(o.dev, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
    const std::string msg = "imported RSA key at work";
    BYTE d[32];
    ULONG len = 32;
    ASSERT_EQ(t.SKF_Digest(h, reinterpret_cast<BYTE*>(const_cast<char*>(msg.data())),
                           static_cast<ULONG>(msg.size()), d, &len),
              SAR_OK);
    std::string sig(256, '\0');
    len = 256;
    ASSERT_EQ(t.SKF_RSASignHash(o.con, FALSE, h, reinterpret_cast<BYTE*>(&sig[0]), &len), SAR_OK);
    t.SKF_CloseHandle(h);
    sig.resize(len);
    // A 1024-bit key signs in 128 bytes, fewer than the 256 offered.
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(RsaVerifies(fresh.get(), "SHA256", msg, sig));
}
