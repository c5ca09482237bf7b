// What a listing and an operation cost the device: the token's call log
// counts every call of a listing of 1, 10 and 50 certificates, and of
// opening one listed certificate's container to sign. A page waits for each
// of those calls, and a slow device takes seconds for one export.

#include <cstdio>
#include <string>
#include <vector>

#include "provider_fixtures.h"

namespace {

using namespace provtest;

struct Cost {
    size_t calls = 0;    // every call of an entry
    size_t exports = 0;  // SKF_ExportCertificate calls among them
    size_t listed = 0;   // certificates listed
};

Cost Count(const skftest::CallLog& log)
{
    Cost c;
    for (const std::string& name : log.Names()) {
        ++c.calls;
        if (name == "SKF_ExportCertificate")
            ++c.exports;
    }
    return c;
}

// A listing of a store of n certificates (layout many:n), counted from the
// first call of the provider, which loads the library and opens a device,
// to the end of the listing.
Cost ListingCost(int n)
{
    skftest::ScopedStore store("many:" + std::to_string(n));
    my_publist.clear();
    std::string lib = skftest::FullToken();
    SMProvider provider(lib, 3);
    EXPECT_TRUE(provider.isValid());
    skftest::CallLog log;
    Cost c;
    std::vector<std::string> names = ListAll(provider);
    c = Count(log);
    c.listed = names.size();
    EXPECT_EQ(static_cast<size_t>(n), names.size());
    EXPECT_EQ(static_cast<size_t>(n), my_publist.size());
    my_publist.clear();
    return c;
}

// Signing with the first certificate of a listing of n, with nothing open
// on the device: the calls that open its container, before the device is
// asked for its PIN, and all calls of the signature.
Cost OpeningCost(int n, size_t* signCalls)
{
    skftest::ScopedStore store("many:" + std::to_string(n));
    my_publist.clear();
    std::string lib = skftest::FullToken();
    SMProvider provider(lib, 3);
    EXPECT_TRUE(provider.isValid());
    EXPECT_EQ(static_cast<size_t>(n), ListAll(provider).size());
    my_publist.clear();
    SMCertificate* cert = nullptr;
    EXPECT_EQ(0, provider.selectCert(1, 0, &cert));
    Cost c;
    if (cert == nullptr)
        return c;
    provider.m_skf->UnInit();
    skftest::CallLog log;
    std::string data = "Hello";
    std::string sig;
    EXPECT_EQ(0, cert->sign(data, 0x25, sig));
    // Signed by the first container's key, as OpenSSL sees it.
    Pkey key = sslcheck::CertKey(skftest::StoreCert(store.dir(), "ManyKey-1", "C001", true), true);
    EXPECT_EQ(64u, sig.size());
    EXPECT_TRUE(sslcheck::Sm2VerifyAny(key.get(), data, sig));
    std::vector<std::string> names = log.Names();
    *signCalls = names.size();
    for (const std::string& name : names) {
        if (name == "SKF_VerifyPIN")
            break;
        ++c.calls;
        if (name == "SKF_ExportCertificate")
            ++c.exports;
    }
    return c;
}

TEST(SkfListingCost, OpeningACertificatesContainerCostsTheSameWhateverTheListing)
{
    size_t sign1 = 0, sign10 = 0, sign50 = 0;
    const Cost one = OpeningCost(1, &sign1);
    const Cost ten = OpeningCost(10, &sign10);
    const Cost fifty = OpeningCost(50, &sign50);
    printf("opening a container after a listing of 1: %zu calls, %zu exports (signing %zu); "
           "10: %zu, %zu (%zu); 50: %zu, %zu (%zu)\n",
           one.calls, one.exports, sign1, ten.calls, ten.exports, sign10, fifty.calls,
           fifty.exports, sign50);
    EXPECT_EQ(one.calls, ten.calls);
    EXPECT_EQ(one.calls, fifty.calls);
    EXPECT_EQ(one.exports, fifty.exports);
    EXPECT_EQ(sign1, sign50);
    // Device, application and container opened by name, the container's
    // type, its signing certificate read (size, then data).
    EXPECT_LE(one.calls, 6u);
    EXPECT_LE(one.exports, 2u);
}

TEST(SkfListingCost, CallsPerListedCertificateStayConstant)
{
    const Cost one = ListingCost(1);
    const Cost ten = ListingCost(10);
    const Cost fifty = ListingCost(50);
    printf("listing of 1: %zu calls, %zu exports; 10: %zu calls, %zu exports; "
           "50: %zu calls, %zu exports\n",
           one.calls, one.exports, ten.calls, ten.exports, fifty.calls, fifty.exports);

    // The same devices and applications in every store: what the listing
    // costs beyond them grows by the same amount for each certificate.
    const size_t perCert = (ten.calls - one.calls) / 9;
    EXPECT_EQ(ten.calls - one.calls, 9 * perCert);
    EXPECT_EQ(fifty.calls - ten.calls, 40 * perCert);
    const size_t exportsPerCert = (ten.exports - one.exports) / 9;
    EXPECT_EQ(ten.exports - one.exports, 9 * exportsPerCert);
    EXPECT_EQ(fifty.exports - ten.exports, 40 * exportsPerCert);
    // The walk reads each certificate once and the listing twice more, each
    // read asking the size and then the data.
    EXPECT_LE(exportsPerCert, 6u);
    EXPECT_LE(perCert, 24u);
}

}  // namespace
