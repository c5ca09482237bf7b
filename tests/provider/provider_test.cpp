// Providers: the registry, listing and filtering, lending certificates out,
// requests, import and export, and the device queries, over the software
// SKF token, SoftHSM2 and the SM2 test module.

#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider_fixtures.h"
#include "test_devices.h"

namespace {

using namespace provtest;

const char* const kStandardNames[] = {
    "LockfernKey-A RSA-A sign", "LockfernKey-A SM2-A sign", "LockfernKey-B SM2-B sign",
    "LockfernKey-B RSA-B sign", "LockfernKey-B RSA-B2 sign",
};

std::vector<std::string> StandardNames()
{
    return std::vector<std::string>(std::begin(kStandardNames), std::end(kStandardNames));
}

// A certificate whose common name is stored as a BMPString (UTF-16BE).
std::string BmpNamedCert(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& utf16be)
{
    devpki::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x0A1B);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                               reinterpret_cast<const unsigned char*>(utf16be.data()),
                               static_cast<int>(utf16be.size()), -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("\xE7\xBB\x84\xE7\xBB\x87"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
    X509_set_pubkey(cert.get(), subject);
    X509_sign(cert.get(), issuer, EVP_sha256());
    return devpki::CertDer(cert.get());
}

// "签名证书" (sign certificate) as UTF-8 and as UTF-16BE.
const std::string kCnUtf8 = "\xE7\xAD\xBE\xE5\x90\x8D\xE8\xAF\x81\xE4\xB9\xA6";
const std::string kCnBmp("\x7B\x7E\x54\x0D\x8B\xC1\x4E\x66", 8);

// ---------------------------------------------------------------- registry

// The registry is the process's own and other tests register the token
// library too: these tests register copies of it of their own, files that
// no other test names, and count entries from what the registry held.
class Registry : public ::testing::Test {
protected:
    ~Registry() override { SMProviderManager::shareInstance()->clearProviders(); }

    std::string Copy(const std::string& rel, const std::string& from = skftest::FullToken())
    {
        const std::string to = place.dir + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(from, to);
        return to;
    }

    SMProviderManager* registry = SMProviderManager::shareInstance();
    const size_t base = registry->m_providers.size();
    skftest::ScopedStore store;
    TempFolder place;
};

TEST_F(Registry, OneProviderPerNameAndNothingKeptOfOneThatDoesNotComeUp)
{
    ASSERT_FALSE(place.dir.empty());
    EXPECT_EQ(registry, SMProviderManager::shareInstance());
    std::string lib = Copy("lib/libskf.so");
    SMProvider* first = nullptr;
    ASSERT_EQ(0, registry->obtainProvider(lib, 3, &first));
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->isValid());
    EXPECT_EQ(lib, first->name());

    // The same name, whatever type it says, is the same provider.
    SMProvider* again = nullptr;
    EXPECT_EQ(6, registry->obtainProvider(lib, 4, &again));
    EXPECT_EQ(first, again);

    // Libraries that cannot be set up answer 2 and leave nothing behind.
    const std::string copy = Copy("open/libskf.so");
    chmod(copy.c_str(), 0664);
    const std::string other = Copy("lib/other.so");
    Copy("lib/p11.so", TestDeviceDir() + "/libp11sm2.so");
    skftest::ScopedStore none("none");
    struct {
        std::string name;
        int type;
    } refused[] = {
        {copy, 3},                              // group-writable: not trusted
        {"/nonexistent/libskf.so", 3},          // no such file
        // bare name: looked for in the service's folder, whatever it holds
        {"liblockfern-absent-" + std::to_string(getpid()) + ".so", 3},
        {lib + "/", 3},                         // not a file
        {place.dir + "/lib//other.so", 3},      // no device present
        {place.dir + "/lib/.//other.so", 5},    // no such type
        {place.dir + "/lib/../lib/p11.so", 3},  // not an SKF library
    };
    for (auto& r : refused) {
        SCOPED_TRACE(r.name);
        SMProvider* out = reinterpret_cast<SMProvider*>(0x1);
        testing::internal::CaptureStdout();
        const int code = registry->obtainProvider(r.name, r.type, &out);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_EQ(2, code);
        EXPECT_EQ(reinterpret_cast<SMProvider*>(0x1), out);
        EXPECT_EQ(base + 1, registry->m_providers.size());
        // A type the registry has no library kind for says so.
        EXPECT_EQ(r.type == 5,
                  traced.find("provider type 5: not an SKF (3) or PKCS#11 (4) library\n") !=
                      std::string::npos)
            << traced;
    }

