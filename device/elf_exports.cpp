// Reading a library file's ELF header, section table and dynamic symbol
// table, every offset and length checked against the file before it is read.

#include "ElfExports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

// Limits both the total bytes one Reader will read over all its Read calls and the combined size
// of the symbol and string tables; 32 MiB is 33554432 bytes.
const uint64_t kElfReadLimit = 32ull * 1024 * 1024;

namespace {

// Only files of this process's own kind can be loaded into it.
#if __SIZEOF_POINTER__ == 8
typedef Elf64_Ehdr Ehdr;
typedef Elf64_Shdr Shdr;
typedef Elf64_Sym Sym;
const unsigned char kClass = ELFCLASS64;
#define SYM_BIND ELF64_ST_BIND
#define SYM_TYPE ELF64_ST_TYPE
#define SYM_VISIBILITY ELF64_ST_VISIBILITY
#else
typedef Elf32_Ehdr Ehdr;
typedef Elf32_Shdr Shdr;
typedef Elf32_Sym Sym;
const unsigned char kClass = ELFCLASS32;
#define SYM_BIND ELF32_ST_BIND
#define SYM_TYPE ELF32_ST_TYPE
#define SYM_VISIBILITY ELF32_ST_VISIBILITY
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const unsigned char kByteOrder = ELFDATA2LSB;
#else
const unsigned char kByteOrder = ELFDATA2MSB;
#endif

#if defined(__x86_64__)
const unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
const unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
const unsigned kMachine = EM_386;
#elif defined(__arm__)
const unsigned kMachine = EM_ARM;
#elif defined(__loongarch__)
const unsigned kMachine = 258;  // EM_LOONGARCH
#elif defined(__mips__)
const unsigned kMachine = EM_MIPS;
#elif defined(__riscv)
const unsigned kMachine = EM_RISCV;
#elif defined(__powerpc64__)
const unsigned kMachine = EM_PPC64;
#elif defined(__s390x__)
const unsigned kMachine = EM_S390;
#else
#error "the machine's ELF architecture number is not known here"
#endif

// More sections than any real library has; the table's size is bounded by
// kElfReadLimit as well.
const uint64_t kMaxSections = 1u << 16;

// Reads within the file and within kElfReadLimit, or not at all.
class Reader {
public:
    // Holds a reference, so the ElfBytes must outlive the Reader; the size is taken once, and
    // every later bound is checked against it.
    explicit Reader(const ElfBytes& bytes) : m_bytes(bytes), m_size(bytes.size()) {}

    // Written as offset <= size - n after n <= size, so no sum can wrap: with size 100, n 2 and
    // offset 2^64-1, the test is offset <= 98, which fails.
    bool Within(uint64_t offset, uint64_t n) const { return n <= m_size && offset <= m_size - n; }

    // The order of checks is bounds, then the remaining budget, then the read. The budget is spent
    // even when the underlying read then fails, and a zero-length read never touches the file.
    bool Read(uint64_t offset, uint64_t n, void* out, std::string& why)
    {
        if (!Within(offset, n)) {
            why = "the file is cut short or its ELF headers point past its end";
            return false;
        }
        if (n > m_left) {
            why = "its ELF tables are larger than the service reads";
            return false;
        }
        m_left -= n;
        if (n != 0 && !m_bytes.read(offset, out, static_cast<size_t>(n))) {
            why = "the file cannot be read";
            return false;
        }
        return true;
    }

