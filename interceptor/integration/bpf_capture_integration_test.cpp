// The engine's capture in the kernel (eBPF) as the program drives it, through SunnyNet.dll,
// against a real SOCKS5 proxy in network namespaces of the test's own (see
// testsupport/netns_lab.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "interceptor/capture/bpf_capture.h"
#include "interceptor/integration/engine_fixture.h"

namespace varnelo::interceptor {
namespace {

using namespace lab;

// The fixture skips a machine without the kernel capture and checks that it is the one in use.
class BpfEngineTest : public EngineFixture<false> {
  protected:
    // Runs the probe from `launcher`; true when it carried its bytes and saw the right peer.
    static bool RunProbe(Client& launcher, const char* program, const std::string& address,
                         const std::string& depth = "") {
        return launcher.Run(program, address, kDestinationPort, depth) == "exit 0";
    }
};

TEST_F(BpfEngineTest, CapturedProcessesChildrenAndEarlySocketsGoThroughTheProxyOthersDirect) {
    Client captured, other;
    // A socket made before the process is captured is captured when it connects.
    ASSERT_EQ(captured.MakeSocket(kDestinationV4), "ok");
    ProcessAddPid(ctx_, captured.pid());
    struct Case {
        const char* what;
        std::function<std::string()> connect;
        const char* expectedSource;
    } cases[] = {
        {"socket made before capture",
         [&] { return captured.ConnectMadeSocket(kDestinationV4, kDestinationPort); },
         kProxySourceV4},
        {"captured", [&] { return captured.Connect(kDestinationV4, kDestinationPort); },
         kProxySourceV4},
        {"not captured", [&] { return other.Connect(kDestinationV4, kDestinationPort); },
         kClientV4},
        {"child of captured",
         [&] { return captured.ConnectFromChild(kDestinationV4, kDestinationPort); },
         kProxySourceV4},
        {"grandchildren, three generations down",
         [&] { return captured.Run(VARNELO_CAPTURE_PROBE, kDestinationV4, kDestinationPort, "3"); },
         kProxySourceV4},
        {"captured, machine's own address", [&] { return captured.Connect(kClientV4, kLocalPort); },
         kClientV4},
    };
    for (const auto& c : cases) {
        std::string result = c.connect();
        EXPECT_TRUE(result == "ok" || result == "exit 0") << c.what << ": " << result;
        EXPECT_EQ(LastSource(), c.expectedSource) << c.what;
    }
    EXPECT_EQ(server_->Count(), std::size(cases));
}

TEST_F(BpfEngineTest, Ipv6AndIpv4MappedDestinationsGoThroughTheProxy) {
    Client captured, other;
    ProcessAddPid(ctx_, captured.pid());
    const std::string mapped = std::string("::ffff:") + kDestinationV4;
    struct Case {
        const char* what;
        Client* client;
        std::string proxy;
        std::string address;
        const char* expectedSource;
    } cases[] = {
        {"IPv6", &captured, kProxyV6, kDestinationV6, kProxySourceV6},
        {"IPv4-mapped on an IPv6 socket", &captured, kProxyV4, mapped, kProxySourceV4},
        {"IPv6, not captured", &other, kProxyV6, kDestinationV6, kClientV6},
        {"IPv4-mapped, not captured", &other, kProxyV4, mapped, kClientV4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SetGlobalProxy(ctx_, ProxyUrl(c.proxy).c_str(), 0), 1);
        EXPECT_EQ(c.client->Connect(c.address, kDestinationPort), "ok") << c.what;
        EXPECT_EQ(LastSource(), c.expectedSource) << c.what;
    }
}

TEST_F(BpfEngineTest, AHundredStaticProgramsStartedByNameAreAllProxiedFromTheirFirstConnection) {
    // The probes start from a launcher that is not captured itself.
    Client launcher;
    // Longer than the 15 bytes of a command name; letter case of A-Z does not matter.
    ProcessAddName(ctx_, "CAPTURE_PROBE_STATIC");
    int failed = 0;
    for (int i = 0; i < 100; ++i)
        failed += RunProbe(launcher, VARNELO_CAPTURE_PROBE_STATIC, kDestinationV4) ? 0 : 1;
    EXPECT_EQ(failed, 0);
    auto sources = server_->Sources();
    EXPECT_EQ(sources.size(), 100u);
    EXPECT_EQ(std::count(sources.begin(), sources.end(), std::string(kProxySourceV4)), 100);

    // The launcher is not captured, and a name that is only the start of the program's is no match.
    EXPECT_EQ(launcher.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV4);
    ProcessDelName(ctx_, "capture_probe_static");
    ProcessAddName(ctx_, "capture_probe_st");
    EXPECT_TRUE(RunProbe(launcher, VARNELO_CAPTURE_PROBE_STATIC, kDestinationV4));
    EXPECT_EQ(LastSource(), kClientV4);
    ProcessAddName(ctx_, "capture_probe_static");
    ProcessCancelAll(ctx_);  // forgets the names too
    EXPECT_TRUE(RunProbe(launcher, VARNELO_CAPTURE_PROBE_STATIC, kDestinationV4));
    EXPECT_EQ(LastSource(), kClientV4);
}

TEST_F(BpfEngineTest, TheEngineNeverCapturesItsOwnProcess) {
    {
        OwnThread thread;
        ProcessAddPid(ctx_, ::getpid());
        ProcessAddPid(ctx_, thread.Id());
        ProcessALLName(ctx_, 1, 0);
    }
    // A connection made by this very process goes direct.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage address = MakeAddress(kDestinationV4, kDestinationPort);
    ASSERT_EQ(
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), AddressLength(address)),
        0);
    EXPECT_TRUE(Eventually([&] { return LastSource() == kClientV4; })) << LastSource();
}

