// The module, its slots and sessions, and the certificate listing.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "p11_fixtures.h"
#include "test_devices.h"

using namespace p11test;

namespace {

// ---- loading ----

// A file that is no module is refused before it is mapped; a module whose
// C_GetFunctionList the loader resolves to nothing is mapped, but has no
// function list. Neither is ever called.
TEST(Pkcs11Load, WhatIsNoModuleDoesNotLoadAndIsNeverCalled)
{
    const std::string dir = TestDeviceDir() + "/";
    struct Case {
        const char* name;
        std::string path;
        const char* refusal;  // the trace of a file refused before loading
        bool mapped;
    } cases[] = {
        {"missing file", "/nonexistent/libnothing.so", "cannot reach", false},
        {"library without C_GetFunctionList", dir + "liboddlib_plain.so",
         "does not export C_GetFunctionList", false},
        {"library that only calls C_GetFunctionList", dir + "liboddlib_caller.so",
         "C_GetFunctionList is only referenced, not defined", false},
        {"C_GetFunctionList that resolves to nothing", dir + "liboddlib_nullentry.so", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p11::Pkcs11Dll dll;
        testing::internal::CaptureStdout();
        const bool loaded = dll.Load(c.path);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded);
        if (c.refusal != nullptr) {
            EXPECT_NE(std::string::npos, traced.find("library refused: " + c.path + ": ")) << traced;
        }
        EXPECT_NE(std::string::npos, traced.find(c.refusal != nullptr ? c.refusal : "")) << traced;
        if (c.refusal == nullptr) {
            EXPECT_EQ("", traced);
        }
        void* mapped = dlopen(c.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_EQ(c.mapped, mapped != nullptr);
        if (mapped != nullptr)
            dlclose(mapped);
        EXPECT_EQ(nullptr, dll.GetFunctionList());
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, dll.Initialize());
        std::vector<p11::Slot*> slots;
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, dll.GetSlotList(slots));
        EXPECT_TRUE(slots.empty());
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, dll.Finalize());
    }
}

TEST(Pkcs11Load, RefusedFunctionListThenALaterLoadOfTheSameObject)
{
    Sm2Token t;
    t.Set("fail C_GetFunctionList 0x6");
    t.Write();
    EXPECT_FALSE(t.dll.Load(Sm2ModulePath()));
    EXPECT_EQ(nullptr, t.dll.GetFunctionList());

    t.Clear();
    t.Write();
    EXPECT_TRUE(t.dll.Load(Sm2ModulePath()));
    EXPECT_EQ(CKR_OK, t.dll.Initialize());
}

// A module that yields no function list, whether C_GetFunctionList refuses
// or answers CKR_OK without one, says so in a line with the entry's code.
TEST(Pkcs11Load, NoFunctionListIsTracedWithTheEntrysCode)
{
    Sm2Token t;
    t.Set("fail C_GetFunctionList 0x6");
    t.Write();
    const struct {
        const char* name;
        std::string path;
        const char* code;
    } cases[] = {
        {"refused", Sm2ModulePath(), "0x6"},
        {"CKR_OK and no list", TestDeviceDir() + "/liboddlib_nolist.so", "0x0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p11::Pkcs11Dll dll;
        testing::internal::CaptureStdout();
        const bool loaded = dll.Load(c.path);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded);
        EXPECT_EQ("PKCS#11 module " + c.path + ": C_GetFunctionList gave no function list (" + c.code + ")\n",
                  traced);
        EXPECT_EQ(nullptr, dll.GetFunctionList());
        EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, dll.Initialize());
    }
}

// ---- initialisation and finalisation ----

TEST(Pkcs11Module, SecondObjectOverAnInitialisedModuleLeavesItRunning)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.ok);
    Pkey k = RsaKey(0);
    std::string cert = MakeCert("kept", k.get());
    hsm.ImportCert(cert, "c");
    Listing l(hsm);
    ASSERT_EQ(CKR_OK, l.rv);
    ASSERT_EQ(1u, l.certs.size());

    {
        // The same module under a second name, as a second provider loads it.
        p11::Pkcs11Dll second;
        ASSERT_TRUE(second.Load(kSoftHsmModule));
        EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, second.Initialize());
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, second.Finalize());
    }
    // The first object's session and objects are still there.
    EXPECT_EQ(cert, l.certs[0]->toDer());
    std::vector<p11::Cert*> again;
    EXPECT_EQ(CKR_OK, l.session->GetAllCert(again));
    EXPECT_EQ(1u, again.size());
    DeleteAll(again);

    // Finalising through the object that initialised it does end it.
    EXPECT_EQ(CKR_OK, hsm.dll.Finalize());
    EXPECT_EQ("", l.certs[0]->toDer());
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, hsm.dll.Finalize());
}

