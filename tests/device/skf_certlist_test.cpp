// The walk over every present device for certificates, and the export of
// the open container's certificate and public key.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_test_pki.h"
#include "skf_test_fixture.h"

namespace {

using skftest::ScopedEnv;

// Reduces each record to device/application/container, so one vector comparison checks both which
// certificates were found and the order the walk found them in.
std::vector<std::string> Where(const std::vector<CertContext>& certs)
{
    std::vector<std::string> out;
    for (const CertContext& c : certs)
        out.push_back(c.devName + "/" + c.appName + "/" + c.containerName);
    return out;
}

class CertList : public skftest::TokenTest {
protected:
    // Every record's certificate is the one the fixture put there.
    void ExpectStoreCerts(const std::vector<CertContext>& certs, bool sign)
    {
        // Each record must carry the certificate the store holds at its own device and container
        // (sign picks the signing or the encryption one) and the library path it was found
        // through.
        for (const CertContext& c : certs) {
            SCOPED_TRACE(c.devName + "/" + c.containerName);
            EXPECT_TRUE(c.cert == Cert(c.devName, c.containerName, sign));
            EXPECT_EQ(c.libPath, skftest::FullToken());
        }
    }
};

TEST_F(CertList, SigningAndEncryptionCertificates)
{
    std::vector<CertContext> certs;
    // Before LoadLib the walk fails and adds nothing.
    EXPECT_EQ(skf.GetCertList(certs, true), SAR_FAIL) << "nothing is loaded yet";
    EXPECT_TRUE(certs.empty());

    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
    // The order follows the library's enumeration, not the alphabet: on LockfernKey-B, SM2-B comes
    // before RSA-B. EMPTY-A and ENCONLY-A hold no signing certificate and give no record.
    EXPECT_EQ(Where(certs), (std::vector<std::string>{
                                "LockfernKey-A/LockfernApp/RSA-A",
                                "LockfernKey-A/LockfernApp/SM2-A",
                                "LockfernKey-B/LockfernApp/SM2-B",
                                "LockfernKey-B/LockfernApp/RSA-B",
                                "LockfernKey-B/SecondApp/RSA-B2",
                            }));
    ExpectStoreCerts(certs, true);
    EXPECT_EQ(calls.OpenObjects(), 0) << "the walk closes what it opened";

    // A record placed in the list beforehand stays first: the walk appends to what the caller
    // passed.
    std::vector<CertContext> enc = {CertContext{"kept", "", "", "", ""}};
    EXPECT_EQ(skf.GetCertList(enc, false), SAR_OK);
    // Seven is the kept record plus six found; ENCONLY-A now counts because it holds an encryption
    // certificate.
    ASSERT_EQ(enc.size(), 7u);
    EXPECT_EQ(enc.front().devName, "kept");
    enc.erase(enc.begin());
    EXPECT_EQ(Where(enc), (std::vector<std::string>{
                              "LockfernKey-A/LockfernApp/RSA-A",
                              "LockfernKey-A/LockfernApp/SM2-A",
                              "LockfernKey-A/LockfernApp/ENCONLY-A",
                              "LockfernKey-B/LockfernApp/SM2-B",
                              "LockfernKey-B/LockfernApp/RSA-B",
                              "LockfernKey-B/SecondApp/RSA-B2",
                          }));
    ExpectStoreCerts(enc, false);
}

// A device, application or container that fails is passed over; what was
// found elsewhere stays and the walk still succeeds.
TEST_F(CertList, FailuresOnlySkip)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    // Each rule makes one call fail for one name; the expected list is the full one minus what
    // sits under that name. A refused connect to LockfernKey-A drops its two records; a refused
    // application listing on LockfernKey-B drops all three of B's.
    const struct {
        const char* rule;
        std::vector<std::string> found;
    } cases[] = {
        {"SKF_ConnectDev@LockfernKey-A=0x0A000023",
         {"LockfernKey-B/LockfernApp/SM2-B", "LockfernKey-B/LockfernApp/RSA-B",
          "LockfernKey-B/SecondApp/RSA-B2"}},
        {"SKF_EnumApplication@LockfernKey-B=0x8A000001",
         {"LockfernKey-A/LockfernApp/RSA-A", "LockfernKey-A/LockfernApp/SM2-A"}},
        {"SKF_OpenApplication@SecondApp=0x0A00002E",
         {"LockfernKey-A/LockfernApp/RSA-A", "LockfernKey-A/LockfernApp/SM2-A",
          "LockfernKey-B/LockfernApp/SM2-B", "LockfernKey-B/LockfernApp/RSA-B"}},
        {"SKF_EnumContainer@LockfernKey-A:data=0x0A000020",
         {"LockfernKey-B/LockfernApp/SM2-B", "LockfernKey-B/LockfernApp/RSA-B",
          "LockfernKey-B/SecondApp/RSA-B2"}},
        {"SKF_OpenContainer@SM2-A=0x0A000005",
         {"LockfernKey-A/LockfernApp/RSA-A", "LockfernKey-B/LockfernApp/SM2-B",
          "LockfernKey-B/LockfernApp/RSA-B", "LockfernKey-B/SecondApp/RSA-B2"}},
        {"SKF_ExportCertificate@RSA-A:data=0x0A000020",
         {"LockfernKey-A/LockfernApp/SM2-A", "LockfernKey-B/LockfernApp/SM2-B",
          "LockfernKey-B/LockfernApp/RSA-B", "LockfernKey-B/SecondApp/RSA-B2"}},
        // The last container visited fails: it does not hide the rest.
        {"SKF_ExportCertificate@RSA-B2=0x0A00001C",
         {"LockfernKey-A/LockfernApp/RSA-A", "LockfernKey-A/LockfernApp/SM2-A",
          "LockfernKey-B/LockfernApp/SM2-B", "LockfernKey-B/LockfernApp/RSA-B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ScopedEnv fail("SKFTOKEN_FAIL", c.rule);
        std::vector<CertContext> certs;
        // Every skip still ends in SAR_OK, and every handle opened on the way is closed again.
        EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
        EXPECT_EQ(Where(certs), c.found);
        EXPECT_EQ(calls.OpenObjects(), 0);
    }
}

TEST_F(CertList, DeviceListFailureEndsTheWalk)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    // Both the length question and the data call of the device listing are made to fail; the walk
    // stops there and returns the library's own code rather than SAR_FAIL.
    for (const char* rule : {"SKF_EnumDev:size=0xC0000001", "SKF_EnumDev:data=0xC0000001"}) {
        SCOPED_TRACE(rule);
        ScopedEnv fail("SKFTOKEN_FAIL", rule);
        std::vector<CertContext> certs;
        EXPECT_EQ(skf.GetCertList(certs, true), 0xC0000001u);
        EXPECT_TRUE(certs.empty());
    }
}

TEST_F(CertList, MissingEntryFailsBeforeAnyDeviceCall)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    // A copy of the loaded table; each pass restores it first, so exactly one entry is missing at
    // a time.
    const SKFEntryTable full = skf.m_skf;
    // Closing entries count as much as opening ones: with any of them missing the walk fails.
    const std::function<void(SKFEntryTable&)> drops[] = {
        [](SKFEntryTable& t) { t.SKF_EnumDev = nullptr; },
        [](SKFEntryTable& t) { t.SKF_ConnectDev = nullptr; },
        [](SKFEntryTable& t) { t.SKF_EnumApplication = nullptr; },
        [](SKFEntryTable& t) { t.SKF_OpenApplication = nullptr; },
        [](SKFEntryTable& t) { t.SKF_EnumContainer = nullptr; },
        [](SKFEntryTable& t) { t.SKF_OpenContainer = nullptr; },
        [](SKFEntryTable& t) { t.SKF_ExportCertificate = nullptr; },
        [](SKFEntryTable& t) { t.SKF_CloseContainer = nullptr; },
        [](SKFEntryTable& t) { t.SKF_CloseApplication = nullptr; },
        [](SKFEntryTable& t) { t.SKF_DisConnectDev = nullptr; },
    };
    for (const auto& drop : drops) {
        skf.m_skf = full;
        drop(skf.m_skf);
        skftest::CallLog log;
        std::vector<CertContext> certs;
        EXPECT_EQ(skf.GetCertList(certs, true), SAR_FAIL);
        EXPECT_TRUE(certs.empty());
        // The call log stays empty: the entries are checked before the first device call.
        EXPECT_TRUE(log.Names().empty());
    }
}

