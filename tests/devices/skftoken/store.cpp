/*
 * Keeps the token's whole state in token.json inside the folder named by the store variable: each
 * device holds applications with PINs and retry counters, and each application holds containers
 * with keys and certificates, all of it binary written as base64. Reads go through ReadStore,
 * which hands out a copy of a cache that is parsed again only when the file's text differs from
 * the last text parsed. Changes go through UpdateStore: it takes an exclusive flock on token.lock,
 * loads the current file, runs the caller's function on it, and when that function sets dirty,
 * writes the result to a temporary file and renames it over token.json.
 */
#include "store.h"

#include "skf.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace skftoken {

namespace {

// The environment variable that names the store folder. A build of the
// token may name another, so that two token libraries in one process each
// keep their own devices.
#ifndef SKFTOKEN_STORE_VARIABLE
#define SKFTOKEN_STORE_VARIABLE "SKFTOKEN_STORE"
#endif

const char kStoreFile[] = "token.json";
const char kLockFile[] = "token.lock";

// Each distinct message is printed to stderr once per process, guarded by a mutex, so a failing
// call repeated in a loop does not flood the output.
void Complain(const std::string& why)
{
    static std::mutex m;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> g(m);
    if (said.insert(why).second)
        fprintf(stderr, "skftoken: %s\n", why.c_str());
}

// An empty key is written as an empty object, which KeyFromJson reads back as an empty KeyPair.
Json::Value KeyToJson(const KeyPair& k)
{
    Json::Value v(Json::objectValue);
    if (!k.empty()) {
        v["alg"] = k.alg;
        v["priv"] = Base64Encode(k.priv);
    }
    return v;
}

bool KeyFromJson(const Json::Value& v, KeyPair& k)
{
    // The key is reset first. An object without "alg" (or a value that is not an object) is a
    // valid empty key, while an alg other than "sm2" or "rsa", or a priv that does not decode,
    // fails the whole read.
    k = KeyPair();
    if (!v.isObject() || !v.isMember("alg"))
        return true;
    k.alg = v["alg"].asString();
    return (k.alg == "sm2" || k.alg == "rsa") && Base64Decode(v["priv"].asString(), k.priv);
}

Json::Value ToJson(const Store& s)
{
    Json::Value root(Json::objectValue);
    root["version"] = 1;
    Json::Value& devs = root["devices"] = Json::Value(Json::arrayValue);
    for (const Device& d : s.devices) {
        Json::Value jd(Json::objectValue);
        jd["name"] = d.name;
        jd["present"] = d.present;
        jd["serial"] = d.serial;
        jd["label"] = d.label;
        Json::Value& apps = jd["applications"] = Json::Value(Json::arrayValue);
        for (const Application& a : d.apps) {
            Json::Value ja(Json::objectValue);
            ja["name"] = a.name;
            ja["userPin"] = a.userPin;
            ja["adminPin"] = a.adminPin;
            ja["userRetryMax"] = a.userMax;
            ja["userRetryLeft"] = a.userLeft;
            ja["adminRetryMax"] = a.adminMax;
            ja["adminRetryLeft"] = a.adminLeft;
            Json::Value& cons = ja["containers"] = Json::Value(Json::arrayValue);
            for (const Container& c : a.containers) {
                Json::Value jc(Json::objectValue);
                jc["name"] = c.name;
                jc["type"] = c.type;
                jc["signKey"] = KeyToJson(c.signKey);
                jc["encKey"] = KeyToJson(c.encKey);
                jc["signCert"] = Base64Encode(c.signCert);
                jc["encCert"] = Base64Encode(c.encCert);
                cons.append(jc);
            }
            apps.append(ja);
        }
        devs.append(jd);
    }
    return root;
}

bool FromJson(const Json::Value& root, Store& s)
{
    s = Store();
    if (!root.isObject() || !root["devices"].isArray())
        return false;
    for (const Json::Value& jd : root["devices"]) {
        Device d;
        d.name = jd["name"].asString();
        // Fields that are left out get defaults: present is true, both retry maximums are 6, and
        // each retry-left count takes its maximum. A missing list iterates as empty.
        d.present = jd.get("present", true).asBool();
        d.serial = jd["serial"].asString();
        d.label = jd["label"].asString();
        for (const Json::Value& ja : jd["applications"]) {
            Application a;
            a.name = ja["name"].asString();
            a.userPin = ja["userPin"].asString();
            a.adminPin = ja["adminPin"].asString();
            a.userMax = ja.get("userRetryMax", 6).asUInt();
            a.userLeft = ja.get("userRetryLeft", a.userMax).asUInt();
            a.adminMax = ja.get("adminRetryMax", 6).asUInt();
            a.adminLeft = ja.get("adminRetryLeft", a.adminMax).asUInt();
            for (const Json::Value& jc : ja["containers"]) {
                Container c;
                c.name = jc["name"].asString();
                c.type = jc["type"].asUInt();
                // One bad key or certificate fails the whole store, leaving s partly filled. Load
                // parses into a scratch Store, so such a result never reaches the cache.
                if (!KeyFromJson(jc["signKey"], c.signKey) || !KeyFromJson(jc["encKey"], c.encKey) ||
                    !Base64Decode(jc["signCert"].asString(), c.signCert) ||
                    !Base64Decode(jc["encCert"].asString(), c.encCert))
                    return false;
                a.containers.push_back(std::move(c));
            }
            d.apps.push_back(std::move(a));
        }
        s.devices.push_back(std::move(d));
    }
    return true;
}

bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    // Only a hard stream error counts as failure, so an empty file reads successfully as an empty
    // text.
    return !in.bad();
}

