// A small PKCS#11 module holding SM2 keys (and RSA ones), for the device
// tests. It computes with OpenSSL's own SM2, SM3 and RSA; its objects, slots
// and faults come from the configuration file named by P11SM2_CONF
// (README.md gives the format).

#include <p11-kit/pkcs11.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The one mechanism C_SignInit accepts for a non-RSA key when no output line covers C_Sign; C_Sign
// then signs the data with SM3 under kDistId.
constexpr CK_MECHANISM_TYPE kMechSm2Sm3 = 0x00010002UL;
// Slot index i appears to callers as slot ID 10 + i, so slots 3 gives IDs 10, 11 and 12. Every
// slot entry subtracts this before comparing the slot with Config::token.
constexpr CK_SLOT_ID kFirstSlotId = 10;
// The identity SignSm2 puts into each SM2 signature by default; only the otherid form of an sm2sig
// line signs under another one.
const char kDistId[] = "1234567812345678";

using Attrs = std::map<CK_ATTRIBUTE_TYPE, std::string>;

// Copies of one object share their attributes, so that a token of a
// hundred thousand objects stays small; C_SetAttributeValue gives an object
// attributes of its own.
struct Object {
    // Given out by AddObject from Module::nextObject, so handles rise along g.objects, which
    // FindObject's binary search needs.
    CK_OBJECT_HANDLE handle = 0;
    // Shared by every copy a line makes. mod_C_SetAttributeValue and C_Sign's signswap swap in a
    // fresh copy of the map instead of editing it, so the other copies keep their old values.
    std::shared_ptr<const Attrs> attrs;
    // Freed by FreeObjects or mod_C_DestroyObject. It is null for certificates, public keys,
    // created objects and private keys whose PEM failed to load.
    EVP_PKEY* key = nullptr;  // the SM2 or RSA key of a private-key object
};

// The one cryptographic operation a session has open. Deliver, a failed computation or a finished
// result puts it back to None, so the next C_SignInit, C_EncryptInit or C_DecryptInit can start.
enum class Op { None, Sign, Encrypt, Decrypt };

// Per-session state, kept in Module::sessions under the handle C_OpenSession gave out.
struct SessionState {
    // The slot index, not the ID. UseSession rejects the session once Config::token names another
    // slot.
    size_t slot = 0;
    bool rw = false;
    // Kept apart from op, so a search may run while a sign, encrypt or decrypt operation is open.
    bool finding = false;
    // A snapshot of the matches taken at C_FindObjectsInit. Objects created or destroyed
    // afterwards do not change it; next indexes the first handle not yet returned.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
    Op op = Op::None;
    // Looked up again when the operation runs. opMech is set only by C_SignInit, where it picks
    // the RSA digest.
    CK_OBJECT_HANDLE opKey = 0;
    CK_MECHANISM_TYPE opMech = 0;
};

// One fail line of the configuration, applied by Enter to the entry it names.
struct Fault {
    // Returned to the caller as given; Number parses it, so 0x30 and 48 are the same code.
    CK_RV code = CKR_OK;
    unsigned long after = 0;  // calls that succeed before the fault
};

// One output line: the entry it names returns length copies of one letter instead of a computed
// result, under Deliver's size rules.
struct Output {
    CK_ULONG length = 0;
    bool lie = false;  // CKR_OK with the length, whatever the buffer
};

// One read of an object's CKA_VALUE under a reads line: the object's own
// value, other bytes, or a failed read.
struct ValueRead {
    bool own = false;
    bool fail = false;
    std::string value;
};

// Built afresh by Refresh on each change of the file, from keyword lines only; object lines are
// read by LoadObjects.
struct Config {
    // With slots 1 and token 0 as defaults, a file without these lines gives one slot, ID 10,
    // holding the token.
    size_t slots = 1;
    bool lieSlots = false;  // the size query answers slotCount
    CK_ULONG slotCount = 0;
    bool readOnly = false;  // the token refuses read/write sessions
    long token = 0;  // slot index holding the token, -1 for none
    // Keyed by the entry name Enter receives, such as C_Sign. A later fail line for the same name
    // replaces an earlier one.
    std::map<std::string, Fault> fail;
    // Names whose function-list pointers BuildList sets to null.
    std::set<std::string> missing;
    // Attribute type to "unavailable" or "grow". The line applies to that attribute of every
    // object; other words have no effect.
    std::map<CK_ATTRIBUTE_TYPE, std::string> attrlen;
    std::map<std::string, Output> output;
    std::string sm2sig;  // how C_Sign writes an SM2 signature; empty: r || s
    // Object handle to read plan. Several reads lines for one handle append to a single plan.
    std::map<CK_OBJECT_HANDLE, std::vector<ValueRead>> reads;
    std::map<CK_OBJECT_HANDLE, std::string> signswap;  // C_Sign rewrites CKA_VALUE
};

// All the module's state, held in the single g below and shared by every entry.
struct Module {
    bool initialized = false;
    // Tells a first read apart from an unchanged one, so an empty or absent file still gets its
    // defaults parsed and the list built once.
    bool read = false;
    std::string text;
    Config cfg;
    // Per-entry call counts that fault after-thresholds are measured against; Refresh clears them
    // on every change.
    std::map<std::string, unsigned long> calls;
    std::map<CK_OBJECT_HANDLE, unsigned long> valueReads;  // under a reads line
    // Kept in ascending handle order; FindObject depends on it.
    std::vector<Object> objects;
    std::map<CK_SESSION_HANDLE, SessionState> sessions;
    // Reset to 1 by C_Initialize, so handles are unique only within one initialisation.
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 1;
};

