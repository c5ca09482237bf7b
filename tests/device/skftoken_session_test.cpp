// The software SKF token's session keys, symmetric operations, MAC, key
// agreement and the container keys' encryption, with OpenSSL as the
// reference wherever a result can be recomputed.
#include "../devices/skftoken/skftoken_testkit.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace skftoken_test;

namespace {

// Writable BYTE pointer into a string's buffer, for SKF calls that take non-const input pointers.
BYTE* B(std::string& s)
{
    return reinterpret_cast<BYTE*>(&s[0]);
}

BLOCKCIPHERPARAM Param(const std::string& iv, ULONG padding)
{
    // Zeroed first, so unused IV bytes are zero. An empty iv gives IVLen 0, which the ECB callers
    // pass.
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    return p;
}

// Runs one encryption or decryption on the key handle, either in one call or as two updates plus a
// final. It returns a marker such as "<init>" or "<length>" naming the first step that failed, so
// a test can tell where it broke.
std::string Crypt(HANDLE key, bool enc, const BLOCKCIPHERPARAM& p, std::string in, bool split)
{
    SkfCalls& t = Token();
    // Init is done on every call, so one handle can serve both directions and both paths in turn.
    if ((enc ? t.SKF_EncryptInit(key, p) : t.SKF_DecryptInit(key, p)) != SAR_OK)
        return "<init>";
    auto step = enc ? t.SKF_EncryptUpdate : t.SKF_DecryptUpdate;
    auto finish = enc ? t.SKF_EncryptFinal : t.SKF_DecryptFinal;
    auto whole = enc ? t.SKF_Encrypt : t.SKF_Decrypt;
    // 32 bytes over the input leave room for padding to add up to a whole extra block.
    std::string out(in.size() + 32, '\0');
    ULONG len = 0;
    if (!split) {
        // The first call, with a null output, asks only for the length. A refusal there returns
        // "<length>", which the unpadded 20-byte check below expects.
        if (whole(key, B(in), static_cast<ULONG>(in.size()), nullptr, &len) != SAR_OK)
            return "<length>";
        if (whole(key, B(in), static_cast<ULONG>(in.size()), B(out), &len) != SAR_OK)
            return "<whole>";
        return out.substr(0, len);
    }
    size_t done = 0;
    // Two updates: the first third, then the rest. For 37 bytes that is 12 then 25, so pieces
    // cross block boundaries and the token must buffer partial blocks. len is reset to the
    // remaining room before each call.
    for (size_t at : {size_t(0), in.size() / 3}) {
        size_t n = (at == 0 ? in.size() / 3 : in.size() - at);
        len = static_cast<ULONG>(out.size() - done);
        if (step(key, B(in) + at, static_cast<ULONG>(n), B(out) + done, &len) != SAR_OK)
            return "<update>";
        done += len;
    }
    len = static_cast<ULONG>(out.size() - done);
    if (finish(key, B(out) + done, &len) != SAR_OK)
        return "<final>";
    return out.substr(0, done + len);
}

// The key is taken by value so that B can hand out a writable pointer into a local copy.
HANDLE SetKey(DEVHANDLE dev, std::string key, ULONG alg)
{
    HANDLE h = nullptr;
    EXPECT_EQ(Token().SKF_SetSymmKey(dev, B(key), alg, &h), SAR_OK);
    return h;
}

ECCPUBLICKEYBLOB EccPub(HCONTAINER con, BOOL sign)
{
    ECCPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    // sign selects the signing (TRUE) or encryption (FALSE) public key.
    EXPECT_EQ(Token().SKF_ExportPublicKey(con, sign, reinterpret_cast<BYTE*>(&b), &len), SAR_OK);
    return b;
}

}  // namespace

