// Which library files the service agrees to load: only those that nobody but
// root can have put or changed where they are.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../devices/skftoken/skftoken_fixture.h"
#include "Pkcs11.h"
#include "SKFProvider.h"
#include "TrustedLibrary.h"
#include "test_devices.h"

namespace {

namespace fs = std::filesystem;

// Entry points a file must define for each kind of loader; the third test expects refusals that
// name them, such as "does not export SKF_EnumDev".
const std::vector<std::string> kSkfEntries = {"SKF_EnumDev"};
const std::vector<std::string> kModuleEntries = {"C_GetFunctionList"};

// Looks up the account named "nobody" and falls back to a fixed uid when the account is missing,
// so the ownership cases always have a uid other than root's to chown to.
uid_t Nobody()
{
    struct passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// A folder of its own in /tmp for each case, removed afterwards.
class Place {
public:
    // The folder sits in /tmp, which has the sticky bit, so root's files under it are accepted, as
    // the first case shows.
    Place()
    {
        std::string tmpl = "/tmp/lockfern-trust-XXXXXX";
        // mkdtemp replaces the XXXXXX in place; if it fails, dir_ stays empty and every test
        // asserts on that before going on.
        dir_ = mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
        chmod(dir_.c_str(), 0755);
    }
    ~Place()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // A copy of a real library at rel (folders made 0755 on the way).
    std::string Library(const std::string& rel, mode_t mode = 0644,
                        const std::string& from = skftoken_test::TokenPath("libskftoken_nodigest.so"))
    {
        const std::string to = path(rel);
        // Missing parents are created with the default mode, so only folders made later through
        // Dir get unusual permissions.
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        // chmod comes after the copy so the mode asked for replaces whatever permissions the copy
        // ended up with.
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
        // The target is stored exactly as given, so a relative target such as "../lib/./a.so"
        // resolves from the link's own folder.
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

// Loads name as an SKF library and records whether it loaded, the refusal reason, and anything
// printed to stdout while loading. Both flushes keep earlier buffered output out of the capture.
// The handle is closed at once so one case does not leave the library mapped for the next.
Outcome Open(const std::string& name)
{
    Outcome o;
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    void* h = OpenTrustedLibrary(name, kSkfEntries, o.why);
    fflush(stdout);
    o.traced = ::testing::internal::GetCapturedStdout();
    o.loaded = h != nullptr;
    if (h != nullptr)
        dlclose(h);
    return o;
}

// The chown and lchown calls to another uid need root, and their EXPECT_EQ checks fail without it.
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
             // The file sits two levels down in grp/deep; deep is 0755, but grp above it is 0775,
             // so this case checks that every folder up the path is examined, not just the
             // nearest.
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
             // A folder anyone can write to is accepted when it has the sticky bit (01777),
             // because only the file's owner, root, can then replace the file.
             p.Dir("sticky", 01777);
             return p.Library("sticky/a.so");
         },
         true, ""},
        {"another user's link in a sticky folder, to root's file",
         [](Place& p) {
             std::string good = p.Library("lib/a.so");
             p.Dir("sticky", 01777);
             std::string link = p.Link("sticky/l.so", good);
             // lchown changes the owner of the link itself and leaves its target, root's good
             // file, untouched.
             EXPECT_EQ(0, lchown(link.c_str(), Nobody(), 0));
             return link;
         },
         false, "not owned by root and lies in a directory that others can write to"},
        {"root's link into a folder anyone can write to",
         [](Place& p) {
             p.Dir("open", 0777);
             std::string bad = p.Library("open/a.so");
             // The link is root's and sits in root's folder, but its target lies in an open
             // folder, so the folders along the resolved target are checked as well.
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
             // x.so is created first as a dangling link to y.so; y.so then points back to x, so
             // resolving either never ends.
             p.Link("x.so", p.path("y.so"));
             return p.Link("y.so", p.path("x.so"));
         },
         false, "too many symbolic links"},
        {"a folder", [](Place& p) { return p.Dir("lib.so", 0755); }, false,
         "not a regular file"},
        {"root's file named as a folder", [](Place& p) { return p.Library("lib/a.so") + "/"; }, false,
         "a.so is not a directory"},
        {"no such file", [](Place& p) { return p.path("missing.so"); }, false,
         "cannot reach the file"},
    };
    // Each case gets a fresh Place, so permission changes and links from one case never reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        ASSERT_FALSE(place.dir().empty());
        const std::string name = c.setup(place);
        Outcome o = Open(name);
        EXPECT_EQ(c.loads, o.loaded) << o.why;
        if (!c.loads) {
            EXPECT_NE(std::string::npos, o.why.find(c.reason)) << o.why;
            // A refusal reason must start with the name exactly as passed, followed by ": ", and
            // the loader prints it on stdout with the "library refused: " prefix.
            EXPECT_EQ(0u, o.why.find(name + ": ")) << o.why;
            EXPECT_EQ("library refused: " + o.why + "\n", o.traced);
        } else {
            EXPECT_EQ("", o.traced);
        }
    }
}

