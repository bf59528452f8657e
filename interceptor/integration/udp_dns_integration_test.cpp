// The engine's UDP relay and its DNS forwarding against real SOCKS5 proxies, as root, in network
// namespaces of the test's own (see testsupport/netns_lab.h for the addresses): dante-server with
// username authentication (carries UDP) and microsocks (refuses UDP ASSOCIATE).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/capture/bpf/capture_shared.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/engine_context.h"
#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_forwarder.h"
#include "interceptor/names/dns_server.h"
#include "interceptor/names/dns_tcp_framing.h"
#include "interceptor/proxy/socks5_blocking.h"
#include "interceptor/proxy/socks5_udp.h"
#include "interceptor/udp/udp_relay.h"
#include "testsupport/child_process.h"
#include "testsupport/dns_messages.h"
#include "testsupport/eventually.h"
#include "testsupport/lab_proxies.h"
#include "testsupport/netns_lab.h"
#include "testsupport/socket_helpers.h"

// Last: ldns's headers define names that C++ headers included after them trip over.
#include <ldns/ldns.h>

namespace varnelo::interceptor {
namespace {

using namespace testsupport;
using namespace testsupport::lab;
using namespace std::chrono_literals;

constexpr uint16_t kEchoPortA = 7000;
constexpr uint16_t kEchoPortB = 7001;
constexpr uint16_t kClosedPort = 1099;
constexpr const char* kDanteUser = "vnudp";

// The far end and the resolver stand-in in the remote namespace: UDP sockets that answer each
// datagram with "<port> echo <payload>" and a TCP DNS server that answers every query with a TXT
// record; both log the source address of everything they receive.
class FarEnd {
  public:
    FarEnd(std::vector<UniqueFd> udp, UniqueFd dns)
        : udp_(std::move(udp)), dns_(std::move(dns)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FarEnd() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    std::vector<std::string> UdpSources() const {
        std::lock_guard lock(mutex_);
        return udpSources_;
    }
    std::vector<std::string> DnsSources() const {
        std::lock_guard lock(mutex_);
        return dnsSources_;
    }

  private:
    void Run() {
        std::vector<pollfd> fds;
        for (const auto& u : udp_) fds.push_back({u.Get(), POLLIN, 0});
        fds.push_back({dns_.Get(), POLLIN, 0});
        fds.push_back({wake_.Get(), POLLIN, 0});
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds.back().revents) return;
            for (size_t i = 0; i < udp_.size(); ++i) {
                if (!fds[i].revents) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = ::recvfrom(udp_[i].Get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                sockaddr_storage local{};
                socklen_t localLength = sizeof local;
                ::getsockname(udp_[i].Get(), reinterpret_cast<sockaddr*>(&local), &localLength);
                {
                    std::lock_guard lock(mutex_);
                    udpSources_.push_back(HostText(from));
                }
                std::string reply = std::to_string(PortOf(local)) + " echo " +
                                    std::string(buffer.begin(), buffer.begin() + n);
                ::sendto(udp_[i].Get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
            }
            if (fds[udp_.size()].revents) AnswerDns();
        }
    }

    void AnswerDns() {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        UniqueFd c(
            ::accept4(dns_.Get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
        if (!c.Valid()) return;
        {
            std::lock_guard lock(mutex_);
            dnsSources_.push_back(HostText(from));
        }
        timeval timeout{5, 0};
        ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        uint8_t prefix[2];
        FailureReason why;
        const int64_t deadline = EventLoop::NowMs() + 5000;
        if (!ReadExactBefore(c.Get(), prefix, deadline, &why)) return;
        std::vector<uint8_t> query((size_t{prefix[0]} << 8) | prefix[1]);
        if (!ReadExactBefore(c.Get(), query, deadline, &why)) return;
        auto answer = DnsAnswer(query, "60 IN TXT \"only the proxy's side knows\"");
        if (!answer) return;
        std::vector<uint8_t> frame;
        AppendDnsTcpFrame(*answer, &frame);
        SendAllBefore(c.Get(), frame, deadline, &why);
    }

    std::vector<UniqueFd> udp_;
    UniqueFd dns_, wake_;
    mutable std::mutex mutex_;
    std::vector<std::string> udpSources_, dnsSources_;
    std::thread thread_;
};

// What the relay hands back to the "program": "<from> <payload>".
class Collector : public UdpDelivery {
  public:
    void Deliver(const sockaddr_storage&, const sockaddr_storage& from,
                 std::span<const uint8_t> payload) override {
        std::lock_guard lock(mutex_);
        std::string host = HostText(from);
        if (from.ss_family == AF_INET6) host = "[" + host + "]";
        got_.push_back(host + ":" + std::to_string(PortOf(from)) + " " +
                       std::string(payload.begin(), payload.end()));
        changed_.notify_all();
    }
    std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return got_.size() >= count; });
        auto sorted = got_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> got_;
};

class UdpDnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ns_ = std::make_unique<Namespaces>();
        ASSERT_TRUE(ns_->Ok()) << ns_->Error();
        std::vector<UniqueFd> udp;
        for (const char* host : {kDestinationV4, kDestinationV6}) {
            for (uint16_t port : {kEchoPortA, kEchoPortB}) {
                udp.push_back(SocketIn(*ns_, ns_->Remote(), SOCK_DGRAM, host, port));
                ASSERT_TRUE(udp.back().Valid());
            }
        }
        // The resolver stand-in logs UDP queries too (it answers them with an echo, not DNS).
        udp.push_back(SocketIn(*ns_, ns_->Remote(), SOCK_DGRAM, kDestinationV4, 53));
        ASSERT_TRUE(udp.back().Valid());
        UniqueFd dns = SocketIn(*ns_, ns_->Remote(), SOCK_STREAM, kDestinationV4, 53);
        ASSERT_TRUE(dns.Valid());
        far_ = std::make_unique<FarEnd>(std::move(udp), std::move(dns));
        StartDante();
        microsocks_ = StartProxy(*ns_, kProxyV4, kProxySourceV4);
        // The engine's parts live in the client namespace from here on.
        ASSERT_TRUE(ns_->Enter(ns_->Client()));
    }

    void TearDown() override {
        relay_.reset();
        far_.reset();
        dante_.Kill();
        microsocks_.Kill();
        ns_.reset();
        if (!work_.empty()) std::system(("rm -rf " + work_).c_str());
    }

