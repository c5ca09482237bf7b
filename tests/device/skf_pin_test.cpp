// PIN requests and device information through the open application.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skf_test_fixture.h"

namespace {

using skftest::kPin;
using skftest::kPinIncorrect;
using skftest::kPinLocked;

class Pin : public skftest::TokenTest {
protected:
    void SetUp() override { ASSERT_EQ(skf.Init("", "", "", ""), SAR_OK); }
};

TEST_F(Pin, VerifyPinHandsTheDeviceAnEmptyPinAndAlwaysAnswersZero)
{
    ULONG retry = 99;
    ULONG rc = SAR_FAIL;
    std::string out = skftest::Stdout([&] { rc = skf.VerifyPin(1, kPin, retry); });
    EXPECT_EQ(rc, SAR_OK);
    // The token refuses an empty PIN as out of range (it would have taken
    // the right one): the answer is only traced.
    const ULONG emptyRefused = 0x0A000027;
    char line[64];
    snprintf(line, sizeof line, "验pin  ret == %x\n", emptyRefused);
    EXPECT_NE(out.find("skf begin VerifyPin \n"), std::string::npos) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "skf end VerifyPin %X \n", emptyRefused);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(retry, 6u) << "an empty PIN costs no try";

    // A library that says no at all: still 0.
    skftest::ScopedEnv fail("SKFTOKEN_FAIL", "SKF_VerifyPIN=0xE0000042");
    rc = SAR_FAIL;
    out = skftest::Stdout([&] { rc = skf.VerifyPin(1, "", retry); });
    EXPECT_EQ(rc, SAR_OK);
    EXPECT_NE(out.find("skf end VerifyPin E0000042 \n"), std::string::npos) << out;

    // No application open: SAR_FAIL traced, 0 returned, no banner.
    skf.UnInit();
    rc = SAR_FAIL;
    out = skftest::Stdout([&] { rc = skf.VerifyPin(1, kPin, retry); });
    EXPECT_EQ(rc, SAR_OK);
    EXPECT_EQ(out, "skf begin VerifyPin \nskf end VerifyPin A000001 \n");
}

TEST_F(Pin, RetryCounterAndLock)
{
    ULONG retry = 0;
    EXPECT_EQ(skf.SetPin(kPin, retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    for (ULONG left = 5; left > 0; --left) {
        EXPECT_EQ(skf.SetPin("00000000", retry), kPinIncorrect);
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(skf.SetPin("00000000", retry), kPinLocked);
    EXPECT_EQ(retry, 0u);
    // Locked: the right PIN is refused too, also by the next provider over
    // the same store.
    EXPECT_EQ(skf.SetPin(kPin, retry), kPinLocked);
    CSKFProvider other(skftest::FullToken());
    ASSERT_EQ(other.Init("", "", "", ""), SAR_OK);
    EXPECT_EQ(other.SetPin(kPin, retry), kPinLocked);
    EXPECT_EQ(other.ChangePin(1, kPin, "11112222", retry), kPinLocked);
}

TEST_F(Pin, ChangePin)
{
    ULONG retry = 0;
    EXPECT_EQ(skf.ChangePin(1, "00000000", "11112222", retry), kPinIncorrect);
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(skf.ChangePin(1, kPin, "11112222", retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    EXPECT_EQ(skf.SetPin("11112222", retry), SAR_OK);
    EXPECT_EQ(skf.SetPin(kPin, retry), kPinIncorrect);
}

TEST_F(Pin, ClearSecureStateAndDeviceInfo)
{
    EXPECT_EQ(skf.ClearSecureState(), SAR_OK);
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(skf.GetDevInfo(&info), SAR_OK);
    EXPECT_STREQ(info.Label, "LockfernKey-A");
    EXPECT_EQ(skf.GetAppHandle(), skf.hApp);

    skf.UnInit();
    ULONG retry = 0;
    EXPECT_EQ(skf.ClearSecureState(), SAR_FAIL);
    EXPECT_EQ(skf.GetDevInfo(&info), SAR_FAIL);
    EXPECT_EQ(skf.SetPin(kPin, retry), SAR_FAIL);
    EXPECT_EQ(skf.ChangePin(1, kPin, "1", retry), SAR_FAIL);
}

}  // namespace
