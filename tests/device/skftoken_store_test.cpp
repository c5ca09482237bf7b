// The software SKF token itself: its structures, the stores the fixture
// tool makes, state that outlives a load, and the PIN counters.
#include "../devices/skftoken/skftoken_testkit.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace skftoken_test;

namespace {

std::string ListOf(ULONG (*list)(BOOL, LPSTR, ULONG*), BOOL present)
{
    ULONG len = 0;
    if (list(present, nullptr, &len) != SAR_OK)
        return "<error>";
    std::string buf(len, '\0');
    if (list(present, &buf[0], &len) != SAR_OK)
        return "<error>";
    buf.resize(len);
    return buf;
}

// Works for both SKF_EnumApplication (device handle) and SKF_EnumContainer (application handle).
// Its failures are recorded with EXPECT, so a broken list still reaches SplitNames.
template <class H>
std::vector<std::string> NamesUnder(ULONG (*list)(H, LPSTR, ULONG*), H h)
{
    ULONG len = 0;
    EXPECT_EQ(list(h, nullptr, &len), SAR_OK);
    std::string buf(len, '\0');
    EXPECT_EQ(list(h, &buf[0], &len), SAR_OK);
    buf.resize(len);
    EXPECT_GE(buf.size(), 2u);
    EXPECT_EQ(buf.substr(buf.size() - 2), std::string(2, '\0')) << "a name list ends with an empty name";
    return SplitNames(buf);
}

std::string NameEntry(X509* cert, int nid)
{
    X509_NAME* n = X509_get_subject_name(cert);
    // Only the first entry with this NID is read; a missing entry gives an empty string, which is
    // what rows without an email compare against.
    int i = X509_NAME_get_index_by_NID(n, nid, -1);
    if (i < 0)
        return std::string();
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    // The copy uses the ASN.1 length, not a terminator, so embedded or missing NULs do not cut the
    // value short.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

Cert ReadPem(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    // A missing or unparsable file gives an empty Cert, which the caller's ASSERT_TRUE catches.
    Cert c(fp != nullptr ? PEM_read_X509(fp, nullptr, nullptr, nullptr) : nullptr);
    if (fp != nullptr)
        fclose(fp);
    return c;
}

bool IssuedBy(X509* cert, X509* ca, bool sm2)
{
    // SM2 certificate signatures are computed over the signer's identity, so the certificate must
    // carry the same 16-byte identity before X509_verify. The set0 call hands the octet string
    // over to the certificate.
    if (sm2) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2Id.data()),
                              static_cast<int>(kSm2Id.size()));
        X509_set0_distinguishing_id(cert, id);
    }
    // The get0 accessor takes no reference, so the key is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(ca);
    return key != nullptr && X509_verify(cert, key) == 1;
}

}  // namespace