    // dante-server on kProxyV4:kDantePort, going out from the proxy's source addresses, with a
    // user of its own in private copies of passwd and shadow, seen only in dante's own mount
    // namespace.
    void StartDante() {
        char dir[] = "/tmp/varnelo-udp-test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work_ = dir;
        password_ = "pw-" + std::to_string(::getpid());
        std::string hash;
        ASSERT_TRUE(RunIn(ns_->Host(), {"openssl", "passwd", "-1", password_}, &hash));
        hash.erase(hash.find_last_not_of("\n") + 1);
        ASSERT_EQ(std::system(("cp /etc/passwd /etc/shadow /etc/hosts " + work_ + "/").c_str()), 0);
        // A name only the proxy's side can resolve.
        std::ofstream(work_ + "/hosts", std::ios::app) << kDestinationV4 << " far.lab\n";
        std::ofstream(work_ + "/passwd", std::ios::app)
            << kDanteUser << ":x:64998:65534::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(work_ + "/shadow", std::ios::app)
            << kDanteUser << ":" << hash << ":19000:0:99999:7:::\n";
        std::ofstream(work_ + "/danted.conf")
            << "logoutput: " << work_ << "/danted.log\n"
            << "internal: " << kProxyV4 << " port = " << kDantePort << "\n"
            << "external: " << kProxySourceV4 << "\n"
            << "external: " << kProxySourceV6 << "\n"
            << "clientmethod: none\n"
            << "socksmethod: username\n"
            << "user.privileged: root\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply "
               "}\n"
            << "socks pass { from: 0.0.0.0/0 to: ::/0 command: connect udpassociate udpreply }\n"
            << "socks pass { from: ::/0 to: 0.0.0.0/0 command: udpreply }\n"
            << "socks pass { from: ::/0 to: ::/0 command: udpreply }\n";
        // dante changes its user ids, which clears a parent-death signal, and forks helpers: it
        // runs in a PID namespace of its own under a shell that stays its init, so that the
        // shell's end (when this process ends, however it ends) ends every dante process.
        const std::string script =
            "mount --bind " + work_ + "/passwd /etc/passwd && mount --bind " + work_ +
            "/shadow /etc/shadow && mount --bind " + work_ + "/hosts /etc/hosts && danted -f " +
            work_ + "/danted.conf -p " + work_ + "/danted.pid";
        dante_ = SpawnIn(ns_->Remote(), {"unshare", "--mount", "--propagation", "private", "--pid",
                                         "--fork", "--kill-child", "sh", "-c", script});
        // Ready when it accepts connections.
        const bool up = WaitUntilAccepting(ns_->Remote(), kProxyV4, kDantePort);
        ASSERT_TRUE(up) << "danted did not start; see " << work_ << "/danted.log";
    }

    Upstream Dante() const { return Upstream{kProxyV4, kDantePort, kDanteUser, password_}; }

    void MakeRelay(std::optional<Upstream> upstream, FakeAddressPool* pool = nullptr) {
        relay_ = std::make_unique<UdpRelay>(collector_, &log_, pool);
        std::string error;
        ASSERT_TRUE(relay_->Start(&error)) << error;
        relay_->SetUpstream(upstream ? UpstreamRoute::Create(*upstream) : nullptr);
    }

    void Send(const sockaddr_storage& source, const std::string& host, uint16_t port,
              const std::string& payload) {
        relay_->Send(source, MakeAddress(host, port),
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                              payload.size()));
    }

    std::unique_ptr<Namespaces> ns_;
    std::unique_ptr<FarEnd> far_;
    Child dante_, microsocks_;
    std::string work_, password_;
    Collector collector_;
    FailureLog log_;
    FakeAddressPool pool_;  // before the relay, which holds addresses of it until it ends
    std::unique_ptr<UdpRelay> relay_;
};

TEST_F(UdpDnsTest, OneSocketGetsRepliesFromTwoDestinationsThroughDante) {
    MakeRelay(Dante());
    const sockaddr_storage program = MakeAddress(kClientV4, 40000);
    Send(program, kDestinationV4, kEchoPortA, "first");
    Send(program, kDestinationV4, kEchoPortB, "second");
    auto got = collector_.WaitFor(2);
    EXPECT_EQ(got, (std::vector<std::string>{
                       std::string(kDestinationV4) + ":7000 7000 echo first",
                       std::string(kDestinationV4) + ":7001 7001 echo second",
                   }))
        << log_.Latest();
    // The far end saw the proxy, never the program's own address.
    EXPECT_EQ(far_->UdpSources(), (std::vector<std::string>{kProxySourceV4, kProxySourceV4}));
    EXPECT_EQ(relay_->AssociationCount(), 1u);

    // IPv6 destinations from the same socket, through the same association.
    Send(program, kDestinationV6, kEchoPortA, "third");
    got = collector_.WaitFor(3);
    ASSERT_EQ(got.size(), 3u) << log_.Latest();
    EXPECT_EQ(got.back(), "[" + std::string(kDestinationV6) + "]:7000 7000 echo third");
    EXPECT_EQ(far_->UdpSources().back(), kProxySourceV6);
    EXPECT_EQ(relay_->AssociationCount(), 1u);
    EXPECT_EQ(relay_->DroppedCount(), 0u);
}

TEST_F(UdpDnsTest, AFakeAddressReachesItsNameThroughDante) {
    // The name goes to dante as a name (address type 3); a numeric one, so that dante resolves
    // it without a lookup of its own leaving the namespace.
    MakeRelay(Dante(), &pool_);
    in_addr fake = *pool_.AddressV4(kDestinationV4);
    char text[INET_ADDRSTRLEN];
    const std::string fakeText = inet_ntop(AF_INET, &fake, text, sizeof text);
    Send(MakeAddress(kClientV4, 40001), fakeText, kEchoPortA, "by name");
    auto got = collector_.WaitFor(1);
    EXPECT_EQ(got, std::vector<std::string>{fakeText + ":7000 7000 echo by name"}) << log_.Latest();
    EXPECT_EQ(far_->UdpSources(), std::vector<std::string>{kProxySourceV4});
}

