// The engine's fallback capture (cgroup and nftables) as the program drives it, through
// SunnyNet.dll, against a real SOCKS5 proxy in network namespaces of the test's own (see
// testsupport/netns_lab.h).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "interceptor/capture/cgroup2.h"
#include "interceptor/capture/cgroup_capture.h"
#include "interceptor/capture/nft_rules.h"
#include "interceptor/integration/engine_fixture.h"

namespace varnelo::interceptor {
namespace {

using namespace lab;

// The fallback capture: the engine's cgroup and nftables table (eBPF switched off).
using EngineTest = EngineFixture<true>;

// SetUpTestSuite set VARNELO_CAPTURE=nftables before SetUp called OpenDrive, so the error text is
// a report of the capture in use, not a failure, and it quotes the switch as the reason eBPF was
// not used. Once UnDrive closes the capture, the same call is expected to return an empty text.
TEST_F(EngineTest, TheEngineSaysWhichCaptureItUsesAndWhy) {
    EXPECT_EQ(TakeText(SunnyNetError(ctx_)),
              "capture in use: cgroup and nftables (eBPF not used: switched off "
              "(VARNELO_CAPTURE=nftables))");
    UnDrive(ctx_);
    EXPECT_EQ(TakeText(SunnyNetError(ctx_)), "");
}

// Each case is judged only by the source address the destination logs: the proxy's source address
// means the connection went through the SOCKS5 proxy, and the client's own address means it went
// direct.
TEST_F(EngineTest, CapturedProcessAndItsChildrenGoThroughTheProxyOthersAndLocalAddressesDirect) {
    Client captured, other;
    // Only `captured` is registered; `other` runs the same connects as the uncaptured control.
    ProcessAddPid(ctx_, captured.pid());
    struct Case {
        const char* what;
        Client* client;
        bool fromChild;
        const char* address;
        uint16_t port;
        const char* expectedSource;
    } cases[] = {
        {"captured", &captured, false, kDestinationV4, kDestinationPort, kProxySourceV4},
        {"not captured", &other, false, kDestinationV4, kDestinationPort, kClientV4},
        {"child of captured", &captured, true, kDestinationV4, kDestinationPort, kProxySourceV4},
        {"captured, machine's own address", &captured, false, kClientV4, kLocalPort, kClientV4},
    };
    for (const auto& c : cases) {
        // ConnectFromChild covers a process forked after registration, which must inherit the
        // capture without its own ProcessAddPid.
        std::string result = c.fromChild ? c.client->ConnectFromChild(c.address, c.port)
                                         : c.client->Connect(c.address, c.port);
        EXPECT_EQ(result, "ok") << c.what;
        EXPECT_EQ(LastSource(), c.expectedSource) << c.what;
    }
    // Four cases and one logged connection each, so a count other than four means a connection was
    // lost or logged twice.
    EXPECT_EQ(server_->Count(), std::size(cases));
}

TEST_F(EngineTest, TheEngineNeverCapturesItsOwnProcess) {
    // The engine runs inside this test process, so registering its pid, or the task id of one of
    // its threads, must leave its cgroup as it was before.
    std::string own = CgroupOf(::getpid());
    OwnThread thread;
    // OwnThread supplies a task id that differs from the pid, so a lookup by thread id is
    // exercised as well as one by process id.
    for (pid_t id : {::getpid(), thread.Id()}) {
        ProcessAddPid(ctx_, id);
        EXPECT_EQ(CgroupOf(::getpid()), own) << id;
    }
}

TEST_F(EngineTest, Ipv6ConnectionsThroughAnIpv6Proxy) {
    // This replaces the IPv4 proxy set in SetUp; the uncaptured client below must still reach the
    // IPv6 destination directly.
    ASSERT_EQ(SetGlobalProxy(ctx_, ProxyUrl(kProxyV6).c_str(), 0), 1);
    Client captured, other;
    ProcessAddPid(ctx_, captured.pid());
    EXPECT_EQ(captured.Connect(kDestinationV6, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kProxySourceV6);
    EXPECT_EQ(other.Connect(kDestinationV6, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV6);
}

TEST_F(EngineTest, RepeatedAddPidOfACapturedProcessIsCheap) {
    Client client;
    ProcessAddPid(ctx_, client.pid());
    std::string captured = CgroupOf(client.pid());
    constexpr int kCalls = 20000;
    auto start = std::chrono::steady_clock::now();
    // Every call after the first targets an already captured pid; the timing is only printed, and
    // the checks below confirm that the repeats changed neither the cgroup nor the proxied path.
    for (int i = 0; i < kCalls; ++i) ProcessAddPid(ctx_, client.pid());
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A figure for the record, not a limit.
    std::printf("ProcessAddPid of a captured process: %.2f us per call\n",
                std::chrono::duration<double, std::micro>(elapsed).count() / kCalls);
    EXPECT_EQ(CgroupOf(client.pid()), captured);
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kProxySourceV4);
}

TEST_F(EngineTest, AProxyThatCannotBeUsedIsRefusedInBoundedTimeWithItsOwnReason) {
    // A listener that accepts (the kernel does) and never says a word.
    UniqueFd mute = ListenIn(*ns_, ns_->Remote(), kProxyV4, kProxyPort + 2);
    // This listener sits on the proxy's IPv4 address at kProxyPort + 2 and is never serviced,
    // which gives the "never answers" case. Nothing listens on kProxyPort + 1, which gives the
    // "closed port" case.
    ASSERT_TRUE(mute.Valid());
    Client client;
    ProcessAddPid(ctx_, client.pid());
    struct Case {
        const char* what;
        std::string url;
        const char* reason;
    } cases[] = {
        {"host that does not resolve", ProxyUrl("proxy.varnelo-test.invalid"),
         "the proxy's host name was not found"},
        {"closed port", ProxyUrl(kProxyV4, kProxyPassword, kProxyPort + 1),
         "the proxy cannot be reached"},
        {"wrong password", ProxyUrl(kProxyV4, "wrong"),
         "user name or password refused by the proxy"},
        {"never answers", ProxyUrl(kProxyV4, kProxyPassword, kProxyPort + 2),
         "the proxy did not answer in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = std::chrono::steady_clock::now();
        // A refused proxy returns 0, must do so within the 8 s bound below even when the peer
        // stays silent, and leaves its reason in SunnyNetError.
        EXPECT_EQ(SetGlobalProxy(ctx_, c.url.c_str(), 0), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        std::string error = TakeText(SunnyNetError(ctx_));
        EXPECT_TRUE(error.starts_with(c.reason)) << error;
        // The working upstream set before stays.
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
        EXPECT_EQ(LastSource(), kProxySourceV4);
    }
}

TEST_F(EngineTest, WhenTheProxyGoesDownConnectionsFailClosedAndErrorSaysWhy) {
    Client client;
    ProcessAddPid(ctx_, client.pid());
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    // Clearing the log first makes the zero count below prove that no connection reached the
    // destination directly once the proxy was gone.
    server_->Reset();
    proxy4_.Kill();
    EXPECT_NE(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(server_->Count(), 0u) << "a connection went around the proxy";
    std::string error = TakeText(SunnyNetError(ctx_));
    EXPECT_TRUE(error.starts_with("the proxy cannot be reached")) << error;
    // The same process connects through the proxy again once it is back.
    proxy4_ = StartProxy(*ns_, kProxyV4, kProxySourceV4);
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kProxySourceV4);
}

TEST_F(EngineTest, ClearedUpstreamCarriesCapturedConnectionsDirectThroughTheEngine) {
    Client client;
    ProcessAddPid(ctx_, client.pid());
    // An empty URL clears the upstream: captured connections still succeed, but they now leave
    // from the client's own address.
    ASSERT_EQ(SetGlobalProxy(ctx_, "", 0), 1);
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV4);
}

TEST_F(EngineTest, FiveHundredConcurrentConnectionsKeepTheirBytes) {
    Client client;
    ProcessAddPid(ctx_, client.pid());
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort, 500, 8192), "ok");
    auto sources = server_->Sources();
    EXPECT_EQ(sources.size(), 500u);
    // All 500 logged sources must be the proxy's, so not one of the concurrent connections went
    // around it.
    EXPECT_EQ(std::count(sources.begin(), sources.end(), kProxySourceV4), 500);
}

// dante keeps what arrives before its answers: after the first connection the authentication,
// the request and the program's first bytes go out without waiting, and dante says so in its log.
TEST_F(EngineTest, DanteTakesTheHandshakeAndFirstBytesPipelined) {
    DanteProxy dante(*ns_);
    ASSERT_TRUE(dante.Ok()) << dante.Error();
    ASSERT_EQ(SetGlobalProxy(ctx_, ProxyUrl(kProxyV4, kProxyPassword, kDantePort).c_str(), 0), 1);
    Client client;
    ProcessAddPid(ctx_, client.pid());
    // Four rounds of one connection, then a batch of 20, give the 24 sources counted below.
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort, 1, 700 + round), "ok") << round;
    }
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort, 20, 50000), "ok");
    auto sources = server_->Sources();
    EXPECT_EQ(sources.size(), 24u);
    EXPECT_EQ(std::count(sources.begin(), sources.end(), kProxySourceV4), 24) << "nothing direct";
    std::string log = dante.Log();
    // The phrase is searched for in dante's own log, so the test depends on that proxy's wording.
    EXPECT_NE(log.find("bytes of payload before we told it"), std::string::npos)
        << "dante saw no first bytes ahead of its reply";
}

