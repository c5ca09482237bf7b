// The USB-key loader against a test library that signs with an OpenSSL
// key (every signature checked by OpenSSL here), one that lacks the entry
// points, and a library that misbehaves with its lengths and buffers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <random>
#include <string>

#include "UsbKey.h"
#include "test_devices.h"

namespace {

const std::string kDeviceDir = TestDeviceDir() + "/";
const char kLibrary[] = "libtestukey.so";
const char kBareLibrary[] = "libtestukey_bare.so";

enum Mode { kNormal = 0, kLengthsTooLong = 1, kLengthsNegative = 2, kFailing = 3 };

// The test library's own controls, reached through the same handle that the
// loader gets.
struct TestLibrary {
    TestLibrary()
    {
        handle = dlopen((kDeviceDir + kLibrary).c_str(), RTLD_LAZY);
        if (handle != nullptr) {
            setMode = reinterpret_cast<void (*)(int)>(dlsym(handle, "testukey_SetMode"));
            signCalls = reinterpret_cast<int (*)()>(dlsym(handle, "testukey_SignCalls"));
            lastDataLength = reinterpret_cast<int (*)()>(dlsym(handle, "testukey_LastDataLength"));
        }
    }
    void* handle = nullptr;
    void (*setMode)(int) = nullptr;
    int (*signCalls)() = nullptr;
    int (*lastDataLength)() = nullptr;
};

TestLibrary& Lib()
{
    static TestLibrary lib;
    return lib;
}

bool VerifyEcdsa(const std::string& publicPem, const std::string& data, const std::string& sig)
{
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

class UsbKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Lib().setMode, nullptr) << dlerror();
        Lib().setMode(kNormal);
    }
    void TearDown() override { Lib().setMode(kNormal); }
};

TEST_F(UsbKey, CallsBeforeLoadingCallNothingAndLeaveOutputs)
{
    ukey key;
    std::string serial = "keep", first = "keep1", second = "keep2", signature = "keep3";
    int calls = Lib().signCalls();
    EXPECT_EQ(key.GetSerialNumber(serial), -1);
    EXPECT_EQ(key.Init(first, second), -1);
    EXPECT_EQ(key.Sign("data", signature), -1);
    EXPECT_EQ(serial, "keep");
    EXPECT_EQ(first, "keep1");
    EXPECT_EQ(second, "keep2");
    EXPECT_EQ(signature, "keep3");
    EXPECT_EQ(Lib().signCalls(), calls);
}

TEST_F(UsbKey, LoadsInitialisesSignsAndReadsTheSerial)
{
    ukey key;
    testing::internal::CaptureStdout();
    const int loaded = key.LoadLibFrom(kDeviceDir, kLibrary);
    const std::string traced = testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 0) << traced;
    EXPECT_EQ(traced, "load so path : " + kDeviceDir + kLibrary + "\n");
    EXPECT_TRUE(key.HasSerialNumber() && key.HasInit() && key.HasSign() && key.HasErrMsg());

    std::string label, publicPem;
    ASSERT_EQ(key.Init(label, publicPem), 0);
    EXPECT_EQ(label, "lockfern test ukey");
    EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << publicPem;

    // The whole data reaches the library, zero bytes and percent signs
    // included, and the signature comes back whole.
    const std::string data("pay 100% \0 to account 42", 24);
    std::string signature;
    ASSERT_EQ(key.Sign(data, signature), 0);
    EXPECT_EQ(Lib().lastDataLength(), 24);
    EXPECT_TRUE(VerifyEcdsa(publicPem, data, signature));
    EXPECT_FALSE(VerifyEcdsa(publicPem, data.substr(0, 23), signature));

    std::string empty;
    ASSERT_EQ(key.Sign("", empty), 0);
    EXPECT_TRUE(VerifyEcdsa(publicPem, "", empty));

    std::string serial;
    testing::internal::CaptureStdout();
    const int read = key.GetSerialNumber(serial);
    const std::string serialTraced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(serialTraced, "UKEY_GetSerialNumber\nUKEY_GetSerialNumber 0\n");
    EXPECT_EQ(serial, "TUK-2023-000042");
}

// Files that are not a USB-key library are read and refused before the
// loader maps them: one without the entry points, one that only calls them,
// one whose start-up code would end the process (in a child, which reports
// back). A loaded library's entry points stay.
TEST_F(UsbKey, FilesWithoutTheEntryPointsAreRefusedBeforeLoading)
{
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {kBareLibrary, "does not export hisu_ukey_GetSerialNumber"},
        {"liboddlib_caller.so", "hisu_ukey_GetSerialNumber is only referenced, not defined"},
        {"liboddlib_plain.so", "does not export hisu_ukey_GetSerialNumber"},
    };
    ukey key;
    ASSERT_EQ(key.LoadLibFrom(kDeviceDir, kLibrary), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        testing::internal::CaptureStdout();
        const int loaded = key.LoadLibFrom(kDeviceDir, c.file);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, -1);
        EXPECT_EQ(traced,
                  "load so path : " + kDeviceDir + c.file + "\nlibrary refused: " + kDeviceDir + c.file +
                      ": " + c.reason + "\n");
        EXPECT_EQ(nullptr, dlopen((kDeviceDir + c.file).c_str(), RTLD_LAZY | RTLD_NOLOAD));
    }
    std::string label, publicPem, signature;
    ASSERT_EQ(key.Init(label, publicPem), 0);
    ASSERT_EQ(key.Sign("kept", signature), 0);
    EXPECT_TRUE(VerifyEcdsa(publicPem, "kept", signature));

    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        ukey fresh;
        int rc = fresh.LoadLibFrom(kDeviceDir, "liboddlib_exit.so");
        _exit(rc == -1 && !fresh.HasSign() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "97: the library's start-up code ran";
}

