// Applications and PINs.
#include "token.h"

#include <cstring>

using namespace skftoken;

namespace {

// The longest PIN accepted. SKF_VerifyPIN and SKF_ChangePIN replace a longer or unreadable old PIN
// with kMaxPin + 1 question marks, so CheckPin refuses it by length without counting a try.
const size_t kMaxPin = 16;

// Checks pin against the application's PIN of the given type under the
// store lock: the right PIN resets the retry counter, a wrong one takes one
// try away (none left: locked); an empty or over-long PIN is refused
// without counting. retry gets the tries left.
ULONG CheckPin(Application& a, ULONG type, const std::string& pin, ULONG& retry, bool& dirty)
{
    // left is bound to the stored counter itself, so the reset and decrement below change the
    // Application record that the store update holds.
    uint32_t& left = type == USER_TYPE ? a.userLeft : a.adminLeft;
    uint32_t max = type == USER_TYPE ? a.userMax : a.adminMax;
    const std::string& good = type == USER_TYPE ? a.userPin : a.adminPin;
    retry = left;
    // A locked PIN is reported before the length check, so even an empty PIN gets SAR_PIN_LOCKED
    // with retry 0.
    if (left == 0)
        return SAR_PIN_LOCKED;
    if (pin.empty() || pin.size() > kMaxPin)
        return SAR_PIN_LEN_RANGE;
    if (pin == good) {
        // dirty is set only when the counter actually moves, so a right PIN entered with all tries
        // left does not mark the store changed.
        if (left != max)
            dirty = true;
        left = max;
        retry = left;
        return SAR_OK;
    }
    // Example: with 3 tries left, a wrong PIN leaves 2 and returns SAR_PIN_INCORRECT. With 1 left,
    // it leaves 0 and returns SAR_PIN_LOCKED, and from then on the right PIN is refused as well.
    --left;
    dirty = true;
    retry = left;
    return left == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}

}  // namespace