// microsocks takes each read for one message and drops the rest: the pipelined authentication
// of the first connection is lost, the connection is retried the textbook way unseen by the
// program, and microsocks is not pipelined again.
TEST_F(EngineTest, MicrosocksDropsPipelinedBytesTheRetryIsUnseenAndNotRepeated) {
    Client client;
    ProcessAddPid(ctx_, client.pid());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort, 1, 900), "ok");
    // The first connection is expected to take at least 1.5 s, the time the stalled pipelined
    // attempt costs before the retry.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
        << "the first connection did not wait for the stalled pipelined attempt";
    started = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort, 1, 900 + round), "ok") << round;
    }
    // The five later rounds together must stay under 1.5 s, which shows the proxy is not pipelined
    // again after the first failure.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
        << "a later connection stalled again";
    auto sources = server_->Sources();
    EXPECT_EQ(sources.size(), 6u);
    EXPECT_EQ(std::count(sources.begin(), sources.end(), kProxySourceV4), 6) << "nothing direct";
}

TEST_F(EngineTest, CloseAndReleasePutEveryProcessBackAndRemoveTableCgroupAndRecord) {
    struct Case {
        const char* what;
        bool release;
    } cases[] = {{"SunnyNetClose", false}, {"ReleaseSunnyNet", true}};
    // Both ways of stopping the engine must undo the same things: cgroup, table, pins and the
    // origins record under /run.
    for (const auto& c : cases) {
        Client client;
        std::string origin = CgroupOf(client.pid());
        ProcessAddPid(ctx_, client.pid());
        std::string cgroup = CgroupOf(client.pid());
        // A captured process is moved into a cgroup whose path begins with /varnelo-, and a file
        // named after that path plus ".origins" is kept under /run for as long as the capture
        // lasts.
        ASSERT_TRUE(cgroup.starts_with("/varnelo-")) << c.what << " " << cgroup;
        EXPECT_TRUE(FileExists("/run" + cgroup + ".origins")) << c.what;
        ASSERT_FALSE(TracesOf(::getpid()).empty()) << c.what;
        if (c.release) {
            ReleaseSunnyNet(ctx_);
            // Zeroing ctx_ stops TearDown from releasing the same context a second time.
            ctx_ = 0;
        } else {
            EXPECT_EQ(SunnyNetClose(ctx_), 1);
        }
        EXPECT_EQ(TracesOf(::getpid()), std::vector<std::string>()) << c.what;
        EXPECT_EQ(CgroupOf(client.pid()), origin) << c.what;
        EXPECT_FALSE(FileExists("/run" + cgroup + ".origins")) << c.what;
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
        EXPECT_EQ(LastSource(), kClientV4) << c.what;
        // After SunnyNetClose the context is still usable: SunnyNetStart, OpenDrive and a fresh
        // ProcessAddPid must capture the same process again.
        if (!c.release) {  // the closed engine starts and captures again
            ASSERT_EQ(SunnyNetStart(ctx_), 1) << TakeText(SunnyNetError(ctx_));
            ASSERT_EQ(OpenDrive(ctx_, 2), 1) << TakeText(SunnyNetError(ctx_));
            ProcessAddPid(ctx_, client.pid());
            EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
            EXPECT_EQ(LastSource(), kProxySourceV4);
        }
    }
}

