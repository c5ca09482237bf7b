#pragma once

// A self-test of the command library: the sample commands of the protocol
// run one after another through one library, as a page would send them.

#include <string>
#include <vector>

class VLSMLib;

struct SelfTestCommand {
    const char* what;  // what the command asks for
    std::string text;  // the command JSON
    bool run;          // whether the self-test runs it
};

// Every sample command, in order: the nine that the self-test runs, then
// the ones it keeps for reference (request generation, import, export,
// delete, key count, key selection).
const std::vector<SelfTestCommand>& SelfTestCommands();

// Runs the nine sample commands through lib in order, emptying the reply
// before each, and returns their replies.
std::vector<std::string> RunSelfTest(VLSMLib& lib);

// Runs the self-test on a fresh library, waits for one character on
// standard input and returns 0.
int test();
