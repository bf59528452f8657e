// Windows programs under Wine, captured by their Windows name, as root in network namespaces of
// the test's own (testsupport/netns_lab.h): Wine runs headless in private prefixes (made once for
// the whole binary), dante-server with a user name and password carries TCP and UDP, and the far
// end logs the source of every connection, datagram and DNS query it gets.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/executable_name.h"
#include "interceptor/capture/bpf_capture.h"
#include "interceptor/engine_context.h"
#include "platform/process_table.h"
#include "platform/window_picker.h"
#include "testsupport/eventually.h"
#include "testsupport/lab_proxies.h"
#include "testsupport/netns_lab.h"
#include "testsupport/wine_prefix.h"

namespace varnelo::interceptor {
namespace {

using namespace testsupport;
using namespace testsupport::lab;
using namespace std::chrono_literals;

constexpr uint16_t kUdpEchoPort = 7000;
const std::string kPrograms = VARNELO_WINDOWS_PROGRAMS;

// UDP sockets in the remote namespace that echo every datagram and log its source: the far end's
// UDP service and the resolver stand-in (port 53), which the programs must never reach directly.
class UdpFarEnd {
  public:
    explicit UdpFarEnd(std::vector<UniqueFd> sockets)
        : sockets_(std::move(sockets)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpFarEnd() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    // Sources seen by socket i.
    std::vector<std::string> Sources(size_t i) const {
        std::lock_guard lock(mutex_);
        return i < sources_.size() ? sources_[i] : std::vector<std::string>();
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        sources_.assign(sockets_.size(), {});
        names_.clear();
    }
    // The names asked of the resolver stand-in (socket 1).
    std::vector<std::string> AskedNames() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    static std::string QuestionName(const char* message, size_t size) {
        std::string name;
        for (size_t at = 12; at < size && message[at] != 0;) {
            size_t length = static_cast<unsigned char>(message[at]);
            if (at + 1 + length > size) break;
            name.append(message + at + 1, length).push_back('.');
            at += 1 + length;
        }
        return name;
    }

    void Run() {
        Reset();
        std::vector<pollfd> fds;
        for (const auto& s : sockets_) fds.push_back({s.Get(), POLLIN, 0});
        fds.push_back({wake_.Get(), POLLIN, 0});
        char buffer[2048];
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds.back().revents) return;
            for (size_t i = 0; i < sockets_.size(); ++i) {
                if (!fds[i].revents) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = ::recvfrom(sockets_[i].Get(), buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    sources_[i].push_back(HostText(from));
                    if (i == 1) names_.push_back(QuestionName(buffer, static_cast<size_t>(n)));
                }
                ::sendto(sockets_[i].Get(), buffer, static_cast<size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }
    std::vector<UniqueFd> sockets_;
    UniqueFd wake_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> sources_;
    std::vector<std::string> names_;
    std::thread thread_;
};

// Xvfb on a display number it picks itself (and tells on a pipe); killed with the object.
struct Xvfb {
    Child child;
    std::string display;

    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            DieWithParent(parent);
            ::dup2(fds[1], 3);
            ::close_range(4, ~0U, 0);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        child = Child(pid);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
};

std::string Exe(const std::string& name) { return kPrograms + "/" + name; }

// What every test shares: the laboratory, the far end, dante and two booted Wine prefixes.
struct Lab {
    std::unique_ptr<Namespaces> ns;
    std::unique_ptr<EchoServer> echo;
    std::unique_ptr<UdpFarEnd> udp;
    std::unique_ptr<DanteProxy> dante;
    std::unique_ptr<WinePrefix> prefix, otherPrefix;
    std::string error;
};
Lab* g_lab = nullptr;

class WineCaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || kPrograms.empty() || !BpfCaptureBuilt() ||
            ::access("/sys/kernel/btf/vmlinux", R_OK) != 0 ||
            std::system("command -v wine >/dev/null && command -v wineserver >/dev/null") != 0) {
            return;
        }
        auto lab = std::make_unique<Lab>();
        lab->ns = std::make_unique<Namespaces>();
        if (!lab->ns->Ok()) {
            lab->error = lab->ns->Error();
            g_lab = lab.release();
            return;
        }
        std::vector<UniqueFd> listeners;
        listeners.push_back(
            ListenIn(*lab->ns, lab->ns->Remote(), kDestinationV4, kDestinationPort));
        lab->echo = std::make_unique<EchoServer>(std::move(listeners));
        std::vector<UniqueFd> udp;
        udp.push_back(
            SocketIn(*lab->ns, lab->ns->Remote(), SOCK_DGRAM, kDestinationV4, kUdpEchoPort));
        udp.push_back(SocketIn(*lab->ns, lab->ns->Remote(), SOCK_DGRAM, kDestinationV4, 53));
        lab->udp = std::make_unique<UdpFarEnd>(std::move(udp));
        DanteOptions options;
        options.hosts = std::string(kDestinationV4) + " far.lab\n";
        lab->dante = std::make_unique<DanteProxy>(*lab->ns, options);
        if (!lab->dante->Ok()) lab->error = lab->dante->Error();
        // The Wine processes' only resolver is the stand-in; only the proxy's side knows far.lab.
        const std::string hosts = "127.0.0.1 localhost\n";
        const std::string resolv =
            "nameserver " + std::string(kDestinationV4) + "\noptions attempts:1 timeout:2\n";
        lab->prefix = std::make_unique<WinePrefix>(lab->ns->Client(), hosts, resolv);
        lab->otherPrefix = std::make_unique<WinePrefix>(lab->ns->Client(), hosts, resolv);
        std::string output;
        for (WinePrefix* p : {lab->prefix.get(), lab->otherPrefix.get()}) {
            if (lab->error.empty() && !p->Boot(&output)) lab->error = "wineboot failed: " + output;
            p->StopServer();
        }
        g_lab = lab.release();
    }

