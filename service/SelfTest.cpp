/*
 * Builds a fixed list of sample commands as compact JSON text, then feeds those marked to run
 * through a VLSMLib's invoke and collects the replies in order. The list is built once, on the
 * first call to SelfTestCommands, and kept for the rest of the process. The sample texts come from
 * the included samples file. test runs the marked commands, drops their replies, and waits for a
 * character on standard input before returning 0.
 */
#include "SelfTest.h"

#include <json/json.h>

#include <cstdio>

#include "Codec.h"
#include "VLSMLib.h"

// Json::FastWriter writes the commands as the pages send them; newer JsonCpp
// releases mark it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

#include "SelfTestSamples.inc"

// A vendor's SKF library as such libraries are installed.
const char kSampleLibrary[] = "/usr/lib/libvendor_skf.so";

std::string Compact(const Json::Value& command)
{
    Json::FastWriter writer;
    // Without this call, the text would end in a newline.
    writer.omitEndingLineFeed();
    return writer.write(command);
}

// Members are assigned through operator[], so a name given twice keeps its last value.
Json::Value Command(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value command(Json::objectValue);
    for (const auto& m : members)
        command[m.first] = m.second;
    return command;
}

std::vector<SelfTestCommand> MakeCommands()
{
    // The XML sample is encoded to Base64 once, and the same text serves both the sign and the
    // verify command.
    const std::string xml = Base64::encode64(kSampleXml);

    Json::Value query(Json::objectValue);
    query["cn"] = "test";

    Json::Value csrinfo(Json::objectValue);
    csrinfo["keyLabel"] = "lockfern-sample-key";
    csrinfo["notAfter"] = 63072000;
    csrinfo["keySize"] = 1024;
    csrinfo["exportable"] = 1;
    csrinfo["cn"] = "test";
    csrinfo["c"] = "CN";
    csrinfo["e"] = "test@example.com";
    csrinfo["o"] = "O";
    csrinfo["ou"] = "OU";

    // The third field says whether RunSelfTest sends the command. The first nine entries run; the
    // last six are only listed.
    return {
        {"register the SKF library",
         Compact(Command({{"name", kSampleLibrary}, {"type", 3}, {"pcode", 0}})), true},
        {"list the certificates named test",
         Compact(Command({{"pid", 0}, {"pcode", 5}, {"query", query}})), true},
        {"select the first certificate",
         Compact(Command({{"pid", 0}, {"certid", 0}, {"pcode", 6}, {"type", 1}})), true},
        {"read the selected certificate", Compact(Command({{"pid", 0}, {"ccode", 0}})), true},
        {"sign the XML sample",
         Compact(Command({{"pid", 0}, {"sign", xml}, {"flags", 512}, {"ccode", 1}})), true},
        {"verify a signature over the XML sample",
         Compact(Command({{"pid", 0},
                          {"msg", xml},
                          {"signed", kSampleSignedBase64},
                          {"flags", 0},
                          {"ccode", 2}})),
         true},
        {"encrypt a message",
         Compact(Command({{"pid", 0}, {"plain", "encrypt message"}, {"type", 0}, {"ccode", 3}})),
         true},
        {"decrypt a ciphertext",
         Compact(Command(
             {{"pid", 0}, {"cipher", kSampleCipherBase64}, {"type", 0}, {"ccode", 4}})),
         true},
        {"set the PIN", Compact(Command({{"pid", 0}, {"pin", "12345678"}, {"ccode", 5}})), true},
        {"make a certificate request",
         Compact(Command({{"pid", 0}, {"pcode", 1}, {"csrinfo", csrinfo}})), false},
        {"import an SM2 certificate chain",
         Compact(Command(
             {{"pid", 0}, {"format", 2}, {"data", kSampleSm2ChainBase64}, {"pcode", 2}})),
         false},
        {"export the first certificate",
         Compact(Command({{"pid", 0}, {"certid", 0}, {"pin", "123456"}, {"pcode", 3}})), false},
        {"delete the first certificate",
         Compact(Command({{"pid", 0}, {"certid", 0}, {"pcode", 4}})), false},
        {"count the keys", Compact(Command({{"pid", 0}, {"pcode", 7}})), false},
        {"select a key", Compact(Command({{"pid", 0}, {"keyindex", 0}, {"pcode", 8}})), false},
    };
}

}  // namespace

const std::vector<SelfTestCommand>& SelfTestCommands()
{
    // A function-local static is initialised once, on first use, and C++ makes that initialisation
    // thread-safe.
    static const std::vector<SelfTestCommand> commands = MakeCommands();
    return commands;
}

std::vector<std::string> RunSelfTest(VLSMLib& lib)
{
    std::vector<std::string> replies;
    std::string reply;
    for (const SelfTestCommand& command : SelfTestCommands()) {
        if (!command.run)
            continue;
        // invoke is handed a copy, so the kept list is unchanged whatever invoke does with its
        // first argument.
        std::string request = command.text;
        // The reply string is reused across commands. Clearing it means a command whose invoke
        // writes nothing records an empty reply rather than the previous one.
        reply.clear();
        lib.invoke(request, reply);
        replies.push_back(reply);
    }
    return replies;
}

int test()
{
    VLSMLib lib;
    RunSelfTest(lib);
    // Blocks until one character arrives on standard input.
    getchar();
    return 0;
}

#pragma GCC diagnostic pop