bool Parse(const std::string& text, Store& s)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value root;
    std::string err;
    try {
        // jsoncpp's conversions (asString, asUInt and the like) throw on a value of the wrong
        // type, for example a negative retry count. The catch turns that into an ordinary read
        // failure.
        return r->parse(text.data(), text.data() + text.size(), &root, &err) && FromJson(root, s);
    } catch (const std::exception&) {
        return false;
    }
}

// The last store this process parsed, with the text it came from: reading
// the file is cheap, parsing it is not, so a call parses only when the text
// changed.
std::mutex g_cacheLock;
// g_cacheText starts empty, which is why Load never treats empty text as a cache hit.
std::string g_cacheText;
Store g_cacheStore;

uint32_t Load(const std::string& dir, Store& s)
{
    if (dir.empty()) {
        Complain(SKFTOKEN_STORE_VARIABLE " is not set");
        return SAR_FILEERR;
    }
    std::string path = dir + "/" + kStoreFile;
    std::string text;
    if (!ReadText(path, text)) {
        Complain("no store at " + path);
        return SAR_FILEERR;
    }
    std::lock_guard<std::mutex> g(g_cacheLock);
    // Empty text is always parsed again. Otherwise an empty file would match the empty starting
    // g_cacheText and return the default empty store instead of failing to parse.
    if (text != g_cacheText || text.empty()) {
        Store fresh;
        if (!Parse(text, fresh)) {
            Complain("the store " + path + " does not read");
            return SAR_FILEERR;
        }
        g_cacheStore = std::move(fresh);
        g_cacheText = std::move(text);
    }
    // The caller gets its own copy, made while the lock is held, so editing it never touches the
    // cache.
    s = g_cacheStore;
    return SAR_OK;
}

bool WriteAtomically(const std::string& dir, const std::string& text)
{
    std::string path = dir + "/" + kStoreFile;
    // The process id in the temporary name keeps processes sharing a folder from writing the same
    // temporary file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped. Zero or
    // an error drops the temporary file.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before rename, so the new name never points at data still only in memory. rename
    // replaces token.json in one step, so a reader sees either the old file or the new one.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string Serialize(const Store& s)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = " ";
    return Json::writeString(w, ToJson(s)) + "\n";
}

}  // namespace

// Lookups are linear and return the first entry with the name, or null. The pointers point into
// the vectors and are valid only until those vectors change.
Container* Application::Find(const std::string& con)
{
    for (Container& c : containers)
        if (c.name == con)
            return &c;
    return nullptr;
}

Application* Device::Find(const std::string& app)
{
    for (Application& a : apps)
        if (a.name == app)
            return &a;
    return nullptr;
}

