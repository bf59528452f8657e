/*
 * Tests the UdpRelay against a local test SOCKS5 proxy whose relay answers each datagram with its
 * payload prefixed by "echo ", and which records the destinations it was asked for and how many
 * associations it made. Fixture wires a Collector (the delivery), a FailureLog, a one-slot fake
 * address pool and a started relay pointed at that proxy. Deliveries happen on the relay's thread,
 * so tests wait for them with Collector::WaitFor or poll counters with Eventually rather than
 * checking right after Send.
 */
#include "interceptor/udp/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/common/event_loop.h"
#include "interceptor/proxy/socks5_blocking.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::TestUdpProxy;
using testing::TestUdpProxyOptions;
using testsupport::Eventually;
using testsupport::MakeAddress;

// Any family other than AF_INET is read as IPv6, so this is only meant for the two families the
// relay uses; IPv6 is bracketed so the port stays separable.
std::string Text(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return std::string(inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host)) + ":" +
               std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    return "[" + std::string(inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host)) +
           "]:" + std::to_string(ntohs(v6.sin6_port));
}

// What the relay hands back: "<program socket> <- <from>: <payload>".
class Collector : public UdpDelivery {
  public:
    // Runs on the relay's thread while the test thread reads in WaitFor, hence the lock;
    // notify_all wakes a waiting WaitFor to recheck the count.
    void Deliver(const sockaddr_storage& program, const sockaddr_storage& from,
                 std::span<const uint8_t> payload) override {
        std::lock_guard lock(mutex_);
        got_.push_back(Text(program) + " <- " + Text(from) + ": " +
                       std::string(payload.begin(), payload.end()));
        changed_.notify_all();
    }
    // Returns a copy of everything so far, whether or not `count` arrived within 5 s, so callers
    // compare the size; WaitFor(0) returns at once and shows only what has been delivered up to
    // now.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return got_.size() >= count; });
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> got_;
};

// Members are destroyed in reverse order, so the relay (and its thread) goes before the pool, log,
// collector and proxy it holds references to.
struct Fixture {
    explicit Fixture(TestUdpProxyOptions proxyOptions = {}, UdpRelayOptions options = {})
        : proxy(proxyOptions) {
        FakeAddressPoolOptions poolOptions;
        // A single slot lets the fake-address test observe whether an association still holds its
        // name's slot.
        poolOptions.capacity = 1;
        poolOptions.ttl = 0s;
        poolOptions.reuseAfter = 0s;
        poolOptions.ipv6Prefix = std::array<uint8_t, 8>{0xfd, 1, 2, 3, 4, 5, 6, 7};
        pool = std::make_unique<FakeAddressPool>(poolOptions);
        relay = std::make_unique<UdpRelay>(collector, &log, pool.get(), options);
        std::string error;
        EXPECT_TRUE(relay->Start(&error)) << error;
        // Set after Start; every association of this fixture authenticates with "u" / "p".
        relay->SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "u", "p"}));
    }
    // Accepts "host:port" or "[v6]:port"; splitting at the last colon keeps IPv6 colons in the
    // host, e.g. "[2001:db8::2]:8" gives host "2001:db8::2" after the brackets are stripped, and
    // port 8.
    void Send(const std::string& source, const std::string& destination,
              const std::string& payload) {
        auto colon = [](const std::string& s) { return s.rfind(':'); };
        auto split = [&](const std::string& s) {
            std::string host = s.substr(0, colon(s));
            if (host.front() == '[') host = host.substr(1, host.size() - 2);
            return MakeAddress(host, static_cast<uint16_t>(std::stoi(s.substr(colon(s) + 1))));
        };
        relay->Send(split(source), split(destination),
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size()));
    }
    TestUdpProxy proxy;
    Collector collector;
    FailureLog log;
    std::unique_ptr<FakeAddressPool> pool;
    std::unique_ptr<UdpRelay> relay;
};

