// The software SKF token's signatures and digests, each judged by OpenSSL
// against the container's certificate.
#include "../devices/skftoken/skftoken_testkit.h"

#include <gtest/gtest.h>

using namespace skftoken_test;

namespace {

const std::string kMsg = "The quick brown fox jumps over the lazy dog";

std::string DeviceDigest(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, const std::string& msg)
{
    SkfCalls& t = Token();
    HANDLE h = nullptr;
    // When a public key is given, the key and the 16-byte signer identity go to SKF_DigestInit, so
    // the digest covers them as well as the message; with no key, both the identity pointer and
    // its length are zero.
    BYTE* id = pub != nullptr ? reinterpret_cast<BYTE*>(const_cast<char*>(kSm2Id.data())) : nullptr;
    // Failures come back as sentinel strings instead of digests, so a caller's EXPECT_EQ against
    // an OpenSSL digest fails and prints which step broke.
    if (t.SKF_DigestInit(dev, alg, pub, id, pub != nullptr ? 16 : 0, &h) != SAR_OK)
        return "<init failed>";
    // The first SKF_Digest call passes no buffer and only asks for the length; the 64-byte buffer
    // holds every digest these tests request.
    ULONG len = 0;
    std::string out(64, '\0');
    EXPECT_EQ(t.SKF_Digest(h, reinterpret_cast<BYTE*>(const_cast<char*>(msg.data())),
                           static_cast<ULONG>(msg.size()), nullptr, &len),
              SAR_OK);
    // The reported length is saved so the real call can be checked to report the same length and
    // still succeed on the same handle.
    ULONG size = len;
    ULONG rc = t.SKF_Digest(h, reinterpret_cast<BYTE*>(const_cast<char*>(msg.data())),
                            static_cast<ULONG>(msg.size()), reinterpret_cast<BYTE*>(&out[0]), &len);
    EXPECT_EQ(len, size) << "the length question does not consume the hash";
    // The handle is closed on every path after a successful init, which keeps
    // SKFTOKEN_OpenHandleCount at zero for the tests that check it.
    t.SKF_CloseHandle(h);
    return rc == SAR_OK ? out.substr(0, len) : "<digest failed>";
}

std::string OpensslDigest(const char* name, const std::string& msg)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest is fetched by name from the default library context; n receives its length, for
    // example 32 for SM3 or SHA256 and 16 for MD5.
    EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(msg.data(), msg.size(), md, &n, m, nullptr);
    EVP_MD_free(m);
    return S(md, n);
}

// The sign flag chooses the signing pair (TRUE) or the encryption pair (FALSE); len is in/out and
// starts at the full blob size.
ECCPUBLICKEYBLOB SignKeyBlob(HCONTAINER con, bool sign = true)
{
    ECCPUBLICKEYBLOB b;
    ULONG len = sizeof b;
    EXPECT_EQ(Token().SKF_ExportPublicKey(con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&b), &len),
              SAR_OK);
    return b;
}

// Each of r and s is a 64-byte field holding a 32-byte value: left alignment leaves the trailing
// 32 bytes zero and right alignment the leading 32, so this checks the half that must be padding.
bool HalfZero(const BYTE* field, bool left)
{
    static const BYTE zero[32] = {0};
    return memcmp(left ? field + 32 : field, zero, 32) == 0;
}

}  // namespace

