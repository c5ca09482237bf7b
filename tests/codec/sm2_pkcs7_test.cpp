// SM2 signed messages around a signature made by the SM library, and their
// verification.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // the SM library's keys are EC_KEYs
#endif

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <climits>
#include <functional>

#include "PKCS7Message.h"
#include "der_walk.h"
#include "fp7.h"
#include "pki_fixtures.h"
#include "sm2_p7.h"
#include "sm2_pmeth.h"

namespace {

struct Sm2P7Free {
    void operator()(SM2_P7* p) const { SM2_P7_free(p); }
};
using Sm2P7Ptr = std::unique_ptr<SM2_P7, Sm2P7Free>;

// Holds whatever d2i_SM2_P7 returns; Verify and the tests treat an empty pointer as a message that
// did not parse.
Sm2P7Ptr Parse(const std::string& der)
{
    const unsigned char* p = pki::Bytes(der);
    return Sm2P7Ptr(d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

std::string Encode(SM2_P7* p7)
{
    // Two passes: with a null output the call gives the length, then it writes into the sized
    // string. A length of zero or below yields the empty string, which
    // AnySignerThatVerifiesIsEnough checks for.
    int n = i2d_SM2_P7(p7, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_SM2_P7(p7, &p);
    return out;
}

// Raw r || s signature by the SM library's SM2 key over the numbers of a
// key file made by OpenSSL.
std::string Sm2Sign(const std::string& keyFile, const std::string& msg)
{
    pki::Pkey k = pki::LoadKey(keyFile);
    BIGNUM* d = nullptr;
    // The private scalar and public point come from the OpenSSL key file, so the SM library's
    // EC_KEY holds the same pair as the fixture certificates.
    EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    unsigned char pt[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
    // The point is 65 bytes, 04 then X and Y of 32 bytes each, so X starts at offset 1 and Y at
    // offset 33.
    BIGNUM* x = BN_bin2bn(pt + 1, 32, nullptr);
    BIGNUM* y = BN_bin2bn(pt + 33, 32, nullptr);
    EVP_PKEY* ours = EVP_PKEY_SM2_init(EC_KEY_from_BN(x, y, d));
    BN_free(x);
    BN_free(y);
    BN_clear_free(d);

    // Room for 64 bytes, r and s of 32 each. A failure to set up the context or to sign gives the
    // empty string, which SetUp's size checks catch.
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 ||
        EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len, pki::Bytes(msg), msg.size()) != 1)
        sig.clear();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(ours);
    return sig;
}

// A message that does not parse counts as not verified. data may be null, which the attached and
// detached cases use to mean that no data is given.
bool Verify(const std::string& der, const char* data, int len)
{
    Sm2P7Ptr p7 = Parse(der);
    if (!p7)
        return false;
    // The verifier takes a non-const char pointer, hence the cast; the tests pass only literals
    // and string contents.
    return SM2P7Verify(p7.get(), const_cast<char*>(data), len);
}

bool Verify(const std::string& der, const std::string& data)
{
    return Verify(der, data.c_str(), static_cast<int>(data.size()));
}

// DER of the SM object ids and of an AlgorithmIdentifier with NULL parameters.
const std::string kSm2 = std::string("\x06\x08\x2A\x81\x1C\xCF\x55\x01\x82\x2D", 10);
const std::string kSm3 = std::string("\x06\x08\x2A\x81\x1C\xCF\x55\x01\x83\x11", 10);
const std::string kSm2P7Data = std::string("\x06\x0A\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02\x01", 12);
const std::string kSm2P7Signed = std::string("\x06\x0A\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02\x02", 12);
std::string NullAlg(const std::string& oid)
{
    // SEQUENCE tag, then a one-byte length covering the OID plus the two NULL bytes, then the OID
    // and NULL. A 10-byte OID gives 30 0C and 14 bytes in all; the short length form only fits
    // OIDs under 126 bytes.
    return std::string("\x30") + static_cast<char>(oid.size() + 2) + oid + std::string("\x05\x00", 2);
}

// The message with its SignedData's encapsulated contentInfo replaced.
std::string WithContentInfo(const std::string& msg, const std::string& contentInfo)
{
    // DER definite length: short form below 0x80, otherwise big-endian length bytes after 0x80
    // plus their count. For example, 300 bytes gives 82 01 2C.
    auto wrap = [](unsigned char tag, const std::string& body) {
        std::string len;
        size_t n = body.size();
        if (n < 0x80) {
            len = std::string(1, static_cast<char>(n));
        } else {
            for (; n > 0; n >>= 8)
                len.insert(len.begin(), static_cast<char>(n & 0xFF));
            len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
        }
        return std::string(1, static_cast<char>(tag)) + len + body;
    };
    // ci[0] is the outer contentType. The [0] and SEQUENCE around the SignedData are rebuilt
    // rather than copied, so their lengths follow the new fields.
    std::vector<der::Tlv> ci = der::Children(msg, der::Top(msg));
    std::vector<der::Tlv> f = der::SignedDataFields(msg);
    std::string fields;
    for (size_t i = 0; i < f.size(); ++i)
        fields += i == 2 ? contentInfo : der::Bytes(msg, f[i]);
    return wrap(0x30, der::Bytes(msg, ci[0]) + wrap(0xA0, wrap(0x30, fields)));
}

class Sm2Message : public ::testing::Test {
protected:
    // Runs once, before any test of the suite parses or verifies an SM2 message.
    static void SetUpTestSuite() { initsm2internalnid(); }
    void SetUp() override
    {
        certA = pki::ReadFixture("sm2_a.der");
        certB = pki::ReadFixture("sm2_b.der");
        sigA = Sm2Sign("sm2_a.key", content);
        sigB = Sm2Sign("sm2_b.key", content);
        // An ASSERT in SetUp stops the test when a signature is not the raw 64 bytes, so no later
        // check runs on an empty signature.
        ASSERT_EQ(sigA.size(), 64u);
        ASSERT_EQ(sigB.size(), 64u);
    }
    // 27 bytes, short enough that every length around it in the attached form takes one byte.
    const std::string content = "text the page asked to sign";
    std::string certA, certB, sigA, sigB;
};

}  // namespace

TEST_F(Sm2Message, Layout)
{
    for (bool attached : {true, false}) {
        // Empty content makes the detached form. 959 is an arbitrary last argument, which
        // LastArgumentIsIgnoredAndSignatureBytesAreKept shows has no effect.
        std::string msg = MakeSM2P7Signed(attached ? content : "", certA, sigA, 959);
        ASSERT_TRUE(der::Strict(msg)) << attached;
        std::vector<der::Tlv> ci = der::Children(msg, der::Top(msg));
        ASSERT_EQ(ci.size(), 2u);
        EXPECT_EQ(der::Bytes(msg, ci[0]), kSm2P7Signed);

        std::vector<der::Tlv> f = der::SignedDataFields(msg);
        ASSERT_EQ(f.size(), 5u);  // version, digests, contentInfo, [0] certificates, signerInfos
        EXPECT_EQ(der::Bytes(msg, f[0]), std::string("\x02\x01\x01", 3));
        // The digest set holds one 14-byte AlgorithmIdentifier, hence the SET length 0E.
        EXPECT_EQ(der::Bytes(msg, f[1]), "\x31\x0E" + NullAlg(kSm3));
        if (attached) {
            // Worked numbers for 27 bytes of content: 04 1B makes the OCTET STRING 29 bytes, A0 1D
            // makes the explicit [0] 31 bytes, and with the 12-byte type the SEQUENCE body is 43
            // bytes, giving 30 2B.
            std::string octets = std::string("\x04") + static_cast<char>(content.size()) + content;
            std::string explicit0 = std::string("\xA0") + static_cast<char>(octets.size()) + octets;
            std::string body = kSm2P7Data + explicit0;
            EXPECT_EQ(der::Bytes(msg, f[2]), std::string("\x30") + static_cast<char>(body.size()) + body);
        } else {
            EXPECT_EQ(der::Bytes(msg, f[2]), std::string("\x30\x00", 2));
        }
        // Certificates sit under the implicit [0] and must hold certA exactly as read.
        ASSERT_EQ(f[3].tag, 0xA0);
        std::vector<der::Tlv> certs = der::Children(msg, f[3]);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(der::Bytes(msg, certs[0]), certA);

        std::vector<der::Tlv> infos = der::Children(msg, f[4]);
        ASSERT_EQ(infos.size(), 1u);
        // Children are version, issuer and serial, digest algorithm, signature algorithm and
        // signature; index 1 is checked against certA below.
        std::vector<der::Tlv> si = der::Children(msg, infos[0]);
        ASSERT_EQ(si.size(), 5u);  // no attributes of either kind
        EXPECT_EQ(der::Bytes(msg, si[0]), std::string("\x02\x01\x01", 3));
        EXPECT_EQ(der::Bytes(msg, si[2]), NullAlg(kSm3));
        EXPECT_EQ(der::Bytes(msg, si[3]), NullAlg(kSm2));
        // 04 40 is an OCTET STRING of 64 bytes, so the raw r || s is stored unchanged.
        EXPECT_EQ(der::Bytes(msg, si[4]), std::string("\x04\x40", 2) + sigA);

        if (!attached)
            continue;  // see DetachedDiffersOnlyInTheContentInfo
        pki::X509Ptr x = pki::ParseCert(certA);
        Sm2P7Ptr p7 = Parse(msg);
        ASSERT_TRUE(p7);
        // Re-encoding the parsed message gives identical bytes, so parsing loses no field.
        EXPECT_EQ(Encode(p7.get()), msg);
        SM2_SIGNER_INFO* info = sk_SM2_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
        // The signer is identified by certA's issuer name and serial number.
        EXPECT_EQ(X509_NAME_cmp(info->issuer_and_serial->issuer, X509_get_issuer_name(x.get())), 0);
        EXPECT_EQ(ASN1_INTEGER_cmp(info->issuer_and_serial->serial, X509_get_serialNumber(x.get())), 0);
    }
}

TEST_F(Sm2Message, LastArgumentIsIgnoredAndSignatureBytesAreKept)
{
    // Checked for both attached and detached content.
    for (const std::string& c : {content, std::string()}) {
        std::string a = MakeSM2P7Signed(c, certA, sigA, 959);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(MakeSM2P7Signed(c, certA, sigA, 64), a);
        EXPECT_EQ(MakeSM2P7Signed(c, certA, sigA, 0), a);
    }
    // whatever the device returned is stored, a DER signature too
    std::string odd = "\x30\x45 not raw";
    std::string msg = MakeSM2P7Signed(content, certA, odd, 959);
    Sm2P7Ptr p7 = Parse(msg);
    ASSERT_TRUE(p7);
    ASN1_OCTET_STRING* enc = sk_SM2_SIGNER_INFO_value(p7->d.sign->signer_info, 0)->enc_digest;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(enc->data), static_cast<size_t>(enc->length)), odd);
    // The odd bytes are kept as given but are no valid signature, so verification fails.
    EXPECT_FALSE(Verify(msg, content));

