/*
 * Tests the engine's status reporting from four sides: the JSON that StatusJson builds from a
 * StatusParts snapshot, the per-flow byte counts a TCP Relay reports, the same counts for a
 * UdpRelay association reached through a fake address, and FindSocketOwners with the kernel-table
 * spelling of addresses. The relay tests drive real loopback sockets through test servers and
 * proxies. They read Report() while a flow is open and again after it closed. Before the second
 * report they wait for the relay's connection or association count to reach zero, so the flow has
 * moved from live to ended.
 */
#include "interceptor/status_snapshot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "interceptor/capture/socket_owners.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "interceptor/relay/relay.h"
#include "interceptor/udp/udp_relay.h"
#include "testsupport/eventually.h"
#include "testsupport/socket_helpers.h"
#include "testsupport/test_tcp_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace varnelo::interceptor {
namespace {

using namespace testing;
using namespace testsupport;
using namespace std::chrono_literals;

TEST(StatusJson, NamesEveryFailureReasonAndEachFlowWithItsOwner) {
    StatusParts parts;
    // The flow's expected ageMs is nowSteadyMs minus startedMs: 5000 - 2000 = 3000.
    parts.atMs = 1000;
    parts.nowSteadyMs = 5000;
    FlowStatus flow;
    flow.destination = "far.lab:80";
    flow.bytesUp = 3;
    flow.bytesDown = 4;
    flow.startedMs = 2000;
    flow.state = "relaying";
    parts.flows.push_back(flow);
    // Owners are paired with flows by position, so the single owner 42 becomes the first flow's
    // pid.
    parts.owners.push_back(42);
    // The detail holds double quotes, which must come out backslash-escaped in the JSON checked
    // below.
    parts.failures.push_back({FailureReason::kProxyAuthRefused, "user \"x\"", 900});
    // One zero count per reason, so the loop below can require every reason's key followed by 0.
    parts.failureCounts.assign(static_cast<size_t>(FailureReason::kCount), 0);
    const std::string json = StatusJson(parts);
    EXPECT_NE(
        json.find("\"flows\":[{\"pid\":42,\"protocol\":\"tcp\",\"destination\":"
                  "\"far.lab:80\",\"up\":3,\"down\":4,\"ageMs\":3000,\"state\":\"relaying\"}]"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"reason\":\"proxy_auth_refused\","), std::string::npos) << json;
    EXPECT_NE(json.find("\"detail\":\"user \\\"x\\\"\""), std::string::npos) << json;
    for (size_t i = 0; i < static_cast<size_t>(FailureReason::kCount); ++i) {
        const std::string key =
            "\"" + std::string(FailureKey(static_cast<FailureReason>(i))) + "\":0";
        EXPECT_NE(json.find(key), std::string::npos) << key;
    }
    // Both finds give npos when no check key is written, so this holds when the check field is
    // absent or its first appearance is null.
    EXPECT_EQ(json.find("\"check\":null"), json.find("\"check\""));
}

// The relay's report of what it carries: exact byte counts each way, through the proxy and
// direct, while the connection lives and after it ended.
class RelayReportTest : public ::testing::Test {
  protected:
    void StartRelay(uint16_t destinationPort, std::optional<Upstream> upstream,
                    bool waitForFirstBytes) {
        // The resolver ignores the address the client used and sends every connection to the
        // loopback destination port.
        relay.SetDestinationResolver(
            [destinationPort, waitForFirstBytes](int fd, const sockaddr_storage&,
                                                 sockaddr_storage* out, socklen_t* length) {
                if (waitForFirstBytes) {
                    // Holding the resolver until the client's bytes are readable, for up to 2000
                    // ms, leaves those bytes waiting in the socket when the relay starts talking
                    // to the proxy.
                    pollfd readable{fd, POLLIN, 0};
                    poll(&readable, 1, 2000);
                }
                sockaddr_in destination = Loopback(destinationPort);
                std::memcpy(out, &destination, sizeof destination);
                *length = sizeof destination;
                return true;
            });
        relay.SetTimeouts({.warmPerUpstream = 0});
        // A null route makes the relay connect to the destination directly.
        relay.SetUpstream(upstream ? UpstreamRoute::Create(*upstream) : nullptr);
        std::string error;
        ASSERT_TRUE(relay.Start(0, &error)) << error;
    }

    FlowReport Report() {
        auto report = relay.Report(2000);
        EXPECT_TRUE(report.has_value());
        // A missing report fails the check above and yields an empty report, so later expectations
        // fail instead of the test stopping on a bad access.
        return report.value_or(FlowReport{});
    }

