// The provider commands ("pcode" 0 to 9): register a device library as a
// numbered provider of the client, list and select its certificates, and
// reach its requests, import, export and device queries.

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertInfo.h"
#include "Codec.h"
#include "CommandReply.h"
#include "SMProvider.h"
#include "TraceText.h"
#include "VLSMLib.h"
#include "skf_types.h"

namespace {

// The key size of a request whose "csrinfo" names none: the RSA size a
// PKCS#11 token always makes, so that a page gets the same key from either
// kind of device.
const int kDefaultKeySize = 2048;

// What a device re-initialisation answers when it failed.
bool resetFailed(int code)
{
    return code == -1 || static_cast<unsigned int>(code) == SAR_FAIL;
}

// Reads the members of a listing query: the lower-case names first, then
// the upper-case ones, which win where both are given.
_CERTIFICATE_INFO_ readQuery(const Json::Value& query)
{
    using Info = _CERTIFICATE_INFO_;
    const struct {
        const char* key;
        std::string Info::*field;
    } lower[] = {
        {"subject", &Info::subject}, {"sn", &Info::sn}, {"cn", &Info::cn}, {"c", &Info::c},
        {"e", &Info::e},             {"o", &Info::o},   {"ou", &Info::ou}, {"pub", &Info::pub},
    },
      upper[] = {
          {"SN", &Info::sn}, {"CN", &Info::cn}, {"C", &Info::c},     {"E", &Info::e},
          {"O", &Info::o},   {"OU", &Info::ou}, {"PUB", &Info::pub},
      };
    Info info;
    for (const auto& t : lower) {
        if (command::isText(query, t.key))
            info.*t.field = query[t.key].asString();
    }
    if (command::isInt(query, "nkeys"))
        info.nkeys = query["nkeys"].asInt();
    for (const auto& t : upper) {
        if (command::isText(query, t.key))
            info.*t.field = query[t.key].asString();
    }
    return info;
}

// Reads the members of "csrinfo" that are present with their type.
csr_t readCsrInfo(const Json::Value& info)
{
    csr_t csr;
    csr.keySerial = 0;
    csr.hash = 7;
    csr.bExportable = false;
    csr.keySize = kDefaultKeySize;
    csr.notAfter = 0;
    const struct {
        const char* key;
        std::string csr_t::*field;
    } texts[] = {
        {"keyLabel", &csr_t::keyLabel}, {"CN", &csr_t::CN}, {"O", &csr_t::O},
        {"OU", &csr_t::OU},             {"C", &csr_t::C},   {"E", &csr_t::E},
    };
    for (const auto& t : texts) {
        if (command::isText(info, t.key))
            csr.*t.field = info[t.key].asString();
    }
    const struct {
        const char* key;
        int csr_t::*field;
    } ints[] = {
        {"keySize", &csr_t::keySize},
        {"keySerial", &csr_t::keySerial},
        {"notAfter", &csr_t::notAfter},
        {"hash", &csr_t::hash},
    };
    for (const auto& i : ints) {
        if (command::isInt(info, i.key))
            csr.*i.field = info[i.key].asInt();
    }
    if (command::isInt(info, "bExportable"))
        csr.bExportable = info["bExportable"].asInt() != 0;
    return csr;
}

// A certid names what the client's own listing of a provider showed; a
// client that has not listed the provider has no certids of it.
void tellNotListed(int pid, int certid)
{
    printf("pid %d: this client has not listed this provider, certid %d names nothing\n", pid,
           certid);
}

// Points the client's pid at the provider of the SKF library name, taken
// from the registry as a registration of the file takes it: the provider the
// pid drove, and every other client that holds it, go on as they were, and
// the registry's rules (one provider per library file, at most
// kMaxProviders files) hold. Returns 0 when the pid now drives that library
// as an SKF library; otherwise -1, with a trace, and nothing changed.
int rebind(VLSMLib& lib, int pid, SMProvider* current, std::string& name, int type)
{
    if (type != 3) {
        puts("ERROR : 不是SKF接口");
        return -1;
    }
    printf("get_dev_Info_my m_name == %s\n", TraceText(name).c_str());
    SMProvider* provider = nullptr;
    const int code = SMProviderManager::shareInstance()->obtainProvider(name, type, &provider);
    if ((code != 0 && code != 6) || provider == nullptr) {
        printf("pid %d not rebound: %s is not set up as a provider\n", pid, TraceText(name).c_str());
        return -1;
    }
    if (provider->m_itype != 3) {
        printf("pid %d not rebound: %s is registered as a library of type %d, not SKF\n", pid,
               TraceText(name).c_str(), provider->m_itype);
        return -1;
    }
    bool held = false;
    for (const auto& entry : lib.m_pl)
        held = held || entry.second == provider;
    // A provider the client already holds starts its device afresh, as a
    // registration of it again does.
    if (held && resetFailed(provider->reset())) {
        printf("pid %d not rebound: the device of %s does not start again\n", pid,
               TraceText(name).c_str());
        return -1;
    }
    if (provider == current)
        return 0;
    lib.m_pl[pid] = provider;
    // What the client listed and selected of the provider the pid drove
    // goes with it, unless another of its pids still holds that provider.
    for (const auto& entry : lib.m_pl) {
        if (entry.second == current)
            return 0;
    }
    if (lib.m_certProvider == current) {
        lib.m_cert = nullptr;
        lib.m_certProvider = nullptr;
    }
    lib.m_shown.erase(current);
    return 0;
}

}  // namespace