TEST_F(EngineTest, TheNextEngineRemovesWhatAKilledOneLeftAndPutsItsProcessesBack) {
    Client victim;
    std::string origin = CgroupOf(victim.pid());
    // The holder registers the victim from a separate process in the client namespace; its cgroup
    // prefix carries the holder's pid, not this process's pid.
    Child holder = SpawnIn(ns_->Client(), {VARNELO_ENGINE_HOLDER, std::to_string(victim.pid())});
    std::string prefix = "/varnelo-" + std::to_string(holder.pid()) + "-";
    ASSERT_TRUE(Eventually([&] { return CgroupOf(victim.pid()).starts_with(prefix); }));
    std::string cgroup = CgroupOf(victim.pid());
    holder.Kill();  // SIGKILL: no clean-up of its own
    // The cgroup path without its leading '/' is parsed with '-' and rebuilt with '_' to get the
    // name of the matching nftables table.
    auto id = ParseEngineName(cgroup.substr(1), '-');
    ASSERT_TRUE(id);
    std::string table = EngineName(*id, '_');
    auto cgroups = Cgroup2::Discover(nullptr);
    ASSERT_TRUE(cgroups);
    ASSERT_TRUE(cgroups->Exists(cgroup));
    Nftables nft;
    auto tables = nft.InetTables();
    ASSERT_NE(std::find(tables.begin(), tables.end(), table), tables.end());
    // Meanwhile the victim's connections are redirected to a dead engine: they fail, none leaks.
    EXPECT_NE(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(server_->Count(), 0u);

    int next = CreateSunnyNet();
    // The next engine is only created and given OpenDrive, without SunnyNetStart; that alone is
    // expected to clear up after the killed engine and return the victim to its cgroup.
    ASSERT_EQ(OpenDrive(next, 2), 1) << TakeText(SunnyNetError(next));
    EXPECT_FALSE(cgroups->Exists(cgroup));
    tables = nft.InetTables();
    EXPECT_EQ(std::find(tables.begin(), tables.end(), table), tables.end());
    EXPECT_EQ(CgroupOf(victim.pid()), origin);
    EXPECT_FALSE(FileExists("/run" + cgroup + ".origins"));
    ReleaseSunnyNet(next);
    EXPECT_EQ(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV4);
}

TEST_F(EngineTest, AProgramThatExitsWithoutReleasingLeavesNothingBehind) {
    Client victim;
    std::string origin = CgroupOf(victim.pid());
    Child holder =
        SpawnIn(ns_->Client(), {VARNELO_ENGINE_HOLDER, std::to_string(victim.pid()), "exit"});
    pid_t holderPid = holder.pid();
    // The holder's "exit" mode ends through exit() without ReleaseSunnyNet; status 0 shows it
    // reached that point, and no traces may remain under its pid.
    int status = holder.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(TracesOf(holderPid), std::vector<std::string>());
    EXPECT_EQ(CgroupOf(victim.pid()), origin);
    EXPECT_EQ(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV4);
}

TEST_F(EngineTest, CaptureByNameTakesProgramsFromTheirFirstConnection) {
    // The probes start from a launcher forked before any connection existed, so that no copy of
    // an engine socket lives on in them.
    Client launcher;
    auto RunProbe = [&] {
        // The probe exits 0 only when it connected, getpeername returned the address it asked for,
        // and its bytes came back unchanged.
        return launcher.Run(VARNELO_CAPTURE_PROBE, kDestinationV4, kDestinationPort) == "exit 0";
    };
    // The name is registered in capitals and later removed in lower case; both must match the
    // probe.
    ProcessAddName(ctx_, "CAPTURE_PROBE");  // letter case of A-Z does not matter
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(RunProbe()) << i;
        EXPECT_EQ(LastSource(), kProxySourceV4) << i;
    }
    ProcessDelName(ctx_, "capture_probe");
    EXPECT_TRUE(RunProbe());
    EXPECT_EQ(LastSource(), kClientV4);
    ProcessAddName(ctx_, "capture_probe");
    // After this call the name just added must capture nothing, so the probe goes direct.
    ProcessCancelAll(ctx_);  // forgets the names too
    EXPECT_TRUE(RunProbe());
    EXPECT_EQ(LastSource(), kClientV4);
}

