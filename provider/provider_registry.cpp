// The provider registry, the inert message client every provider carries,
// and the text splitter of the import.

#include "SMProvider.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "TraceText.h"
#include "TrustedLibrary.h"
#include "fp7.h"

namespace velmora {
namespace crypt {
MsgCryptClient::MsgCryptClient() {}
MsgCryptClient::~MsgCryptClient() {}
}  // namespace crypt
}  // namespace velmora

SMProviderManager* SMProviderManager::s_instance = nullptr;

namespace {

// Made on first use and never destroyed: a listener may be added, and a
// provider released, by whatever runs at exit. Not locked: listeners are
// added and called only on the service's one thread, as the registry is
// used.
std::vector<ProviderReleaseListener>& releaseListeners()
{
    static std::vector<ProviderReleaseListener>* listeners =
        new std::vector<ProviderReleaseListener>();
    return *listeners;
}

}  // namespace

void SMProviderManager::addReleaseListener(ProviderReleaseListener listener)
{
    std::vector<ProviderReleaseListener>& listeners = releaseListeners();
    if (listener != nullptr &&
        std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

void SMProviderManager::destroy(SMProvider* provider)
{
    if (provider == nullptr)
        return;
    // Whoever borrowed the provider lets it go before it goes.
    for (ProviderReleaseListener listener : releaseListeners())
        listener(provider);
    delete provider;
}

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
    if (s_instance == nullptr)
        return;
    // The providers go with the registry: none is left running unreachable
    // while a later registry would load its library a second time.
    s_instance->clearProviders();
    delete s_instance;
    s_instance = nullptr;
}

bool SMProviderManager::libraryKey(const std::string& name, std::string& key)
{
    return TrustedLibraryId(SMProvider::libraryPath(name), key);
}

int SMProviderManager::obtainProvider(std::string& name, int type, SMProvider** out)
{
    printf("#########strname == %s, itype == %d\n", TraceText(name).c_str(), type);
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
               TraceText(name).c_str());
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
    if (it == m_providers.end())
        return 0;
    SMProvider* provider = it->second;
    // Every entry that reaches the provider goes with it, so that none is
    // left pointing at what is destroyed.
    for (auto entry = m_providers.begin(); entry != m_providers.end();) {
        if (entry->second == provider)
            entry = m_providers.erase(entry);
        else
            ++entry;
    }
    destroy(provider);
    return 0;
}

int SMProviderManager::clearProviders()
{
    // Each provider once, however many entries reach it; the map is emptied
    // first so that nothing in it points at a destroyed provider meanwhile.
    std::set<SMProvider*> providers;
    for (auto& entry : m_providers)
        providers.insert(entry.second);
    m_providers.clear();
    for (SMProvider* provider : providers)
        destroy(provider);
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
