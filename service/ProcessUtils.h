#pragma once

// Process helpers: the program's own file name, a single-instance lock and
// two small utilities.

#include <cstdint>
#include <string>

// The file name of the running program (the text after the last "/" of
// /proc/self/exe), or the empty text when it cannot be read.
std::string currentExeName();

// Takes the single-instance lock "/var/run/<program name>.pid": 1 when this
// process now holds it (the file holds its process id and stays open until
// the process ends), 0 when another process holds it. Ends the process with
// status 1 when the name, the file, the lock or the write fails.
int runSingleInstance();

// The same with the lock file in directory (ending in "/"). lock takes a
// write lock on the whole open file without waiting, as fcntl does: 0, or
// -1 with errno.
int runSingleInstanceIn(const std::string& directory, int (*lock)(int fd) = nullptr);

namespace UTILS {

// Milliseconds of the monotonic clock.
uint64_t GetTickCount();

std::string int2string(int value);

}  // namespace UTILS
