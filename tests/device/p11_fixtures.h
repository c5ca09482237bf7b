/*
 * Gives each test a token of its own and the OpenSSL material to judge the PKCS#11 layer by.
 * SoftHsm writes a SoftHSM2 configuration into its TempDir and points SOFTHSM2_CONF at it. It then
 * loads and initialises the module through p11::Pkcs11Dll and initialises a token, leaving the
 * setup session for creating objects. Sm2Token instead gathers object and state lines, points
 * P11SM2_CONF at its file, and loads the module only in Start, after writing that file. Both hand
 * out an owned first Slot, which Listing turns into a session and its certificates.
 */
#pragma once

// Test tokens for the PKCS#11 layer: a SoftHSM2 token of its own per test
// (its configuration and token folder in a fresh temporary directory) and
// the SM2 test module configured by the test, plus the OpenSSL keys,
// certificates and checks the tests compare the layer against.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Pkcs11.h"
#include "test_devices.h"

namespace p11test {

namespace p11 = velmora::crypto::pkcs11;

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
// kSoPin initialises the token and logs in as SO; kUserPin is then set as the user PIN through
// C_InitPIN.
constexpr const char* kUserPin = "4321";
constexpr const char* kSoPin = "87654321";

inline std::string Sm2ModulePath()
{
    // Start loads the SM2 module from here, the file name appended to TestDeviceDir()'s result.
    return TestDeviceDir() + "/libp11sm2.so";
}

// ---- OpenSSL objects ----

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// A null key still gives a Pkey that tests false, so callers can check a failed generation with
// !key.
inline Pkey Adopt(EVP_PKEY* k)
{
    return Pkey(k, PkeyFree());
}

// RSA keys are slow to make: a few per process, reused by index.
inline Pkey RsaKey(int index, unsigned bits = 2048)
{
    // Keyed by (index, bits), so RsaKey(0) and RsaKey(0, 1024) are different keys while repeated
    // RsaKey(1) calls share one object; a failed generation leaves a null entry that the next call
    // retries.
    static std::map<std::pair<int, unsigned>, Pkey> keys;
    Pkey& k = keys[{index, bits}];
    if (!k)
        k = Adopt(EVP_RSA_gen(bits));
    return k;
}

inline Pkey Sm2Key()
{
    // A new key per call, typed SM2 rather than generic EC, which MakeCert tests with
    // EVP_PKEY_is_a to pick SM3; Sm2ExplicitKey is made as EC instead.
    return Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// An SM2 curve key written with explicit curve parameters.
inline Pkey Sm2ExplicitKey()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // Writable local arrays because OSSL_PARAM_construct_utf8_string takes a non-const char*; size
    // 0 makes it use the string's length.
    char group[] = "SM2";
    char encoding[] = "explicit";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_end(),
    };
    // Any failed step leaves key null and the caller gets an empty Pkey; ctx is freed on every
    // path.
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_params(ctx, params) <= 0 ||
        EVP_PKEY_generate(ctx, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return Adopt(key);
}

inline std::string Bytes(const unsigned char* p, int len)
{
    // A negative len, which the i2d_* calls return on failure, gives an empty string just as zero
    // does.
    return len > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len)) : std::string();
}

// Minimal big-endian bytes of the named parameter, e.g. an exponent of 65537 gives 01 00 01; a
// missing parameter gives an empty string, which Attrs passes as a null, zero-length value.
inline std::string Bn(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return std::string();
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&out[0]));
    BN_free(bn);
    return out;
}

inline std::string PubkeyDer(EVP_PKEY* key)
{
    unsigned char* buf = nullptr;
    // On failure len is negative, so the result is empty.
    int len = i2d_PUBKEY(key, &buf);
    std::string out = Bytes(buf, len);
    OPENSSL_free(buf);
    return out;
}

inline std::string CertDer(X509* x)
{
    unsigned char* buf = nullptr;
    int len = i2d_X509(x, &buf);
    std::string out = Bytes(buf, len);
    OPENSSL_free(buf);
    return out;
}

inline std::string NameDer(X509_NAME* name)
{
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(name, &buf);
    std::string out = Bytes(buf, len);
    OPENSSL_free(buf);
    return out;
}