// The module's single state, used by every entry with no lock around it.
Module g;
// Handed out by C_GetFunctionList and rewritten in place by BuildList, so a caller holding the
// pointer sees a changed missing set after the next Refresh.
CK_FUNCTION_LIST g_list;

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file yields an empty string, which Refresh parses as a configuration
    // of defaults only.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ConfigPath()
{
    // An unset variable gives an empty path that ReadFile cannot open, so the module runs on
    // defaults with no objects.
    const char* p = getenv("P11SM2_CONF");
    return p != nullptr ? p : "";
}

// Splits the text into whitespace-separated words per line. Only a '#' in the first column makes a
// comment, and blank or whitespace-only lines are dropped, so every returned line has a first word
// that callers can index.
std::vector<std::vector<std::string>> Lines(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        if (!w.empty())
            out.push_back(w);
    }
    return out;
}

unsigned long Number(const std::string& s)
{
    // Base 0: "0x30" is hex, a leading 0 means octal, anything else decimal; text that is no
    // number gives 0.
    return std::strtoul(s.c_str(), nullptr, 0);
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    // Two hex digits per byte. An odd trailing digit is dropped, so "abc" gives the single byte
    // 0xAB and an absent id gives an empty CKA_ID.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// key=value options after the first two words of an object line.
std::map<std::string, std::string> Options(const std::vector<std::string>& w)
{
    std::map<std::string, std::string> o;
    // Words without '=' are skipped, and a key given twice keeps its last value.
    for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq != std::string::npos)
            o[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    return o;
}

// How many objects a line makes: its copies=<n>, else one.
unsigned long Copies(const std::map<std::string, std::string>& opt)
{
    auto c = opt.find("copies");
    // copies=0 or a value that is no number makes zero objects.
    return c != opt.end() ? Number(c->second) : 1;
}

// Declared ahead because Refresh rebuilds the table, while BuildList must follow the mod_ entries
// it points at.
void BuildList();

// Reads the configuration again when it changed: slots, token, faults. Call
// counts start afresh with every change.
void Refresh()
{
    // Read on every Enter, so a test can rewrite the file between calls and change slots, token or
    // faults of a running module. Objects are read only by C_Initialize.
    std::string text = ReadFile(ConfigPath());
    if (g.read && text == g.text)
        return;
    g.read = true;
    g.text = text;
    // Counts restart so that an "after n" threshold counts from the change.
    g.calls.clear();
    g.valueReads.clear();
    Config cfg;
    // Unknown keywords, object lines and lines with too few words fall through every branch.
    for (const auto& w : Lines(text)) {
        if (w[0] == "slots" && w.size() > 1) {
            cfg.slots = Number(w[1]);
        } else if (w[0] == "slotcount" && w.size() > 1) {
            cfg.lieSlots = true;
            cfg.slotCount = Number(w[1]);
        } else if (w[0] == "readonly") {
            cfg.readOnly = true;
        } else if (w[0] == "token" && w.size() > 1) {
            // Any other word goes through Number. A value at or past slots leaves no slot holding
            // the token, so every slot reports no token.
            cfg.token = w[1] == "none" ? -1 : static_cast<long>(Number(w[1]));
        } else if (w[0] == "fail" && w.size() > 2) {
            Fault f;
            f.code = Number(w[2]);
            // For example, "fail C_Sign 0x30 after 2" lets two C_Sign calls through and returns
            // 0x30 from the third on; without after it fails from the first call.
            if (w.size() > 4 && w[3] == "after")
                f.after = Number(w[4]);
            cfg.fail[w[1]] = f;
        } else if (w[0] == "missing" && w.size() > 1) {
            cfg.missing.insert(w[1]);
        } else if (w[0] == "attrlen" && w.size() > 2) {
            cfg.attrlen[Number(w[1])] = w[2];
        } else if (w[0] == "sm2sig" && w.size() > 1) {
            cfg.sm2sig = w[1];
        } else if (w[0] == "output" && w.size() > 2) {
            Output o;
            o.length = Number(w[2]);
            // Only a fourth word of exactly "lie" sets it.
            o.lie = w.size() > 3 && w[3] == "lie";
            cfg.output[w[1]] = o;
        } else if (w[0] == "reads" && w.size() > 2) {
            // Plan words: "-" means the object's own value, "fail" a failed read, anything else a
            // path whose bytes are read here, at refresh time, not at each read.
            std::vector<ValueRead>& plan = cfg.reads[Number(w[1])];
            for (size_t i = 2; i < w.size(); ++i) {
                ValueRead r;
                r.own = w[i] == "-";
                r.fail = w[i] == "fail";
                if (!r.own && !r.fail)
                    r.value = ReadFile(w[i]);
                plan.push_back(r);
            }
        } else if (w[0] == "signswap" && w.size() > 2) {
            // The replacement file is read now; C_Sign only installs it.
            cfg.signswap[Number(w[1])] = ReadFile(w[2]);
        }
    }
    // The whole configuration is replaced, so a line removed from the file stops applying.
    // BuildList then applies the new missing set to g_list.
    g.cfg = cfg;
    BuildList();
}

std::string Ulong(CK_ULONG v)
{
    // The raw bytes of a CK_ULONG in native order and width. Templates in C_FindObjectsInit and
    // the key type test in RsaKeyOf must match these exact bytes.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string Bool(bool v)
{
    // A one-byte CK_BBOOL value.
    return std::string(1, v ? CK_TRUE : CK_FALSE);
}

EVP_PKEY* LoadKey(const std::string& path)
{
    std::string pem = ReadFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // There is no password callback, so an encrypted or non-PEM file gives null; LoadObjects still
    // makes an object for that line.
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// The uncompressed point 04 || x || y, whatever form the key file keeps.
std::string PublicPoint(EVP_PKEY* key)
{
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // One prefix byte and two 32-byte coordinates.
    unsigned char buf[65];
    std::string out;
    buf[0] = 0x04;
    // Fails for RSA keys and for coordinates wider than 32 bytes, where BN_bn2binpad returns -1.
    // The result is then empty.
    if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 && BN_bn2binpad(x, buf + 1, 32) == 32 &&
        BN_bn2binpad(y, buf + 33, 32) == 32)
        out.assign(reinterpret_cast<const char*>(buf), sizeof buf);
    BN_free(x);
    BN_free(y);
    return out;
}

bool IsRsa(const EVP_PKEY* key)
{
    return key != nullptr && EVP_PKEY_is_a(key, "RSA");
}

// A big-endian number of an RSA key (OSSL_PKEY_PARAM_RSA_N or _E).
std::string RsaPart(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    std::string out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        // Minimal length with no leading zero bytes, as BN_num_bytes counts them.
        out.assign(static_cast<size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&out[0]));
    }
    BN_free(bn);
    return out;
}

