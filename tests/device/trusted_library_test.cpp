// Which library files the service agrees to load: only those that nobody but
// root can have put or changed where they are.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../devices/skftoken/skftoken_fixture.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "TrustedLibrary.h"

namespace {

namespace fs = std::filesystem;

uid_t Nobody()
{
    struct passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// A folder of its own in /tmp for each case, removed afterwards.
class Place {
public:
    Place()
    {
        std::string tmpl = "/tmp/lockfern-trust-XXXXXX";
        dir_ = mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
        chmod(dir_.c_str(), 0755);
    }
    ~Place()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // A copy of a real library at rel (folders made 0755 on the way).
    std::string Library(const std::string& rel, mode_t mode = 0644)
    {
        const std::string to = path(rel);
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(skftoken_test::TokenPath("libskftoken_nodigest.so"), to,
                      fs::copy_options::overwrite_existing);
        chmod(to.c_str(), mode);
        return to;
    }
    std::string Dir(const std::string& rel, mode_t mode)
    {
        const std::string to = path(rel);
        fs::create_directories(to);
        chmod(to.c_str(), mode);
        return to;
    }
    std::string Link(const std::string& rel, const std::string& target)
    {
        const std::string at = path(rel);
        fs::create_symlink(target, at);
        return at;
    }

private:
    std::string dir_;
};

struct Outcome {
    bool loaded = false;
    std::string why;
    std::string traced;
};

Outcome Open(const std::string& name)
{
    Outcome o;
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    void* h = OpenTrustedLibrary(name, o.why);
    fflush(stdout);
    o.traced = ::testing::internal::GetCapturedStdout();
    o.loaded = h != nullptr;
    if (h != nullptr)
        dlclose(h);
    return o;
}

TEST(TrustedLibrary, OnlyFilesNobodyButRootCanHavePlacedAreLoaded)
{
    struct Case {
        const char* name;
        std::function<std::string(Place&)> setup;  // returns the name to load
        bool loads;
        const char* reason;  // part of the refusal's reason
    } cases[] = {
        {"root's file in root's folders", [](Place& p) { return p.Library("lib/a.so"); }, true, ""},
        {"file owned by another user",
         [](Place& p) {
             std::string f = p.Library("lib/a.so");
             EXPECT_EQ(0, chown(f.c_str(), Nobody(), 0));
             return f;
         },
         false, "not owned by root"},
        {"group-writable file", [](Place& p) { return p.Library("lib/a.so", 0664); }, false,
         "writable by group or others"},
        {"world-writable file", [](Place& p) { return p.Library("lib/a.so", 0646); }, false,
         "writable by group or others"},
        {"folder anyone can write to, no sticky bit",
         [](Place& p) {
             p.Dir("open", 0777);
             return p.Library("open/a.so");
         },
         false, "has no sticky bit"},
        {"group-writable folder higher up",
         [](Place& p) {
             p.Dir("grp", 0775);
             return p.Library("grp/deep/a.so");
         },
         false, "has no sticky bit"},
        {"folder owned by another user",
         [](Place& p) {
             std::string d = p.Dir("theirs", 0755);
             EXPECT_EQ(0, chown(d.c_str(), Nobody(), 0));
             return p.Library("theirs/a.so");
         },
         false, "is not owned by root"},
        {"root's file in a sticky folder anyone can write to",
         [](Place& p) {
             p.Dir("sticky", 01777);
             return p.Library("sticky/a.so");
         },
         true, ""},
        {"another user's link in a sticky folder, to root's file",
         [](Place& p) {
             std::string good = p.Library("lib/a.so");
             p.Dir("sticky", 01777);
             std::string link = p.Link("sticky/l.so", good);
             EXPECT_EQ(0, lchown(link.c_str(), Nobody(), 0));
             return link;
         },
         false, "not owned by root and lies in a directory that others can write to"},
        {"root's link into a folder anyone can write to",
         [](Place& p) {
             p.Dir("open", 0777);
             std::string bad = p.Library("open/a.so");
             return p.Link("l.so", bad);
         },
         false, "has no sticky bit"},
        {"link in a folder anyone can write to, to root's file",
         [](Place& p) {
             std::string good = p.Library("lib/a.so");
             p.Dir("open", 0777);
             return p.Link("open/l.so", good);
         },
         false, "has no sticky bit"},
        {"relative link through '..' to root's file",
         [](Place& p) {
             p.Library("lib/a.so");
             p.Dir("links", 0755);
             return p.Link("links/l.so", "../lib/./a.so");
         },
         true, ""},
        {"link that loops",
         [](Place& p) {
             p.Link("x.so", p.path("y.so"));
             return p.Link("y.so", p.path("x.so"));
         },
         false, "too many symbolic links"},
        {"a folder", [](Place& p) { return p.Dir("lib.so", 0755); }, false,
         "not a regular file"},
        {"no such file", [](Place& p) { return p.path("missing.so"); }, false,
         "cannot reach the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        ASSERT_FALSE(place.dir().empty());
        const std::string name = c.setup(place);
        Outcome o = Open(name);
        EXPECT_EQ(c.loads, o.loaded) << o.why;
        if (!c.loads) {
            EXPECT_NE(std::string::npos, o.why.find(c.reason)) << o.why;
            EXPECT_EQ(0u, o.why.find(name + ": ")) << o.why;
            EXPECT_EQ("library refused: " + o.why + "\n", o.traced);
        } else {
            EXPECT_EQ("", o.traced);
        }
    }
}

TEST(TrustedLibrary, TheTestDevicesAndInstalledModulesLoad)
{
    for (const std::string& lib :
         {skftoken_test::TokenPath(), skftoken_test::TokenPath("libskftoken_partial.so"),
          std::string(LOCKFERN_TEST_DEVICE_DIR) + "/libp11sm2.so",
          std::string("/usr/lib/softhsm/libsofthsm2.so")}) {
        SCOPED_TRACE(lib);
        Outcome o = Open(lib);
        EXPECT_TRUE(o.loaded) << o.why;
    }
}

TEST(TrustedLibrary, BareNamesAreTakenFromTheServicesFolderAndRelativePathsFromHere)
{
    Outcome bare = Open("libskftoken.so");
    EXPECT_FALSE(bare.loaded);
    EXPECT_NE(std::string::npos, bare.why.find(kVendorLibraryDir)) << bare.why;

    Place place;
    place.Library("lib/a.so");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(place.dir().c_str()));
    Outcome relative = Open("lib/a.so");
    chmod(place.path("lib").c_str(), 0777);
    Outcome relativeOpen = Open("./lib/a.so");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_TRUE(relative.loaded) << relative.why;
    EXPECT_FALSE(relativeOpen.loaded);
    EXPECT_NE(std::string::npos, relativeOpen.why.find(place.path("lib"))) << relativeOpen.why;

    Outcome empty = Open("");
    EXPECT_FALSE(empty.loaded);
}

// Both loaders go through the rule: an SKF library and a PKCS#11 module that
// work from the build folder are refused as group-writable copies.
TEST(TrustedLibrary, BothLoadersApplyIt)
{
    Place place;
    const std::string skf = place.Library("skf.so", 0664);
    fs::copy_file(std::string(LOCKFERN_TEST_DEVICE_DIR) + "/libp11sm2.so", place.path("p11.so"));
    chmod(place.path("p11.so").c_str(), 0666);

    CSKFProvider provider(skf);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, provider.LoadLib(skf));
    velmora::crypto::pkcs11::Pkcs11Dll module;
    EXPECT_FALSE(module.Load(place.path("p11.so")));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, provider.hLib);
    EXPECT_EQ(nullptr, module.GetFunctionList());
    EXPECT_NE(std::string::npos, err.find(skf + ": the file is writable by group or others")) << err;
    EXPECT_NE(std::string::npos, out.find("library refused: " + place.path("p11.so"))) << out;

    chmod(skf.c_str(), 0644);
    chmod(place.path("p11.so").c_str(), 0644);
    EXPECT_EQ(0, provider.LoadLib(skf));
    EXPECT_TRUE(module.Load(place.path("p11.so")));
}

}  // namespace