// A certificate for subjectKey named CN=cn, signed by signer (self-signed
// when signer is null) with SHA-256, or SM3 for an SM2 signer.
inline std::string MakeCert(const std::string& cn, EVP_PKEY* subjectKey, EVP_PKEY* signer = nullptr,
                            long serial = 1)
{
    if (signer == nullptr)
        signer = subjectKey;
    X509* x = X509_new();
    // Version value 2 means an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, subjectKey);
    const EVP_MD* md = EVP_PKEY_is_a(signer, "SM2") ? EVP_sm3() : EVP_sha256();
    X509_sign(x, signer, md);
    std::string der = CertDer(x);
    X509_free(x);
    return der;
}

// Null for bytes that do not parse; the caller owns the X509 and frees it with X509_free.
inline X509* ParseCert(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

inline std::string SubjectOf(const std::string& certDer)
{
    X509* x = ParseCert(certDer);
    // Empty when certDer is not a certificate; ImportCert stores this as CKA_SUBJECT.
    std::string out = x != nullptr ? NameDer(X509_get_subject_name(x)) : std::string();
    X509_free(x);
    return out;
}

// RSA PKCS #1 v1.5 signature check with the certificate's key.
inline bool VerifyRsa(const std::string& certDer, const EVP_MD* md, const std::string& data, const std::string& sig)
{
    X509* x = ParseCert(certDer);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // False when the certificate does not parse, the && chain stopping before the key is used; ctx
    // and x are freed on every path.
    bool ok = x != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(x)) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(x);
    return ok;
}

// SM2 check of a 64-byte r || s with SM3 and the identity 1234567812345678,
// by OpenSSL's own SM2, against the certificate's key.
inline bool VerifySm2(const std::string& certDer, const std::string& data, const std::string& rs)
{
    // The raw signature is r then s, 32 big-endian bytes each; OpenSSL verifies the DER SEQUENCE
    // form, so the two halves are rebuilt as an ECDSA_SIG and re-encoded.
    if (rs.size() != 64)
        return false;
    X509* x = ParseCert(certDer);
    EVP_PKEY* key = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 takes ownership of both BIGNUMs, so they are freed with sig.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // The identifier enters SM2's Z value, so a signature made with another identifier fails here
    // even with the right key.
    bool ok = pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) > 0;
    if (ok) {
        // The context carrying the identifier is attached before DigestVerifyInit so init uses it;
        // md does not own it, hence the separate EVP_PKEY_CTX_free.
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    X509_free(x);
    return ok;
}

// ---- files ----

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why
        // the template is copied into a writable, null-terminated buffer; on failure path_ stays
        // empty and the destructor removes nothing.
        std::string tmpl = (std::filesystem::temp_directory_path() / "lockfern-p11-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data()) != nullptr ? buf.data() : "";
    }
    ~TempDir()
    {
        // The error_code overload keeps remove_all from throwing in a destructor; errors are
        // ignored.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so only one object removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    // Creates or truncates; open or write failures are silent and show up later as a missing or
    // short file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WritePem(const std::string& path, EVP_PKEY* key)
{
    BIO* bio = BIO_new_file(path.c_str(), "w");
    // Unencrypted PEM private key, the file the SM2 module's key lines name.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
}

// ---- attribute templates for the tests' own calls ----

struct Attrs {
    // values[i] holds the bytes of list[i]; pointers are set only in data() because push_back on
    // values can move the strings and leave earlier pointers dangling.
    std::vector<std::string> values;
    std::vector<CK_ATTRIBUTE> list;

    Attrs& Add(CK_ATTRIBUTE_TYPE type, const std::string& v)
    {
        values.push_back(v);
        list.push_back({type, nullptr, 0});
        return *this;
    }
    Attrs& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
    {
        // Stored in native byte order and width, e.g. 8 bytes for a 64-bit unsigned long.
        return Add(type, std::string(reinterpret_cast<const char*>(&v), sizeof v));
    }
    Attrs& Bool(CK_ATTRIBUTE_TYPE type, bool v) { return Add(type, std::string(1, v ? CK_TRUE : CK_FALSE)); }

    // Call after the last Add and before each use: every entry is re-pointed at its string, and an
    // empty value becomes a null pointer with length 0.
    CK_ATTRIBUTE* data()
    {
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].pValue = values[i].empty() ? nullptr : &values[i][0];
            list[i].ulValueLen = values[i].size();
        }
        return list.data();
    }
    CK_ULONG size() const { return static_cast<CK_ULONG>(list.size()); }
};