// An RSA key's object: CKK_RSA with CKA_MODULUS and CKA_PUBLIC_EXPONENT.
void RsaAttributes(EVP_PKEY* key, Attrs& a)
{
    // Overwrites the CKK_EC that LoadObjects set first.
    a[CKA_KEY_TYPE] = Ulong(CKK_RSA);
    a[CKA_MODULUS] = RsaPart(key, OSSL_PKEY_PARAM_RSA_N);
    a[CKA_PUBLIC_EXPONENT] = RsaPart(key, OSSL_PKEY_PARAM_RSA_E);
}

std::string CertSubject(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // The subject comes back as a DER Name; bytes that are no certificate give an empty
    // CKA_SUBJECT.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string out;
    if (x != nullptr) {
        unsigned char* buf = nullptr;
        int len = i2d_X509_NAME(X509_get_subject_name(x), &buf);
        if (len > 0)
            out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
        OPENSSL_free(buf);
        X509_free(x);
    }
    return out;
}

// Handles grow, so g.objects stays in handle order.
void AddObject(Attrs attrs, EVP_PKEY* key = nullptr, unsigned long copies = 1)
{
    // A single map backs all the copies, so a hundred thousand copies cost one map and one Object
    // each.
    std::shared_ptr<const Attrs> shared = std::make_shared<const Attrs>(std::move(attrs));
    for (unsigned long i = 0; i < copies; ++i) {
        Object o;
        o.handle = g.nextObject++;
        o.attrs = shared;
        // Every copy would hold the same pointer, but only private lines pass a key and they use
        // the default of one copy. So FreeObjects frees each key once.
        o.key = key;
        g.objects.push_back(o);
    }
}