extern "C" {

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    return Call("SKF_EnumApplication", ScopeOf(hDev), PhaseOf(szAppName), [&]() -> ULONG {
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        // The handle holds only the device name, and it is looked up again in a fresh read, so a
        // device gone from the store reads as removed.
        Device* d = s.Find(dev->dev);
        if (d == nullptr)
            return SAR_DEVICE_REMOVED;
        std::vector<std::string> names;
        for (const Application& a : d->apps)
            names.push_back(a.name);
        return PutNames(names, szAppName, pulSize);
    });
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    // The name is read before Call so that it joins the scope passed to Call; a failed read is
    // reported as SAR_INVALIDPARAMERR only inside the call.
    std::string name;
    bool named = Name(szAppName, name);
    std::vector<std::string> scope = ScopeOf(hDev);
    scope.push_back(name);
    return Call("SKF_OpenApplication", scope, Phase::Any, [&]() -> ULONG {
        DevObj* dev = Lookup<DevObj>(hDev, Kind::Device);
        if (dev == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (!named || phApplication == nullptr)
            return SAR_INVALIDPARAMERR;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        if (s.Find(dev->dev, name) == nullptr)
            return SAR_APPLICATION_NOT_EXISTS;
        auto obj = std::make_unique<AppObj>();
        obj->dev = dev->dev;
        obj->app = name;
        *phApplication = Register(std::move(obj), hDev);
        return SAR_OK;
    });
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication)
{
    return Call("SKF_CloseApplication", ScopeOf(hApplication), Phase::Any, [&]() -> ULONG {
        if (Lookup<AppObj>(hApplication, Kind::App) == nullptr)
            return SAR_INVALIDHANDLEERR;
        Close(hApplication);
        return SAR_OK;
    });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    return Call("SKF_VerifyPIN", ScopeOf(hApplication), Phase::Any, [&]() -> ULONG {
        // Only the PIN's length is logged, capped at 64, or -1 for a null PIN.
        LogDetail("type=%u pin=%d", ulPINType, szPIN != nullptr ? static_cast<int>(strnlen(szPIN, 64)) : -1);
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (szPIN == nullptr)
            return SAR_INVALIDPARAMERR;
        std::string pin;
        if (!Name(szPIN, pin, kMaxPin))
            pin.assign(kMaxPin + 1, '?');  // longer than any PIN
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE)
            return SAR_USER_TYPE_INVALID;
        ULONG retry = 0;
        // retry is captured by reference, so the count that CheckPin leaves inside the update is
        // the one that reaches pulRetryCount, also on failure.
        ULONG rc = UpdateStore([&](Store& s, bool& dirty) -> ULONG {
            Application* a = s.Find(app->dev, app->app);
            if (a == nullptr)
                return SAR_INVALIDHANDLEERR;
            return CheckPin(*a, ulPINType, pin, retry, dirty);
        });
        if (pulRetryCount != nullptr)
            *pulRetryCount = retry;
        // Any failure, a wrong PIN included, clears the login of this handle even after an earlier
        // success. The flag lives in the AppObj, not in the store.
        app->loggedIn = rc == SAR_OK;
        return rc;
    });
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount)
{
    return Call("SKF_ChangePIN", ScopeOf(hApplication), Phase::Any, [&]() -> ULONG {
        LogDetail("type=%u", ulPINType);
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (szOldPin == nullptr || szNewPin == nullptr)
            return SAR_INVALIDPARAMERR;
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE)
            return SAR_USER_TYPE_INVALID;
        std::string oldPin, newPin;
        if (!Name(szOldPin, oldPin, kMaxPin))
            oldPin.assign(kMaxPin + 1, '?');
        // A missing, empty or over-long new PIN is refused before the old PIN is checked, so it
        // costs no try.
        if (!Name(szNewPin, newPin, kMaxPin) || newPin.empty())
            return SAR_PIN_LEN_RANGE;
        ULONG retry = 0;
        ULONG rc = UpdateStore([&](Store& s, bool& dirty) -> ULONG {
            Application* a = s.Find(app->dev, app->app);
            if (a == nullptr)
                return SAR_INVALIDHANDLEERR;
            ULONG r = CheckPin(*a, ulPINType, oldPin, retry, dirty);
            // The new PIN is stored only after the old one passes, and CheckPin has by then
            // restored the full retry count. The handle's login state is left as it was.
            if (r == SAR_OK) {
                (ulPINType == USER_TYPE ? a->userPin : a->adminPin) = newPin;
                dirty = true;
            }
            return r;
        });
        if (pulRetryCount != nullptr)
            *pulRetryCount = retry;
        return rc;
    });
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    return Call("SKF_GetPINInfo", ScopeOf(hApplication), Phase::Any, [&]() -> ULONG {
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        // All three out pointers are required; pbDefaultPin is always reported as FALSE.
        if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
            return SAR_INVALIDPARAMERR;
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE)
            return SAR_USER_TYPE_INVALID;
        Store s;
        ULONG rc = ReadStore(s);
        if (rc != SAR_OK)
            return rc;
        Application* a = s.Find(app->dev, app->app);
        if (a == nullptr)
            return SAR_INVALIDHANDLEERR;
        *pulMaxRetryCount = ulPINType == USER_TYPE ? a->userMax : a->adminMax;
        *pulRemainRetryCount = ulPINType == USER_TYPE ? a->userLeft : a->adminLeft;
        *pbDefaultPin = FALSE;
        return SAR_OK;
    });
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication)
{
    return Call("SKF_ClearSecureState", ScopeOf(hApplication), Phase::Any, [&]() -> ULONG {
        AppObj* app = Lookup<AppObj>(hApplication, Kind::App);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        // Only this handle's flag is cleared; other handles on the same application and the stored
        // PIN counters are untouched.
        app->loggedIn = false;
        return SAR_OK;
    });
}

}  // extern "C"