    static void TearDownTestSuite() {
        delete g_lab;  // prefixes (and their wineservers) first: members go in reverse order
        g_lab = nullptr;
    }

    void SetUp() override {
        if (!g_lab) GTEST_SKIP() << "needs root, BTF, Wine and the MinGW cross compiler";
        ASSERT_TRUE(g_lab->error.empty()) << g_lab->error;
        ASSERT_TRUE(g_lab->ns->Enter(g_lab->ns->Client()));
        g_lab->echo->Reset();
        g_lab->udp->Reset();
        ctx_ = std::make_unique<EngineContext>();
        ASSERT_TRUE(ctx_->SetPort(0));
        ASSERT_TRUE(ctx_->Start()) << ctx_->Error();
        ASSERT_TRUE(ctx_->OpenDrive()) << ctx_->Error();
        ASSERT_EQ(ctx_->CaptureInUse(), CaptureKind::kBpf);
        ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl())) << ctx_->Error();
        ASSERT_TRUE(SetDnsServerSetting("remote"));
    }

    void TearDown() override {
        SetDnsServerSetting("");
        if (ctx_) {
            const std::string pins = ctx_->BpfCaptureForTests().PinDirectory();
            ctx_.reset();
            EXPECT_NE(::access(pins.c_str(), F_OK), 0) << pins << " left behind";
        }
        // The prefixes' wineservers (and Wine's helpers) stay for the next test, which saves
        // their start; a test that needs a cold prefix or a display stops them itself.
        if (g_lab && !g_lab->prefix->Display().empty()) {
            g_lab->prefix->StopServer();
            g_lab->prefix->SetDisplay("");
        }
    }

    static std::string DanteUrl() {
        return "socks5://" + std::string(kProxyUser) + ":" + kProxyPassword + "@" + kProxyV4 + ":" +
               std::to_string(kDantePort);
    }

    static std::vector<std::string> TcpSources() { return g_lab->echo->Sources(); }
    static std::vector<std::string> UdpSources() { return g_lab->udp->Sources(0); }
    static std::vector<std::string> DnsSources() { return g_lab->udp->Sources(1); }

    // The steps every captured run makes: a lookup, a TCP connection and three datagrams by name.
    static std::vector<std::string> NetworkSteps(const std::string& exe) {
        return {Exe(exe), "lookup",  "far.lab",
                "tcp",    "far.lab", std::to_string(kDestinationPort),
                "udp",    "far.lab", std::to_string(kUdpEchoPort),
                "3"};
    }

    // A TCP connection to the far end by address (no lookup), then `more` steps.
    static std::vector<std::string> DirectTcp(const std::string& exe,
                                              std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {Exe(exe), "tcp", kDestinationV4,
                                         std::to_string(kDestinationPort)};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    std::unique_ptr<EngineContext> ctx_;
};

