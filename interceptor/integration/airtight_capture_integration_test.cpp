// The ways out of the capture, tried as a program (or another local user) would, against dante
// with user name and password, in network namespaces of the test's own: a far end that logs the
// source of everything it receives shows that nothing of a captured program arrives directly.
// The engine is an EngineContext of this process, in the client namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/engine_context.h"
#include "interceptor/integration/engine_fixture.h"

namespace varnelo::interceptor {
namespace {

using namespace lab;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kUdpEchoPort = 7100;

// UDP echo in the remote namespace that logs the source and arrival time of every datagram.
class UdpFarEnd {
  public:
    explicit UdpFarEnd(UniqueFd socket) : fd_(std::move(socket)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpFarEnd() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    struct Arrival {
        std::string source;
        Clock::time_point at;
    };
    std::vector<Arrival> Arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<std::string> Sources() const {
        std::vector<std::string> sources;
        for (const auto& a : Arrivals()) sources.push_back(a.source);
        return sources;
    }

  private:
    void Run() {
        pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        char buffer[2048];
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_.Get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            {
                std::lock_guard lock(mutex_);
                arrivals_.push_back({HostText(from), Clock::now()});
            }
            ::sendto(fd_.Get(), buffer, static_cast<size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    UniqueFd fd_, wake_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// A child process of the test (in the client namespace) that waits until it is told to go, so that
// it can be captured, or not, before it acts. `work` runs in the child; its value is the exit code.
class Waiting {
  public:
    explicit Waiting(std::function<int()> work, bool asNobody = false) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(30);
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1) ::_exit(99);
            // An unprivileged local user, as `setpriv --reuid nobody --regid nogroup` makes one.
            if (asNobody &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                 ::setresuid(65534, 65534, 65534) != 0)) {
                ::_exit(98);
            }
            ::_exit(work());
        }
        ::close(go[0]);
        go_ = go[1];
    }
    ~Waiting() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void Go() {
        [[maybe_unused]] ssize_t n = ::write(go_, "g", 1);
        ::close(go_);
        go_ = -1;
    }
    // The exit code (-1 when it did not exit).
    int Wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool waited_ = false;
};

// errno of a system call that failed in a child, as its exit code: 0 for success.
int ErrnoOr(int rc) { return rc < 0 ? errno : 0; }

int SendTo(int fd, const sockaddr_storage& to) {
    const char payload[] = "way out";
    return ErrnoOr(
        static_cast<int>(::sendto(fd, payload, sizeof payload, 0,
                                  reinterpret_cast<const sockaddr*>(&to), AddressLength(to))));
}

int ConnectTo(int fd, const sockaddr_storage& to) {
    return ErrnoOr(::connect(fd, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)));
}

// Connects a new TCP socket and has one byte echoed: 0, or errno (EIO: no echo).
int ConnectAndEcho(const sockaddr_storage& to) {
    int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
    if (int error = ConnectTo(fd, to); error != 0) return error;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 'e';
    return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &byte, 1, 0) == 1 ? 0 : EIO;
}

class AirtightTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!BpfCaptureBuilt() || !FileExists("/sys/kernel/btf/vmlinux")) {
            GTEST_SKIP() << "no eBPF capture in this build or no BTF in this kernel";
        }
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ns_ = std::make_unique<Namespaces>();
        ASSERT_TRUE(ns_->Ok()) << ns_->Error();
        std::vector<UniqueFd> listeners;
        listeners.push_back(ListenIn(*ns_, ns_->Remote(), kDestinationV4, kDestinationPort));
        listeners.push_back(ListenIn(*ns_, ns_->Client(), kClientV4, kLocalPort));
        for (const auto& l : listeners) ASSERT_TRUE(l.Valid());
        server_ = std::make_unique<EchoServer>(std::move(listeners));
        UniqueFd udp = SocketIn(*ns_, ns_->Remote(), SOCK_DGRAM, kDestinationV4, kUdpEchoPort);
        ASSERT_TRUE(udp.Valid());
        far_ = std::make_unique<UdpFarEnd>(std::move(udp));
        dante_ = std::make_unique<DanteProxy>(*ns_);
        ASSERT_TRUE(dante_->Ok()) << dante_->Error();
        ASSERT_TRUE(ns_->Enter(ns_->Client()));
        // Ping sockets open to every group in the client namespace (as on many desktops).
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        ctx_ = std::make_unique<EngineContext>();
        ASSERT_TRUE(ctx_->SetPort(0));
        ASSERT_TRUE(ctx_->Start()) << ctx_->Error();
        ASSERT_TRUE(ctx_->OpenDrive()) << ctx_->Error();
        ASSERT_EQ(ctx_->CaptureInUse(), CaptureKind::kBpf);
        ASSERT_EQ(ctx_->BpfCaptureForTests().EndingUnavailable(), "");
        ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl())) << ctx_->Error();
    }

    void TearDown() override {
        ctx_.reset();
        EXPECT_EQ(TracesOf(::getpid()), std::vector<std::string>());
        dante_.reset();
        far_.reset();
        server_.reset();
        ns_.reset();
    }

    static std::string DanteUrl() { return ProxyUrl(kProxyV4, kProxyPassword, kDantePort); }

    // Runs `work` in a child, captured first when `captured`; its exit code.
    int RunChild(bool captured, std::function<int()> work, bool asNobody = false) {
        Waiting child(std::move(work), asNobody);
        if (captured) ctx_->AddPid(child.pid());
        child.Go();
        return child.Wait();
    }

    std::string TcpSource() {
        auto sources = server_->Sources();
        return sources.empty() ? "none" : sources.back();
    }

    std::unique_ptr<Namespaces> ns_;
    std::unique_ptr<EchoServer> server_;
    std::unique_ptr<UdpFarEnd> far_;
    std::unique_ptr<DanteProxy> dante_;
    std::unique_ptr<EngineContext> ctx_;
};

TEST_F(AirtightTest, SocketsTheProxyCannotCarryAreRefusedToCapturedProcessesOnly) {
    struct Case {
        const char* what;
        int family, type, protocol;
    } cases[] = {
        {"UDP-Lite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE},
        {"UDP-Lite, IPv6", AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE},
        {"ping", AF_INET, SOCK_DGRAM, IPPROTO_ICMP},
        {"ping, IPv6", AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6},
        {"raw ICMP", AF_INET, SOCK_RAW, IPPROTO_ICMP},
        {"raw IP", AF_INET, SOCK_RAW, IPPROTO_RAW},
        {"raw ICMPv6", AF_INET6, SOCK_RAW, IPPROTO_ICMPV6},
    };
    const sockaddr_storage far = MakeAddress(kDestinationV4, kUdpEchoPort);
    for (const auto& c : cases) {
        auto make = [&] {
            int fd = ::socket(c.family, c.type, c.protocol);
            if (fd < 0) return errno;
            // An uncaptured UDP-Lite socket reaches the far end directly, as it always did.
            if (c.family == AF_INET && c.protocol == IPPROTO_UDPLITE) return SendTo(fd, far);
            return 0;
        };
        int refused = RunChild(true, make);
        EXPECT_TRUE(refused == EPERM || refused == EACCES) << c.what << ": " << refused;
        EXPECT_EQ(RunChild(false, make), 0) << c.what << ", not captured";
    }
    EXPECT_NE(ctx_->Error().find("raw, ping or UDP-Lite"), std::string::npos) << ctx_->Error();
    // UDP-Lite shares no port space with UDP: the far end's UDP socket never sees it.
    EXPECT_TRUE(far_->Sources().empty());

    // Without an upstream proxy, captured programs go direct as they always did.
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));
    for (const auto& c : cases) {
        EXPECT_EQ(RunChild(true, [&] { return ErrnoOr(::socket(c.family, c.type, c.protocol)); }),
                  0)
            << c.what << ", no proxy";
    }
}

