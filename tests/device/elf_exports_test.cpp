// Reading a library file's exports before it is loaded: real libraries and
// other files, then the same reader over files cut short and corrupted, where
// it must answer without reading past what it was given.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ElfExports.h"
#include "test_devices.h"

namespace {

// Every device library path below is built by appending a file name to this directory, so it ends
// with a slash.
const std::string kDevices = TestDeviceDir() + "/";
// Each list holds the entry points one kind of library must export. In the failing cases, the
// reason names the first entry of the list, such as hisu_ukey_GetSerialNumber for kUkey.
const std::vector<std::string> kSkf = {"SKF_EnumDev"};
const std::vector<std::string> kP11 = {"C_GetFunctionList"};
const std::vector<std::string> kUkey = {"hisu_ukey_GetSerialNumber", "hisu_ukey_Init",
                                        "hisu_ukey_Sign", "hisu_ukey_GetErrMsg"};

// Reads the whole file in binary mode, so every byte of the library reaches the tests unchanged.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes in a heap block of exactly their size, so that the sanitizer
// build catches a read past the end; optionally claiming a larger file
// whose further bytes are zero.
class Bytes : public ElfBytes {
public:
    // When claimed is larger than the data, size() reports claimed and every byte past the data
    // reads as zero. For example, 100 bytes claimed as 1000 give size() 1000, and read(900, out,
    // 8) fills eight zeros.
    explicit Bytes(const std::string& data, uint64_t claimed = 0)
        : m_data(data.begin(), data.end()), m_size(claimed > data.size() ? claimed : data.size())
    {
    }
    uint64_t size() const override { return m_size; }
    // Any request that reaches past size() is recorded as a test failure, but the read still
    // returns true and the reader goes on. The test then finishes and names the case.
    bool read(uint64_t offset, void* out, size_t n) const override
    {
        EXPECT_LE(offset + n, m_size);
        char* to = static_cast<char*>(out);
        for (size_t i = 0; i < n; ++i)
            to[i] = offset + i < m_data.size() ? m_data[offset + i] : 0;
        return true;
    }

private:
    std::vector<char> m_data;
    // This is the size the reader is told, which is never less than the bytes held.
    uint64_t m_size;
};

// This is the reader's answer and the reason it wrote. For the accepted files the reason is empty.
struct Verdict {
    bool ok;
    std::string why;
};

// Wraps the data, and optionally a larger claimed size, in Bytes, then lets ElfExportsAll write
// its reason straight into the verdict.
Verdict Check(const std::string& data, const std::vector<std::string>& entries, uint64_t claimed = 0)
{
    Verdict v;
    v.ok = ElfExportsAll(Bytes(data, claimed), entries, v.why);
    return v;
}

// Each case runs the file reader on a path with one list of entry points. The reason it gives must
// contain the expected phrase.
TEST(ElfExports, FilesAreReadForTheEntryPointsTheirKindNeeds)
{
    const struct {
        std::string path;
        const std::vector<std::string>* entries;
        bool ok;
        const char* why;
    } cases[] = {
        {kDevices + "libskftoken.so", &kSkf, true, ""},
        {kDevices + "libskftoken_partial.so", &kSkf, true, ""},
        {kDevices + "libp11sm2.so", &kP11, true, ""},
        {"/usr/lib/softhsm/libsofthsm2.so", &kP11, true, ""},
        {kDevices + "libtestukey.so", &kUkey, true, ""},
        // The function list resolved at load time still counts as exported.
        {kDevices + "liboddlib_nullentry.so", &kP11, true, ""},
        // Libraries of another kind.
        {kDevices + "libskftoken.so", &kP11, false, "does not export C_GetFunctionList"},
        {"/usr/lib/softhsm/libsofthsm2.so", &kSkf, false, "does not export SKF_EnumDev"},
        {kDevices + "libtestukey_bare.so", &kUkey, false, "does not export hisu_ukey_GetSerialNumber"},
        {kDevices + "liboddlib_plain.so", &kSkf, false, "does not export SKF_EnumDev"},
        {kDevices + "liboddlib_exit.so", &kP11, false, "does not export C_GetFunctionList"},
        // Named in the table, but only as something the library calls.
        {kDevices + "liboddlib_caller.so", &kSkf, false, "SKF_EnumDev is only referenced, not defined"},
        {kDevices + "liboddlib_caller.so", &kP11, false,
         "C_GetFunctionList is only referenced, not defined"},
        {kDevices + "liboddlib_caller.so", &kUkey, false,
         "hisu_ukey_GetSerialNumber is only referenced, not defined"},
        // Not shared objects at all.
        {__FILE__, &kSkf, false, "not an ELF file"},
        {"/dev/null", &kSkf, false, "not a regular file"},
        {"/nonexistent/lib.so", &kSkf, false, "cannot open the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(c.ok, ElfFileExportsAll(c.path, *c.entries, why)) << why;
        // find("") returns 0, never npos, so the cases that pass with an empty phrase always get
        // through here. Their reason is checked by the next lines instead.
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        if (c.ok) {
            EXPECT_EQ("", why);
        }
    }
}

// An ELF file of another type, machine, word size or byte order is refused
// by its header alone.
TEST(ElfExports, HeadersOfOtherKindsOfFile)
{
    // The intact library must pass first, so each later refusal comes only from the one field
    // patched into its copy.
    const std::string lib = ReadAll(kDevices + "libskftoken.so");
    ASSERT_GT(lib.size(), sizeof(ElfW(Ehdr)));
    ASSERT_TRUE(Check(lib, kSkf).ok);

    // Overwrites n bytes of a fresh copy at the given offset. The multi-byte values are written in
    // the host's byte order.
    auto patched = [&](size_t at, const void* value, size_t n) {
        std::string copy = lib;
        std::memcpy(&copy[at], value, n);
        return copy;
    };
    // ET_REL and ET_EXEC are the standard type numbers 1 and 2, which the expected reasons quote.
    const uint16_t relocatable = ET_REL, executable = ET_EXEC, other = EM_SPARC;
    const unsigned char class32 = ELFCLASS32, bigEndian = ELFDATA2MSB, noVersion = EV_NONE;
    const struct {
        std::string data;
        const char* why;
    } cases[] = {
        {patched(offsetof(ElfW(Ehdr), e_type), &relocatable, 2), "not a shared object (ELF type 1)"},
        {patched(offsetof(ElfW(Ehdr), e_type), &executable, 2), "not a shared object (ELF type 2)"},
        {patched(offsetof(ElfW(Ehdr), e_machine), &other, 2),
         "not a shared object of this machine (ELF machine"},
        {patched(EI_CLASS, &class32, 1), "another word size"},
        {patched(EI_DATA, &bigEndian, 1), "another byte order"},
        {patched(EI_VERSION, &noVersion, 1), "unknown ELF version"},
        {lib.substr(0, 4), "not an ELF file"},
        {lib.substr(0, 40), "the ELF header is cut short"},
        {"", "not an ELF file"},
    };
    for (const auto& c : cases) {
        Verdict v = Check(c.data, kSkf);
        EXPECT_FALSE(v.ok);
        EXPECT_NE(std::string::npos, v.why.find(c.why)) << v.why;
    }
}

// A copy of a library with one field of its section table or symbol table
// changed.
class Tables {
public:
    // Reads the header and scans the section table for SHT_DYNSYM, keeping the last index found.
    // It does no bounds checks, so the data must be an intact library. dynsym stays 0, the
    // reserved null section, when there is no such table, and the test asserts against that.
    explicit Tables(const std::string& data) : bytes(data)
    {
        std::memcpy(&header, bytes.data(), sizeof header);
        for (size_t i = 0; i < header.e_shnum; ++i) {
            ElfW(Shdr) s;
            std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
            if (s.sh_type == SHT_DYNSYM)
                dynsym = i;
        }
    }
    // Assumes entries of sizeof(ElfW(Shdr)) and ignores e_shentsize. This holds for the intact
    // libraries the class is given.
    size_t SectionAt(size_t index) const { return header.e_shoff + index * sizeof(ElfW(Shdr)); }
    ElfW(Shdr) Section(size_t index) const
    {
        ElfW(Shdr) s;
        std::memcpy(&s, bytes.data() + SectionAt(index), sizeof s);
        return s;
    }
    // The type of value decides how many bytes are replaced. That is why the cases cast, as in
    // ElfW(Half)(12) for a two-byte field.
    template <typename T>
    std::string With(size_t at, T value) const
    {
        std::string copy = bytes;
        std::memcpy(&copy[at], &value, sizeof value);
        return copy;
    }
    // The offset of the named dynamic symbol's entry.
    size_t SymbolAt(const std::string& name) const
    {
        // Walks whole symbol entries and compares each name in the string table that the symbol
        // section links to. It returns 0 when the name is absent, which can never be an entry
        // because the ELF header occupies offset 0.
        ElfW(Shdr) sym = Section(dynsym), str = Section(sym.sh_link);
        for (size_t off = sym.sh_offset; off + sizeof(ElfW(Sym)) <= sym.sh_offset + sym.sh_size;
             off += sizeof(ElfW(Sym))) {
            ElfW(Sym) s;
            std::memcpy(&s, bytes.data() + off, sizeof s);
            if (name == bytes.c_str() + str.sh_offset + s.st_name)
                return off;
        }
        return 0;
    }

    std::string bytes;
    ElfW(Ehdr) header;
    size_t dynsym = 0;
};

// Names the byte offset of a field within an ELF structure, so each case reads as the field it
// damages.
#define FIELD(type, field) offsetof(type, field)

TEST(ElfExports, CorruptTablesAreRefusedWithoutReadingPastTheFile)
{
    const Tables t(ReadAll(kDevices + "libp11sm2.so"));
    ASSERT_NE(0u, t.dynsym);
    const ElfW(Shdr) dynsym = t.Section(t.dynsym);
    const size_t sym = t.SectionAt(t.dynsym);
    const size_t str = t.SectionAt(dynsym.sh_link);
    const size_t entry = t.SymbolAt("C_GetFunctionList");
    ASSERT_NE(0u, entry);
    // The value is 0xFFFFFFFFFFFFFFF8, a multiple of 8 just below the maximum. Adding any offset
    // or size of 8 or more to it wraps around, so only an overflow-aware check refuses it.
    const uint64_t huge = ~uint64_t(0) - 7;
    const struct {
        const char* name;
        std::string data;
        const char* why;
    } cases[] = {
        {"no section table", t.With(FIELD(ElfW(Ehdr), e_shoff), ElfW(Off)(0)), "no ELF section table"},
        {"section table past the end", t.With(FIELD(ElfW(Ehdr), e_shoff), ElfW(Off)(huge)),
         "malformed ELF section table"},
        {"section table running off the end",
         t.With(FIELD(ElfW(Ehdr), e_shoff), ElfW(Off)(t.bytes.size() - 10)), "malformed ELF section table"},
        {"odd section entry size", t.With(FIELD(ElfW(Ehdr), e_shentsize), ElfW(Half)(12)),
         "malformed ELF section table"},
        {"extended count that runs off the end", t.With(FIELD(ElfW(Ehdr), e_shnum), ElfW(Half)(0)),
         "malformed ELF section table"},
        {"no dynamic symbols", t.With(sym + FIELD(ElfW(Shdr), sh_type), ElfW(Word)(SHT_PROGBITS)),
         "no dynamic symbol table"},
        {"symbols past the end", t.With(sym + FIELD(ElfW(Shdr), sh_offset), ElfW(Off)(huge)),
         "point past its end"},
        {"symbols larger than the file", t.With(sym + FIELD(ElfW(Shdr), sh_size), ElfW(Xword)(huge / sizeof(ElfW(Sym)) * sizeof(ElfW(Sym)))),
         "point past its end"},
        {"symbols running off the end",
         t.With(sym + FIELD(ElfW(Shdr), sh_size), ElfW(Xword)(t.bytes.size() / sizeof(ElfW(Sym)) * sizeof(ElfW(Sym)))),
         "point past its end"},
        {"odd symbol size", t.With(sym + FIELD(ElfW(Shdr), sh_entsize), ElfW(Xword)(16)),
         "malformed dynamic symbol table"},
        {"names in a missing section", t.With(sym + FIELD(ElfW(Shdr), sh_link), ElfW(Word)(0xFFFF)),
         "malformed dynamic symbol table"},
        {"names in a section that is no string table",
         t.With(sym + FIELD(ElfW(Shdr), sh_link), ElfW(Word)(t.dynsym)), "malformed dynamic symbol table"},
        {"names past the end", t.With(str + FIELD(ElfW(Shdr), sh_offset), ElfW(Off)(huge)),
         "point past its end"},
        {"names larger than the file", t.With(str + FIELD(ElfW(Shdr), sh_size), ElfW(Xword)(huge)),
         "point past its end"},
        {"the entry's name past the names",
         t.With(entry + FIELD(ElfW(Sym), st_name), ElfW(Word)(0xFFFFFFF0u)), "does not export"},
        {"the entry undefined", t.With(entry + FIELD(ElfW(Sym), st_shndx), ElfW(Section)(SHN_UNDEF)),
         "only referenced, not defined"},
        {"the entry absolute", t.With(entry + FIELD(ElfW(Sym), st_shndx), ElfW(Section)(SHN_ABS)),
         "not an exported function"},
        {"the entry local",
         t.With(entry + FIELD(ElfW(Sym), st_info), (unsigned char)ELF64_ST_INFO(STB_LOCAL, STT_FUNC)),
         "not an exported function"},
        {"the entry a data object",
         t.With(entry + FIELD(ElfW(Sym), st_info), (unsigned char)ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT)),
         "not an exported function"},
        {"the entry hidden", t.With(entry + FIELD(ElfW(Sym), st_other), (unsigned char)STV_HIDDEN),
         "not an exported function"},
    };
    // Each case must be refused with a reason that contains its phrase. Any read past the bytes
    // fails inside Bytes::read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = Check(c.data, kP11);
        EXPECT_FALSE(v.ok);
        EXPECT_NE(std::string::npos, v.why.find(c.why)) << v.why;
    }