TEST(UdpRelay, OneSocketReachesTwoDestinationsThroughOneAssociation) {
    Fixture f;
    f.Send("127.0.0.1:5000", "10.0.0.1:7", "one");
    f.Send("127.0.0.1:5000", "[2001:db8::2]:8", "two");
    f.Send("127.0.0.1:5000", "[::ffff:10.0.0.3]:9", "three");  // mapped: goes out as IPv4
    auto got = f.collector.WaitFor(3);
    // Replies for different destinations may come back in any order, so they are sorted before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "127.0.0.1:5000 <- 10.0.0.1:7: echo one",
                       "127.0.0.1:5000 <- [2001:db8::2]:8: echo two",
                       "127.0.0.1:5000 <- [::ffff:10.0.0.3]:9: echo three",
                   }));
    // The mapped destination reaches the proxy as plain IPv4, yet the reply above is reported from
    // the mapped address the program sent to.
    EXPECT_EQ(f.proxy.Destinations(),
              (std::vector<std::string>{"10.0.0.1:7", "[2001:db8::2]:8", "10.0.0.3:9"}));
    // Three destinations of one program socket share a single association.
    EXPECT_EQ(f.proxy.Associations(), 1);
    EXPECT_EQ(f.relay->AssociationCount(), 1u);

    // Another program socket gets its own association.
    f.Send("127.0.0.1:5001", "10.0.0.1:7", "four");
    EXPECT_EQ(f.collector.WaitFor(4).size(), 4u);
    EXPECT_EQ(f.proxy.Associations(), 2);
    EXPECT_EQ(f.relay->AssociationCount(), 2u);
    EXPECT_EQ(f.relay->DroppedCount(), 0u);
}

// Bounded in all: beyond maxAssociations a new socket takes the place of the one idle longest,
// once that one has been idle long enough; until then its datagrams are dropped and recorded.
TEST(UdpRelay, ANewSocketBeyondTheLimitTakesThePlaceOfTheOneIdleLongest) {
    UdpRelayOptions options;
    // Trace: 5000 and 5001 are used at once, so 5002 finds neither idle for 300 ms and is dropped;
    // after 200 ms 5001 sends again, and 200 ms later 5000 has been idle about 400 ms against
    // 5001's 200 ms, so 5000 is the one evicted.
    options.maxAssociations = 2;
    options.evictAfterMs = 300;
    Fixture f({}, options);
    f.Send("127.0.0.1:5000", "10.0.0.1:7", "a");
    f.Send("127.0.0.1:5001", "10.0.0.1:7", "b");
    ASSERT_EQ(f.collector.WaitFor(2).size(), 2u);
    f.Send("127.0.0.1:5002", "10.0.0.1:7", "c");  // both others are busy: no place
    ASSERT_TRUE(Eventually([&] { return f.log.Count(FailureReason::kUdpAssociationsFull) == 1; }));
    EXPECT_EQ(f.relay->AssociationCount(), 2u);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.Send("127.0.0.1:5001", "10.0.0.1:7", "b again");  // 5000 is now the idlest
    ASSERT_EQ(f.collector.WaitFor(3).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.Send("127.0.0.1:5002", "10.0.0.1:7", "c again");
    auto got = f.collector.WaitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.back(), "127.0.0.1:5002 <- 10.0.0.1:7: echo c again");
    EXPECT_EQ(f.relay->AssociationCount(), 2u);
    // Two made first, the third for 5002 replacing 5000.
    EXPECT_EQ(f.proxy.Associations(), 3);
    // 5001 kept its association.
    f.Send("127.0.0.1:5001", "10.0.0.1:7", "b third");
    EXPECT_EQ(f.collector.WaitFor(5).size(), 5u);
    // Unchanged count shows 5001's datagram reused its existing association.
    EXPECT_EQ(f.proxy.Associations(), 3);
}

TEST(UdpRelay, FakeAddressesGoOutAsNamesAndRepliesComeFromTheFakeAddress) {
    Fixture f;
    // The pool hands out the fake IPv4 for the name; sending to it must reach the proxy as the
    // name itself.
    in_addr fake = *f.pool->AddressV4("far.example");
    char text[INET_ADDRSTRLEN];
    const std::string fakeText = inet_ntop(AF_INET, &fake, text, sizeof text);
    f.Send("127.0.0.1:5000", fakeText + ":9", "hi");
    auto got = f.collector.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "127.0.0.1:5000 <- " + fakeText + ":9: echo hi");  // not 203.0.113.9
    EXPECT_EQ(f.proxy.Destinations(), std::vector<std::string>{"far.example:9"});

    // The association holds the name's slot: the one-slot pool cannot give it away.
    EXPECT_FALSE(f.pool->AddressV4("other.example"));
    // Ending the control connections ends the association, which releases the name's slot so the
    // one-slot pool can give it to a new name.
    f.proxy.CloseControls();
    ASSERT_TRUE(Eventually([&] { return f.relay->AssociationCount() == 0; }));
    EXPECT_TRUE(f.pool->AddressV4("other.example"));

    // Now the old fake address stands for another name; one that stands for none goes nowhere.
    f.Send("127.0.0.1:5000", "198.18.0.77:9", "lost");
    ASSERT_TRUE(Eventually([&] { return f.relay->DroppedCount() == 1; }));
    EXPECT_EQ(f.log.Count(FailureReason::kDestinationUnknown), 1u);
    // The unknown destination never reached the proxy; only the first name is recorded.
    EXPECT_EQ(f.proxy.Destinations().size(), 1u);
}