    // An empty or unparsable certificate makes the builder return the empty string.
    EXPECT_EQ(MakeSM2P7Signed(content, "", sigA, 959), "");
    EXPECT_EQ(MakeSM2P7Signed(content, "junk", sigA, 959), "");
}

TEST_F(Sm2Message, AttachedVerifiesItsOwnContentWhenNoDataIsGiven)
{
    std::string msg = MakeSM2P7Signed(content, certA, sigA, 959);
    struct Case {
        const char* what;
        const char* data;
        int len;
        bool ok;
    } cases[] = {
        {"the content", content.c_str(), static_cast<int>(content.size()), true},
        {"null data", nullptr, 0, true},
        {"first byte zero", "\0other", 6, true},
        {"empty text", "", 0, true},
        {"other data", "other", 5, false},
        {"content cut short", content.c_str(), static_cast<int>(content.size()) - 1, false},
    };
    // Data that is null, of length zero, or starting with a zero byte leaves the embedded content
    // to be checked, so these cases pass. Any other data must equal the content, and one byte
    // short fails.
    for (const Case& c : cases)
        EXPECT_EQ(Verify(msg, c.data, c.len), c.ok) << c.what;
}

// The detached form carries the bare 30 00 where the attached one carries
// its content; everything else is the same.
TEST_F(Sm2Message, DetachedDiffersOnlyInTheContentInfo)
{
    std::string attached = MakeSM2P7Signed(content, certA, sigA, 959);
    std::string detached = MakeSM2P7Signed("", certA, sigA, 959);
    ASSERT_TRUE(der::Strict(detached));
    // Replacing the attached contentInfo with 30 00 must reproduce the detached bytes exactly.
    EXPECT_EQ(WithContentInfo(attached, std::string("\x30\x00", 2)), detached);
}

