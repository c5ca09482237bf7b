// Containers: listing, creating, opening, deleting; certificates, public
// keys and key generation.
#include "token.h"

#include <cstring>

using namespace skftoken;

namespace {

// The limit on a created container's name. Opening and deleting read names of up to 4096
// characters for the scope, and an open is refused only when the lookup fails.
const size_t kMaxContainerName = 64;
// A certificate above this many bytes is refused with SAR_INDATALENERR before anything is stored.
const size_t kMaxCertificate = 65536;

// Changes the store record of an open container under the store lock.
ULONG UpdateContainer(ConObj* obj, const std::function<ULONG(Container&, bool&)>& fn)
{
    return UpdateStore([&](Store& s, bool& dirty) -> ULONG {
        // The record is found again by its device, application and container names inside the
        // update, so a container deleted after the handle was opened yields SAR_INVALIDHANDLEERR
        // and nothing is written.
        Container* c = s.Find(obj->dev, obj->app, obj->con);
        if (c == nullptr)
            return SAR_INVALIDHANDLEERR;
        return fn(*c, dirty);
    });
}

bool LoginMissing(ConObj* obj)
{
    // When login is not required, keys are generated without any PIN.
    if (!LoginRequired())
        return false;
    // The container's parent handle is looked up as an application. If that handle has been
    // closed, the lookup fails and login counts as missing, so closing the application blocks key
    // generation on its containers.
    AppObj* app = Lookup<AppObj>(reinterpret_cast<HANDLE>(obj->parent), Kind::App);
    return app == nullptr || !app->loggedIn;
}

ULONG OpenOrCreate(const char* entry, HAPPLICATION hApplication, LPSTR szContainerName,
                   HCONTAINER* phContainer, bool create)
{
    std::string name;
    // The name is read before Call so that it joins the scope; a null or unreadable name leaves
    // named false and is reported inside the call.
    bool named = Name(szContainerName, name, 4096);
    std::vector<std::string> scope = ScopeOf(hApplication);
    scope.push_back(name);
    return Call(entry, scope, Phase::Any, [&]() -> ULONG {
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (!named || phContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        ULONG rc;
        if (create) {
            if (name.empty() || name.size() > kMaxContainerName)
                return SAR_NAMELENERR;
            // A new container is appended with only its name set, so its type, keys and
            // certificates keep Container's defaults. A name already present gives
            // SAR_FILE_ALREADY_EXIST and leaves the store unmarked.
            rc = UpdateStore([&](Store& s, bool& dirty) -> ULONG {
                Application* a = s.Find(app->dev, app->app);
                if (a == nullptr)
                    return SAR_INVALIDHANDLEERR;
                if (a->Find(name) != nullptr)
                    return SAR_FILE_ALREADY_EXIST;
                Container c;
                c.name = name;
                a->containers.push_back(c);
                dirty = true;
                return SAR_OK;
            });
        } else {
            // Opening only reads the store; a missing container gives SAR_FILE_NOT_EXIST and
            // registers nothing.
            Store s;
            rc = ReadStore(s);
            if (rc == SAR_OK && s.Find(app->dev, app->app, name) == nullptr)
                rc = SAR_FILE_NOT_EXIST;
        }
        if (rc != SAR_OK)
            return rc;
        // The handle records names, not a pointer into the store, and is registered under the
        // application handle that LoginMissing later looks up as its parent.
        auto obj = std::make_unique<ConObj>();
        obj->dev = app->dev;
        obj->app = app->app;
        obj->con = name;
        *phContainer = Register(std::move(obj), hApplication);
        return SAR_OK;
    });
}

}  // namespace

extern "C" {

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    return Call("SKF_EnumContainer", ScopeOf(hApplication), PhaseOf(szContainerName), [&]() -> ULONG {
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        Application* a = s.Find(app->dev, app->app);
        if (a == nullptr)
            return SAR_INVALIDHANDLEERR;
        std::vector<std::string> names;
        for (const Container& c : a->containers)
            names.push_back(c.name);
        return PutNames(names, szContainerName, pulSize);
    });
}

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return OpenOrCreate("SKF_CreateContainer", hApplication, szContainerName, phContainer, true);
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return OpenOrCreate("SKF_OpenContainer", hApplication, szContainerName, phContainer, false);
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    std::string name;
    bool named = Name(szContainerName, name, 4096);
    std::vector<std::string> scope = ScopeOf(hApplication);
    scope.push_back(name);
    return Call("SKF_DeleteContainer", scope, Phase::Any, [&]() -> ULONG {
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (!named)
            return SAR_INVALIDPARAMERR;
        ULONG rc = UpdateStore([&](Store& s, bool& dirty) -> ULONG {
            Application* a = s.Find(app->dev, app->app);
            if (a == nullptr)
                return SAR_INVALIDHANDLEERR;
            // Only the first container with the name is removed, and the scan stops there.
            for (size_t i = 0; i < a->containers.size(); ++i) {
                if (a->containers[i].name == name) {
                    a->containers.erase(a->containers.begin() + static_cast<long>(i));
                    dirty = true;
                    return SAR_OK;
                }
            }
            return SAR_FILE_NOT_EXIST;
        });
        // CloseContainerHandles is called only after the store change succeeds, so a failed delete
        // leaves open handles as they were.
        if (rc == SAR_OK)
            CloseContainerHandles(app->dev, app->app, name);
        return rc;
    });
}