    // Once the file is root's alone, the same name is tried again.
    {
        skftest::ScopedStore standard("standard");
        chmod(copy.c_str(), 0644);
        SMProvider* later = nullptr;
        EXPECT_EQ(0, registry->obtainProvider(refused[0].name, 3, &later));
        EXPECT_NE(first, later);
        EXPECT_EQ(base + 2, registry->m_providers.size());
        EXPECT_EQ(0, registry->clearProvider(refused[0].name));
        EXPECT_EQ(base + 1, registry->m_providers.size());
        SMProvider* still = nullptr;
        EXPECT_EQ(6, registry->obtainProvider(lib, 3, &still));
        EXPECT_EQ(first, still);
    }
    EXPECT_EQ(0, registry->clearProviders());
    EXPECT_TRUE(registry->m_providers.empty());
}

// A module whose slot count is a lie: registering it answers 2, throws
// nothing and keeps nothing, neither the provider nor an initialised module
// (under the sanitizer build the leak checker watches the twenty tries).
TEST_F(Registry, ModulesThatReportTooManySlotsAreNoProviders)
{
    std::string module = p11test::Sm2ModulePath();
    struct Case {
        std::string lie;
        int tries;
    } cases[] = {
        {"slotcount 18446744073709551600", 20},  // more than any vector holds
        {"slotcount 268435456", 1},              // 2 GiB of slot ids
        {"slotcount " + std::to_string(velmora::crypto::pkcs11::kMaxSlots + 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lie);
        p11test::Sm2Token token;
        token.Set(c.lie);
        token.Write();
        for (int i = 0; i < c.tries; ++i) {
            SMProvider* out = reinterpret_cast<SMProvider*>(0x1);
            int code = 0;
            EXPECT_NO_THROW(code = registry->obtainProvider(module, 4, &out));
            EXPECT_EQ(2, code);
            EXPECT_EQ(reinterpret_cast<SMProvider*>(0x1), out);
            EXPECT_EQ(base, registry->m_providers.size());
        }
        // Each provider finalised the module it initialised.
        ASSERT_TRUE(token.dll.Load(module));
        EXPECT_EQ(CKR_OK, token.dll.Initialize());
    }
}

// However a page spells the path of a library that is registered, through
// doubled slashes, ".", "..", symbolic links or another hard link, with
// whatever type, it gets the provider of that file and code 6; the registry
// holds one entry for it.
TEST_F(Registry, EverySpellingOfOneFileIsItsOneProvider)
{
    ASSERT_FALSE(place.dir.empty());
    const std::string dir = place.dir + "/lib";
    std::string lib = Copy("lib/libskf.so");
    SMProvider* first = nullptr;
    ASSERT_EQ(0, registry->obtainProvider(lib, 3, &first));

    std::filesystem::create_symlink(lib, place.dir + "/direct.so");
    std::filesystem::create_symlink(dir, place.dir + "/devices");
    std::filesystem::create_symlink("devices/./libskf.so", place.dir + "/relative.so");
    ASSERT_EQ(0, link(lib.c_str(), (place.dir + "/hard.so").c_str()));
    std::vector<std::string> spellings = {
        dir + "//libskf.so",
        dir + "/./libskf.so",
        dir + "/../lib/libskf.so",
        place.dir + "/direct.so",
        place.dir + "/relative.so",
        // ".." after a link leaves the folder the link points to.
        place.dir + "//devices/../lib/libskf.so",
        place.dir + "/hard.so",
    };
    // Two thousand more, as a page could send them.
    for (int i = 0; i < 2000; ++i) {
        std::string dots;
        for (int k = 0; k < i % 50; ++k)
            dots += "./";
        spellings.push_back(dir + std::string(1 + i / 50, '/') + dots + "libskf.so");
    }
    std::vector<std::string> otherwise;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < spellings.size(); ++i) {
        SMProvider* out = nullptr;
        int code = registry->obtainProvider(spellings[i], i % 2 == 0 ? 3 : 4, &out);
        if (code != 6 || out != first)
            otherwise.push_back(spellings[i] + ": " + std::to_string(code));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>(), otherwise);
    EXPECT_EQ(base + 1, registry->m_providers.size());
}

