#include "RequestAuthenticator.h"

#include <json/json.h>

#include <cstring>

#include "HttpRequest.h"
#include "OpensslHelper.h"

const unsigned char magicC[32] = {
    0xd7, 0x24, 0xa6, 0xb1, 0xfd, 0x7e, 0x49, 0xa5, 0x81, 0x39, 0x77, 0x96, 0x5a, 0xdd, 0x3a, 0x64,
    0x40, 0xa0, 0x5d, 0x01, 0x72, 0x09, 0x1f, 0x0f, 0x6b, 0x85, 0xf1, 0x9c, 0x2f, 0xca, 0xce, 0x7a,
};

namespace {

// The AES-256 key that turns a request key into its check key: the 32
// characters themselves, not their hexadecimal value.
const char kFixedKey[] = "D4C3549E0F9A2A79A6F8555A62A0F0B9";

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

}  // namespace

int DecryptCommandObject(const std::string& text, std::string& plain)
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

std::string CHttpRequest::DecryptStr(const std::string& text)
{
    std::string plain;
    if (DecryptCommandObject(text, plain) != 0)
        return std::string();
    return plain;
}
