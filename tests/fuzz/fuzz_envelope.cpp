// Fuzzes the command envelope and the command library: any bytes as the
// command text must come back as a code, never as a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LockfernEntry.h"
#include "VLSMLib.h"

namespace {

std::string g_last;
size_t g_notified = 0;

int record(const std::string& reply)
{
    g_last = reply;
    ++g_notified;
    return 0;
}

// The client libraries live as long as the process, but the map that holds
// them is destroyed with the other statics before the leak check at exit.
// Release them just before that, so only real leaks are reported.
void releaseLibraries()
{
    for (auto& entry : m_sm) {
        delete entry.second;
        entry.second = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    atexit(releaseLibraries);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    LockfernEntry(text, record, nullptr);
    return 0;
}
