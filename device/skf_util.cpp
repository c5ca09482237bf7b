#include "skf_internal.h"

#include <cstring>
#include <new>

ULONG SkfFetch(const std::function<ULONG(BYTE*, ULONG*)>& call, std::string& out, ULONG slack)
{
    ULONG len = 0;
    ULONG code = call(nullptr, &len);
    if (code != SAR_OK)
        return code;
    if (len == 0) {
        out.clear();
        return SAR_OK;
    }
    const size_t size = static_cast<size_t>(len) + slack;
    std::string buf;
    try {
        buf.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        return SAR_FAIL;
    }
    ULONG got = len;
    code = call(reinterpret_cast<BYTE*>(&buf[0]), &got);
    if (code != SAR_OK)
        return code;
    buf.resize(got < size ? got : size);
    out.swap(buf);
    return SAR_OK;
}

void SkfAppendNames(const std::string& list, std::vector<std::string>& names)
{
    size_t pos = 0;
    while (pos < list.size() && list[pos] != '\0') {
        size_t end = list.find('\0', pos);
        if (end == std::string::npos)
            end = list.size();
        names.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
}
