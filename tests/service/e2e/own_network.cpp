// Each end-to-end test program runs in a network namespace of its own where
// the machine lets it make one (root): the service's ports 5526..5530 are
// then its own, whatever holds them on the machine or in the test beside it,
// and ctest runs these tests side by side (see tests/service/extra.cmake).
// Elsewhere the tests use the machine's network and run one at a time.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "PageClient.h"

namespace {

class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Entered before any test starts a thread or a child, and left only
        // at exit: every process the tests start lives in it too.
        m_net.reset(new pageclient::PrivateNetwork());
        if (!m_net->Ready())
            printf("end-to-end tests on the machine's own network: %s\n", m_net->Why().c_str());
    }

private:
    std::unique_ptr<pageclient::PrivateNetwork> m_net;
};

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork());

}  // namespace