// With names captured, the fallback's rules send the cgroup's DNS (UDP and TCP, to any resolver)
// to the engine's DNS endpoint, which must answer it although it cannot ask the kernel who sent
// it: here from its fake addresses.
TEST_F(EngineTest, WithNamesCapturedTheCgroupsLookupsAreAnsweredByTheEngine) {
    // Runs a command with stderr merged into the returned text, so dig's own errors show up in the
    // failure message.
    auto output = [](const std::string& command) {
        std::string text;
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (!pipe) return std::string("no pipe");
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) text += line;
        ::pclose(pipe);
        return text;
    };
    // dig is captured by name, and its queries go to the destination's address, which runs no DNS
    // server. An answer starting with 198.18. or 198.19. can only have come from the engine's DNS
    // endpoint, over UDP and over TCP alike.
    SetDnsServer("remote");
    ProcessAddName(ctx_, "dig");
    for (const char* transport : {"+notcp", "+tcp"}) {
        const std::string text = output(std::string("dig +short +tries=1 +time=3 ") + transport +
                                        " @" + kDestinationV4 + " far.lab A");
        EXPECT_TRUE(text.find("198.18.") == 0 || text.find("198.19.") == 0)
            << transport << ": " << text << TakeText(SunnyNetError(ctx_));
    }
    // Puts the DNS setting back to empty after the test.
    SetDnsServer("");
}

}  // namespace
}  // namespace varnelo::interceptor