// These are the fixed byte sizes and field offsets the structures must have, so any packing or
// field-type change shows up here as a size mismatch.
TEST(SkfTokenLayout, StructuresHaveTheStandardSizesAndOffsets)
{
    struct Row {
        const char* what;
        size_t got, want;
    } rows[] = {
        {"sizeof DEVINFO", sizeof(DEVINFO), 294},
        {"DEVINFO.SerialNumber", offsetof(DEVINFO, SerialNumber), 162},
        {"DEVINFO.AlgSymCap", offsetof(DEVINFO, AlgSymCap), 198},
        {"DEVINFO.Reserved", offsetof(DEVINFO, Reserved), 230},
        {"sizeof RSAPUBLICKEYBLOB", sizeof(RSAPUBLICKEYBLOB), 268},
        {"RSAPUBLICKEYBLOB.PublicExponent", offsetof(RSAPUBLICKEYBLOB, PublicExponent), 264},
        {"sizeof RSAPRIVATEKEYBLOB", sizeof(RSAPRIVATEKEYBLOB), 1164},
        {"sizeof ECCPUBLICKEYBLOB", sizeof(ECCPUBLICKEYBLOB), 132},
        {"ECCPUBLICKEYBLOB.YCoordinate", offsetof(ECCPUBLICKEYBLOB, YCoordinate), 68},
        {"sizeof ECCCIPHERBLOB", sizeof(ECCCIPHERBLOB), 165},
        {"ECCCIPHERBLOB.CipherLen", offsetof(ECCCIPHERBLOB, CipherLen), 160},
        {"sizeof ECCSIGNATUREBLOB", sizeof(ECCSIGNATUREBLOB), 128},
        {"sizeof BLOCKCIPHERPARAM", sizeof(BLOCKCIPHERPARAM), 44},
        {"BLOCKCIPHERPARAM.PaddingType", offsetof(BLOCKCIPHERPARAM, PaddingType), 36},
        {"sizeof ENVELOPEDKEYBLOB", sizeof(ENVELOPEDKEYBLOB), 373},
        {"ENVELOPEDKEYBLOB.cbEncryptedPriKey", offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey), 12},
        {"ENVELOPEDKEYBLOB.PubKey", offsetof(ENVELOPEDKEYBLOB, PubKey), 76},
        {"ENVELOPEDKEYBLOB.ECCCipherBlob", offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208},
        {"ENVELOPEDKEYBLOB CipherLen",
         offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen), 368},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(SkfTokenLayout, EveryTableNameIsExportedByTheFullLibraryOnly)
{
    static const char* const all[] = {
        "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev",
        "SKF_DisConnectDev", "SKF_GetDevState", "SKF_SetLabel", "SKF_GetDevInfo", "SKF_LockDev",
        "SKF_UnlockDev", "SKF_Transmit", "SKF_ChangeDevAuthKey", "SKF_DevAuth", "SKF_ChangePIN",
        "SKF_GetPINInfo", "SKF_VerifyPIN", "SKF_UnblockPIN", "SKF_ClearSecureState", "SKF_CreateApplication",
        "SKF_EnumApplication", "SKF_DeleteApplication", "SKF_OpenApplication", "SKF_CloseApplication",
        "SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo", "SKF_ReadFile",
        "SKF_WriteFile", "SKF_CreateContainer", "SKF_DeleteContainer", "SKF_OpenContainer",
        "SKF_CloseContainer", "SKF_EnumContainer", "SKF_GetContainerType", "SKF_ImportCertificate",
        "SKF_ExportCertificate", "SKF_GenRandom", "SKF_GenRSAKeyPair", "SKF_ImportRSAKeyPair",
        "SKF_RSASignData", "SKF_RSAVerify", "SKF_RSAExportSessionKey", "SKF_GenECCKeyPair",
        "SKF_ImportECCKeyPair", "SKF_ECCSignData", "SKF_ECCVerify", "SKF_ECCExportSessionKey",
        "SKF_ExtECCEncrypt", "SKF_GenerateAgreementDataWithECC", "SKF_GenerateKeyWithECC",
        "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_ExportPublicKey", "SKF_ImportSessionKey",
        "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_DecryptInit",
        "SKF_Decrypt", "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_DigestInit", "SKF_Digest",
        "SKF_DigestUpdate", "SKF_DigestFinal", "SKF_MacInit", "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal",
        "SKF_CloseHandle", "SKF_SetSymmKey", "SKF_RSAPubKeyEncrypt", "SKF_RSAPriKeyDecrypt",
        "SKF_RSAPriKeyEncrypt", "SKF_RSAPubKeyDecrypt", "SKF_RSADecrypt", "SKF_ECCDecrypt",
        "SKF_PrvKeyDecrypt", "SKF_GetConProperty", "SKF_ImportCACertificate", "SKF_ExportCACertificate",
        "SKF_GetDevAuthSymmAlgID", "SKF_GenExtRSAKey", "SKF_ExtRSAPubKeyOperation",
        "SKF_ExtRSAPriKeyOperation", "SKF_ExtRSAPubKeyOperationEx", "SKF_ExtRSAPriKeyOperationEx",
        "SKF_ExtECCDecrypt", "SKF_ExtECCSign", "SKF_ExtECCVerify", "SKF_ECCSignHash", "SKF_RSASignHash",
        "SKF_RSASignDataEx", "SKF_SM2SignDataEx", "SKF_ECCSignDataEx"};
    // Keeps the table honest: a name added to or dropped from the list above changes this count.
    ASSERT_EQ(sizeof all / sizeof all[0], 96u);
    struct Lib {
        const char* file;
        std::vector<std::string> missing;
    } libs[] = {
        {"libskftoken.so", {}},
        {"libskftoken_partial.so",
         {"SKF_ImportECCKeyPair", "SKF_ECCSignHash", "SKF_RSASignHash", "SKF_RSASignDataEx",
          "SKF_SM2SignDataEx", "SKF_ECCSignDataEx"}},
        {"libskftoken_nodigest.so", {"SKF_Digest"}},
    };
    for (const Lib& l : libs) {
        // RTLD_NOW resolves every symbol at load time, so a library with unresolved references
        // fails here with dlerror() rather than later.
        void* h = dlopen(TokenPath(l.file).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << l.file << ": " << dlerror();
        std::vector<std::string> missing;
        for (const char* n : all)
            if (dlsym(h, n) == nullptr)
                missing.push_back(n);
        // The comparison keeps the table's order, so each expected missing list is written in the
        // order its names appear in all.
        EXPECT_EQ(missing, l.missing) << l.file;
    }
}

TEST(SkfTokenStore, StandardLayoutListsPresentDevicesAndTheirContainers)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    EXPECT_EQ(SplitNames(ListOf(t.SKF_EnumDev, TRUE)),
              (std::vector<std::string>{"LockfernKey-A", "LockfernKey-B"}));
    EXPECT_EQ(SplitNames(ListOf(t.SKF_EnumDev, FALSE)),
              (std::vector<std::string>{"LockfernKey-A", "LockfernKey-B", "LockfernKey-Z"}));
    DEVHANDLE absent = nullptr;
    // An absent device cannot be connected, yet its state can still be queried and reads as
    // absent.
    EXPECT_EQ(t.SKF_ConnectDev(const_cast<char*>("LockfernKey-Z"), &absent), SAR_DEVICE_REMOVED);
    // Starting at 9, a value the call must overwrite, means an output left untouched cannot pass
    // by chance.
    ULONG state = 9;
    EXPECT_EQ(t.SKF_GetDevState(const_cast<char*>("LockfernKey-Z"), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));

    Opened b("LockfernKey-B", "LockfernApp", "");
    ASSERT_EQ(b.rc, SAR_OK);
    EXPECT_EQ(NamesUnder(t.SKF_EnumApplication, b.dev),
              (std::vector<std::string>{"LockfernApp", "SecondApp"}));
    // Containers come back in stored order, not sorted, which is why SM2-B precedes RSA-B.
    EXPECT_EQ(NamesUnder(t.SKF_EnumContainer, b.app), (std::vector<std::string>{"SM2-B", "RSA-B"}));
    DEVINFO info;
    ASSERT_EQ(t.SKF_GetDevInfo(b.dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "LockfernKey-B");

    Opened a("LockfernKey-A", "LockfernApp", "");
    ASSERT_EQ(a.rc, SAR_OK);
    EXPECT_EQ(NamesUnder(t.SKF_EnumContainer, a.app),
              (std::vector<std::string>{"RSA-A", "SM2-A", "EMPTY-A", "ENCONLY-A"}));

    Cert rsaCa = ReadPem(store.dir() + "/ca/rsa-ca.pem"), sm2Ca = ReadPem(store.dir() + "/ca/sm2-ca.pem");
    ASSERT_TRUE(rsaCa && sm2Ca);
    struct Row {
        const char* con;
        ULONG type;
        bool sign, enc;
        const char* email;
    } rows[] = {
        {"RSA-A", CONTAINER_RSA, true, true, "rsa-a@lockfernkey-a.test"},
        {"SM2-A", CONTAINER_ECC, true, true, "sm2-a@lockfernkey-a.test"},
        {"EMPTY-A", CONTAINER_EMPTY, false, false, ""},
        {"ENCONLY-A", CONTAINER_ECC, false, true, "enconly-a@lockfernkey-a.test"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.con);
        HCONTAINER con = nullptr;
        ASSERT_EQ(t.SKF_OpenContainer(a.app, const_cast<char*>(r.con), &con), SAR_OK);
        ULONG type = 9;
        ASSERT_EQ(t.SKF_GetContainerType(con, &type), SAR_OK);
        EXPECT_EQ(type, r.type);
        for (bool sign : {true, false}) {
            bool want = sign ? r.sign : r.enc;
            std::string der = ExportCert(con, sign);
            // A certificate exists exactly when the row says so; when it does not, the length
            // query itself must already report SAR_CERTNOTFOUNTERR.
            ASSERT_EQ(!der.empty(), want) << (sign ? "signing" : "encryption") << " certificate";
            if (!want) {
                ULONG len = 0;
                EXPECT_EQ(t.SKF_ExportCertificate(con, sign, nullptr, &len), SAR_CERTNOTFOUNTERR);
                continue;
            }
            Cert cert = ParseCert(der);
            ASSERT_TRUE(cert);
            bool sm2 = r.type == CONTAINER_ECC;
            EXPECT_TRUE(IssuedBy(cert.get(), sm2 ? sm2Ca.get() : rsaCa.get(), sm2));
            // Each common name is the device, the container name and the role, for example
            // "LockfernKey-A SM2-A sign".
            std::string cn = std::string("LockfernKey-A ") + r.con + (sign ? " sign" : " enc");
            EXPECT_EQ(NameEntry(cert.get(), NID_commonName), cn);
            EXPECT_EQ(NameEntry(cert.get(), NID_organizationName), "Lockfern Test");
            EXPECT_EQ(NameEntry(cert.get(), NID_organizationalUnitName), "LockfernKey-A");
            EXPECT_EQ(NameEntry(cert.get(), NID_countryName), "CN");
            EXPECT_EQ(NameEntry(cert.get(), NID_pkcs9_emailAddress), r.email);
            // The container's key is the certificate's.
            PKey certKey(X509_get_pubkey(cert.get()));
            if (sm2) {
                ECCPUBLICKEYBLOB blob;
                ULONG len = sizeof blob;
                ASSERT_EQ(t.SKF_ExportPublicKey(con, sign, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
                EXPECT_EQ(len, 132u);
                EXPECT_EQ(BlobPoint(blob), Sm2Point(certKey.get()));
            } else {
                RSAPUBLICKEYBLOB blob;
                ULONG len = sizeof blob;
                ASSERT_EQ(t.SKF_ExportPublicKey(con, sign, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
                EXPECT_EQ(len, 268u);
                EXPECT_EQ(blob.BitLen, 2048u);
                BIGNUM* n = nullptr;
                ASSERT_EQ(EVP_PKEY_get_bn_param(certKey.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
                std::string mod(256, '\0');
                // BN_bn2binpad left-pads the modulus to 256 bytes, matching the blob's big-endian
                // fixed-width Modulus field.
                BN_bn2binpad(n, reinterpret_cast<unsigned char*>(&mod[0]), 256);
                BN_free(n);
                EXPECT_EQ(S(blob.Modulus, 256), mod);
                // The four exponent bytes are compared exactly as stored.
                EXPECT_EQ(S(blob.PublicExponent, 4), std::string("\x00\x01\x00\x01", 4));
            }
        }
        EXPECT_EQ(t.SKF_CloseContainer(con), SAR_OK);
    }
}

TEST(SkfTokenStore, SmallLayoutsHoldWhatTheyPromise)
{
    SkfCalls& t = Token();
    {
        ScopedStore store("multi");
        Opened multi("MultiKey", "LockfernApp", "");
        ASSERT_EQ(multi.rc, SAR_OK);
        std::vector<std::string> names = NamesUnder(t.SKF_EnumContainer, multi.app);
        ASSERT_EQ(names, (std::vector<std::string>{"SM2-1", "RSA-1", "SM2-2", "RSA-2"}));
        std::vector<std::string> certs;
        for (const std::string& n : names) {
            HCONTAINER con = nullptr;
            ASSERT_EQ(t.SKF_OpenContainer(multi.app, const_cast<char*>(n.c_str()), &con), SAR_OK);
            ULONG type = 0;
            t.SKF_GetContainerType(con, &type);
            // In the SKF container types, 1 is RSA and 2 is ECC, so here the name prefix decides
            // the expected type.
            EXPECT_EQ(type, n.compare(0, 3, "RSA") == 0 ? 1u : 2u) << n;
            certs.push_back(ExportCert(con, true));
        }
        // Two containers of the same kind must hold different keys, so their signing certificates
        // differ.
        EXPECT_NE(certs[0], certs[2]);
        EXPECT_NE(certs[1], certs[3]);
    }
    {
        // Layouts combine in the order given.
        ScopedStore store("twins absent blank");
        EXPECT_EQ(SplitNames(ListOf(t.SKF_EnumDev, TRUE)),
                  (std::vector<std::string>{"TwinKey-1", "TwinKey-2", "BlankKey"}));
        // AbsentKey appears only in the full list, between the layouts that come before and after
        // it.
        EXPECT_EQ(SplitNames(ListOf(t.SKF_EnumDev, FALSE)),
                  (std::vector<std::string>{"TwinKey-1", "TwinKey-2", "AbsentKey", "BlankKey"}));
        // Two devices, one container name, two keys.
        Opened one("TwinKey-1", "LockfernApp", "C"), two("TwinKey-2", "LockfernApp", "C");
        ASSERT_EQ(one.rc, SAR_OK);
        ASSERT_EQ(two.rc, SAR_OK);
        ECCPUBLICKEYBLOB k1, k2;
        ULONG len = sizeof k1;
        ASSERT_EQ(t.SKF_ExportPublicKey(one.con, TRUE, reinterpret_cast<BYTE*>(&k1), &len), SAR_OK);
        len = sizeof k2;
        ASSERT_EQ(t.SKF_ExportPublicKey(two.con, TRUE, reinterpret_cast<BYTE*>(&k2), &len), SAR_OK);
        EXPECT_NE(BlobPoint(k1), BlobPoint(k2));
        Opened blank("BlankKey", "LockfernApp", "");
        ASSERT_EQ(blank.rc, SAR_OK);
        // A blank device has the application but no containers, and its list is still the two-NUL
        // empty list.
        EXPECT_TRUE(NamesUnder(t.SKF_EnumContainer, blank.app).empty());
    }
    {
        // many:N, a quarter (rounded up) in each application in turn; a
        // signing certificate and no encryption pair in each container.
        ScopedStore store("many:7");
        EXPECT_EQ(SplitNames(ListOf(t.SKF_EnumDev, TRUE)),
                  (std::vector<std::string>{"ManyKey-1", "ManyKey-2"}));
        const struct {
            const char* dev;
            const char* app;
            std::vector<std::string> containers;
        } apps[] = {
            {"ManyKey-1", "LockfernApp", {"C001", "C002"}},
            {"ManyKey-1", "SecondApp", {"C003", "C004"}},
            {"ManyKey-2", "LockfernApp", {"C005", "C006"}},
            {"ManyKey-2", "SecondApp", {"C007"}},
        };
        for (const auto& a : apps) {
            SCOPED_TRACE(std::string(a.dev) + "/" + a.app);
            Opened app(a.dev, a.app, "");
            ASSERT_EQ(app.rc, SAR_OK);
            EXPECT_EQ(NamesUnder(t.SKF_EnumContainer, app.app), a.containers);
            for (const std::string& n : a.containers) {
                Opened con(a.dev, a.app, n);
                ASSERT_EQ(con.rc, SAR_OK);
                EXPECT_FALSE(ExportCert(con.con, true).empty()) << n;
                // An empty export means the container has no encryption certificate.
                EXPECT_TRUE(ExportCert(con.con, false).empty()) << n;
            }
        }
    }
    ScopedStore none("none");
    // With no devices the list is only the closing empty name, two NUL bytes.
    EXPECT_EQ(ListOf(t.SKF_EnumDev, TRUE), std::string(2, '\0'));
}

// A command line the fixture refuses leaves nothing behind: not the store
// folder, not its CA, not a certificate.
TEST(SkfTokenFixture, RefusedCommandLineWritesNothing)
{
    std::string dir = (std::filesystem::temp_directory_path() / "skftoken-args-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir names the folder it created.
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    const std::vector<std::vector<std::string>> refused = {
        {"make", "bogus"},  // the run that once left make/ca/ in the source tree
        {"store", "standard", "bogus"},
        {"store", "many:0"},
        {"store", "many:10000"},
        {"store", "many:12x"},
        {"store", "many:"},
        {"store", "standard", "standard"},
        {"store", "many:2", "many:3"},
        {"store", "--rsa-bits", "512"},
        {"store", "--rsa-bits"},
        {"issue", "store"},
        {"issue", "store", "req.pem", "out.der", "--bogus"},
        {"issue", "store", "req.pem", "out.der"},
        {},
        {"--rsa-bits", "1024"},
    };
    for (const auto& args : refused) {
        std::string line;
        for (const std::string& a : args)
            line += " " + a;
        SCOPED_TRACE("skftoken-fixture" + line);
        // A positive exit status means the fixture refused the command line, as opposed to a crash
        // or a success.
        EXPECT_GT(FixtureStatus(args, dir, true), 0);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            left.push_back(e.path().string());
        // The folder must be empty after each refusal; anything found is removed afterwards so the
        // next case starts from an empty folder.
        EXPECT_EQ(left, std::vector<std::string>{});
        for (const std::string& path : left)
            std::filesystem::remove_all(path);
    }
    // The same folder takes a store from a good command line.
    EXPECT_EQ(FixtureStatus({"store", "none", "many:1"}, dir, true), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/store/token.json"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/store/ca/sm2-ca.pem"));
    std::filesystem::remove_all(dir);
}

// Changes made through one load of the library are seen by a second,
// independent load (another copy of the library, as another process would
// have), and nothing half-written is left behind.
TEST(SkfTokenStore, ChangesPersistAcrossLoads)
{
    ScopedStore store("standard");
    std::string copy = store.dir() + "/libskftoken-second.so";
    // dlopen would hand back the already loaded library for the same path, so a copy under another
    // name is needed to get separate library state.
    std::filesystem::copy_file(TokenPath(), copy);
    SkfCalls second;
    ASSERT_TRUE(second.Load(copy));
    // Different addresses for the same export prove the two SkfCalls point into different loads.
    ASSERT_NE(second.SKF_EnumDev, Token().SKF_EnumDev) << "the copy must be a second load";
    SkfCalls& first = Token();

    std::string certDer;
    ECCPUBLICKEYBLOB made;
    RSAPUBLICKEYBLOB madeRsa;
    {
        Opened a("LockfernKey-A", "LockfernApp", "");
        ASSERT_EQ(a.rc, SAR_OK);
        HCONTAINER con = nullptr;
        ASSERT_EQ(first.SKF_CreateContainer(a.app, const_cast<char*>("NEW"), &con), SAR_OK);
        // Creating the same name again must fail without replacing the first container.
        EXPECT_EQ(first.SKF_CreateContainer(a.app, const_cast<char*>("NEW"), &con), SAR_FILE_ALREADY_EXIST);
        ASSERT_EQ(first.SKF_GenECCKeyPair(con, SGD_SM2_1, &made), SAR_OK);
        EXPECT_TRUE(ExportCert(con, true).empty());
        certDer = std::string("not parsed by the token, only kept");
        ASSERT_EQ(first.SKF_ImportCertificate(con, TRUE, reinterpret_cast<BYTE*>(&certDer[0]),
                                              static_cast<ULONG>(certDer.size())),
                  SAR_OK);
        ASSERT_EQ(first.SKF_DeleteContainer(a.app, const_cast<char*>("EMPTY-A")), SAR_OK);
        // A second delete of the same container must report it missing.
        EXPECT_EQ(first.SKF_DeleteContainer(a.app, const_cast<char*>("EMPTY-A")), SAR_FILE_NOT_EXIST);
        ULONG retry = 0;
        EXPECT_EQ(first.SKF_VerifyPIN(a.app, USER_TYPE, const_cast<char*>("00000000"), &retry),
                  SAR_PIN_INCORRECT);
        // An RSA pair generated in a container made for it; names of up to 64 bytes.
        std::string longName(64, 'n');
        ASSERT_EQ(first.SKF_CreateContainer(a.app, &longName[0], &con), SAR_OK);
        ASSERT_EQ(first.SKF_GenRSAKeyPair(con, 1024, &madeRsa), SAR_OK);
        // A container that already holds an RSA pair refuses an ECC pair.
        EXPECT_EQ(first.SKF_GenECCKeyPair(con, SGD_SM2_1, &made), SAR_KEYINFOTYPEERR);
        longName += 'n';
        // 64 bytes is the longest name accepted; 65 is refused with SAR_NAMELENERR.
        EXPECT_EQ(first.SKF_CreateContainer(a.app, &longName[0], &con), SAR_NAMELENERR);
    }

    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ASSERT_EQ(second.SKF_ConnectDev(const_cast<char*>("LockfernKey-A"), &dev), SAR_OK);
    ASSERT_EQ(second.SKF_OpenApplication(dev, const_cast<char*>("LockfernApp"), &app), SAR_OK);
    ULONG len = 0;
    ASSERT_EQ(second.SKF_EnumContainer(app, nullptr, &len), SAR_OK);
    std::string list(len, '\0');
    ASSERT_EQ(second.SKF_EnumContainer(app, &list[0], &len), SAR_OK);
    EXPECT_EQ(SplitNames(list),
              (std::vector<std::string>{"RSA-A", "SM2-A", "ENCONLY-A", "NEW", std::string(64, 'n')}));
    ASSERT_EQ(second.SKF_OpenContainer(app, const_cast<char*>(std::string(64, 'n').c_str()), &con), SAR_OK);
    RSAPUBLICKEYBLOB seenRsa;
    len = sizeof seenRsa;
    ASSERT_EQ(second.SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&seenRsa), &len), SAR_OK);
    // The whole RSA blob, padding included, must match byte for byte what the first load returned.
    EXPECT_EQ(S(&seenRsa, sizeof seenRsa), S(&madeRsa, sizeof madeRsa));
    EXPECT_EQ(seenRsa.BitLen, 1024u);
    ASSERT_EQ(second.SKF_OpenContainer(app, const_cast<char*>("NEW"), &con), SAR_OK);
    ULONG type = 0;
    EXPECT_EQ(second.SKF_GetContainerType(con, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    ECCPUBLICKEYBLOB seen;
    len = sizeof seen;
    ASSERT_EQ(second.SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&seen), &len), SAR_OK);
    EXPECT_EQ(BlobPoint(seen), BlobPoint(made));
    len = 100;
    std::string back(100, '\0');
    // 100 bytes is room enough for the 34-byte text stored above; len then becomes the real
    // length.
    ASSERT_EQ(second.SKF_ExportCertificate(con, TRUE, reinterpret_cast<BYTE*>(&back[0]), &len), SAR_OK);
    EXPECT_EQ(back.substr(0, len), certDer);
    ULONG max = 0, left = 0;
    BOOL dflt = TRUE;
    ASSERT_EQ(second.SKF_GetPINInfo(app, USER_TYPE, &max, &left, &dflt), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(left, 5u);
    // The first load's handle of a deleted container is gone.
    EXPECT_EQ(second.SKF_DisConnectDev(dev), SAR_OK);
    EXPECT_EQ(second.SKF_CloseContainer(con), SAR_INVALIDHANDLEERR)
        << "closing the device closed its containers";

    // Every write must have finished its rename or removal, so no file with ".tmp" in its name may
    // be left in the store folder.
    for (const auto& e : std::filesystem::directory_iterator(store.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(SkfTokenPin, RetryCounterLockAndChange)
{
    ScopedStore store("standard");
    SkfCalls& t = Token();
    Opened a("LockfernKey-A", "LockfernApp", "");
    ASSERT_EQ(a.rc, SAR_OK);
    struct Step {
        ULONG type;
        const char* pin;
        ULONG rc, retry;
    } steps[] = {
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 5},
        {USER_TYPE, "", SAR_PIN_LEN_RANGE, 5},  // refused, not counted
        {USER_TYPE, "12345678", SAR_OK, 6},     // the right PIN resets the counter
        {ADMIN_TYPE, "11111111", SAR_PIN_INCORRECT, 5},
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 5},  // each PIN has its own counter
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 4},
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 3},
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 2},
        {USER_TYPE, "11111111", SAR_PIN_INCORRECT, 1},
        {USER_TYPE, "11111111", SAR_PIN_LOCKED, 0},
        {USER_TYPE, "12345678", SAR_PIN_LOCKED, 0},  // locked stays locked
        {ADMIN_TYPE, "88888888", SAR_OK, 6},
        {7, "12345678", SAR_USER_TYPE_INVALID, 0},
    };
    for (const Step& s : steps) {
        // Starting retry at 99 means a call that leaves it untouched fails the check; for the
        // invalid user type the value is not checked at all.
        ULONG retry = 99;
        EXPECT_EQ(t.SKF_VerifyPIN(a.app, s.type, const_cast<char*>(s.pin), &retry), s.rc)
            << s.type << " " << s.pin;
        if (s.rc != SAR_USER_TYPE_INVALID) {
            EXPECT_EQ(retry, s.retry) << s.type << " " << s.pin;
        }
    }

    Opened b("LockfernKey-B", "LockfernApp", "");
    ASSERT_EQ(b.rc, SAR_OK);
    ULONG retry = 0;
    // A wrong old PIN costs a try (6 to 5) and leaves the PIN unchanged.
    EXPECT_EQ(t.SKF_ChangePIN(b.app, USER_TYPE, const_cast<char*>("wrong-pin"), const_cast<char*>("24681357"),
                              &retry),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    // An empty new PIN is refused by length before any change is made.
    EXPECT_EQ(t.SKF_ChangePIN(b.app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>(""), &retry),
              SAR_PIN_LEN_RANGE);
    EXPECT_EQ(t.SKF_ChangePIN(b.app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>("24681357"),
                              &retry),
              SAR_OK);
    // A successful change resets the counter to the full 6.
    EXPECT_EQ(retry, 6u);
    // The old PIN now fails, costing a try; the correct PIN on the next line resets the counter
    // again.
    EXPECT_EQ(t.SKF_VerifyPIN(b.app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(t.SKF_VerifyPIN(b.app, USER_TYPE, const_cast<char*>("24681357"), &retry), SAR_OK);
    // The other application of the device keeps its own PIN.
    Opened second("LockfernKey-B", "SecondApp", "");
    EXPECT_EQ(t.SKF_VerifyPIN(second.app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_OK);
}

// Processes that change the store at once lose none of each other's changes.
TEST(SkfTokenStore, ConcurrentWritersLoseNothing)
{
    ScopedStore store("standard");
    const int kProcesses = 5;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        // Each child uses the library state inherited from the parent, makes one wrong PIN attempt
        // and creates its own container P0 to P4, so every write must be merged into the shared
        // store.
        if (pid == 0) {
            Opened a("LockfernKey-A", "LockfernApp", "");
            ULONG retry = 0;
            ULONG rc = Token().SKF_VerifyPIN(a.app, USER_TYPE, const_cast<char*>("99999999"), &retry);
            std::string name = "P" + std::to_string(i);
            HCONTAINER con = nullptr;
            ULONG rc2 = Token().SKF_CreateContainer(a.app, &name[0], &con);
            // _exit ends the child without running the test framework's exit handlers, and its
            // status carries whether both calls behaved.
            _exit(rc == SAR_PIN_INCORRECT && rc2 == SAR_OK ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Opened a("LockfernKey-A", "LockfernApp", "");
    ULONG max = 0, left = 0;
    BOOL dflt = FALSE;
    ASSERT_EQ(Token().SKF_GetPINInfo(a.app, USER_TYPE, &max, &left, &dflt), SAR_OK);
    // Five wrong attempts from six tries leave 6 - 5 = 1; a lost update would leave more.
    EXPECT_EQ(left, 6u - kProcesses);
    // The four standard containers plus one per child give 9; a lost create would give fewer.
    EXPECT_EQ(NamesUnder(Token().SKF_EnumContainer, a.app).size(), 4u + kProcesses);
}