TEST_F(UdpDnsTest, ARefusingProxyAndAProxyThatIsDownCarryNothingAndSayWhy) {
    struct Case {
        const char* what;
        Upstream upstream;
        FailureReason reason;
        const char* text;
    };
    const Case cases[] = {
        {"microsocks refuses UDP ASSOCIATE",
         Upstream{kProxyV4, kProxyPort, kProxyUser, kProxyPassword}, FailureReason::kProxyNoUdp,
         "the proxy does not carry UDP"},
        {"nothing listens", Upstream{kProxyV4, kClosedPort, kProxyUser, kProxyPassword},
         FailureReason::kProxyUnreachable, "the proxy cannot be reached"},
        {"wrong password for dante", Upstream{kProxyV4, kDantePort, kDanteUser, "wrong"},
         FailureReason::kProxyAuthRefused, "user name or password refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        MakeRelay(c.upstream);
        Send(MakeAddress(kClientV4, 40002), kDestinationV4, kEchoPortA, "must not arrive");
        ASSERT_TRUE(Eventually([&] { return log_.Count(c.reason) == 1; })) << log_.Latest();
        EXPECT_EQ(log_.Latest().rfind(c.text, 0), 0u) << log_.Latest();
        EXPECT_TRUE(Eventually([&] { return relay_->DroppedCount() == 1; }));
        relay_.reset();
    }
    ::usleep(200000);
    EXPECT_TRUE(far_->UdpSources().empty());
    EXPECT_TRUE(collector_.WaitFor(0).empty());
}

TEST_F(UdpDnsTest, DnsOverTcpThroughDanteReachesTheResolverStandIn) {
    auto setting = ParseDnsSetting(std::string(kDestinationV4) + ":53");
    ASSERT_TRUE(setting);
    ProxyDnsForwarderConfig config;
    const sockaddr_storage proxy = MakeAddress(kProxyV4, kDantePort);
    config.proxy = proxy;
    config.proxyLength = AddressLength(proxy);
    config.user = kDanteUser;
    config.password = password_;
    config.resolvers = DnsResolversFor(*setting);
    ProxyDnsForwarder forwarder(config);
    FakeAddressPool pool;
    DnsAnswerer answerer(pool, forwarder, &log_);

    // "secret.lab TXT" from a stub resolver, answered in resolver mode: a real answer.
    const std::vector<uint8_t> query = {0x42, 0x42, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 6,    's',  'e',  'c',  'r',  'e',  't',  3,
                                        'l',  'a',  'b',  0,    0x00, 0x10, 0x00, 0x01};
    auto answer = answerer.Answer(query, DnsTransport::kUdp, DnsSetting::Mode::kResolver);
    ASSERT_TRUE(answer) << log_.Latest();
    ldns_pkt* packet = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&packet, answer->data(), answer->size()), LDNS_STATUS_OK);
    EXPECT_EQ(ldns_pkt_get_rcode(packet), LDNS_RCODE_NOERROR) << log_.Latest();
    EXPECT_EQ(ldns_pkt_ancount(packet), 1);
    ldns_pkt_free(packet);
    // The stand-in saw the query arrive from the proxy.
    EXPECT_EQ(far_->DnsSources(), std::vector<std::string>{kProxySourceV4});

    // The same through microsocks with a resolver that does not exist: SERVFAIL, reason kept.
    config.proxy = MakeAddress(kProxyV4, kProxyPort);
    config.user = kProxyUser;
    config.password = kProxyPassword;
    config.resolvers = DnsResolversFor(*ParseDnsSetting(std::string(kDestinationV4) + ":54"));
    ProxyDnsForwarder refused(config);
    DnsAnswerer failing(pool, refused, &log_);
    answer = failing.Answer(query, DnsTransport::kUdp, DnsSetting::Mode::kResolver);
    ASSERT_TRUE(answer);
    ASSERT_EQ(ldns_wire2pkt(&packet, answer->data(), answer->size()), LDNS_STATUS_OK);
    EXPECT_EQ(ldns_pkt_get_rcode(packet), LDNS_RCODE_SERVFAIL);
    ldns_pkt_free(packet);
    EXPECT_EQ(log_.Count(FailureReason::kNameNotResolved), 1u);
    EXPECT_EQ(far_->DnsSources().size(), 1u);
}

TEST_F(UdpDnsTest,
       DigGetsAFakeAddressThatReachesANameOnlyTheProxyKnowsAndRealAnswersInResolverMode) {
    DnsSetting mode = *ParseDnsSetting("remote");
    DnsServerOptions options;
    options.setting = [&mode] { return mode; };
    DnsServer server(pool_, &log_, options);
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    server.SetUpstream(UpstreamRoute::Create(Dante()));
    const std::string port = std::to_string(server.Port());

    // dig's own queries (EDNS, a cookie) to the engine's endpoint: a fake address.
    std::string output;
    ASSERT_TRUE(
        RunIn(ns_->Client(),
              {"dig", "+short", "+tries=1", "+time=3", "@127.0.0.1", "-p", port, "far.lab", "A"},
              &output))
        << output;
    output.erase(output.find_last_not_of("\n") + 1);
    in_addr fake{};
    ASSERT_EQ(inet_pton(AF_INET, output.c_str(), &fake), 1) << output;
    EXPECT_TRUE(pool_.IsFake(fake));
    EXPECT_EQ(pool_.NameOf(fake), "far.lab");

    // A datagram to it goes to dante as the name, which only dante's side resolves.
    MakeRelay(Dante(), &pool_);
    Send(MakeAddress(kClientV4, 40003), output, kEchoPortB, "to far.lab");
    EXPECT_EQ(collector_.WaitFor(1),
              std::vector<std::string>{output + ":7001 7001 echo to far.lab"})
        << log_.Latest();
    EXPECT_EQ(far_->UdpSources(), std::vector<std::string>{kProxySourceV4});
    EXPECT_TRUE(far_->DnsSources().empty());  // no lookup reached the resolver stand-in

    // Resolver mode: dig's query reaches the stand-in through the proxy, and its answer comes back.
    mode = *ParseDnsSetting(std::string(kDestinationV4) + ":53");
    ASSERT_TRUE(RunIn(
        ns_->Client(),
        {"dig", "+short", "+tries=1", "+time=5", "@::1", "-p", port, "secret.lab", "TXT"}, &output))
        << output;
    EXPECT_NE(output.find("only the proxy's side knows"), std::string::npos) << output;
    EXPECT_EQ(far_->DnsSources(), std::vector<std::string>{kProxySourceV4});
    relay_.reset();
}