// Every way the token makes an SM2 signature, in both alignments of r and s:
// OpenSSL's SM2 (SM3, signer identity 1234567812345678) accepts it for the
// message against the container's certificate and refuses it for another
// message; the token's own verification agrees.
TEST(SkfTokenSign, Sm2SignaturesVerifyWithOpenssl)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    PKey signCert = CertKey(ExportCert(o.con, true)), encCert = CertKey(ExportCert(o.con, false));
    ASSERT_TRUE(signCert && encCert);
    BYTE* msg = reinterpret_cast<BYTE*>(const_cast<char*>(kMsg.data()));
    ULONG msgLen = static_cast<ULONG>(kMsg.size());

    enum Way { SignData, SignDigest, Sm2SignDataEx, EccSignDataEx, SignHash, SignHashEnc };
    struct Row {
        Way way;
        const char* name;
    } rows[] = {
        {SignData, "ECCSignData over the message"}, {SignDigest, "ECCSignData over the device's SM3 digest"},
        {Sm2SignDataEx, "SM2SignDataEx"},           {EccSignDataEx, "ECCSignDataEx"},
        {SignHash, "ECCSignHash, signing key"},     {SignHashEnc, "ECCSignHash, encryption key"}};
    for (bool left : {false, true}) {
        ScopedEnv align("SKFTOKEN_SIG_ALIGN", left ? "left" : "right");
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (left ? ", left-aligned" : ", right-aligned"));
            ECCSIGNATUREBLOB sig;
            // Filling with 0xEE means padding the token never wrote cannot pass HalfZero by
            // accident.
            memset(&sig, 0xEE, sizeof sig);
            ULONG rc = SAR_FAIL;
            bool enc = r.way == SignHashEnc;
            ECCPUBLICKEYBLOB pub = SignKeyBlob(o.con, !enc);
            if (r.way == SignData) {
                rc = t.SKF_ECCSignData(o.con, msg, msgLen, &sig);
            } else if (r.way == SignDigest) {
                std::string e = DeviceDigest(o.dev, SGD_SM3, &pub, kMsg);
                ASSERT_EQ(e.size(), 32u);
                rc = t.SKF_ECCSignData(o.con, reinterpret_cast<BYTE*>(&e[0]), 32, &sig);
            } else if (r.way == Sm2SignDataEx) {
                rc = t.SKF_SM2SignDataEx(o.con, msg, msgLen, &sig);
            } else if (r.way == EccSignDataEx) {
                rc = t.SKF_ECCSignDataEx(o.con, msg, msgLen, &sig);
            } else {
                HANDLE h = nullptr;
                ASSERT_EQ(t.SKF_DigestInit(o.dev, SGD_SM3, &pub,
                                           reinterpret_cast<BYTE*>(const_cast<char*>(kSm2Id.data())), 16, &h),
                          SAR_OK);
                ULONG len = 32;
                BYTE e[32];
                // The digest bytes in e are not used; the call is there so the handle holds a
                // finished hash before SKF_ECCSignHash takes the handle in place of data.
                ASSERT_EQ(t.SKF_Digest(h, msg, msgLen, e, &len), SAR_OK);
                rc = t.SKF_ECCSignHash(o.con, enc ? FALSE : TRUE, h, &sig);
                t.SKF_CloseHandle(h);
            }
            ASSERT_EQ(rc, SAR_OK);
            EXPECT_TRUE(HalfZero(sig.r, left) && HalfZero(sig.s, left));
            std::string der = Sm2Der(sig);
            EVP_PKEY* key = enc ? encCert.get() : signCert.get();
            EXPECT_TRUE(Sm2Verifies(key, kMsg, der));
            // Appending one byte to the message must make the same DER signature fail, which rules
            // out a verifier that accepts anything.
            EXPECT_FALSE(Sm2Verifies(key, kMsg + ".", der));
            EXPECT_EQ(t.SKF_ECCVerify(o.dev, &pub, msg, msgLen, &sig), SAR_OK);
            // Dropping the last byte (43 to 42) must give SAR_HASHNOTEQUALERR, not a generic
            // failure.
            EXPECT_EQ(t.SKF_ECCVerify(o.dev, &pub, msg, msgLen - 1, &sig), SAR_HASHNOTEQUALERR);
        }
    }
    // Every handle opened across the 12 signing rounds, two alignments by six ways, must be closed
    // by now.
    EXPECT_EQ(t.SKFTOKEN_OpenHandleCount(), 0u);
}

TEST(SkfTokenSign, ShortValueSwitchGivesALeadingZeroByte)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "SM2-A");
    ASSERT_EQ(o.rc, SAR_OK);
    PKey key = CertKey(ExportCert(o.con, true));
    for (const char* which : {"r", "s"}) {
        // The switch is set once for r and once for s, and each setting is undone when env goes
        // out of scope.
        ScopedEnv env("SKFTOKEN_SIG_SHORT", which);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(t.SKF_ECCSignData(o.con, reinterpret_cast<BYTE*>(const_cast<char*>(kMsg.data())),
                                    static_cast<ULONG>(kMsg.size()), &sig),
                  SAR_OK);
        const BYTE* field = which[0] == 'r' ? sig.r : sig.s;
        // field[32] is the first byte of the value's right-aligned half; it must be zero, and the
        // DER built from it must still verify.
        EXPECT_EQ(field[32], 0) << which;
        EXPECT_TRUE(Sm2Verifies(key.get(), kMsg, Sm2Der(sig))) << which;
    }
}

