#include "HttpRequest.h"

#include <json/json.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "OpensslHelper.h"

std::vector<std::string> m_vHeader;
CSpliceStore g_splicemap;

const unsigned char magicC[32] = {
    0xd7, 0x24, 0xa6, 0xb1, 0xfd, 0x7e, 0x49, 0xa5, 0x81, 0x39, 0x77, 0x96, 0x5a, 0xdd, 0x3a, 0x64,
    0x40, 0xa0, 0x5d, 0x01, 0x72, 0x09, 0x1f, 0x0f, 0x6b, 0x85, 0xf1, 0x9c, 0x2f, 0xca, 0xce, 0x7a,
};

namespace {

// The AES-256 key that turns a request key into its check key: the 32
// characters themselves, not their hexadecimal value.
const char kFixedKey[] = "D4C3549E0F9A2A79A6F8555A62A0F0B9";

bool IsUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

std::string::size_type TextLength(const std::string& text)
{
    std::string::size_type z = text.find('\0');
    return z == std::string::npos ? text.size() : z;
}

// A member of the command object as text: missing or null gives the empty
// text, a number or truth value its JSON text; an array or object cannot
// be taken.
bool MemberText(const Json::Value& root, const char* name, std::string& out)
{
    out.clear();
    const Json::Value* v = root.find(name, name + strlen(name));
    if (v == nullptr || v->isNull())
        return true;
    if (v->isArray() || v->isObject())
        return false;
    try {
        out = v->asString();
    } catch (...) {
        return false;
    }
    return true;
}

// Parses text as an encrypted command object and decrypts it. -1: the text
// is no JSON (strict: no comments, the root an object or array); 0: plain
// holds the command; any other value: it did not decrypt, plain is empty.
int DecryptObject(const std::string& text, std::string& plain)
{
    plain.clear();
    Json::Value root;
    bool parsed = false;
    try {
        Json::Reader reader(Json::Features::strictMode());
        parsed = reader.parse(text, root, false);
    } catch (...) {
        // JsonCpp throws on nesting deeper than its stack limit; that text is
        // no command either.
        parsed = false;
    }
    if (!parsed)
        return -1;
    if (!root.isObject())
        return 2;
    std::string rankey, datab, datac;
    if (!MemberText(root, "rankey", rankey) || !MemberText(root, "datab", datab) ||
        !MemberText(root, "datac", datac))
        return 2;
    CHttpRequestAuthenticaor auth;
    auth.InitAuthenticaor(rankey, datab, datac);
    int r = auth.Decrypt(plain);
    auth.ResetAuthenticaor();
    if (r != 0)
        plain.clear();
    return r;
}

}  // namespace

int DecstringToInt(std::string text)
{
    // Wrapping arithmetic: a long or non-digit text gives a meaningless
    // value, never undefined behaviour.
    uint32_t value = 0;
    for (unsigned char c : text)
        value = value * 10u + static_cast<uint32_t>(static_cast<int>(c) - 48);
    return static_cast<int32_t>(value);
}