// The registry keeps at most kMaxProviders libraries. One more library is
// refused as one that cannot be set up, with a trace, and is not loaded;
// those registered keep answering.
TEST_F(Registry, HoldsABoundedNumberOfLibraries)
{
    ASSERT_FALSE(place.dir.empty());
    ASSERT_LT(base, SMProviderManager::kMaxProviders);
    const size_t room = SMProviderManager::kMaxProviders - base;
    std::vector<std::string> names;
    std::vector<SMProvider*> providers;
    for (size_t i = 0; i <= room; ++i)
        names.push_back(Copy("libskf" + std::to_string(i) + ".so"));
    std::vector<int> codes;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < room; ++i) {
        SMProvider* out = nullptr;
        codes.push_back(registry->obtainProvider(names[i], 3, &out));
        providers.push_back(out);
    }
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < room; ++i)
        EXPECT_EQ(0, codes[i]) << names[i];
    ASSERT_EQ(SMProviderManager::kMaxProviders, registry->m_providers.size());

    std::string over = names.back();
    SMProvider* out = reinterpret_cast<SMProvider*>(0x1);
    testing::internal::CaptureStdout();
    int code = registry->obtainProvider(over, 3, &out);
    const std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(2, code);
    EXPECT_EQ(reinterpret_cast<SMProvider*>(0x1), out);
    EXPECT_NE(std::string::npos,
              traced.find("provider registry full (" + std::to_string(SMProviderManager::kMaxProviders) +
                          " libraries): " + over + " not loaded\n"))
        << traced;
    EXPECT_NE(std::string::npos, traced.find("obtainprovider iret[2]")) << traced;
    EXPECT_FALSE(Mapped(over));
    EXPECT_TRUE(Mapped(names.front()));

    // Everything registered is still there, under any spelling.
    EXPECT_EQ(SMProviderManager::kMaxProviders, registry->m_providers.size());
    std::vector<SMProvider*> found(room, nullptr);
    codes.clear();
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < room; ++i) {
        std::string again = place.dir + "/./libskf" + std::to_string(i) + ".so";
        codes.push_back(registry->obtainProvider(again, 3, &found[i]));
    }
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < room; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(6, codes[i]);
        EXPECT_EQ(providers[i], found[i]);
        EXPECT_TRUE(found[i] != nullptr && found[i]->isValid());
    }

    // A place freed is taken again.
    EXPECT_EQ(0, registry->clearProvider(names.front()));
    testing::internal::CaptureStdout();
    code = registry->obtainProvider(over, 3, &out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, code);
}

TEST(ProviderName, BareNamesLiveInTheServicesFolder)
{
    const struct {
        std::string given;
        std::string path;
    } cases[] = {
        {"libk.so", "/opt/lockfernservice.zs/libk.so"},
        {"/usr/lib/libk.so", "/usr/lib/libk.so"},
        {"./libk.so", "./libk.so"},
        {std::string(2000, 'a'), ("/opt/lockfernservice.zs/" + std::string(2000, 'a')).substr(0, 1023)},
    };
    for (auto c : cases) {
        SMProvider p(c.given, 5);
        EXPECT_EQ(c.path, p.name());
        EXPECT_FALSE(p.isValid());
        EXPECT_EQ(-2, p.deleteCert(0));
        std::list<std::string> names;
        _CERTIFICATE_INFO_ q;
        EXPECT_EQ(-2, p.enumerateCerts(q, names));
    }
}

