// The self-test: its sample commands say what the protocol asks for, with
// sample data that OpenSSL reads as described, and running them through a
// command library without any device answers each with a failure reply of
// its own command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <json/json.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "Codec.h"
#include "SelfTest.h"
#include "VLSMLib.h"

namespace {

Json::Value Parse(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << text << errors;
    return root;
}

std::set<std::string> Keys(const Json::Value& v)
{
    std::set<std::string> keys;
    for (const std::string& k : v.getMemberNames())
        keys.insert(k);
    return keys;
}

PKCS7* ReadPkcs7(const std::string& base64)
{
    std::string der = Base64::decode64(base64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(p7, nullptr);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
    return p7;
}

std::string CommonName(X509_NAME* name)
{
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
    return cn;
}

const std::vector<SelfTestCommand>& Commands()
{
    return SelfTestCommands();
}

// The key sets and the fixed values of the sample commands, in order.
TEST(SelfTestCommands, CarryTheKeysOfTheProtocol)
{
    const struct {
        std::set<std::string> keys;
        const char* code;  // "pcode" or "ccode"
        int value;
        bool run;
    } expected[] = {
        {{"name", "type", "pcode"}, "pcode", 0, true},
        {{"pid", "pcode", "query"}, "pcode", 5, true},
        {{"pid", "certid", "pcode", "type"}, "pcode", 6, true},
        {{"pid", "ccode"}, "ccode", 0, true},
        {{"pid", "sign", "flags", "ccode"}, "ccode", 1, true},
        {{"pid", "msg", "signed", "flags", "ccode"}, "ccode", 2, true},
        {{"pid", "plain", "type", "ccode"}, "ccode", 3, true},
        {{"pid", "cipher", "type", "ccode"}, "ccode", 4, true},
        {{"pid", "pin", "ccode"}, "ccode", 5, true},
        {{"pid", "pcode", "csrinfo"}, "pcode", 1, false},
        {{"pid", "format", "data", "pcode"}, "pcode", 2, false},
        {{"pid", "certid", "pin", "pcode"}, "pcode", 3, false},
        {{"pid", "certid", "pcode"}, "pcode", 4, false},
        {{"pid", "pcode"}, "pcode", 7, false},
        {{"pid", "keyindex", "pcode"}, "pcode", 8, false},
    };
    ASSERT_EQ(Commands().size(), std::size(expected));
    for (size_t i = 0; i < Commands().size(); ++i) {
        Json::Value c = Parse(Commands()[i].text);
        EXPECT_EQ(Keys(c), expected[i].keys) << i;
        EXPECT_EQ(c[expected[i].code], expected[i].value) << i;
        EXPECT_EQ(Commands()[i].run, expected[i].run) << i;
        if (c.isMember("pid")) {
            EXPECT_EQ(c["pid"], 0) << i;
        }
    }

    Json::Value reg = Parse(Commands()[0].text);
    EXPECT_EQ(reg["type"], 3);
    EXPECT_EQ(reg["name"].asString().rfind("/usr/lib/", 0), 0u);
    EXPECT_EQ(Keys(Parse(Commands()[1].text)["query"]), std::set<std::string>{"cn"});
    EXPECT_EQ(Parse(Commands()[2].text)["certid"], 0);
    EXPECT_EQ(Parse(Commands()[2].text)["type"], 1);
    EXPECT_EQ(Parse(Commands()[4].text)["flags"], 512);
    EXPECT_EQ(Parse(Commands()[5].text)["flags"], 0);
    EXPECT_EQ(Parse(Commands()[6].text)["plain"], "encrypt message");
    EXPECT_EQ(Parse(Commands()[6].text)["type"], 0);
    EXPECT_EQ(Parse(Commands()[7].text)["type"], 0);
    EXPECT_EQ(Parse(Commands()[8].text)["pin"].asString().size(), 8u);
    EXPECT_EQ(Parse(Commands()[11].text)["pin"].asString().size(), 6u);
    EXPECT_EQ(Parse(Commands()[10].text)["format"], 2);

    Json::Value csr = Parse(Commands()[9].text)["csrinfo"];
    EXPECT_EQ(Keys(csr), (std::set<std::string>{"keyLabel", "notAfter", "keySize", "exportable",
                                                "cn", "c", "e", "o", "ou"}));
    EXPECT_EQ(csr["notAfter"], 63072000);
    EXPECT_EQ(csr["keySize"], 1024);
    EXPECT_EQ(csr["exportable"], 1);
    EXPECT_EQ(csr["cn"], "test");
    EXPECT_EQ(csr["c"], "CN");
    EXPECT_EQ(csr["o"], "O");
    EXPECT_EQ(csr["ou"], "OU");
}

// The XML sample, the signature over it, the ciphertext and the SM2 chain,
// read by OpenSSL.
TEST(SelfTestCommands, SampleDataIsWhatItSays)
{
    Json::Value sign = Parse(Commands()[4].text);
    std::string xml = Base64::decode64(sign["sign"].asString());
    EXPECT_EQ(xml.size(), 202u);
    for (const char* element : {"<T>", "<D>", "<M>", "<k>", "<v>", "<E>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;

    // Detached PKCS#7 over exactly these bytes, with its signer certificate.
    Json::Value verify = Parse(Commands()[5].text);
    EXPECT_EQ(verify["msg"], sign["sign"]);
    PKCS7* p7 = ReadPkcs7(verify["signed"].asString());
    ASSERT_NE(p7, nullptr);
    EXPECT_TRUE(PKCS7_type_is_signed(p7));
    EXPECT_TRUE(PKCS7_get_detached(p7));
    BIO* content = BIO_new_mem_buf(xml.data(), static_cast<int>(xml.size()));
    EXPECT_EQ(PKCS7_verify(p7, nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY),
              1);
    BIO_free(content);
    std::string altered = xml;
    altered[100] ^= 1;
    content = BIO_new_mem_buf(altered.data(), static_cast<int>(altered.size()));
    EXPECT_NE(PKCS7_verify(p7, nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY),
              1);
    BIO_free(content);
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    ASSERT_EQ(sk_X509_num(signers), 1);
    X509* signer = sk_X509_value(signers, 0);
    EXPECT_EQ(CommonName(X509_get_subject_name(signer)), "test");

    // 256 bytes of RSA ciphertext for the signer's 2048-bit key.
    Json::Value decrypt = Parse(Commands()[7].text);
    EXPECT_EQ(decrypt["cipher"].asString().size(), 344u);
    EXPECT_EQ(Base64::decode64(decrypt["cipher"].asString()).size(), 256u);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(signer)), 2048);
    sk_X509_free(signers);
    PKCS7_free(p7);

    // Certificates only: an SM2 root and an SM2 end entity that it issued.
    PKCS7* chain = ReadPkcs7(Parse(Commands()[10].text)["data"].asString());
    ASSERT_NE(chain, nullptr);
    ASSERT_TRUE(PKCS7_type_is_signed(chain));
    STACK_OF(X509)* certs = chain->d.sign->cert;
    ASSERT_EQ(sk_X509_num(certs), 2);
    for (int i = 0; i < 2; ++i) {
        char group[64] = {0};
        size_t len = 0;
        EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(certs, i));
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
        EXPECT_STREQ(group, "SM2");
    }
    X509* root = sk_X509_value(certs, 0);
    X509* leaf = sk_X509_value(certs, 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(root), X509_get_subject_name(root)), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(root)), 0);
    EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_subject_name(root)), 0);
    PKCS7_free(chain);
}

