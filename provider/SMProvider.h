#pragma once

// Providers: one loaded vendor library seen as a source of certificates, an
// SKF library (type 3) or a PKCS#11 module (type 4). A provider enumerates
// the certificates on its token that match a query, keeps them as
// SMCertificate objects indexed by certificate id, lends one out, and offers
// certificate requests, import and the other per-provider operations. The
// registry creates each provider once per library file, and a provider
// drives that file for its whole life: every client that registered the
// file shares it, so none of them may make it drive another.
//
// Result codes: 0 success; -2 input missing or invalid, or nothing done; -1
// operation not offered for the provider's kind; other values are SKF codes
// or PKCS#11 CK_RV values passed up unchanged.
//
// Lending certificates out. selectCert hands out a pointer to one of the
// provider's own certificate objects. Every enumeration, from whichever
// client, destroys them all and makes new ones, so a loan ends there (and at
// the provider's destruction). A borrower keeps, with the pointer, the
// provider and the generation() that stood when it borrowed, and before
// each use asks lent(pointer, generation): the certificate while the loan
// holds, null once it has ended. Generations are never reused, by this
// provider or any other, so a new certificate that happens to sit at the
// old address is never taken for the one that was lent.
//
// Certificate ids index the provider's latest enumeration, which any client
// may rebuild. A client that wants the certificate its own listing showed
// under an id keeps that listing's ListedCert records (listed()) and asks
// selectShown, which finds the same certificate in the current enumeration
// or answers -2; it never lends out another.
//
// The registry destroys a registered provider only through clearProvider,
// clearProviders or pureInstance. Before it destroys one it calls every
// release listener with it, so that whoever holds the provider (the command
// libraries: their provider tables, their selections) lets it go first, and
// every loan ends there.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "CertInfo.h"

class CSKFProvider;
class SMCertificate;
namespace velmora {
namespace crypto {
namespace pkcs11 {
class Pkcs11Dll;
class Slot;
class Session;
class Cert;
}  // namespace pkcs11
}  // namespace crypto

namespace crypt {
// Rides along inside every provider; nothing reads or writes it.
class MsgCryptClient {
public:
    MsgCryptClient();
    ~MsgCryptClient();

private:
    std::string m_a;
    std::string m_b;
    std::string m_c;
    [[maybe_unused]] int m_n = 0;
};
}  // namespace crypt
}  // namespace velmora

// One certificate as an enumeration listed it: for an SKF certificate its
// device, application and container names and its DER; for a token
// certificate its DER and CKA_ID. Two records are equal when every part is.
struct ListedCert {
    std::string dev;
    std::string app;
    std::string container;
    std::string der;
    std::string id;

    bool operator==(const ListedCert& other) const;
};

class SMProvider {
public:
    SMProvider(std::string& name, int type);
    ~SMProvider();
    SMProvider(const SMProvider&) = delete;
    SMProvider& operator=(const SMProvider&) = delete;

    // The file a library name stands for: a name without '/' lives in the
    // service's library directory, any other is taken as it is.
    static std::string libraryPath(const std::string& name);

    bool isValid();
    std::string name() const;
    int reset();
    // 0 only with a request in out (PEM for SKF, DER for PKCS#11).
    int genCSR(csr_t& csr, std::string& out);
    int importCert(std::string& data, int format);
    // 0 only with the certificate's Base64 text in out.
    int exportCert(int certid, std::string& out, std::string pin);
    int deleteCert(int certid);
    int enumerateCerts(_CERTIFICATE_INFO_& query, std::list<std::string>& names);
    int getKeyCount(std::vector<std::string>& devices);
    int selectCert(int type, int certid, SMCertificate** out);
    // Lends out the certificate that an earlier listing, shown, held under
    // certid (the index rule of selectCert applied to shown), when it is in
    // the current enumeration: 0; otherwise -2 and out untouched.
    int selectShown(int type, int certid, const std::vector<ListedCert>& shown,
                    SMCertificate** out);
    // What the current enumeration listed, in step with m_certvec.
    const std::vector<ListedCert>& listed() const;
    // The id in the current enumeration of the certificate that an earlier
    // listing, shown, held under certid; -1 when there is none.
    int currentId(int certid, const std::vector<ListedCert>& shown) const;
    int verifypin(const char* pin);

