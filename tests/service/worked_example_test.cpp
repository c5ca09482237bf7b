// The worked example of an encrypted GET command that README.md walks a
// page's author through: its bytes are rebuilt here from its fixed inputs
// with OpenSSL, decrypted and served by the service's own code, sent in two
// pieces, and the README's shell recipe is run and must print them.
#include <gtest/gtest.h>

#include <json/json.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HttpRequest.h"
#include "HttpsServer.h"
#include "PageClient.h"
#include "SpliceStore.h"
#include "test_bytes.h"

namespace {

// The example's inputs.
const std::string kFixedKey = "D4C3549E0F9A2A79A6F8555A62A0F0B9";
const unsigned char kTable[32] = {
    0xd7, 0x24, 0xa6, 0xb1, 0xfd, 0x7e, 0x49, 0xa5, 0x81, 0x39, 0x77, 0x96, 0x5a, 0xdd, 0x3a, 0x64,
    0x40, 0xa0, 0x5d, 0x01, 0x72, 0x09, 0x1f, 0x0f, 0x6b, 0x85, 0xf1, 0x9c, 0x2f, 0xca, 0xce, 0x7a,
};
const std::string kRankey = "LockfernExampleKey-0123456789abd";
const std::string kCommand = R"({"interfacetype":1,"id":"me","data":{}})";

// What the README shows for them.
const std::string kCheckKey = "krTGMTXyAh/J/Lbrypqlinhumq9/U8Tt";
const std::string kDataKeyHex = "9b4bc5da9b1b3bcbc44116fb2ab15f2f25d97031433b2c3b5eb3c6a416abac1e";
const std::string kDatab = "fFnCu3J+VcBHMsNhDIE/72UfwgqcO54SNdXw0mDoifQ=";
const std::string kDatac = "Ouybx4r6Np7QKoUO+77Jte0iGqGALWT2T7AhTopV2sTT4zD34RCy9bMQxXq4g6/g";
const std::string kStr =
    R"({"rankey":"LockfernExampleKey-0123456789abd","datab":"fFnCu3J+VcBHMsNhDIE/72UfwgqcO54SNdXw0mDoifQ=",)"
    R"("datac":"Ouybx4r6Np7QKoUO+77Jte0iGqGALWT2T7AhTopV2sTT4zD34RCy9bMQxXq4g6/g"})";
// The two pieces of the URL-encoded "str": the first ends after an escape.
const std::string kPiece1 = "%7B%22rankey%22%3A%22LockfernExampleKey-0123456789abd%22%2C";
const std::string kPiece2 =
    "%22datab%22%3A%22fFnCu3J%2BVcBHMsNhDIE%2F72UfwgqcO54SNdXw0mDoifQ%3D%22%2C%22datac%22%3A%22"
    "Ouybx4r6Np7QKoUO%2B77Jte0iGqGALWT2T7AhTopV2sTT4zD34RCy9bMQxXq4g6%2Fg%22%7D";
const std::string kQuery = "jsoncallback=cb&str=" + kPiece1 + kPiece2;
// The version query's answer on a machine of none of the three distributions.
const std::string kVersionReply = R"({"code":0,"data":"1.0.0.1 "})";

std::string Padded()
{
    return kCommand + std::string((16 - kCommand.size() % 16) % 16, ' ');
}

// AES-256 in ECB mode over whole blocks, with OpenSSL's own cipher.
std::string Ecb(const std::string& data, const std::string& key, bool encrypt)
{
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(data.size() % 16, 0u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                               reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.resize(ok ? static_cast<size_t>(n + tail) : 0);
    return out;
}

std::string g_received;

// Stands in for the command envelope: records the command and, when it is a
// JSON object as the envelope reads one, answers what the version query
// answers.
int VersionEntry(const std::string& text, int (*notify)(const std::string&), CHttpRequest*)
{
    g_received = text;
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    if (reader.parse(text, root) && root.isObject())
        notify(kVersionReply);
    return 0;
}

struct Server : CHttpsServer {
    std::string Serve(const std::string& request)
    {
        std::string reply = HandleRequest(request.c_str(), VersionEntry);
        m_request.Dettach();
        return reply;
    }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What the recipe prints: each name left-aligned in 9 columns, a blank, the value.
std::string RecipeOutput()
{
    const std::pair<const char*, std::string> rows[] = {
        {"check key", kCheckKey}, {"data key", kDataKeyHex}, {"datab", kDatab},
        {"datac", kDatac},        {"str", kStr},             {"query", kQuery},
    };
    std::string out;
    for (const auto& row : rows) {
        std::string name = row.first;
        out += name + std::string(9 - name.size(), ' ') + " " + row.second + "\n";
    }
    return out;
}

TEST(WorkedExample, RebuildsFromItsInputsWithOpenSSL)
{
    // The check key: the request key decrypted under the fixed key's 32
    // characters, in Base64, cut to 32 characters.
    std::string k = Ecb(kRankey, kFixedKey, false);
    std::string checkKey = pageclient::Base64(k).substr(0, 32);
    EXPECT_EQ(checkKey, kCheckKey);
    EXPECT_EQ(pageclient::Base64(Ecb(kRankey, checkKey, true)), kDatab);

    std::string dataKey(32, '\0');
    for (size_t i = 0; i < 32; ++i)
        dataKey[i] = static_cast<char>(static_cast<unsigned char>(kRankey[i]) ^ kTable[i]);
    EXPECT_EQ(HexOf(dataKey), kDataKeyHex);
    EXPECT_EQ(pageclient::Base64(Ecb(Padded(), dataKey, true)), kDatac);

    EXPECT_EQ(R"({"rankey":")" + kRankey + R"(","datab":")" + kDatab + R"(","datac":")" + kDatac +
                  R"("})",
              kStr);
    // The query escapes as encodeURIComponent does, in upper case.
    EXPECT_EQ(pageclient::UrlEncode(kStr), kPiece1 + kPiece2);
}