// One attribute read by the test itself.
inline std::string ReadAttr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                            CK_RV* rvOut = nullptr)
{
    // The first call, with a null pValue, asks only for the length; the second reads into a buffer
    // of that size. Any failure returns empty with the code in *rvOut, so only rvOut tells a
    // failure from an empty value.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
    std::string v;
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        v.resize(a.ulValueLen);
        a.pValue = v.empty() ? nullptr : &v[0];
        rv = f->C_GetAttributeValue(s, o, &a, 1);
    }
    if (rvOut != nullptr)
        *rvOut = rv;
    return rv == CKR_OK ? v : std::string();
}

// Every object of a class, in the module's order.
inline std::vector<CK_OBJECT_HANDLE> FindAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS klass)
{
    Attrs t;
    t.Ulong(CKA_CLASS, klass);
    std::vector<CK_OBJECT_HANDLE> out;
    // An Init failure returns an empty list, the same as a class with no objects.
    if (f->C_FindObjectsInit(s, t.data(), t.size()) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    // One handle per call until none is returned; Final then ends the search so the session can
    // start another.
    while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1)
        out.push_back(h);
    f->C_FindObjectsFinal(s);
    return out;
}

inline void DeleteAll(std::vector<p11::Cert*>& v)
{
    // The layer hands out raw pointers; each is deleted once and the vector left empty, so a
    // second call does nothing.
    for (p11::Cert* c : v)
        delete c;
    v.clear();
}

inline void DeleteAll(std::vector<p11::Slot*>& v)
{
    for (p11::Slot* s : v)
        delete s;
    v.clear();
}

// ---- SoftHSM2 ----

// A SoftHSM2 token of this test's own, initialised through the module, with
// the layer's module object already loaded and initialised. The test sets
// the token up through `f` and `setup`, a read/write session that is not
// logged in (login state is shared by every session of the process).
class SoftHsm {
public:
    SoftHsm()
    {
        // The configuration must exist and SOFTHSM2_CONF name it before Initialize; dir is
        // declared first, so it already exists here.
        WriteFile(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.path() +
                                                 "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        ok = dll.Load(kSoftHsmModule) && dll.Initialize() == CKR_OK;
        // f is fetched even when loading failed and InitToken runs only when ok is true, so tests
        // check ok before using f.
        f = dll.GetFunctionList();
        ok = ok && InitToken();
    }
    ~SoftHsm()
    {
        // setup is closed while the module is still initialised; dir is destroyed after dll, so
        // the token folder goes only once the module is finalised.
        if (setup != 0)
            f->C_CloseSession(setup);
        dll.Finalize();
        unsetenv("SOFTHSM2_CONF");
    }
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    // An RSA key pair as token objects with CKA_PRIVATE false, usable
    // without a login. Returns {public, private}.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> ImportRsa(EVP_PKEY* key, const std::string& id)
    {
        // Public half first, sharing id with the private one. CKA_SENSITIVE keeps the private
        // values from being read back, and a failed create still returns handle 0 after EXPECT_EQ
        // records it.
        CK_OBJECT_HANDLE pub = CreatePublicRsa(key, id);
        Attrs priv;
        priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_SENSITIVE, true)
            .Bool(CKA_SIGN, true)
            .Bool(CKA_DECRYPT, true)
            .Add(CKA_ID, id)
            .Add(CKA_MODULUS, Bn(key, OSSL_PKEY_PARAM_RSA_N))
            .Add(CKA_PUBLIC_EXPONENT, Bn(key, OSSL_PKEY_PARAM_RSA_E))
            .Add(CKA_PRIVATE_EXPONENT, Bn(key, OSSL_PKEY_PARAM_RSA_D))
            .Add(CKA_PRIME_1, Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1))
            .Add(CKA_PRIME_2, Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2))
            .Add(CKA_EXPONENT_1, Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1))
            .Add(CKA_EXPONENT_2, Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2))
            .Add(CKA_COEFFICIENT, Bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(setup, priv.data(), priv.size(), &h));
        return {pub, h};
    }

    CK_OBJECT_HANDLE CreatePublicRsa(EVP_PKEY* key, const std::string& id)
    {
        Attrs pub;
        // CKA_SUBJECT here is plain text, not a DER name, e.g. id "k1" gives "subject of k1".
        pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .Ulong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_VERIFY, true)
            .Bool(CKA_ENCRYPT, true)
            .Add(CKA_ID, id)
            .Add(CKA_SUBJECT, "subject of " + id)
            .Add(CKA_MODULUS, Bn(key, OSSL_PKEY_PARAM_RSA_N))
            .Add(CKA_PUBLIC_EXPONENT, Bn(key, OSSL_PKEY_PARAM_RSA_E));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(setup, pub.data(), pub.size(), &h));
        return h;
    }

    CK_OBJECT_HANDLE ImportCert(const std::string& der, const std::string& id, const std::string& label = "cert")
    {
        Attrs c;
        // A value that does not parse gets an empty subject, passed as a zero-length attribute.
        c.Ulong(CKA_CLASS, CKO_CERTIFICATE)
            .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Add(CKA_ID, id)
            .Add(CKA_LABEL, label)
            .Add(CKA_SUBJECT, SubjectOf(der))
            .Add(CKA_VALUE, der);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(setup, c.data(), c.size(), &h));
        return h;
    }

    // The layer's view: the first slot with a token and a session on it.
    p11::Slot* FirstSlot()
    {
        // Keeps the first slot and deletes the rest; the caller owns the result, as Listing does
        // with unique_ptr, and gets null when the list fails or is empty.
        std::vector<p11::Slot*> slots;
        if (dll.GetSlotList(slots) != CKR_OK || slots.empty())
            return nullptr;
        p11::Slot* first = slots[0];
        slots.erase(slots.begin());
        DeleteAll(slots);
        return first;
    }

    TempDir dir;
    p11::Pkcs11Dll dll;
    CK_FUNCTION_LIST* f = nullptr;
    // Set by InitToken to the initialised token's slot; setup is the session opened on it.
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE setup = 0;
    bool ok = false;

