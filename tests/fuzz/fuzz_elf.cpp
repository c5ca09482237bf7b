// Fuzzes the reader of library files: any bytes, read as a file a page
// named, must come back as an answer with a reason, never as a crash or a
// read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ElfExports.h"

namespace {

// The bytes in a block of exactly their size, so that a read past the end
// is the sanitizer's to report.
class Bytes : public ElfBytes {
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data, data + size) {}
    uint64_t size() const override { return m_data.size(); }
    bool read(uint64_t offset, void* out, size_t n) const override
    {
        if (n != 0)
            std::memcpy(out, m_data.data() + offset, n);
        return true;
    }

private:
    std::vector<uint8_t> m_data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> entries = {"SKF_EnumDev", "C_GetFunctionList"};
    Bytes bytes(data, size);
    std::string why;
    if (!ElfExportsAll(bytes, entries, why) && why.empty())
        __builtin_trap();
    return 0;
}