int VLSMLib::getProvider(Json::Value request, std::string& reply)
{
    int pid = -1;
    int code = -2;
    if (command::isText(request, "name") && command::isInt(request, "type")) {
        std::string name = request["name"].asString();
        int type = request["type"].asInt();
        printf("pname == %s\n", TraceText(name).c_str());
        printf("itype == %d\n", type);
        SMProvider* provider = nullptr;
        code = SMProviderManager::shareInstance()->obtainProvider(name, type, &provider);
        if (code == 6 && provider != nullptr) {
            for (const auto& entry : m_pl) {
                if (entry.second == provider) {
                    pid = entry.first;
                    break;
                }
            }
            if (pid != -1) {
                // Registered again by this client: the device starts afresh.
                if (resetFailed(provider->reset()))
                    pid = -1;
            } else {
                // Another client registered it first: it joins this table.
                code = 0;
            }
        }
        if (code == 0 && provider != nullptr && pid == -1) {
            // The next pid of this client: 0, 1, 2... in order of
            // registration, never one that a released provider had.
            pid = m_nextPid;
            addProvider(pid, provider);
        }
        printf("getProvider [%d] type[%d]\n", code, type);
    }
    Json::Value out(Json::objectValue);
    out["code"] = code;
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = pid;
    reply = command::write(out);
    printf("getProvider output 222 [%s]\n", reply.c_str());
    return code;
}

int VLSMLib::genCSR(Json::Value request, std::string& reply)
{
    int code = -2;
    std::string csr;
    if (command::isInt(request, "pid") && command::isObject(request, "csrinfo")) {
        printf("csrinfo == %s\n", TraceText(command::write(request["csrinfo"])).c_str());
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            csr_t info = readCsrInfo(request["csrinfo"]);
            code = provider->genCSR(info, csr);
            if (code != 0)
                csr.clear();
        }
    }
    Json::Value out(Json::objectValue);
    out["code"] = code;
    out["csr"] = Base64::encode64(csr);
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::impCert(Json::Value request, std::string& reply)
{
    int code = -2;
    if (command::isInt(request, "pid") && command::isText(request, "data") &&
        command::isInt(request, "format")) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            std::string data = request["data"].asString();
            code = provider->importCert(data, request["format"].asInt());
        }
    }
    Json::Value out(Json::objectValue);
    out["code"] = code;
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::expCert(Json::Value request, std::string& reply)
{
    int code = -2;
    std::string data;
    std::string pin = command::isText(request, "pin") ? request["pin"].asString() : std::string();
    if (command::isInt(request, "pid") && command::isInt(request, "certid")) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            // As in a selection, a certid means what this client's last
            // listing of the provider showed under it. Without such a
            // listing it names nothing: no certificate is exported (an SKF
            // provider, which exports none, answers as it always does).
            int certid = request["certid"].asInt();
            auto shown = m_shown.find(provider);
            if (shown != m_shown.end()) {
                certid = provider->currentId(certid, shown->second);
            } else {
                tellNotListed(request["pid"].asInt(), certid);
                certid = -1;
            }
            code = provider->exportCert(certid, data, pin);
            if (code != 0)
                data.clear();
        }
    }
    Json::Value out(Json::objectValue);
    out["certid"] = command::copy(request, "certid");
    out["code"] = code;
    out["data"] = Base64::encode64(data);
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::deleteCert(Json::Value request, std::string& reply)
{
    int code = -2;
    if (command::isInt(request, "pid") && command::isInt(request, "certid")) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr)
            code = provider->deleteCert(request["certid"].asInt());
    }
    Json::Value out(Json::objectValue);
    out["certid"] = command::copy(request, "certid");
    out["code"] = code;
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    return code;
}