    Relay relay{0};
};

constexpr size_t kRequest = 3000;
constexpr size_t kReply = 70000;  // past the scratch buffer: the bulk path is counted too

// Echoes the request, adds a reply of its own and waits for the client to end.
void EchoAndReply(int fd) {
    std::string request(kRequest, '\0');
    if (!ReadExactly(fd, request.data(), request.size())) return;
    SendAll(fd, request);
    SendAll(fd, Pattern(kReply, 9));
    // Reading until the client closes keeps the connection open, so the relay's flow is still live
    // when the test asks for its report.
    std::string rest;
    ReadToEnd(fd, &rest);
}

TEST_F(RelayReportTest, CountsEveryByteEachWayWhileLiveAndInTheTotalsAfterwards) {
    struct Case {
        const char* name;
        bool viaProxy;
        std::string banner;      // bytes the proxy sends with its CONNECT reply
        bool waitForFirstBytes;  // the first bytes go out behind the request (pipelining)
    } cases[] = {
        {"direct", false, "", false},
        {"through the proxy", true, "", false},
        {"first bytes behind the request", true, "", true},
        {"proxy's answer with bytes behind it", true, "BANNER:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer destination(EchoAndReply);
        TestProxy proxy({.user = "alice", .password = "pw", .banner = c.banner});
        // Restarting for each case; the ended counts expected below assume the restarted relay
        // starts its totals from zero.
        relay.Stop();
        std::optional<Upstream> upstream;
        if (c.viaProxy) upstream = Upstream{"127.0.0.1", proxy.Port(), "alice", "pw"};
        StartRelay(destination.Port(), upstream, c.waitForFirstBytes);
        // The proxy's banner reaches the client as if the destination had sent it. In the banner
        // case that is 7 + 3000 + 70000 = 73007 bytes.
        const size_t down = c.banner.size() + kRequest + kReply;
        // Twice: the second connection through the proxy is pipelined once the first showed
        // the proxy keeps such bytes.
        for (int round = 1; round <= 2; ++round) {
            UniqueFd client = ConnectTo(relay.Port());
            ASSERT_TRUE(client.Valid());
            const std::string request = Pattern(kRequest, round);
            ASSERT_TRUE(SendAll(client.Get(), request));
            std::string answer(down, '\0');
            // Reading the whole answer before asking for the report makes the live counts final
            // for this exchange.
            ASSERT_TRUE(ReadExactly(client.Get(), answer.data(), answer.size()));
            FlowReport live = Report();
            ASSERT_EQ(live.live.size(), 1u);
            const FlowStatus& flow = live.live[0];
            EXPECT_FALSE(flow.udp);
            EXPECT_EQ(flow.destination, "127.0.0.1:" + std::to_string(destination.Port()));
            EXPECT_EQ(flow.bytesUp, kRequest);
            EXPECT_EQ(flow.bytesDown, down);
            EXPECT_STREQ(flow.state, "relaying");
            // The program's end is the client's socket.
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &length);
            EXPECT_EQ(KernelSocketAddress(flow.program), KernelSocketAddress(local));
            // The previous round's flow already sits in the ended totals while this one is live.
            EXPECT_EQ(live.ended.flows, static_cast<uint64_t>(round - 1));

            client.Reset();
            // Polls every 5 ms for up to 5 s until the relay drops the closed connection, so the
            // next report sees it as ended.
            auto until = std::chrono::steady_clock::now() + 5s;
            while (relay.ConnectionCount() != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            FlowReport ended = Report();
            EXPECT_TRUE(ended.live.empty());
            EXPECT_EQ(ended.ended.flows, static_cast<uint64_t>(round));
            // Totals accumulate across rounds: after round 2, 6000 bytes up and twice the
            // per-round downstream count.
            EXPECT_EQ(ended.ended.bytesUp, round * kRequest);
            EXPECT_EQ(ended.ended.bytesDown, round * down);
        }
    }
}

TEST_F(RelayReportTest, AStoppedRelayReportsNothingLive) {
    // A relay that was never started still returns a report, with nothing live and no ended flows.
    auto report = relay.Report(100);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->live.empty());
    EXPECT_EQ(report->ended.flows, 0u);
}

class NoDelivery : public UdpDelivery {
  public:
    void Deliver(const sockaddr_storage&, const sockaddr_storage&,
                 std::span<const uint8_t> payload) override {
        // Only payload sizes are summed. The counter is atomic because the test polls it while the
        // relay delivers.
        delivered += payload.size();
    }
    std::atomic<size_t> delivered{0};
};

// A UDP association's report: the name behind a fake address (sent to from an IPv6 socket, as an
// IPv4-mapped address), the payload bytes each way, the datagram kept while the association was
// made included; once it ends, the totals.
TEST(UdpRelayReport, NamesTheFakeAddressesNameAndCountsPayloadBytesEachWay) {
    testing::TestUdpProxy proxy;
    FakeAddressPool pool;
    NoDelivery delivery;
    UdpRelay relay(delivery, nullptr, &pool);
    std::string error;
    ASSERT_TRUE(relay.Start(&error)) << error;
    relay.SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    char text[INET_ADDRSTRLEN];
    // The pool's IPv4 fake address for the name is written as IPv4-mapped IPv6 so that an IPv6
    // source can send to it.
    const in_addr fake = *pool.AddressV4("far.example");
    const std::string mapped =
        "::ffff:" + std::string(inet_ntop(AF_INET, &fake, text, sizeof text));
    const auto send = [&](const std::string& payload) {
        relay.Send(MakeAddress("::1", 5000), MakeAddress(mapped, 9),
                   std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    };
    send("hello");  // kept until the association is made
    // The echo answers "hello" (5 bytes) with "echo hello" (10 bytes).
    ASSERT_TRUE(testsupport::Eventually([&] { return delivery.delivered == 10; }));  // "echo hello"
    send("again!");
    // "again!" adds 6 bytes up and "echo again!" 11 down, so 21 bytes are delivered and 11 sent,
    // which the report must match.
    ASSERT_TRUE(testsupport::Eventually([&] { return delivery.delivered == 21; }));
    auto report = relay.Report(2000);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->live.size(), 1u);
    const FlowStatus& flow = report->live[0];
    EXPECT_TRUE(flow.udp);
    EXPECT_EQ(flow.destination, "far.example:9");
    EXPECT_EQ(flow.bytesUp, 11u);
    EXPECT_EQ(flow.bytesDown, 21u);
    EXPECT_STREQ(flow.state, "ready");
    EXPECT_EQ(KernelSocketAddress(flow.program), KernelSocketAddress(MakeAddress("::1", 5000)));

    // Closing the proxy's control connections ends the association; the wait below lets it leave
    // the live list.
    proxy.CloseControls();
    ASSERT_TRUE(testsupport::Eventually([&] { return relay.AssociationCount() == 0; }));
    report = relay.Report(2000);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->live.empty());
    EXPECT_EQ(report->ended.flows, 1u);
    EXPECT_EQ(report->ended.bytesUp, 11u);
    EXPECT_EQ(report->ended.bytesDown, 21u);
}