// Starts engine_holder in the client namespace and waits until its engine is ready.
Child StartHolder(Namespaces& ns, const std::vector<std::string>& arguments) {
    std::string ready = "/tmp/varnelo-holder-ready-" + std::to_string(::getpid());
    ::unlink(ready.c_str());
    ::setenv("VARNELO_HOLDER_READY", ready.c_str(), 1);
    std::vector<std::string> argv = {VARNELO_ENGINE_HOLDER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child holder = SpawnIn(ns.Client(), argv);
    ::unsetenv("VARNELO_HOLDER_READY");
    bool started = Eventually([&] { return FileExists(ready); });
    ::unlink(ready.c_str());
    EXPECT_TRUE(started) << "the holder's engine did not get ready";
    return holder;
}

TEST_F(BpfEngineTest, AfterTheOwnerIsKilledConnectionsAreRefusedUntilTheNextOpenDriveCleansUp) {
    Client victim;
    Child holder = StartHolder(*ns_, {std::to_string(victim.pid())});
    pid_t holderPid = holder.pid();
    ASSERT_EQ(PinDirectoriesOf(holderPid).size(), 1u);
    holder.Kill();  // SIGKILL: no clean-up of its own
    ASSERT_EQ(PinDirectoriesOf(holderPid).size(), 1u);
    // Meanwhile the victim's connections go to a dead engine: they fail, none leaks.
    EXPECT_NE(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(server_->Count(), 0u);

    int next = CreateSunnyNet();
    ASSERT_EQ(OpenDrive(next, 2), 1) << TakeText(SunnyNetError(next));
    EXPECT_EQ(PinDirectoriesOf(holderPid), std::vector<std::string>());
    ReleaseSunnyNet(next);
    EXPECT_EQ(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_EQ(LastSource(), kClientV4);
}

TEST_F(BpfEngineTest, CloseReleaseAndExitRemoveEverythingAndProgramsConnectDirectly) {
    struct Case {
        const char* what;
        enum { kClose, kRelease, kExit } how;
    } cases[] = {{"SunnyNetClose", Case::kClose},
                 {"ReleaseSunnyNet", Case::kRelease},
                 {"exit() without releasing", Case::kExit}};
    for (const auto& c : cases) {
        Client client;
        pid_t owner = ::getpid();
        if (c.how == Case::kExit) {
            Child holder = StartHolder(*ns_, {std::to_string(client.pid()), "exit"});
            owner = holder.pid();
            int status = holder.Wait();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ProcessAddPid(ctx_, client.pid());
            ASSERT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
            ASSERT_EQ(LastSource(), kProxySourceV4) << c.what;
            ASSERT_EQ(PinDirectoriesOf(owner).size(), 1u) << c.what;
            if (c.how == Case::kRelease) {
                ReleaseSunnyNet(ctx_);
                ctx_ = 0;
            } else {
                EXPECT_EQ(SunnyNetClose(ctx_), 1);
            }
        }
        EXPECT_EQ(TracesOf(owner), std::vector<std::string>()) << c.what;
        EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok") << c.what;
        EXPECT_EQ(LastSource(), kClientV4) << c.what;
        if (c.how == Case::kRelease) {  // the later cases need an engine of this process again
            ctx_ = CreateSunnyNet();
            ASSERT_EQ(SunnyNetStart(ctx_), 1);
        }
        if (c.how != Case::kExit && c.how != Case::kRelease) {  // the closed engine captures again
            ASSERT_EQ(SunnyNetStart(ctx_), 1) << TakeText(SunnyNetError(ctx_));
            ASSERT_EQ(OpenDrive(ctx_, 2), 1) << TakeText(SunnyNetError(ctx_));
            ASSERT_EQ(SetGlobalProxy(ctx_, ProxyUrl(kProxyV4).c_str(), 0), 1);
            ProcessAddPid(ctx_, client.pid());
            EXPECT_EQ(client.Connect(kDestinationV4, kDestinationPort), "ok");
            EXPECT_EQ(LastSource(), kProxySourceV4);
        }
    }
}

TEST_F(BpfEngineTest, ProgramStartsAreNotHeldWhileTheEngineIsStopped) {
    // An engine with a name registered, then stopped as by Ctrl-Z or a debugger.
    Child holder = StartHolder(*ns_, {"0", "name", "capture_probe"});
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/true", "true", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::kill(holder.pid(), SIGCONT);
    ::kill(holder.pid(), SIGTERM);  // ends through exit(): the engine is released
    int holderStatus = holder.Wait();
    EXPECT_TRUE(WIFEXITED(holderStatus)) << holderStatus;
    std::printf("/bin/true while the engine is stopped: %.1f ms\n", ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Not a speed figure: a start held until the engine answers would wait for as long as the
    // engine is stopped; two seconds is far beyond any plain start.
    EXPECT_LT(ms, 2000.0);
}

TEST_F(BpfEngineTest, ChildrenAreMarkedAtForkAndEveryProcessLeavesTheMapWhenItEnds) {
    // The kernel's set of captured processes itself: a pid that is never removed would capture
    // whichever process gets that pid next.
    BpfCapture capture;
    std::string error;
    ASSERT_TRUE(capture.Open(0, &error)) << error;
    auto has = [&](pid_t pid) {
        auto pids = capture.CapturedProcesses();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    int go[2], born[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(born), 0);
    pid_t parent = ::fork();
    if (parent == 0) {
        ::alarm(30);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);  // captured meanwhile
        pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        [[maybe_unused]] ssize_t n = ::write(born[1], &child, sizeof child);
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(capture.AddPid(parent));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    pid_t child = 0;
    ASSERT_EQ(::read(born[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    for (int fd : {go[0], go[1], born[0], born[1]}) ::close(fd);
    EXPECT_TRUE(has(parent));
    EXPECT_TRUE(has(child));
    EXPECT_FALSE(capture.AddPid(::getpid()));  // never the engine's own process
    ::kill(child, SIGKILL);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return !has(child) && !has(parent); }));
    capture.Close();
    EXPECT_EQ(capture.PinDirectory(), "");
}

}  // namespace
}  // namespace varnelo::interceptor