TEST(SkfTokenSession, SymmetricOperationsMatchOpenssl)
{
    ScopedStore store("standard");
    // An empty container name: these operations need only the device and application.
    Opened o("LockfernKey-A", "LockfernApp", "");
    ASSERT_EQ(o.rc, SAR_OK);
    const std::string key = Random(16), iv = Random(16);
    struct Row {
        ULONG alg;
        const char* cipher;
        ULONG padding;
        size_t length;
    } rows[] = {
        {SGD_SM4_ECB, "SM4-ECB", 1, 37}, {SGD_SM4_ECB, "SM4-ECB", 0, 48}, {SGD_SM4_CBC, "SM4-CBC", 1, 37},
        {SGD_SM4_CBC, "SM4-CBC", 0, 32}, {SGD_SM4_CFB, "SM4-CFB", 0, 37}, {SGD_SM4_OFB, "SM4-OFB", 0, 37},
        {SGD_SM1_CBC, "SM4-CBC", 1, 40},  // no SM1 here: SM4 stands in for it
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cipher) + " padding " + std::to_string(r.padding));
        std::string plain = Random(r.length);
        // OpenSSL's ECB takes no IV, while the token is still given iv in its parameters.
        bool ecb = r.alg == SGD_SM4_ECB;
        std::string want = Sm4(true, r.cipher, key, ecb ? "" : iv, r.padding == 1, plain);
        HANDLE h = SetKey(o.dev, key, r.alg);
        BLOCKCIPHERPARAM p = Param(iv, r.padding);
        // The same handle must give OpenSSL's result on both the one-call and the split path, in
        // both directions.
        for (bool split : {false, true}) {
            EXPECT_EQ(Crypt(h, true, p, plain, split), want) << split;
            EXPECT_EQ(Crypt(h, false, p, want, split), plain) << split;
        }
        EXPECT_EQ(Token().SKF_CloseHandle(h), SAR_OK);
    }
    // Unpadded block modes take whole blocks only.
    HANDLE h = SetKey(o.dev, key, SGD_SM4_ECB);
    // 20 bytes is not a whole block, so the unpadded length query itself is refused.
    EXPECT_EQ(Crypt(h, true, Param(iv, 0), Random(20), false), "<length>");
    Token().SKF_CloseHandle(h);
}

TEST(SkfTokenSession, MacIsTheLastCbcBlock)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "");
    const std::string key = Random(16), iv = Random(16);
    HANDLE k = SetKey(o.dev, key, SGD_SM4_CBC);
    struct Row {
        ULONG padding;
        size_t length;
        ULONG rc;
    } rows[] = {{1, 37, SAR_OK}, {1, 32, SAR_OK}, {0, 32, SAR_OK}, {0, 37, SAR_INDATALENERR}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.padding) + "/" + std::to_string(r.length));
        std::string data = Random(r.length);
        BLOCKCIPHERPARAM p = Param(iv, r.padding);
        for (bool split : {false, true}) {
            HANDLE m = nullptr;
            ASSERT_EQ(t.SKF_MacInit(k, &p, &m), SAR_OK);
            std::string mac(16, '\0');
            ULONG len = 16;
            ULONG rc;
            if (split) {
                // Split after 10 bytes, inside the first block.
                EXPECT_EQ(t.SKF_MacUpdate(m, B(data), 10), SAR_OK);
                EXPECT_EQ(t.SKF_MacUpdate(m, B(data) + 10, static_cast<ULONG>(r.length - 10)), SAR_OK);
                rc = t.SKF_MacFinal(m, B(mac), &len);
            } else {
                rc = t.SKF_Mac(m, B(data), static_cast<ULONG>(r.length), B(mac), &len);
            }
            ASSERT_EQ(rc, r.rc);
            if (rc == SAR_OK) {
                std::string cbc = Sm4(true, "SM4-CBC", key, iv, r.padding == 1, data);
                // The MAC must equal the last 16 bytes of the CBC encryption with the same key, IV
                // and padding.
                EXPECT_EQ(mac, cbc.substr(cbc.size() - 16));
            }
            t.SKF_CloseHandle(m);
        }
    }
    t.SKF_CloseHandle(k);
    // Every MAC and key handle was closed, so none stay open.
    EXPECT_EQ(t.SKFTOKEN_OpenHandleCount(), 0u);
}