// Objects are made once, when the module is initialised.
void LoadObjects()
{
    // Every line of two or more words is examined, so keyword lines such as "fail C_Sign 5" pass
    // through here too and match none of cert, private or public.
    for (const auto& w : Lines(ReadFile(ConfigPath()))) {
        if (w.size() < 2)
            continue;
        std::map<std::string, std::string> opt = Options(w);
        Attrs a;
        a[CKA_TOKEN] = Bool(true);
        a[CKA_PRIVATE] = Bool(false);
        // Every object gets a CKA_ID, empty when the line has no id= option.
        a[CKA_ID] = Unhex(opt["id"]);
        if (w[0] == "cert") {
            std::string value = ReadFile(w[1]);
            a[CKA_CLASS] = Ulong(CKO_CERTIFICATE);
            a[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
            // Without label= a certificate is labelled "certificate".
            a[CKA_LABEL] = opt.count("label") ? opt["label"] : "certificate";
            a[CKA_SUBJECT] = CertSubject(value);
            a[CKA_VALUE] = value;
            AddObject(std::move(a), nullptr, Copies(opt));
        } else if (w[0] == "private") {
            // A private line ignores copies=; it always makes one object, which owns the loaded
            // key.
            EVP_PKEY* key = LoadKey(w[1]);
            // Empty for RSA keys and failed loads.
            std::string point = PublicPoint(key);
            a[CKA_CLASS] = Ulong(CKO_PRIVATE_KEY);
            // Set to CKK_EC even for an RSA key, until RsaAttributes overwrites it.
            a[CKA_KEY_TYPE] = Ulong(CKK_EC);
            a[CKA_SIGN] = Bool(true);
            a[CKA_SENSITIVE] = Bool(true);
            // opt["modulus"] inserts an empty value when the option is absent, so no option falls
            // to the last branch and stores the point.
            const std::string& form = opt["modulus"];
            if (IsRsa(key)) {
                RsaAttributes(key, a);
            } else if (form == "junk") {
                // 65 bytes that are no point: the modulus of a token that
                // keeps something else there.
                std::string junk = point;
                // XOR with 0x5A turns the leading 0x04 into 0x5E, so the bytes no longer start
                // like an uncompressed point. An empty point stays empty.
                for (char& c : junk)
                    c = static_cast<char>(c ^ 0x5A);
                a[CKA_MODULUS] = junk;
            } else if (form != "none") {
                // The SM2 key's public point, kept under CKA_MODULUS.
                a[CKA_MODULUS] = point;
            }
            AddObject(std::move(a), key);
        } else if (w[0] == "public") {
            EVP_PKEY* key = LoadKey(w[1]);
            std::string point = PublicPoint(key);
            a[CKA_CLASS] = Ulong(CKO_PUBLIC_KEY);
            a[CKA_KEY_TYPE] = Ulong(CKK_EC);
            a[CKA_VERIFY] = Bool(true);
            // An RSA key gets modulus and exponent. Otherwise form=modulus puts the point in
            // CKA_MODULUS, and any other form puts a DER-wrapped point in CKA_EC_POINT.
            if (IsRsa(key))
                RsaAttributes(key, a);
            else if (opt["form"] == "modulus")
                a[CKA_MODULUS] = point;
            else
                a[CKA_EC_POINT] = std::string("\x04", 1) + static_cast<char>(point.size()) + point;
            // Public-key objects keep no key, so this one is freed at once.
            EVP_PKEY_free(key);
            AddObject(std::move(a), nullptr, Copies(opt));
        }
    }
}

void FreeObjects()
{
    // Each key belongs to one object only, so none is freed twice.
    for (Object& o : g.objects)
        EVP_PKEY_free(o.key);
    g.objects.clear();
}

Object* FindObject(CK_OBJECT_HANDLE h)
{
    // A binary search, valid only because handles ascend along g.objects: AddObject appends rising
    // handles and erasing keeps the order.
    auto it = std::lower_bound(g.objects.begin(), g.objects.end(), h,
                               [](const Object& o, CK_OBJECT_HANDLE v) { return o.handle < v; });
    return it != g.objects.end() && it->handle == h ? &*it : nullptr;
}

// Common entry: the configuration, the call count and the chosen fault.
CK_RV Enter(const char* name, bool needInit = true)
{
    // Every entry rereads the configuration before doing anything else.
    Refresh();
    // Counted before the fault and init checks, so failing and uninitialised calls count toward
    // "after" too.
    unsigned long n = ++g.calls[name];
    auto f = g.cfg.fail.find(name);
    // The fault is tested before the init check, so a configured fault fires even before
    // C_Initialize.
    if (f != g.cfg.fail.end() && n > f->second.after)
        return f->second.code;
    if (needInit && !g.initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
}

// Wrapped in do/while(0) so that it acts as one statement; on failure it returns from the calling
// entry.
#define ENTER(name)                \
    do {                           \
        CK_RV rv_ = Enter(name);   \
        if (rv_ != CKR_OK)         \
            return rv_;            \
    } while (0)

// The session, when it exists and its token is still where it was.
CK_RV UseSession(CK_SESSION_HANDLE h, SessionState** s)
{
    // The handle is looked up first, so an unknown handle gets CKR_SESSION_HANDLE_INVALID even
    // when no token is present.
    auto it = g.sessions.find(h);
    if (it == g.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    // With "token none", every open session answers CKR_DEVICE_REMOVED.
    if (g.cfg.token < 0)
        return CKR_DEVICE_REMOVED;
    // A token moved to another slot leaves the session in the map, but its handle is answered as
    // invalid.
    if (static_cast<size_t>(g.cfg.token) != it->second.slot)
        return CKR_SESSION_HANDLE_INVALID;
    *s = &it->second;
    return CKR_OK;
}

// Writes a result under the usual size rules. The operation ends unless the
// caller only asked for the length or gave too small a buffer.
CK_RV Deliver(const std::string& result, CK_BYTE* out, CK_ULONG* outLen, bool lie, SessionState* s)
{
    if (outLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The lie form copies at most *outLen bytes, reports the full size and returns CKR_OK. It ends
    // the operation even when out is null.
    if (lie) {
        if (out != nullptr)
            std::memcpy(out, result.data(), std::min<size_t>(*outLen, result.size()));
        *outLen = result.size();
        s->op = Op::None;
        return CKR_OK;
    }
    // A length question leaves the operation open for the call that fetches.
    if (out == nullptr) {
        *outLen = result.size();
        return CKR_OK;
    }
    // For example, a 64-byte signature with *outLen 32 sets *outLen to 64 and returns
    // CKR_BUFFER_TOO_SMALL. The operation stays open, so the caller can call C_Sign again.
    if (*outLen < result.size()) {
        *outLen = result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
    s->op = Op::None;
    return CKR_OK;
}

// SM2 with SM3 and the identity id, as r || s (32 bytes each), or (der)
// as OpenSSL writes it.
std::string SignSm2(EVP_PKEY* key, const unsigned char* msg, size_t len, const std::string& id = kDistId,
                    bool asDer = false)
{
    std::string out;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t sigLen = 0;
    // The identity is set on pctx, and pctx is attached to md, so EVP_DigestSignInit signs through
    // this context and its identity.
    if (md != nullptr && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        // The first EVP_DigestSign call only asks for the DER size; the second one signs.
        if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &sigLen, msg, len) == 1) {
            std::vector<unsigned char> der(sigLen);
            if (EVP_DigestSign(md, der.data(), &sigLen, msg, len) != 1) {
                sigLen = 0;
            } else if (asDer) {
                out.assign(reinterpret_cast<const char*>(der.data()), sigLen);
            } else {
                const unsigned char* p = der.data();
                // The DER sequence is parsed into r and s, each left-padded to 32 bytes. A value
                // wider than that gives an empty result.
                ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen));
                if (sig != nullptr) {
                    unsigned char rs[64];
                    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
                        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32)
                        out.assign(reinterpret_cast<const char*>(rs), sizeof rs);
                    ECDSA_SIG_free(sig);
                }
            }
        }
    }
    // pctx remains the caller's after EVP_MD_CTX_set_pkey_ctx, hence its own free.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return out;
}

// An SM2 signature as the configuration's sm2sig line asks: le (r and s
// each little-endian), trail (r || s and 8 bytes more), der (the DER
// sequence), otherdata (a signature of the message with one byte more),
// otherid (under the identity ALICE123@YAHOO.COM); else r || s.
std::string SignSm2Configured(EVP_PKEY* key, const unsigned char* msg, size_t len)
{
    // An empty or unknown form gives plain r || s.
    const std::string& form = g.cfg.sm2sig;
    if (form == "der")
        return SignSm2(key, msg, len, kDistId, true);
    if (form == "otherid")
        return SignSm2(key, msg, len, "ALICE123@YAHOO.COM");
    if (form == "otherdata") {
        std::string other(reinterpret_cast<const char*>(msg), len);
        // Signs the data with '.' appended: a valid signature, but over another message.
        other += '.';
        return SignSm2(key, reinterpret_cast<const unsigned char*>(other.data()), other.size());
    }
    std::string rs = SignSm2(key, msg, len);
    // A failed signature, which is empty, passes through unchanged.
    if (rs.size() != 64)
        return rs;
    if (form == "le") {
        // Reverses each 32-byte half in place, turning big-endian r and s into little-endian.
        std::reverse(rs.begin(), rs.begin() + 32);
        std::reverse(rs.begin() + 32, rs.end());
    } else if (form == "trail") {
        // 72 bytes: r || s followed by eight 0xA5 bytes.
        rs.append(8, '\xA5');
    }
    return rs;
}