TEST(SocketOwners, FindsTheProcessThatHoldsTheProgramsEndOfAConnection) {
    TestServer server([](int fd) {
        std::string rest;
        ReadToEnd(fd, &rest);
    });
    UniqueFd client = ConnectTo(server.Port());
    ASSERT_TRUE(client.Valid());
    // held names the connection by its local end only.
    SocketQuery held;
    socklen_t length = sizeof held.local;
    ASSERT_EQ(getsockname(client.Get(), reinterpret_cast<sockaddr*>(&held.local), &length), 0);
    SocketQuery unheld = held;
    reinterpret_cast<sockaddr_in&>(unheld.local).sin_port = htons(1);  // nothing local there
    // A TCP socket is named by both ends: another connection may share its local port.
    SocketQuery connected = held, elsewhere = held;
    length = sizeof connected.remote;
    ASSERT_EQ(getpeername(client.Get(), reinterpret_cast<sockaddr*>(&connected.remote), &length),
              0);
    elsewhere.remote = connected.remote;
    reinterpret_cast<sockaddr_in&>(elsewhere.remote).sin_port = htons(1);
    std::vector<SocketQuery> queries = {held, unheld, connected, elsewhere};
    // Only the listed candidate pids are searched, here just this process.
    FindSocketOwners(queries, {::getpid()});
    EXPECT_EQ(queries[0].owner, ::getpid());
    EXPECT_EQ(queries[1].owner, 0);
    EXPECT_EQ(queries[2].owner, ::getpid());
    // The local end matches but the remote port does not, and a TCP socket must match both ends,
    // so no owner is found.
    EXPECT_EQ(queries[3].owner, 0);
    // Only the candidates are looked through.
    FindSocketOwners(queries, {});
    // A socket that no candidate holds gets owner 0, overwriting the earlier result.
    EXPECT_EQ(queries[0].owner, 0);
}

TEST(SocketOwners, SpellsAddressesAsTheKernelsTablesDo) {
    sockaddr_storage v4{}, v6{};
    ASSERT_TRUE(ParseAddress("127.0.0.1", 8080, &v4));
    ASSERT_TRUE(ParseAddress("::1", 53, &v6));
    EXPECT_EQ(KernelSocketAddress(v4), "0100007F:1F90");
    EXPECT_EQ(KernelSocketAddress(v6), "00000000000000000000000001000000:0035");
}

}  // namespace
}  // namespace varnelo::interceptor
