/*
 * Keeps the token's process-wide state and the helpers its entries share: a table of open handles,
 * a wrapper that runs each entry, and converters between store records, OpenSSL keys and the
 * fixed-size blobs. Handles are entries in one map, each with a parent id, so closing a handle
 * also closes everything opened under it. Call holds one recursive mutex while an entry's body
 * runs and sets thread-local entry and scope values. PutBytes, PutNames and WrongSignature read
 * those values, so they follow SKFTOKEN_LIE and SKFTOKEN_SIG_WRONG only when run inside a Call
 * body. Every switch is read from the environment again on each use, so a test can change one
 * between calls.
 */
#include "token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace skftoken {

namespace {

// Recursive because Call holds it while the body runs, and the body calls Register, Lookup and the
// others, which lock it again on the same thread. It guards the handle map, the id counter and the
// digest map.
std::recursive_mutex g_lock;
// The map owns each object: erasing an entry destroys it, and the HashObj and KeyObj destructors
// free their OpenSSL contexts.
std::map<uintptr_t, std::unique_ptr<Object>> g_objects;
// Only ever incremented, so no id is reused within the process, and no handle is zero, the null
// handle and the "no parent" value.
uintptr_t g_nextId = 0x1001;
// The entry, detail and scope of the Call running on this thread; empty or null outside any call.
thread_local const char* g_entry = "";
thread_local std::string g_detail;
thread_local const std::vector<std::string>* g_scope = nullptr;
// Keyed by device name, not handle, so every handle of one device shares one remembered digest.
std::map<std::string, std::string> g_latestDigest;

// Unset and set-but-empty both give an empty string, and callers treat either as "switch off".
std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Each separator yields a part, empty ones included, and each part is trimmed of spaces and tabs.
// The <= bound keeps a trailing empty part: "a, b,," gives "a", "b", "", "". An empty string gives
// one empty part.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        std::string part = s.substr(start, end - start);
        size_t b = part.find_first_not_of(" \t");
        size_t e = part.find_last_not_of(" \t");
        out.push_back(b == std::string::npos ? std::string() : part.substr(b, e - b + 1));
        start = end + 1;
    }
    return out;
}

// One rule of SKFTOKEN_FAIL: ENTRY[@NAME][:size|:data]=CODE.
struct FailRule {
    // qualifier is the @NAME text, empty when the rule has none.
    std::string entry, qualifier;
    // Any when the rule has no :size or :data suffix.
    Phase phase = Phase::Any;
    ULONG code = 0;
};

// The text is cut at the first '=', the phase suffix at the first ':' is taken off next, then the
// qualifier at '@'. "SKF_X@dev:size=5" gives entry SKF_X, qualifier dev, phase Size and code 5.
// The code goes through strtoull with base 0, so hex and octal forms work too. An empty or
// non-numeric code, trailing text, a value over 32 bits, an unknown phase or an empty entry makes
// the rule fail. r may be partly filled even then.
bool ParseRule(const std::string& text, FailRule& r)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    std::string lhs = text.substr(0, eq), rhs = text.substr(eq + 1);
    size_t colon = lhs.find(':');
    if (colon != std::string::npos) {
        std::string ph = lhs.substr(colon + 1);
        if (ph == "size")
            r.phase = Phase::Size;
        else if (ph == "data")
            r.phase = Phase::Data;
        else
            return false;
        lhs.resize(colon);
    }
    size_t at = lhs.find('@');
    if (at != std::string::npos) {
        r.qualifier = lhs.substr(at + 1);
        lhs.resize(at);
    }
    r.entry = lhs;
    char* end = nullptr;
    unsigned long long v = strtoull(rhs.c_str(), &end, 0);
    if (rhs.empty() || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    r.code = static_cast<ULONG>(v);
    return !r.entry.empty();
}

