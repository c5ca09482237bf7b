// The rule by which a vendor library may be loaded, and the loading itself.

#include "TrustedLibrary.h"

#include "ElfExports.h"
#include "TraceText.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

const char* const kVendorLibraryDir = "/opt/lockfernservice.zs/";

namespace {

// More links than the kernel itself would follow is a loop.
const int kMaxLinks = 40;

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // "lib.so/" names a directory: the file reached must then be one.
    if (!path.empty() && path.back() == '/')
        parts.push_back(".");
    return parts;
}

std::string Join(const std::string& dir, const std::string& entry)
{
    return dir == "/" ? dir + entry : dir + "/" + entry;
}

std::string Parent(const std::string& dir)
{
    size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

// A directory that only root can change. shared tells whether others may
// write to it (allowed only with the sticky bit): then only entries owned
// by root may be taken from it.
bool TrustedDirectory(const std::string& path, bool& shared, std::string& why)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        why = "cannot reach " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    if (st.st_uid != 0) {
        why = "directory " + path + " is not owned by root";
        return false;
    }
    shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (st.st_mode & S_ISVTX) == 0) {
        why = "directory " + path + " is writable by group or others and has no sticky bit";
        return false;
    }
    return true;
}

// Walks the path from the root directory, following symbolic links, and
// checks every directory passed and the file reached. real receives the
// path of the file with every link resolved.
bool TrustedFile(const std::string& path, std::string& real, std::string& why)
{
    std::deque<std::string> todo;
    for (const std::string& c : Components(path))
        todo.push_back(c);

    std::string cur = "/";
    bool shared = false;
    if (!TrustedDirectory(cur, shared, why))
        return false;
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.front();
        todo.pop_front();
        if (c == ".")
            continue;
        if (c == "..") {
            cur = Parent(cur);
            if (!TrustedDirectory(cur, shared, why))
                return false;
            continue;
        }
        const std::string next = Join(cur, c);
        const bool last = todo.empty();
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            why = std::string("cannot reach ") + (last ? "the file" : next.c_str()) + ": " +
                  std::strerror(errno);
            return false;
        }
        if (shared && st.st_uid != 0) {
            why = next + " is not owned by root and lies in a directory that others can write to";
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                why = "too many symbolic links";
                return false;
            }
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            ssize_t n = readlink(next.c_str(), target.data(), target.size() - 1);
            if (n <= 0) {
                why = "cannot read the link " + next;
                return false;
            }
            const std::string to(target.data(), static_cast<size_t>(n));
            std::vector<std::string> parts = Components(to);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (to[0] == '/') {
                cur = "/";
                if (!TrustedDirectory(cur, shared, why))
                    return false;
            }
            continue;
        }
        if (!last) {
            if (!TrustedDirectory(next, shared, why))
                return false;
            cur = next;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "the file is not a regular file";
            return false;
        }
        if (st.st_uid != 0) {
            why = "the file is not owned by root";
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = "the file is writable by group or others";
            return false;
        }
        real = next;
        return true;
    }
    why = "the path names a directory";
    return false;
}

// The path a name stands for: a name without '/' is a file of the service's
// library directory, a relative path is taken from the current directory.
bool PathFor(const std::string& name, std::string& path, std::string& why)
{
    path = name;
    if (path.find('/') == std::string::npos) {
        path = kVendorLibraryDir + name;
    } else if (path[0] != '/') {
        std::vector<char> cwd(4096, '\0');
        if (getcwd(cwd.data(), cwd.size()) == nullptr) {
            why = name + ": the current directory cannot be read";
            return false;
        }
        path = std::string(cwd.data()) + "/" + path;
    }
    return true;
}

// The trusted file that name reaches, with every link resolved; otherwise
// false with the refusal in why ("<name>: <reason>").
bool ReachTrustedFile(const std::string& name, std::string& real, std::string& why)
{
    std::string path;
    if (!PathFor(name, path, why))
        return false;
    std::string reason;
    if (name.empty() || !TrustedFile(path, real, reason)) {
        why = name + ": ";
        if (name.empty())
            why += "no name";
        else if (name.find('/') == std::string::npos)
            why += "looked for as " + path + ": " + reason;
        else
            why += reason;
        return false;
    }
    return true;
}

}  // namespace

void* OpenTrustedLibrary(const std::string& name, const std::vector<std::string>& entries,
                         std::string& why)
{
    why.clear();
    std::string real;
    if (!ReachTrustedFile(name, real, why)) {
        printf("library refused: %s\n", TraceText(why).c_str());
        return nullptr;
    }
    // dlopen runs the file's start-up code: only a library of the kind
    // asked for gets that far.
    std::string reason;
    if (!ElfFileExportsAll(real, entries, reason)) {
        why = name + ": " + reason;
        printf("library refused: %s\n", TraceText(why).c_str());
        return nullptr;
    }
    void* handle = dlopen(real.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* err = dlerror();
        why = err != nullptr ? err : name + ": cannot be loaded";
    }
    return handle;
}

bool TrustedLibraryId(const std::string& name, std::string& id)
{
    std::string real;
    std::string why;
    struct stat st;
    if (!ReachTrustedFile(name, real, why) || stat(real.c_str(), &st) != 0)
        return false;
    id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
    return true;
}
