// The request record: request line, header lines and body of one request.
#include "HttpRequest.h"

#include <cstdint>
#include <cstring>

int DecstringToInt(std::string text)
{
    // Wrapping arithmetic: a long or non-digit text gives a meaningless
    // value, never undefined behaviour.
    uint32_t value = 0;
    for (unsigned char c : text)
        value = value * 10u + static_cast<uint32_t>(static_cast<int>(c) - 48);
    return static_cast<int32_t>(value);
}

CHttpRequest::CHttpRequest() : m_text(nullptr), m_body(nullptr), m_keepAlive(false)
{
    m_vHeader.clear();
}

CHttpRequest::~CHttpRequest()
{
    Dettach();
}

int CHttpRequest::Dettach()
{
    m_text = nullptr;
    m_body = nullptr;
    m_method.clear();
    m_contentLength.clear();
    m_target.clear();
    m_version.clear();
    m_keepAlive = false;
    m_query.clear();
    m_postContent.clear();
    m_vHeader.clear();
    return 0;
}

int CHttpRequest::Attach(const char* text)
{
    Dettach();
    if (text == nullptr)
        return 1;
    const char* blank = strstr(text, "\r\n\r\n");
    if (blank == nullptr)
        return 1;
    m_text = text;
    m_body = blank + 4;

    for (const char* p = text;;) {
        const char* eol = strstr(p, "\r\n");
        if (eol == nullptr || eol == p)
            break;
        std::string line(p, eol);
        std::string::size_type cl = line.find("Content-Length: ");
        if (cl != std::string::npos)
            m_contentLength = line.substr(cl + strlen("Content-Length: "));
        else if (line == "Connection: keep-alive")
            m_keepAlive = true;
        m_vHeader.push_back(line);
        p = eol + 2;
    }
    if (m_vHeader.empty())
        return 2;

    const std::string& requestLine = m_vHeader[0];
    std::string::size_type first = requestLine.find(' ');
    if (first == std::string::npos)
        return 3;
    std::string::size_type second = requestLine.find(' ', first + 1);
    if (second == std::string::npos)
        return 4;
    m_method = requestLine.substr(0, first);
    m_target = requestLine.substr(first + 1, second - first - 1);
    m_version = requestLine.substr(second + 1);

    if (m_method == "POST") {
        if (m_contentLength.empty())
            return 5;
        int n = DecstringToInt(m_contentLength);
        size_t received = strlen(m_body);
        size_t take = (n < 0 || static_cast<size_t>(n) > received) ? received
                                                                    : static_cast<size_t>(n);
        m_postContent.assign(m_body, take);
        return 0;
    }
    if (m_method == "GET") {
        ParseRequestUrl(m_target);
        return 0;
    }
    return 5;
}

std::string CHttpRequest::GetRequestMethod()
{
    return m_method;
}

std::string CHttpRequest::GetPostContent()
{
    return m_postContent;
}
