// skftoken-fixture: makes token stores for tests and walk-throughs, and
// issues certificates from a store's test CAs.
//
//   skftoken-fixture STORE [--rsa-bits N] LAYOUT...
//   skftoken-fixture issue STORE REQUEST OUT [--enc] [--days N]
//
// Layouts (README.md lists what each holds): standard, multi, twins, absent,
// blank, none, many:N. Several layouts add their devices in the order given.
#include "crypto.h"
#include "store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace skftoken;

namespace {

// Deleter for std::unique_ptr, so a Cert frees its certificate when it goes out of scope.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A CA's key and certificate. The sm2 flag picks the signature algorithm that SignCert uses.
struct Ca {
    PKey key;
    Cert cert;
    bool sm2 = false;
};

enum class Use { Ca, Sign, Enc };

// State shared while a store is built: the target folder, the RSA key size, the next serial
// number, both CAs and the store under construction.
struct Fixture {
    std::string dir;
    unsigned rsaBits = 2048;
    // Each certificate issued by a CA takes this serial and increments it. Self-signed CA
    // certificates take 1 for RSA and 2 for SM2 instead, so leaf serials run from 0x0A01 upward in
    // the order they are issued.
    long serial = 0x0A01;
    Ca rsa, sm2;
    Store store;
};

[[noreturn]] void Die(const std::string& why)
{
    fprintf(stderr, "skftoken-fixture: %s\n", why.c_str());
    ERR_print_errors_fp(stderr);
    exit(1);
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context names both issuer and subject, so "hash" can read the subject's key and
    // "keyid:always" can find the issuer's key identifier.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        Die("cannot add an extension");
    X509_EXTENSION_free(ext);
}

// Signs cert with the CA key: SHA-256 with RSA, or SM2 with SM3 and the
// default signer identity.
void SignCert(X509* cert, EVP_PKEY* caKey, bool sm2)
{
    // For SM2, the distinguishing id is set on a key context attached to the digest context. The
    // digest context does not take ownership of pctx, so pctx is freed after it.
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    bool ok;
    if (sm2) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, caKey, nullptr);
        ok = pctx != nullptr &&
             EVP_PKEY_CTX_set1_id(pctx, kDefaultSm2Id.data(), static_cast<int>(kDefaultSm2Id.size())) == 1;
        if (ok)
            EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        else
            EVP_PKEY_CTX_free(pctx);
        ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, caKey) == 1 &&
             X509_sign_ctx(cert, mctx) > 0;
        EVP_MD_CTX_free(mctx);
        EVP_PKEY_CTX_free(pctx);
    } else {
        ok = EVP_DigestSignInit(mctx, nullptr, EVP_sha256(), nullptr, caKey) == 1 &&
             X509_sign_ctx(cert, mctx) > 0;
        EVP_MD_CTX_free(mctx);
    }
    if (!ok)
        Die("cannot sign a certificate");
}

// Builds and signs a version 3 certificate. A null ca makes it self-signed, with the subject as
// issuer and the subject key as signer. It is valid from one day before now for days days, for
// example ten years with the default 3650.
Cert Issue(Fixture& f, EVP_PKEY* subjectKey, X509_NAME* subject, const Ca* ca, bool sm2, Use use,
           long days = 3650)
{
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca == nullptr ? (sm2 ? 2 : 1) : f.serial++) !=
            1 ||
        X509_set_subject_name(cert.get(), subject) != 1 ||
        X509_set_issuer_name(cert.get(), ca == nullptr ? subject : X509_get_subject_name(ca->cert.get())) !=
            1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400) == nullptr ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        Die("cannot make a certificate");
    X509* issuer = ca == nullptr ? cert.get() : ca->cert.get();
    AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
    // Only certificates issued by a CA get an authority key identifier; self-signed ones carry
    // just the subject key identifier.
    if (ca != nullptr)
        AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    switch (use) {
    case Use::Ca:
        AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Use::Sign:
        AddExt(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,nonRepudiation");
        break;
    // SM2 encryption certificates also allow key agreement, while RSA ones allow only key and data
    // encipherment.
    case Use::Enc:
        AddExt(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert.get(), issuer, NID_key_usage,
               sm2 ? "critical,keyEncipherment,dataEncipherment,keyAgreement"
                   : "critical,keyEncipherment,dataEncipherment");
        break;
    }
    SignCert(cert.get(), ca == nullptr ? subjectKey : ca->key.get(), sm2);
    return cert;
}

