#pragma once

// A library file read as the dynamic loader would read it, without mapping
// or running any of it: whether it is a shared object built for this
// machine, and whether its dynamic symbol table exports the entry points a
// kind of library is known by. dlopen runs a file's start-up code before it
// returns, so a file that is not such a library is turned away here first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes of one file. The reader checks every offset and length against
// size() before it asks for them.
class ElfBytes {
public:
    virtual ~ElfBytes() = default;
    virtual uint64_t size() const = 0;
    // n bytes at offset into out; false when they cannot be had.
    virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

// The most the reader takes from one file: the file header, the section
// table, the dynamic symbol table and its names. A larger file is refused.
extern const uint64_t kElfReadLimit;

// True when the bytes are a shared object of this machine's word size, byte
// order and architecture whose dynamic symbol table defines every one of
// entries as a function other objects can reach (global or weak, default or
// protected visibility, not undefined). Otherwise false with the reason in
// why.
bool ElfExportsAll(const ElfBytes& bytes, const std::vector<std::string>& entries, std::string& why);

// The same for the file at path, which must be a regular file (reached
// through symbolic links or not).
bool ElfFileExportsAll(const std::string& path, const std::vector<std::string>& entries,
                       std::string& why);