private:
    bool InitToken()
    {
        CK_ULONG n = 0;
        // Each slot list is read twice, first for the count, then for the ids.
        if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n == 0)
            return false;
        std::vector<CK_SLOT_ID> ids(n);
        if (f->C_GetSlotList(CK_FALSE, ids.data(), &n) != CKR_OK)
            return false;
        // 32 bytes padded with spaces and not null-terminated, the form C_InitToken takes; 13 is
        // the length of the text.
        unsigned char label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "lockfern test", 13);
        std::string so = kSoPin;
        std::string user = kUserPin;
        if (f->C_InitToken(ids[0], reinterpret_cast<CK_UTF8CHAR*>(&so[0]), so.size(), label) != CKR_OK)
            return false;
        // The initialised token moves to a slot id of its own.
        n = 0;
        f->C_GetSlotList(CK_TRUE, nullptr, &n);
        ids.assign(n, 0);
        if (f->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK)
            return false;
        slot = 0;
        // The first present token reporting CKF_TOKEN_INITIALIZED becomes slot; if none does, slot
        // stays 0.
        for (CK_SLOT_ID id : ids) {
            CK_TOKEN_INFO info;
            if (f->C_GetTokenInfo(id, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
                slot = id;
                break;
            }
        }
        CK_SESSION_HANDLE s = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return false;
        // SO login, user PIN, then logout, leaving setup read/write and logged out; setup is kept
        // even when a step fails, so the destructor still closes it.
        bool done = f->C_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(&so[0]), so.size()) == CKR_OK &&
                    f->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR*>(&user[0]), user.size()) == CKR_OK &&
                    f->C_Logout(s) == CKR_OK;
        setup = s;
        return done;
    }
};

// ---- the SM2 test module ----