    uint64_t Size() const { return m_size; }

private:
    const ElfBytes& m_bytes;
    const uint64_t m_size;
    uint64_t m_left = kElfReadLimit;
};

// Compares only the identification bytes, version, type and machine with this process's own. Any
// ET_DYN file passes the type test, so a position-independent executable is accepted as well as a
// library.
bool CheckHeader(const Ehdr& h, std::string& why)
{
    if (h.e_ident[EI_CLASS] != kClass) {
        why = "not a shared object of this machine (another word size)";
        return false;
    }
    if (h.e_ident[EI_DATA] != kByteOrder) {
        why = "not a shared object of this machine (another byte order)";
        return false;
    }
    if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT) {
        why = "not a shared object (unknown ELF version)";
        return false;
    }
    if (h.e_type != ET_DYN) {
        why = "not a shared object (ELF type " + std::to_string(h.e_type) + ")";
        return false;
    }
    if (h.e_machine != kMachine) {
        why = "not a shared object of this machine (ELF machine " + std::to_string(h.e_machine) + ")";
        return false;
    }
    return true;
}

// The table's entry size must equal the native Shdr, so a table of the other word size or an odd
// layout is refused rather than misread.
bool ReadSections(Reader& r, const Ehdr& h, std::vector<Shdr>& sections, std::string& why)
{
    if (h.e_shoff == 0) {
        why = "no ELF section table";
        return false;
    }
    if (h.e_shentsize != sizeof(Shdr)) {
        why = "malformed ELF section table";
        return false;
    }
    uint64_t count = h.e_shnum;
    // Under ELF extended numbering, e_shnum is 0 when the count does not fit, and the real count
    // is then the sh_size of section 0.
    if (count == 0) {
        // Extended numbering: the count is the first entry's size.
        Shdr first;
        if (!r.Read(h.e_shoff, sizeof first, &first, why))
            return false;
        count = first.sh_size;
    }
    // The count is capped before it is multiplied: at most 65536 entries of 64 bytes each (64-bit)
    // is 4 MiB, so the product cannot overflow.
    if (count == 0 || count > kMaxSections || !r.Within(h.e_shoff, count * sizeof(Shdr))) {
        why = "malformed ELF section table";
        return false;
    }
    sections.resize(static_cast<size_t>(count));
    return r.Read(h.e_shoff, count * sizeof(Shdr), sections.data(), why);
}

// How far a symbol of the wanted name went toward being an entry point.
enum Found { kAbsent, kUndefined, kNotAFunction, kExported };

// The Found values are ordered, and the scan keeps the highest one per name. STB_GNU_UNIQUE binds
// as global, and hidden or internal visibility means the symbol cannot be looked up from outside.
Found Classify(const Sym& s)
{
    if (s.st_shndx == SHN_UNDEF)
        return kUndefined;
    const unsigned bind = SYM_BIND(s.st_info);
    const unsigned type = SYM_TYPE(s.st_info);
    const unsigned vis = SYM_VISIBILITY(s.st_other);
    const bool global = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
    const bool function = type == STT_FUNC || type == STT_GNU_IFUNC;
    const bool inSection = s.st_shndx < SHN_LORESERVE || s.st_shndx == SHN_XINDEX;
    if (!global || !function || !inSection || (vis != STV_DEFAULT && vis != STV_PROTECTED))
        return kNotAFunction;
    return kExported;
}

}  // namespace

