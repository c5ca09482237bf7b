#pragma once

// Vendor libraries (SKF libraries and PKCS#11 modules) are named by the page
// that asks for them, so anyone who reaches the service's port chooses the
// file this process maps and runs. Only a file that nobody but root can have
// put or changed there is loaded:
//
//   - the file is a regular file owned by root, not writable by its group or
//     by others;
//   - every directory on the way to it, and every directory holding a
//     symbolic link followed on the way, is owned by root and not writable
//     by group or others; a directory that is (like /tmp) counts only with
//     the sticky bit, and then only an entry owned by root is taken from it.
//
// A name without '/' is a file of the service's library directory,
// /opt/lockfernservice.zs/. A relative path with a '/' is taken from the
// current directory, whose own path is checked like the rest.

#include <string>
#include <vector>

// The directory that names without '/' are taken from.
extern const char* const kVendorLibraryDir;

// Opens the library with dlopen (RTLD_LAZY) when it passes the rule above
// and is a shared object of this machine that exports every one of entries
// (read from the file before anything of it runs). Returns the handle, or
// null with the reason in why: a refused file, one that cannot be reached,
// one that is not such a library, or the loader's own message. A refusal is
// traced on standard output ("library refused: <name>: <reason>").
void* OpenTrustedLibrary(const std::string& name, const std::vector<std::string>& entries,
                         std::string& why);

// The file that OpenTrustedLibrary would load for name, as its device and
// inode: one text for every spelling of one file (links, ".", "..", doubled
// '/', hard links). False, and nothing traced, when name reaches no file
// the rule above accepts.
bool TrustedLibraryId(const std::string& name, std::string& id);
