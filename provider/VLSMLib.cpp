#include "VLSMLib.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>

#include <json/json.h>

#include "CodePage.h"
#include "SMProvider.h"
#include "fp7.h"

// Json::Reader and Json::FastWriter are the reader and writer whose exact
// behaviour the pages see (strict root, compact sorted output); newer JsonCpp
// releases mark them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::vector<std::string> my_publist;

namespace {

// A command handler gets its own copy of the parsed command and either
// assigns its whole reply or leaves the reply untouched.
using Handler = int (VLSMLib::*)(Json::Value request, std::string& reply);

struct Command
{
    const char* trace;  // printed before the handler runs, or null
    Handler run;
};

// "pcode" -> provider command. A code without an entry runs nothing.
const std::map<int, Command>& providerCommands()
{
    static const std::map<int, Command> table = {
        {0, {"PROVIDER_GET_INSTANCE===0", &VLSMLib::getProvider}},
        {1, {nullptr, &VLSMLib::genCSR}},
        {2, {nullptr, &VLSMLib::impCert}},
        {3, {nullptr, &VLSMLib::expCert}},
        {4, {nullptr, &VLSMLib::deleteCert}},
        {5, {"PROVIDER_GET_CERTS_LIST===5", &VLSMLib::getCertList}},
        {6, {"PROVIDER_SELECT_CERT===6", &VLSMLib::selectCert}},
        {7, {nullptr, &VLSMLib::getKeyCount}},
        {8, {nullptr, &VLSMLib::selectKey}},
        {9, {nullptr, &VLSMLib::get_dev_info}},
    };
    return table;
}

// "ccode" -> certificate command. A code without an entry runs nothing.
const std::map<int, Command>& certificateCommands()
{
    static const std::map<int, Command> table = {
        {0, {nullptr, &VLSMLib::getCertInfo}},
        {1, {"CERTIFICATE_SIGN \t\t\t1 签名", &VLSMLib::sign}},
        {2, {nullptr, &VLSMLib::verify}},
        {3, {nullptr, &VLSMLib::encrypt}},
        {4, {nullptr, &VLSMLib::decrypt}},
        {5, {nullptr, &VLSMLib::setPin}},
    };
    return table;
}

// Runs the handler of key, if there is one, and returns its code; otherwise
// code is returned unchanged.
int dispatch(VLSMLib& lib, const std::map<int, Command>& table, int key,
             const Json::Value& root, std::string& reply, int code)
{
    auto it = table.find(key);
    if (it == table.end())
        return code;
    if (it->second.trace != nullptr)
        puts(it->second.trace);
    return (lib.*(it->second.run))(root, reply);
}

// Every library that lives, in or out of the envelope's client table. Made
// on first use and never destroyed: libraries released at exit still leave
// it. Not locked: libraries are made, used and destroyed only on the
// service's one thread.
std::set<VLSMLib*>& liveLibraries()
{
    static std::set<VLSMLib*>* libraries = new std::set<VLSMLib*>();
    return *libraries;
}

// The registry is about to destroy provider: every library lets it go.
void releaseEverywhere(SMProvider* provider)
{
    for (VLSMLib* lib : liveLibraries())
        lib->releaseProvider(provider);
}

// The low 32 bits of a pointer, as the traces print it.
unsigned int traceAddress(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

VLSMLib::VLSMLib()
{
    initsm2internalnid();
    SMProviderManager::addReleaseListener(&releaseEverywhere);
    liveLibraries().insert(this);
}

VLSMLib::~VLSMLib()
{
    liveLibraries().erase(this);
    m_pl.clear();
}

void VLSMLib::setCodePage(int codepage)
{
    CodePage::Set(codepage);
}

void VLSMLib::setrequest(CHttpRequest* request)
{
    m_request = request;
}

int VLSMLib::invoke(std::string& request, std::string& reply)
{
    reply.clear();
    int code = -2;
    int pcode = -1;
    int ccode = -1;

    if (!request.empty()) {
        puts("VLSMLib invoke 1 ");
        Json::Reader reader(Json::Features::strictMode());
        Json::Value root;
        // The strict reader accepts only an object or an array as root. An
        // array parses, but the first member access below throws.
        if (reader.parse(request, root) && (root.isObject() || root.isArray())) {
            puts("VLSMLib invoke 2 ");
            puts("VLSMLib invoke 3 ");
            if (root["pcode"].isInt()) {
                pcode = root["pcode"].asInt();
                printf("\n///////////////\npcode === %d\n", pcode);
                int codepage = root["codepage"].asInt();
                if (codepage != 0)
                    setCodePage(codepage);
                code = dispatch(*this, providerCommands(), pcode, root, reply, code);
            }
            if (root["ccode"].isInt()) {
                ccode = root["ccode"].asInt();
                printf("/////////////ccode ==== %d//////////////\n", ccode);
                code = dispatch(*this, certificateCommands(), ccode, root, reply, code);
            }
        }
    }

    if (reply.empty()) {
        Json::Value fallback(Json::objectValue);
        fallback["code"] = code;
        if (pcode != -1)
            fallback["pid"] = pcode;
        if (ccode != -1)
            fallback["ccode"] = ccode;
        Json::FastWriter writer;
        reply = writer.write(fallback);
    }
    return code;
}

SMProvider* VLSMLib::getProviderByID(int pid)
{
    printf("getProviderByID pid == %d,\n", pid);
    SMProvider* provider = nullptr;
    if (!m_pl.empty()) {
        auto it = m_pl.find(pid);
        if (it != m_pl.end())
            provider = it->second;
        printf("pret == %x\n", traceAddress(provider));
    } else {
        puts("m_pl <= 0");
    }
    puts("m_pl <= 1");
    return provider;
}

SMCertificate* VLSMLib::selected()
{
    if (m_cert == nullptr || m_certProvider == nullptr)
        return nullptr;
    if (m_certProvider->lent(m_cert, m_certGeneration) == nullptr) {
        // The provider enumerated again and released what it had lent out.
        m_cert = nullptr;
        m_certProvider = nullptr;
    }
    return m_cert;
}

void VLSMLib::releaseProvider(SMProvider* provider)
{
    if (provider == nullptr)
        return;
    if (m_certProvider == provider) {
        m_cert = nullptr;
        m_certProvider = nullptr;
    }
    for (auto it = m_pl.begin(); it != m_pl.end();) {
        if (it->second == provider)
            it = m_pl.erase(it);
        else
            ++it;
    }
    m_shown.erase(provider);
}

void VLSMLib::addProvider(int pid, SMProvider* provider)
{
    printf("addprovider  smp = %x\n", traceAddress(provider));
    if (m_pl.find(pid) == m_pl.end()) {
        m_pl[pid] = provider;
        if (pid >= m_nextPid && pid < std::numeric_limits<int>::max())
            m_nextPid = pid + 1;
        printf("addprovider  smp = %x\n", traceAddress(provider));
    }
}

#pragma GCC diagnostic pop