// The variable is parsed again on every call and the first matching rule wins. A malformed rule is
// reported on standard error each time it is read. A qualifier matches when it equals any one of
// the scope names: device, application or container.
bool FaultFor(const char* name, const std::vector<std::string>& scope, Phase phase, ULONG& code)
{
    std::string spec = Env("SKFTOKEN_FAIL");
    if (spec.empty())
        return false;
    for (const std::string& item : Split(spec, ',')) {
        if (item.empty())
            continue;
        FailRule r;
        if (!ParseRule(item, r)) {
            fprintf(stderr, "skftoken: SKFTOKEN_FAIL rule \"%s\" ignored\n", item.c_str());
            continue;
        }
        if (r.entry != name)
            continue;
        if (r.phase != Phase::Any && r.phase != phase)
            continue;
        if (!r.qualifier.empty()) {
            bool hit = false;
            for (const std::string& n : scope)
                hit = hit || n == r.qualifier;
            if (!hit)
                continue;
        }
        code = r.code;
        return true;
    }
    return false;
}

// One line per call: the entry, its code, the device/application/container
// names it concerns and what the entry added with LogDetail.
void LogCall(const char* name, ULONG rc, const std::vector<std::string>& scope, const std::string& detail)
{
    // The file is opened and closed for each line. Each line goes out in one write to a file
    // opened with O_APPEND, so lines from other processes land after it rather than over it.
    std::string path = Env("SKFTOKEN_CALLLOG");
    if (path.empty())
        return;
    // A very long entry name is cut off by snprintf rather than overrunning head.
    char head[96];
    snprintf(head, sizeof head, "%s 0x%08X", name, rc);
    std::string line = head;
    if (!scope.empty()) {
        line += " [";
        for (size_t i = 0; i < scope.size(); ++i)
            line += (i > 0 ? "/" : "") + scope[i];
        line += "]";
    }
    if (!detail.empty())
        line += " " + detail;
    line += "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0) {
        // nothing to do: the log is a convenience
    }
    close(fd);
}

// One rule of SKFTOKEN_LIE: ENTRY=over:K | size:N | zero | noend | nonul.
struct Lie {
    enum { None, Over, Size, Zero, NoEnd, NoNul } mode = None;
    ULONG over = 0;  // K of over:K, N of size:N
};

// The loop does not stop at a match, so the last rule for the entry wins. A rule with an unknown
// mode leaves the mode as it was. The text before '=' must equal the name exactly: the compare
// checks the prefix and the length check rules out a longer name. "SKF_X=over:4" gives Over with
// 4.
Lie LieFor(const char* name)
{
    Lie lie;
    std::string spec = Env("SKFTOKEN_LIE");
    for (const std::string& item : Split(spec, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || item.compare(0, eq, name) != 0 || eq != strlen(name))
            continue;
        std::string m = item.substr(eq + 1);
        if (m == "zero")
            lie.mode = Lie::Zero;
        else if (m == "noend")
            lie.mode = Lie::NoEnd;
        else if (m == "nonul")
            lie.mode = Lie::NoNul;
        else if (m.compare(0, 5, "over:") == 0) {
            lie.mode = Lie::Over;
            lie.over = static_cast<ULONG>(strtoul(m.c_str() + 5, nullptr, 0));
        } else if (m.compare(0, 5, "size:") == 0) {
            lie.mode = Lie::Size;
            lie.over = static_cast<ULONG>(strtoul(m.c_str() + 5, nullptr, 0));
        }
    }
    return lie;
}

// Children are collected first because erasing from g_objects while iterating it would invalidate
// the iterator. The recursion erases every descendant before the object itself.
void CloseTree(uintptr_t id)
{
    std::vector<uintptr_t> children;
    for (auto& kv : g_objects)
        if (kv.second->parent == id)
            children.push_back(kv.first);
    for (uintptr_t c : children)
        CloseTree(c);
    g_objects.erase(id);
}

}  // namespace

// The parent is stored as a plain number without checking that it is open.
HANDLE Register(std::unique_ptr<Object> obj, HANDLE parent)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    uintptr_t id = g_nextId++;
    obj->id = id;
    obj->parent = reinterpret_cast<uintptr_t>(parent);
    g_objects[id] = std::move(obj);
    return reinterpret_cast<HANDLE>(id);
}

