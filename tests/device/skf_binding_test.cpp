// Loading an SKF library and the rules every operation keeps before a
// library answers: a missing library, a missing entry, no open handle.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SKFProvider.h"

namespace {

// Init and Init_SM3 return -1 as a ULONG when the library cannot be loaded; the cast makes the
// comparison use the same unsigned type as those return values.
const ULONG kLoadFailed = static_cast<ULONG>(-1);

TEST(SKFBinding, EntryTableHasEveryName)
{
    // 96 names, matching the pointer count checked below; the first, third and last names pin the
    // table's order at both ends.
    ASSERT_EQ(kSKFEntryCount, 96u);
    EXPECT_STREQ(kSKFEntryNames[0], "SKF_WaitForDevEvent");
    EXPECT_STREQ(kSKFEntryNames[2], "SKF_EnumDev");
    EXPECT_STREQ(kSKFEntryNames[95], "SKF_ECCSignDataEx");
    // One pointer per name, nothing else in the table.
    EXPECT_EQ(sizeof(SKFEntryTable), 96 * sizeof(void*));
}

TEST(SKFBinding, MissingLibraryReportsAndRetries)
{
    const std::string path = "/nonexistent/libnothere.so";
    CSKFProvider skf(path);

    ::testing::internal::CaptureStderr();
    // A failed load returns -1, writes one message to stderr that names the path and ends in a
    // newline, and leaves hLib null.
    EXPECT_EQ(skf.LoadLib(path), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("libnothere.so"), std::string::npos) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(skf.hLib, nullptr);

    // Each opening operation tries again, and says so again.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(skf.Init("", "", "", ""), kLoadFailed);
    EXPECT_EQ(skf.Init_SM3("", "", "", ""), kLoadFailed);
    // getConnectType reports the failed load as -2, where the two Init calls give -1.
    EXPECT_EQ(skf.getConnectType("c"), -2);
    err = ::testing::internal::GetCapturedStderr();
    size_t count = 0;
    // Searching again from one past each hit counts every mention, so exactly three means one
    // message for each of the three calls.
    for (size_t at = err.find("libnothere.so"); at != std::string::npos;
         at = err.find("libnothere.so", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << err;
    // After three failed attempts neither the library handle nor a device handle was set.
    EXPECT_EQ(skf.hLib, nullptr);
    EXPECT_EQ(skf.hDev, nullptr);
}

TEST(SKFBinding, EveryOperationFailsBeforeAnyLoad)
{
    CSKFProvider skf("/nonexistent/lib.so");
    std::vector<std::string> names;
    std::string out;
    ULONG retry = 0;
    DEVINFO info;
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof(pub);
    // std::function<ULONG()> lets calls with different arguments share one table; what labels the
    // failing case in the message.
    const struct {
        const char* what;
        std::function<ULONG()> call;
    } cases[] = {
        {"GetDevNameList", [&] { return skf.GetDevNameList(names); }},
        {"GetAppNameList", [&] { return skf.GetAppNameList(names); }},
        {"GetContainerNameList", [&] { return skf.GetContainerNameList(names); }},
        {"GetCertList", [&] {
             std::vector<CertContext> certs;
             return skf.GetCertList(certs, true);
         }},
        {"ExportCert", [&] { return skf.ExportCert(out, true); }},
        {"ExportPubKey", [&] { return skf.ExportPubKey(pub, len); }},
        {"SetPin", [&] { return skf.SetPin("1234", retry); }},
        {"ChangePin", [&] { return skf.ChangePin(1, "a", "b", retry); }},
        {"ClearSecureState", [&] { return skf.ClearSecureState(); }},
        {"GetDevInfo", [&] { return skf.GetDevInfo(&info); }},
        {"ImportCert", [&] { return skf.ImportCert("x", true); }},
        {"ImportCert 5", [&] { return skf.ImportCert("x", false, "k1", "k2", 0x401); }},
        {"ImportKey", [&] { return skf.ImportKey("k1", "k2", "x", 0x401); }},
        {"ImportKey 3", [&] { return skf.ImportKey("k1", "k2", "x"); }},
        {"ImportECCKey", [&] { return skf.ImportECCKey(std::string(400, '\0')); }},
    };
    // With no library loaded, each call, the import and PIN ones included, answers SAR_FAIL.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), SAR_FAIL) << c.what;
    // The list and export outputs stay empty: a failed call writes nothing to them.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(out.empty());
    // Nothing to close, and the PIN request always answers 0.
    EXPECT_EQ(skf.UnInit(), SAR_OK);
    EXPECT_EQ(skf.VerifyPin(1, "", retry), SAR_OK);
    // No application was opened, so there is no handle to give.
    EXPECT_EQ(skf.GetAppHandle(), nullptr);
}

}  // namespace