TEST_F(AirtightTest, AnUnprivilegedProcessCanNeitherResolveNorRelayNorConnectThroughTheEngine) {
    const uint16_t relay = ctx_->Port(), dns = ctx_->DnsPort(), udp = ctx_->UdpPort(),
                   udp6 = ctx_->Udp6Port();
    ASSERT_NE(relay, 0);
    ASSERT_NE(dns, 0);
    ASSERT_NE(udp, 0);
    ASSERT_NE(udp6, 0);
    struct Case {
        const char* what;
        int type;
        std::string host;
        uint16_t port;
        bool connect;
    } cases[] = {
        {"the relay's listener", SOCK_STREAM, "127.0.0.1", relay, true},
        {"the relay's listener, IPv6", SOCK_STREAM, "::1", relay, true},
        {"the DNS endpoint, UDP", SOCK_DGRAM, "127.0.0.1", dns, false},
        {"the DNS endpoint, UDP, IPv6", SOCK_DGRAM, "::1", dns, false},
        {"the DNS endpoint, TCP", SOCK_STREAM, "127.0.0.1", dns, true},
        {"the DNS endpoint, connected UDP", SOCK_DGRAM, "127.0.0.1", dns, true},
        {"the UDP endpoint", SOCK_DGRAM, "127.77.0.1", udp, false},
        {"the UDP endpoint, connected", SOCK_DGRAM, "127.77.0.1", udp, true},
        {"the UDP endpoint, IPv4-mapped", SOCK_DGRAM, "::ffff:127.77.0.1", udp, false},
        {"the UDP endpoint at the machine's own address", SOCK_DGRAM, kClientV4, udp, false},
        {"the IPv6 UDP endpoint", SOCK_DGRAM, "::1", udp6, false},
        {"the IPv6 UDP endpoint, connected", SOCK_DGRAM, "::1", udp6, true},
        {"the IPv6 UDP endpoint at the machine's own address", SOCK_DGRAM, kClientV6, udp6, false},
    };
    for (const auto& c : cases) {
        const sockaddr_storage to = MakeAddress(c.host, c.port);
        int result = RunChild(
            false,
            [&] {
                int fd = ::socket(to.ss_family, c.type, 0);
                if (fd < 0) return 200;
                return c.connect ? ConnectTo(fd, to) : SendTo(fd, to);
            },
            true);
        EXPECT_EQ(result, EPERM) << c.what;
    }
    EXPECT_NE(ctx_->Error().find("not captured was refused the engine"), std::string::npos)
        << ctx_->Error();
    // A captured program still gets through, and uncaptured ones reach other local services.
    EXPECT_EQ(
        RunChild(true,
                 [&] { return ConnectAndEcho(MakeAddress(kDestinationV4, kDestinationPort)); }),
        0);
    EXPECT_EQ(TcpSource(), kProxySourceV4);
    EXPECT_EQ(RunChild(
                  false, [&] { return ConnectAndEcho(MakeAddress(kClientV4, kLocalPort)); }, true),
              0);
}

// engine_holder (SunnyNet.dll) capturing `victim` through dante on a known port; ready once its
// engine is.
Child StartHolder(Namespaces& ns, pid_t victim, uint16_t port, const std::string& work) {
    const std::string ready = work + "/holder-ready";
    ::setenv("VARNELO_HOLDER_READY", ready.c_str(), 1);
    ::setenv("VARNELO_HOLDER_PROXY", ProxyUrl(kProxyV4, kProxyPassword, kDantePort).c_str(), 1);
    ::setenv("VARNELO_HOLDER_PORT", std::to_string(port).c_str(), 1);
    Child holder = SpawnIn(ns.Client(), {VARNELO_ENGINE_HOLDER, std::to_string(victim)});
    for (const char* name : {"VARNELO_HOLDER_READY", "VARNELO_HOLDER_PROXY", "VARNELO_HOLDER_PORT"})
        ::unsetenv(name);
    EXPECT_TRUE(Eventually([&] { return FileExists(ready); })) << "the holder did not get ready";
    return holder;
}

TEST_F(AirtightTest, AfterTheHostIsKilledWhoeverBindsItsPortReceivesNothing) {
    ctx_.reset();  // the holder's engine is the only one
    char dir[] = "/tmp/varnelo-airtight.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const uint16_t port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
    Client victim;
    Child holder = StartHolder(*ns_, victim.pid(), port, dir);
    ASSERT_EQ(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    ASSERT_EQ(TcpSource(), kProxySourceV4);
    holder.Kill();

    // An unprivileged user takes the dead engine's port on both loopback addresses.
    int taken[2];
    ASSERT_EQ(::pipe(taken), 0);
    Waiting thief(
        [&] {
            std::vector<int> listeners;
            for (const char* host : {"127.0.0.1", "::1"}) {
                const sockaddr_storage at = MakeAddress(host, port);
                int fd = ::socket(at.ss_family, SOCK_STREAM, 0);
                int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), AddressLength(at)) != 0 ||
                    ::listen(fd, 16) != 0) {
                    return 1;
                }
                listeners.push_back(fd);
            }
            [[maybe_unused]] ssize_t n = ::write(taken[1], "t", 1);
            int accepted = 0;
            for (int round = 0; round < 30; ++round) {  // three seconds
                for (int fd : listeners) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 50) == 1 && ::accept(fd, nullptr, nullptr) >= 0) ++accepted;
                }
            }
            return accepted;
        },
        true);
    thief.Go();
    ::close(taken[1]);
    char byte;
    ASSERT_EQ(::read(taken[0], &byte, 1), 1) << "the thief could not bind the port";
    ::close(taken[0]);
    EXPECT_NE(victim.Connect(kDestinationV4, kDestinationPort), "ok");
    EXPECT_NE(victim.Connect(kDestinationV6, kDestinationPort), "ok");
    EXPECT_EQ(thief.Wait(), 0) << "connections the thief accepted";
    EXPECT_EQ(server_->Count(), 1u);  // only the one made while the holder lived

    EngineContext next;  // cleans up what the holder left
    ASSERT_TRUE(next.OpenDrive()) << next.Error();
    EXPECT_EQ(PinDirectoriesOf(holder.pid()), std::vector<std::string>());
    ::rmdir(dir);
}