// Whether every query that reached the resolver stand-in directly is Wine's own: when a prefix
// starts its helpers (with the first program after its wineserver started), wineboot.exe, not
// captured since its name is not registered, looks the machine's host name up. None of the
// program's lookups may be among them.
::testing::AssertionResult OnlyWinesOwnLookups() {
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    for (const std::string& name : g_lab->udp->AskedNames()) {
        if (name != std::string(host) + ".") {
            return ::testing::AssertionFailure() << name << " reached the resolver directly";
        }
    }
    return ::testing::AssertionSuccess();
}

bool HasFakeAddress(const std::string& output) {
    return output.find("198.18.") != std::string::npos ||
           output.find("198.19.") != std::string::npos;
}

TEST_F(WineCaptureTest, RegisteredByItsWindowsNameEverythingGoesThroughTheProxyFromTheFirstOne) {
    ctx_->AddName("VNProbe.EXE");  // letter case differing from the file's
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        std::string output;
        EXPECT_TRUE(prefix.Run(NetworkSteps("vnprobe.exe"), &output)) << run << ": " << output;
        EXPECT_TRUE(HasFakeAddress(output)) << run << ": " << output;
    }
    EXPECT_TRUE(OnlyWinesOwnLookups()) << "warm";
    // Once more on a cold prefix: wineserver and Wine's own processes start with the program.
    prefix.StopServer();
    ASSERT_LT(prefix.ServerPid(), 0);
    std::string output;
    EXPECT_TRUE(prefix.Run(NetworkSteps("vnprobe.exe"), &output)) << "cold: " << output;

    EXPECT_EQ(TcpSources(), std::vector<std::string>(kRuns + 1, kProxySourceV4));
    EXPECT_EQ(UdpSources(), std::vector<std::string>(3 * (kRuns + 1), kProxySourceV4));
    EXPECT_TRUE(OnlyWinesOwnLookups()) << "cold";
    EXPECT_EQ(ctx_->BpfCaptureForTests().WineNote(), "");
    EXPECT_EQ(ctx_->Error().find("Windows programs"), std::string::npos) << ctx_->Error();
}

TEST_F(WineCaptureTest, OnlyTheRegisteredProgramOfASharedWineserverIsCaptured) {
    ctx_->AddName("vnprobe.exe");
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    // The captured program connects, waits while an unregistered program of the same prefix (the
    // same wineserver) and one of another prefix connect, then connects again.
    Child probe = prefix.Spawn(DirectTcp("vnprobe.exe", {"sleep", "3000", "tcp", kDestinationV4,
                                                         std::to_string(kDestinationPort)}),
                               prefix.Path() + "/probe.log");
    ASSERT_TRUE(Eventually([] { return TcpSources().size() == 1; }, 20s));
    std::string output;
    EXPECT_TRUE(prefix.Run(DirectTcp("vnother.exe"), &output)) << output;
    EXPECT_TRUE(g_lab->otherPrefix->Run(DirectTcp("vnprobe.exe"), &output)) << output;
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(TcpSources(),
              (std::vector<std::string>{kProxySourceV4, kClientV4, kProxySourceV4, kProxySourceV4}))
        << "expected: captured, other program direct, other prefix's captured (registered), "
           "captured";
}