// ---- slots ----

TEST(Pkcs11Slots, SoftHsmSlotWithItsTokenAndAnOpenSession)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.ok);
    std::vector<p11::Slot*> slots;
    slots.push_back(new p11::Slot(99, nullptr));  // appended to, never cleared
    ASSERT_EQ(CKR_OK, hsm.dll.GetSlotList(slots));
    ASSERT_GE(slots.size(), 2u);

    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, slots[1]->GetSlotInfo(info));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);

    p11::Session* session = nullptr;
    ASSERT_EQ(CKR_OK, slots[1]->OpenSession(&session));
    ASSERT_NE(nullptr, session);
    CK_SESSION_INFO si;
    ASSERT_EQ(CKR_OK, hsm.f->C_GetSessionInfo(session->GetHandle(), &si));
    EXPECT_EQ(hsm.slot, si.slotID);
    EXPECT_EQ(CKF_SERIAL_SESSION | CKF_RW_SESSION, si.flags);

    // The session logs in with what it is given and passes the answer up.
    std::string wrong = "0000";
    std::string pin = kUserPin;
    EXPECT_EQ(CKR_PIN_INCORRECT, session->Login(CKU_USER, reinterpret_cast<unsigned char*>(&wrong[0]), 4));
    EXPECT_EQ(CKR_OK, session->Login(CKU_USER, reinterpret_cast<unsigned char*>(&pin[0]), 4));
    delete session;
    DeleteAll(slots);
}

TEST(Pkcs11Slots, OnlySlotsHoldingATokenAreListed)
{
    struct Case {
        const char* token;
        size_t listed;
        CK_SLOT_ID first;
    } cases[] = {
        {"token none", 0, 0},
        {"token 0", 1, 10},
        {"token 2", 1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        Sm2Token t;
        t.Set("slots 3");
        t.Set(c.token);
        ASSERT_TRUE(t.Start());
        std::vector<p11::Slot*> slots;
        EXPECT_EQ(CKR_OK, t.dll.GetSlotList(slots));
        ASSERT_EQ(c.listed, slots.size());
        if (c.listed != 0) {
            p11::Session* s = nullptr;
            EXPECT_EQ(CKR_OK, slots[0]->OpenSession(&s));
            delete s;
        }
        DeleteAll(slots);
    }
}

TEST(Pkcs11Slots, SlotInformationWithoutAModule)
{
    p11::Slot slot(1, nullptr);
    CK_SLOT_INFO info;
    EXPECT_EQ(static_cast<CK_RV>(-1), slot.GetSlotInfo(info));
}

TEST(Pkcs11Slots, TokenPluggedBackIntoAnotherSlotIsFollowed)
{
    Sm2Token t;
    Pkey k = Sm2Key();
    t.AddCert(MakeCert("sm2", k.get()));
    t.Set("slots 3");
    t.Set("token 0");
    ASSERT_TRUE(t.Start());
    std::unique_ptr<p11::Slot> slot(t.FirstSlot());
    ASSERT_TRUE(slot);

    // Unplugged: the slot is there, the token is not; nothing to follow.
    t.Clear();
    t.Set("slots 3");
    t.Set("token none");
    t.Write();
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, slot->GetSlotInfo(info));
    EXPECT_EQ(0u, info.flags & CKF_TOKEN_PRESENT);
    p11::Session* kept = reinterpret_cast<p11::Session*>(0x1);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot->OpenSession(&kept));
    EXPECT_EQ(reinterpret_cast<p11::Session*>(0x1), kept);

    // Plugged back into the third slot.
    t.Clear();
    t.Set("slots 3");
    t.Set("token 2");
    t.Write();
    ASSERT_EQ(CKR_OK, slot->GetSlotInfo(info));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);
    p11::Session* s = nullptr;
    ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
    std::unique_ptr<p11::Session> session(s);
    std::vector<p11::Cert*> certs;
    EXPECT_EQ(CKR_OK, session->GetAllCert(certs));
    EXPECT_EQ(1u, certs.size());
    DeleteAll(certs);

    // A reader that went away with its slot id: the slot id is no longer
    // valid, and the token is found in the first slot.
    t.Clear();
    t.Set("slots 1");
    t.Set("token 0");
    t.Write();
    ASSERT_EQ(CKR_OK, slot->GetSlotInfo(info));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);
    s = nullptr;
    EXPECT_EQ(CKR_OK, slot->OpenSession(&s));
    delete s;
}