// A copy of the static probe under `name` in `dir`, as a hard link when `link`.
std::string ProbeNamed(const std::string& dir, const std::string& name, bool link) {
    std::string path = dir + "/" + name;
    std::string command =
        std::string(link ? "ln " : "cp ") + VARNELO_CAPTURE_PROBE_STATIC + " " + path;
    return std::system(command.c_str()) == 0 ? path : "";
}

TEST_F(AirtightTest, ScriptsAreCapturedByTheirNameAndLinksAndMemfdsByTheirOwn) {
    char dir[] = "/tmp/varnelo-airtight.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string work = dir;
    const std::string script = work + "/Launcher-Script";
    std::ofstream(script) << "#!/bin/sh\nexec " << VARNELO_CAPTURE_PROBE_STATIC << " \"$@\"\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const std::string link = ProbeNamed(work, "plain-link", true);
    ASSERT_FALSE(link.empty());
    ctx_->AddName("launcher-script");
    const std::string probe = VARNELO_CAPTURE_PROBE_STATIC;
    ctx_->AddName(probe.substr(probe.rfind('/') + 1));
    const std::string port = std::to_string(kDestinationPort);
    Client launcher;  // not captured itself
    struct Case {
        const char* what;
        std::string program;
        const char* expectedSource;
    } cases[] = {
        {"a script by its name", script, kProxySourceV4},
        {"a hard link of a captured program under another name", link, kClientV4},
        {"the captured program itself", VARNELO_CAPTURE_PROBE_STATIC, kProxySourceV4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher.Run(c.program, kDestinationV4, kDestinationPort), "exit 0") << c.what;
        EXPECT_EQ(TcpSource(), c.expectedSource) << c.what;
    }
    // The captured program's image run from a memfd under another name.
    int status = RunChild(false, [&] {
        int image = ::open(VARNELO_CAPTURE_PROBE_STATIC, O_RDONLY | O_CLOEXEC);
        int memfd = ::memfd_create("plain-memfd", 0);
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(image, buffer, sizeof buffer)) > 0) {
            if (::write(memfd, buffer, static_cast<size_t>(n)) != n) return 101;
        }
        const char* argv[] = {"plain-memfd", kDestinationV4, port.c_str(), nullptr};
        ::fexecve(memfd, const_cast<char**>(argv), environ);
        return 102;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TcpSource(), kClientV4) << "a memfd under another name";
    std::system(("rm -rf " + work).c_str());
}

// Passes `fd` through the socket pair `pair` (SCM_RIGHTS) and back; the descriptor it comes back
// as, or -1. While in flight it is in no process's descriptor table.
int SendDescriptor(int via, int fd) {
    char byte = 'f';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(via, &message, 0) == 1 ? 0 : -1;
}

int ReceiveDescriptor(int via) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(via, &message, 0) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    int fd = -1;
    if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

