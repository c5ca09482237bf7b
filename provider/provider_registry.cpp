// The provider registry, the inert message client every provider carries,
// and the text splitter of the import.

#include "SMProvider.h"

#include <cstdio>

#include "fp7.h"

namespace velmora {
namespace crypt {
MsgCryptClient::MsgCryptClient() {}
MsgCryptClient::~MsgCryptClient() {}
}  // namespace crypt
}  // namespace velmora

SMProviderManager* SMProviderManager::s_instance = nullptr;

SMProviderManager::SMProviderManager()
{
    initsm2internalnid();
}

SMProviderManager::~SMProviderManager()
{
    m_providers.clear();
}

SMProviderManager* SMProviderManager::shareInstance()
{
    if (s_instance == nullptr)
        s_instance = new SMProviderManager();
    return s_instance;
}

void SMProviderManager::pureInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

int SMProviderManager::obtainProvider(std::string& name, int type, SMProvider** out)
{
    printf("#########strname == %s, itype == %d\n", name.c_str(), type);
    int code;
    auto it = m_providers.find(name);
    if (it != m_providers.end()) {
        if (out != nullptr)
            *out = it->second;
        puts("############2");
        code = 6;
    } else {
        SMProvider* provider = new SMProvider(name, type);
        if (provider->isValid()) {
            m_providers[name] = provider;
            if (out != nullptr)
                *out = provider;
            puts("11111111222");
            code = 0;
        } else {
            delete provider;
            puts("22222222111");
            code = 2;
        }
    }
    printf("obtainprovider iret[%d]\n", code);
    return code;
}

int SMProviderManager::clearProvider(std::string& name)
{
    auto it = m_providers.find(name);
    if (it != m_providers.end()) {
        delete it->second;
        m_providers.erase(it);
    }
    return 0;
}

int SMProviderManager::clearProviders()
{
    for (auto& entry : m_providers)
        delete entry.second;
    m_providers.clear();
    return 0;
}

namespace {

template <typename Out>
void SplitInto(const std::string& s, const std::string& delims, Out& out)
{
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delims.find(s[i]) != std::string::npos) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
}

}  // namespace

void split(std::string s, std::string delims, std::vector<std::string>& out)
{
    SplitInto(s, delims, out);
}

void split(std::string& s, std::string& delims, std::list<std::string>& out)
{
    SplitInto(s, delims, out);
}
