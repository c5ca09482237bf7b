// Where the test devices are: the libraries of tests/devices, the token's
// fixture program and its stores.
#pragma once

#include <cstdlib>
#include <string>

// The folder that LOCKFERN_TEST_DEVICE_DIR names in the environment when it
// is set (scripts/test.sh, run by a user, names a copy owned by root there:
// the service loads only libraries in root's folders), else the build's own.
inline std::string TestDeviceDir()
{
    const char* dir = getenv("LOCKFERN_TEST_DEVICE_DIR");
    if (dir != nullptr && *dir != '\0')
        return dir;
#ifdef LOCKFERN_TEST_DEVICE_DIR
    return LOCKFERN_TEST_DEVICE_DIR;
#else
    return "build/testdevices";
#endif
}