TEST(ProviderSplit, PiecesBetweenDelimitersEmptyOnesIncluded)
{
    const struct {
        std::string text;
        std::string delims;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a b", " ", {"a", "b"}},
        {"a  b", " ", {"a", "", "b"}},
        {"a ", " ", {"a", ""}},
        {"", " ", {""}},
        {"x,y z", ", ", {"x", "y", "z"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> v;
        split(c.text, c.delims, v);
        EXPECT_EQ(c.pieces, v) << c.text;
        std::string text = c.text;
        std::string delims = c.delims;
        std::list<std::string> l;
        split(text, delims, l);
        EXPECT_EQ(c.pieces, std::vector<std::string>(l.begin(), l.end()));
    }
}

// ---------------------------------------------------------------- SKF

class SkfProvider : public SkfProviderTest {};

TEST_F(SkfProvider, ListingNamesEveryContainerWithASigningCertificateAndItsText)
{
    int code = -1;
    std::vector<std::string> names = ListAll(&code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(StandardNames(), names);
    ASSERT_EQ(names.size(), my_publist.size());
    ASSERT_EQ(names.size(), provider->m_certvec.size());
    const char* where[][2] = {{"LockfernKey-A", "RSA-A"}, {"LockfernKey-A", "SM2-A"},
                              {"LockfernKey-B", "SM2-B"}, {"LockfernKey-B", "RSA-B"},
                              {"LockfernKey-B", "RSA-B2"}};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Base64::encode64(StoreCert(where[i][0], where[i][1])), my_publist[i]) << i;

    // A second listing appends as many again (the listing command empties
    // the list after each reply).
    ListAll();
    EXPECT_EQ(2 * names.size(), my_publist.size());
}

TEST_F(SkfProvider, QueriesFilterWithoutRegardToCase)
{
    devpki::X509Ptr sm2b = devpki::ParseCert(StoreCert("LockfernKey-B", "SM2-B"));
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(sm2b.get()), nullptr);
    char* hex = BN_bn2hex(bn);
    const std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);

    const struct {
        const char* name;
        std::function<void(_CERTIFICATE_INFO_&)> set;
        std::vector<std::string> names;
    } cases[] = {
        {"cn in another case", [](_CERTIFICATE_INFO_& q) { q.cn = "LOCKFERNKEY-A rsa-a SIGN"; },
         {"LockfernKey-A RSA-A sign"}},
        {"serial with leading zeros", [&](_CERTIFICATE_INFO_& q) { q.sn = "000" + serial; },
         {"LockfernKey-B SM2-B sign"}},
        {"organizational unit", [](_CERTIFICATE_INFO_& q) { q.ou = "lockfernkey-b"; },
         {"LockfernKey-B SM2-B sign", "LockfernKey-B RSA-B sign", "LockfernKey-B RSA-B2 sign"}},
        {"e-mail and country", [](_CERTIFICATE_INFO_& q) { q.e = "RSA-B2@LockfernKey-B.test"; q.c = "cn"; },
         {"LockfernKey-B RSA-B2 sign"}},
        {"subject never matches", [](_CERTIFICATE_INFO_& q) { q.subject = "x"; }, {}},
        {"pub and nkeys take no part", [](_CERTIFICATE_INFO_& q) { q.pub = "x"; q.nkeys = 9; },
         StandardNames()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        my_publist.clear();
        _CERTIFICATE_INFO_ query;
        c.set(query);
        std::list<std::string> names;
        EXPECT_EQ(0, provider->enumerateCerts(query, names));
        EXPECT_EQ(c.names, std::vector<std::string>(names.begin(), names.end()));
        EXPECT_EQ(c.names.size(), my_publist.size());
    }
}

TEST_F(SkfProvider, DisplayNamesStayUtf8WhateverTheCodePage)
{
    // SM2-A gets a certificate for its own key whose common name is a
    // BMPString.
    Pkey key = devpki::Sm2PublicFromCert(StoreCert("LockfernKey-A", "SM2-A"));
    Pkey issuer = devpki::GenP256();
    const std::string bmp = BmpNamedCert(key.get(), issuer.get(), kCnBmp);
    ASSERT_EQ(SAR_OK, provider->m_skf->Init("LockfernKey-A", "LockfernApp", "SM2-A", ""));
    ASSERT_EQ(SAR_OK, provider->m_skf->ImportCert(bmp, true));
    for (int page : {65001, 963, 0}) {
        SCOPED_TRACE(page);
        CodePage::Set(page);
        std::vector<std::string> names = ListAll();
        ASSERT_EQ(5u, names.size());
        EXPECT_EQ(kCnUtf8, names[1]);
        _CERTIFICATE_INFO_ info;
        ASSERT_EQ(1, provider->m_certvec[1]->getCertInfo(info, 1));
        EXPECT_EQ(kCnUtf8, info.cn);
        EXPECT_EQ("\xE7\xBB\x84\xE7\xBB\x87", info.o);
        EXPECT_EQ("0A1B", info.sn);
    }
}

TEST_F(SkfProvider, SelectionIndexRules)
{
    ASSERT_EQ(5u, ListAll().size());
    SMCertificate* none = reinterpret_cast<SMCertificate*>(0x1);
    for (int id : {0, 1, 4, 5, 6, -1}) {
        SCOPED_TRACE(id);
        SMCertificate* out = none;
        int code = provider->selectCert(1, id, &out);
        if (id >= 0 && id < 5) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(provider->m_certvec[static_cast<size_t>(id)], out);
        } else if (id == 5) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(provider->m_certvec.back(), out);
        } else {
            EXPECT_EQ(-2, code);
            EXPECT_EQ(none, out);
        }
    }
    EXPECT_EQ(-2, provider->selectCert(0, 0, nullptr));
}

TEST_F(SkfProvider, ALoanEndsAtTheNextListingWhoeverAsksForIt)
{
    ASSERT_EQ(5u, ListAll().size());
    SMCertificate* lent = nullptr;
    ASSERT_EQ(0, provider->selectCert(0, 1, &lent));
    const unsigned long long gen = provider->generation();
    EXPECT_EQ(lent, provider->lent(lent, gen));
    EXPECT_EQ(nullptr, provider->lent(lent, gen + 1));
    EXPECT_EQ(nullptr, provider->lent(nullptr, gen));

    ListAll();  // another client lists
    EXPECT_NE(gen, provider->generation());
    EXPECT_EQ(nullptr, provider->lent(lent, gen));
    SMCertificate* next = nullptr;
    ASSERT_EQ(0, provider->selectCert(0, 1, &next));
    EXPECT_EQ(next, provider->lent(next, provider->generation()));
    // Whatever address the new certificate has, the old loan stays ended.
    EXPECT_EQ(nullptr, provider->lent(next, gen));

    // Generations are not shared between providers.
    std::string lib = skftest::FullToken();
    SMProvider other(lib, 3);
    EXPECT_NE(provider->generation(), other.generation());
    EXPECT_EQ(nullptr, other.lent(next, provider->generation()));
}