TEST(UdpRelay, ARefusingOrMissingProxyDropsTheDatagramsAndSaysWhy) {
    struct Case {
        const char* what;
        uint8_t reply;
        bool proxyDown;
        FailureReason reason;
        const char* text;
    };
    const Case cases[] = {
        {"refuses UDP ASSOCIATE", 7, false, FailureReason::kProxyNoUdp,
         "the proxy does not carry UDP"},
        {"forbids it by its rules", 2, false, FailureReason::kProxyRefusedRequest,
         "the proxy refused"},
        {"is down", 0, true, FailureReason::kProxyUnreachable, "the proxy cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdpRelayOptions options;
        // A long retry time guarantees the third datagram falls inside the no-retry window, so the
        // failure is logged exactly once.
        options.retryAfterFailureMs = 60000;
        TestUdpProxyOptions proxyOptions;
        proxyOptions.associateReply = c.reply;
        Fixture f(proxyOptions, options);
        if (c.proxyDown) {
            // A port where nothing listens.
            UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a = testsupport::Loopback(0);
            ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t length = sizeof a;
            ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&a), &length);
            f.relay->SetUpstream(UpstreamRoute::Create({"127.0.0.1", ntohs(a.sin_port), "u", "p"}));
        }
        f.Send("127.0.0.1:5000", "10.0.0.1:7", "one");
        f.Send("127.0.0.1:5000", "10.0.0.1:7", "two");
        // Eventually polls until the condition holds or gives up; the latest log line is printed
        // on failure.
        ASSERT_TRUE(Eventually([&] { return f.log.Count(c.reason) == 1; })) << f.log.Latest();
        EXPECT_NE(f.log.Latest().find(c.text), std::string::npos) << f.log.Latest();
        // Later datagrams of the socket are dropped without a new attempt until the retry time.
        f.Send("127.0.0.1:5000", "10.0.0.1:7", "three");
        // All three datagrams are counted as dropped: the two sent while the association was
        // failing and the one refused during the retry wait.
        ASSERT_TRUE(Eventually([&] { return f.relay->DroppedCount() == 3; }));
        EXPECT_EQ(f.log.Count(c.reason), 1u);
        // Nothing was delivered to the program in any case.
        EXPECT_TRUE(f.collector.WaitFor(0).empty());
        EXPECT_TRUE(f.proxy.Destinations().empty());
    }
}

// As the TCP relay's connections do: the address is taken from the route for each new association,
// never looked up by the relay itself.
TEST(UdpRelay, ANewAssociationGoesWhereTheProxysNameLeadsNow) {
    TestUdpProxy moved;
    Fixture f;  // its proxy is where the name leads first
    testing::MovingProxyName name(f.proxy.Port());
    // The relay now takes its proxy address from this moving name instead of the fixed route set
    // by Fixture.
    f.relay->SetUpstream(name.Route(50ms));
    f.Send("127.0.0.1:5000", "192.0.2.1:7", "one");
    ASSERT_EQ(f.collector.WaitFor(1).size(), 1u);
    ASSERT_EQ(f.proxy.Associations(), 1);

    name.MoveTo(moved.Port());
    // Once the old answer has aged and the name been looked up again, new program sockets go
    // to the new address; until then they may still go to the old one.
    uint16_t port = 5001;
    // Each attempt uses a fresh source port, since a socket that already has an association keeps
    // its proxy and would never reach the moved one.
    ASSERT_TRUE(Eventually([&] {
        f.Send("127.0.0.1:" + std::to_string(port++), "192.0.2.1:7", "later");
        return moved.Associations() == 1;
    }));
    EXPECT_EQ(moved.Destinations().front(), "192.0.2.1:7");
    // The association made before keeps its proxy.
    const size_t before = f.proxy.Destinations().size();
    f.Send("127.0.0.1:5000", "192.0.2.1:7", "two");
    EXPECT_TRUE(Eventually([&] { return f.proxy.Destinations().size() == before + 1; }));
    EXPECT_EQ(f.log.Count(FailureReason::kProxyHostNotFound), 0u);
}