int VLSMLib::getCertList(Json::Value request, std::string& reply)
{
    int code = -2;
    std::list<std::string> names;
    bool haveQuery = command::isObject(request, "query");
    printf("1:%d\n", haveQuery && command::isText(request["query"], "cn") ? 1 : 0);
    printf("2:%d\n", haveQuery && command::isText(request["query"], "CN") ? 1 : 0);
    if (command::isInt(request, "pid") && haveQuery) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            _CERTIFICATE_INFO_ query = readQuery(request["query"]);
            // The enumeration appends one entry per name: whatever an
            // interrupted listing left must not shift them.
            my_publist.clear();
            printf("ci.c = %s, length = %d\n", TraceText(query.c).c_str(), static_cast<int>(query.c.size()));
            code = provider->enumerateCerts(query, names);
            // What this reply shows under each certid, for this client's
            // selections.
            std::vector<ListedCert>& shown = m_shown[provider];
            shown = provider->listed();
            shown.resize(names.size());
        }
    }
    Json::Value out(Json::objectValue);
    out["pid"] = command::copy(request, "pid");
    out["code"] = code;
    out["pcode"] = command::copy(request, "pcode");
    out["certnumber"] = static_cast<int>(names.size());
    printf("========================my_publist.size == %d\n", static_cast<int>(my_publist.size()));
    int certid = 0;
    for (const std::string& name : names) {
        Json::Value item(Json::objectValue);
        item["certid"] = certid;
        item["name"] = name;
        // An entry the enumeration did not supply is the empty text, never
        // a read past the end of the list.
        item["pub"] = static_cast<size_t>(certid) < my_publist.size() ? my_publist[certid]
                                                                       : std::string();
        out["certlist"].append(item);
        ++certid;
    }
    my_publist.clear();
    reply = command::write(out);
    return code;
}

int VLSMLib::selectCert(Json::Value request, std::string& reply)
{
    int code = -2;
    int certid = command::isInt(request, "certid") ? request["certid"].asInt() : -1;
    if (command::isInt(request, "pid") && command::isInt(request, "type")) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            m_cert = nullptr;
            m_certProvider = nullptr;
            // A certid means what this client's last listing of the provider
            // showed under it, never what another client's listing put
            // there: a client that has not listed the provider selects
            // nothing.
            auto shown = m_shown.find(provider);
            if (shown != m_shown.end())
                code = provider->selectShown(request["type"].asInt(), certid, shown->second, &m_cert);
            else
                tellNotListed(request["pid"].asInt(), certid);
            if (code != 0)
                m_cert = nullptr;
            if (m_cert != nullptr) {
                m_certProvider = provider;
                m_certGeneration = provider->generation();
            }
            m_cretID = certid;
            printf("m_cretID 2 == %d\n", m_cretID);
        }
    }
    Json::Value out(Json::objectValue);
    out["certid"] = command::copy(request, "certid");
    out["code"] = code;
    out["pcode"] = command::copy(request, "pcode");
    out["pid"] = command::copy(request, "pid");
    reply = command::write(out);
    printf("selectCert stroutput == %s\n", reply.c_str());
    return code;
}

int VLSMLib::getKeyCount(Json::Value request, std::string& reply)
{
    int code = -1;
    if (command::isInt(request, "pid") && command::isInt(request, "type")) {
        SMProvider* provider = getProviderByID(request["pid"].asInt());
        if (provider != nullptr) {
            std::vector<std::string> devices;
            code = provider->getKeyCount(devices);
            if (code == 0) {
                Json::Value out(Json::objectValue);
                out["certid"] = command::copy(request, "certid");
                out["devNmu"] = static_cast<int>(devices.size());
                out["pid"] = command::copy(request, "pid");
                reply = command::write(out);
            }
        }
    }
    return code;
}

int VLSMLib::selectKey(Json::Value /*request*/, std::string& /*reply*/)
{
    return -1;
}

int VLSMLib::get_dev_info(Json::Value request, std::string& reply)
{
    int code = 0;
    if (command::isInt(request, "pid")) {
        // Not type-tested: an array or object here throws, and the envelope
        // answers the request with -1.
        std::string name = request["name"].asString();
        int type = request["type"].asInt();
        printf("pname == %s\n", TraceText(name).c_str());
        printf("itype == %d\n", type);
        const int pid = request["pid"].asInt();
        SMProvider* provider = getProviderByID(pid);
        // A pid without a provider is a request that names nothing to
        // rebind: nothing is done and the page is told so.
        code = provider != nullptr ? rebind(*this, pid, provider, name, type) : -2;
        printf("my_return [%d] \n", code);
    }
    Json::Value out(Json::objectValue);
    out["dev"] = code;
    reply = command::write(out);
    printf("getProvider output 222 [%s]\n", reply.c_str());
    return code;
}