// The digest of an RSA PKCS #1 v1.5 signing mechanism, null for any other.
const EVP_MD* RsaMechanismDigest(CK_MECHANISM_TYPE mech)
{
    // The same list C_SignInit checks RSA mechanisms against.
    switch (mech) {
    case CKM_MD5_RSA_PKCS:
        return EVP_md5();
    case CKM_SHA1_RSA_PKCS:
        return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
        return EVP_sha256();
    default:
        return nullptr;
    }
}

// RSA PKCS #1 v1.5 with the DigestInfo of md.
std::string SignRsa(EVP_PKEY* key, const EVP_MD* md, const unsigned char* msg, size_t len)
{
    std::string out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    // With an RSA key and no padding set, EVP_DigestSign pads with PKCS #1 v1.5 around md's
    // DigestInfo.
    if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &sigLen, msg, len) == 1) {
        // The size query gives the modulus size; the second call may shrink it.
        out.resize(sigLen);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&out[0]), &sigLen, msg, len) == 1)
            out.resize(sigLen);
        else
            out.clear();
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Space-filled and cut to size with no terminating NUL, as PKCS#11 text fields are fixed-width.
void Pad(unsigned char* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// ---- entries ----

CK_RV mod_C_Initialize(void*)
{
    // needInit is false, so this entry runs before initialisation; a fail line still applies to
    // it.
    CK_RV rv = Enter("C_Initialize", false);
    if (rv != CKR_OK)
        return rv;
    if (g.initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // Handles restart at 1 after a C_Finalize. LoadObjects reads the file now, so object lines
    // changed later only take effect at the next C_Initialize.
    g.nextObject = 1;
    g.nextSession = 1;
    LoadObjects();
    g.initialized = true;
    return CKR_OK;
}

CK_RV mod_C_Finalize(void*)
{
    ENTER("C_Finalize");
    // Objects and sessions go; the configuration and call counts stay.
    FreeObjects();
    g.sessions.clear();
    g.initialized = false;
    return CKR_OK;
}

CK_RV mod_C_GetInfo(CK_INFO* info)
{
    ENTER("C_GetInfo");
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Zeroed first, so the unset fields read as 0. The version matches g_list's 2.40.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    Pad(info->manufacturerID, sizeof info->manufacturerID, "lockfern tests");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "SM2 test module");
    return CKR_OK;
}

CK_RV mod_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count)
{
    ENTER("C_GetSlotList");
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    // With tokenPresent set, only the token's slot is listed; a token value out of range lists
    // none.
    for (size_t i = 0; i < g.cfg.slots; ++i)
        if (!tokenPresent || static_cast<long>(i) == g.cfg.token)
            ids.push_back(kFirstSlotId + i);
    if (list == nullptr) {
        *count = g.cfg.lieSlots ? g.cfg.slotCount : ids.size();
        return CKR_OK;
    }
    // Nothing is written when the buffer is short; the needed count comes back.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV mod_C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info)
{
    ENTER("C_GetSlotInfo");
    // The range is checked before the null info check, so a bad slot wins over a bad pointer.
    if (slot < kFirstSlotId || slot >= kFirstSlotId + g.cfg.slots)
        return CKR_SLOT_ID_INVALID;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, "SM2 test slot");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "lockfern tests");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    // The subtraction cannot wrap, since the slot is already in range.
    if (static_cast<long>(slot - kFirstSlotId) == g.cfg.token)
        info->flags |= CKF_TOKEN_PRESENT;
    return CKR_OK;
}

CK_RV mod_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    ENTER("C_GetTokenInfo");
    if (slot < kFirstSlotId || slot >= kFirstSlotId + g.cfg.slots)
        return CKR_SLOT_ID_INVALID;
    // A slot without the token fails before info is checked.
    if (static_cast<long>(slot - kFirstSlotId) != g.cfg.token)
        return CKR_TOKEN_NOT_PRESENT;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, "SM2 test token");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "lockfern tests");
    Pad(info->model, sizeof info->model, "p11sm2");
    Pad(info->serialNumber, sizeof info->serialNumber, "0001");
    // readonly shows as CKF_WRITE_PROTECTED, matching C_OpenSession's refusal of read/write
    // sessions.
    info->flags = CKF_TOKEN_INITIALIZED | (g.cfg.readOnly ? CKF_WRITE_PROTECTED : 0);
    return CKR_OK;
}

CK_RV mod_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session)
{
    ENTER("C_OpenSession");
    if (slot < kFirstSlotId || slot >= kFirstSlotId + g.cfg.slots)
        return CKR_SLOT_ID_INVALID;
    if (static_cast<long>(slot - kFirstSlotId) != g.cfg.token)
        return CKR_TOKEN_NOT_PRESENT;
    // Checks run in order: slot range, token, serial flag, read-only token, handle pointer.
    if ((flags & CKF_SERIAL_SESSION) == 0)
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if ((flags & CKF_RW_SESSION) != 0 && g.cfg.readOnly)
        return CKR_TOKEN_WRITE_PROTECTED;
    if (session == nullptr)
        return CKR_ARGUMENTS_BAD;
    SessionState s;
    // The slot index is stored, not the ID, for UseSession's comparison with token.
    s.slot = slot - kFirstSlotId;
    s.rw = (flags & CKF_RW_SESSION) != 0;
    *session = g.nextSession++;
    g.sessions[*session] = s;
    return CKR_OK;
}