TEST(UdpRelay, AssociationsEndWhenIdleWhenTheirControlConnectionEndsAndWithoutUpstream) {
    UdpRelayOptions options;
    // A short idle time lets the association end within the test's waiting time.
    options.idleMs = 300;
    Fixture f({}, options);
    f.Send("127.0.0.1:5000", "10.0.0.1:7", "one");
    ASSERT_EQ(f.collector.WaitFor(1).size(), 1u);
    EXPECT_EQ(f.relay->AssociationCount(), 1u);
    // With no further traffic the association ends by itself after the idle time.
    ASSERT_TRUE(Eventually([&] { return f.relay->AssociationCount() == 0; }));
    // The proxy sees the control connection closed.
    ASSERT_TRUE(Eventually([&] { return f.proxy.Associations() == 1; }));

    // A new datagram makes a new association.
    f.Send("127.0.0.1:5000", "10.0.0.1:7", "two");
    ASSERT_EQ(f.collector.WaitFor(2).size(), 2u);
    EXPECT_EQ(f.proxy.Associations(), 2);

    // Without an upstream nothing is carried, and the association of the old one ends.
    f.relay->SetUpstream(nullptr);
    ASSERT_TRUE(Eventually([&] { return f.relay->AssociationCount() == 0; }));
    f.Send("127.0.0.1:5000", "10.0.0.1:7", "three");
    ASSERT_TRUE(Eventually([&] { return f.relay->DroppedCount() == 1; }));
    // Still the two destinations sent before the upstream was removed; the third never reached the
    // proxy.
    EXPECT_EQ(f.proxy.Destinations().size(), 2u);
}

// The blocking driver a client that speaks UDP ASSOCIATE itself uses.
TEST(OpenUdpAssociation, CarriesADatagramBothWaysOrReportsTheRefusal) {
    TestUdpProxy proxy;
    sockaddr_in address = testsupport::Loopback(proxy.Port());
    FailureReason why{};
    // Blocking call with mark 0 and a deadline 2 s from now; on failure the reason is written to
    // `why`.
    auto association = OpenUdpAssociation(reinterpret_cast<sockaddr*>(&address), sizeof address,
                                          "u", "p", 0, EventLoop::NowMs() + 2000, &why);
    ASSERT_TRUE(association);
    // The proxy named its relay 0.0.0.0: its own address is used.
    EXPECT_EQ(Text(association->relay).rfind("127.0.0.1:", 0), 0u) << Text(association->relay);
    std::vector<uint8_t> datagram;
    const std::string payload = "ping";
    // The target is a name, as the relay uses for fake addresses, wrapped with the SOCKS5 UDP
    // header for the proxy's relay.
    ASSERT_TRUE(WrapUdpDatagram(
        Socks5Target::FromName("far.example", 9),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), 4), &datagram));
    ASSERT_EQ(::send(association->udp.Get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    pollfd p{association->udp.Get(), POLLIN, 0};
    // Waits up to 2 s for the echoed reply before reading it.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::vector<uint8_t> buffer(2048);
    ssize_t n = ::recv(association->udp.Get(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    auto view = UnwrapUdpDatagram(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(view);
    EXPECT_EQ(std::string(view->payload.begin(), view->payload.end()), "echo ping");
    // The reply is reported from the port the datagram was sent to.
    EXPECT_EQ(view->source.port, 9);

    TestUdpProxyOptions refusing;
    refusing.associateReply = 7;
    TestUdpProxy microsocksLike(refusing);
    address = testsupport::Loopback(microsocksLike.Port());
    // With the right credentials the refusing proxy gets as far as the ASSOCIATE command and
    // refuses it.
    EXPECT_FALSE(OpenUdpAssociation(reinterpret_cast<sockaddr*>(&address), sizeof address, "u", "p",
                                    0, EventLoop::NowMs() + 2000, &why));
    EXPECT_EQ(why, FailureReason::kProxyNoUdp);
    // A bad password fails at authentication, before the command, so the reason is the refused
    // login rather than the missing UDP support.
    EXPECT_FALSE(OpenUdpAssociation(reinterpret_cast<sockaddr*>(&address), sizeof address, "u",
                                    "bad", 0, EventLoop::NowMs() + 2000, &why));
    EXPECT_EQ(why, FailureReason::kProxyAuthRefused);
}

}  // namespace
}  // namespace varnelo::interceptor
