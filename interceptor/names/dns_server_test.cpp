#include "interceptor/names/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "interceptor/capture/captured_sockets.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/names/dns_tcp_framing.h"
#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "testsupport/dns_messages.h"
#include "testsupport/eventually.h"

// Last: ldns's headers define names that C++ headers included after them trip over.
#include <ldns/ldns.h>

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Query(uint16_t id, const char* name, ldns_rr_type type) {
    Bytes query = testsupport::DnsQuery(id, name, type);
    EXPECT_FALSE(query.empty()) << name;
    return query;
}

// "<id> <rcode> <first answer's data or ->"
std::string Summary(const Bytes& answer) {
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, answer.data(), answer.size()) != LDNS_STATUS_OK) return "unreadable";
    std::string data = "-";
    if (ldns_pkt_ancount(p) > 0) {
        char* text = ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(p), 0), 0));
        data = text;
        std::free(text);
    }
    char* rcode = ldns_pkt_rcode2str(ldns_pkt_get_rcode(p));
    std::string s = std::to_string(ldns_pkt_id(p)) + " " + rcode + " " + data;
    std::free(rcode);
    ldns_pkt_free(p);
    return s;
}

sockaddr_storage Loop(int family, uint16_t port) {
    sockaddr_storage a{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
    }
    return a;
}

socklen_t Length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string AskUdp(int family, uint16_t port, const Bytes& query) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = Loop(family, port);
    if (::sendto(fd.Get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a),
                 Length(a)) < 0)
        return "send failed";
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "no answer";
    Bytes answer(65536);
    ssize_t n = ::recv(fd.Get(), answer.data(), answer.size(), 0);
    answer.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return Summary(answer);
}