TEST_F(CertList, LengthsBeyondTheBuffer)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    {
        // Each certificate is the bytes the buffer holds, not the length
        // the library claims.
        ScopedEnv lie("SKFTOKEN_LIE",
                      "SKF_ExportCertificate=over:100000,SKF_EnumContainer=over:3,SKF_EnumDev=noend");
        std::vector<CertContext> certs;
        EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
        // Five records, as with an honest library: the claimed lengths change neither the count
        // nor the certificate bytes kept.
        EXPECT_EQ(certs.size(), 5u);
        ExpectStoreCerts(certs, true);
    }
    {
        // A certificate of no bytes is no certificate.
        ScopedEnv lie("SKFTOKEN_LIE", "SKF_ExportCertificate=zero");
        std::vector<CertContext> certs;
        EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
        // Every certificate comes back empty, so every record is dropped, yet the walk itself
        // succeeds.
        EXPECT_TRUE(certs.empty());
    }
}

TEST(CertListLayouts, DevicesThatAreNotThereOrHoldNothing)
{
    // None of these store layouts yields a certificate, and an empty result is still SAR_OK.
    for (const char* layout : {"none", "absent", "blank"}) {
        SCOPED_TRACE(layout);
        skftest::ScopedStore store(layout);
        // Each layout gets its own provider, built after ScopedStore has set that store up.
        CSKFProvider skf(skftest::FullToken());
        ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
        std::vector<CertContext> certs;
        EXPECT_EQ(skf.GetCertList(certs, true), SAR_OK);
        EXPECT_TRUE(certs.empty());
    }
}