std::string CHttpUrl::EncodeUrl(std::string text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::string::size_type len = TextLength(text);
    out.reserve(len);
    for (std::string::size_type i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string CHttpUrl::DecodeUrl(std::string text)
{
    std::string out;
    std::string::size_type len = TextLength(text);
    out.reserve(len);
    for (std::string::size_type i = 0; i < len;) {
        char c = text[i];
        if (c == '%') {
            if (i + 1 == len) {
                out += '%';
                ++i;
            } else if (i + 2 < len && IsUpperHexDigit(text[i + 1]) &&
                       IsUpperHexDigit(text[i + 2])) {
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 3;
            } else {
                ++i;  // a stray "%" is dropped; what follows is read as usual
            }
        } else if (c == '+') {
            out += ' ';
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

CHttpRequestAuthenticaor::CHttpRequestAuthenticaor() : m_dataKey(), m_keysFormed(false) {}

CHttpRequestAuthenticaor::~CHttpRequestAuthenticaor()
{
    ResetAuthenticaor();
}

void CHttpRequestAuthenticaor::InitAuthenticaor(const std::string& rankey, std::string datab,
                                                const std::string& datac)
{
    m_rankey = rankey;
    m_datab = OpensslHelper::Base64Decode(datab);
    m_datac = OpensslHelper::Base64Decode(datac);
    m_checkKey.clear();
    memset(m_dataKey, 0, sizeof m_dataKey);
    m_keysFormed = false;
    if (rankey.size() < sizeof m_dataKey)
        return;  // too short to form the keys: the check fails
    for (size_t i = 0; i < sizeof m_dataKey; ++i)
        m_dataKey[i] = static_cast<unsigned char>(rankey[i]) ^ magicC[i];
    std::string k = OpensslHelper::AesDecrypt(rankey, kFixedKey, 256);
    if (k.size() > 32)
        k.resize(32);
    m_checkKey = OpensslHelper::Base64Encode(k);
    m_keysFormed = m_checkKey.size() >= 32;
}

int CHttpRequestAuthenticaor::Decrypt(std::string& plaintext)
{
    plaintext.clear();
    if (m_rankey.empty())
        return 1;
    if (!m_keysFormed)
        return 2;
    // The first 32 characters of the check key's Base64 text are the key.
    std::string check = OpensslHelper::AesDecrypt(m_datab, m_checkKey.c_str(), 256);
    if (check != m_rankey)
        return 2;
    plaintext =
        OpensslHelper::AesDecrypt(m_datac, reinterpret_cast<const char*>(m_dataKey), 256);
    return 0;
}

void CHttpRequestAuthenticaor::ResetAuthenticaor()
{
    m_rankey.clear();
    m_datab.clear();
    m_datac.clear();
    m_checkKey.clear();
    memset(m_dataKey, 0, sizeof m_dataKey);
    m_keysFormed = false;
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

int CHttpRequest::ParseRequestUrl(std::string target)
{
    CHttpUrl url;
    std::string decoded = url.DecodeUrl(target);
    // An escape that decoded to a zero byte ends the text.
    decoded.resize(TextLength(decoded));

    std::string::size_type q = decoded.find('?');
    if (q == std::string::npos)
        return 0;
    for (std::string::size_type pos = q + 1;;) {
        std::string::size_type amp = decoded.find('&', pos);
        std::string pair =
            decoded.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::string::size_type eq = pair.find('=');
        if (eq == std::string::npos)
            break;  // a pair without "=" ends the query
        m_query[pair.substr(0, eq)] = pair.substr(eq + 1);
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }

    std::map<std::string, std::string>::iterator it = m_query.find("str");
    std::string s = it == m_query.end() ? std::string() : it->second;
    std::string plain;
    if (DecryptObject(s, plain) == -1)
        return -1;
    m_query["str"] = plain;
    return 1;
}

std::string CHttpRequest::QueryRequestPara(std::string key)
{
    std::map<std::string, std::string>::const_iterator it = m_query.find(key);
    return it == m_query.end() ? std::string() : it->second;
}

std::string CHttpRequest::GetRequestMethod()
{
    return m_method;
}

std::string CHttpRequest::GetPostContent()
{
    return m_postContent;
}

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
    printf("CHttpRequest return value[%d] : %s\n", static_cast<int>(value.size()), value.c_str());
    return value;
}

std::string CHttpRequest::DecryptStr(const std::string& text)
{
    std::string plain;
    if (DecryptObject(text, plain) != 0)
        return std::string();
    return plain;
}

int SpliceNumber(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

CSpliceStore::CSpliceStore(SpliceLimits limits) : m_limits(limits) {}

void CSpliceStore::DropExpired(Clock::time_point now)
{
    for (std::map<std::string, Entry>::iterator it = m_ids.begin(); it != m_ids.end();) {
        if (now - it->second.first >= m_limits.maxAge) {
            std::map<std::string, Entry>::iterator gone = it++;
            Erase(gone->first);
        } else {
            ++it;
        }
    }
}

bool CSpliceStore::Store(const std::string& id, const std::string& number,
                         const std::string& piece, Clock::time_point now)
{
    DropExpired(now);
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end()) {
        size_t add = id.size() + piece.size();
        if (m_ids.size() >= m_limits.maxIds || add > m_limits.maxBytes - m_bytes)
            return false;
        Entry entry;
        entry.first = now;
        entry.pieces[SpliceNumber(number)] = piece;
        m_ids.emplace(id, std::move(entry));
        m_bytes += add;
        return true;
    }
    Pieces& pieces = it->second.pieces;
    int n = number == "-1" ? static_cast<int>(pieces.size()) + 1 : SpliceNumber(number);
    Pieces::iterator old = pieces.find(n);
    size_t oldSize = old == pieces.end() ? 0 : old->second.size();
    if (old == pieces.end() && pieces.size() >= m_limits.maxPieces)
        return false;
    if (piece.size() > m_limits.maxBytes - (m_bytes - oldSize))
        return false;
    pieces[n] = piece;
    m_bytes = m_bytes - oldSize + piece.size();
    return true;
}

bool CSpliceStore::Holds(const std::string& id) const
{
    return m_ids.count(id) != 0;
}

const CSpliceStore::Pieces* CSpliceStore::Find(const std::string& id) const
{
    std::map<std::string, Entry>::const_iterator it = m_ids.find(id);
    return it == m_ids.end() ? nullptr : &it->second.pieces;
}

std::string CSpliceStore::Join(const std::string& id) const
{
    std::string joined;
    const Pieces* pieces = Find(id);
    if (pieces == nullptr)
        return joined;
    for (const Pieces::value_type& piece : *pieces)
        joined += piece.second;
    return joined;
}

void CSpliceStore::Erase(const std::string& id)
{
    std::map<std::string, Entry>::iterator it = m_ids.find(id);
    if (it == m_ids.end())
        return;
    size_t bytes = id.size();
    for (const Pieces::value_type& piece : it->second.pieces)
        bytes += piece.second.size();
    m_bytes -= bytes;
    m_ids.erase(it);
}

void CSpliceStore::Clear()
{
    m_ids.clear();
    m_bytes = 0;
}