TEST_F(AirtightTest, ASocketOfACapturedProcessThatWouldLeaveDirectlyIsDropped) {
    // Made and connected by a captured program while there was no proxy (direct then). While the
    // proxy is set the socket is in flight in a unix socket, in no descriptor table, so nothing
    // ends it; back in the program, its datagrams must not leave directly.
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));
    // The hook on every packet is attached only while a proxy is set (pinned as "egress").
    const std::string egressPin = ctx_->BpfCaptureForTests().PinDirectory() + "/egress";
    EXPECT_NE(::access(egressPin.c_str(), F_OK), 0) << "attached without a proxy";
    int ready[2], proxied[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(proxied), 0);
    const sockaddr_storage far = MakeAddress(kDestinationV4, kUdpEchoPort);
    Waiting program([&] {
        int pair[2];
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0 || ConnectTo(fd, far) != 0 ||
            ::send(fd, "1", 1, 0) != 1 || SendDescriptor(pair[0], fd) != 0) {
            return 101;
        }
        ::close(fd);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        char byte;
        if (::read(proxied[0], &byte, 1) != 1) return 102;
        fd = ReceiveDescriptor(pair[1]);
        if (fd < 0) return 103;
        return ErrnoOr(static_cast<int>(::send(fd, "2", 1, 0)));
    });
    ctx_->AddPid(program.pid());
    program.Go();
    ::close(ready[1]);
    ::close(proxied[0]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl()));
    EXPECT_EQ(::access(egressPin.c_str(), F_OK), 0) << "not attached with a proxy";
    ASSERT_EQ(::write(proxied[1], "p", 1), 1);
    EXPECT_EQ(program.Wait(), EPERM);
    ::close(ready[0]);
    ::close(proxied[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(far_->Sources(), std::vector<std::string>{kClientV4});
    EXPECT_NE(ctx_->Error().find("would have gone directly was dropped"), std::string::npos)
        << ctx_->Error();
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));
    EXPECT_NE(::access(egressPin.c_str(), F_OK), 0) << "still attached after the proxy went";
}

TEST_F(AirtightTest, ASocketPassedToACapturedProcessBeforeCaptureCannotSendDirectly) {
    // A connected socket an uncaptured helper made and handed over before the capture: the
    // capture ends it (it is in the program's descriptor table) and marks it as the capture's.
    int ready[2], captured[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(captured), 0);
    const sockaddr_storage far = MakeAddress(kDestinationV4, kUdpEchoPort);
    Waiting program([&] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return 100;
        if (::fork() == 0) {  // the helper
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::_exit(ConnectTo(fd, far) != 0 || SendDescriptor(pair[0], fd) != 0 ? 1 : 0);
        }
        int fd = ReceiveDescriptor(pair[1]);
        if (fd < 0 || ::send(fd, "1", 1, 0) != 1) return 101;
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        char byte;
        if (::read(captured[0], &byte, 1) != 1) return 102;
        return ErrnoOr(static_cast<int>(::send(fd, "2", 1, 0)));
    });
    program.Go();
    ::close(ready[1]);
    ::close(captured[0]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ctx_->AddPid(program.pid());
    ASSERT_EQ(::write(captured[1], "c", 1), 1);
    const int result = program.Wait();
    EXPECT_TRUE(result == EDESTADDRREQ || result == EPERM) << result;
    ::close(ready[0]);
    ::close(captured[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(far_->Sources(), std::vector<std::string>{kClientV4});
}

TEST_F(AirtightTest, TheFallbackDropsWhatItCannotCarryWhileAProxyIsSet) {
    ctx_.reset();
    ::setenv("VARNELO_CAPTURE", "nftables", 1);
    auto fallback = std::make_unique<EngineContext>();
    ASSERT_TRUE(fallback->SetPort(0));
    ASSERT_TRUE(fallback->Start()) << fallback->Error();
    const bool opened = fallback->OpenDrive();  // reads the choice of capture
    ::unsetenv("VARNELO_CAPTURE");
    ASSERT_TRUE(opened) << fallback->Error();
    ASSERT_EQ(fallback->CaptureInUse(), CaptureKind::kNftables);
    ASSERT_TRUE(fallback->SetGlobalProxy(DanteUrl())) << fallback->Error();
    const sockaddr_storage far = MakeAddress(kDestinationV4, kUdpEchoPort);
    auto udp = [&] { return SendTo(::socket(AF_INET, SOCK_DGRAM, 0), far); };
    auto ping = [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        unsigned char echo[8] = {8, 0, 0, 0, 0, 1, 0, 1};  // an echo request (the kernel sums it)
        sockaddr_in to = reinterpret_cast<const sockaddr_in&>(far);
        to.sin_port = 0;
        return ErrnoOr(static_cast<int>(
            ::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to)));
    };
    auto run = [&](bool captured, std::function<int()> work) {
        Waiting child(std::move(work));
        if (captured) fallback->AddPid(child.pid());
        child.Go();
        return child.Wait();
    };
    EXPECT_EQ(run(true, udp), EPERM) << "UDP the fallback cannot carry";
    EXPECT_EQ(run(true, ping), EPERM) << "a ping";
    EXPECT_EQ(
        run(true, [&] { return ConnectAndEcho(MakeAddress(kDestinationV4, kDestinationPort)); }),
        0);
    EXPECT_EQ(TcpSource(), kProxySourceV4);
    EXPECT_TRUE(far_->Sources().empty());
    EXPECT_EQ(run(false, udp), 0);
    EXPECT_EQ(run(false, ping), 0);
    EXPECT_TRUE(Eventually([&] { return far_->Sources().size() == 1; }));
    // Without a proxy, captured programs' UDP goes direct as it always did.
    ASSERT_TRUE(fallback->SetGlobalProxy(""));
    EXPECT_EQ(run(true, udp), 0);
    EXPECT_TRUE(Eventually([&] { return far_->Sources().size() == 2; }));
}

// In a child: a private mount namespace with an empty /run (the machine's own stays as it is).
bool PrivateRun() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
           ::mkdir("/run/nscd", 0755) == 0 && ::mkdir("/run/systemd", 0755) == 0 &&
           ::mkdir("/run/systemd/resolve", 0755) == 0;
}