    // The enumeration the current certificates belong to.
    unsigned long long generation() const;
    // cert, when it is one of this provider's certificates of that
    // generation; null when the loan has ended.
    SMCertificate* lent(const SMCertificate* cert, unsigned long long generation) const;

    // Fields, in order.
    velmora::crypto::pkcs11::Pkcs11Dll* m_pkcs11 = nullptr;  // owned
    velmora::crypto::pkcs11::Slot* m_slot = nullptr;
    velmora::crypto::pkcs11::Session* m_session = nullptr;
    velmora::crypt::MsgCryptClient m_msgclient;
    std::string m_name;
    int m_itype;
    std::vector<SMCertificate*> m_certvec;  // owned; the index is the certificate id
    std::list<std::string> m_certlist;      // display names, in step with m_certvec
    bool m_valid = false;
    CSKFProvider* m_skf = nullptr;          // owned

    // What each entry of m_certvec is, in step with it.
    std::vector<ListedCert> m_listed;
    // Token certificate objects behind the entries of m_certvec; owned.
    std::vector<velmora::crypto::pkcs11::Cert*> m_tokenCerts;
    unsigned long long m_generation;
    // Where the last SKF certificate request made its key (device,
    // application, container) and the key itself (the subjectPublicKey
    // bits): a certificate issued for that key, and an enveloped key pair,
    // go into that container whatever the provider opened since.
    std::string m_csrDev;
    std::string m_csrApp;
    std::string m_csrContainer;
    std::string m_csrKey;

private:
    void releaseCerts();
    // The entry of a listing of size entries that certid lends out, or -1.
    int lendIndex(int certid, size_t size) const;
    int enumerateSKF(_CERTIFICATE_INFO_& query, std::list<std::string>& names);
    int enumerateToken(_CERTIFICATE_INFO_& query, std::list<std::string>& names);
    unsigned long openSession();
    int importSKF(std::string& data);
};

// Told of a provider that the registry is about to destroy.
using ProviderReleaseListener = void (*)(SMProvider* provider);

class SMProviderManager {
public:
    static SMProviderManager* shareInstance();
    // Destroys every registered provider (as clearProviders does), then the
    // registry itself.
    static void pureInstance();
    // Adds a listener that hears of every provider before the registry
    // destroys it; a listener added twice is called once. Listeners outlive
    // the registry instance.
    static void addReleaseListener(ProviderReleaseListener listener);

    // 0 a new provider, 6 the provider of that library file already
    // registered (whatever type or spelling of the name), 2 the library
    // cannot be set up, or the registry already holds kMaxProviders.
    int obtainProvider(std::string& name, int type, SMProvider** out);
    // Both tell the release listeners of each provider before destroying it.
    int clearProvider(std::string& name);
    int clearProviders();

    // The most libraries the registry keeps; a desktop has a few.
    static constexpr size_t kMaxProviders = 32;

    // The registry's key of a name: the library file it reaches (device and
    // inode), so every spelling of one file finds the same entry. False
    // when the name reaches no file the service would load.
    static bool libraryKey(const std::string& name, std::string& key);

    // Providers by the key of their library file.
    std::map<std::string, SMProvider*> m_providers;
    static SMProviderManager* s_instance;

private:
    SMProviderManager();
    ~SMProviderManager();
    // Tells the listeners of provider, then destroys it.
    static void destroy(SMProvider* provider);
};

// The text between delimiters, in order; empty pieces stay.
void split(std::string s, std::string delims, std::vector<std::string>& out);
void split(std::string& s, std::string& delims, std::list<std::string>& out);