// The engine itself, its capture in the kernel, in the client namespace, through dante: the names
// and the UDP of captured programs. Programs run with the resolver stand-in as their only
// nameserver (a private mount of resolv.conf) and are captured by executable name.
class CapturedNamesTest : public UdpDnsTest {
  protected:
    void SetUp() override {
        if (!BpfCaptureBuilt() || ::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
            GTEST_SKIP() << "no eBPF capture in this build or no BTF in this kernel";
        }
        UdpDnsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::vector<UniqueFd> listeners;
        listeners.push_back(ListenIn(*ns_, ns_->Remote(), kDestinationV4, kDestinationPort));
        ASSERT_TRUE(listeners.back().Valid());
        echo_ = std::make_unique<EchoServer>(std::move(listeners));
        std::ofstream(work_ + "/resolv.conf")
            << "nameserver " << kDestinationV4 << "\noptions attempts:1 timeout:2\n";
        // A copy under a name that is not captured.
        ASSERT_EQ(std::system(("cp " VARNELO_NAME_PROBE " " + work_ + "/plain_probe").c_str()), 0);
        ctx_ = std::make_unique<EngineContext>();
        ASSERT_TRUE(ctx_->SetPort(0));
        ASSERT_TRUE(ctx_->Start()) << ctx_->Error();
        ASSERT_TRUE(ctx_->OpenDrive()) << ctx_->Error();
        ASSERT_EQ(ctx_->CaptureInUse(), CaptureKind::kBpf);
        ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl()));
        ASSERT_TRUE(SetDnsServerSetting("remote"));
        for (const char* name : {"getent", "dig", "name_probe", "name_probe_static"})
            ctx_->AddName(name);
    }

    void TearDown() override {
        SetDnsServerSetting("");
        std::string pins = ctx_ ? ctx_->BpfCaptureForTests().PinDirectory() : "";
        ctx_.reset();
        if (!pins.empty()) {
            EXPECT_NE(::access(pins.c_str(), F_OK), 0) << pins << " left behind";
        }
        echo_.reset();
        UdpDnsTest::TearDown();
    }

    std::string DanteUrl() const {
        return "socks5://" + std::string(kDanteUser) + ":" + password_ + "@" + kProxyV4 + ":" +
               std::to_string(kDantePort);
    }

    // Runs `command` (a shell command line) in the client namespace with the stand-in as resolver;
    // its output followed by "exit <status>".
    std::string Run(const std::string& command) {
        std::string output;
        RunIn(ns_->Client(),
              {"unshare", "--mount", "--propagation", "private", "sh", "-c",
               "mount --bind " + work_ + "/resolv.conf /etc/resolv.conf && " + command +
                   "; echo exit $?"},
              &output);
        return output;
    }

    std::unique_ptr<EchoServer> echo_;
    std::unique_ptr<EngineContext> ctx_;
};

