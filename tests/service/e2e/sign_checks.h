#pragma once

// What a signing reply must hold for a given flags word, checked with
// OpenSSL: the signature form (attached or detached PKCS#7, raw), the digest
// the hash selector names, and the device text form of the TDR and FT
// variants, whose signature inside is checked as well.

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "e2e_support.h"

namespace e2e {

enum class Form { Attached, Detached, Raw };

// The form the signing flags select (any form value but 0x10 and 0x20
// signs attached).
inline Form FormOf(unsigned flags)
{
    switch (flags & 0xF0) {
    case 0x10:
        return Form::Detached;
    case 0x20:
        return Form::Raw;
    default:
        return Form::Attached;
    }
}

// Whether an SKF signature comes as the device text form: the first
// variant bit set decides (0x2000 counts on the SM2 path only).
inline bool SkfTextVariant(unsigned flags, bool sm2Path)
{
    if (sm2Path && (flags & 0x2000))
        return false;
    if (flags & 0x4000)
        return false;
    return (flags & 0x8000) || (flags & 0x10000);
}

// The digest that signs for hash selector sel on the RSA path.
inline const EVP_MD* RsaDigestOf(unsigned sel, bool token)
{
    switch (sel) {
    case 3:
        return EVP_md5();
    case 6:
        return EVP_sha256();
    case 1:
    case 2:
    case 4:
        // The default rows: SHA-256 on an SKF device, SHA-1 on a token.
        return token ? EVP_sha1() : EVP_sha256();
    default:
        return EVP_sha1();
    }
}

// The digest algorithm a PKCS#7 names for hash selector sel: the SKF
// default row names the signature algorithm sha256WithRSAEncryption.
inline std::string DigestNameOf(unsigned sel, bool skf)
{
    switch (sel) {
    case 3:
        return "MD5";
    case 6:
        return "SHA256";
    case 1:
    case 2:
    case 4:
        return skf ? "RSA-SHA256" : "SHA1";
    default:
        return "SHA1";
    }
}

// The signature value of the first signer of an RSA PKCS#7 signedData.
inline std::string Pkcs7SignatureValue(const std::string& der, std::string* content,
                                       std::string* cert)
{
    const unsigned char* p = U(der);
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    std::string out;
    if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
        STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
        if (infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0) {
            ASN1_OCTET_STRING* v = sk_PKCS7_SIGNER_INFO_value(infos, 0)->enc_digest;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                       static_cast<size_t>(ASN1_STRING_length(v)));
        }
        PKCS7* inner = p7->d.sign->contents;
        if (content != nullptr && inner != nullptr && PKCS7_type_is_data(inner) &&
            inner->d.data != nullptr)
            content->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner->d.data)),
                            static_cast<size_t>(ASN1_STRING_length(inner->d.data)));
        if (cert != nullptr && p7->d.sign->cert != nullptr && sk_X509_num(p7->d.sign->cert) > 0)
            *cert = CertDer(sk_X509_value(p7->d.sign->cert, 0));
    }
    PKCS7_free(p7);
    return out;
}

// Checks a signature over msg made with certDer's key. For the SKF text
// variants, the signature inside the text is checked. token: a PKCS#11
// token signed (its default hash row is SHA-1).
inline void CheckSignature(const std::string& sig, unsigned flags, const std::string& msg,
                           const std::string& certDer, bool sm2, bool skf)
{
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
    ASSERT_FALSE(sig.empty());
    const Form form = FormOf(flags);
    const bool text = skf && SkfTextVariant(flags, sm2);
    const EVP_MD* md = RsaDigestOf(flags & 0x0F, !skf);

    // The value that carries the key's signature, and what it covers.
    std::string value;
    if (sm2) {
        if (form == Form::Raw) {
            value = sig;
        } else {
            Sm2Message m = ParseSm2Message(sig);
            ASSERT_TRUE(m.ok) << "not an SM2 signed message";
            EXPECT_EQ(m.attached, form == Form::Attached);
            if (m.attached) {
                EXPECT_EQ(m.content, msg);
            }
            EXPECT_TRUE(m.cert == certDer) << "the message carries another certificate";
            value = m.signature;
        }
    } else if (form == Form::Raw || text) {
        if (form == Form::Raw) {
            value = sig;
        } else {
            std::string content, cert;
            value = Pkcs7SignatureValue(sig, &content, &cert);
            EXPECT_TRUE(cert == certDer) << "the message carries another certificate";
            if (form == Form::Attached) {
                EXPECT_EQ(content, msg);
            }
        }
    } else {
        std::string signer, content;
        if (form == Form::Detached) {
            EXPECT_TRUE(Pkcs7Verify(sig, &msg, &signer, &content)) << "PKCS7_verify, detached";
        } else {
            EXPECT_TRUE(Pkcs7Verify(sig, nullptr, &signer, &content)) << "PKCS7_verify, attached";
        }
        EXPECT_EQ(content, msg);
        EXPECT_TRUE(signer == certDer) << "the message carries another certificate";
        EXPECT_EQ(Pkcs7DigestName(sig), DigestNameOf(flags & 0x0F, skf));
        return;
    }

    if (text) {
        TextForm t = ParseTextForm(value);
        ASSERT_TRUE(t.ok) << "not the device text form: " << value.substr(0, 40);
        EXPECT_EQ(t.msg, msg);
        value = t.sig;
    }
    if (sm2) {
        // r || s, each 32 bytes big-endian, as standard verifiers read it.
        EXPECT_EQ(value.size(), 64u);
        EXPECT_TRUE(Sm2Verify(certDer, msg, value)) << "SM2 (OpenSSL, distid 1234567812345678)";
    }
    else {
        EXPECT_TRUE(RsaVerify(certDer, md, msg, value)) << "PKCS#1 v1.5 (OpenSSL)";
    }
}

