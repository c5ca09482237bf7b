#pragma once

// Support for the tests that drive the running service over its three
// roads (plain POST, encrypted GET, encrypted GET in pieces) with the
// devices behind it: the service as a child process with the devices'
// switches in its environment, commands in their envelope, replies parsed,
// and OpenSSL's own checks of every signature the service returns.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../codec/der_walk.h"
#include "../../device/openssl_check.h"
#include "../../devices/skftoken/skftoken_fixture.h"
#include "PageClient.h"

namespace e2e {

// ---- ports ----

// Whether this run is the continuous-integration run, where nothing but
// these tests may hold the service's ports.
inline bool InCi()
{
    const char* ci = getenv("CI");
    return ci != nullptr && *ci != '\0' && strcmp(ci, "false") != 0 && strcmp(ci, "0") != 0;
}

inline bool PortsFree()
{
    for (int port = 5526; port <= 5530; ++port) {
        if (!pageclient::PortFree(port))
            return false;
    }
    return true;
}

// Ports taken by something else: skipped on a developer's machine, a
// failure in CI (there only a service left running by an earlier test can
// hold them).
#define E2E_REQUIRE_FREE_PORTS()                                            \
    do {                                                                    \
        if (!e2e::PortsFree()) {                                            \
            if (e2e::InCi())                                                \
                FAIL() << "ports 5526..5530 are not all free";              \
            GTEST_SKIP() << "ports 5526..5530 are not all free on this machine"; \
        }                                                                   \
    } while (0)

// ---- bytes and JSON ----

using devpki::U;

inline std::string Base64(const std::string& bytes)
{
    return pageclient::Base64(bytes);
}

inline std::string Unbase64(const std::string& text)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), U(text),
                            static_cast<int>(text.size()));
    if (n < 0)
        return std::string();
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.resize(len);
    return out;
}

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errors))
        return Json::Value();
    return v;
}

inline std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- the service ----

enum class Road { Post, Get, Pieces };

inline const char* RoadName(Road r)
{
    return r == Road::Post ? "POST" : r == Road::Get ? "GET" : "GET in pieces";
}

// The service executable with the given environment added to the test's
// own, stopped when the object goes.
class Service {
public:
    explicit Service(std::vector<std::pair<std::string, std::string>> env = {})
        : m_env(std::move(env))
    {
    }

    bool Start()
    {
        skftoken_test::ScopedEnv env;
        for (const auto& e : m_env)
            env.Set(e.first, e.second);
        return m_process.Start();
    }

    // The command's reply object, sent by road under the client id; null
    // when the reply is not a 200 reply holding a JSON object.
    Json::Value Run(const std::string& id, const Json::Value& data, Road road = Road::Post)
    {
        Json::Value envelope(Json::objectValue);
        envelope["interfacetype"] = 0;
        envelope["id"] = id;
        envelope["data"] = data;
        return ParseJson(RunText(Compact(envelope), road));
    }

    // The result text the service answered for an envelope text.
    std::string RunText(const std::string& envelope, Road road = Road::Post)
    {
        std::string reply;
        if (road == Road::Post) {
            reply = Exchange(pageclient::PostRequest(envelope));
            return Body(reply);
        }
        const std::string callback = "jQuery" + std::to_string(++m_calls);
        if (road == Road::Get) {
            reply = Exchange(pageclient::EncryptedGet(callback, envelope));
        } else {
            // Three pieces: a single piece would be a whole object, which the
            // service decrypts as it parses the request.
            std::string object = pageclient::EncryptCommand(envelope);
            std::vector<std::string> pieces = pageclient::ChunkedGets(
                callback, object, "e2e-" + std::to_string(m_calls), (object.size() + 2) / 3);
            for (const std::string& piece : pieces)
                reply = Exchange(piece);
        }
        std::string body = Body(reply);
        const std::string open = callback + "(";
        if (body.compare(0, open.size(), open) != 0 || body.empty() || body.back() != ')')
            return std::string();
        return body.substr(open.size(), body.size() - open.size() - 1);
    }

    std::string Output() const { return m_process.Output(); }
    pageclient::ServiceProcess& Process() { return m_process; }

private:
    std::string Exchange(const std::string& request)
    {
        std::string reply;
        EXPECT_TRUE(pageclient::Exchange(5526, request, reply)) << request.substr(0, 200);
        return reply;
    }

    static std::string Body(const std::string& reply)
    {
        if (reply.compare(0, 15, "HTTP/1.1 200 OK") != 0)
            return std::string();
        size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }

    std::vector<std::pair<std::string, std::string>> m_env;
    pageclient::ServiceProcess m_process;
    int m_calls = 0;
};

// ---- OpenSSL's checks ----

// Certificates, signature checks and the device text form, as the device
// tests read them.
using devpki::CertDer;
using devpki::ParseCert;
using devpki::X509Ptr;
using sslcheck::ParseTextForm;
using sslcheck::TextForm;