TEST_F(SkfProvider, ExportDeleteAndDeviceQueries)
{
    ListAll();
    std::string out;
    EXPECT_EQ(-1, provider->exportCert(0, out, ""));
    EXPECT_EQ("", out);
    EXPECT_EQ(-1, provider->deleteCert(0));
    EXPECT_EQ(5u, ListAll().size());

    std::vector<std::string> devices{"kept"};
    EXPECT_EQ(0, provider->getKeyCount(devices));
    EXPECT_EQ((std::vector<std::string>{"kept", "LockfernKey-A", "LockfernKey-B"}), devices);

    EXPECT_EQ(0, provider->reset());
    {
        skftest::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_ConnectDev=0x0A000023");
        EXPECT_EQ(0x0A000023, provider->reset());
    }
    EXPECT_EQ(-2, provider->verifypin(nullptr));
    EXPECT_EQ(0, provider->verifypin(skftest::kPin));
    EXPECT_EQ(static_cast<int>(skftest::kPinIncorrect), provider->verifypin("000000"));
}

TEST_F(SkfProvider, RequestsAndTheCertificatesIssuedForThem)
{
    ListAll();
    csr_t csr;
    csr.CN = "fresh request";
    csr.O = "Lockfern";
    csr.keySize = 1024;
    csr.hash = 7;
    std::string pem;
    ASSERT_EQ(0, provider->genCSR(csr, pem));
    ASSERT_EQ(0u, pem.find("-----BEGIN CERTIFICATE REQUEST-----\n")) << pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(1, X509_REQ_verify(req, X509_REQ_get0_pubkey(req)));
    X509_REQ_free(req);
    const std::string requestContainer = provider->m_skf->m_containerName;

    // The CA issues; meanwhile a listing opens other containers.
    const std::string reqPath = StoreDir() + "/req.pem";
    const std::string certPath = StoreDir() + "/issued.der";
    std::ofstream(reqPath) << pem;
    skftoken_test::detail::RunFixture({"issue", StoreDir(), reqPath, certPath});
    std::ifstream in(certPath, std::ios::binary);
    const std::string issued((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ListAll();
    ASSERT_NE(requestContainer, provider->m_skf->m_containerName);

    std::string data = Base64::encode64(issued);
    EXPECT_EQ(0, provider->importCert(data, 0));
    std::vector<std::string> names = ListAll();
    ASSERT_EQ(6u, names.size());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "fresh request"));
    EXPECT_EQ(requestContainer, provider->m_skf->m_containerName);

    // A certificate for another key goes into the container that is open:
    // after a reset, the first with a signing certificate.
    ASSERT_EQ(0, provider->reset());
    ASSERT_EQ("RSA-A", provider->m_skf->m_containerName);
    Pkey key = sslcheck::CertKey(StoreCert("LockfernKey-A", "RSA-A"), false);
    Pkey issuer = devpki::GenP256();
    const std::string renewed = devpki::MakeCert(key.get(), issuer.get(), "RSA-A renewed");
    std::string renewedText = Base64::encode64(renewed);
    EXPECT_EQ(0, provider->importCert(renewedText, 0));
    names = ListAll();
    EXPECT_EQ("RSA-A renewed", names.at(0));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "fresh request"));
}

TEST_F(SkfProvider, AnSm2RequestThenItsSigningAndEnvelopedEncryptionCertificates)
{
    csr_t csr;
    csr.CN = "sm2 request";
    csr.hash = 6;
    std::string pem;
    ASSERT_EQ(0, provider->genCSR(csr, pem));
    const std::string reqPath = StoreDir() + "/req.pem";
    const std::string certPath = StoreDir() + "/issued.der";
    std::ofstream(reqPath) << pem;
    // The CA checks the request's SM2 signature before it issues.
    skftoken_test::detail::RunFixture({"issue", StoreDir(), reqPath, certPath});
    std::ifstream in(certPath, std::ios::binary);
    const std::string signCert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string one = Base64::encode64(signCert);
    ASSERT_EQ(0, provider->importCert(one, 0));

    // The encryption key pair, enveloped for the request's key.
    Pkey signPub = devpki::Sm2PublicFromCert(signCert);
    Pkey encKey = devpki::GenSm2();
    Pkey issuer = devpki::GenP256();
    const std::string encCert = devpki::MakeCert(encKey.get(), issuer.get(), "sm2 request enc");
    const std::string sm4 = devpki::Random(16);
    const std::string k1 = devpki::Sm2EncryptCompact(signPub.get(), sm4);
    const std::string k2 = devpki::Sm4EcbEncrypt(sm4, devpki::Sm2Private(encKey.get()));
    std::string three = Base64::encode64(encCert) + " " + Base64::encode64(k1) + " " + Base64::encode64(k2);
    ListAll();
    ASSERT_EQ(0, provider->importCert(three, 0));
    std::string exported;
    ASSERT_EQ(SAR_OK, provider->m_skf->ExportCert(exported, false));
    EXPECT_TRUE(exported == encCert);

    // The new container signs with the imported signing certificate.
    std::vector<std::string> names = ListAll();
    auto at = std::find(names.begin(), names.end(), "sm2 request");
    ASSERT_NE(names.end(), at);
    SMCertificate* cert = provider->m_certvec[static_cast<size_t>(at - names.begin())];
    std::string data = "with the new key";
    std::string out;
    ASSERT_EQ(0, cert->sign(data, 0x25, out));
    EXPECT_TRUE(sslcheck::Sm2VerifyAny(signPub.get(), data, out));
}