// Without any device (the sample library is not installed here), nothing
// registers, nothing is selected and every command fails, each with a reply
// that names its own command.
TEST(SelfTest, NineRepliesEachFailingForItsOwnCommand)
{
    VLSMLib lib;
    testing::internal::CaptureStdout();
    std::vector<std::string> replies = RunSelfTest(lib);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(replies.size(), 9u);
    size_t r = 0;
    for (const SelfTestCommand& command : Commands()) {
        if (!command.run)
            continue;
        const std::string& reply = replies[r++];
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
        Json::Value got = Parse(reply);
        Json::Value sent = Parse(command.text);
        ASSERT_TRUE(got.isObject()) << reply;
        ASSERT_TRUE(got["code"].isInt()) << reply;
        EXPECT_NE(got["code"].asInt(), 0) << command.what << ": " << reply;
        if (sent.isMember("ccode")) {
            EXPECT_EQ(got["ccode"], sent["ccode"]) << reply;
            EXPECT_EQ(got["code"], -2) << command.what << ": " << reply;
        } else {
            // A provider command's own reply echoes "pcode"; the fallback
            // reply carries it under "pid".
            EXPECT_EQ(got.isMember("pcode") ? got["pcode"] : got["pid"], sent["pcode"]) << reply;
        }
    }
    EXPECT_TRUE(lib.m_pl.empty());
    EXPECT_EQ(lib.m_cert, nullptr);
}

// test() runs the nine commands, then waits for a character on standard
// input before it returns 0.
TEST(SelfTest, WaitsForOneCharacterThenReturnsZero)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        setvbuf(stdout, nullptr, _IOLBF, 0);  // as the service's own main does
        int ret = test();
        fflush(stdout);
        _exit(ret == 0 ? 0 : 3);
    }
    close(in[0]);
    close(out[1]);

    // The nine commands have run once the traces of nine parses are out.
    std::string traces;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto parses = [&traces] {
        size_t n = 0;
        for (size_t p = traces.find("VLSMLib invoke 1 "); p != std::string::npos;
             p = traces.find("VLSMLib invoke 1 ", p + 1))
            ++n;
        return n;
    };
    while (parses() < 9 && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {out[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            traces.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(parses(), 9u);
    usleep(200000);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "returned without waiting for input";

    ASSERT_EQ(write(in[1], "\n", 1), 1);
    close(in[1]);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
}

}  // namespace
