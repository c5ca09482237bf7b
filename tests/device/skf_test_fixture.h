#pragma once

// The software SKF token as the device tests meet it: CSKFProvider loads
// the token library from the test device folder through dlopen, exactly as
// it loads a vendor's, over a private copy of a store that the fixture tool
// made (layouts "standard", "multi", "twins", "absent", "blank", "none"; the
// token's README lists what each holds). The token's switches are
// environment variables, set for the length of a scope.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../devices/skftoken/skftoken_fixture.h"
#include "SKFProvider.h"

namespace skftest {

using skftoken_test::FreshStore;
using skftoken_test::ScopedEnv;
using skftoken_test::ScopedStore;
using skftoken_test::TokenPath;

// Codes the token answers with that the tests name.
const ULONG kInData = 0x0A000011;
const ULONG kCertNotFound = 0x0A00001C;
const ULONG kPinIncorrect = 0x0A000024;
const ULONG kPinLocked = 0x0A000025;

const char kPin[] = "12345678";  // every application's user PIN in the fixture stores

// An RSA public key as a device's public-key blob, modulus and exponent
// right-aligned in their fields.
inline RSAPUBLICKEYBLOB RsaBlob(EVP_PKEY* key)
{
    RSAPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    b.AlgID = 0x00010000;
    b.BitLen = static_cast<ULONG>(BN_num_bits(n));
    BN_bn2binpad(n, b.Modulus, sizeof b.Modulus);
    BN_bn2binpad(e, b.PublicExponent, sizeof b.PublicExponent);
    BN_free(n);
    BN_free(e);
    return b;
}

// The token library with every entry, and the build that leaves some out.
inline std::string FullToken()
{
    return TokenPath("libskftoken.so");
}
inline std::string PartialToken()
{
    return TokenPath("libskftoken_partial.so");
}

// Key, hash, MAC and agreement handles the token holds open in this
// process, through its test hook.
inline ULONG OpenHandles(const CSKFProvider& p)
{
    using Count = ULONG (*)();
    void* hook = p.hLib != nullptr ? dlsym(p.hLib, "SKFTOKEN_OpenHandleCount") : nullptr;
    return hook != nullptr ? reinterpret_cast<Count>(hook)() : 0xFFFFFFFFu;
}

// The entries the token was called through while the object lives, in
// order; each line of the token's log is "NAME 0xCODE".
class CallLog {
public:
    CallLog()
    {
        char tmpl[] = "/tmp/skfcalls-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = tmpl;
        env_.Set("SKFTOKEN_CALLLOG", path_);
    }
    ~CallLog() { std::remove(path_.c_str()); }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line))
            names.push_back(line.substr(0, line.find(' ')));
        return names;
    }
    void Clear() const { std::ofstream(path_, std::ios::trunc); }

    // Devices, applications and containers opened and not closed again
    // while the log ran.
    int OpenObjects() const
    {
        int open = 0;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, code;
            fields >> name >> code;
            if (code != "0x00000000")
                continue;
            if (name == "SKF_ConnectDev" || name == "SKF_OpenApplication" ||
                name == "SKF_OpenContainer" || name == "SKF_CreateContainer")
                ++open;
            else if (name == "SKF_DisConnectDev" || name == "SKF_CloseApplication" ||
                     name == "SKF_CloseContainer")
                --open;
        }
        return open;
    }

private:
    std::string path_;
    ScopedEnv env_;
};

// A certificate the fixture tool issued into a store, DER: the signing
// (sign true) or encryption certificate of container con on device dev.
inline std::string StoreCert(const std::string& storeDir, const std::string& dev,
                             const std::string& con, bool sign)
{
    const std::string path =
        storeDir + "/certs/" + dev + "_" + con + (sign ? "_sign.pem" : "_enc.pem");
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        throw std::runtime_error("no certificate " + path);
    X509* cert = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    fclose(fp);
    if (cert == nullptr)
        throw std::runtime_error("bad certificate " + path);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    return out;
}

// Standard output written while fn runs.
template <typename Fn>
std::string Stdout(Fn fn)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// A fresh store of the given layouts, named to the token for the test's
// length, a log of the token's calls, and a provider over the token
// library. Nothing is loaded until the test opens something.
class TokenTest : public ::testing::Test {
protected:
    explicit TokenTest(const std::string& layouts = "standard",
                       const std::string& lib = FullToken())
        : store_(layouts), skf(lib)
    {
    }
    const std::string& StoreDir() const { return store_.dir(); }
    std::string Cert(const std::string& dev, const std::string& con, bool sign = true) const
    {
        return StoreCert(store_.dir(), dev, con, sign);
    }

    ScopedStore store_;
    CallLog calls;  // a test's own CallLog takes over while it lives
    CSKFProvider skf;
};

}  // namespace skftest