TEST(SkfTokenSign, DeviceDigestsMatchOpenssl)
{
    ScopedStore store("standard");
    // An empty container name opens only the device and its application, which is all that digests
    // need.
    Opened o("LockfernKey-A", "LockfernApp", "");
    ASSERT_EQ(o.rc, SAR_OK);
    struct Row {
        ULONG alg;
        const char* name;
    } rows[] = {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA1"}, {SGD_MD5, "MD5"}, {SGD_SHA256, "SHA256"}};
    for (const Row& r : rows)
        for (const std::string& msg : {kMsg, std::string()})
            EXPECT_EQ(DeviceDigest(o.dev, r.alg, nullptr, msg), OpensslDigest(r.name, msg)) << r.name;
    HANDLE h = nullptr;
    // An algorithm identifier outside the four above is refused at init, and no handle is
    // expected.
    EXPECT_EQ(Token().SKF_DigestInit(o.dev, 0x80, nullptr, nullptr, 0, &h), SAR_NOTSUPPORTYETERR);
}

// RSA: PKCS#1 v1.5 over what the caller hands over (SKF_RSASignData), over
// the device's digest (SKF_RSASignHash) and over a digest the device makes
// of the message (SKF_RSASignDataEx), each verified by OpenSSL.
TEST(SkfTokenSign, RsaSignaturesVerifyWithOpenssl)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened o("LockfernKey-A", "LockfernApp", "RSA-A");
    ASSERT_EQ(o.rc, SAR_OK);
    PKey key = CertKey(ExportCert(o.con, true)), encKey = CertKey(ExportCert(o.con, false));
    BYTE* msg = reinterpret_cast<BYTE*>(const_cast<char*>(kMsg.data()));
    ULONG msgLen = static_cast<ULONG>(kMsg.size());
    // Each RSA call is made twice: first with a null buffer to learn the length, which must be 256
    // (one 2048-bit modulus), and then to sign into a buffer of that size.
    auto twoCall = [](const std::function<ULONG(BYTE*, ULONG*)>& f) {
        ULONG len = 0;
        EXPECT_EQ(f(nullptr, &len), SAR_OK);
        EXPECT_EQ(len, 256u);
        std::string sig(len, '\0');
        EXPECT_EQ(f(reinterpret_cast<BYTE*>(&sig[0]), &len), SAR_OK);
        sig.resize(len);
        return sig;
    };

    // DigestInfo prefixes as the service prepends them.
    std::string sha256Info =
        std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
        OpensslDigest("SHA256", kMsg);
    std::string sig = twoCall([&](BYTE* b, ULONG* l) {
        return t.SKF_RSASignData(o.con, reinterpret_cast<BYTE*>(&sha256Info[0]),
                                 static_cast<ULONG>(sha256Info.size()), b, l);
    });
    EXPECT_TRUE(RsaVerifies(key.get(), "SHA256", kMsg, sig));
    RSAPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(t.SKF_ExportPublicKey(o.con, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    EXPECT_EQ(t.SKF_RSAVerify(o.dev, &pub, reinterpret_cast<BYTE*>(&sha256Info[0]),
                              static_cast<ULONG>(sha256Info.size()), reinterpret_cast<BYTE*>(&sig[0]),
                              static_cast<ULONG>(sig.size())),
              SAR_OK);
    // Flipping one bit of the signature must make the token's own verification report a hash
    // mismatch.
    sig[10] ^= 1;
    EXPECT_EQ(t.SKF_RSAVerify(o.dev, &pub, reinterpret_cast<BYTE*>(&sha256Info[0]),
                              static_cast<ULONG>(sha256Info.size()), reinterpret_cast<BYTE*>(&sig[0]),
                              static_cast<ULONG>(sig.size())),
              SAR_HASHNOTEQUALERR);
    // PKCS#1 v1.5 padding needs at least 11 bytes, so a 256-byte modulus carries at most 245
    // bytes; 246 must be refused with SAR_INDATALENERR.
    std::string tooLong(246, 'x');
    len = 256;
    std::string out(256, '\0');
    EXPECT_EQ(t.SKF_RSASignData(o.con, reinterpret_cast<BYTE*>(&tooLong[0]), 246,
                                reinterpret_cast<BYTE*>(&out[0]), &len),
              SAR_INDATALENERR);

    struct Row {
        ULONG alg;
        const char* md;
    } rows[] = {{SGD_SHA1, "SHA1"}, {SGD_MD5, "MD5"}, {SGD_SHA256, "SHA256"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.md);
        sig =
            twoCall([&](BYTE* b, ULONG* l) { return t.SKF_RSASignDataEx(o.con, r.alg, msg, msgLen, b, l); });
        EXPECT_TRUE(RsaVerifies(key.get(), r.md, kMsg, sig));
        EXPECT_FALSE(RsaVerifies(key.get(), r.md, kMsg + ".", sig));
        for (bool sign : {true, false}) {
            HANDLE h = nullptr;
            ASSERT_EQ(t.SKF_DigestInit(o.dev, r.alg, nullptr, nullptr, 0, &h), SAR_OK);
            // 64 bytes covers the longest digest here (SHA256, 32 bytes); dl is in/out and starts
            // at the buffer size.
            BYTE d[64];
            ULONG dl = sizeof d;
            ASSERT_EQ(t.SKF_Digest(h, msg, msgLen, d, &dl), SAR_OK);
            sig = twoCall(
                [&](BYTE* b, ULONG* l) { return t.SKF_RSASignHash(o.con, sign ? TRUE : FALSE, h, b, l); });
            // A signature made with the encryption pair (sign false) must verify under the
            // encryption certificate's key.
            EXPECT_TRUE(RsaVerifies(sign ? key.get() : encKey.get(), r.md, kMsg, sig)) << sign;
            t.SKF_CloseHandle(h);
        }
    }
    EXPECT_EQ(t.SKFTOKEN_OpenHandleCount(), 0u);
}