CK_RV mod_C_CloseSession(CK_SESSION_HANDLE session)
{
    ENTER("C_CloseSession");
    // UseSession is not called, so a session closes even after its token has left.
    return g.sessions.erase(session) != 0 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV mod_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info)
{
    ENTER("C_GetSessionInfo");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->slotID = kFirstSlotId + s->slot;
    // Always a public state, since C_Login does not change any session state.
    info->state = s->rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | (s->rw ? CKF_RW_SESSION : 0);
    return CKR_OK;
}

CK_RV mod_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG)
{
    ENTER("C_Login");
    SessionState* s = nullptr;
    // User type and PIN are ignored; the call succeeds whenever the session is usable.
    return UseSession(session, &s);
}

CK_RV mod_C_Logout(CK_SESSION_HANDLE session)
{
    ENTER("C_Logout");
    SessionState* s = nullptr;
    return UseSession(session, &s);
}

CK_RV mod_C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object)
{
    ENTER("C_CreateObject");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (templ == nullptr || object == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only a read/write session may create objects.
    if (!s->rw)
        return CKR_SESSION_READ_ONLY;
    Attrs a;
    for (CK_ULONG i = 0; i < count; ++i)
        a[templ[i].type] = std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
    AddObject(std::move(a));
    *object = g.objects.back().handle;
    return CKR_OK;
}

CK_RV mod_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    ENTER("C_DestroyObject");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->rw)
        return CKR_SESSION_READ_ONLY;
    // A linear search; erase keeps handle order. A search snapshot may still list the handle, and
    // C_GetAttributeValue then answers CKR_OBJECT_HANDLE_INVALID.
    for (auto it = g.objects.begin(); it != g.objects.end(); ++it) {
        if (it->handle == object) {
            EVP_PKEY_free(it->key);
            g.objects.erase(it);
            return CKR_OK;
        }
    }
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV mod_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count)
{
    ENTER("C_GetAttributeValue");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    Object* o = FindObject(object);
    if (o == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (templ == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A reads line answers the object's nth read of CKA_VALUE (a call that
    // fetches it into a buffer) with its nth word, the last one ever after;
    // a length question gets the length of the read to come.
    const std::string* valueNow = nullptr;
    // For example, "reads 5 - fail other.der": the first fetch gets object 5's own value, the
    // second CKR_DEVICE_ERROR, and the third and later the bytes of other.der.
    auto plan = g.cfg.reads.find(object);
    if (plan != g.cfg.reads.end() && !plan->second.empty()) {
        bool fetch = false;
        for (CK_ULONG i = 0; i < count; ++i)
            fetch = fetch || (templ[i].type == CKA_VALUE && templ[i].pValue != nullptr);
        unsigned long& done = g.valueReads[object];
        // The step index is clamped to the last word, which then answers every later read.
        const ValueRead& r = plan->second[std::min<size_t>(done, plan->second.size() - 1)];
        if (fetch)
            ++done;
        // A failed step returns before any template entry is filled.
        if (fetch && r.fail)
            return CKR_DEVICE_ERROR;
        // own and fail steps leave valueNow null, so a length question at a fail step gets the
        // object's own length.
        if (!r.own && !r.fail)
            valueNow = &r.value;
    }
    rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        auto v = o->attrs->find(a.type);
        // A missing attribute gets CK_UNAVAILABLE_INFORMATION and the loop goes on with the rest.
        if (v == o->attrs->end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // rv keeps the last failure: a missing attribute followed by a short buffer reports
            // CKR_BUFFER_TOO_SMALL.
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const std::string& value = a.type == CKA_VALUE && valueNow != nullptr ? *valueNow : v->second;
        auto lie = g.cfg.attrlen.find(a.type);
        if (lie != g.cfg.attrlen.end()) {
            // The length is marked unavailable, yet rv stays CKR_OK unless another attribute
            // fails.
            if (lie->second == "unavailable") {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                continue;
            }
            // "grow" copies what fits and reports 1000 bytes more than the real value, with
            // CKR_OK. It applies only when a buffer is given; a length question takes the normal
            // path.
            if (lie->second == "grow" && a.pValue != nullptr) {
                std::memcpy(a.pValue, value.data(), std::min<size_t>(a.ulValueLen, value.size()));
                a.ulValueLen = value.size() + 1000;
                continue;
            }
        }
        if (a.pValue == nullptr) {
            a.ulValueLen = value.size();
        } else if (a.ulValueLen < value.size()) {
            // Too small: the length is marked unavailable and nothing is copied.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    return rv;
}

// Rewrites attributes of an object in place, under its handle (a token
// whose contents were swapped): the object gets attributes of its own.
// The key a private-key object signs with stays.
CK_RV mod_C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                              CK_ULONG count)
{
    ENTER("C_SetAttributeValue");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->rw)
        return CKR_SESSION_READ_ONLY;
    Object* o = FindObject(object);
    if (o == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    if (templ == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Copy-on-write: the other copies and the shared map stay untouched, and the object's signing
    // key stays.
    auto attrs = std::make_shared<Attrs>(*o->attrs);
    for (CK_ULONG i = 0; i < count; ++i)
        (*attrs)[templ[i].type] = std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
    o->attrs = attrs;
    return CKR_OK;
}

CK_RV mod_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    ENTER("C_FindObjectsInit");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (s->finding)
        return CKR_OPERATION_ACTIVE;
    // A null template is allowed only with count 0, which matches every object.
    if (templ == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    s->found.clear();
    for (const Object& o : g.objects) {
        bool match = true;
        for (CK_ULONG i = 0; i < count && match; ++i) {
            auto v = o.attrs->find(templ[i].type);
            // An exact byte match, so a CKA_CLASS value must be given as the bytes Ulong produces.
            match = v != o.attrs->end() &&
                    v->second == std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
        }
        if (match)
            s->found.push_back(o.handle);
    }
    s->next = 0;
    s->finding = true;
    return CKR_OK;
}

CK_RV mod_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count)
{
    ENTER("C_FindObjects");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (objects == nullptr || count == nullptr)
        return CKR_ARGUMENTS_BAD;
    *count = 0;
    // max 0, or an exhausted list, returns a count of 0 with CKR_OK.
    while (*count < max && s->next < s->found.size())
        objects[(*count)++] = s->found[s->next++];
    return CKR_OK;
}

CK_RV mod_C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    ENTER("C_FindObjectsFinal");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    // found is kept; the next C_FindObjectsInit clears it.
    s->finding = false;
    return CKR_OK;
}

CK_RV mod_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    ENTER("C_SignInit");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (s->op != Op::None)
        return CKR_OPERATION_ACTIVE;
    if (mech == nullptr)
        return CKR_ARGUMENTS_BAD;
    Object* o = FindObject(key);
    if (o == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    // With an output line for C_Sign, neither key nor mechanism is checked, so even a certificate
    // handle is accepted.
    if (g.cfg.output.count("C_Sign") == 0) {
        if (o->key == nullptr)
            return CKR_KEY_TYPE_INCONSISTENT;
        const bool rsa = IsRsa(o->key);
        // An RSA key needs one of the three digest mechanisms; any other key needs kMechSm2Sm3.
        if (rsa ? RsaMechanismDigest(mech->mechanism) == nullptr : mech->mechanism != kMechSm2Sm3)
            return CKR_MECHANISM_INVALID;
    }
    s->op = Op::Sign;
    s->opKey = key;
    // Kept for C_Sign, which picks the RSA digest from it.
    s->opMech = mech->mechanism;
    return CKR_OK;
}

CK_RV mod_C_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen)
{
    ENTER("C_Sign");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (s->op != Op::Sign)
        return CKR_OPERATION_NOT_INITIALIZED;
    auto out = g.cfg.output.find("C_Sign");
    // Fixed-length 'S' bytes, whatever the data and key; Deliver decides whether the operation
    // ends.
    if (out != g.cfg.output.end())
        return Deliver(std::string(out->second.length, 'S'), sig, sigLen, out->second.lie, s);
    // Looked up again, so a key destroyed since C_SignInit yields an empty result and
    // CKR_FUNCTION_FAILED.
    Object* o = FindObject(s->opKey);
    std::string rs;
    if (o != nullptr && IsRsa(o->key))
        rs = SignRsa(o->key, RsaMechanismDigest(s->opMech), data, len);
    else if (o != nullptr && o->key != nullptr)
        rs = SignSm2Configured(o->key, data, len);
    // A failed signature ends the operation.
    if (rs.empty()) {
        s->op = Op::None;
        return CKR_FUNCTION_FAILED;
    }
    rv = Deliver(rs, sig, sigLen, false, s);
    // A token whose certificate is replaced while it signs.
    if (rv == CKR_OK && sig != nullptr) {
        // Each such C_Sign rewrites the CKA_VALUE of every object named in a signswap line, giving
        // it attributes of its own; handles that do not exist are skipped.
        for (const auto& swap : g.cfg.signswap) {
            Object* c = FindObject(swap.first);
            if (c == nullptr)
                continue;
            auto attrs = std::make_shared<Attrs>(*c->attrs);
            (*attrs)[CKA_VALUE] = swap.second;
            c->attrs = attrs;
        }
    }
    return rv;
}

// The RSA key an object encrypts or decrypts with: a private-key object's
// own, or (encryption only) a public-key object's, made from its modulus and
// exponent. Null for any other object; the caller frees what it gets.
EVP_PKEY* RsaKeyOf(const Object& o, Op op)
{
    if (IsRsa(o.key)) {
        // The extra reference lets the caller free what it gets without freeing the object's key.
        EVP_PKEY_up_ref(o.key);
        return o.key;
    }
    auto type = o.attrs->find(CKA_KEY_TYPE);
    auto n = o.attrs->find(CKA_MODULUS);
    auto e = o.attrs->find(CKA_PUBLIC_EXPONENT);
    // A built key needs encryption, an object without its own key, CKA_KEY_TYPE equal to CKK_RSA's
    // bytes, and both modulus and exponent.
    if (op != Op::Encrypt || o.key != nullptr || type == o.attrs->end() || type->second != Ulong(CKK_RSA) ||
        n == o.attrs->end() || e == o.attrs->end())
        return nullptr;
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->second.data()),
                           static_cast<int>(n->second.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->second.data()),
                           static_cast<int>(e->second.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    // Builds a public-only RSA key from the object's modulus and exponent.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // If an earlier step fails, key stays null and the chain stops there.
    if (bn != nullptr && be != nullptr && bld != nullptr && ctx != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// CKM_RSA_PKCS with the object's RSA key; empty when it fails.
std::string RsaCrypt(const Object& o, Op op, const CK_BYTE* in, CK_ULONG len)
{
    // Null for decryption with a public-key object, which gives an empty result.
    EVP_PKEY* key = RsaKeyOf(o, op);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    std::string out;
    size_t size = 0;
    const bool enc = op == Op::Encrypt;
    // The first call asks for the output size; the second computes it.
    if (ctx != nullptr && (enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        (enc ? EVP_PKEY_encrypt(ctx, nullptr, &size, in, len) : EVP_PKEY_decrypt(ctx, nullptr, &size, in, len)) ==
            1) {
        out.resize(size);
        unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
        if ((enc ? EVP_PKEY_encrypt(ctx, p, &size, in, len) : EVP_PKEY_decrypt(ctx, p, &size, in, len)) == 1)
            out.resize(size);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

// Encryption and decryption: CKM_RSA_PKCS with an RSA key (decryption with
// a private-key object), or, with an output line, what the line asks for
// with any key and mechanism.
CK_RV CryptInit(const char* run, Op op, CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (s->op != Op::None)
        return CKR_OPERATION_ACTIVE;
    if (mech == nullptr)
        return CKR_ARGUMENTS_BAD;
    Object* o = FindObject(key);
    if (o == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    // An output line for this entry skips the key and mechanism checks.
    if (g.cfg.output.count(run) == 0) {
        // The key is built only to see that one exists and freed at once; CryptRun builds it
        // again.
        EVP_PKEY* rsa = RsaKeyOf(*o, op);
        EVP_PKEY_free(rsa);
        // The key is checked before the mechanism, so a certificate with a wrong mechanism gets
        // CKR_KEY_TYPE_INCONSISTENT.
        if (rsa == nullptr)
            return CKR_KEY_TYPE_INCONSISTENT;
        if (mech->mechanism != CKM_RSA_PKCS)
            return CKR_MECHANISM_INVALID;
    }
    // opMech is left as it was; encryption and decryption always use PKCS #1 v1.5.
    s->op = op;
    s->opKey = key;
    return CKR_OK;
}

CK_RV CryptRun(const char* run, Op op, CK_SESSION_HANDLE session, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
               CK_ULONG* outLen)
{
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    if (s->op != op)
        return CKR_OPERATION_NOT_INITIALIZED;
    auto configured = g.cfg.output.find(run);
    if (configured == g.cfg.output.end()) {
        Object* key = FindObject(s->opKey);
        // Null input counts as a failed computation.
        std::string result = key != nullptr && in != nullptr ? RsaCrypt(*key, op, in, inLen) : std::string();
        if (result.empty()) {
            s->op = Op::None;
            // A failed decryption reads as bad ciphertext, a failed encryption as
            // CKR_FUNCTION_FAILED; the operation ends either way.
            return op == Op::Decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_FUNCTION_FAILED;
        }
        return Deliver(result, out, outLen, false, s);
    }
    const Output& o = configured->second;
    // Fixed-length 'E' or 'D' bytes under the line's size rules.
    return Deliver(std::string(o.length, op == Op::Encrypt ? 'E' : 'D'), out, outLen, o.lie, s);
}

CK_RV mod_C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    // Faults count under C_EncryptInit, while the output lookup uses "C_Encrypt", so one output
    // line covers both the init and the run.
    ENTER("C_EncryptInit");
    return CryptInit("C_Encrypt", Op::Encrypt, session, mech, key);
}

CK_RV mod_C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen)
{
    ENTER("C_Encrypt");
    return CryptRun("C_Encrypt", Op::Encrypt, session, in, inLen, out, outLen);
}

CK_RV mod_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    ENTER("C_DecryptInit");
    return CryptInit("C_Decrypt", Op::Decrypt, session, mech, key);
}

CK_RV mod_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen)
{
    ENTER("C_Decrypt");
    return CryptRun("C_Decrypt", Op::Decrypt, session, in, inLen, out, outLen);
}

CK_RV mod_C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*,
                            CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)
{
    ENTER("C_GenerateKeyPair");
    SessionState* s = nullptr;
    CK_RV rv = UseSession(session, &s);
    if (rv != CKR_OK)
        return rv;
    // No key pair is ever made: a read/write session gets CKR_MECHANISM_INVALID, a read-only one
    // CKR_SESSION_READ_ONLY.
    return s->rw ? CKR_MECHANISM_INVALID : CKR_SESSION_READ_ONLY;
}

void BuildList()
{
    // Zeroed first, so every entry not set below stays null.
    std::memset(&g_list, 0, sizeof g_list);
    g_list.version.major = 2;
    g_list.version.minor = 40;
// The stringised name is looked up in missing; a listed entry becomes a null pointer.
#define ENTRY(fn) g_list.fn = g.cfg.missing.count(#fn) != 0 ? nullptr : &mod_##fn
    ENTRY(C_Initialize);
    ENTRY(C_Finalize);
    ENTRY(C_GetInfo);
    ENTRY(C_GetSlotList);
    ENTRY(C_GetSlotInfo);
    ENTRY(C_GetTokenInfo);
    ENTRY(C_OpenSession);
    ENTRY(C_CloseSession);
    ENTRY(C_GetSessionInfo);
    ENTRY(C_Login);
    ENTRY(C_Logout);
    ENTRY(C_CreateObject);
    ENTRY(C_DestroyObject);
    ENTRY(C_GetAttributeValue);
    ENTRY(C_SetAttributeValue);
    ENTRY(C_FindObjectsInit);
    ENTRY(C_FindObjects);
    ENTRY(C_FindObjectsFinal);
    ENTRY(C_SignInit);
    ENTRY(C_Sign);
    ENTRY(C_EncryptInit);
    ENTRY(C_Encrypt);
    ENTRY(C_DecryptInit);
    ENTRY(C_Decrypt);
    ENTRY(C_GenerateKeyPair);
#undef ENTRY
    // Set regardless of missing lines.
    g_list.C_GetFunctionList = &C_GetFunctionList;
}

}  // namespace

// The only exported symbol. It works before C_Initialize, though a fail line for C_GetFunctionList
// still applies.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    CK_RV rv = Enter("C_GetFunctionList", false);
    if (rv != CKR_OK)
        return rv;
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Rebuilt on each call, so the returned table follows the current missing set.
    BuildList();
    *list = &g_list;
    return CKR_OK;
}