// The DER of the first certificate of a PEM file.
inline std::string PemCertDer(const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "r");
    X509Ptr x(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    return x ? CertDer(x.get()) : std::string();
}

// Checks an RSA PKCS#7 signedData with OpenSSL's PKCS7_verify: the
// signature with the certificate the message carries (detached when data
// is given). On success signer receives that certificate's DER and content
// the content the signature covers.
inline bool Pkcs7Verify(const std::string& der, const std::string* detached, std::string* signer,
                        std::string* content)
{
    const unsigned char* p = U(der);
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (p7 == nullptr)
        return false;
    X509_STORE* store = X509_STORE_new();
    BIO* in = detached != nullptr ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size()))
                                  : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    bool ok = PKCS7_verify(p7, nullptr, store, in, out, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    if (ok && content != nullptr) {
        char* data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        content->assign(data, static_cast<size_t>(n));
    }
    if (ok && signer != nullptr) {
        STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
        *signer = signers != nullptr && sk_X509_num(signers) > 0 ? CertDer(sk_X509_value(signers, 0))
                                                                  : std::string();
        sk_X509_free(signers);
    }
    BIO_free(out);
    BIO_free(in);
    X509_STORE_free(store);
    PKCS7_free(p7);
    return ok;
}

// The short name of the digest algorithm of the first signer of a PKCS#7
// signedData ("SHA1", "MD5", ...), empty when it does not parse.
inline std::string Pkcs7DigestName(const std::string& der)
{
    const unsigned char* p = U(der);
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    std::string name;
    if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
        STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
        if (infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0) {
            X509_ALGOR* alg = nullptr;
            PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(infos, 0), nullptr, &alg, nullptr);
            const ASN1_OBJECT* obj = nullptr;
            X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
            name = OBJ_nid2sn(OBJ_obj2nid(obj));
        }
    }
    PKCS7_free(p7);
    return name;
}

// PKCS#1 v1.5 with the DigestInfo of md, by OpenSSL, with the
// certificate's key.
inline bool RsaVerify(const std::string& certDer, const EVP_MD* md, const std::string& msg,
                      const std::string& sig)
{
    devpki::Pkey key = sslcheck::CertKey(certDer, false);
    return key && sslcheck::RsaVerify(key.get(), md, msg, sig);
}

// SM2 with SM3 and the distinguishing id 1234567812345678, by OpenSSL 3's
// own SM2, with the certificate's key. sig is 64 bytes r || s or the DER
// SEQUENCE { r, s }.
inline bool Sm2Verify(const std::string& certDer, const std::string& msg, const std::string& sig)
{
    devpki::Pkey key = sslcheck::CertKey(certDer, true);
    return key && sslcheck::Sm2VerifyAny(key.get(), msg, sig);
}

inline bool IsSm2Cert(const std::string& certDer)
{
    X509Ptr cert = ParseCert(certDer);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    return key != nullptr && EVP_PKEY_is_a(key, "SM2");
}

// What an SM2 signed message (the SM2 PKCS#7 types) carries, read with a
// DER walk: ContentInfo { sm2-signedData, [0] SignedData { version,
// digestAlgorithms, contentInfo { sm2-data, [0] content }, [0]
// certificates, signerInfos { SignerInfo { ..., encryptedDigest } } } }.
struct Sm2Message {
    bool ok = false;
    bool attached = false;
    std::string content;
    std::string cert;       // the first certificate
    std::string signature;  // the first signer's encryptedDigest
};

inline Sm2Message ParseSm2Message(const std::string& d)
{
    static const std::string kSigned("\x06\x0A\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02\x02", 12);
    Sm2Message m;
    if (!der::Strict(d))
        return m;
    std::vector<der::Tlv> ci = der::Children(d, der::Top(d));
    if (ci.size() != 2 || der::Bytes(d, ci[0]) != kSigned)
        return m;
    std::vector<der::Tlv> f = der::SignedDataFields(d);
    if (f.size() < 4 || f[2].tag != 0x30 || f.back().tag != 0x31)
        return m;
    std::vector<der::Tlv> inner = der::Children(d, f[2]);
    if (inner.size() == 2 && inner[1].tag == 0xA0) {
        std::vector<der::Tlv> octets = der::Children(d, inner[1]);
        if (octets.size() != 1 || octets[0].tag != 0x04)
            return m;
        m.attached = true;
        m.content = d.substr(octets[0].content, octets[0].len);
    }
    for (const der::Tlv& t : f) {
        if (t.tag == 0xA0) {
            std::vector<der::Tlv> certs = der::Children(d, t);
            if (!certs.empty())
                m.cert = der::Bytes(d, certs[0]);
        }
    }
    std::vector<der::Tlv> signers = der::Children(d, f.back());
    if (signers.empty())
        return m;
    std::vector<der::Tlv> si = der::Children(d, signers[0]);
    if (si.empty() || si.back().tag != 0x04)
        return m;
    m.signature = d.substr(si.back().content, si.back().len);
    m.ok = true;
    return m;
}

}  // namespace e2e