TEST_F(SkfProvider, ImportRefusals)
{
    const std::string rsaA = StoreCert("LockfernKey-A", "RSA-A");
    const std::string b64 = Base64::encode64(rsaA);
    struct {
        std::string data;
        int code;
    } cases[] = {
        {"", -2},
        {b64 + " " + b64, -2},                          // two parts
        {"@@@@", static_cast<int>(SAR_FAIL)},           // not a certificate
        // Another container's certificate: not for the open container's key.
        {Base64::encode64(StoreCert("LockfernKey-B", "RSA-B")), static_cast<int>(SAR_FAIL)},
        {" " + b64 + " x", -2},                         // empty first part
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        EXPECT_EQ(c.code, provider->importCert(c.data, 0));
    }
    // The open container kept its certificate.
    ASSERT_EQ(SAR_OK, provider->m_skf->Init("LockfernKey-A", "LockfernApp", "RSA-A", ""));
    std::string der;
    ASSERT_EQ(SAR_OK, provider->m_skf->ExportCert(der, true));
    EXPECT_TRUE(der == rsaA);
}

TEST_F(SkfProvider, RequestFailuresAnswerAsFailures)
{
    csr_t csr;
    csr.CN = "x";
    csr.keySize = 1024;
    std::string pem = "untouched";
    {
        skftest::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_CreateContainer=0x0A00002F");
        EXPECT_EQ(0x0A00002F, provider->genCSR(csr, pem));
    }
    {
        // A key of a size the device does not make: the request cannot be
        // signed.
        csr.keySize = 512;
        EXPECT_NE(0, provider->genCSR(csr, pem));
    }
    {
        // The device answers its signature call without writing a
        // signature: the request does not pass its own check.
        csr.keySize = 1024;
        skftest::ScopedEnv lie("SKFTOKEN_FAIL", "SKF_RSASignData:data=0");
        EXPECT_NE(0, provider->genCSR(csr, pem));
    }
    EXPECT_EQ("untouched", pem);
}

// ------------------------------------------------------------- PKCS#11