X509_NAME* Name(const std::string& cn, const std::string& ou, const std::string& email)
{
    // Country and organisation are fixed. OU, CN and email are added only when they are not empty,
    // so a CA name has no email. The caller frees the result.
    X509_NAME* n = X509_NAME_new();
    auto add = [&](const char* field, const std::string& v) {
        if (!v.empty() &&
            X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0) != 1)
            Die("cannot make a name");
    };
    add("C", "CN");
    add("O", "Lockfern Test");
    add("OU", ou);
    add("CN", cn);
    add("emailAddress", email);
    return n;
}

std::string Der(X509* cert)
{
    unsigned char* p = nullptr;
    // With p null, i2d_X509 allocates the encoding, which is copied and then released with
    // OPENSSL_free.
    int n = i2d_X509(cert, &p);
    if (n <= 0)
        Die("cannot encode a certificate");
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return out;
}

void WriteFile(const std::string& path, const std::function<bool(FILE*)>& write)
{
    FILE* fp = fopen(path.c_str(), "wb");
    // The fclose result is checked too, since buffered data reaches the file only then.
    if (fp == nullptr || !write(fp) || fclose(fp) != 0)
        Die("cannot write " + path);
}

void WritePem(const std::string& path, X509* cert)
{
    WriteFile(path, [&](FILE* fp) { return PEM_write_X509(fp, cert) == 1; });
}

void MakeDir(const std::string& path)
{
    // A folder that already exists is accepted.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Die("cannot make " + path);
}

PKey NewKey(const Fixture& f, bool sm2)
{
    PKey k = sm2 ? Sm2Generate() : RsaGenerate(f.rsaBits);
    if (!k)
        Die("cannot make a key");
    return k;
}