// The pointer is used after the lock is released. It stays valid until this handle or one of its
// ancestors is closed.
Object* Lookup(HANDLE h)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
    return it != g_objects.end() ? it->second.get() : nullptr;
}

// False for an unknown handle, including one already closed directly or through its parent.
bool Close(HANDLE h)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    uintptr_t id = reinterpret_cast<uintptr_t>(h);
    if (g_objects.count(id) == 0)
        return false;
    CloseTree(id);
    return true;
}

// Counts every kind except device, application and container.
ULONG CountSessionHandles()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    ULONG n = 0;
    for (auto& kv : g_objects) {
        Kind k = kv.second->kind;
        if (k == Kind::Hash || k == Kind::Key || k == Kind::Mac || k == Kind::Agreement)
            ++n;
    }
    return n;
}

// Climbs parent links. The result is null when o is null or the chain ends without reaching a
// device.
HANDLE DeviceHandleOf(Object* o)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    while (o != nullptr && o->kind != Kind::Device) {
        auto it = g_objects.find(o->parent);
        o = it != g_objects.end() ? it->second.get() : nullptr;
    }
    return o != nullptr ? reinterpret_cast<HANDLE>(o->id) : nullptr;
}

// Several handles may be open on one container, and each is closed with its subtree. The ids are
// collected first for the same reason as in CloseTree.
void CloseContainerHandles(const std::string& dev, const std::string& app, const std::string& con)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    std::vector<uintptr_t> ids;
    for (auto& kv : g_objects) {
        const Object& o = *kv.second;
        if (o.kind == Kind::Container && o.dev == dev && o.app == app && o.con == con)
            ids.push_back(kv.first);
    }
    for (uintptr_t id : ids)
        CloseTree(id);
}

// Up to three names in device, application, container order, with empty ones skipped, so a device
// handle gives one name and an unknown handle none.
std::vector<std::string> ScopeOf(HANDLE h)
{
    std::vector<std::string> out;
    Object* o = Lookup(h);
    if (o != nullptr)
        for (const std::string* s : {&o->dev, &o->app, &o->con})
            if (!s->empty())
                out.push_back(*s);
    return out;
}

// SKFTOKEN_SIGN_SWAP names a file: a signing entry that made a signature
// writes its bytes into the store as the signing certificate of the
// container it signed with, before it answers (a certificate replaced while
// the device signs).
void SwapWhileSigning(const char* name, const std::vector<std::string>& scope)
{
    // The entries whose successful data call triggers the swap.
    static const char* const kSigning[] = {"SKF_ECCSignData",  "SKF_SM2SignDataEx", "SKF_ECCSignDataEx",
                                           "SKF_ECCSignHash",  "SKF_RSASignData",   "SKF_RSASignHash",
                                           "SKF_RSASignDataEx"};
    const std::string file = Env("SKFTOKEN_SIGN_SWAP");
    // Three names means the entry was called on a container handle, the only scope that names the
    // container whose certificate is replaced.
    if (file.empty() || scope.size() != 3 ||
        std::none_of(std::begin(kSigning), std::end(kSigning),
                     [name](const char* s) { return strcmp(s, name) == 0; }))
        return;
    std::ifstream in(file, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The store is written only when the certificate actually differs. The result of UpdateStore
    // is dropped, so a store error does not change the signing entry's answer.
    UpdateStore([&](Store& store, bool& dirty) -> uint32_t {
        Container* con = store.Find(scope[0], scope[1], scope[2]);
        if (con != nullptr && !der.empty() && con->signCert != der) {
            con->signCert = der;
            dirty = true;
        }
        return SAR_OK;
    });
}

// The outer entry and scope are saved and restored, so a Call nested in a body hands them back. A
// nested Call also clears g_detail, so a body must call LogDetail after any nested Call.
ULONG Call(const char* name, const std::vector<std::string>& scope, Phase phase,
           const std::function<ULONG()>& body)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    const char* outer = g_entry;
    const std::vector<std::string>* outerScope = g_scope;
    g_entry = name;
    g_scope = &scope;
    g_detail.clear();
    ULONG rc;
    // A matching fault skips the body entirely: no side effect, no swap, only the log line.
    if (!FaultFor(name, scope, phase, rc)) {
        try {
            rc = body();
            // A size query (null buffer) has produced no signature yet, so it does not swap.
            if (rc == SAR_OK && phase != Phase::Size)
                SwapWhileSigning(name, scope);
        } catch (...) {
            rc = SAR_FAIL;
        }
    }
    g_entry = outer;
    g_scope = outerScope;
    // Logged after restoring, with this entry's code, whether it came from a fault rule, the body
    // or an exception.
    LogCall(name, rc, scope, g_detail);
    g_detail.clear();
    return rc;
}

