// SMProvider: construction over an SKF library or a PKCS#11 module, the
// device object's re-initialisation, destruction, and the generations that
// tell a lent certificate's loan from an ended one.

#include "SMProvider.h"

#include <cstdio>
#include <exception>

#include "Pkcs11.h"
#include "SKFProvider.h"
#include "SMCertificate.h"
#include "TraceText.h"
#include "TrustedLibrary.h"

namespace {

// Generations of every provider of the process come from one counter.
unsigned long long NextGeneration()
{
    static unsigned long long next = 0;
    return ++next;
}

// Loads and initialises the module into module and keeps its first slot
// with a token in slot. Whatever it set is the provider's to release.
void OpenModule(const std::string& path, velmora::crypto::pkcs11::Pkcs11Dll*& module,
                velmora::crypto::pkcs11::Slot*& slot)
{
    module = new velmora::crypto::pkcs11::Pkcs11Dll();
    if (!module->Load(path))
        return;
    const CK_RV init = module->Initialize();
    if (init != CKR_OK) {
        printf("PKCS#11 module %s: C_Initialize failed: 0x%lX\n", TraceText(path).c_str(),
               static_cast<unsigned long>(init));
        return;
    }
    std::vector<velmora::crypto::pkcs11::Slot*> slots;
    const CK_RV listed = module->GetSlotList(slots);
    if (listed == CKR_OK && !slots.empty()) {
        slot = slots.front();
        slots.erase(slots.begin());
    } else {
        printf("PKCS#11 module %s: no slot with a token (0x%lX)\n", TraceText(path).c_str(),
               static_cast<unsigned long>(listed));
    }
    for (velmora::crypto::pkcs11::Slot* s : slots)
        delete s;
}

}  // namespace

std::string SMProvider::libraryPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    char path[1024];
    snprintf(path, sizeof path, "%s%s", kVendorLibraryDir, name.c_str());
    return path;
}

SMProvider::SMProvider(std::string& name, int type)
    : m_name(libraryPath(name)), m_itype(type), m_generation(NextGeneration())
{
    if (type == 3) {
        printf("22222 m_name == %s\n", TraceText(m_name).c_str());
        m_skf = new CSKFProvider(m_name);
        if (m_skf->Init("", "", "", "") == 0)
            m_valid = true;
        else
            puts("########### else");
    } else if (type == 4) {
        // Nothing escapes from here: a provider that does not come up is
        // destroyed by its registry, and with it the module it initialised.
        try {
            OpenModule(m_name, m_pkcs11, m_slot);
        } catch (const std::exception& e) {
            printf("pkcs11 provider not set up: %s\n", e.what());
        }
        m_valid = m_slot != nullptr;
    } else {
        printf("provider type %d: not an SKF (3) or PKCS#11 (4) library\n", type);
    }
}

SMProvider::~SMProvider()
{
    releaseCerts();
    delete m_session;
    m_session = nullptr;
    delete m_slot;
    m_slot = nullptr;
    if (m_pkcs11 != nullptr) {
        // A module that did not load has no entry points to call.
        if (m_pkcs11->GetFunctionList() != nullptr)
            m_pkcs11->Finalize();
        delete m_pkcs11;
        m_pkcs11 = nullptr;
    }
    delete m_skf;
    m_skf = nullptr;
    m_valid = false;
}

bool SMProvider::isValid()
{
    return m_valid;
}

std::string SMProvider::name() const
{
    return m_name;
}

int SMProvider::reset()
{
    if (m_itype == 3 && m_skf != nullptr) {
        puts("1111 111 containerName");
        m_skf->UnInit();
        puts("222 222 containerName");
        int code = static_cast<int>(m_skf->Init("", "", "", ""));
        printf("reset skf m_int_init = %d\n", code);
        printf("reset skf m_int_init = %d\n", code);
        return code;
    }
    if (m_itype == 4)
        puts("reset p11");
    return 0;
}

void SMProvider::releaseCerts()
{
    for (SMCertificate* cert : m_certvec)
        delete cert;
    m_certvec.clear();
    m_certlist.clear();
    m_listed.clear();
    for (velmora::crypto::pkcs11::Cert* cert : m_tokenCerts)
        delete cert;
    m_tokenCerts.clear();
    m_generation = NextGeneration();
}

unsigned long long SMProvider::generation() const
{
    return m_generation;
}

SMCertificate* SMProvider::lent(const SMCertificate* cert, unsigned long long generation) const
{
    if (cert == nullptr || generation != m_generation)
        return nullptr;
    for (SMCertificate* mine : m_certvec)
        if (mine == cert)
            return mine;
    return nullptr;
}