ULONG SKF_CloseContainer(HCONTAINER hContainer)
{
    return Call("SKF_CloseContainer", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        if (Lookup<ConObj>(hContainer, Kind::Container) == nullptr)
            return SAR_INVALIDHANDLEERR;
        Close(hContainer);
        return SAR_OK;
    });
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    return Call("SKF_GetContainerType", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        ConObj* obj = nullptr;
        Container con;
        // con is a local Container filled from the store, so it shows the record as it was read;
        // changes go through UpdateContainer instead.
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pulContainerType == nullptr)
            return SAR_INVALIDPARAMERR;
        *pulContainerType = con.type;
        return SAR_OK;
    });
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    return Call("SKF_ImportCertificate", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("sign=%d len=%u", bSignFlag ? 1 : 0, ulCertLen);
        // Import looks up the handle without reading the store, and a vanished record is caught
        // later by UpdateContainer. No key type or login is checked; the certificate replaces
        // whichever one bSignFlag selects.
        ConObj* obj = Lookup<ConObj>(hContainer, Kind::Container);
        if (obj == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbCert == nullptr || ulCertLen == 0)
            return SAR_INVALIDPARAMERR;
        if (ulCertLen > kMaxCertificate)
            return SAR_INDATALENERR;
        std::string der(reinterpret_cast<const char*>(pbCert), ulCertLen);
        return UpdateContainer(obj, [&](Container& c, bool& dirty) -> ULONG {
            (bSignFlag ? c.signCert : c.encCert) = der;
            dirty = true;
            return SAR_OK;
        });
    });
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    return Call("SKF_ExportCertificate", ScopeOf(hContainer), PhaseOf(pbCert), [&]() -> ULONG {
        LogDetail("sign=%d", bSignFlag ? 1 : 0);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        const std::string& der = bSignFlag ? con.signCert : con.encCert;
        // An empty stored string means no certificate of that kind.
        if (der.empty())
            return SAR_CERTNOTFOUNTERR;
        return PutBytes(der, pbCert, pulCertLen);
    });
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    return Call("SKF_ExportPublicKey", ScopeOf(hContainer), PhaseOf(pbBlob), [&]() -> ULONG {
        LogDetail("sign=%d", bSignFlag ? 1 : 0);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        PKey key;
        // An empty container has no key of either kind, so it is refused before PublicKeyOf is
        // called.
        if (con.type == CONTAINER_EMPTY)
            return SAR_KEYNOTFOUNTERR;
        rc = PublicKeyOf(con, bSignFlag != FALSE, key);
        if (rc != SAR_OK)
            return rc;
        std::string blob;
        // The blob is the raw bytes of the SKF structure for the container's type, so its length
        // is either sizeof RSAPUBLICKEYBLOB or sizeof ECCPUBLICKEYBLOB.
        if (con.type == CONTAINER_RSA) {
            RSAPUBLICKEYBLOB b;
            rc = RsaPubToBlob(key.get(), &b);
            blob.assign(reinterpret_cast<const char*>(&b), sizeof b);
        } else {
            ECCPUBLICKEYBLOB b;
            rc = EccPubToBlob(key.get(), &b);
            blob.assign(reinterpret_cast<const char*>(&b), sizeof b);
        }
        if (rc != SAR_OK)
            return rc;
        return PutBytes(blob, pbBlob, pulBlobLen);
    });
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    return Call("SKF_GenRSAKeyPair", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("bits=%u", ulBitsLen);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        // An empty container may take an RSA key; an ECC one may not.
        if (con.type == CONTAINER_ECC)
            return SAR_KEYINFOTYPEERR;
        // 1024 and 2048 are the only sizes passed on to RsaGenerate; any other gives
        // SAR_MODULUSLENERR.
        if (ulBitsLen != 1024 && ulBitsLen != 2048)
            return SAR_MODULUSLENERR;
        if (LoginMissing(obj))
            return SAR_USER_NOT_LOGGED_IN;
        PKey key = RsaGenerate(ulBitsLen);
        if (!key)
            return SAR_GENRSAKEYERR;
        KeyPair stored = StoreKey(key.get(), "rsa");
        RSAPUBLICKEYBLOB blob;
        if (stored.empty() || RsaPubToBlob(key.get(), &blob) != SAR_OK)
            return SAR_GENRSAKEYERR;
        rc = UpdateContainer(obj, [&](Container& c, bool& dirty) -> ULONG {
            // The type is checked again inside the update because con is a copy read earlier, and
            // another handle may have made the container ECC since then.
            if (c.type == CONTAINER_ECC)
                return SAR_KEYINFOTYPEERR;
            if (!c.signKey.empty())
                c.signCert.clear();  // it certified the key replaced here
            // Only the signing key and the type are set; any encryption key already stored is
            // kept.
            c.type = CONTAINER_RSA;
            c.signKey = stored;
            dirty = true;
            return SAR_OK;
        });
        // pBlob is written only when the store update succeeds.
        if (rc == SAR_OK)
            *pBlob = blob;
        return rc;
    });
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    return Call("SKF_GenECCKeyPair", ScopeOf(hContainer), Phase::Any, [&]() -> ULONG {
        LogDetail("alg=0x%X", ulAlgId);
        ConObj* obj = nullptr;
        Container con;
        ULONG rc = OpenedContainer(hContainer, obj, con);
        if (rc != SAR_OK)
            return rc;
        if (pBlob == nullptr)
            return SAR_INVALIDPARAMERR;
        if (con.type == CONTAINER_RSA)
            return SAR_KEYINFOTYPEERR;
        // Any of the three SM2 ids leads to the same kind of generated SM2 key.
        if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2 && ulAlgId != SGD_SM2_3)
            return SAR_NOTSUPPORTYETERR;
        if (LoginMissing(obj))
            return SAR_USER_NOT_LOGGED_IN;
        PKey key = Sm2Generate();
        // A failed generation leaves stored empty, and the short-circuit below then skips
        // EccPubToBlob on the null key.
        KeyPair stored = key ? StoreKey(key.get(), "sm2") : KeyPair();
        ECCPUBLICKEYBLOB blob;
        if (stored.empty() || EccPubToBlob(key.get(), &blob) != SAR_OK)
            return SAR_FAIL;
        rc = UpdateContainer(obj, [&](Container& c, bool& dirty) -> ULONG {
            if (c.type == CONTAINER_RSA)
                return SAR_KEYINFOTYPEERR;
            if (!c.signKey.empty())
                c.signCert.clear();  // it certified the key replaced here
            c.type = CONTAINER_ECC;
            c.signKey = stored;
            dirty = true;
            return SAR_OK;
        });
        if (rc == SAR_OK)
            *pBlob = blob;
        return rc;
    });
}

}  // extern "C"