// The detail replaces any earlier one, so the last LogDetail of a call is the one logged. Text
// past 159 bytes is cut off.
void LogDetail(const char* format, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_detail = buf;
}

bool SignatureLeftAligned()
{
    return Env("SKFTOKEN_SIG_ALIGN") == "left";
}

bool KeyLeftAligned()
{
    return Env("SKFTOKEN_KEY_ALIGN") == "left";
}

bool LoginRequired()
{
    std::string v = Env("SKFTOKEN_REQUIRE_LOGIN");
    // Any value other than empty or "0" turns it on, "yes" included.
    return !v.empty() && v != "0";
}

char ShortSignatureValue()
{
    std::string v = Env("SKFTOKEN_SIG_SHORT");
    return v == "r" || v == "s" ? v[0] : 0;
}

std::string BadSignature()
{
    std::string v = Env("SKFTOKEN_SIG_BAD");
    // Values outside the list count as no switch.
    for (const char* known : {"zero", "r0", "s0", "rn", "sn", "split"})
        if (v == known)
            return v;
    return std::string();
}

// g_scope is set only inside Call. Outside one, only "*" can match. Empty names in the list never
// match.
bool WrongSignature()
{
    std::string v = Env("SKFTOKEN_SIG_WRONG");
    if (v.empty())
        return false;
    for (const std::string& name : Split(v, ',')) {
        if (name == "*")
            return true;
        if (g_scope != nullptr)
            for (const std::string& n : *g_scope)
                if (!name.empty() && n == name)
                    return true;
    }
    return false;
}

std::string SignatureForm()
{
    std::string v = Env("SKFTOKEN_SIG_FORM");
    for (const char* known : {"le", "trail", "der", "otherdata", "otherid"})
        if (v == known)
            return v;
    return std::string();
}

const std::string& SigningId()
{
    return SignatureForm() == "otherid" ? kOtherSm2Id : kDefaultSm2Id;
}