// The detached message as made is read back as it stands: its inner content
// has neither type nor content and is written again as 30 00.
TEST_F(Sm2Message, DetachedReadsBackUnchanged)
{
    std::string msg = MakeSM2P7Signed("", certA, sigA, 959);
    Sm2P7Ptr p7 = Parse(msg);
    ASSERT_TRUE(p7);
    // The outer type maps through translateinternalnid to the signed id. The inner content exists
    // as an object, with both its type and its body null.
    EXPECT_EQ(translateinternalnid(OBJ_obj2nid(p7->type)), SM_ID_SM2P7SIGNED);
    SM2_P7* inner = p7->d.sign->contents;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->type, nullptr);
    EXPECT_EQ(inner->d.ptr, nullptr);
    // The GET control reports this parsed form as detached.
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    EXPECT_EQ(Encode(p7.get()), msg);
}

TEST_F(Sm2Message, DetachedVerifiesTheDataGiven)
{
    // The message as made, and the same with an inner content that names the
    // data type without content, as other signers write it.
    for (bool typeOnly : {false, true}) {
        SCOPED_TRACE(typeOnly ? "inner content: type only" : "inner content: 30 00");
        auto form = [&](const std::string& msg) {
            // The type-only inner content is 30 0C followed by the 12-byte data OID, 14 bytes in
            // all.
            std::string ci = std::string("\x30") + static_cast<char>(kSm2P7Data.size()) + kSm2P7Data;
            return typeOnly ? WithContentInfo(msg, ci) : msg;
        };
        std::string msg = form(MakeSM2P7Signed("", certA, sigA, 959));
        // Both forms must parse before their verification results mean anything.
        ASSERT_TRUE(Parse(msg));
        const std::string more = content + "!";
        struct Case {
            const char* what;
            const char* data;
            int len;
            bool ok;
        } cases[] = {
            {"the content", content.c_str(), static_cast<int>(content.size()), true},
            {"other data", "other", 5, false},
            {"content and more", more.c_str(), static_cast<int>(more.size()), false},
            {"null data: nothing to verify", nullptr, 0, false},
            {"empty text", "", 0, false},
        };
        // Only the exact content verifies. Null and empty data fail, since a detached message has
        // no content of its own to fall back on.
        for (const Case& c : cases)
            EXPECT_EQ(Verify(msg, c.data, c.len), c.ok) << c.what;

        // another key's certificate does not verify
        EXPECT_FALSE(Verify(form(MakeSM2P7Signed("", certB, sigA, 959)), content));
        // certB with B's own signature verifies, so the result follows the certificate and
        // signature pair.
        EXPECT_TRUE(Verify(form(MakeSM2P7Signed("", certB, sigB, 959)), content));
    }

    // the same made by detaching an attached message in memory
    Sm2P7Ptr p7 = Parse(MakeSM2P7Signed(content, certA, sigA, 959));
    // Detaching in memory must behave like the built detached form: the given content verifies and
    // null data does not.
    ASSERT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1);
    EXPECT_TRUE(SM2P7Verify(p7.get(), const_cast<char*>(content.c_str()), static_cast<int>(content.size())));
    EXPECT_FALSE(SM2P7Verify(p7.get(), nullptr, 0));
}

