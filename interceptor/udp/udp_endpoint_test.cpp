#include "interceptor/udp/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/capture/bpf/capture_shared.h"
#include "interceptor/capture/captured_sockets.h"
#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor {
namespace {

using namespace testing;
using namespace testsupport;
using namespace std::chrono_literals;

// The kernel's ticket table, played by a map.
UdpEndpoint::TicketLookup LookupIn(const std::map<uint32_t, sockaddr_storage>& tickets) {
    return [&tickets](uint32_t ticket, sockaddr_storage* destination) {
        auto found = tickets.find(ticket);
        if (found == tickets.end()) return false;
        *destination = found->second;
        return true;
    };
}

std::string Text(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The endpoint without the kernel programs: the test plays the program socket, sending to the
// ticket addresses 127.77.x.y itself, with the tickets' destinations given by the lookup.
TEST(UdpEndpoint, CarriesEachTicketToItsDestinationAndAnswersFromTheTicketsAddress) {
    TestUdpProxy proxy;
    FailureLog log;
    const std::map<uint32_t, sockaddr_storage> tickets = {
        {5, MakeAddress("192.0.2.10", 9000)},
        {0x0106, MakeAddress("2001:db8::1", 9001)},
    };
    UdpEndpoint capture(LookupIn(tickets), &log, nullptr);
    std::string error;
    ASSERT_TRUE(capture.Start(&error)) << error;
    capture.SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    ASSERT_NE(capture.Port(), 0);

    UniqueFd program(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(program.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    struct Case {
        const char* to;
        const char* payload;
    } cases[] = {
        {"127.77.0.5", "one"},    // ticket 5
        {"127.77.1.6", "two"},    // ticket 0x0106, an IPv6 destination
        {"127.77.0.99", "lost"},  // a ticket without a destination: dropped
        {"127.0.0.1", "stray"},   // not a ticket address at all: dropped
    };
    for (const auto& c : cases) {
        sockaddr_storage to = MakeAddress(c.to, capture.Port());
        ASSERT_GT(sendto(program.Get(), c.payload, std::strlen(c.payload), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)),
                  0);
    }
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i) {
        pollfd p{program.Get(), POLLIN, 0};
        if (poll(&p, 1, i < 2 ? 5000 : 300) != 1) break;
        char buffer[256];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(program.Get(), buffer, sizeof buffer, 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
        ASSERT_GT(n, 0);
        replies.push_back(Text(from) + " " + std::string(buffer, static_cast<size_t>(n)));
    }
    std::sort(replies.begin(), replies.end());
    const std::string port = std::to_string(capture.Port());
    EXPECT_EQ(replies, (std::vector<std::string>{"127.77.0.5:" + port + " echo one",
                                                 "127.77.1.6:" + port + " echo two"}));
    EXPECT_EQ(proxy.Destinations(),
              (std::vector<std::string>{"192.0.2.10:9000", "[2001:db8::1]:9001"}));
}

// The endpoint without the capture's kernel side in front of it: any process can send to a
// ticket address itself. Only a captured process's socket (here: this process's) is carried;
// another process's datagram to a live ticket goes nowhere and is recorded.
TEST(UdpEndpoint, CarriesOnlyTheSocketsOfCapturedProcesses) {
    TestUdpProxy proxy;
    FailureLog log;
    CapturedSockets captured([] { return std::vector<pid_t>{::getpid()}; }, [] { return false; });
    UdpEndpoint capture(
        [](uint32_t ticket, sockaddr_storage* destination) {
            *destination = MakeAddress("192.0.2.10", static_cast<uint16_t>(9000 + ticket));
            return true;
        },
        &log, nullptr, {}, &captured);
    std::string error;
    ASSERT_TRUE(capture.Start(&error)) << error;
    capture.SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    const sockaddr_storage ticket = MakeAddress("127.77.0.5", capture.Port());

    UniqueFd program(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(sendto(program.Get(), "mine", 4, 0, reinterpret_cast<const sockaddr*>(&ticket),
                     sizeof(sockaddr_in)),
              4);
    pollfd p{program.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);

    pid_t other = fork();
    if (other == 0) {  // only async-signal-safe calls here
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        for (int i = 0; i < 3; ++i) {
            sendto(fd, "theirs", 6, 0, reinterpret_cast<const sockaddr*>(&ticket),
                   sizeof(sockaddr_in));
        }
        for (;;) pause();
    }
    ASSERT_GT(other, 0);
    EXPECT_TRUE(Eventually([&] { return log.Count(FailureReason::kNotFromCapture) == 3; }));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(proxy.Destinations(), std::vector<std::string>{"192.0.2.10:9005"});
    EXPECT_EQ(capture.Relay().AssociationCount(), 1u);
}

// The IPv6 endpoint without the kernel programs: the test plays the egress hook too, marking its
// datagrams itself (SO_MARK, which needs CAP_NET_ADMIN: an unprivileged sender cannot). Only a
// datagram with the capture's mark is carried, to its ticket's destination, and the reply comes
// from the ticket's reply source 100::x.y at the endpoint's port.
TEST(UdpEndpoint, TheIpv6EndpointCarriesMarkedDatagramsAndAnswersFromTheTicketsReplySource) {
    UniqueFd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint32_t mark = 1;
    if (!probe.Valid() || setsockopt(probe.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        GTEST_SKIP() << "no IPv6 here, or no CAP_NET_ADMIN to set marks";
    TestUdpProxy proxy;
    FailureLog log;
    const std::map<uint32_t, sockaddr_storage> tickets = {
        {0x0102, MakeAddress("2001:db8::7", 9001)},
        {0xfffe, MakeAddress("192.0.2.10", 9002)},  // an IPv4 destination keeps its family
    };
    UdpEndpoint capture(LookupIn(tickets), &log, nullptr);
    std::string error;
    ASSERT_TRUE(capture.Start(&error)) << error;
    capture.SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    ASSERT_NE(capture.Port6(), 0);
    ASSERT_NE(capture.Port6(), capture.Port());

    const sockaddr_storage endpoint = MakeAddress("::1", capture.Port6());
    struct Case {
        uint32_t mark;
        const char* payload;
    } cases[] = {
        {vn_udp6_mark(0x0102), "one"},
        {vn_udp6_mark(0xfffe), "two"},
        {vn_udp6_mark(0x0099), "lost"},  // a ticket without a destination: dropped
        {0, "unmarked"},                 // not the capture's: dropped and recorded
        {0x564e0102, "another tag"},     // somebody else's mark: likewise
    };
    UniqueFd program(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (const auto& c : cases) {
        ASSERT_EQ(setsockopt(program.Get(), SOL_SOCKET, SO_MARK, &c.mark, sizeof c.mark), 0);
        ASSERT_GT(sendto(program.Get(), c.payload, std::strlen(c.payload), 0,
                         reinterpret_cast<const sockaddr*>(&endpoint), sizeof(sockaddr_in6)),
                  0);
    }
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i) {
        pollfd p{program.Get(), POLLIN, 0};
        if (poll(&p, 1, i < 2 ? 5000 : 300) != 1) break;
        char buffer[256];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(program.Get(), buffer, sizeof buffer, 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
        ASSERT_GT(n, 0);
        replies.push_back("[" + HostText(from) + "]:" + std::to_string(PortOf(from)) + " " +
                          std::string(buffer, static_cast<size_t>(n)));
    }
    std::sort(replies.begin(), replies.end());
    const std::string port = std::to_string(capture.Port6());
    EXPECT_EQ(replies, (std::vector<std::string>{"[100::102]:" + port + " echo one",
                                                 "[100::fffe]:" + port + " echo two"}));
    EXPECT_EQ(proxy.Destinations(),
              (std::vector<std::string>{"[2001:db8::7]:9001", "192.0.2.10:9002"}));
    EXPECT_EQ(log.Count(FailureReason::kNotFromCapture), 2u);
}

// What the kernel programs and the engine both read: a mark is the capture's only with its tag,
// and a reply source is one only inside 100::/64 with a ticket's worth of bits.
TEST(UdpEndpoint, MarksAndReplySourcesTellTheirTicketsOnlyWhenTheyAreTheCapturesOwn) {
    EXPECT_EQ(vn_udp6_ticket_of_mark(vn_udp6_mark(0)), 0);
    EXPECT_EQ(vn_udp6_ticket_of_mark(vn_udp6_mark(0xffff)), 0xffff);
    EXPECT_EQ(vn_udp6_ticket_of_mark(0x564e4c4f), -1);  // the engine's own sockets' mark
    EXPECT_EQ(vn_udp6_ticket_of_mark(0), -1);
    struct Case {
        const char* address;
        long long ticket;
    } cases[] = {
        {"100::", 0},
        {"100::ffff", 0xffff},
        {"100::1:0", -1},      // beyond the tickets
        {"100:0:0:1::5", -1},  // outside 100::/64
        {"::ffff:127.77.0.5", -1},
        {"::1", -1},
    };
    for (const auto& c : cases) {
        in6_addr address{};
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &address), 1) << c.address;
        __u32 words[4];
        std::memcpy(words, &address, sizeof words);
        EXPECT_EQ(vn_udp6_ticket_of_source(words), c.ticket) << c.address;
    }
    __u32 source[4];
    vn_udp6_reply_source(0x0a0b, source);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, source, text, sizeof text);
    EXPECT_STREQ(text, "100::a0b");
}

}  // namespace
}  // namespace varnelo::interceptor