// Checks run in order. A null length is refused first. The zero lie answers length 0 even with a
// buffer, and writes nothing. The size lie applies only to the null-buffer query. With size:10 and
// 32 bytes of data, the query says 10, and a 10-byte buffer then gets SAR_BUFFER_TOO_SMALL with
// 32. The over lie copies the real bytes but reports more: 32 bytes with over:4 report 36.
ULONG PutBytes(const std::string& data, BYTE* buffer, ULONG* length)
{
    if (length == nullptr)
        return SAR_INVALIDPARAMERR;
    Lie lie = LieFor(g_entry);
    if (lie.mode == Lie::Zero) {
        *length = 0;
        return SAR_OK;
    }
    ULONG n = static_cast<ULONG>(data.size());
    if (buffer == nullptr) {
        *length = lie.mode == Lie::Size ? lie.over : n;
        return SAR_OK;
    }
    if (*length < n) {
        *length = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (n > 0)
        memcpy(buffer, data.data(), n);
    *length = lie.mode == Lie::Over ? n + lie.over : n;
    return SAR_OK;
}

// {"a","b"} gives "a\0b\0\0" (5 bytes). An empty list gives "\0\0" (2 bytes). noend drops the last
// NUL ("a\0b\0", 4 bytes), and nonul drops two ("a\0b", 3 bytes). Neither lie touches an empty
// list.
ULONG PutNames(const std::vector<std::string>& names, LPSTR buffer, ULONG* length)
{
    std::string list;
    for (const std::string& n : names) {
        list += n;
        list += '\0';
    }
    list += '\0';
    if (names.empty())
        list += '\0';
    Lie lie = LieFor(g_entry);
    if (lie.mode == Lie::NoEnd && !names.empty())
        list.pop_back();
    else if (lie.mode == Lie::NoNul && !names.empty())
        list.resize(list.size() - 2);
    return PutBytes(list, reinterpret_cast<BYTE*>(buffer), length);
}

// field must hold 64 bytes. When both halves are zero the head test wins and a 32-byte zero value
// comes back, not an empty string.
std::string Value256(const BYTE* field)
{
    static const BYTE zero[32] = {0};
    bool headZero = memcmp(field, zero, 32) == 0;
    bool tailZero = memcmp(field + 32, zero, 32) == 0;
    if (headZero)
        return std::string(reinterpret_cast<const char*>(field + 32), 32);
    if (tailZero)
        return std::string(reinterpret_cast<const char*>(field), 32);
    return std::string();
}

// v must hold at least 32 bytes. left puts it in bytes 0..31, otherwise in 32..63, with the other
// half zeroed.
void PutValue256(BYTE* field, const std::string& v, bool left)
{
    memset(field, 0, 64);
    memcpy(field + (left ? 0 : 32), v.data(), 32);
}

// The blob is zeroed before the coordinates are placed by the key-alignment switch.
ULONG EccPubToBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob)
{
    std::string x, y;
    if (!Sm2PublicOf(key, x, y))
        return SAR_FAIL;
    memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    bool left = KeyLeftAligned();
    PutValue256(blob->XCoordinate, x, left);
    PutValue256(blob->YCoordinate, y, left);
    return SAR_OK;
}

// Refuses a BitLen other than 256, or a coordinate with bits in both halves.
PKey EccPubFromBlob(const ECCPUBLICKEYBLOB* blob)
{
    if (blob == nullptr || blob->BitLen != 256)
        return PKey();
    std::string x = Value256(blob->XCoordinate), y = Value256(blob->YCoordinate);
    if (x.empty() || y.empty())
        return PKey();
    return Sm2FromPublic(x, y);
}

// Modulus and exponent are right-aligned in their fields, with leading zeros in front. A 128-byte
// modulus lands in bytes 128..255 and a 3-byte exponent in bytes 1..3. A modulus over 256 bytes or
// an exponent over 4 is refused before the blob is touched.
ULONG RsaPubToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob)
{
    std::string parts[8];
    if (!RsaPartsOf(key, parts, false) || parts[0].size() > 256 || parts[1].size() > 4)
        return SAR_FAIL;
    memset(blob, 0, sizeof *blob);
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(RsaSize(key) * 8);
    memcpy(blob->Modulus + 256 - parts[0].size(), parts[0].data(), parts[0].size());
    memcpy(blob->PublicExponent + 4 - parts[1].size(), parts[1].data(), parts[1].size());
    return SAR_OK;
}

// Hands over the whole fields, leading zero padding included; BitLen is not consulted.
PKey RsaPubFromBlob(const RSAPUBLICKEYBLOB* blob)
{
    if (blob == nullptr)
        return PKey();
    return RsaFromPublic(std::string(reinterpret_cast<const char*>(blob->Modulus), 256),
                         std::string(reinterpret_cast<const char*>(blob->PublicExponent), 4));
}