bool HasFakeAddressLine(const std::string& output) {
    return output.find("198.18.") != std::string::npos ||
           output.find("198.19.") != std::string::npos;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(CapturedNamesTest, RemoteModeCapturedProgramsReachANameOnlyTheProxyResolves) {
    std::string output = Run("getent ahosts far.lab");
    EXPECT_TRUE(HasFakeAddressLine(output)) << output;
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    for (const char* probe : {VARNELO_NAME_PROBE, VARNELO_NAME_PROBE_STATIC}) {
        output = Run(std::string(probe) + " tcp far.lab " + std::to_string(kDestinationPort));
        EXPECT_TRUE(HasFakeAddressLine(output)) << probe << ": " << output;
        EXPECT_NE(output.find("exit 0"), std::string::npos)
            << probe << ": " << output << ctx_->Error();
    }
    EXPECT_EQ(echo_->Sources(), std::vector<std::string>(2, kProxySourceV4));
    // The stand-in, the captured programs' only nameserver, heard nothing from them.
    EXPECT_TRUE(far_->DnsSources().empty());
    EXPECT_TRUE(far_->UdpSources().empty());

    // A program outside the capture keeps its own resolver and its own UDP.
    output = Run(work_ + "/plain_probe udp far.lab 7000");
    EXPECT_NE(output.find("exit 3"), std::string::npos) << output;  // the stand-in echoes, no DNS
    EXPECT_TRUE(Contains(far_->UdpSources(), kClientV4));
    output = Run(work_ + "/plain_probe udp " + std::string(kDestinationV4) + " 7000");
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
}

TEST_F(CapturedNamesTest, ResolverModeSendsEveryQueryThroughTheProxyToTheResolver) {
    ASSERT_TRUE(SetDnsServerSetting(std::string(kDestinationV4) + ":53"));
    // dig takes a UDP reply only from the address it asked: the reply must appear to come from
    // there, whichever resolver that was, local stubs included.
    const char* runs[] = {
        "dig +short +tries=1 +time=5 @198.51.100.1 secret.lab TXT",
        "dig +short +tcp +tries=1 +time=5 @198.51.100.1 secret.lab TXT",
        "dig +short +tries=1 +time=5 @127.0.0.53 secret.lab TXT",
        "dig +short +tries=1 +time=5 @::1 secret.lab TXT",
    };
    for (const char* run : runs) {
        std::string output = Run(run);
        EXPECT_NE(output.find("only the proxy's side knows"), std::string::npos)
            << run << ": " << output;
    }
    EXPECT_EQ(far_->DnsSources(), std::vector<std::string>(std::size(runs), kProxySourceV4));
    EXPECT_TRUE(far_->UdpSources().empty());
}

TEST_F(CapturedNamesTest, CapturedUdpGoesThroughTheProxyToEveryDestinationOfASocket) {
    const std::string far = std::string(kDestinationV4) + " " + std::to_string(kEchoPortA);
    // One socket, two destinations (sendto), each reply read from the address it was sent to;
    // a connected socket whose peer is the destination; a name only the proxy resolves.
    for (const std::string& run :
         {std::string(VARNELO_NAME_PROBE) + " udp2 " + far,
          std::string(VARNELO_NAME_PROBE_STATIC) + " udpc " + far,
          std::string(VARNELO_NAME_PROBE) + " udp2 far.lab " + std::to_string(kEchoPortA)}) {
        std::string output = Run(run);
        EXPECT_NE(output.find("exit 0"), std::string::npos)
            << run << ": " << output << ctx_->Error();
    }
    auto sources = far_->UdpSources();
    EXPECT_EQ(sources, std::vector<std::string>(5, kProxySourceV4));
    EXPECT_TRUE(far_->DnsSources().empty());
}

// IPv6 datagrams sent with an address: the kernel cannot point them at the IPv4 endpoint, so they
// take the IPv6 one, with their tickets in their marks. Each reply is read from the address it
// answers, and the far end hears the proxy only. A captured program's own datagram to the IPv6
// endpoint carries no ticket and goes nowhere.
TEST_F(CapturedNamesTest, CapturedIpv6DatagramsSentWithAnAddressGoThroughTheProxy) {
    const std::string mapped = std::string("::ffff:") + kDestinationV4;
    struct Case {
        const char* what;
        std::string run;
        const char* proxySource;
    } cases[] = {
        {"dual-stack socket, IPv6 destination",
         std::string(VARNELO_NAME_PROBE) + " udp6 " + kDestinationV6, kProxySourceV6},
        {"dual-stack socket, IPv4-mapped destination",
         std::string(VARNELO_NAME_PROBE) + " udp6 " + mapped, kProxySourceV4},
        {"IPV6_V6ONLY socket, IPv6 destination",
         std::string(VARNELO_NAME_PROBE_STATIC) + " udp6only " + kDestinationV6, kProxySourceV6},
    };
    for (const auto& c : cases) {
        const size_t before = far_->UdpSources().size();
        std::string output = Run(c.run + " " + std::to_string(kEchoPortA));
        EXPECT_NE(output.find("exit 0"), std::string::npos)
            << c.what << ": " << output << ctx_->Error();
        auto sources = far_->UdpSources();
        ASSERT_GE(sources.size(), before);
        EXPECT_EQ(
            std::vector<std::string>(sources.begin() + static_cast<long>(before), sources.end()),
            std::vector<std::string>(2, c.proxySource))
            << c.what;
    }
    EXPECT_TRUE(far_->DnsSources().empty());

    ASSERT_NE(ctx_->Udp6Port(), 0);
    std::string output =
        Run(std::string(VARNELO_NAME_PROBE) + " udp6 ::1 " + std::to_string(ctx_->Udp6Port()));
    EXPECT_NE(output.find("exit 1"), std::string::npos) << output;  // no reply
    EXPECT_TRUE(Eventually([&] {
        return ctx_->Failures().Count(FailureReason::kNotFromCapture) > 0;
    })) << ctx_->Error();
    EXPECT_EQ(far_->UdpSources().size(), 6u);
}

// A ticket is given to another destination when the four the new one may take are all held.
// The engine must notice: datagrams under that ticket go to its new destination from then on,
// never to the one it stood for before.
TEST_F(CapturedNamesTest, DatagramsFollowTheirTicketWhenItIsGivenToAnotherDestination) {
    // Five ports of the far end whose destinations try the same ticket first: the first four take
    // it and the three after it, the fifth is given the first one's ticket, and the first one,
    // sent to again, takes it back.
    in_addr far{};
    ASSERT_EQ(inet_pton(AF_INET, kDestinationV4, &far), 1);
    const __u32 address[4] = {far.s_addr, 0, 0, 0};
    std::map<uint32_t, std::vector<uint16_t>> byTicket;
    std::vector<uint16_t> ports;
    for (uint32_t port = 20000; port < 65536 && ports.empty(); ++port) {
        auto& same =
            byTicket[vn_udp_first_ticket(AF_INET, htons(static_cast<uint16_t>(port)), address)];
        same.push_back(static_cast<uint16_t>(port));
        if (same.size() == 5) ports = same;
    }
    ASSERT_EQ(ports.size(), 5u);
    std::vector<UniqueFd> sockets;
    for (uint16_t port : ports) {
        sockets.push_back(SocketIn(*ns_, ns_->Remote(), SOCK_DGRAM, kDestinationV4, port));
        ASSERT_TRUE(sockets.back().Valid()) << port;
    }
    FarEnd colliding(std::move(sockets), UniqueFd());

    // The probe checks that the reply names the port it sent to.
    std::vector<uint16_t> order = ports;
    order.push_back(ports[0]);
    order.push_back(ports[4]);
    for (uint16_t port : order) {
        std::string output = Run(std::string(VARNELO_NAME_PROBE) + " udp " + kDestinationV4 + " " +
                                 std::to_string(port));
        EXPECT_NE(output.find("exit 0"), std::string::npos)
            << "to port " << port << ": " << output << ctx_->Error();
    }
    EXPECT_EQ(colliding.UdpSources(), std::vector<std::string>(order.size(), kProxySourceV4));
}

TEST_F(CapturedNamesTest,
       CapturedUdpIsDroppedWithAReasonWhenTheProxyCannotCarryItAndDirectWithoutOne) {
    const std::string send = std::string(VARNELO_NAME_PROBE) + " udp " + kDestinationV4 + " " +
                             std::to_string(kEchoPortA);
    // The proxy is checked when it is set, so the one that is down goes down afterwards.
    const std::string microsocks = "socks5://" + std::string(kProxyUser) + ":" + kProxyPassword +
                                   "@" + kProxyV4 + ":" + std::to_string(kProxyPort);
    struct Case {
        const char* what;
        bool stopProxy;
        const char* reason;
    } cases[] = {
        {"microsocks refuses UDP ASSOCIATE", false, "the proxy does not carry UDP"},
        {"the proxy went down after it was set", true, "the proxy cannot be reached"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ctx_->SetGlobalProxy(microsocks)) << c.what;
        if (c.stopProxy) microsocks_.Kill();
        std::string output = Run(send);
        EXPECT_NE(output.find("exit 1"), std::string::npos)
            << c.what << ": " << output;  // no reply
        EXPECT_TRUE(Eventually([&] { return ctx_->Error().find(c.reason) != std::string::npos; }))
            << c.what << ": " << ctx_->Error();
    }
    EXPECT_TRUE(far_->UdpSources().empty());

    // A fake address that stands for no name goes nowhere.
    ASSERT_TRUE(ctx_->SetGlobalProxy(DanteUrl()));
    std::string output = Run(std::string(VARNELO_NAME_PROBE) + " tcp 198.18.200.200 " +
                             std::to_string(kDestinationPort));
    EXPECT_EQ(output.find("exit 0"), std::string::npos)
        << output;  // reset before or after getpeername
    EXPECT_EQ(echo_->Count(), 0u);
    EXPECT_NE(ctx_->Error().find("no longer valid"), std::string::npos) << ctx_->Error();

    // Without an upstream, UDP and names go direct as they always did.
    ASSERT_TRUE(ctx_->SetGlobalProxy(""));
    output = Run(send);
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    EXPECT_EQ(far_->UdpSources(), std::vector<std::string>{kClientV4});
}

TEST_F(CapturedNamesTest, AfterTheHostIsKilledCapturedNamesAndUdpFailUntilTheNextEngineCleansUp) {
    ctx_.reset();  // the only engine is the holder's
    const std::string ready = work_ + "/holder-ready";
    ::setenv("VARNELO_HOLDER_READY", ready.c_str(), 1);
    ::setenv("VARNELO_HOLDER_PROXY", DanteUrl().c_str(), 1);
    ::setenv("VARNELO_HOLDER_DNS", "remote", 1);
    Child holder = SpawnIn(ns_->Client(), {VARNELO_ENGINE_HOLDER, "0", "name", "name_probe"});
    for (const char* name : {"VARNELO_HOLDER_READY", "VARNELO_HOLDER_PROXY", "VARNELO_HOLDER_DNS"})
        ::unsetenv(name);
    ASSERT_TRUE(Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    const std::string pins = "/sys/fs/bpf/varnelo-" + std::to_string(holder.pid()) + "-";
    auto holderPins = [&] {
        std::string listing;
        RunIn(ns_->Host(), {"sh", "-c", "ls -d " + pins + "* 2>/dev/null || true"}, &listing);
        return listing;
    };
    // Carried while the holder lives.
    const std::string udp = std::string(VARNELO_NAME_PROBE) + " udp " + kDestinationV4 + " " +
                            std::to_string(kEchoPortA);
    const std::string udp6 = std::string(VARNELO_NAME_PROBE) + " udp6 " + kDestinationV6 + " " +
                             std::to_string(kEchoPortA);
    EXPECT_NE(Run(udp).find("exit 0"), std::string::npos);
    EXPECT_NE(Run(udp6).find("exit 0"), std::string::npos);
    const std::vector<std::string> carried = {kProxySourceV4, kProxySourceV6, kProxySourceV6};
    EXPECT_EQ(far_->UdpSources(), carried);
    holder.Kill();  // SIGKILL: nothing of its own is cleaned up
    ASSERT_FALSE(holderPins().empty());

    // Its DNS and UDP endpoints are gone: queries and datagrams fail, none leaves directly.
    std::string output =
        Run(std::string(VARNELO_NAME_PROBE) + " tcp far.lab " + std::to_string(kDestinationPort));
    EXPECT_NE(output.find("exit 3"), std::string::npos) << output;
    for (const std::string& run : {udp, udp6}) {
        output = Run(run);
        EXPECT_EQ(output.find("exit 0"), std::string::npos) << output;
    }
    EXPECT_EQ(far_->UdpSources(), carried);
    EXPECT_TRUE(far_->DnsSources().empty());
    EXPECT_EQ(echo_->Count(), 0u);

    // The next engine removes what it left.
    EngineContext next;
    ASSERT_TRUE(next.OpenDrive()) << next.Error();
    EXPECT_EQ(holderPins(), "");
}

// The address 127.77.x.y at which the capture sends a captured program's datagrams to
// host:port (the first ticket the destination tries, which it gets on a quiet machine).
std::string TicketAddress(const char* host, uint16_t port) {
    __u32 addr[4] = {0, 0, 0, 0};
    inet_pton(AF_INET, host, &addr[0]);
    const uint32_t ticket = vn_udp_first_ticket(AF_INET, htons(port), addr);
    return "127.77." + std::to_string(ticket >> 8) + "." + std::to_string(ticket & 0xff);
}

// A directory that every user may enter, removed with the object.
struct OpenDirectory {
    OpenDirectory() {
        char dir[] = "/tmp/varnelo-open.XXXXXX";
        if (::mkdtemp(dir)) {
            path = dir;
            ::chmod(dir, 0755);
        }
    }
    ~OpenDirectory() {
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
    std::string path;
};

constexpr const char* kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// Another user on the machine talks to the engine's endpoints on loopback itself: no name is
// resolved (no fake address handed out), no datagram relayed to a destination a captured program
// uses, no connection carried, whatever the capture in front of the engine lets through.
TEST_F(CapturedNamesTest, AnotherUsersProcessCanNeitherResolveNorRelayThroughTheEngine) {
    const std::string udp = std::string(VARNELO_NAME_PROBE) + " udp " + kDestinationV4 + " " +
                            std::to_string(kEchoPortA);
    std::string output = Run(udp);  // makes the destination's ticket live
    ASSERT_NE(output.find("exit 0"), std::string::npos) << output << ctx_->Error();
    ASSERT_EQ(far_->UdpSources(), std::vector<std::string>{kProxySourceV4});
    OpenDirectory open;
    ASSERT_FALSE(open.path.empty());
    // dig under a name that is not captured.
    ASSERT_EQ(std::system(("cp \"$(command -v dig)\" " + open.path + "/plain_dig").c_str()), 0);
    const std::string dns = std::to_string(ctx_->DnsPort());
    const std::string ask =
        kAsNobody + open.path + "/plain_dig +short +tries=1 +time=2 -p " + dns + " @127.0.0.1 ";
    for (const std::string& run : {ask + "far.lab A", ask + "+tcp far.lab A"}) {
        std::string answer = Run(run);
        EXPECT_FALSE(HasFakeAddressLine(answer)) << run << ": " << answer;
    }
    const std::string toEndpoint = std::string(kAsNobody) +
                                   "bash -c 'for i in 1 2 3; do echo flood > /dev/udp/" +
                                   TicketAddress(kDestinationV4, kEchoPortA) + "/" +
                                   std::to_string(ctx_->UdpPort()) + "; done'";
    Run(toEndpoint);
    // The IPv6 endpoint: the kernel refuses it, and nobody can give the datagram a ticket's mark.
    Run(std::string(kAsNobody) + "bash -c 'echo flood > /dev/udp/::1/" +
        std::to_string(ctx_->Udp6Port()) + "'");
    const std::string toRelay = std::string(kAsNobody) + "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                                std::to_string(ctx_->Port()) +
                                " && echo hi >&3 && timeout 2 cat <&3'";
    output = Run(toRelay);
    EXPECT_EQ(output.find("hi"), std::string::npos) << output;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(far_->UdpSources(), std::vector<std::string>{kProxySourceV4});
    EXPECT_TRUE(far_->DnsSources().empty());
    EXPECT_EQ(echo_->Count(), 0u);
    // The captured program still gets through.
    output = Run(udp);
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output << ctx_->Error();
}

// As SpawnIn, but the child keeps this process's limit of open files (SpawnIn lowers it to 8,192;
// the load test's engine and program need more).
Child SpawnKeepingLimits(int netns, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls here
        DieWithParent(parent);
        if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
        ::close_range(3, ~0U, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return Child(pid);
}

// The last lines of a file, for a failure's message.
std::string TailOf(const std::string& path, size_t lines = 20) {
    std::ifstream in(path);
    std::vector<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) last.erase(last.begin());
    }
    std::string text;
    for (const auto& line : last) text += line + "\n";
    return text;
}

// The engine's descriptors and memory (a process of its own) with many captured sockets and
// under a flood from another user.
struct EngineFigures {
    int descriptors = 0;
    long rssKb = 0;
};

EngineFigures FiguresOf(pid_t pid) {
    EngineFigures f;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (DIR* d = ::opendir((dir + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) f.descriptors += e->d_name[0] != '.';
        ::closedir(d);
    }
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) f.rssKb = std::atol(line.c_str() + 6);
    }
    return f;
}

// The ports of the engine of process `pid`: its relay, its DNS endpoint and its UDP endpoint.
struct EnginePorts {
    std::string relay, dns, udp;
};

EnginePorts PortsOf(int netns, pid_t pid) {
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    auto locals = [&](const char* options) {
        std::string listing;
        RunIn(netns, {"ss", "-Hn", options, "-p"}, &listing);
        std::vector<std::string> found;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(owner) == std::string::npos) continue;
            std::istringstream fields(line);
            std::string state, recvq, sendq, local;
            fields >> state >> recvq >> sendq >> local;
            found.push_back(local);
        }
        return found;
    };
    EnginePorts ports;
    auto portOf = [](const std::string& local) { return local.substr(local.rfind(':') + 1); };
    for (const auto& local : locals("-ul")) {
        if (local.starts_with("127.0.0.1:")) ports.dns = portOf(local);
        if (local.starts_with("0.0.0.0:") || local.starts_with("*:")) ports.udp = portOf(local);
    }
    for (const auto& local : locals("-tl")) {
        if (local.starts_with("127.0.0.1:") && portOf(local) != ports.dns)
            ports.relay = portOf(local);
    }
    return ports;
}