    // The names of the last symbols end with the table: a table cut before
    // the entry's terminating zero does not name it.
    const ElfW(Shdr) names = t.Section(dynsym.sh_link);
    uint32_t at = 0;
    // at is the offset of the entry's name within the string table.
    std::memcpy(&at, t.bytes.data() + entry + FIELD(ElfW(Sym), st_name), sizeof at);
    // A size of at + 5 keeps only the first five letters of C_GetFunctionList, so its name has no
    // terminating zero inside the table.
    Verdict cut = Check(t.With(str + FIELD(ElfW(Shdr), sh_size), ElfW(Xword)(at + 5)), kP11);
    EXPECT_FALSE(cut.ok);
    EXPECT_NE(std::string::npos, cut.why.find("does not export")) << cut.why;
    // Confirms that at + 5 is smaller than the real table, so the case is a true cut and not the
    // intact table.
    EXPECT_LT(at + 5, names.sh_size);

    // Tables that fit the file but not the reader's bound: refused before
    // they are read.
    const uint64_t big = 2 * kElfReadLimit;
    std::string large = t.With(sym + FIELD(ElfW(Shdr), sh_size), ElfW(Xword)(big / sizeof(ElfW(Sym)) * sizeof(ElfW(Sym))));
    Verdict bounded = Check(large, kP11, big + t.bytes.size());
    EXPECT_FALSE(bounded.ok);
    EXPECT_NE(std::string::npos, bounded.why.find("larger than the service reads")) << bounded.why;
}

