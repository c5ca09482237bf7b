// The provider registry, the inert message client every provider carries,
// and the text splitter of the import.

#include "SMProvider.h"

#include <cstdio>

#include "TrustedLibrary.h"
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

bool SMProviderManager::libraryKey(const std::string& name, std::string& key)
{
    return TrustedLibraryId(SMProvider::libraryPath(name), key);
}

int SMProviderManager::obtainProvider(std::string& name, int type, SMProvider** out)
{
    printf("#########strname == %s, itype == %d\n", name.c_str(), type);
    // Every spelling of one file ("/d/lib.so", "/d//lib.so", a link to it)
    // is the one provider of that file.
    std::string key;
    const bool known = libraryKey(name, key);
    auto it = known ? m_providers.find(key) : m_providers.end();
    int code;
    if (it != m_providers.end()) {
        if (out != nullptr)
            *out = it->second;
        puts("############2");
        code = 6;
    } else if (m_providers.size() >= kMaxProviders) {
        printf("provider registry full (%zu libraries): %s not loaded\n", m_providers.size(),
               name.c_str());
        code = 2;
    } else {
        SMProvider* provider = new SMProvider(name, type);
        // A name that reached no trusted file does not load either; should
        // the file appear meanwhile, it is known by what is there now.
        if (provider->isValid() && (known || libraryKey(name, key)) && m_providers.count(key) == 0) {
            m_providers[key] = provider;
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
    std::string key;
    auto it = libraryKey(name, key) ? m_providers.find(key) : m_providers.end();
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
