#include "LockfernEntry.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include <json/json.h>

#include "TraceText.h"
#include "VLSMLib.h"

// Json::Reader and Json::FastWriter give the strict parsing and the compact,
// sorted replies that pages rely on; newer JsonCpp releases mark them
// deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::map<std::string, VLSMLib*> m_sm;

namespace {

// When each client last sent a command: a running count, not a clock.
std::map<std::string, unsigned long long> g_lastUse;
unsigned long long g_useCount = 0;

// The libraries are released when the process ends normally, after every
// command has run (destroyed before the two tables above).
struct ClientLibrariesAtExit {
    ~ClientLibrariesAtExit() { ReleaseClientLibraries(); }
} g_releaseAtExit;

const char kVersion[] = "1.0.0.1";
const size_t kCmdBufferSize = 1024;

// Releases the library of the client that has gone longest without a
// command, preferring clients without a registered provider.
void releaseLeastRecentClient()
{
    std::map<std::string, VLSMLib*>::iterator victim = m_sm.end();
    bool victimHasProviders = true;
    unsigned long long victimUse = 0;
    for (std::map<std::string, VLSMLib*>::iterator it = m_sm.begin(); it != m_sm.end(); ++it) {
        bool hasProviders = it->second != nullptr && !it->second->m_pl.empty();
        unsigned long long use = g_lastUse[it->first];
        bool better = victim == m_sm.end() || (victimHasProviders && !hasProviders) ||
                      (hasProviders == victimHasProviders && use < victimUse);
        if (better) {
            victim = it;
            victimHasProviders = hasProviders;
            victimUse = use;
        }
    }
    if (victim == m_sm.end())
        return;
    delete victim->second;
    g_lastUse.erase(victim->first);
    m_sm.erase(victim);
}

// The library of id, made and registered on first use. Reports whether it
// was made now.
VLSMLib* libraryFor(const std::string& id, bool& created)
{
    std::map<std::string, VLSMLib*>::iterator it = m_sm.find(id);
    created = it == m_sm.end() || it->second == nullptr;
    if (created) {
        if (it == m_sm.end()) {
            while (m_sm.size() >= kMaxClients)
                releaseLeastRecentClient();
            it = m_sm.emplace(id, nullptr).first;
        }
        it->second = new VLSMLib();
    }
    g_lastUse[id] = ++g_useCount;
    return it->second;
}

}  // namespace

void ReleaseClientLibraries()
{
    for (std::map<std::string, VLSMLib*>::value_type& client : m_sm)
        delete client.second;
    m_sm.clear();
    g_lastUse.clear();
}

int LockfernEntry(const std::string& text, int (*notify)(const std::string& reply),
                  CHttpRequest* request)
{
    int ret = 0;
    std::string reply;
    printf("2222222222222333333333333   strJson = %s\n", TraceText(text).c_str());

    try {
        Json::Reader reader(Json::Features::strictMode());
        Json::Value root;
        if (!reader.parse(text, root) || !(root.isObject() || root.isArray()))
            return -1;

        int interfacetype = root["interfacetype"].asInt();
        std::string id = root["id"].asString();
        Json::FastWriter writer;
        std::string data = writer.write(root["data"]);
        printf("editID %s\n", TraceText(id).c_str());
        printf("interfacetype = %d, editID = %s\n", interfacetype, TraceText(id).c_str());

        // A client id is a key the page chooses; one longer than any page
        // needs takes no library.
        bool refused = (interfacetype == 0 || interfacetype == 1) && id.size() > kMaxClientIdLength;
        if (refused) {
            ret = -1;
        } else if (interfacetype == 0) {
            bool created = false;
            VLSMLib* lib = libraryFor(id, created);
            if (created)
                printf("bbbbbbbbbbbbb [%d].............\n", static_cast<int>(m_sm.size()));
            puts("AAAAbbbcccAAAAA");
            reply.clear();
            ret = lib->invoke(data, reply);
        } else if (interfacetype == 1) {
            bool created = false;
            VLSMLib* lib = libraryFor(id, created);
            // The command of a version query runs (and whatever it does stays
            // done), but its code and reply give way to the version object.
            lib->setrequest(request);
            std::string discarded;
            puts("BBBBBBBBB");
            int cmdret = lib->invoke(data, discarded);
            printf("interfacetype *ret 1 *==================== %d\n", cmdret);

            Json::Value version(Json::objectValue);
            version["code"] = 0;
            version["data"] = std::string(kVersion) + " " + getosname();
            ret = 0;
            reply = writer.write(version);
        }

        // The writer ends its text with a line feed that the reply does not
        // carry.
        std::string line = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
        if (notify != nullptr && !refused)
            notify(line);
    } catch (...) {
        ret = -1;
    }

    printf("3333333333 ret ====== %d\n", ret);
    return ret;
}

std::string getosname()
{
    puts("getosname  start");
    char buffer[kCmdBufferSize];
    memset(buffer, 0, sizeof(buffer));
    executeCMD("lsb_release -a | grep Distributor", buffer);

    std::string strret;
    if (buffer[0] != '\0') {
        puts("getosname  start 2");
        std::string lower(buffer);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower.find("uos") != std::string::npos)
            strret = " 1";
        else if (lower.find("neokylin") != std::string::npos)
            strret = " 3";
        else if (lower.find("kylin") != std::string::npos)
            strret = " 2";
    }
    printf("getosname  start 3 strret == %s\n", strret.c_str());
    return strret;
}

void executeCMD(const char* command, char* result)
{
    char cmd[kCmdBufferSize];
    memset(cmd, 0, sizeof(cmd));
    strncpy(cmd, command, sizeof(cmd) - 1);

    FILE* pipe = popen(cmd, "r");
    if (pipe == nullptr)
        return;

    char line[kCmdBufferSize];
    size_t used = strnlen(result, kCmdBufferSize - 1);
    while (used < kCmdBufferSize - 1 && fgets(line, sizeof(line), pipe) != nullptr) {
        size_t room = kCmdBufferSize - 1 - used;
        size_t n = strlen(line);
        if (n > room)
            n = room;
        memcpy(result + used, line, n);
        used += n;
        result[used] = '\0';
    }
    pclose(pipe);
}

std::string int2string(int n)
{
    std::ostringstream out;
    out << n;
    return out.str();
}

void FillInputmap(std::map<std::string, int>& /*inputmap*/)
{
}

#pragma GCC diagnostic pop