TEST_F(Sm2Message, AnySignerThatVerifiesIsEnough)
{
    // signer infos of a message by A and one by B, with B's certificate
    // present or not, put together in the order a case asks for
    auto signerOf = [&](const std::string& sig, const std::string& cert) {
        std::string msg = MakeSM2P7Signed(content, cert, sig, 959);
        Sm2P7Ptr p7 = Parse(msg);
        SM2_SIGNER_INFO* si = sk_SM2_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
        unsigned char* der = nullptr;
        // A DER round trip gives a copy that outlives p7, which is freed when the lambda returns;
        // the copy is then pushed onto another message's signer stack.
        int n = i2d_SM2_SIGNER_INFO(si, &der);
        const unsigned char* p = der;
        SM2_SIGNER_INFO* copy = d2i_SM2_SIGNER_INFO(nullptr, &p, n);
        OPENSSL_free(der);
        return copy;
    };
    std::string bad = sigA;
    // Flipping one bit of byte 10 spoils the signature while keeping it 64 bytes.
    bad[10] ^= 0x40;
    struct Signer {
        std::string sig;
        bool fromB;
    };
    struct Case {
        const char* what;
        std::vector<Signer> signers;
        bool withCertB;
        bool ok;
    } cases[] = {
        {"only the second verifies", {{bad, false}, {sigB, true}}, true, true},
        {"only the first verifies", {{sigA, false}, {bad, false}}, true, true},
        {"none verifies", {{bad, false}, {sigA, true}}, true, false},
        {"signer without its certificate", {{sigB, true}, {bad, false}}, false, false},
        {"three, the last verifies", {{bad, false}, {bad, true}, {sigA, false}}, true, true},
    };
    for (const Case& c : cases) {
        // The base message carries only certA. Its signer infos are freed and replaced by an empty
        // stack, which then receives the case's signers in order.
        Sm2P7Ptr p7 = Parse(MakeSM2P7Signed(content, certA, sigA, 959));
        sk_SM2_SIGNER_INFO_pop_free(p7->d.sign->signer_info, SM2_SIGNER_INFO_free);
        p7->d.sign->signer_info = sk_SM2_SIGNER_INFO_new_null();
        for (const Signer& s : c.signers)
            sk_SM2_SIGNER_INFO_push(p7->d.sign->signer_info, signerOf(s.sig, s.fromB ? certB : certA));
        if (c.withCertB) {
            pki::X509Ptr b = pki::ParseCert(certB);
            SM2_P7_add_certificate(p7.get(), b.get());
        }
        std::string msg = Encode(p7.get());
        ASSERT_FALSE(msg.empty()) << c.what;
        // The message is attached, so null data and the content itself must give the same result.
        EXPECT_EQ(Verify(msg, nullptr, 0), c.ok) << c.what;
        EXPECT_EQ(Verify(msg, content), c.ok) << c.what;
    }
}