// A configuration of the SM2 test module in this test's own directory. The
// object lines are read when the module is initialised; the state lines
// (slots, token, faults) whenever the file changes, so Write() takes effect
// at the module's next call.
class Sm2Token {
public:
    // Only names the file; nothing exists on disk or is loaded until Write or Start.
    Sm2Token() { setenv("P11SM2_CONF", dir.file("p11sm2.conf").c_str(), 1); }
    ~Sm2Token()
    {
        // Only the configuration file is removed here; the key and certificate files go with dir's
        // own destructor afterwards.
        dll.Finalize();
        std::error_code ec;
        std::filesystem::remove(dir.file("p11sm2.conf"), ec);
        unsetenv("P11SM2_CONF");
    }
    Sm2Token(const Sm2Token&) = delete;
    Sm2Token& operator=(const Sm2Token&) = delete;

    // A certificate object; value holds any bytes.
    void AddCert(const std::string& value, const std::string& idHex = "", const std::string& extra = "")
    {
        // Files are named by position in objects, e.g. the third object added writes cert2.der or
        // key2.pem, so names never clash within one token.
        std::string path = dir.file("cert" + std::to_string(objects.size()) + ".der");
        WriteFile(path, value);
        // Format is kind, path, an optional " id=" hex, a space, then extra, e.g. "cert P id=01 "
        // when extra is empty.
        objects.push_back("cert " + path + Id(idHex) + " " + extra);
    }
    void AddPrivate(EVP_PKEY* key, const std::string& idHex = "", const std::string& extra = "")
    {
        // Pem runs before push_back, so the key file takes the index this line will have.
        objects.push_back("private " + Pem(key) + Id(idHex) + " " + extra);
    }
    void AddPublic(EVP_PKEY* key, const std::string& idHex = "", const std::string& extra = "")
    {
        // The public object's file is a private-key PEM too, the only form Pem writes.
        objects.push_back("public " + Pem(key) + Id(idHex) + " " + extra);
    }
    // A state or fault line ("token none", "fail C_Sign 0x30", ...).
    void Set(const std::string& line) { state.push_back(line); }
    // Drops only the state lines; objects stay, and nothing changes on disk until Write.
    void Clear() { state.clear(); }

    void Write() const
    {
        // Rewrites the whole file, objects first then state, so cleared state lines vanish from
        // the file on the next Write.
        std::string text;
        for (const std::string& l : objects)
            text += l + "\n";
        for (const std::string& l : state)
            text += l + "\n";
        WriteFile(dir.file("p11sm2.conf"), text);
    }

    // Writes the configuration, then loads and initialises the module.
    bool Start()
    {
        // Written first because the module reads its object lines when initialised.
        Write();
        return dll.Load(Sm2ModulePath()) && dll.Initialize() == CKR_OK;
    }

    p11::Slot* FirstSlot()
    {
        std::vector<p11::Slot*> slots;
        if (dll.GetSlotList(slots) != CKR_OK || slots.empty())
            return nullptr;
        p11::Slot* first = slots[0];
        slots.erase(slots.begin());
        DeleteAll(slots);
        return first;
    }

    TempDir dir;
    p11::Pkcs11Dll dll;

private:
    static std::string Id(const std::string& hex) { return hex.empty() ? "" : " id=" + hex; }
    std::string Pem(EVP_PKEY* key)
    {
        std::string path = dir.file("key" + std::to_string(objects.size()) + ".pem");
        WritePem(path, key);
        return path;
    }

    std::vector<std::string> objects;
    std::vector<std::string> state;
};

// A session and the certificates of a token, released with the test.
struct Listing {
    std::unique_ptr<p11::Slot> slot;
    std::unique_ptr<p11::Session> session;
    std::vector<p11::Cert*> certs;
    // Stays CKR_GENERAL_ERROR when no slot is found; otherwise holds OpenSession's result or, if
    // that succeeded, GetAllCert's.
    CK_RV rv = CKR_GENERAL_ERROR;

    // Only certs are deleted by hand; the unique_ptrs then release session before slot, in reverse
    // declaration order.
    ~Listing() { DeleteAll(certs); }

    template <typename Token>
    explicit Listing(Token& t)
    {
        slot.reset(t.FirstSlot());
        if (!slot)
            return;
        p11::Session* s = nullptr;
        rv = slot->OpenSession(&s);
        // session takes s even when OpenSession failed, so a returned object is still released.
        session.reset(s);
        if (rv == CKR_OK)
            rv = session->GetAllCert(certs);
    }
};

}  // namespace p11test
