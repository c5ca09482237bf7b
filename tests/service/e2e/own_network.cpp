// Each end-to-end test program runs in a network namespace of its own where
// the machine lets it make one (root): the service's ports 5526..5530 are
// then its own, whatever holds them on the machine or in the test beside it,
// and ctest runs these tests side by side (see tests/service/extra.cmake).
// Elsewhere the tests use the machine's network and run one at a time; a
// namespace whose loopback device does not come up is left for the
// machine's network too.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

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

// The network namespace the calling thread is in, e.g. "net:[4026531992]".
std::string NetworkOfThisThread()
{
    char name[64] = {0};
    const ssize_t n = readlink("/proc/thread-self/ns/net", name, sizeof name - 1);
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}

// A namespace whose loopback device does not take its address is left at
// once: the tests then go on on the network they came from, as where no
// namespace can be made, not in a half-made one.
TEST(OwnNetwork, AHalfMadeNamespaceIsLeft)
{
    {
        pageclient::PrivateNetwork whole;
        if (!whole.Ready())
            GTEST_SKIP() << "no network namespace can be made here: " << whole.Why();
    }
    const std::string before = NetworkOfThisThread();
    ASSERT_FALSE(before.empty());
    // A multicast address: no device takes it as its own.
    pageclient::PrivateNetwork halfMade(inet_addr("224.0.0.1"));
    EXPECT_FALSE(halfMade.Ready());
    EXPECT_NE(halfMade.Why().find("the second address was not taken"), std::string::npos) << halfMade.Why();
    EXPECT_EQ(NetworkOfThisThread(), before) << halfMade.Why();
}

}  // namespace