TEST_F(WineCaptureTest, AProgramOfAnotherPrefixThatIsNotRegisteredGoesDirectly) {
    ctx_->AddName("vnprobe.exe");
    ASSERT_TRUE(g_lab->prefix->StartServer());
    Child probe = g_lab->prefix->Spawn({Exe("vnprobe.exe"), "sleep", "2000"},
                                       g_lab->prefix->Path() + "/holder.log");
    std::string output;
    EXPECT_TRUE(g_lab->otherPrefix->Run(DirectTcp("vnother.exe"), &output)) << output;
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(TcpSources(), std::vector<std::string>{kClientV4});
}

TEST_F(WineCaptureTest, AProgramStartedByAnotherIsCapturedByItsOwnNameOnly) {
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    const std::string child = "Z:" + Exe("vnchild.exe");
    struct Case {
        const char* registered;
        std::vector<std::string> sources;  // the parent's connection, then the child's
    } cases[] = {
        {"vnchild.exe", {kClientV4, kProxySourceV4}},
        {"vnprobe.exe", {kProxySourceV4, kClientV4}},
    };
    for (const Case& c : cases) {
        g_lab->echo->Reset();
        ctx_->CancelAll();
        ctx_->AddName(c.registered);
        std::string output;
        EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe.exe", {"spawn", child, "tcp", kDestinationV4,
                                                         std::to_string(kDestinationPort)}),
                               &output))
            << output;
        EXPECT_EQ(TcpSources(), c.sources) << c.registered << ": " << output;
    }
}

TEST_F(WineCaptureTest, NamesLongerThanTheCommandNameAreToldApart) {
    ctx_->AddName("vnprobe-longname-one.exe");
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    std::string output;
    // Same first 15 bytes: marked by the kernel, released once its Windows name is read.
    EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe-longname-two.exe", {"sleep", "500"}), &output))
        << output;
    EXPECT_TRUE(prefix.Run({Exe("vnprobe-longname-two.exe"), "sleep", "500", "tcp", kDestinationV4,
                            std::to_string(kDestinationPort)},
                           &output))
        << output;
    EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe-longname-one.exe"), &output)) << output;
    EXPECT_EQ(TcpSources(), (std::vector<std::string>{kClientV4, kClientV4, kProxySourceV4}));
}

TEST_F(WineCaptureTest, TheProcessTableListsRunningWindowsProgramsByTheirWindowsName) {
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    // Made first, so that the names come from the kernel's process events (exec, then Wine's
    // rename), as in the program's re-scan.
    auto table = MakeSystemProcessTable();
    Child a = prefix.Spawn({Exe("vnprobe.exe"), "sleep", "3000"}, prefix.Path() + "/a.log");
    Child b =
        prefix.Spawn({Exe("vnprobe-longname-one.exe"), "sleep", "3000"}, prefix.Path() + "/b.log");
    auto count = [&](const std::string& name) {
        int n = 0;
        for (const ProcessEntry& e : table->Snapshot()) {
            if (e.exeName == Utf8ToUtf16(name)) ++n;
        }
        return n;
    };
    EXPECT_TRUE(Eventually([&] { return count("vnprobe.exe") == 1; }, 20s));
    EXPECT_TRUE(Eventually([&] { return count("vnprobe-longname-one.exe") == 1; }, 20s));
    EXPECT_EQ(count("wine64-preloader.static"), 0) << "a Windows program listed by its loader";
    // Waited for: killing the command would leave the Windows programs running.
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
}