bool ElfExportsAll(const ElfBytes& bytes, const std::vector<std::string>& entries, std::string& why)
{
    why.clear();
    Reader r(bytes);
    unsigned char ident[EI_NIDENT];
    // The size test comes first, and any failure here is reported as "not an ELF file", replacing
    // whatever reason Read gave.
    if (r.Size() < sizeof ident || !r.Read(0, sizeof ident, ident, why) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return false;
    }
    Ehdr h;
    if (r.Size() < sizeof h) {
        why = "not a shared object (the ELF header is cut short)";
        return false;
    }
    if (!r.Read(0, sizeof h, &h, why) || !CheckHeader(h, why))
        return false;

    std::vector<Shdr> sections;
    if (!ReadSections(r, h, sections, why))
        return false;
    // Only the first SHT_DYNSYM section is searched.
    const Shdr* dynsym = nullptr;
    for (const Shdr& s : sections) {
        if (s.sh_type == SHT_DYNSYM) {
            dynsym = &s;
            break;
        }
    }
    if (dynsym == nullptr) {
        why = "no dynamic symbol table";
        return false;
    }
    // sh_link must name a string table, and section 0 is refused because it is the null section.
    if (dynsym->sh_entsize != sizeof(Sym) || dynsym->sh_size % sizeof(Sym) != 0 ||
        dynsym->sh_link == 0 || dynsym->sh_link >= sections.size() ||
        sections[dynsym->sh_link].sh_type != SHT_STRTAB) {
        why = "malformed dynamic symbol table";
        return false;
    }
    const Shdr& strtab = sections[dynsym->sh_link];
    // Both tables are checked against the file before their combined size is checked against the
    // limit, and both checks come before any vector is sized from sh_size.
    if (!r.Within(dynsym->sh_offset, dynsym->sh_size) || !r.Within(strtab.sh_offset, strtab.sh_size)) {
        why = "the file is cut short or its ELF headers point past its end";
        return false;
    }
    if (dynsym->sh_size + strtab.sh_size > kElfReadLimit) {
        why = "its ELF tables are larger than the service reads";
        return false;
    }
    std::vector<char> names(static_cast<size_t>(strtab.sh_size));
    std::vector<Sym> symbols(static_cast<size_t>(dynsym->sh_size / sizeof(Sym)));
    if (!r.Read(strtab.sh_offset, names.size(), names.data(), why) ||
        !r.Read(dynsym->sh_offset, symbols.size() * sizeof(Sym), symbols.data(), why))
        return false;

    // Every asked name starts as kAbsent; a name asked twice shares one entry, and symbols of
    // names not asked are skipped at the find below.
    std::map<std::string, Found> found;
    for (const std::string& e : entries)
        found[e] = kAbsent;
    for (const Sym& s : symbols) {
        // An index of 0 is the empty name, and an index outside the table has no name to read.
        if (s.st_name == 0 || s.st_name >= names.size())
            continue;
        const char* name = names.data() + s.st_name;
        const size_t room = names.size() - s.st_name;
        const size_t len = strnlen(name, room);
        if (len == room)
            continue;  // not ended inside the table
        auto it = found.find(std::string(name, len));
        if (it == found.end())
            continue;
        const Found f = Classify(s);
        // When one name has both an undefined reference and a defined function, it ends as
        // kExported whichever comes first in the table.
        if (f > it->second)
            it->second = f;
    }
    // Entries are judged in the order given, and the first one that fails supplies why. An empty
    // entry list returns true once the tables are read, with why left empty.
    for (const std::string& e : entries) {
        switch (found[e]) {
        case kExported:
            continue;
        case kAbsent:
            why = "does not export " + e;
            return false;
        case kUndefined:
            why = e + " is only referenced, not defined";
            return false;
        case kNotAFunction:
            why = e + " is not an exported function";
            return false;
        }
    }
    return true;
}

namespace {

// Borrows the descriptor without closing it; its size is the one fstat gave.
class FileBytes : public ElfBytes {
public:
    FileBytes(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t size() const override { return m_size; }
    bool read(uint64_t offset, void* out, size_t n) const override
    {
        char* to = static_cast<char*>(out);
        // Repeats pread until n bytes arrive. EINTR is retried, while an error or end of file
        // before n bytes makes the whole read fail.
        while (n > 0) {
            ssize_t got = pread(m_fd, to, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size;
};

}  // namespace

bool ElfFileExportsAll(const std::string& path, const std::vector<std::string>& entries,
                       std::string& why)
{
    // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer, and fstat
    // then rejects it as not a regular file. O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the file is not a regular file";
    } else {
        FileBytes bytes(fd, static_cast<uint64_t>(st.st_size));
        ok = ElfExportsAll(bytes, entries, why);
    }
    // Reached on every path after a successful open, so the descriptor is always closed.
    close(fd);
    return ok;
}