// A load that fails leaves the entry points of the last successful one.
TEST_F(UsbKey, FailedLoadsKeepTheLoadedLibrary)
{
    ukey key;
    ASSERT_EQ(key.LoadLibFrom(kDeviceDir, kLibrary), 0);

    // A name no library installed in the fixed install directory carries.
    const std::string absent =
        "libnothere-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device()()) + ".so";
    testing::internal::CaptureStdout();
    const int loaded = key.LoadLib(absent);
    const std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, -1);
    EXPECT_EQ(traced, std::string("load so path : ") + ukey::kInstallDir + absent + "\n");

    // Names that would load another file than they say: a path that does not
    // fit the 1,024-byte path buffer is refused rather than cut to a library
    // that exists, and so is a name with a zero byte inside.
    std::string padding(1023 - kDeviceDir.size() - std::string(kLibrary).size(), '/');
    std::string tooLong = padding + kLibrary + ".old";
    ASSERT_EQ((kDeviceDir + padding + kLibrary).size(), 1023u);
    const std::string refused[] = {
        "libnothere.so",
        tooLong,
        std::string(kLibrary) + std::string("\0.old", 5),
    };
    for (const std::string& name : refused) {
        ukey fresh;
        testing::internal::CaptureStdout();
        const int freshLoaded = fresh.LoadLibFrom(kDeviceDir, name);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(freshLoaded, -1) << name.size();
        EXPECT_FALSE(fresh.HasSign()) << name.size();
        EXPECT_EQ(key.LoadLibFrom(kDeviceDir, name), -1);
    }

    std::string label, publicPem, signature;
    ASSERT_EQ(key.Init(label, publicPem), 0);
    ASSERT_EQ(key.Sign("still here", signature), 0);
    EXPECT_TRUE(VerifyEcdsa(publicPem, "still here", signature));
}

// Whatever lengths the library hands back, no output takes more than the
// 256 bytes of its buffer, and a negative length gives an empty output; a
// serial that fills its buffer without a zero ends at the buffer's end.
TEST_F(UsbKey, LengthsFromTheLibraryAreHeldToTheBuffers)
{
    ukey key;
    ASSERT_EQ(key.LoadLibFrom(kDeviceDir, kLibrary), 0);
    std::string first, second, signature, serial;

    Lib().setMode(kLengthsTooLong);
    EXPECT_EQ(key.Init(first, second), 0);
    EXPECT_EQ(first, std::string(256, 'A'));
    EXPECT_EQ(second, std::string(256, 'B'));
    EXPECT_EQ(key.Sign("x", signature), 0);
    EXPECT_EQ(signature, std::string(256, 'G'));
    testing::internal::CaptureStdout();
    const int read = key.GetSerialNumber(serial);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(serial, std::string(256, 'S'));

    Lib().setMode(kLengthsNegative);
    EXPECT_EQ(key.Init(first, second), 0);
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(key.Sign("x", signature), 0);
    EXPECT_EQ(signature, "");
}

// A failing library still hands back what it wrote, with its own code.
TEST_F(UsbKey, FailureCodesPassUpWithTheOutputs)
{
    ukey key;
    ASSERT_EQ(key.LoadLibFrom(kDeviceDir, kLibrary), 0);
    Lib().setMode(kFailing);
    std::string first, second, signature, serial;
    EXPECT_EQ(key.Init(first, second), 17);
    EXPECT_EQ(first, "part1");
    EXPECT_EQ(second, "part2");
    EXPECT_EQ(key.Sign("x", signature), 17);
    EXPECT_EQ(signature, "half");
    testing::internal::CaptureStdout();
    const int read = key.GetSerialNumber(serial);
    const std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 17);
    EXPECT_EQ(traced, "UKEY_GetSerialNumber\nUKEY_GetSerialNumber 17\n");
    EXPECT_EQ(serial, "partial");
}

TEST_F(UsbKey, TheStaticInstance)
{
    EXPECT_EQ(ukey::GetInstance(), &ukey::s_ukey);
    ASSERT_EQ(ukey::GetInstance()->LoadLibFrom(kDeviceDir, kLibrary), 0);
    std::string serial;
    testing::internal::CaptureStdout();
    const int read = ukey::GetInstance()->GetSerialNumber(serial);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(serial, "TUK-2023-000042");
}

// The service names nothing of the loader, yet its one instance is built
// before main and destroyed at exit: a program of the device layer that
// does not name it either reports, through its exit handlers, when the
// instance was registered and that its destructor ran.
TEST(UsbKeyLifetime, BuiltBeforeMainAndDestroyedAtExitInAProgramThatNeverNamesIt)
{
    std::string out;
    FILE* p = popen((std::string(LOCKFERN_BINARY_DIR) + "/tests/ukey_lifetime").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "instance found\n"
              "destructor registered before main\n"
              "main\n"
              "destructor ran at exit\n");
}

// The service program itself carries the instance and its start-up code.
TEST(UsbKeyLifetime, TheServiceProgramCarriesTheInstance)
{
    std::string symbols;
    FILE* p = popen(("nm " + std::string(LOCKFERN_BINARY_DIR) + "/lockfernservice").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        symbols.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_NE(symbols.find(" B _ZN4ukey6s_ukeyE\n"), std::string::npos);
    EXPECT_NE(symbols.find(" _GLOBAL__sub_I_UsbKey.cpp\n"), std::string::npos);
}

}  // namespace