TEST_F(WineCaptureTest, PickingAWineWindowGivesTheProgramsWindowsName) {
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
    WinePrefix& prefix = *g_lab->prefix;
    prefix.StopServer();  // Wine's desktop process must start with the display
    prefix.SetDisplay(xvfb.display);
    Child program = prefix.Spawn({Exe("vnprobe.exe"), "window", "VarneloPick", "20000"},
                                 prefix.Path() + "/window.log");
    // The pointer onto the program's window, once it is shown.
    std::string output;
    ASSERT_TRUE(RunIn(
        g_lab->ns->Client(),
        {"env", "DISPLAY=" + xvfb.display, "timeout", "30", "xdotool", "search", "--sync",
         "--onlyvisible", "--name", "VarneloPick", "mousemove", "--window", "%1", "100", "100"},
        &output))
        << output;
    ::setenv("DISPLAY", xvfb.display.c_str(), 1);
    const auto pid = MakeX11WindowPicker()->PidUnderPointer();
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(pid.has_value());
    // What the window fills in: the process table's name of the window's process.
    EXPECT_EQ(MakeSystemProcessTable()->ExeNameOf(*pid), Utf8ToUtf16("vnprobe.exe"));
}

TEST_F(WineCaptureTest, ARunningWindowsProgramFoundByTheRescanIsCapturedAtOnce) {
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    const std::string port = std::to_string(kDestinationPort);
    Child probe =
        prefix.Spawn(DirectTcp("vnprobe.exe", {"sleep", "3000", "tcp", kDestinationV4, port, "udp",
                                               kDestinationV4, std::to_string(kUdpEchoPort), "2"}),
                     prefix.Path() + "/running.log");
    ASSERT_TRUE(Eventually([] { return TcpSources().size() == 1; }, 20s));
    // What the program's re-scan does: the processes listed under the name, handed over by pid.
    std::vector<std::uint32_t> pids;
    for (const ProcessEntry& e : MakeSystemProcessTable()->Snapshot()) {
        if (e.exeName == Utf8ToUtf16("vnprobe.exe")) pids.push_back(e.pid);
    }
    ASSERT_EQ(pids.size(), 1u);
    ctx_->AddName("vnprobe.exe");
    ctx_->AddPid(static_cast<pid_t>(pids[0]));
    EXPECT_EQ(probe.Wait(), 0);
    // Its next connect, made by wineserver, and its datagrams from a socket wineserver made.
    EXPECT_EQ(TcpSources(), (std::vector<std::string>{kClientV4, kProxySourceV4}));
    EXPECT_EQ(UdpSources(), (std::vector<std::string>{kProxySourceV4, kProxySourceV4}));
}

TEST_F(WineCaptureTest, AfterReleaseWineserversConnectsGoDirectly) {
    // The hook on every read and write of the machine is there only while something is captured.
    EXPECT_FALSE(ctx_->BpfCaptureForTests().WineRequestHookAttached());
    ctx_->AddName("vnprobe.exe");
    EXPECT_TRUE(ctx_->BpfCaptureForTests().WineRequestHookAttached());
    WinePrefix& prefix = *g_lab->prefix;
    ASSERT_TRUE(prefix.StartServer());
    std::string output;
    EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe.exe"), &output)) << output;
    ctx_->DelName("vnprobe.exe");
    ctx_->CancelAll();
    EXPECT_TRUE(ctx_->BpfCaptureForTests().CapturedProcesses().empty());
    EXPECT_FALSE(ctx_->BpfCaptureForTests().WineRequestHookAttached());
    EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe.exe"), &output)) << output;
    ctx_.reset();  // the engine ends: the same wineserver connects directly
    EXPECT_TRUE(prefix.Run(DirectTcp("vnprobe.exe"), &output)) << output;
    EXPECT_EQ(TcpSources(), (std::vector<std::string>{kProxySourceV4, kClientV4, kClientV4}));
}

}  // namespace
}  // namespace varnelo::interceptor