// A module's count is its word: past the bound it is refused before any
// allocation is made from it, and nothing escapes as an exception.
TEST(Pkcs11Slots, SlotCountsPastTheBoundAreRefused)
{
    const std::string bound = std::to_string(p11::kMaxSlots);
    const std::string past = std::to_string(p11::kMaxSlots + 1);
    struct Case {
        std::string lie;
        CK_RV rv;
        size_t listed;
        std::string trace;
    } cases[] = {
        {"slotcount " + past, CKR_HOST_MEMORY, 0, "slot list: " + past + " slots, more than " + bound + "\n"},
        // More than any vector holds.
        {"slotcount 18446744073709551600", CKR_HOST_MEMORY, 0,
         "slot list: 18446744073709551600 slots, more than " + bound + "\n"},
        // Within the bound the filling call tells the truth: one slot.
        {"slotcount " + bound, CKR_OK, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lie);
        Sm2Token t;
        t.Set(c.lie);
        ASSERT_TRUE(t.Start());
        std::vector<p11::Slot*> slots{new p11::Slot(99, nullptr)};
        CK_RV rv = CKR_GENERAL_ERROR;
        bool threw = false;
        testing::internal::CaptureStdout();
        try {
            rv = t.dll.GetSlotList(slots);
        } catch (...) {
            threw = true;
        }
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(threw);
        EXPECT_EQ(c.trace, traced);
        EXPECT_EQ(c.rv, rv);
        EXPECT_EQ(c.listed + 1, slots.size());
        DeleteAll(slots);
    }
}

// A token that refuses read/write sessions (as a trust store does) opens a
// read-only one, which lists and signs.
TEST(Pkcs11Slots, WriteProtectedTokenOpensReadOnlySessions)
{
    Sm2Token t;
    Pkey k = Sm2Key();
    std::string cert = MakeCert("read only", k.get());
    t.AddCert(cert, "01");
    t.AddPrivate(k.get(), "01");
    t.AddPublic(k.get(), "01");
    t.Set("readonly");
    ASSERT_TRUE(t.Start());
    std::unique_ptr<p11::Slot> slot(t.FirstSlot());
    ASSERT_TRUE(slot);
    p11::Session* s = reinterpret_cast<p11::Session*>(0x1);
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, slot->OpenSession(&s));
    EXPECT_EQ(reinterpret_cast<p11::Session*>(0x1), s);
    ASSERT_EQ(CKR_OK, slot->OpenReadOnlySession(&s));
    std::unique_ptr<p11::Session> session(s);
    EXPECT_FALSE(session->IsReadWrite());
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, t.dll.GetFunctionList()->C_GetSessionInfo(session->GetHandle(), &info));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION), info.flags);

    std::vector<p11::Cert*> certs;
    ASSERT_EQ(CKR_OK, session->GetAllCert(certs));
    ASSERT_EQ(1u, certs.size());
    std::string rs;
    EXPECT_EQ(CKR_OK, certs[0]->Sign("read-only signing", rs, 0));
    EXPECT_TRUE(VerifySm2(cert, "read-only signing", rs));
    DeleteAll(certs);

    // The session the layer opens by default is read/write.
    t.Clear();
    t.Write();
    ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
    session.reset(s);
    EXPECT_TRUE(session->IsReadWrite());
    ASSERT_EQ(CKR_OK, t.dll.GetFunctionList()->C_GetSessionInfo(session->GetHandle(), &info));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION), info.flags);
}

// ---- the certificate listing ----

TEST(Pkcs11Listing, NoneOneOrSeveralCertificatesInTheModulesOrder)
{
    for (int n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        SoftHsm hsm;
        ASSERT_TRUE(hsm.ok);
        Pkey k = RsaKey(0);
        std::map<CK_OBJECT_HANDLE, std::string> stored;
        for (int i = 0; i < n; ++i) {
            std::string der = MakeCert("cert " + std::to_string(i), k.get(), nullptr, 100 + i);
            stored[hsm.ImportCert(der, "id" + std::to_string(i))] = der;
        }
        std::vector<CK_OBJECT_HANDLE> order = FindAll(hsm.f, hsm.setup, CKO_CERTIFICATE);

        std::unique_ptr<p11::Slot> slot(hsm.FirstSlot());
        p11::Session* s = nullptr;
        ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
        std::unique_ptr<p11::Session> session(s);
        std::vector<p11::Cert*> certs;
        certs.push_back(new p11::Cert(0, nullptr, nullptr));  // appended to, never cleared
        testing::internal::CaptureStdout();
        const CK_RV rv = session->GetAllCert(certs);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CKR_OK, rv);
        EXPECT_EQ("cert size " + std::to_string(n) + "\n", traced);
        ASSERT_EQ(static_cast<size_t>(n) + 1, certs.size());
        for (int i = 0; i < n; ++i) {
            const std::string& want = stored[order[i]];
            p11::Cert* c = certs[i + 1];
            EXPECT_EQ(want, c->toDer());
            std::string id = "?", subject = "?", value = "?";
            ASSERT_EQ(CKR_OK, c->GetAttribute(id, subject, value));
            EXPECT_EQ(ReadAttr(hsm.f, hsm.setup, order[i], CKA_ID), id);
            EXPECT_EQ(SubjectOf(want), subject);
            EXPECT_EQ(want, value);
            EXPECT_FALSE(c->bisgm());
        }
        DeleteAll(certs);
    }
}