TEST(CertListLayouts, TwinContainersAreTwoCertificates)
{
    // A device that fails to connect between two that work.
    skftest::ScopedStore store("twins absent multi");
    CSKFProvider skf(skftest::FullToken());
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    std::vector<CertContext> certs;
    ASSERT_EQ(skf.GetCertList(certs, true), SAR_OK);
    // TwinKey-1 and TwinKey-2 both hold a container named C; each is its own record with its own
    // certificate, as the next line checks.
    ASSERT_EQ(Where(certs), (std::vector<std::string>{
                                "TwinKey-1/LockfernApp/C", "TwinKey-2/LockfernApp/C",
                                "MultiKey/LockfernApp/SM2-1", "MultiKey/LockfernApp/RSA-1",
                                "MultiKey/LockfernApp/SM2-2", "MultiKey/LockfernApp/RSA-2"}));
    EXPECT_NE(certs[0].cert, certs[1].cert);
    for (const CertContext& c : certs)
        EXPECT_TRUE(c.cert == skftest::StoreCert(store.dir(), c.devName, c.containerName, true));

    // Failing the connect to TwinKey-2 drops only its one record: six become five, and MultiKey
    // moves up to follow TwinKey-1.
    ScopedEnv fail("SKFTOKEN_FAIL", "SKF_ConnectDev@TwinKey-2=0x0A000023");
    certs.clear();
    ASSERT_EQ(skf.GetCertList(certs, true), SAR_OK);
    EXPECT_EQ(certs.size(), 5u);
    EXPECT_EQ(certs[0].devName, "TwinKey-1");
    EXPECT_EQ(certs[1].devName, "MultiKey");
}