TEST(TokenProvider, ListingRequestsImportAndExportOnSoftHsm)
{
    SoftHsmToken t;
    ASSERT_TRUE(t.hsm.ok);
    const std::string one = t.AddRsa(0, "first", "a1", 1);
    const std::string two = t.AddRsa(1, "second", "b2", 2);
    SMProvider* p = t.Start();
    ASSERT_TRUE(p->isValid());
    ASSERT_TRUE(t.LoginUser());

    // A request before any listing: the provider opens its session itself.
    csr_t csr;
    csr.CN = "token request";
    csr.O = "Lockfern";
    csr.keySize = 512;  // not used: the token makes 2048 bits
    // Selector 3 names MD5 over a signature the token makes with SHA-1: the
    // request fails its own check, and that is a failure, not an empty
    // request.
    std::string none = "untouched";
    csr.hash = 3;
    EXPECT_EQ(-2, p->genCSR(csr, none));
    EXPECT_EQ("untouched", none);
    for (int hash : {9, 0, 4}) {
        SCOPED_TRACE(hash);
        csr.hash = hash;
        std::string der;
        ASSERT_EQ(0, p->genCSR(csr, der));
        const unsigned char* q = devpki::U(der);
        X509_REQ* req = d2i_X509_REQ(nullptr, &q, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, req);
        EXPECT_EQ(1, X509_REQ_verify(req, X509_REQ_get0_pubkey(req)));
        EXPECT_EQ(2048, EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req)));
        EXPECT_EQ(NID_sha1WithRSAEncryption, X509_REQ_get_signature_nid(req));
        if (hash == 0) {
            // The certificate a CA issues for it goes onto the token.
            Pkey issuer = devpki::GenP256();
            std::string cert = devpki::MakeCert(X509_REQ_get0_pubkey(req), issuer.get(), "issued");
            std::string b64 = Base64::encode64(cert);
            EXPECT_EQ(0, p->importCert(b64, 0));
        }
        X509_REQ_free(req);
    }

    int code = -1;
    std::vector<std::string> names = ListAll(*p, &code);
    EXPECT_EQ(0, code);
    // SoftHSM2 keeps its own order: the names and texts stay in step.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"first", "issued", "second"}), sorted);
    ASSERT_EQ(3u, my_publist.size());
    size_t second = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "first") {
            EXPECT_EQ(Base64::encode64(one), my_publist[i]);
        }
        if (names[i] == "second") {
            EXPECT_EQ(Base64::encode64(two), my_publist[i]);
            second = i;
        }
    }

    // A certificate for no key on the token, and no text at all.
    Pkey stranger = devpki::GenP256();
    std::string foreign = Base64::encode64(devpki::MakeCert(stranger.get(), stranger.get(), "foreign"));
    EXPECT_EQ(-2, p->importCert(foreign, 0));
    std::string empty;
    EXPECT_EQ(-2, p->importCert(empty, 0));

    std::string out;
    EXPECT_EQ(0, p->exportCert(static_cast<int>(second), out, "pin"));
    EXPECT_EQ(Base64::encode64(two), out);
    for (int id : {3, -1}) {
        std::string none = "untouched";
        EXPECT_EQ(-2, p->exportCert(id, none, ""));
        EXPECT_EQ("untouched", none);
    }
    EXPECT_EQ(-1, p->deleteCert(0));

    SMCertificate* sel = nullptr;
    EXPECT_EQ(0, p->selectCert(0, 2, &sel));
    EXPECT_EQ(p->m_certvec[2], sel);
    EXPECT_EQ(-2, p->selectCert(0, 3, &sel));
    EXPECT_EQ(-2, p->selectCert(0, -1, &sel));

    std::vector<std::string> devices{"kept"};
    EXPECT_EQ(-2, p->getKeyCount(devices));
    EXPECT_EQ(std::vector<std::string>{"kept"}, devices);
    EXPECT_EQ(0, p->reset());
}

TEST(TokenProvider, ListingsReuseTheirSessionAndFollowTheToken)
{
    Sm2ModuleToken t;
    Pkey key1 = devpki::GenSm2();
    Pkey key2 = devpki::GenSm2();
    Pkey issuer = devpki::GenP256();
    t.AddSm2(key1.get(), "sm2 one", "01");
    // A BMPString common name lists as its text; bytes that are no
    // certificate are not listed.
    t.token.AddCert(BmpNamedCert(key2.get(), issuer.get(), kCnBmp), "02");
    t.token.AddCert("no certificate at all", "03");
    // The module gives out one session only.
    t.token.Set("fail C_OpenSession 0x000000B1 after 1");
    SMProvider* p = t.Start();
    ASSERT_TRUE(p->isValid());

    CodePage::Set(963);
    for (int round = 0; round < 3; ++round) {
        int code = -1;
        EXPECT_EQ((std::vector<std::string>{"sm2 one", kCnUtf8}), ListAll(*p, &code));
        EXPECT_EQ(0, code);
    }
    CodePage::Set(65001);
    EXPECT_EQ(6u, my_publist.size());
    _CERTIFICATE_INFO_ info;
    ASSERT_EQ(1, p->m_certvec[1]->getCertInfo(info, 0));
    EXPECT_EQ(kCnUtf8, info.cn);

    // The token comes back in another slot: a new session there.
    t.token.Clear();
    t.token.Set("slots 2");
    t.token.Set("token 1");
    t.token.Write();
    EXPECT_EQ((std::vector<std::string>{"sm2 one", kCnUtf8}), ListAll(*p));

    // An export whose certificate cannot be read any more.
    t.token.Set("fail C_GetAttributeValue 0x00000030");
    t.token.Write();
    std::string out = "untouched";
    EXPECT_EQ(-2, p->exportCert(0, out, ""));
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(0, p->m_certvec[0]->getCertInfo(info, 0));

    // Without the token nothing is listed.
    t.token.Clear();
    t.token.Set("token none");
    t.token.Write();
    int code = 0;
    EXPECT_TRUE(ListAll(*p, &code).empty());
    EXPECT_EQ(-2, code);
    EXPECT_TRUE(p->m_certvec.empty());
    // The module makes no keys: no request.
    csr_t csr;
    csr.CN = "x";
    std::string der;
    EXPECT_EQ(-2, p->genCSR(csr, der));
}