TEST(Pkcs11Listing, ObjectsThatHoldNoCertificateAreLeftOut)
{
    Sm2Token t;
    Pkey k = Sm2Key();
    std::string good = MakeCert("good", k.get());
    t.AddCert("");
    t.AddCert("not a certificate");
    t.AddCert(good);
    t.AddCert(good.substr(0, good.size() - 10));
    ASSERT_TRUE(t.Start());
    testing::internal::CaptureStdout();
    Listing l(t);
    EXPECT_EQ("cert size 1\n", testing::internal::GetCapturedStdout());
    ASSERT_EQ(CKR_OK, l.rv);
    ASSERT_EQ(1u, l.certs.size());
    EXPECT_EQ(good, l.certs[0]->toDer());
}

TEST(Pkcs11Listing, SearchFailures)
{
    struct Case {
        const char* fault;
        CK_RV rv;
        size_t listed;
        const char* trace;
    } cases[] = {
        // The search does not start: the module's code, no trace.
        {"fail C_FindObjectsInit 0x30", 0x30, 0, ""},
        // Part-way through: a failed listing, not a short one.
        {"fail C_FindObjects 0x30 after 1", 0x30, 0, "cert size 0\n"},
        {"fail C_FindObjects 0xB3", 0xB3, 0, "cert size 0\n"},
        {"fail C_GetAttributeValue 0x32 after 4", 0x32, 0, "cert size 0\n"},
        // Certificate values this session may not read are skipped.
        {"fail C_GetAttributeValue 0x11", CKR_OK, 0, "cert size 0\n"},
        // The search was complete; its end failed.
        {"fail C_FindObjectsFinal 0x5", 0x5, 3, "cert size 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Sm2Token t;
        Pkey k = Sm2Key();
        for (int i = 0; i < 3; ++i)
            t.AddCert(MakeCert("c" + std::to_string(i), k.get()));
        ASSERT_TRUE(t.Start());
        std::unique_ptr<p11::Slot> slot(t.FirstSlot());
        p11::Session* s = nullptr;
        ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
        std::unique_ptr<p11::Session> session(s);
        t.Set(c.fault);
        t.Write();
        std::vector<p11::Cert*> certs;
        testing::internal::CaptureStdout();
        const CK_RV rv = session->GetAllCert(certs);
        const std::string traced = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.rv, rv);
        EXPECT_EQ(c.trace, traced);
        EXPECT_EQ(c.listed, certs.size());
        DeleteAll(certs);
    }
}

// A token of more certificate objects than the bound is no USB key: the
// listing fails, quickly (no value is read for it), instead of taking
// minutes and handing out thousands of certificates.
TEST(Pkcs11Listing, MoreObjectsThanTheBoundFailTheListing)
{
    Pkey k = Sm2Key();
    const std::string der = MakeCert("many", k.get());
    const std::string bound = std::to_string(p11::kMaxObjects);
    {
        Sm2Token t;
        t.AddCert(der, "", "copies=" + bound);
        ASSERT_TRUE(t.Start());
        testing::internal::CaptureStdout();
        Listing l(t);
        EXPECT_EQ("cert size " + bound + "\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(CKR_OK, l.rv);
        EXPECT_EQ(p11::kMaxObjects, l.certs.size());
    }
    Sm2Token t;
    t.AddCert(der, "", "copies=" + std::to_string(p11::kMaxObjects + 1));
    ASSERT_TRUE(t.Start());
    std::unique_ptr<p11::Slot> slot(t.FirstSlot());
    p11::Session* s = nullptr;
    ASSERT_EQ(CKR_OK, slot->OpenSession(&s));
    std::unique_ptr<p11::Session> session(s);
    // Were any value read, the listing would fail with this code instead.
    t.Set("fail C_GetAttributeValue 0x30");
    t.Write();
    std::vector<p11::Cert*> certs{new p11::Cert(0, nullptr, nullptr)};
    testing::internal::CaptureStdout();
    const CK_RV rv = session->GetAllCert(certs);
    const std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CKR_HOST_MEMORY, rv);
    EXPECT_EQ("object search: more than " + bound + " objects\ncert size 0\n", traced);
    EXPECT_EQ(1u, certs.size());
    DeleteAll(certs);
    // The search was ended: the session starts another.
    EXPECT_EQ(p11::kMaxObjects + 1, FindAll(t.dll.GetFunctionList(), session->GetHandle(), CKO_CERTIFICATE).size());
}

}  // namespace