TEST_F(CertList, ExportCert)
{
    std::string der = "untouched";
    ULONG rc = SAR_OK;
    // Stdout captures what ExportCert prints; with no open container it prints the code as a
    // signed int after "ret == " and leaves der alone.
    std::string out = skftest::Stdout([&] { rc = skf.ExportCert(der, true); });
    EXPECT_EQ(rc, SAR_FAIL);
    EXPECT_EQ(out, "ret == " + std::to_string(static_cast<int>(SAR_FAIL)) + "\n");
    EXPECT_EQ(der, "untouched");

    // Empty device and application names still land on LockfernKey-A here, as the exported
    // certificates show; the same open container answers for both the signing and the encryption
    // certificate.
    ASSERT_EQ(skf.Init_SM3("", "", "SM2-A", ""), SAR_OK);
    EXPECT_EQ(skf.ExportCert(der, true), SAR_OK);
    EXPECT_TRUE(der == Cert("LockfernKey-A", "SM2-A", true));
    EXPECT_EQ(skf.ExportCert(der, false), SAR_OK);
    EXPECT_TRUE(der == Cert("LockfernKey-A", "SM2-A", false));

    // A container without the asked certificate: the library's code, der
    // as it was, the code traced.
    ASSERT_EQ(skf.Init("", "", "EMPTY-A", ""), SAR_OK);
    for (bool sign : {true, false}) {
        der = "untouched";
        out = skftest::Stdout([&] { rc = skf.ExportCert(der, sign); });
        EXPECT_EQ(rc, skftest::kCertNotFound);
        EXPECT_EQ(out, "ret == " + std::to_string(static_cast<int>(skftest::kCertNotFound)) + "\n");
        EXPECT_EQ(der, "untouched");
    }

    ASSERT_EQ(skf.Init("", "", "RSA-A", ""), SAR_OK);
    {
        // A length claimed past the certificate does not change the result: der equals the stored
        // certificate.
        ScopedEnv lie("SKFTOKEN_LIE", "SKF_ExportCertificate=over:65536");
        EXPECT_EQ(skf.ExportCert(der, true), SAR_OK);
        EXPECT_TRUE(der == Cert("LockfernKey-A", "RSA-A", true));
    }
    {
        // A failing data call returns the library's code unchanged and leaves der as it was.
        ScopedEnv fail("SKFTOKEN_FAIL", "SKF_ExportCertificate:data=0x80000001");
        der = "untouched";
        EXPECT_EQ(skf.ExportCert(der, true), 0x80000001u);
        EXPECT_EQ(der, "untouched");
    }
}

TEST_F(CertList, ExportPubKey)
{
    ASSERT_EQ(skf.Init_SM3("", "", "SM2-A", ""), SAR_OK);
    ECCPUBLICKEYBLOB blob;
    // len goes in as the blob's size and must come back unchanged.
    ULONG len = sizeof(blob);
    ASSERT_EQ(skf.ExportPubKey(blob, len), SAR_OK);
    EXPECT_EQ(len, sizeof(blob));
    EXPECT_EQ(blob.BitLen, 256u);
    devpki::X509Ptr cert = devpki::ParseCert(Cert("LockfernKey-A", "SM2-A", true));
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    // The certificate's key bit string holds a leading format byte, then 32 bytes of X and 32 of
    // Y, hence substr(1, 32) and substr(33, 32).
    std::string point(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                      static_cast<size_t>(ASN1_STRING_length(bits)));
    // Devices right-align the coordinates in their 64-byte fields.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.XCoordinate) + 32, 32), point.substr(1, 32));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.YCoordinate) + 32, 32), point.substr(33, 32));

    ASSERT_EQ(skf.Init("", "", "EMPTY-A", ""), SAR_OK);
    len = sizeof(blob);
    // EMPTY-A holds no key, so the export fails with some non-OK code.
    EXPECT_NE(skf.ExportPubKey(blob, len), SAR_OK);
}

// A library that shows more certificates than a key can hold fails the
// walk, and the caller's list keeps only what it had; every handle the walk
// opened is closed.
class CrowdedCertList : public skftest::TokenTest {
protected:
    // The fixture builds its store from the layout "many:1025".
    CrowdedCertList() : TokenTest("many:1025") {}
};

TEST_F(CrowdedCertList, TooManyCertificatesFailTheWalk)
{
    ASSERT_EQ(skf.LoadLib(skftest::FullToken()), 0);
    std::vector<CertContext> certs = {CertContext{"kept", "", "", "", ""}};
    // The walk fails as a whole rather than returning a cut-short list.
    EXPECT_EQ(skf.GetCertList(certs, true), SAR_FAIL);
    ASSERT_EQ(certs.size(), 1u);
    // Only the pre-placed record remains; nothing found before the failure is kept.
    EXPECT_EQ(certs.front().devName, "kept");
    EXPECT_EQ(calls.OpenObjects(), 0);
}

}  // namespace
