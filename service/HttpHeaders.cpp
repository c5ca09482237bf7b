// The header lines of the current request and their lookup.
#include "HttpRequest.h"

#include <cstdio>

#include "TraceText.h"

std::vector<std::string> m_vHeader;

std::string CHttpRequest::GetHeaderField(std::string name)
{
    printf("CHttpRequest GetHeaderField : %s\n", name.c_str());
    name += ":";
    std::string value;
    for (const std::string& line : m_vHeader) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0) {
            std::string::size_type start = line.find_first_not_of(' ', name.size());
            value = start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    printf("CHttpRequest return value[%d] : %s\n", static_cast<int>(value.size()),
           TraceText(value).c_str());
    return value;
}