// The load test of scripts/load-engine (not run with the tests: run with
// --gtest_also_run_disabled_tests): a captured program holds 2,000 UDP sockets and 5,000 TCP
// connections through dante at once while another user floods the engine's endpoints; the
// engine's descriptors and memory are printed at each step, and must come back once the program
// has ended.
TEST_F(CapturedNamesTest, DISABLED_LoadManyCapturedSocketsAndAFloodFromAnotherUser) {
    ctx_.reset();  // the engine runs in a process of its own, to be measured alone
    // The engine, the load program and the far end each hold thousands of descriptors.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    const char* udpText = std::getenv("VARNELO_LOAD_UDP");
    const char* tcpText = std::getenv("VARNELO_LOAD_TCP");
    const int udpCount = udpText ? std::atoi(udpText) : 2000;
    const int tcpCount = tcpText ? std::atoi(tcpText) : 5000;
    const std::string ready = work_ + "/holder-ready";
    ::setenv("VARNELO_HOLDER_READY", ready.c_str(), 1);
    ::setenv("VARNELO_HOLDER_PROXY", DanteUrl().c_str(), 1);
    ::setenv("VARNELO_HOLDER_DNS", "remote", 1);
    Child holder =
        SpawnKeepingLimits(ns_->Client(), {VARNELO_ENGINE_HOLDER, "0", "name", "load_probe"});
    for (const char* name : {"VARNELO_HOLDER_READY", "VARNELO_HOLDER_PROXY", "VARNELO_HOLDER_DNS"})
        ::unsetenv(name);
    ASSERT_TRUE(Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, 10s));
    const EnginePorts ports = PortsOf(ns_->Client(), holder.pid());
    ASSERT_FALSE(ports.relay.empty() || ports.dns.empty() || ports.udp.empty());
    std::printf("%-44s %12s %10s\n", "engine (a process of its own)", "descriptors", "RSS MiB");
    auto print = [&](const char* step, const EngineFigures& f) {
        std::printf("%-44s %12d %10.1f\n", step, f.descriptors, f.rssKb / 1024.0);
        std::fflush(stdout);
    };
    const EngineFigures idle = FiguresOf(holder.pid());
    print("idle", idle);

    // Twice: what one round leaves behind would show in the second.
    EngineFigures afterFirst{};
    for (int round = 1; round <= 2; ++round) {
        const std::string loaded = work_ + "/load-ready-" + std::to_string(round);
        const auto loadStart = std::chrono::steady_clock::now();
        Child load = SpawnKeepingLimits(
            ns_->Client(), {VARNELO_LOAD_PROBE, "hold", kDestinationV4, std::to_string(kEchoPortA),
                            std::to_string(kDestinationPort), std::to_string(udpCount),
                            std::to_string(tcpCount), loaded});
        ASSERT_TRUE(Eventually([&] { return ::access(loaded.c_str(), F_OK) == 0; }, 70s));
        const double loadSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
        std::string summary;
        std::getline(std::ifstream(loaded), summary);
        EXPECT_EQ(summary, "udp " + std::to_string(udpCount) + " tcp " + std::to_string(tcpCount))
            << TailOf(work_ + "/danted.log");
        const EngineFigures busy = FiguresOf(holder.pid());
        char step[64];
        std::snprintf(step, sizeof step, "round %d: %d UDP sockets + %d TCP connections", round,
                      udpCount, tcpCount);
        print(step, busy);

        // Another user floods every endpoint while the captured program goes on.
        OpenDirectory open;
        ASSERT_EQ(std::system(("cp " VARNELO_LOAD_PROBE " " + open.path + "/flood_probe").c_str()),
                  0);
        const std::string floodOut = open.path + "/flood.out";
        Child flood = SpawnIn(
            ns_->Client(), {"sh", "-c",
                            std::string(kAsNobody) + open.path + "/flood_probe flood " + ports.dns +
                                " " + ports.udp + " " + TicketAddress(kDestinationV4, kEchoPortA) +
                                " " + ports.relay + " 8 > " + floodOut});
        EngineFigures most = busy;
        std::string check;
        for (int i = 0; i < 16; ++i) {
            std::this_thread::sleep_for(500ms);
            EngineFigures now = FiguresOf(holder.pid());
            most.descriptors = std::max(most.descriptors, now.descriptors);
            most.rssKb = std::max(most.rssKb, now.rssKb);
            if (i == 8) {
                check =
                    Run(std::string(VARNELO_LOAD_PROBE) + " check far.lab " + kDestinationV4 + " " +
                        std::to_string(kEchoPortA) + " " + std::to_string(kDestinationPort));
            }
        }
        flood.Wait();
        print("during the flood (most)", most);
        std::string floodSummary;
        std::getline(std::ifstream(floodOut), floodSummary);
        std::printf("flood from nobody: %s\n", floodSummary.c_str());
        std::printf("captured program during the flood: %s\n",
                    check.find("exit 0") != std::string::npos ? "works" : check.c_str());
        std::printf("load phase: %.1f s\n", loadSeconds);
        EXPECT_NE(check.find("exit 0"), std::string::npos) << check;
        EXPECT_NE(floodSummary.find(" answers 0 "), std::string::npos) << floodSummary;
        // The flood takes nothing lasting: a few descriptors in passing (connections accepted and
        // closed), no association, no thread.
        EXPECT_LT(most.descriptors, busy.descriptors + 64);

        load.Kill();
        EngineFigures after{};
        Eventually(
            [&] {
                after = FiguresOf(holder.pid());
                return after.descriptors <= idle.descriptors + 8;
            },
            30s, 500ms);
        print("after the program ended", after);
        afterFirst = round == 1 ? after : afterFirst;
        EXPECT_LE(after.descriptors, idle.descriptors + 8);
    }
    // Memory freed by the first round is reused by the second, not taken again.
    std::printf("RSS after the second round minus after the first: %.1f MiB\n",
                (FiguresOf(holder.pid()).rssKb - afterFirst.rssKb) / 1024.0);
    std::fflush(stdout);
}