// Every real device library and installed module must pass when it has the right entry point for
// its kind.
TEST(TrustedLibrary, TheTestDevicesAndInstalledModulesLoad)
{
    const struct {
        std::string lib;
        const std::vector<std::string>& entries;
    } cases[] = {
        {skftoken_test::TokenPath(), kSkfEntries},
        {skftoken_test::TokenPath("libskftoken_partial.so"), kSkfEntries},
        {TestDeviceDir() + "/libp11sm2.so", kModuleEntries},
        {"/usr/lib/softhsm/libsofthsm2.so", kModuleEntries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lib);
        std::string why;
        void* h = OpenTrustedLibrary(c.lib, c.entries, why);
        EXPECT_NE(nullptr, h) << why;
        if (h != nullptr)
            dlclose(h);
    }
}

// What a forked child saw: its exit status (97 when the library's start-up
// code ran) and what it wrote back.
struct ChildOutcome {
    int status = -1;
    std::string text;
};

// Runs body in a forked child and returns what it wrote through a pipe and its exit status; status
// stays -1 when the child does not exit normally.
ChildOutcome InChild(const std::function<std::string()>& body)
{
    int fds[2];
    ChildOutcome o;
    if (pipe(fds) != 0)
        return o;
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = body();
        ssize_t n = write(fds[1], text.data(), text.size());
        // _exit leaves at once without running exit handlers copied from the parent; 0 means the
        // whole text went through the pipe.
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // The parent closes its write end so read sees end-of-file once the child exits; otherwise the
    // loop would wait forever.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        o.text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    return o;
}

// Root's files in root's folders that are not the library asked for are
// refused before the loader maps them, so their start-up code never runs:
// a library that ends the process as it loads, one that exports none of
// the entry points, one that only calls them. Each is tried in a child, by
// every loader; the child reports the reason and whether the file ended up
// mapped.
TEST(TrustedLibrary, FilesThatAreNotTheLibraryAskedForAreNotLoaded)
{
    Place place;
    ASSERT_FALSE(place.dir().empty());
    const std::string dir = TestDeviceDir() + "/";
    const struct {
        const char* file;
        const char* skfReason;
        const char* moduleReason;
    } cases[] = {
        {"liboddlib_exit.so", "does not export SKF_EnumDev", "does not export C_GetFunctionList"},
        {"liboddlib_plain.so", "does not export SKF_EnumDev", "does not export C_GetFunctionList"},
        {"liboddlib_caller.so", "SKF_EnumDev is only referenced, not defined",
         "C_GetFunctionList is only referenced, not defined"},
        {"libp11sm2.so", "does not export SKF_EnumDev", nullptr},
        {"libskftoken.so", nullptr, "does not export C_GetFunctionList"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each test device is copied into root's folders with mode 0644, so only the entry-point
        // check can refuse it.
        const std::string lib = place.Library(std::string("lib/") + c.file, 0644, dir + c.file);
        const struct {
            const std::vector<std::string>& entries;
            const char* reason;
        } kinds[] = {{kSkfEntries, c.skfReason}, {kModuleEntries, c.moduleReason}};
        for (const auto& k : kinds) {
            // A null reason means the file is the right kind for this loader, so that pairing is
            // skipped.
            if (k.reason == nullptr)
                continue;
            ChildOutcome o = InChild([&] {
                std::string why;
                void* h = OpenTrustedLibrary(lib, k.entries, why);
                // With RTLD_NOLOAD, dlopen only returns a handle if the file is already mapped, so
                // a null result shows the refused file was never loaded.
                void* mapped = dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD);
                return std::string(h != nullptr ? "loaded" : "refused") +
                       (mapped != nullptr ? " mapped" : "") + "|" + why;
            });
            EXPECT_EQ(0, o.status) << o.text;
            EXPECT_EQ("refused|" + lib + ": " + k.reason, o.text);
        }
        // The two loaders of the device layer.
        ChildOutcome loaders = InChild([&] {
            std::string out;
            if (c.skfReason != nullptr) {
                CSKFProvider provider(lib);
                // A refusal must return -1 and leave hLib null; anything else reports "skf
                // loaded".
                out += provider.LoadLib(lib) == -1 && provider.hLib == nullptr ? "skf refused" : "skf loaded";
            }
            if (c.moduleReason != nullptr) {
                velmora::crypto::pkcs11::Pkcs11Dll module;
                out += module.Load(lib) ? " module loaded" : " module refused";
            }
            // Checked after both loaders ran, so a refusal by either loader that still left the
            // file mapped shows up as " mapped".
            if (dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD) != nullptr)
                out += " mapped";
            return out;
        });
        EXPECT_EQ(0, loaders.status) << loaders.text;
        EXPECT_EQ(std::string(c.skfReason != nullptr ? "skf refused" : "") +
                      (c.moduleReason != nullptr ? " module refused" : ""),
                  loaders.text);
    }
}