// Every length the file can be cut to, and random damage to its headers and
// tables: an answer every time, never a read past the bytes given.
TEST(ElfExports, CutAndDamagedFilesNeverReadPastTheirEnd)
{
    // Every shorter prefix of this accepted library, from 0 bytes up to one byte short, must be
    // refused with a reason.
    const std::string lib = ReadAll(kDevices + "liboddlib_nullentry.so");
    ASSERT_TRUE(Check(lib, kP11).ok);
    for (size_t n = 0; n < lib.size(); ++n) {
        Verdict v = Check(lib.substr(0, n), kP11);
        ASSERT_FALSE(v.ok) << n;
        ASSERT_FALSE(v.why.empty()) << n;
    }

    // The regions below come from the intact library, so each one is non-empty. That matters
    // because rng() % region.second needs a non-zero size.
    const Tables t(lib);
    const ElfW(Shdr) dynsym = t.Section(t.dynsym);
    const ElfW(Shdr) names = t.Section(dynsym.sh_link);
    // Where damage matters: the header, the section table, the symbols and
    // their names.
    const std::pair<size_t, size_t> regions[] = {
        {0, sizeof(ElfW(Ehdr))},
        {t.header.e_shoff, t.header.e_shnum * sizeof(ElfW(Shdr))},
        {dynsym.sh_offset, dynsym.sh_size},
        {names.sh_offset, names.sh_size},
    };
    // The fixed seed makes the same damage happen on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(20261212);
    int accepted = 0;
    // The loop runs 20000 rounds, cycling through the four regions. Each round makes 1 to 4 byte
    // changes, each a random value, 0xFF or zero. The copy keeps its length, so any read past it
    // is caught in Bytes::read.
    for (int round = 0; round < 20000; ++round) {
        std::string copy = lib;
        const auto& region = regions[round % 4];
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < changes; ++i) {
            size_t at = region.first + rng() % region.second;
            switch (rng() % 3) {
            case 0:
                copy[at] = static_cast<char>(rng());
                break;
            case 1:
                copy[at] = static_cast<char>(0xFF);
                break;
            default:
                copy[at] = 0;
                break;
            }
        }
        Verdict v = Check(copy, kP11);
        accepted += v.ok ? 1 : 0;
        // A refusal must always carry a reason. An acceptance needs none.
        ASSERT_TRUE(v.ok || !v.why.empty()) << round;
    }
    // Damage to bytes the check does not read leaves the file acceptable.
    EXPECT_GT(accepted, 0);
}

}  // namespace