// A unix stream listener at `path` (non-blocking), or -1.
int ListenUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

int ConnectUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return ErrnoOr(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

TEST_F(AirtightTest, ResolverDaemonsSocketsAreRefusedToCapturedProcessesOnly) {
    struct Case {
        const char* what;
        const char* listen;
        const char* connect;
        bool resolver;
    } cases[] = {
        {"nscd", "/run/nscd/socket", "/run/nscd/socket", true},
        {"nscd by its old path", "/run/nscd/socket", "/var/run/nscd/socket", true},
        {"systemd-resolved's varlink", "/run/systemd/resolve/io.systemd.Resolve",
         "/run/systemd/resolve/io.systemd.Resolve", true},
        {"another unix socket", "/run/other.sock", "/run/other.sock", false},
    };
    for (const auto& c : cases) {
        auto attempt = [&] {
            if (!PrivateRun() || ListenUnix(c.listen) < 0) return 200;
            return ConnectUnix(c.connect);
        };
        EXPECT_EQ(RunChild(true, attempt), c.resolver ? EPERM : 0) << c.what;
        EXPECT_EQ(RunChild(false, attempt), 0) << c.what << ", not captured";
    }
    EXPECT_NE(ctx_->Error().find("name-lookup daemon was refused"), std::string::npos)
        << ctx_->Error();
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));  // no proxy: the daemons serve captured programs too
    EXPECT_EQ(RunChild(true,
                       [&] {
                           if (!PrivateRun() || ListenUnix("/run/nscd/socket") < 0) return 200;
                           return ConnectUnix("/run/nscd/socket");
                       }),
              0);
}

// systemd-resolved's NSS module, taken from Debian's package without installing it (its
// installation rewrites the machine's /etc/nsswitch.conf): the directory that holds
// libnss_resolve.so.2, kept in the build tree once fetched, or "" when it cannot be had.
std::string NssResolveModuleDir() {
    const std::string dir = "nss-resolve";
    const std::string module = dir + "/x/usr/lib/x86_64-linux-gnu";
    if (::access((module + "/libnss_resolve.so.2").c_str(), R_OK) == 0) return module;
    const std::string fetch = "rm -rf " + dir + " && mkdir " + dir + " && cd " + dir +
                              " && apt-get download -qq libnss-resolve >/dev/null 2>&1 && "
                              "dpkg-deb -x libnss-resolve_*.deb x";
    if (std::system(fetch.c_str()) != 0) return "";
    return ::access((module + "/libnss_resolve.so.2").c_str(), R_OK) == 0 ? module : "";
}

