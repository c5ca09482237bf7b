// The built-in server certificate and key, and the root that issues them.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "OpensslHelper.h"
#include "PageClient.h"
#include "TlsMaterial.h"

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

X509Ptr ServerCertificate()
{
    std::string der = OpensslHelper::Base64Decode(kServerCertificateBase64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

X509Ptr RootCertificate()
{
    BioPtr bio(BIO_new_file(pageclient::RootCertificatePath().c_str(), "r"));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr ServerKey(const char* passphrase)
{
    BioPtr bio(BIO_new_mem_buf(kServerKeyPem, -1));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                          const_cast<char*>(passphrase)));
}

time_t Utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// 0 when the times are equal.
int CompareTime(const ASN1_TIME* t, time_t expected)
{
    int day = 0, sec = 0;
    ASN1_TIME* e = ASN1_TIME_set(nullptr, expected);
    ASN1_TIME_diff(&day, &sec, t, e);
    ASN1_TIME_free(e);
    return day != 0 ? day : sec;
}

TEST(TlsMaterial, ServerCertificateHasTheServicesProperties)
{
    X509Ptr cert = ServerCertificate();
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);  // version 3
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(CompareTime(X509_get0_notBefore(cert.get()), Utc(2023, 3, 17, 4, 3, 55)), 0);
    EXPECT_EQ(CompareTime(X509_get0_notAfter(cert.get()), Utc(2123, 2, 21, 4, 3, 55)), 0);

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS, static_cast<uint32_t>(EXFLAG_BCONS));
    EXPECT_EQ(X509_get_key_usage(cert.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                    KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    // Subject alternative names.
    std::set<std::string> dns, ips;
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS)
            dns.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                   ASN1_STRING_length(n->d.dNSName)));
        else if (n->type == GEN_IPADD)
            ips.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.iPAddress)),
                                   ASN1_STRING_length(n->d.iPAddress)));
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(dns, (std::set<std::string>{"localhost", "127.0.0.1", "::1"}));
    EXPECT_EQ(ips, (std::set<std::string>{std::string("\x7f\0\0\x01", 4),
                                          std::string(15, '\0') + "\x01"}));

    for (const char* host : {"localhost"})
        EXPECT_EQ(X509_check_host(cert.get(), host, 0, 0, nullptr), 1) << host;
    for (const char* ip : {"127.0.0.1", "::1"})
        EXPECT_EQ(X509_check_ip_asc(cert.get(), ip, 0), 1) << ip;
}

TEST(TlsMaterial, RootIssuesTheServerCertificate)
{
    X509Ptr cert = ServerCertificate();
    X509Ptr root = RootCertificate();
    ASSERT_TRUE(cert);
    ASSERT_TRUE(root);
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    // The authority key identifier names the root.
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert.get());
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(root.get());
    ASSERT_NE(akid, nullptr);
    ASSERT_NE(skid, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, skid), 0);

    std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root.get());
    std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(
        X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// The error of verifying the built-in certificate under root.pem for a name,
// as a TLS client checks the service: a host name, or an address.
int VerifyFor(const std::string& name, bool address)
{
    X509Ptr cert = ServerCertificate();
    X509Ptr root = RootCertificate();
    if (!cert || !root)
        return -1;
    std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root.get());
    std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(
        X509_STORE_CTX_new());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1)
        return -1;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
        return -1;
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

// The root's key is not kept, so what it vouches for is this one
// certificate: it must be good for the machine's own names and addresses,
// and for nothing a web site could be called.
TEST(TlsMaterial, ChainVerifiesForTheLoopbackNamesOnly)
{
    const struct {
        const char* name;
        bool address;
        int error;
    } cases[] = {
        {"localhost", false, X509_V_OK},
        {"LOCALHOST", false, X509_V_OK},
        {"127.0.0.1", true, X509_V_OK},
        {"::1", true, X509_V_OK},
        {"example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"www.example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"*", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"*.example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"localhost.example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"0.0.0.0", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"192.168.1.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"::2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VerifyFor(c.name, c.address), c.error)
            << c.name << ": " << X509_verify_cert_error_string(VerifyFor(c.name, c.address));
}

TEST(TlsMaterial, KeyIsEncryptedPkcs8UnderThePassPhrase)
{
    EXPECT_EQ(std::string(kServerKeyPem).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);

    BioPtr bio(BIO_new_mem_buf(kServerKeyPem, -1));
    X509_SIG* p8 = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(p8, nullptr);
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(p8, &alg, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_pbes2);
    X509_SIG_free(p8);

    EXPECT_FALSE(ServerKey("7c3e91ae"));
    KeyPtr key = ServerKey("7c3e91ad");
    ASSERT_TRUE(key);
    X509Ptr cert = ServerCertificate();
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

}  // namespace