// The benchmark of scripts/bench-udp (not a test: run with --gtest_also_run_disabled_tests):
// request-reply round trips of 64 bytes through the same dante, from a captured program and from
// a client speaking SOCKS5 UDP ASSOCIATE itself, rounds alternating, figures side by side.
TEST_F(CapturedNamesTest, DISABLED_UdpRoundTripCapturedBesideAnExplicitClient) {
    const char* countText = std::getenv("VARNELO_BENCH_COUNT");
    const int count = countText ? std::atoi(countText) : 5000;
    const int rounds = 3;
    auto explicitClient = [&](double* median, double* p99) {
        sockaddr_storage proxy = MakeAddress(kProxyV4, kDantePort);
        FailureReason why{};
        auto association =
            OpenUdpAssociation(reinterpret_cast<sockaddr*>(&proxy), AddressLength(proxy),
                               kDanteUser, password_, 0, EventLoop::NowMs() + 5000, &why);
        if (!association) return false;
        sockaddr_storage far = MakeAddress(kDestinationV4, kEchoPortA);
        Socks5Target target = Socks5Target::FromAddress(reinterpret_cast<sockaddr*>(&far));
        std::vector<uint8_t> request(64, 'r'), wrapped, reply(65536);
        std::vector<double> times;
        for (int i = -100; i < count; ++i) {
            auto start = std::chrono::steady_clock::now();
            wrapped.clear();
            if (!WrapUdpDatagram(target, request, &wrapped)) return false;
            if (::send(association->udp.Get(), wrapped.data(), wrapped.size(), 0) < 0) return false;
            pollfd p{association->udp.Get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return false;
            ssize_t n = ::recv(association->udp.Get(), reply.data(), reply.size(), 0);
            if (n <= 0 || !UnwrapUdpDatagram(
                              std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)))) {
                return false;
            }
            if (i >= 0) {
                times.push_back(std::chrono::duration<double, std::micro>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
            }
        }
        std::sort(times.begin(), times.end());
        *median = times[times.size() / 2];
        *p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        return true;
    };
    // CPU time (user and system, µs) of the engine's UDP thread, found by its name.
    auto engineUdpCpuUs = [] {
        double seconds = 0;
        for (const auto& thread : testsupport::ProcEntriesNamed("/proc/self/task", "varnelo-udp"))
            seconds += testsupport::CpuSeconds(thread, false);
        return seconds * 1e6;
    };
    std::printf("UDP round trip, 64 bytes, %d per round, through dante (us)\n", count);
    std::printf("%-6s %14s %14s %14s %14s %10s %16s\n", "round", "captured med", "captured p99",
                "explicit med", "explicit p99", "med ratio", "engine cpu/trip");
    for (int round = 1; round <= rounds; ++round) {
        const double cpuBefore = engineUdpCpuUs();
        std::string output = Run(std::string(VARNELO_NAME_PROBE) + " rtt " + kDestinationV4 + " " +
                                 std::to_string(kEchoPortA) + " " + std::to_string(count));
        double capturedMedian = 0, capturedP99 = 0;
        // The probe prints the address first, then the figures.
        size_t figures = output.find('\n');
        ASSERT_NE(figures, std::string::npos) << output;
        ASSERT_EQ(
            std::sscanf(output.c_str() + figures + 1, "%lf %lf", &capturedMedian, &capturedP99), 2)
            << output;
        // The probe's own 100 warm-up round trips included.
        const double engineCpu = (engineUdpCpuUs() - cpuBefore) / (count + 100);
        double explicitMedian = 0, explicitP99 = 0;
        ASSERT_TRUE(explicitClient(&explicitMedian, &explicitP99));
        std::printf("%-6d %14.1f %14.1f %14.1f %14.1f %9.2fx %16.1f\n", round, capturedMedian,
                    capturedP99, explicitMedian, explicitP99, capturedMedian / explicitMedian,
                    engineCpu);
    }
}

}  // namespace
}  // namespace varnelo::interceptor

