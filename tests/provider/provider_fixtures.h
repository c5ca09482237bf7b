#pragma once

// Providers and certificate objects over the three test devices: the
// software SKF token, SoftHSM2 (RSA) and the SM2 PKCS#11 test module. Every
// signature they make is read back and checked with OpenSSL's own
// algorithms: PKCS7_verify for PKCS#7 SignedData, OpenSSL's SM2 (identity
// 1234567812345678) for raw SM2 and for the signature inside an SM2 PKCS#7,
// and the "UD65001:" text taken apart.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "../codec/der_walk.h"
#include "../device/openssl_check.h"
#include "../device/p11_fixtures.h"
#include "../device/skf_test_fixture.h"
#include "CodePage.h"
#include "Codec.h"
#include "SMCertificate.h"
#include "SMProvider.h"
#include "VLSMLib.h"

namespace provtest {

// A flags word as the traces write it.
inline std::string Hex(unsigned int v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%X", v);
    return b;
}

using devpki::Pkey;

// Whether the file is mapped into this process.
inline bool Mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    }
    return false;
}

// A folder of root's in /tmp that the library rules accept (0755), removed
// with what it holds afterwards; dir is empty when it could not be made.
struct TempFolder {
    explicit TempFolder(const char* prefix = "/tmp/lockfern-reg")
    {
        std::string tmpl = std::string(prefix) + "-XXXXXX";
        dir = mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
        if (!dir.empty())
            chmod(dir.c_str(), 0755);
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string dir;
};

// ---- what a signed message holds ----

// The parts of a PKCS#7 or SM2 PKCS#7 SignedData, read without any of the
// system's code.
struct Signed {
    bool ok = false;
    std::string type;     // the content type OID, DER
    bool attached = false;
    std::string content;  // when attached
    std::string cert;     // the first embedded certificate
    std::string digestAlg;  // the signer's digest algorithm OID, DER
    std::string sig;      // the signer's signature value
};

inline Signed ReadSigned(const std::string& d)
{
    Signed s;
    if (!der::Strict(d))
        return s;
    std::vector<der::Tlv> ci = der::Children(d, der::Top(d));
    if (ci.size() != 2)
        return s;
    s.type = der::Bytes(d, ci[0]);
    std::vector<der::Tlv> f = der::SignedDataFields(d);
    if (f.size() != 5 || f[3].tag != 0xA0 || f[4].tag != 0x31)
        return s;
    std::vector<der::Tlv> inner = der::Children(d, f[2]);
    if (inner.size() == 2) {
        std::vector<der::Tlv> wrap = der::Children(d, inner[1]);
        if (wrap.size() != 1 || wrap[0].tag != 0x04)
            return s;
        s.attached = true;
        s.content = d.substr(wrap[0].content, wrap[0].len);
    } else if (inner.size() > 2) {
        return s;
    }
    std::vector<der::Tlv> certs = der::Children(d, f[3]);
    std::vector<der::Tlv> signers = der::Children(d, f[4]);
    if (certs.empty() || signers.size() != 1)
        return s;
    s.cert = der::Bytes(d, certs[0]);
    std::vector<der::Tlv> si = der::Children(d, signers[0]);
    if (si.size() < 5 || si.back().tag != 0x04)
        return s;
    std::vector<der::Tlv> alg = der::Children(d, si[2]);
    if (alg.empty())
        return s;
    s.digestAlg = der::Bytes(d, alg[0]);
    s.sig = d.substr(si.back().content, si.back().len);
    s.ok = true;
    return s;
}

// DER of the object identifiers the tests look for.
inline std::string Oid(int nid)
{
    const ASN1_OBJECT* o = OBJ_nid2obj(nid);
    unsigned char* buf = nullptr;
    int len = i2d_ASN1_OBJECT(o, &buf);
    std::string out(reinterpret_cast<char*>(buf), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(buf);
    return out;
}
inline std::string Sm2SignedOid()
{
    return sslcheck::Der(0x06, std::string("\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02\x02", 10));
}
inline std::string Sm3Oid()
{
    return sslcheck::Der(0x06, std::string("\x2A\x81\x1C\xCF\x55\x01\x83\x11", 8));
}

// PKCS7_verify of OpenSSL (signature only: no chain), with the content the
// caller gives for a detached message. The embedded signer must be cert.
inline bool OpensslPkcs7Verify(const std::string& p7der, const std::string& detachedContent,
                               const std::string& cert)
{
    const unsigned char* p = devpki::U(p7der);
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size()));
    if (p7 == nullptr)
        return false;
    BIO* in = PKCS7_get_detached(p7) ? BIO_new_mem_buf(detachedContent.data(),
                                                        static_cast<int>(detachedContent.size()))
                                     : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    bool ok = PKCS7_verify(p7, nullptr, nullptr, in, out, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (signers == nullptr || sk_X509_num(signers) != 1 || devpki::CertDer(sk_X509_value(signers, 0)) != cert)
        ok = false;
    sk_X509_free(signers);
    BIO_free(out);
    BIO_free(in);
    PKCS7_free(p7);
    return ok;
}

// Lists every certificate of the provider; the display names, in order.
inline std::vector<std::string> ListAll(SMProvider& p, int* code = nullptr)
{
    _CERTIFICATE_INFO_ query;
    std::list<std::string> names;
    int rv = p.enumerateCerts(query, names);
    if (code != nullptr)
        *code = rv;
    return std::vector<std::string>(names.begin(), names.end());
}

// ---- the software SKF token behind a provider ----

// A store of the given layout, named to the token while the fixture lives,
// and a provider (type 3) over the token library.
class SkfProviderTest : public ::testing::Test {
protected:
    explicit SkfProviderTest(const std::string& layouts = "standard") : store_(layouts)
    {
        my_publist.clear();
        CodePage::Set(65001);
        std::string lib = skftest::FullToken();
        provider.reset(new SMProvider(lib, 3));
    }
    ~SkfProviderTest() override
    {
        provider.reset();
        my_publist.clear();
        CodePage::Set(65001);
    }

