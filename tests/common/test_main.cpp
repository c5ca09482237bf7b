// gtest entry point shared by every test program: the process-wide OpenSSL
// start-up runs first, as it does in the service.
#include <gtest/gtest.h>

#include "OpensslInit.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!InitOpensslProviders())
        return 2;
    return RUN_ALL_TESTS();
}