namespace varnelo::interceptor {
namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The status snapshot after a captured program carried a known amount: its process, the name it
// asked for (through a fake address) and the exact bytes each way of its connection and its UDP;
// once the connection ends it leaves the live list and stays in the totals.
TEST_F(CapturedNamesTest, TheStatusShowsTheCapturedProgramItsNamesAndItsExactBytes) {
    ctx_->AddName("status_probe");
    const std::string tcp = "far.lab:" + std::to_string(kDestinationPort);
    Child probe = SpawnIn(
        ns_->Client(),
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind " + work_ +
             "/resolv.conf /etc/resolv.conf && exec " VARNELO_STATUS_PROBE " far.lab " +
             std::to_string(kDestinationPort) + " " + std::to_string(kEchoPortA) + " " + work_});
    std::string ready;
    ASSERT_TRUE(Eventually([&] {
        std::ifstream in(work_ + "/ready");
        return static_cast<bool>(std::getline(in, ready));
    })) << ctx_->Error();
    const std::string pid = std::to_string(probe.pid());
    std::string status = ctx_->StatusSnapshot();
    EXPECT_TRUE(Has(status, "\"capture\":\"ebpf\"")) << status;
    EXPECT_TRUE(Has(status, "{\"pid\":" + pid + ",\"name\":\"status_probe\",")) << status;
    EXPECT_TRUE(Has(status, "{\"pid\":" + pid + ",\"protocol\":\"tcp\",\"destination\":\"" + tcp +
                                "\",\"up\":5000,\"down\":5000,"))
        << status;
    EXPECT_TRUE(Has(status, "{\"pid\":" + pid +
                                ",\"protocol\":\"udp\",\"destination\":\"far.lab:7000\","
                                "\"up\":300,\"down\":" +
                                ready + ","))
        << status;

    std::ofstream(work_ + "/done") << "\n";
    const int exit = probe.Wait();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    ASSERT_TRUE(Eventually([&] { return ctx_->ConnectionCount() == 0; }));
    status = ctx_->StatusSnapshot();
    EXPECT_FALSE(Has(status, "\"destination\":\"" + tcp + "\"")) << status;
    EXPECT_TRUE(Has(status, "\"tcp\":{\"flows\":1,\"up\":5000,\"down\":5000}")) << status;
    EXPECT_TRUE(Has(status, "\"udp\":{\"flows\":1,\"up\":300,\"down\":" + ready + "}")) << status;
}

}  // namespace
}  // namespace varnelo::interceptor