// A token that refuses read/write sessions lists, exports and signs on a
// read-only one; requests and imports, which store objects, are refused.
// A writable token is given a read/write session.
TEST(TokenProvider, WriteProtectedTokenListsExportsAndSignsButStoresNothing)
{
    Sm2ModuleToken t;
    Pkey key = devpki::GenSm2();
    const std::string cert = t.AddSm2(key.get(), "read only", "01");
    t.token.Set("readonly");
    SMProvider* p = t.Start();
    ASSERT_TRUE(p->isValid());
    CK_FUNCTION_LIST* f = p->m_pkcs11->GetFunctionList();

    int code = -1;
    testing::internal::CaptureStdout();
    std::vector<std::string> names = ListAll(*p, &code);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, said.find("token write-protected: read-only session\n")) << said;
    EXPECT_EQ(std::vector<std::string>{"read only"}, names);
    EXPECT_EQ(0, code);
    ASSERT_NE(nullptr, p->m_session);
    EXPECT_FALSE(p->m_session->IsReadWrite());
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(p->m_session->GetHandle(), &info));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION), info.flags);

    std::string out;
    EXPECT_EQ(0, p->exportCert(0, out, ""));
    EXPECT_EQ(Base64::encode64(cert), out);

    SMCertificate* sel = nullptr;
    ASSERT_EQ(0, p->selectCert(0, 0, &sel));
    std::string data = "signed on a read-only session";
    std::string rs;
    ASSERT_EQ(0, sel->sign(data, 0x25, rs));
    Pkey pub = sslcheck::CertKey(cert, true);
    EXPECT_TRUE(sslcheck::Sm2VerifyAny(pub.get(), "signed on a read-only session", rs));

    csr_t csr;
    csr.CN = "never made";
    std::string der = "untouched";
    std::string b64 = Base64::encode64(cert);
    testing::internal::CaptureStdout();
    const int made = p->genCSR(csr, der);
    const int stored = p->importCert(b64, 0);
    const std::string refusals = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-2, made);
    EXPECT_EQ(-2, stored);
    EXPECT_EQ("read-only session: no key pair\nread-only session: no certificate stored\n", refusals);
    EXPECT_EQ("untouched", der);
    EXPECT_EQ(std::vector<std::string>{"read only"}, ListAll(*p));

    // The same token writable: read/write first, and that is what it gets.
    t.provider.reset();
    t.token.Clear();
    p = t.Start();
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(std::vector<std::string>{"read only"}, ListAll(*p));
    ASSERT_NE(nullptr, p->m_session);
    EXPECT_TRUE(p->m_session->IsReadWrite());
    ASSERT_EQ(CKR_OK, p->m_pkcs11->GetFunctionList()->C_GetSessionInfo(p->m_session->GetHandle(), &info));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION), info.flags);
}

TEST(TokenProvider, AModuleWithoutATokenIsNoProvider)
{
    Sm2ModuleToken t;
    t.token.Set("token none");
    SMProvider* p = t.Start();
    EXPECT_FALSE(p->isValid());
}

// ------------------------------------------------------------- memory

// Standard output goes nowhere while the object lives (the listings trace
// every step).
class Quiet {
public:
    Quiet()
    {
        fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// AddressSanitizer holds freed memory back (its quarantine), so there the
// resident size grows whatever the program keeps; its leak checker watches
// that build, and the plain build counts pages.
#if defined(__SANITIZE_ADDRESS__)
const bool kCountPages = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kCountPages = false;
#else
const bool kCountPages = true;
#endif
#else
const bool kCountPages = true;
#endif

long ResidentKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ProviderMemory, TenThousandListingsKeepMemoryFlat)
{
    Sm2ModuleToken p11;
    Pkey key = devpki::GenSm2();
    p11.AddSm2(key.get(), "one", "01");
    p11.AddSm2(key.get(), "two", "02");
    SMProvider* token = p11.Start();
    ASSERT_TRUE(token->isValid());

    skftest::ScopedStore store("twins");
    std::string lib = skftest::FullToken();
    SMProvider skf(lib, 3);
    ASSERT_TRUE(skf.isValid());

    // Listings alternate between the two kinds of provider.
    auto listings = [&](int n) {
        Quiet quiet;
        for (int i = 0; i < n; i += 2) {
            ListAll(*token);
            ListAll(skf);
            my_publist.clear();
        }
    };
    listings(1000);
    const long before = ResidentKb();
    listings(10000);
    const long after = ResidentKb();
    // A certificate object, parsed certificate or session left behind by
    // each listing would be megabytes here.
    if (kCountPages) {
        EXPECT_LT(after - before, 1024) << before << " kB before, " << after << " kB after";
    }
    EXPECT_EQ(2u, token->m_certvec.size());
    EXPECT_EQ(2u, skf.m_certvec.size());
}

}  // namespace