TEST(TrustedLibrary, BareNamesAreTakenFromTheServicesFolderAndRelativePathsFromHere)
{
    Place place;
    ASSERT_FALSE(place.dir().empty());
    // A bare name is looked for in the service's folder, not here: a library
    // of that name in the current folder is not loaded. The name carries the
    // place's own random part, so no library installed there has it.
    const std::string bareName = "lib" + fs::path(place.dir()).filename().string() + ".so";
    // Makes sure the service folder has no library of this name, so the bare-name lookup cannot
    // succeed by accident.
    ASSERT_FALSE(fs::exists(std::string(kVendorLibraryDir) + bareName));
    place.Library(bareName);
    place.Library("lib/a.so");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The relative loads below resolve from place's folder; the previous folder is restored before
    // the EXPECTs.
    ASSERT_EQ(0, chdir(place.dir().c_str()));
    Outcome bare = Open(bareName);
    Outcome relative = Open("lib/a.so");
    // Opening lib to everyone after the first relative load shows the same file refused once its
    // folder can be written to, with the refusal naming that folder by its full path.
    chmod(place.path("lib").c_str(), 0777);
    Outcome relativeOpen = Open("./lib/a.so");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_FALSE(bare.loaded);
    EXPECT_NE(std::string::npos, bare.why.find(kVendorLibraryDir + bareName)) << bare.why;
    EXPECT_TRUE(relative.loaded) << relative.why;
    EXPECT_FALSE(relativeOpen.loaded);
    EXPECT_NE(std::string::npos, relativeOpen.why.find(place.path("lib"))) << relativeOpen.why;

    // An empty name must be refused, not loaded.
    Outcome empty = Open("");
    EXPECT_FALSE(empty.loaded);
}

// Both loaders go through the rule: an SKF library and a PKCS#11 module that
// work from the build folder are refused as group-writable copies.
TEST(TrustedLibrary, BothLoadersApplyIt)
{
    // The SKF copy is group-writable (0664) and the PKCS#11 copy world-writable (0666), so both
    // should be refused.
    Place place;
    const std::string skf = place.Library("skf.so", 0664);
    fs::copy_file(TestDeviceDir() + "/libp11sm2.so", place.path("p11.so"));
    chmod(place.path("p11.so").c_str(), 0666);

    CSKFProvider provider(skf);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int skfLoaded = provider.LoadLib(skf);
    velmora::crypto::pkcs11::Pkcs11Dll module;
    const bool moduleLoaded = module.Load(place.path("p11.so"));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, skfLoaded);
    EXPECT_FALSE(moduleLoaded);
    EXPECT_EQ(nullptr, provider.hLib);
    EXPECT_EQ(nullptr, module.GetFunctionList());
    // CSKFProvider writes its refusal to stderr and Pkcs11Dll writes its refusal to stdout, so
    // each is looked for in its own stream.
    EXPECT_NE(std::string::npos, err.find(skf + ": the file is writable by group or others")) << err;
    EXPECT_NE(std::string::npos, out.find("library refused: " + place.path("p11.so"))) << out;

    // After 0644 the same objects load, so a refusal leaves nothing that blocks a later load.
    chmod(skf.c_str(), 0644);
    chmod(place.path("p11.so").c_str(), 0644);
    EXPECT_EQ(0, provider.LoadLib(skf));
    EXPECT_TRUE(module.Load(place.path("p11.so")));
}

}  // namespace