// blob must have room for c.cipher.size() bytes after Cipher, and c.hash must hold 32 bytes.
void CipherToBlob(const Sm2Cipher& c, ECCCIPHERBLOB* blob)
{
    bool left = KeyLeftAligned();
    PutValue256(blob->XCoordinate, c.x, left);
    PutValue256(blob->YCoordinate, c.y, left);
    memcpy(blob->HASH, c.hash.data(), 32);
    blob->CipherLen = static_cast<ULONG>(c.cipher.size());
    if (!c.cipher.empty())
        memcpy(blob->Cipher, c.cipher.data(), c.cipher.size());
}

// c is filled even when the answer is false.
bool CipherFromBlob(const ECCCIPHERBLOB* blob, Sm2Cipher& c)
{
    // The blob's size is not passed: a length beyond any sensible cipher
    // is refused rather than read.
    if (blob->CipherLen > kMaxCipherLen)
        return false;
    c.x = Value256(blob->XCoordinate);
    c.y = Value256(blob->YCoordinate);
    c.hash.assign(reinterpret_cast<const char*>(blob->HASH), 32);
    c.cipher.assign(reinterpret_cast<const char*>(blob->Cipher), blob->CipherLen);
    return !c.x.empty() && !c.y.empty();
}

void SignatureToBlob(const std::string& r, const std::string& s, ECCSIGNATUREBLOB* blob)
{
    bool left = SignatureLeftAligned();
    PutValue256(blob->r, r, left);
    PutValue256(blob->s, s, left);
}

// False when either field holds bits in both halves.
bool SignatureFromBlob(const ECCSIGNATUREBLOB* blob, std::string& r, std::string& s)
{
    r = Value256(blob->r);
    s = Value256(blob->s);
    return !r.empty() && !s.empty();
}

// The store is read afresh, so a container deleted by another process gives SAR_INVALIDHANDLEERR.
// con is a copy: changing it does not change the store, which takes UpdateStore.
ULONG OpenedContainer(HANDLE h, ConObj*& obj, Container& con)
{
    obj = Lookup<ConObj>(h, Kind::Container);
    if (obj == nullptr)
        return SAR_INVALIDHANDLEERR;
    Store s;
    ULONG rc = ReadStore(s);
    if (rc != SAR_OK)
        return rc;
    Container* c = s.Find(obj->dev, obj->app, obj->con);
    if (c == nullptr)
        return SAR_INVALIDHANDLEERR;
    con = *c;
    return SAR_OK;
}

// The login check goes through the container's parent, which must be an open application handle
// with loggedIn set. With the switch off, no login is needed.
ULONG PrivateKeyOf(ConObj* obj, const Container& con, bool sign, PKey& key)
{
    if (LoginRequired()) {
        AppObj* app = Lookup<AppObj>(reinterpret_cast<HANDLE>(obj->parent), Kind::App);
        if (app == nullptr || !app->loggedIn)
            return SAR_USER_NOT_LOGGED_IN;
    }
    const KeyPair& k = sign ? con.signKey : con.encKey;
    if (k.empty())
        return SAR_KEYNOTFOUNTERR;
    key = LoadKey(k);
    return key ? SAR_OK : SAR_FAIL;
}

// Unlike PrivateKeyOf, this has no login check.
ULONG PublicKeyOf(const Container& con, bool sign, PKey& key)
{
    const KeyPair& k = sign ? con.signKey : con.encKey;
    if (k.empty())
        return SAR_KEYNOTFOUNTERR;
    key = LoadKey(k);
    return key ? SAR_OK : SAR_FAIL;
}