// A session key exported by one container to another container's
// encryption key imports there as the same key.
TEST(SkfTokenSession, SessionKeysTravelBetweenContainers)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    const std::string plain = Random(32);
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        Opened from("LockfernKey-A", "LockfernApp", sm2 ? "SM2-A" : "RSA-A");
        Opened to("LockfernKey-B", "LockfernApp", sm2 ? "SM2-B" : "RSA-B");
        ASSERT_EQ(from.rc, SAR_OK);
        ASSERT_EQ(to.rc, SAR_OK);
        HANDLE out = nullptr, in = nullptr;
        std::string wrapped;
        if (sm2) {
            ECCPUBLICKEYBLOB pub = EccPub(to.con, FALSE);
            // Room for a 16-byte cipher after the blob's fixed fields. CipherLen is then checked
            // to be exactly 16, the SM4 key's length.
            wrapped.assign(16 + 165, '\0');
            ASSERT_EQ(t.SKF_ECCExportSessionKey(from.con, SGD_SM4_ECB, &pub,
                                                reinterpret_cast<ECCCIPHERBLOB*>(B(wrapped)), &out),
                      SAR_OK);
            EXPECT_EQ(reinterpret_cast<ECCCIPHERBLOB*>(B(wrapped))->CipherLen, 16u);
        } else {
            RSAPUBLICKEYBLOB pub;
            ULONG len = sizeof pub;
            ASSERT_EQ(t.SKF_ExportPublicKey(to.con, FALSE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
            len = 0;
            // A null output asks only the length, and must not create a session key handle.
            ASSERT_EQ(t.SKF_RSAExportSessionKey(from.con, SGD_SM4_ECB, &pub, nullptr, &len, &out), SAR_OK);
            EXPECT_EQ(out, nullptr) << "the length question makes no key";
            wrapped.assign(len, '\0');
            ASSERT_EQ(t.SKF_RSAExportSessionKey(from.con, SGD_SM4_ECB, &pub, B(wrapped), &len, &out), SAR_OK);
        }
        ASSERT_EQ(
            t.SKF_ImportSessionKey(to.con, SGD_SM4_ECB, B(wrapped), static_cast<ULONG>(wrapped.size()), &in),
            SAR_OK);
        BLOCKCIPHERPARAM p = Param("", 0);
        // The sender's handle encrypts and the receiver's imported handle decrypts, so both hold
        // one key.
        EXPECT_EQ(Crypt(in, false, p, Crypt(out, true, p, plain, false), false), plain);
        // Not the key of the sender's own container.
        HANDLE wrong = nullptr;
        // The blob is wrapped to the other container's encryption key, so the sender's own
        // container cannot unwrap it.
        EXPECT_NE(t.SKF_ImportSessionKey(from.con, SGD_SM4_ECB, B(wrapped),
                                         static_cast<ULONG>(wrapped.size()), &wrong),
                  SAR_OK);
    }
    // No session key handle is closed explicitly; closing each Opened must release them.
    EXPECT_EQ(t.SKFTOKEN_OpenHandleCount(), 0u) << "closing the devices closed their session keys";
}

TEST(SkfTokenSession, KeyAgreementGivesBothSidesOneKey)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened sponsor("LockfernKey-A", "LockfernApp", "SM2-A"),
        responder("LockfernKey-B", "LockfernApp", "SM2-B");
    ASSERT_EQ(sponsor.rc, SAR_OK);
    ASSERT_EQ(responder.rc, SAR_OK);
    std::string idA = "sponsor@lockfern", idB = "responder@lockfern";
    ECCPUBLICKEYBLOB tempA, tempB, pubA = EccPub(sponsor.con, FALSE), pubB = EccPub(responder.con, FALSE);
    HANDLE agreement = nullptr, keyB = nullptr, keyA = nullptr, keyWrongId = nullptr;
    // The sponsor makes its temporary key and an agreement handle. The responder uses that
    // temporary key and both IDs to return its own temporary key and its key. The sponsor then
    // finishes with the responder's keys.
    ASSERT_EQ(t.SKF_GenerateAgreementDataWithECC(sponsor.con, SGD_SM4_ECB, &tempA, B(idA),
                                                 static_cast<ULONG>(idA.size()), &agreement),
              SAR_OK);
    ASSERT_EQ(t.SKF_GenerateAgreementDataAndKeyWithECC(responder.con, SGD_SM4_ECB, &pubA, &tempA, &tempB,
                                                       B(idB), static_cast<ULONG>(idB.size()), B(idA),
                                                       static_cast<ULONG>(idA.size()), &keyB),
              SAR_OK);
    ASSERT_EQ(
        t.SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, B(idB), static_cast<ULONG>(idB.size()), &keyA),
        SAR_OK);
    // The responder's ID is swapped for the sponsor's, so this key must differ.
    ASSERT_EQ(t.SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, B(idA), static_cast<ULONG>(idA.size()),
                                       &keyWrongId),
              SAR_OK);
    const std::string plain = Random(32);
    BLOCKCIPHERPARAM p = Param("", 0);
    std::string sealed = Crypt(keyA, true, p, plain, false);
    EXPECT_EQ(Crypt(keyB, false, p, sealed, false), plain);
    // Decrypting with the key from the wrong ID must not return the plaintext.
    EXPECT_NE(Crypt(keyWrongId, false, p, sealed, false), plain);
    EXPECT_EQ(t.SKF_CloseHandle(agreement), SAR_OK);
}

