// Test support for the software SKF token: where its libraries are, fresh
// stores made by skftoken-fixture, and the token's environment switches set
// for the length of a scope. Header only; include it by path from a test
// program built with LOCKFERN_TEST_DEVICE_DIR (the folder is found as
// tests/common/test_devices.h finds it).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_devices.h"

namespace skftoken_test {

inline std::string DeviceDir()
{
    return TestDeviceDir();
}

// libskftoken.so, libskftoken_partial.so (no SKF_ImportECCKeyPair and no
// vendor signing entries), libskftoken_nodigest.so (no SKF_Digest) or
// libskftoken_other.so (the whole token over the store that
// SKFTOKEN_OTHER_STORE names).
inline std::string TokenPath(const std::string& lib = "libskftoken.so")
{
    return DeviceDir() + "/" + lib;
}

inline std::string FixtureTool()
{
    return DeviceDir() + "/skftoken-fixture";
}

// Runs skftoken-fixture with args, in the folder dir unless it is empty,
// with its complaints sent to /dev/null when quiet; the exit status, or -1
// when it did not exit.
inline int FixtureStatus(const std::vector<std::string>& args, const std::string& dir = std::string(),
                         bool quiet = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 2) < 0)
                _exit(126);
        }
        std::vector<char*> argv;
        std::string tool = FixtureTool();
        argv.push_back(&tool[0]);
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace detail {

// One temporary folder per process for every store it makes, removed at
// exit; the master store of each layout list is made once and copied.
struct Stores {
    std::mutex lock;
    std::string root;
    std::map<std::string, std::string> masters;
    int next = 0;
    ~Stores()
    {
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
    std::string NewDir()
    {
        if (root.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "skftoken-XXXXXX").string();
            if (mkdtemp(&tmpl[0]) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            root = tmpl;
        }
        return root + "/store" + std::to_string(next++);
    }
};

inline Stores& stores()
{
    static Stores s;
    return s;
}

inline std::vector<std::string> Words(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

inline void RunFixture(const std::vector<std::string>& args)
{
    if (FixtureStatus(args) != 0)
        throw std::runtime_error("skftoken-fixture failed for " + (args.empty() ? std::string() : args[0]));
}

}  // namespace detail

// A new store of the given layouts (space-separated, e.g. "standard twins"),
// a private copy: a test may change it freely.
inline std::string FreshStore(const std::string& layouts = "standard")
{
    detail::Stores& s = detail::stores();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.masters.find(layouts);
    if (it == s.masters.end()) {
        // One layout: the store the build made for it, when there is one.
        std::string built = DeviceDir() + "/stores/" + layouts;
        if (layouts.find(' ') == std::string::npos && std::filesystem::exists(built + "/token.json"))
            it = s.masters.emplace(layouts, built).first;
    }
    if (it == s.masters.end()) {
        std::string dir = s.NewDir();
        std::vector<std::string> args{dir};
        for (const std::string& w : detail::Words(layouts))
            args.push_back(w);
        detail::RunFixture(args);
        it = s.masters.emplace(layouts, dir).first;
    }
    std::string copy = s.NewDir();
    std::filesystem::copy(it->second, copy, std::filesystem::copy_options::recursive);
    return copy;
}

// Sets environment variables for the life of the object and puts back what
// was there before.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::string& value) { Set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    ScopedEnv& Set(const std::string& name, const std::string& value)
    {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(
            name, std::make_pair(old != nullptr, old != nullptr ? std::string(old) : std::string()));
        setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ScopedEnv& Unset(const std::string& name)
    {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(
            name, std::make_pair(old != nullptr, old != nullptr ? std::string(old) : std::string()));
        unsetenv(name.c_str());
        return *this;
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A fresh store of the given layouts, named by SKFTOKEN_STORE while the
// object lives.
class ScopedStore {
public:
    explicit ScopedStore(const std::string& layouts = "standard") : dir_(FreshStore(layouts))
    {
        env_.Set("SKFTOKEN_STORE", dir_);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    ScopedEnv env_;
};

}  // namespace skftoken_test