// The switches are applied in a fixed order: otherdata on the digest, the short retry, the random
// values, little-endian reversal, writing into the blob, trail or der layout, and last the
// spoiling.
ULONG SignE(EVP_PKEY* key, const std::string& e, ECCSIGNATUREBLOB* sig)
{
    if (sig == nullptr)
        return SAR_INVALIDPARAMERR;
    char shortOne = ShortSignatureValue();
    const std::string form = SignatureForm();
    // SKFTOKEN_SIG_FORM=otherdata: a good signature of another digest.
    std::string signedE = e;
    if (form == "otherdata" && !signedE.empty())
        signedE.back() = static_cast<char>(signedE.back() ^ 0x01);
    std::string r, s;
    // With SKFTOKEN_SIG_SHORT the token signs again (k is random) until the
    // chosen value has a zero leading byte: about 256 tries.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        // Without the short switch the first signature breaks the loop. After 100000 tries without
        // a zero byte, the last signature is kept as it is.
        if (!Sm2SignDigest(key, signedE, r, s))
            return SAR_FAIL;
        const std::string& v = shortOne == 'r' ? r : s;
        if (shortOne == 0 || v[0] == '\0')
            break;
    }
    // SKFTOKEN_SIG_WRONG: random values below 2^255, so in [1, n - 1]:
    // a well-formed signature of nothing.
    if (WrongSignature()) {
        if (!RandomBytes(32, r) || !RandomBytes(32, s))
            return SAR_FAIL;
        r[0] = static_cast<char>(r[0] & 0x7F);
        s[0] = static_cast<char>(s[0] & 0x7F);
        r[31] = static_cast<char>(r[31] | 1);
        s[31] = static_cast<char>(s[31] | 1);
    }
    // Reverses whatever r and s hold by now, random values included.
    if (form == "le") {
        // r and s each written little-endian, in their usual places.
        std::reverse(r.begin(), r.end());
        std::reverse(s.begin(), s.end());
    }
    SignatureToBlob(r, s, sig);
    // trail overwrites both fields and ignores SKFTOKEN_SIG_ALIGN.
    if (form == "trail") {
        // Each value in bytes 0..31 of its field, 8 more bytes after it.
        for (BYTE* field : {sig->r, sig->s}) {
            memset(field, 0, 64);
            memcpy(field, (field == sig->r ? r : s).data(), 32);
            memset(field + 32, 0xA5, 8);
        }
    } else if (form == "der") {
        // The DER sequence written from the blob's first byte.
        const std::string der = Sm2SignatureDer(r, s);
        // A DER form longer than the whole blob is refused rather than written past it.
        if (der.empty() || der.size() > sizeof *sig)
            return SAR_FAIL;
        memset(sig, 0, sizeof *sig);
        memcpy(sig, der.data(), der.size());
    }
    // SKFTOKEN_SIG_BAD: the device answers success with a blob that holds
    // no signature.
    static const unsigned char kOrder[32] = {
        0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
        0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
    const std::string order(reinterpret_cast<const char*>(kOrder), 32);
    const std::string bad = BadSignature();
    // Spoiling comes last, so it lands on top of any form; "r0" after "der" zeroes the r field
    // over the DER bytes.
    if (bad == "zero")
        memset(sig, 0, sizeof *sig);
    else if (bad == "r0")
        memset(sig->r, 0, sizeof sig->r);
    else if (bad == "s0")
        memset(sig->s, 0, sizeof sig->s);
    else if (bad == "rn")
        PutValue256(sig->r, order, SignatureLeftAligned());
    else if (bad == "sn")
        PutValue256(sig->s, order, SignatureLeftAligned());
    else if (bad == "split")
        sig->r[0] = sig->r[63] = 1;  // bits in both halves: no 256-bit value
    return SAR_OK;
}

// Overwrites the device's previous digest; only the latest one counts.
void RememberDigest(const std::string& dev, const std::string& digest)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_latestDigest[dev] = digest;
}

bool IsLatestDigest(const std::string& dev, const std::string& data)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto it = g_latestDigest.find(dev);
    return it != g_latestDigest.end() && it->second == data;
}

// strnlen reads at most max + 1 bytes, so an unterminated argument is not scanned further. With
// max 256, a 256-byte name is taken and a 257-byte one refused. An empty string is taken.
bool Name(const char* s, std::string& out, size_t max)
{
    if (s == nullptr)
        return false;
    size_t n = strnlen(s, max + 1);
    if (n > max)
        return false;
    out.assign(s, n);
    return true;
}

}  // namespace skftoken