TEST(WorkedExample, DecryptsToItsCommandThroughTheService)
{
    EXPECT_EQ(CHttpRequest::DecryptStr(kStr), Padded());

    CHttpRequest request;
    EXPECT_EQ(request.ParseRequestUrl("/?" + kQuery), 1);
    EXPECT_EQ(request.QueryRequestPara("jsoncallback"), "cb");
    EXPECT_EQ(request.QueryRequestPara("str"), Padded());

    Server server;
    EXPECT_EQ(server.Serve(pageclient::GetRequest(kQuery)), pageclient::Get200("cb", kVersionReply));
    EXPECT_EQ(g_received, Padded());

    // Escapes in lower case (curl --data-urlencode writes them so) are no
    // escapes to the service: the object no longer reads as JSON.
    std::string lower = kQuery;
    for (size_t at = lower.find('%'); at != std::string::npos; at = lower.find('%', at + 1)) {
        for (size_t i = at + 1; i <= at + 2; ++i)
            lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(lower[i])));
    }
    EXPECT_EQ(server.Serve(pageclient::GetRequest(lower)), pageclient::Get200("cb", "{}"));
}

TEST(WorkedExample, InTwoPiecesRunsOnTheLast)
{
    g_splicemap.Clear();
    Server server;
    EXPECT_EQ(server.Serve(pageclient::GetRequest("jsoncallback=cb&spliceid=ex1&splicenum=1&str=" +
                                                  kPiece1)),
              pageclient::Get200("cb", "{}"));
    EXPECT_TRUE(g_splicemap.Holds("ex1"));
    g_received.clear();
    EXPECT_EQ(server.Serve(pageclient::GetRequest("jsoncallback=cb&spliceid=ex1&splicenum=-1&str=" +
                                                  kPiece2)),
              pageclient::Get200("cb", kVersionReply));
    EXPECT_EQ(g_received, Padded());
    EXPECT_FALSE(g_splicemap.Holds("ex1"));
}

TEST(WorkedExample, ReadmeShowsItAndItsRecipeRuns)
{
    const std::string readme = ReadFile(std::string(LOCKFERN_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    for (const std::string& shown :
         {kRankey, kCommand, kCheckKey, kDataKeyHex, kDatab, kDatac, kStr, kQuery, kPiece1, kPiece2,
          "cb(" + kVersionReply + ")"})
        EXPECT_NE(readme.find(shown), std::string::npos) << shown;
    for (const std::string& line : Lines(RecipeOutput()))
        EXPECT_NE(readme.find("    " + line + "\n"), std::string::npos) << line;

    // The recipe: the indented block that starts with the fixed key.
    std::vector<std::string> lines = Lines(readme);
    std::string recipe;
    bool in = false;
    for (const std::string& line : lines) {
        if (!in && line.rfind("    FIXED=" + kFixedKey, 0) == 0)
            in = true;
        if (in && line.rfind("    ", 0) != 0)
            break;
        if (in)
            recipe += line.substr(4) + "\n";
    }
    ASSERT_FALSE(recipe.empty()) << "no recipe in README.md";

    char path[] = "/tmp/lockfern-recipe-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, recipe.data(), recipe.size()), static_cast<ssize_t>(recipe.size()));
    close(fd);
    std::string output;
    FILE* run = popen(("bash " + std::string(path) + " 2>&1").c_str(), "r");
    ASSERT_NE(run, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, run)) > 0;)
        output.append(buffer, n);
    int status = pclose(run);
    unlink(path);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, RecipeOutput());
}

}  // namespace