// A test of one running service, driven as a page would: commands under a
// client id over any road, and signatures checked by OpenSSL and then by
// the service's own verification. skfDevice: the provider is an SKF
// library (its own digests and text variants), else a PKCS#11 token.
class SigningTest : public ::testing::Test {
protected:
    explicit SigningTest(bool skfDevice) : m_skfDevice(skfDevice) {}

    Json::Value Run(const Json::Value& data, Road road = Road::Post, const std::string& id = "page")
    {
        return m_service->Run(id, data, road);
    }
    Json::Value Run(const std::string& data, Road road = Road::Post, const std::string& id = "page")
    {
        Json::Value v = ParseJson(data);
        EXPECT_FALSE(v.isNull()) << data;
        return Run(v, road, id);
    }
    Json::Value Run(const char* data, Road road = Road::Post, const std::string& id = "page")
    {
        return Run(std::string(data), road, id);
    }

    Json::Value Sign(int pid, const std::string& msg, unsigned flags, Road road = Road::Post,
                     const std::string& id = "page")
    {
        Json::Value cmd(Json::objectValue);
        cmd["ccode"] = 1;
        cmd["pid"] = pid;
        cmd["sign"] = Base64(msg);
        cmd["flags"] = flags;
        return Run(cmd, road, id);
    }

    // The reply's "verify", which must agree with its code.
    int Verify(int pid, const std::string& sig, unsigned flags, const std::string& msg,
               Road road = Road::Post)
    {
        Json::Value cmd(Json::objectValue);
        cmd["ccode"] = 2;
        cmd["pid"] = pid;
        cmd["signed"] = Base64(sig);
        cmd["flags"] = flags;
        cmd["msg"] = Base64(msg);
        Json::Value r = Run(cmd, road);
        EXPECT_EQ(r["verify"], r["code"] == 0 ? 1 : 0) << r;
        return r["verify"].asInt();
    }

    // Signs msg with flags, checks the signature with OpenSSL and, where
    // the service can read the form back, has the service verify it, and
    // fail to verify it with its last byte changed.
    void SignAndCheck(int pid, const std::string& cert, bool sm2, unsigned flags,
                      const std::string& msg, Road road, bool serviceVerifies)
    {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << " over "
                                        << RoadName(road));
        Json::Value r = Sign(pid, msg, flags, road);
        ASSERT_EQ(r["code"], 0) << r;
        EXPECT_EQ(r["ccode"], 1);
        EXPECT_EQ(r["pid"], pid);
        std::string sig = Unbase64(r["signed"].asString());
        CheckSignature(sig, flags, msg, cert, sm2, m_skfDevice);
        if (!serviceVerifies)
            return;
        EXPECT_EQ(Verify(pid, sig, flags, msg), 1);
        // A changed byte fails, checked once per form and key.
        if (!m_tampered.insert(std::make_pair(flags & 0xF0, cert)).second)
            return;
        std::string changed = sig;
        changed.back() ^= 0x01;
        EXPECT_EQ(Verify(pid, changed, flags, msg), 0);
    }

    const bool m_skfDevice;
    std::set<std::pair<unsigned, std::string>> m_tampered;
    std::unique_ptr<Service> m_service;
};

}  // namespace e2e