// Makes the RSA CA and then the SM2 CA, each self-signed for 7300 days. Each writes a PEM
// certificate and an unencrypted PEM key under ca/, and IssueFromRequest later reads these same
// files back.
void MakeCas(Fixture& f)
{
    for (bool sm2 : {false, true}) {
        Ca& ca = sm2 ? f.sm2 : f.rsa;
        ca.sm2 = sm2;
        ca.key = NewKey(f, sm2);
        X509_NAME* n = Name(sm2 ? "Lockfern Test SM2 CA" : "Lockfern Test RSA CA", "Test CA", "");
        ca.cert = Issue(f, ca.key.get(), n, nullptr, sm2, Use::Ca, 7300);
        X509_NAME_free(n);
        std::string base = f.dir + "/ca/" + (sm2 ? "sm2-ca" : "rsa-ca");
        WritePem(base + ".pem", ca.cert.get());
        WriteFile(base + ".key", [&](FILE* fp) {
            return PEM_write_PrivateKey(fp, ca.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
    }
}

// What a container gets: key pairs and certificates.
struct Plan {
    const char* name;
    unsigned type;  // 0, 1 RSA, 2 SM2
    // signCert false keeps the signing key pair without a certificate, and encPair false leaves
    // out the encryption key pair and certificate.
    bool signCert = true;
    bool encPair = true;
};

Container MakeContainer(Fixture& f, const std::string& dev, const Plan& plan)
{
    Container c;
    c.name = plan.name;
    c.type = plan.type;
    // Type 0 gives a container with a name only and no keys. Every other type always gets a
    // signing key pair.
    if (plan.type == 0)
        return c;
    bool sm2 = plan.type == 2;
    const Ca& ca = sm2 ? f.sm2 : f.rsa;
    const char* alg = sm2 ? "sm2" : "rsa";
    // The email is built from the container and device names and lowercased.
    std::string email = Lower(std::string(plan.name) + "@" + dev + ".test");
    std::string certDir = f.dir + "/certs/";
    PKey sign = NewKey(f, sm2);
    // StoreKey's result is empty on failure, which is checked once all keys are made.
    c.signKey = StoreKey(sign.get(), alg);
    if (plan.signCert) {
        X509_NAME* n = Name(dev + " " + plan.name + " sign", dev, email);
        Cert cert = Issue(f, sign.get(), n, &ca, sm2, Use::Sign);
        X509_NAME_free(n);
        c.signCert = Der(cert.get());
        // Each certificate is also written as PEM under certs/, named after the device, the
        // container and its use.
        WritePem(certDir + dev + "_" + plan.name + "_sign.pem", cert.get());
    }
    if (plan.encPair) {
        PKey enc = NewKey(f, sm2);
        c.encKey = StoreKey(enc.get(), alg);
        X509_NAME* n = Name(dev + " " + plan.name + " enc", dev, email);
        Cert cert = Issue(f, enc.get(), n, &ca, sm2, Use::Enc);
        X509_NAME_free(n);
        c.encCert = Der(cert.get());
        WritePem(certDir + dev + "_" + plan.name + "_enc.pem", cert.get());
    }
    if (c.signKey.empty() || (plan.encPair && c.encKey.empty()))
        Die("cannot keep a key");
    return c;
}

Application MakeApp(Fixture& f, const std::string& dev, const char* name, const std::vector<Plan>& plans)
{
    Application a;
    a.name = name;
    // Every application of every device gets the same two fixed PINs.
    a.userPin = "12345678";
    a.adminPin = "88888888";
    for (const Plan& s : plans)
        a.containers.push_back(MakeContainer(f, dev, s));
    return a;
}

void AddDevice(Fixture& f, const char* name, bool present,
               const std::vector<std::pair<const char*, std::vector<Plan>>>& apps)
{
    // Device names must be unique within the store.
    if (f.store.Find(name) != nullptr)
        Die(std::string("device ") + name + " is already in the store");
    Device d;
    d.name = name;
    d.present = present;
    // The serial counts the devices already in the store, so the first device is LF1000 and the
    // second LF1001.
    d.serial = "LF" + std::to_string(1000 + f.store.devices.size());
    d.label = name;
    for (const auto& app : apps)
        d.apps.push_back(MakeApp(f, name, app.first, app.second));
    f.store.devices.push_back(std::move(d));
}

// N of a many:N layout; dies unless it is 1 to 9999.
long ManyCount(const std::string& count)
{
    char* end = nullptr;
    long n = strtol(count.c_str(), &end, 10);
    // The end check rejects trailing text such as "12x", and the range check rejects 0, negative
    // values and anything above 9999.
    if (count.empty() || *end != '\0' || n < 1 || n > 9999)
        Die("many:N takes N from 1 to 9999");
    return n;
}

// many:N: N SM2 containers "C001", "C002", ... with a signing key pair and
// certificate each (no encryption pair, to keep large stores quick to
// make), spread over two devices of two applications each, one after
// another in that order: ManyKey-1 {LockfernApp, SecondApp}, ManyKey-2
// {LockfernApp, SecondApp}, a quarter of the containers (rounded up) in
// each until they run out.
void AddMany(Fixture& f, const std::string& count)
{
    const long n = ManyCount(count);
    std::vector<std::string> names;  // the plans point into it until the devices are made
    names.reserve(static_cast<size_t>(n));
    for (long i = 1; i <= n; ++i) {
        char name[24];
        // Numbers are padded to three digits, so 7 becomes C007 while 1234 stays C1234.
        snprintf(name, sizeof name, "C%03ld", i);
        names.push_back(name);
    }
    // The quarter is rounded up. For example, n of 10 gives a quarter of 3 and groups of 3, 3, 3
    // and 1, while n of 2 gives groups of 1, 1, 0 and 0, which leaves both applications on
    // ManyKey-2 empty.
    const size_t quarter = (static_cast<size_t>(n) + 3) / 4;
    std::vector<Plan> plans[4];
    for (size_t i = 0; i < names.size(); ++i)
        plans[i / quarter].push_back(Plan{names[i].c_str(), 2, true, false});
    AddDevice(f, "ManyKey-1", true, {{"LockfernApp", plans[0]}, {"SecondApp", plans[1]}});
    AddDevice(f, "ManyKey-2", true, {{"LockfernApp", plans[2]}, {"SecondApp", plans[3]}});
}

void AddLayout(Fixture& f, const std::string& layout)
{
    // Adds one layout's devices. "none" adds nothing, and names have already been vetted by
    // CheckLayouts.
    if (layout == "standard") {
        // Device A covers an RSA container, an SM2 container, an empty one, and an SM2 one that
        // has an encryption pair but no signing certificate. Device Z is marked not present.
        AddDevice(
            f, "LockfernKey-A", true,
            {{"LockfernApp",
              {{"RSA-A", 1}, {"SM2-A", 2}, {"EMPTY-A", 0, false, false}, {"ENCONLY-A", 2, false, true}}}});
        AddDevice(f, "LockfernKey-B", true,
                  {{"LockfernApp", {{"SM2-B", 2}, {"RSA-B", 1}}}, {"SecondApp", {{"RSA-B2", 1}}}});
        AddDevice(f, "LockfernKey-Z", false, {{"LockfernApp", {{"SM2-Z", 2}}}});
    } else if (layout == "multi") {
        AddDevice(f, "MultiKey", true,
                  {{"LockfernApp", {{"SM2-1", 2}, {"RSA-1", 1}, {"SM2-2", 2}, {"RSA-2", 1}}}});
    } else if (layout == "twins") {
        // Both devices hold a container of the same name, "C".
        AddDevice(f, "TwinKey-1", true, {{"LockfernApp", {{"C", 2}}}});
        AddDevice(f, "TwinKey-2", true, {{"LockfernApp", {{"C", 2}}}});
    } else if (layout == "absent") {
        AddDevice(f, "AbsentKey", false, {{"LockfernApp", {{"SM2-X", 2}}}});
    } else if (layout == "blank") {
        AddDevice(f, "BlankKey", true, {{"LockfernApp", {}}});
    } else if (layout.compare(0, 5, "many:") == 0) {
        AddMany(f, layout.substr(5));
    } else if (layout != "none") {
        Die("unknown layout " + layout);
    }
}

// Dies on a layout that is not known or that would add devices a second
// time, before anything is written.
void CheckLayouts(const std::vector<std::string>& layouts)
{
    static const char* const kNames[] = {"standard", "multi", "twins", "absent", "blank", "none"};
    std::vector<std::string> seen;
    for (const std::string& l : layouts) {
        std::string kind = l;
        // Every many:N counts as one kind, so "many:2 many:3" is refused, while "none" may appear
        // any number of times.
        if (l.compare(0, 5, "many:") == 0) {
            ManyCount(l.substr(5));
            kind = "many:N";
        } else if (std::find(std::begin(kNames), std::end(kNames), l) == std::end(kNames)) {
            Die("unknown layout " + l);
        }
        if (kind != "none" && std::find(seen.begin(), seen.end(), kind) != seen.end())
            Die("layout " + l + " would add its devices a second time");
        seen.push_back(kind);
    }
}

int MakeStore(int argc, char** argv)
{
    Fixture f;
    f.dir = argv[1];
    std::vector<std::string> layouts;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // A --rsa-bits with no value after it falls through to the layouts, where CheckLayouts
        // rejects it as unknown. When no layout is given, standard is used.
        if (a == "--rsa-bits" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and 0 is then refused.
            f.rsaBits = static_cast<unsigned>(atoi(argv[++i]));
            if (f.rsaBits != 1024 && f.rsaBits != 2048)
                Die("--rsa-bits takes 1024 or 2048");
        } else {
            layouts.push_back(a);
        }
    }
    if (layouts.empty())
        layouts.push_back("standard");
    // The whole command line is checked first: a mistyped one leaves no
    // folder behind.
    CheckLayouts(layouts);
    std::error_code ec;
    std::filesystem::create_directories(f.dir, ec);
    if (ec)
        Die("cannot make " + f.dir);
    struct stat st;
    // Refuses to overwrite a folder that already holds a store.
    if (stat((f.dir + "/token.json").c_str(), &st) == 0)
        Die(f.dir + " already holds a store");
    MakeDir(f.dir + "/ca");
    MakeDir(f.dir + "/certs");
    // The CAs come first because every container's certificates are issued by them.
    MakeCas(f);
    for (const std::string& l : layouts)
        AddLayout(f, l);
    if (!WriteStore(f.dir, f.store))
        Die("cannot write the store");
    return 0;
}

// issue STORE REQUEST OUT [--enc] [--days N]: a certificate for a PKCS#10
// request (PEM or DER) from the store's CA of the request key's kind, its
// subject taken from the request; DER into OUT.
int IssueFromRequest(int argc, char** argv)
{
    if (argc < 5)
        Die("issue STORE REQUEST OUT [--enc] [--days N]");
    std::string dir = argv[2];
    bool enc = false;
    long days = 3650;
    // Options start after the three positional arguments.
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--enc") == 0)
            enc = true;
        else if (strcmp(argv[i], "--days") == 0 && i + 1 < argc)
            days = atol(argv[++i]);
        else
            Die(std::string("unknown option ") + argv[i]);
    }
    // PEM is tried first. On failure the file is rewound to its start and read again as DER.
    BIO* in = BIO_new_file(argv[3], "rb");
    X509_REQ* req = in != nullptr ? PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
    if (req == nullptr && in != nullptr) {
        ERR_clear_error();
        BIO_reset(in);
        req = d2i_X509_REQ_bio(in, nullptr);
    }
    BIO_free(in);
    if (req == nullptr)
        Die(std::string("cannot read the request ") + argv[3]);
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    if (key == nullptr)
        Die("the request carries no key it can read");
    bool sm2 = EVP_PKEY_is_a(key, "SM2") == 1;
    // The request is marked with the default SM2 distinguishing id, the same one SignCert uses, so
    // X509_REQ_verify checks with that id. set0 hands ownership of id to the request.
    if (sm2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultSm2Id.data()),
                              static_cast<int>(kDefaultSm2Id.size()));
        X509_REQ_set0_distinguishing_id(req, id);
    }
    if (X509_REQ_verify(req, key) != 1)
        Die("the request's signature does not verify");
    Fixture f;
    f.dir = dir;
    Ca ca;
    ca.sm2 = sm2;
    std::string base = dir + "/ca/" + (sm2 ? "sm2-ca" : "rsa-ca");
    FILE* fp = fopen((base + ".pem").c_str(), "rb");
    ca.cert.reset(fp != nullptr ? PEM_read_X509(fp, nullptr, nullptr, nullptr) : nullptr);
    if (fp != nullptr)
        fclose(fp);
    fp = fopen((base + ".key").c_str(), "rb");
    ca.key.reset(fp != nullptr ? PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr) : nullptr);
    if (fp != nullptr)
        fclose(fp);
    if (!ca.cert || !ca.key)
        Die("cannot read the CA of " + dir);
    std::string rnd;
    RandomBytes(3, rnd);
    // The serial is 0x100000 plus 24 random bits, giving 0x100000 to 0x10FFFFF. That sits above
    // the serials a store of up to 9999 containers takes from 0x0A01.
    f.serial = 0x100000 + ((static_cast<unsigned char>(rnd[0]) << 16) |
                           (static_cast<unsigned char>(rnd[1]) << 8) | static_cast<unsigned char>(rnd[2]));
    // The subject comes unchanged from the request, and --enc picks encryption extensions instead
    // of signing ones.
    Cert cert = Issue(f, key, X509_REQ_get_subject_name(req), &ca, sm2, enc ? Use::Enc : Use::Sign, days);
    X509_REQ_free(req);
    std::string der = Der(cert.get());
    WriteFile(argv[4], [&](FILE* out) { return fwrite(der.data(), 1, der.size(), out) == der.size(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // "issue" as the first argument selects issuing. No arguments, or a first argument starting
    // with '-', prints the usage and exits with 2. Anything else is taken as the store folder.
    if (argc >= 2 && strcmp(argv[1], "issue") == 0)
        return IssueFromRequest(argc, argv);
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: skftoken-fixture STORE [--rsa-bits N] LAYOUT...\n"
                        "       skftoken-fixture issue STORE REQUEST OUT [--enc] [--days N]\n"
                        "layouts: standard multi twins absent blank none many:N\n");
        return 2;
    }
    return MakeStore(argc, argv);
}