    const std::string& StoreDir() const { return store_.dir(); }
    std::string StoreCert(const std::string& dev, const std::string& con, bool sign = true) const
    {
        return skftest::StoreCert(store_.dir(), dev, con, sign);
    }

    std::vector<std::string> ListAll(int* code = nullptr) { return provtest::ListAll(*provider, code); }

    // The listed certificate of that display name (after ListAll).
    SMCertificate* Listed(const std::string& name)
    {
        std::vector<std::string> names(provider->m_certlist.begin(), provider->m_certlist.end());
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return provider->m_certvec[i];
        ADD_FAILURE() << "not listed: " << name;
        return nullptr;
    }

    skftest::ScopedStore store_;
    std::unique_ptr<SMProvider> provider;
};

// ---- PKCS#11 tokens behind a provider ----

// A SoftHSM2 token of the test's own, set up through the fixture's own load
// of the module, which is then finalised so that the provider initialises
// the module itself.
struct SoftHsmToken {
    p11test::SoftHsm hsm;
    std::unique_ptr<SMProvider> provider;

    SoftHsmToken() { my_publist.clear(); }
    ~SoftHsmToken()
    {
        provider.reset();
        my_publist.clear();
    }

    // An RSA key pair with a certificate for it, made by OpenSSL.
    std::string AddRsa(int keyIndex, const std::string& cn, const std::string& id, long serial = 1)
    {
        p11test::Pkey key = p11test::RsaKey(keyIndex);
        hsm.ImportRsa(key.get(), id);
        std::string cert = p11test::MakeCert(cn, key.get(), nullptr, serial);
        hsm.ImportCert(cert, id);
        return cert;
    }

    // Logs the user in through a session of the test's own on the
    // provider's module: the login holds for every session of the process,
    // the provider's included. SoftHSM2 makes keys only for a logged-in user.
    bool LoginUser()
    {
        CK_FUNCTION_LIST* f = provider->m_pkcs11->GetFunctionList();
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        CK_SESSION_HANDLE s = 0;
        std::string pin = p11test::kUserPin;
        return f->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 &&
               f->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
               f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()) == CKR_OK;
    }

    SMProvider* Start()
    {
        if (hsm.setup != 0)
            hsm.f->C_CloseSession(hsm.setup);
        hsm.setup = 0;
        hsm.dll.Finalize();
        std::string module = p11test::kSoftHsmModule;
        provider.reset(new SMProvider(module, 4));
        return provider.get();
    }
};

// The SM2 test module, configured by the test and loaded by the provider.
struct Sm2ModuleToken {
    p11test::Sm2Token token;
    std::unique_ptr<SMProvider> provider;

    Sm2ModuleToken() { my_publist.clear(); }
    ~Sm2ModuleToken()
    {
        provider.reset();
        my_publist.clear();
    }

    // An SM2 key pair as module objects and a certificate for it.
    std::string AddSm2(EVP_PKEY* key, const std::string& cn, const std::string& idHex, long serial = 1)
    {
        std::string cert = p11test::MakeCert(cn, key, nullptr, serial);
        token.AddCert(cert, idHex);
        token.AddPrivate(key, idHex);
        token.AddPublic(key, idHex);
        return cert;
    }

    SMProvider* Start()
    {
        token.Write();
        std::string module = p11test::Sm2ModulePath();
        provider.reset(new SMProvider(module, 4));
        return provider.get();
    }
};

// A test on the SM2 test module holding SM2 A and B, RSA A and B (serials 1
// to 4, CKA_ID 01 to 04), each certificate with its key pair.
class TwoOfEachToken : public ::testing::Test {
protected:
    // The four certificates and their key objects, written in that order:
    // each certificate followed by its private and public key.
    void AddTwoOfEach()
    {
        sm2A = t.AddSm2(keys[0].get(), "token sm2 A", "01", 1);
        sm2B = t.AddSm2(keys[1].get(), "token sm2 B", "02", 2);
        rsaA = p11test::MakeCert("token rsa A", keys[2].get(), nullptr, 3);
        rsaB = p11test::MakeCert("token rsa B", keys[3].get(), nullptr, 4);
        for (int i : {2, 3}) {
            t.token.AddCert(i == 2 ? rsaA : rsaB, i == 2 ? "03" : "04");
            t.token.AddPrivate(keys[i].get(), i == 2 ? "03" : "04");
            t.token.AddPublic(keys[i].get(), i == 2 ? "03" : "04");
        }
    }

    // A read/write session of the test's own on the provider's module, on
    // its first slot with a token.
    void OwnSession(CK_FUNCTION_LIST*& f, CK_SESSION_HANDLE& s)
    {
        f = t.provider->m_pkcs11->GetFunctionList();
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        s = 0;
        ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, ids, &n));
        ASSERT_EQ(CKR_OK, f->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    }

    Sm2ModuleToken t;
    p11test::Pkey keys[4] = {p11test::Sm2Key(), p11test::Sm2Key(), p11test::RsaKey(0, 1024),
                             p11test::RsaKey(1, 1024)};
    std::string sm2A, sm2B, rsaA, rsaB;
};

inline std::string Flip(std::string s, size_t at)
{
    if (!s.empty())
        s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ 0x01);
    return s;
}

}  // namespace provtest