UniqueFd ConnectTcp(int family, uint16_t port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = Loop(family, port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), Length(a)) != 0) fd.Reset();
    timeval limit{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

struct Fixture {
    explicit Fixture(const char* setting, DnsServerOptions options = {})
        : mode(*ParseDnsSetting(setting)) {
        options.setting = [this] { return mode; };
        options.tcpIdleMs = 2000;
        server = std::make_unique<DnsServer>(pool, &log, options);
        std::string error;
        EXPECT_TRUE(server->Start(0, &error)) << error;
        server->SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    }
    testing::TestUdpProxy proxy;
    DnsSetting mode;
    FakeAddressPool pool;
    FailureLog log;
    std::unique_ptr<DnsServer> server;
};

TEST(DnsServer, AnswersFromTheFakePoolOverUdpAndTcpOnBothLoopbacks) {
    Fixture f("remote");
    const uint16_t port = f.server->Port();
    EXPECT_EQ(AskUdp(AF_INET, port, Query(1, "one.example.", LDNS_RR_TYPE_A)),
              "1 NOERROR 198.18.0.1");
    EXPECT_EQ(AskUdp(AF_INET6, port, Query(2, "one.example.", LDNS_RR_TYPE_A)),
              "2 NOERROR 198.18.0.1");

    // Two queries in one TCP stream, cut at odd places; answers come framed, in order.
    UniqueFd tcp = ConnectTcp(AF_INET6, port);
    ASSERT_TRUE(tcp.Valid());
    Bytes stream;
    AppendDnsTcpFrame(Query(3, "two.example.", LDNS_RR_TYPE_A), &stream);
    AppendDnsTcpFrame(Query(4, "one.example.", LDNS_RR_TYPE_HTTPS), &stream);
    for (size_t i = 0; i < stream.size(); i += 7) {
        ASSERT_GT(::send(tcp.Get(), stream.data() + i, std::min<size_t>(7, stream.size() - i),
                         MSG_NOSIGNAL),
                  0);
    }
    DnsTcpFrames frames;
    std::vector<std::string> answers;
    Bytes buffer(4096);
    while (answers.size() < 2) {
        ssize_t n = ::recv(tcp.Get(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        frames.Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        while (auto m = frames.Next()) answers.push_back(Summary(*m));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"3 NOERROR 198.18.0.2", "4 NOERROR -"}));
    EXPECT_TRUE(f.proxy.Connects().empty());  // nothing had to be forwarded
}

TEST(DnsServer, ForwardsThroughTheProxyToTheResolverOfTheSettingOfTheMoment) {
    Fixture f("10.53.0.1:5353");
    EXPECT_EQ(AskUdp(AF_INET, f.server->Port(), Query(5, "mail.example.", LDNS_RR_TYPE_A)),
              "5 NOERROR \"stand-in\"");
    // The setting changes: the next query follows it.
    f.mode = *ParseDnsSetting("remote");
    EXPECT_EQ(AskUdp(AF_INET, f.server->Port(), Query(6, "mail.example.", LDNS_RR_TYPE_MX)),
              "6 NOERROR \"stand-in\"");
    EXPECT_EQ(f.proxy.Connects(), (std::vector<std::string>{"10.53.0.1:5353", "1.1.1.1:53"}));
}

// As the TCP relay's connections do: each forwarded query takes the proxy's address from the
// route, never looks it up itself.
TEST(DnsServer, ForwardsToWhereTheProxysNameLeadsNow) {
    testing::TestUdpProxy moved;
    Fixture f("192.0.2.53:53");  // its proxy is where the name leads first
    testing::MovingProxyName name(f.proxy.Port());
    f.server->SetUpstream(name.Route(50ms));
    EXPECT_EQ(AskUdp(AF_INET, f.server->Port(), Query(7, "mail.example.", LDNS_RR_TYPE_A)),
              "7 NOERROR \"stand-in\"");
    EXPECT_EQ(f.proxy.Connects().size(), 1u);

    name.MoveTo(moved.Port());
    uint16_t id = 8;
    EXPECT_TRUE(testsupport::Eventually([&] {
        EXPECT_EQ(AskUdp(AF_INET, f.server->Port(), Query(id, "mail.example.", LDNS_RR_TYPE_A)),
                  std::to_string(id) + " NOERROR \"stand-in\"");
        ++id;
        return moved.Connects().size() == 1;
    }));
    EXPECT_EQ(moved.Connects(), (std::vector<std::string>{"192.0.2.53:53"}));
}

TEST(DnsServer, WithoutUpstreamMalformedQueriesAndBrokenStreams) {
    Fixture f("remote");
    const uint16_t port = f.server->Port();
    // A malformed query: FORMERR.
    EXPECT_EQ(AskUdp(AF_INET, port,
                     Bytes{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x07, 'x'}),
              "4660 FORMERR -");
    // Without an upstream no fake address is handed out and nothing is forwarded.
    f.server->SetUpstream(nullptr);
    EXPECT_EQ(AskUdp(AF_INET, port, Query(7, "three.example.", LDNS_RR_TYPE_A)), "7 SERVFAIL -");
    EXPECT_EQ(f.pool.Size(), 0u);
    EXPECT_TRUE(f.proxy.Connects().empty());
    EXPECT_EQ(f.log.Count(FailureReason::kNameNotResolved), 1u);

    // A frame of length 0 is not DNS: the connection is closed.
    UniqueFd tcp = ConnectTcp(AF_INET, port);
    ASSERT_TRUE(tcp.Valid());
    const uint8_t zero[2] = {0, 0};
    ASSERT_EQ(::send(tcp.Get(), zero, 2, MSG_NOSIGNAL), 2);
    uint8_t byte;
    EXPECT_EQ(::recv(tcp.Get(), &byte, 1, 0), 0);

    // An idle connection does not hold Stop up.
    UniqueFd idle = ConnectTcp(AF_INET, port);
    ASSERT_TRUE(idle.Valid());
    const int64_t start = EventLoop::NowMs();
    f.server->Stop();
    EXPECT_LT(EventLoop::NowMs() - start, 1500);
}

// The endpoint without the capture's kernel side in front of it: only the sockets of "captured"
// processes (this one) are answered; a query from another process is dropped and a connection
// the capture did not send is closed, each recorded.
TEST(DnsServer, AnswersOnlyWhatTheCaptureSentAndRecordsTheRest) {
    CapturedSockets captured([] { return std::vector<pid_t>{::getpid()}; }, [] { return false; });
    std::atomic<bool> tcpFromCapture{false};
    DnsServerOptions options;
    options.admitUdp = [&](const sockaddr_storage& from, const sockaddr_storage& at) {
        return captured.Sender(from, at).has_value();
    };
    options.admitTcp = [&](int, const sockaddr_storage&) { return tcpFromCapture.load(); };
    Fixture f("remote", options);
    const uint16_t port = f.server->Port();
    const Bytes query = Query(8, "one.example.", LDNS_RR_TYPE_A);
    EXPECT_EQ(AskUdp(AF_INET, port, query), "8 NOERROR 198.18.0.1");
    EXPECT_EQ(AskUdp(AF_INET6, port, query), "8 NOERROR 198.18.0.1");

    // Another process asks: no answer (it waits a second), nothing taken from the pool.
    const Bytes other = Query(9, "other.example.", LDNS_RR_TYPE_A);
    const sockaddr_storage a = Loop(AF_INET, port);
    pid_t child = ::fork();
    if (child == 0) {  // only async-signal-safe calls here
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        ::sendto(fd.Get(), other.data(), other.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                 sizeof(sockaddr_in));
        pollfd p{fd.Get(), POLLIN, 0};
        ::_exit(::poll(&p, 1, 1000) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got an answer";
    EXPECT_EQ(f.pool.Size(), 1u);
    EXPECT_EQ(f.log.Count(FailureReason::kNotFromCapture), 1u);

    UniqueFd tcp = ConnectTcp(AF_INET, port);
    ASSERT_TRUE(tcp.Valid());
    Bytes frame;
    AppendDnsTcpFrame(query, &frame);
    ::send(tcp.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    uint8_t byte;
    EXPECT_LE(::recv(tcp.Get(), &byte, 1, 0), 0);
    EXPECT_EQ(f.log.Count(FailureReason::kNotFromCapture), 2u);
}

// Idle DNS-over-TCP connections cannot keep a program out: when all places are taken, the one
// that has waited longest for a query is closed for the new one.
TEST(DnsServer, ANewTcpConnectionTakesThePlaceOfTheOneIdleLongest) {
    DnsServerOptions options;
    options.maxTcpConnections = 3;
    Fixture f("remote", options);
    const uint16_t port = f.server->Port();
    auto ask = [&](int fd, uint16_t id) {
        Bytes frame;
        AppendDnsTcpFrame(Query(id, "one.example.", LDNS_RR_TYPE_A), &frame);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0) return std::string("closed");
        uint8_t answer[512];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n <= 2) return std::string("closed");
        return Summary(Bytes(answer + 2, answer + n));
    };
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(ConnectTcp(AF_INET, port));
        ASSERT_EQ(ask(idle.back().Get(), static_cast<uint16_t>(10 + i)),
                  std::to_string(10 + i) + " NOERROR 198.18.0.1");
        ::usleep(3000);  // the endpoint's clock counts milliseconds
    }
    // The first asked longest ago; the second asks again and so stays.
    ASSERT_EQ(ask(idle[1].Get(), 20), "20 NOERROR 198.18.0.1");
    ::usleep(3000);
    UniqueFd next = ConnectTcp(AF_INET, port);
    EXPECT_EQ(ask(next.Get(), 21), "21 NOERROR 198.18.0.1");
    uint8_t byte;
    EXPECT_LE(::recv(idle[0].Get(), &byte, 1, 0), 0);
    EXPECT_EQ(ask(idle[1].Get(), 22), "22 NOERROR 198.18.0.1");
    EXPECT_EQ(ask(idle[2].Get(), 23), "23 NOERROR 198.18.0.1");
}

// A forward waits on the proxy for seconds; it must hold up neither the other connections nor
// UDP, and a connection whose query is being forwarded keeps its place. Here the proxy never
// answers, so a forwarded query ends in SERVFAIL once every resolver's attempt has run out.
TEST(DnsServer, AForwardWaitingOnTheProxyHoldsUpNothingElse) {
    testing::TestProxyOptions silence;
    silence.silent = true;
    testing::TestProxy silent(silence);
    FakeAddressPool pool;
    FailureLog log;
    DnsServerOptions options;
    options.setting = [] { return *ParseDnsSetting("remote"); };
    options.maxTcpConnections = 2;
    options.forwardAttemptMs = 1500;
    DnsServer server(pool, &log, options);
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    server.SetUpstream(UpstreamRoute::Create({"127.0.0.1", silent.Port(), "u", "p"}));
    const uint16_t port = server.Port();
    auto send = [](int fd, const Bytes& query) {
        Bytes frame;
        AppendDnsTcpFrame(query, &frame);
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    };
    auto answer = [](int fd) {  // one framed answer
        uint8_t prefix[2];
        if (::recv(fd, prefix, 2, MSG_WAITALL) != 2) return std::string("closed");
        Bytes bytes((size_t{prefix[0]} << 8) | prefix[1]);
        if (::recv(fd, bytes.data(), bytes.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(bytes.size()))
            return std::string("closed");
        return Summary(bytes);
    };
    auto answered = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    };

    // Forwarded: an MX question, then an A question behind it on the same connection.
    UniqueFd waiting = ConnectTcp(AF_INET, port);
    ASSERT_TRUE(waiting.Valid());
    ASSERT_TRUE(send(waiting.Get(), Query(30, "mail.example.", LDNS_RR_TYPE_MX)));
    ASSERT_TRUE(send(waiting.Get(), Query(31, "one.example.", LDNS_RR_TYPE_A)));
    ASSERT_TRUE(testsupport::Eventually([&] { return silent.Accepted() == 1; }));

    // Meanwhile the rest is answered: UDP, and a second connection. The third connection takes
    // the idle second one's place, not the waiting one's.
    EXPECT_EQ(AskUdp(AF_INET, port, Query(32, "one.example.", LDNS_RR_TYPE_A)),
              "32 NOERROR 198.18.0.1");
    UniqueFd second = ConnectTcp(AF_INET6, port);
    ASSERT_TRUE(send(second.Get(), Query(33, "two.example.", LDNS_RR_TYPE_A)));
    EXPECT_EQ(answer(second.Get()), "33 NOERROR 198.18.0.2");
    UniqueFd third = ConnectTcp(AF_INET, port);
    ASSERT_TRUE(send(third.Get(), Query(34, "two.example.", LDNS_RR_TYPE_A)));
    EXPECT_EQ(answer(third.Get()), "34 NOERROR 198.18.0.2");
    EXPECT_EQ(answer(second.Get()), "closed");
    EXPECT_FALSE(answered(waiting.Get())) << "the forward should still be waiting";

    // The third one now asks for a forward too: with both places taken by forwards, a new
    // connection is refused and recorded.
    const int accepted = silent.Accepted();
    ASSERT_TRUE(send(third.Get(), Query(35, "mail.example.", LDNS_RR_TYPE_TXT)));
    ASSERT_TRUE(testsupport::Eventually([&] { return silent.Accepted() > accepted; }));
    UniqueFd refused = ConnectTcp(AF_INET, port);
    EXPECT_EQ(answer(refused.Get()), "closed");
    EXPECT_EQ(log.Count(FailureReason::kDnsTcpConnectionsFull), 1u);

    // The forwards end in SERVFAIL, and each connection's answers come in the order asked.
    EXPECT_EQ(answer(waiting.Get()), "30 SERVFAIL -");
    EXPECT_EQ(answer(waiting.Get()), "31 NOERROR 198.18.0.1");
    EXPECT_EQ(answer(third.Get()), "35 SERVFAIL -");
}

}  // namespace
}  // namespace varnelo::interceptor