Device* Store::Find(const std::string& dev)
{
    for (Device& d : devices)
        if (d.name == dev)
            return &d;
    return nullptr;
}

Application* Store::Find(const std::string& dev, const std::string& app)
{
    Device* d = Find(dev);
    return d != nullptr ? d->Find(app) : nullptr;
}

Container* Store::Find(const std::string& dev, const std::string& app, const std::string& con)
{
    Application* a = Find(dev, app);
    return a != nullptr ? a->Find(con) : nullptr;
}

// An empty or unknown alg gives an empty PKey.
PKey LoadKey(const KeyPair& k)
{
    if (k.alg == "sm2")
        return Sm2FromPrivate(k.priv);
    if (k.alg == "rsa")
        return RsaFromDer(k.priv);
    return PKey();
}

// k.alg is set only when the private part was taken out successfully. Any alg other than "sm2" is
// handled as RSA.
KeyPair StoreKey(EVP_PKEY* key, const char* alg)
{
    KeyPair k;
    if (strcmp(alg, "sm2") == 0) {
        if (Sm2PrivateOf(key, k.priv))
            k.alg = alg;
    } else {
        k.priv = RsaToDer(key);
        if (!k.priv.empty())
            k.alg = alg;
    }
    return k;
}

std::string StoreDir()
{
    // An unset variable gives an empty string, which Load and UpdateStore report as SAR_FILEERR.
    const char* v = getenv(SKFTOKEN_STORE_VARIABLE);
    return v != nullptr ? std::string(v) : std::string();
}

uint32_t ReadStore(Store& store)
{
    return Load(StoreDir(), store);
}

uint32_t UpdateStore(const std::function<uint32_t(Store&, bool& dirty)>& fn)
{
    std::string dir = StoreDir();
    if (dir.empty()) {
        Complain(SKFTOKEN_STORE_VARIABLE " is not set");
        return SAR_FILEERR;
    }
    std::string lockPath = dir + "/" + kLockFile;
    // Closing the descriptor releases the lock, also when fn throws.
    struct Lock {
        int fd;
        ~Lock()
        {
            if (fd >= 0)
                close(fd);
        }
    } lk{open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    // flock with LOCK_EX blocks until no other holder of token.lock remains, and it is held until
    // lk is destroyed on return.
    if (lk.fd < 0 || flock(lk.fd, LOCK_EX) != 0) {
        Complain("cannot lock " + lockPath);
        return SAR_FILEERR;
    }
    Store s;
    // The store is loaded only after the lock is taken, so fn always works on the latest written
    // state and its changes are not lost to another writer.
    uint32_t rc = Load(dir, s);
    if (rc == SAR_OK) {
        bool dirty = false;
        rc = fn(s, dirty);
        // Nothing is written unless fn set dirty. A failed write replaces fn's own result with
        // SAR_WRITEFILEERR.
        if (dirty && !WriteAtomically(dir, Serialize(s))) {
            Complain("cannot write the store in " + dir);
            rc = SAR_WRITEFILEERR;
        }
    }
    return rc;
}

bool WriteStore(const std::string& dir, const Store& store)
{
    // Writes directly through the same atomic rename, without taking token.lock.
    return WriteAtomically(dir, Serialize(store));
}

std::string Base64Encode(const std::string& in)
{
    if (in.empty())
        return std::string();
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a terminating
    // NUL. Five bytes give 4*((5+2)/3)+1 = 9 bytes of room and an 8-character result.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool Base64Decode(const std::string& in, std::string& out)
{
    out.clear();
    if (in.empty())
        return true;
    // Only complete groups of 4 characters are accepted, and an empty string decodes to empty
    // data.
    if (in.size() % 4 != 0)
        return false;
    // EVP_DecodeBlock counts 3 bytes for every 4 characters, including the zero bytes that stand
    // for '=' padding, so those bytes are cut off afterwards. "QUI=" decodes to 3 bytes, and one
    // '=' leaves 2.
    out.assign(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0)
        return false;
    size_t pad = 0;
    if (in[in.size() - 1] == '=')
        ++pad;
    if (in[in.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

}  // namespace skftoken