// The container keys' own encryption, both ways against OpenSSL.
TEST(SkfTokenSession, AsymmetricOperationsMatchOpenssl)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    const std::string plain = "sealed for the token";
    {
        Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
        PKey mine = NewKey("SM2");
        ECCPUBLICKEYBLOB pub;
        memset(&pub, 0, sizeof pub);
        pub.BitLen = 256;
        std::string point = Sm2Point(mine.get());
        // Coordinates go right-aligned in the 64-byte fields, with the prefix byte of the point
        // skipped.
        memcpy(pub.XCoordinate + 32, point.data() + 1, 32);
        memcpy(pub.YCoordinate + 32, point.data() + 33, 32);
        // Room for the ciphertext, as long as the plaintext, after the cipher blob's fixed fields.
        std::string area(plain.size() + 165, '\0');
        ECCCIPHERBLOB* c = reinterpret_cast<ECCCIPHERBLOB*>(B(area));
        ASSERT_EQ(t.SKF_ExtECCEncrypt(o.dev, &pub, reinterpret_cast<BYTE*>(const_cast<char*>(plain.data())),
                                      static_cast<ULONG>(plain.size()), c),
                  SAR_OK);
        // The 32-byte values are read back from the right halves, as written, for OpenSSL to
        // decrypt with mine.
        Sm2Parts parts{S(c->XCoordinate + 32, 32), S(c->YCoordinate + 32, 32), S(c->HASH, 32),
                       S(c->Cipher, c->CipherLen)};
        std::string back;
        ASSERT_TRUE(Sm2Decrypt(mine.get(), parts, back));
        EXPECT_EQ(back, plain);
        ULONG len = 0;
        // The cipher was made for mine, not for the container's encryption key, so unwrapping
        // fails even on the length query.
        EXPECT_EQ(t.SKF_ECCDecrypt(o.con, c, nullptr, &len), SAR_DECRYPTPADERR)
            << "not encrypted to this container";
    }
    {
        Opened o("LockfernKey-A", "LockfernApp", "RSA-A");
        PKey encCert = CertKey(ExportCert(o.con, false));
        // PKCS#1 v1.5 made by OpenSSL gives its message back.
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, encCert.get(), nullptr);
        std::string sealed(256, '\0');
        size_t n = sealed.size();
        ASSERT_TRUE(
            EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(B(sealed)), &n,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1);
        EVP_PKEY_CTX_free(c);
        ULONG len = 0;
        // A 256-byte ciphertext: the first call, with a null output, gives the plaintext length.
        ASSERT_EQ(t.SKF_RSADecrypt(o.con, B(sealed), 256, nullptr, &len), SAR_OK);
        std::string back(len, '\0');
        ASSERT_EQ(t.SKF_RSADecrypt(o.con, B(sealed), 256, B(back), &len), SAR_OK);
        EXPECT_EQ(back.substr(0, len), plain);
        // The bare public operation on the encryption key, then the private
        // one: a block without padding comes back whole, left-padded.
        RSAPUBLICKEYBLOB pub;
        len = sizeof pub;
        ASSERT_EQ(t.SKF_ExportPublicKey(o.con, FALSE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
        // The raw public operation on a 20-byte input yields a full 256-byte block. The private
        // operation then returns the input whole, with 236 leading zeros and no padding removed.
        std::string in = plain, raw(256, '\0');
        len = 256;
        ASSERT_EQ(
            t.SKF_ExtRSAPubKeyOperation(o.dev, &pub, B(in), static_cast<ULONG>(in.size()), B(raw), &len),
            SAR_OK);
        ASSERT_EQ(len, 256u);
        std::string whole(256, '\0');
        len = 256;
        ASSERT_EQ(t.SKF_RSADecrypt(o.con, B(raw), 256, B(whole), &len), SAR_OK);
        EXPECT_EQ(whole.substr(0, len), std::string(256 - plain.size(), '\0') + plain);
    }
}