TEST_F(Sm2Message, RejectsWhatIsNoSignedMessage)
{
    // Null messages, messages of other types, a signed body with an empty or null signer stack,
    // and a null signed body are all rejected.
    EXPECT_FALSE(SM2P7Verify(nullptr, nullptr, 0));

    Sm2P7Ptr empty(SM2_P7_new());
    EXPECT_FALSE(SM2P7Verify(empty.get(), const_cast<char*>("x"), 1));

    Sm2P7Ptr data(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(data.get(), SM_ID_SM2P7DATA), 1);
    EXPECT_FALSE(SM2P7Verify(data.get(), nullptr, 0));

    Sm2P7Ptr enveloped(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(enveloped.get(), SM_ID_SM2P7ENVDATA), 1);
    EXPECT_FALSE(SM2P7Verify(enveloped.get(), nullptr, 0));

    Sm2P7Ptr noSigners = Parse(MakeSM2P7Signed(content, certA, sigA, 959));
    sk_SM2_SIGNER_INFO_pop_free(noSigners->d.sign->signer_info, SM2_SIGNER_INFO_free);
    noSigners->d.sign->signer_info = sk_SM2_SIGNER_INFO_new_null();
    EXPECT_FALSE(SM2P7Verify(noSigners.get(), nullptr, 0));
    // Null signer_info is a second case, distinct from an empty stack.
    sk_SM2_SIGNER_INFO_free(noSigners->d.sign->signer_info);
    noSigners->d.sign->signer_info = nullptr;
    EXPECT_FALSE(SM2P7Verify(noSigners.get(), nullptr, 0));

    Sm2P7Ptr noBody = Parse(MakeSM2P7Signed(content, certA, sigA, 959));
    SM2_SIGNED_free(noBody->d.sign);
    noBody->d.sign = nullptr;
    EXPECT_FALSE(SM2P7Verify(noBody.get(), nullptr, 0));

    // a PKCS#7 message of OpenSSL's kind is not an SM2 one
    std::string rsa = MakePKCS7Signed("abc", pki::ReadFixture("rsa_leaf.der"), "sig", NID_sha1);
    Sm2P7Ptr foreign = Parse(rsa);
    // If the SM2 parser rejects the RSA message outright, nothing is left to verify.
    if (foreign) {
        EXPECT_FALSE(SM2P7Verify(foreign.get(), nullptr, 0));
    }
}

namespace {

// OpenSSL's strings take int lengths. Content or a signature longer than
// that cannot go into a message, and a message built without it would
// claim what it does not hold: both builders give the empty result.
TEST(SignedMessageBuilders, RefuseLengthsOpensslCannotCarry)
{
    const std::string sm2Cert = pki::ReadFixture("sm2_a.der");
    const std::string rsaCert = pki::ReadFixture("rsa_leaf.der");
    // INT_MAX + 1 bytes, one more than an int length can state; this allocates over 2 GiB.
    const std::string huge(static_cast<size_t>(INT_MAX) + 1, 'h');
    const std::string sig(64, 's');
    using Builder = std::string (*)(const std::string&, const std::string&, const std::string&, int);
    struct {
        const char* what;
        Builder build;
        const std::string& cert;
        int nid;
    } builders[] = {
        {"SM2", MakeSM2P7Signed, sm2Cert, SM_ID_SM3},
        {"RSA", MakePKCS7Signed, rsaCert, NID_sha256},
    };
    for (const auto& b : builders) {
        // A normal build must succeed first, so a later empty result comes from the length alone.
        ASSERT_FALSE(b.build("abc", b.cert, sig, b.nid).empty()) << b.what;
        EXPECT_EQ(b.build(huge, b.cert, sig, b.nid), "") << b.what << ": content";
        EXPECT_EQ(b.build("abc", b.cert, huge, b.nid), "") << b.what << ": signature";
        // Empty content with a huge signature covers the detached form.
        EXPECT_EQ(b.build("", b.cert, huge, b.nid), "") << b.what << ": detached";
    }
}

}  // namespace
