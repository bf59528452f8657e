// What the engine must do alike with either capture (cgroup and nftables, eBPF), as the program
// drives it through SunnyNet.dll, in the laboratory of testsupport/netns_lab.h: each test runs
// once with each capture.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "interceptor/integration/engine_fixture.h"

namespace varnelo::interceptor {
namespace {

using namespace lab;

template <typename Fixture>
class BothCaptures : public Fixture {};

struct CaptureName {
    template <typename Fixture>
    static std::string GetName(int) {
        return Fixture::kCaptureName;
    }
};

using Captures = ::testing::Types<EngineFixture<true>, EngineFixture<false>>;
TYPED_TEST_SUITE(BothCaptures, Captures, CaptureName);

// ProcessCancelAll and ProcessDelPid each let a captured process connect directly again (and,
// with the cgroup capture, put it back into its own cgroup).
TYPED_TEST(BothCaptures, CancelAllAndDelPidLetTheProcessConnectDirectlyAgain) {
    Client client;
    const std::string origin = CgroupOf(client.pid());
    struct Case {
        const char* what;
        void (*release)(int ctx, pid_t pid);
    } cases[] = {
        {"ProcessCancelAll", [](int ctx, pid_t) { ProcessCancelAll(ctx); }},
        {"ProcessDelPid", [](int ctx, pid_t pid) { ProcessDelPid(ctx, pid); }},
    };
    for (const auto& c : cases) {
        ProcessAddPid(this->ctx_, client.pid());
        if (TypeParam::kNftables) {
            EXPECT_NE(CgroupOf(client.pid()), origin) << c.what;
        }
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
        EXPECT_EQ(this->LastSource(), kProxySourceV4) << c.what;
        c.release(this->ctx_, client.pid());
        if (TypeParam::kNftables) {
            EXPECT_EQ(CgroupOf(client.pid()), origin) << c.what;
        }
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
        EXPECT_EQ(this->LastSource(), kClientV4) << c.what;
    }
}

// A program that is not captured connects straight to the engine's listeners, again and again:
// every connection is refused (none loops back into the engine; the kernel capture refuses them
// before they reach it), the engine keeps no descriptor for them and says why.
TYPED_TEST(BothCaptures, ConnectionsStraightToTheEnginesPortAreRefused) {
    constexpr uint16_t kEnginePort = 47001;
    this->RestartOnPort(kEnginePort);
    Client stranger;
    int before = OpenDescriptors();
    for (const char* address : {"127.0.0.1", "::1"}) {
        for (int round = 0; round < 5; ++round) {
            EXPECT_NE(stranger.Connect(address, kEnginePort, 20, 100), "ok") << address;
        }
    }
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 2; }))
        << before << " -> " << OpenDescriptors();
    EXPECT_EQ(this->server_->Count(), 0u);
    std::string error = TakeText(SunnyNetError(this->ctx_));
    EXPECT_TRUE(error.find("engine itself") != std::string::npos ||
                error.find("destination of a captured connection is unknown") !=
                    std::string::npos ||
                error.find("not captured was refused the engine") != std::string::npos)
        << error;
    // The engine still carries captured connections.
    Client captured;
    ProcessAddPid(this->ctx_, captured.pid());
    EXPECT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(this->LastSource(), kProxySourceV4);
}

// With the engine's process almost out of descriptors, a captured program's connections fail or
// go through the proxy, never direct; the engine recovers once descriptors are free.
TYPED_TEST(BothCaptures, DescriptorExhaustionNeverLetsACapturedConnectionGoDirect) {
    Client captured;
    ProcessAddPid(this->ctx_, captured.pid());
    ASSERT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
    this->server_->Reset();
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Room for the reserve and a handful of connections, no more (the soft limit: the engine
    // reads it at every connection).
    rlimit limit{static_cast<rlim_t>(OpenDescriptors()) + 100, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::string result = captured.Connect(kDestinationV4, kDestinationPort, 200, 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_NE(result, "ok");
    auto sources = this->server_->Sources();
    EXPECT_EQ(std::count(sources.begin(), sources.end(), std::string(kClientV4)), 0);
    std::string error = TakeText(SunnyNetError(this->ctx_));
    EXPECT_NE(error.find("out of file descriptors"), std::string::npos) << error;
    EXPECT_EQ(captured.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(this->LastSource(), kProxySourceV4);
}

TYPED_TEST(BothCaptures, CaptureOfAllProcessesCanBeSwitchedOnAndOff) {
    Client client;
    ProcessALLName(this->ctx_, 1, 0);
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(this->LastSource(), kProxySourceV4);
    ProcessALLName(this->ctx_, 0, 0);
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(this->LastSource(), kClientV4);
}

}  // namespace
}  // namespace varnelo::interceptor