// In a child: getent with glibc's files in a private mount namespace, `hosts` as the nsswitch
// line, and a stand-in daemon at `daemonSocket` that counts who connects (and closes each
// connection, so glibc moves on at once). 0: resolved to one of the engine's fake addresses
// (through the proxy) while the stand-in heard nobody; 1: the stand-in was asked.
int LookupBesideADaemon(const char* daemonSocket, const char* hosts, const std::string& modules) {
    if (!PrivateRun()) return 200;
    int daemon = ListenUnix(daemonSocket);
    {
        std::ofstream("/run/resolv.conf")
            << "nameserver " << kDestinationV4 << "\noptions attempts:1 timeout:1\n";
        std::ofstream("/run/nsswitch.conf") << "hosts: " << hosts << "\n";
        std::ofstream("/run/hosts") << "127.0.0.1 localhost\n";
    }
    for (const char* file : {"resolv.conf", "nsswitch.conf", "hosts"}) {
        std::string from = std::string("/run/") + file, to = std::string("/etc/") + file;
        if (daemon < 0 || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 201;
    }
    int done[2], out[2];
    if (::pipe(done) != 0 || ::pipe(out) != 0) return 202;
    pid_t standIn = ::fork();
    if (standIn == 0) {
        ::close(done[1]);
        int heard = 0;
        pollfd fds[2] = {{daemon, POLLIN, 0}, {done[0], POLLIN, 0}};
        while (::poll(fds, 2, 5000) > 0 && !fds[1].revents) {
            int c = ::accept(daemon, nullptr, nullptr);
            if (c >= 0) ::close(c), ++heard;
        }
        ::_exit(heard);
    }
    ::close(done[0]);
    pid_t getent = ::fork();
    if (getent == 0) {
        ::dup2(out[1], 1);
        if (!modules.empty()) ::setenv("LD_LIBRARY_PATH", modules.c_str(), 1);
        ::execlp("getent", "getent", "ahostsv4", "far.example", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char text[256] = {};
    [[maybe_unused]] ssize_t n = ::read(out[0], text, sizeof text - 1);
    int status = 0, standInStatus = 0;
    ::waitpid(getent, &status, 0);
    ::close(done[1]);
    ::waitpid(standIn, &standInStatus, 0);
    if (!WIFEXITED(standInStatus) || WEXITSTATUS(standInStatus) != 0) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
    return std::strncmp(text, "198.18.", 7) == 0 || std::strncmp(text, "198.19.", 7) == 0 ? 0 : 3;
}

TEST_F(AirtightTest, GetentBesideANameLookupDaemonResolvesThroughTheProxyAndTheDaemonHearsNothing) {
    // Fetched from the machine's own network namespace, where Debian's archive is reachable.
    ASSERT_TRUE(ns_->Enter(ns_->Host()));
    const std::string resolveModule = NssResolveModuleDir();
    ASSERT_TRUE(ns_->Enter(ns_->Client()));
    struct Case {
        const char* daemon;
        const char* socket;
        const char* hosts;
        std::string modules;
    } cases[] = {
        {"nscd", "/run/nscd/socket", "files dns", ""},
        {"systemd-resolved (nss-resolve)", "/run/systemd/resolve/io.systemd.Resolve",
         "resolve [!UNAVAIL=return] dns", resolveModule},
    };
    ASSERT_TRUE(SetDnsServerSetting("remote"));
    for (const Case& c : cases) {
        if (c.hosts[0] == 'r' && c.modules.empty()) {
            ADD_FAILURE() << "libnss-resolve could not be fetched (apt-get download)";
            continue;
        }
        auto lookup = [&] { return LookupBesideADaemon(c.socket, c.hosts, c.modules); };
        EXPECT_EQ(RunChild(true, lookup), 0) << c.daemon;
        // The same lookup uncaptured asks the stand-in first: the test does reach its socket.
        EXPECT_EQ(RunChild(false, lookup), 1) << c.daemon << ", not captured";
    }
    SetDnsServerSetting("");
}

// What a program that runs before it is captured does: a connected UDP flow (a datagram every
// 10 ms for `seconds`, a new socket whenever a send fails) and an established TCP connection to
// the echo server. Writes "<new UDP sockets> <TCP: 1 ended, 0 still carrying>" to `report`.
int KeepFlowsGoing(int report, int seconds) {
    const sockaddr_storage far = MakeAddress(kDestinationV4, kUdpEchoPort);
    const sockaddr_storage echo = MakeAddress(kDestinationV4, kDestinationPort);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (ConnectTo(tcp, echo) != 0 || ConnectTo(udp, far) != 0) return 101;
    int reconnects = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (::send(udp, "tick", 4, 0) != 4) {
            ::close(udp);
            udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (ConnectTo(udp, far) != 0) return 102;
            ++reconnects;
            continue;
        }
        char reply[16];
        while (::recv(udp, reply, sizeof reply, MSG_DONTWAIT) > 0) {
        }
        ::usleep(10000);
    }
    char byte = 'x';
    timeval timeout{2, 0};
    ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool tcpAlive = ::send(tcp, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(tcp, &byte, 1, 0) == 1;
    std::string line = std::to_string(reconnects) + " " + (tcpAlive ? "0" : "1");
    return ::write(report, line.data(), line.size()) > 0 ? 0 : 103;
}

std::string ReadReport(int fd) {
    char text[64] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

TEST_F(AirtightTest, ARunningProgramIsCapturedAtOnceAndItsEarlierConnectionsEndedOnce) {
    int reports[2], siblings[2];
    ASSERT_EQ(::pipe(reports), 0);
    ASSERT_EQ(::pipe(siblings), 0);
    // The program, and a helper it started before it is captured, which connects later.
    int helperGo[2];
    ASSERT_EQ(::pipe(helperGo), 0);
    Waiting program([&] {
        pid_t helper = ::fork();
        if (helper == 0) {
            char byte;
            if (::read(helperGo[0], &byte, 1) != 1) ::_exit(1);
            ::execl(VARNELO_CAPTURE_PROBE_STATIC, "helper", kDestinationV4,
                    std::to_string(kDestinationPort).c_str(), nullptr);
            ::_exit(127);
        }
        int flows = KeepFlowsGoing(reports[1], 3);
        [[maybe_unused]] ssize_t n = ::write(helperGo[1], "g", 1);
        int status = 0;
        ::waitpid(helper, &status, 0);
        return flows != 0 ? flows : WIFEXITED(status) ? WEXITSTATUS(status) + 50 : 120;
    });
    // A program that is never captured, with flows of its own.
    Waiting other([&] { return KeepFlowsGoing(siblings[1], 3); });
    program.Go();
    other.Go();
    for (int fd : {reports[1], siblings[1], helperGo[0], helperGo[1]}) ::close(fd);
    // Both flows go direct while nothing is captured.
    ASSERT_TRUE(Eventually([&] { return far_->Sources().size() >= 4; }));

    const auto captured = Clock::now();
    ctx_->AddPid(program.pid());
    for (int rescan = 0; rescan < 5; ++rescan) {  // as the program's re-scan does: no effect
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx_->AddPid(program.pid());
    }
    EXPECT_EQ(program.Wait(), 50) << "the helper exits 0, plus 50";
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(ReadReport(reports[0]), "1 1") << "one new UDP socket, the TCP connection ended";
    EXPECT_EQ(ReadReport(siblings[0]), "0 0") << "nothing of the uncaptured program ended";
    ::close(reports[0]);
    ::close(siblings[0]);
    EXPECT_EQ(TcpSource(), kProxySourceV4) << "the helper started before capture";

    // Nothing went direct after the capture took effect.
    double firstProxiedMs = -1;
    for (const auto& arrival : far_->Arrivals()) {
        if (arrival.at < captured || arrival.source != kProxySourceV4) continue;
        firstProxiedMs = std::chrono::duration<double, std::milli>(arrival.at - captured).count();
        break;
    }
    ASSERT_GE(firstProxiedMs, 0) << "no datagram came through the proxy";
    std::printf("from ProcessAddPid to the first datagram through the proxy: %.1f ms\n",
                firstProxiedMs);
    int direct = 0, proxied = 0;
    for (const auto& arrival : far_->Arrivals()) {
        if (arrival.at < captured + std::chrono::milliseconds(static_cast<int>(firstProxiedMs)))
            continue;
        (arrival.source == kProxySourceV4 ? proxied : direct) += 1;
    }
    // The uncaptured program's datagrams still arrive from its own address.
    EXPECT_GT(proxied, 20);
    EXPECT_GT(direct, 20);
}

TEST_F(AirtightTest, AProxySetAfterCaptureEndsWhatTheProgramConnectedMeanwhileOnce) {
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));  // "取消代理": the program stays captured, direct
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    Waiting program([&] { return KeepFlowsGoing(reports[1], 3); });
    ctx_->AddPid(program.pid());
    program.Go();
    ::close(reports[1]);
    ASSERT_TRUE(Eventually([&] { return far_->Sources().size() >= 2; }));
    EXPECT_EQ(far_->Sources().back(), kClientV4);
    ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl()));  // a proxy again while one is set: nothing ends
    ctx_->AddPid(program.pid());
    EXPECT_EQ(program.Wait(), 0);
    // Its TCP connection was the engine's already (carried direct by it while there was no
    // proxy): connections to the engine are not ended.
    EXPECT_EQ(ReadReport(reports[0]), "1 0") << "one new UDP socket, the TCP connection kept";
    ::close(reports[0]);
    EXPECT_EQ(far_->Sources().back(), kProxySourceV4);
}

}  // namespace
}  // namespace varnelo::interceptor
