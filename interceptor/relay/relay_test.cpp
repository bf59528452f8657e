#include "interceptor/relay/relay.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "interceptor/common/failure_reason.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "testsupport/socket_helpers.h"
#include "testsupport/test_tcp_server.h"

// The proxy options are written with designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace varnelo::interceptor {
namespace {

using namespace testing;
using namespace testsupport;
using namespace std::chrono_literals;

const std::string& ServerReply() {
    static const std::string reply = Pattern(2 << 20, 7);
    return reply;
}

// Sends everything it gets back once the client has ended, then a reply of its own.
void ReplyAfterEnd(int fd) {
    std::string request;
    if (!ReadToEnd(fd, &request)) return;
    SendAll(fd, request);
    SendAll(fd, ServerReply());
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A relay whose every accepted connection is headed for 127.0.0.1:destinationPort, as the capture
// rules would report it.
class RelayTest : public ::testing::Test {
  protected:
    // waitForFirstBytes: the relay takes a connection only once the client's first bytes are
    // there, so that what goes out with the handshake does not depend on timing.
    void StartRelay(uint16_t destinationPort, std::optional<Upstream> upstream,
                    RelayTimeouts timeouts = {}, bool waitForFirstBytes = false) {
        relay.SetDestinationResolver(
            [destinationPort, waitForFirstBytes](int fd, const sockaddr_storage&,
                                                 sockaddr_storage* out, socklen_t* length) {
                if (waitForFirstBytes) {
                    pollfd readable{fd, POLLIN, 0};
                    poll(&readable, 1, 2000);
                }
                sockaddr_in destination = Loopback(destinationPort);
                std::memcpy(out, &destination, sizeof destination);
                *length = sizeof destination;
                return true;
            });
        relay.SetTimeouts(timeouts);
        relay.SetFailureLog(&failures);
        relay.SetUpstream(upstream ? UpstreamRoute::Create(*upstream) : nullptr);
        std::string error;
        ASSERT_TRUE(relay.Start(0, &error)) << error;
        ASSERT_NE(relay.Port(), 0);
    }

    // Sends a request, ends it with a half-close and reads the whole answer.
    static bool Exchange(uint16_t port, const std::string& request, std::string* answer) {
        UniqueFd client = ConnectTo(port);
        if (!client.Valid() || !SendAll(client.Get(), request)) return false;
        shutdown(client.Get(), SHUT_WR);
        return ReadToEnd(client.Get(), answer);
    }

    // What a client sees when the relay refuses: the connection ends without a byte.
    static void ExpectRefused(uint16_t port) {
        UniqueFd client = ConnectTo(port);
        ASSERT_TRUE(client.Valid());
        SendAll(client.Get(), "GET / HTTP/1.0\r\n\r\n");
        char byte;
        EXPECT_LE(recv(client.Get(), &byte, 1, 0), 0);
    }

    // A relay for pipelining cases: no warm connections, a short stall limit.
    void StartRelayFor(uint16_t destinationPort, uint16_t proxyPort) {
        StartRelay(destinationPort, ProxyAt(proxyPort),
                   {.pipelineStallMs = 200, .warmPerUpstream = 0}, true);
    }

    static Upstream ProxyAt(uint16_t port, std::string user = "alice",
                            std::string password = "s:e@cret") {
        return {"127.0.0.1", port, std::move(user), std::move(password)};
    }

    // The reason recorded last, as its plain text.
    std::string LatestReason() const { return failures.Latest(); }

    FailureLog failures;  // before the relay: it records until it stops
    Relay relay{0};
};

TEST_F(RelayTest, CarriesBothDirectionsThroughTheProxyWithHalfClose) {
    TestServer destination(ReplyAfterEnd);
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()));

    const std::string request = Pattern(3 << 20, 1);
    std::string answer;
    ASSERT_TRUE(Exchange(relay.Port(), request, &answer));
    EXPECT_TRUE(answer == request + ServerReply()) << "answer of " << answer.size() << " bytes";
    EXPECT_EQ(proxy.Connected(), 1);
    EXPECT_EQ(ntohs(proxy.LastTarget().sin_port), destination.Port());
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
}

// New connections take the proxy's address from the route when they begin (the UDP relay's
// associations and the forwarded DNS queries do the same).
TEST_F(RelayTest, ANewConnectionGoesWhereTheProxysNameLeadsNow) {
    TestServer destination(ReplyAfterEnd);
    TestProxy first({.user = "u", .password = "p"}), moved({.user = "u", .password = "p"});
    testing::MovingProxyName name(first.Port());
    StartRelay(destination.Port(), std::nullopt, {.warmPerUpstream = 0});
    relay.SetUpstream(name.Route(50ms));
    std::string answer;
    ASSERT_TRUE(Exchange(relay.Port(), "one", &answer));
    EXPECT_EQ(first.Connected(), 1);

    name.MoveTo(moved.Port());
    EXPECT_TRUE(WaitFor([&] {
        std::string later;
        EXPECT_TRUE(Exchange(relay.Port(), "later", &later));
        return moved.Connected() == 1;
    }));
}

TEST_F(RelayTest, HoldsDataForAReceiverThatFallsBehind) {
    // A destination with a small window that starts reading late: the relay must keep what it
    // cannot pass on yet. Small pieces come first (copied), then bulk (spliced).
    TestServer destination(
        [](int fd) {
            std::this_thread::sleep_for(500ms);
            ReplyAfterEnd(fd);
        },
        64, 4096);
    StartRelay(destination.Port(), std::nullopt);

    UniqueFd client = ConnectTo(relay.Port());
    std::string request;
    for (int i = 0; i < 150; ++i) {
        std::string piece = Pattern(1000, 1000 + i);
        request += piece;
        ASSERT_TRUE(SendAll(client.Get(), piece));
        std::this_thread::sleep_for(1ms);
    }
    std::string bulk = Pattern(4 << 20, 3);
    request += bulk;
    ASSERT_TRUE(SendAll(client.Get(), bulk));
    shutdown(client.Get(), SHUT_WR);
    std::string answer;
    ASSERT_TRUE(ReadToEnd(client.Get(), &answer));
    EXPECT_TRUE(answer == request + ServerReply()) << "answer of " << answer.size() << " bytes";
}

TEST_F(RelayTest, GoesDirectWithoutUpstream) {
    TestServer destination(ReplyAfterEnd);
    TestProxy proxy({});
    StartRelay(destination.Port(), std::nullopt);

    std::string answer;
    ASSERT_TRUE(Exchange(relay.Port(), "hello", &answer));
    EXPECT_EQ(answer, "hello" + ServerReply());
    EXPECT_EQ(proxy.Accepted(), 0);
    EXPECT_EQ(destination.Accepted(), 1);
}

TEST_F(RelayTest, KeepsServerDataThatArrivesWithTheConnectReply) {
    // The destination speaks first; the proxy sends its greeting in the same segment as the reply.
    TestServer destination([](int fd) { SendAll(fd, "220 ready\r\n"); });
    TestProxy proxy({.user = "alice", .password = "s:e@cret", .banner = "BANNER:"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()));

    UniqueFd client = ConnectTo(relay.Port());
    std::string answer;
    ASSERT_TRUE(ReadToEnd(client.Get(), &answer));
    EXPECT_EQ(answer, "BANNER:220 ready\r\n");
}

TEST_F(RelayTest, ManyConcurrentConnectionsKeepTheirBytes) {
    TestServer destination([](int fd) {
        std::string request;
        if (ReadToEnd(fd, &request)) SendAll(fd, request + "end");
    });
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()));

    constexpr int kClients = 40;
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            std::string request = Pattern(50000 + i * 1000, i + 100), answer;
            if (Exchange(relay.Port(), request, &answer) && answer == request + "end") {
                ++intact;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(intact.load(), kClients);
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
}

TEST_F(RelayTest, FailsClosedWhenTheProxyCannotCarryTheConnection) {
    TestServer destination(ReplyAfterEnd);
    // A port that nothing listens on: bound, never listening.
    UniqueFd unused(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = Loopback(0);
    bind(unused.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(unused.Get(), reinterpret_cast<sockaddr*>(&address), &length);

    TestProxy wrongPassword({.user = "alice", .password = "other"});
    TestProxy refusing({.user = "alice", .password = "s:e@cret", .connectReply = 2});
    TestProxy noAuth({});  // offers no method that carries the password

    // A proxy host whose name does not resolve, with a resolver that says so at once.
    auto unresolved = UpstreamRoute::Create(
        {"no-such-host.invalid", 1080, "alice", "s:e@cret"}, std::nullopt, {},
        [](const std::string&, uint16_t, std::string* error) -> std::optional<SocketAddress> {
            *error = "Name or service not known";
            return std::nullopt;
        });
    struct Case {
        const char* name;
        std::shared_ptr<UpstreamRoute> route;
        FailureReason reason;
    } cases[] = {
        {"proxy down", UpstreamRoute::Create(ProxyAt(ntohs(address.sin_port))),
         FailureReason::kProxyUnreachable},
        {"wrong password", UpstreamRoute::Create(ProxyAt(wrongPassword.Port())),
         FailureReason::kProxyAuthRefused},
        {"CONNECT refused", UpstreamRoute::Create(ProxyAt(refusing.Port())),
         FailureReason::kProxyRefusedRequest},
        {"proxy without authentication", UpstreamRoute::Create(ProxyAt(noAuth.Port())),
         FailureReason::kProxyMethodUnsupported},
        {"proxy name that does not resolve", unresolved, FailureReason::kProxyHostNotFound},
    };
    StartRelay(destination.Port(), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.SetUpstream(c.route);
        const uint64_t before = failures.Count(c.reason);
        ExpectRefused(relay.Port());
        EXPECT_TRUE(WaitFor([&] { return failures.Count(c.reason) == before + 1; }));
        EXPECT_TRUE(LatestReason().starts_with(FailureText(c.reason))) << LatestReason();
    }
    EXPECT_EQ(wrongPassword.AuthFailures(), 1);
    EXPECT_EQ(refusing.Accepted(), 1);
    EXPECT_EQ(destination.Accepted(), 0) << "a connection went around the proxy";
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
}

TEST_F(RelayTest, GivesUpOnAProxyThatDoesNotAnswerInTime) {
    // A listener with a full backlog drops further SYNs: the connect never completes.
    TestServer blackHole(nullptr, 0);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address = Loopback(blackHole.Port());
        connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(filler));
    }
    TestProxy silent({.silent = true});
    TestServer destination(ReplyAfterEnd);

    StartRelay(destination.Port(), ProxyAt(blackHole.Port()),
               {.connectMs = 300, .handshakeMs = 300});
    struct Case {
        uint16_t proxyPort;
        FailureReason reason;
    } cases[] = {{blackHole.Port(), FailureReason::kProxyUnreachable},
                 {silent.Port(), FailureReason::kProxyTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxyPort);
        relay.SetUpstream(UpstreamRoute::Create(ProxyAt(c.proxyPort)));
        auto started = std::chrono::steady_clock::now();
        ExpectRefused(relay.Port());
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 5s);
        EXPECT_TRUE(WaitFor([&] { return failures.Count(c.reason) == 1; }));
    }
    EXPECT_EQ(destination.Accepted(), 0);
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
}

TEST_F(RelayTest, ClientResetClosesTheOtherSide) {
    std::atomic<bool> sawEnd{false};
    TestServer destination([&](int fd) {
        std::string data;
        ReadToEnd(fd, &data);  // ends with EOF or reset, not by the 10 s time-out
        sawEnd = true;
    });
    StartRelay(destination.Port(), std::nullopt);
    {
        UniqueFd client = ConnectTo(relay.Port());
        SendAll(client.Get(), "partial");
        ASSERT_TRUE(WaitFor([&] { return destination.Accepted() == 1; }));
        linger abort{1, 0};
        setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    EXPECT_TRUE(WaitFor([&] { return sawEnd.load(); }, 3s));
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
}

TEST_F(RelayTest, ClosedConnectionsStayQuietWhileAForkedChildHoldsTheirSockets) {
    // A program that forks keeps copies of the relay's sockets until its child execs or exits;
    // what the destination sends meanwhile must not reach the connection the relay has freed.
    std::atomic<bool> clientGone{false};
    TestServer destination([&](int fd) {
        SendAll(fd, "first");
        WaitFor([&] { return clientGone.load(); });
        std::this_thread::sleep_for(50ms);
        SendAll(fd, "after the relay let go");
        std::this_thread::sleep_for(100ms);
    });
    StartRelay(destination.Port(), std::nullopt);
    UniqueFd client = ConnectTo(relay.Port());
    char first[5];
    ASSERT_EQ(recv(client.Get(), first, sizeof first, MSG_WAITALL), 5);

    pid_t child = fork();
    if (child == 0) {
        usleep(1000000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    linger abort{1, 0};
    setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    client.Reset();
    EXPECT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
    clientGone = true;
    std::this_thread::sleep_for(200ms);
    int status = 0;
    waitpid(child, &status, 0);

    // The relay still serves.
    std::string answer;
    EXPECT_TRUE(Exchange(relay.Port(), "", &answer));
    EXPECT_EQ(answer, "firstafter the relay let go");
}

TEST_F(RelayTest, AcceptsOnIpv6LoopbackToo) {
    TestServer destination(ReplyAfterEnd);
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()));
    UniqueFd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{10, 0};
    setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(relay.Port());
    if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(SendAll(client.Get(), "over six"));
    shutdown(client.Get(), SHUT_WR);
    std::string answer;
    ASSERT_TRUE(ReadToEnd(client.Get(), &answer));
    EXPECT_EQ(answer, "over six" + ServerReply());
    EXPECT_EQ(proxy.Connected(), 1);
}

TEST_F(RelayTest, RefusesConnectionsWhoseDestinationIsUnknown) {
    TestServer destination(ReplyAfterEnd);
    relay.SetDestinationResolver(
        [](int, const sockaddr_storage&, sockaddr_storage*, socklen_t*) { return false; });
    std::string error;
    ASSERT_TRUE(relay.Start(0, &error)) << error;
    ExpectRefused(relay.Port());
    EXPECT_EQ(destination.Accepted(), 0);
}

TEST_F(RelayTest, RefusesConnectionsAimedAtItselfAndRecordsWhy) {
    // Without the check, a connection to the engine's own port would be carried to the engine
    // again, and again, until no descriptor is left.
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    FailureLog failures;
    sockaddr_storage aimed{};
    socklen_t aimedLength = 0;
    relay.SetFailureLog(&failures);
    relay.SetDestinationResolver(
        [&](int, const sockaddr_storage&, sockaddr_storage* out, socklen_t* length) {
            if (aimedLength == 0) return false;
            *out = aimed;
            *length = aimedLength;
            return true;
        });
    relay.SetUpstream(UpstreamRoute::Create(ProxyAt(proxy.Port())));
    std::string error;
    ASSERT_TRUE(relay.Start(0, &error)) << error;
    const uint16_t self = relay.Port();
    struct Case {
        const char* what;
        int family;
        const char* address;
        FailureReason reason;
    } cases[] = {
        {"unknown destination", 0, "", FailureReason::kDestinationUnknown},
        {"own IPv4 listener", AF_INET, "127.0.0.1", FailureReason::kSelfLoop},
        {"other IPv4 loopback address", AF_INET, "127.0.0.2", FailureReason::kSelfLoop},
        {"own IPv6 listener", AF_INET6, "::1", FailureReason::kSelfLoop},
        {"own IPv4 listener, IPv4-mapped", AF_INET6, "::ffff:127.0.0.1", FailureReason::kSelfLoop},
    };
    for (const auto& c : cases) {
        aimed = {};
        aimedLength = 0;
        if (c.family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&aimed);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(self);
            inet_pton(AF_INET, c.address, &v4->sin_addr);
            aimedLength = sizeof *v4;
        } else if (c.family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&aimed);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(self);
            inet_pton(AF_INET6, c.address, &v6->sin6_addr);
            aimedLength = sizeof *v6;
        }
        uint64_t before = failures.Count(c.reason);
        ExpectRefused(self);
        EXPECT_TRUE(WaitFor([&] { return failures.Count(c.reason) == before + 1; })) << c.what;
    }
    EXPECT_EQ(proxy.Accepted(), 0);
    EXPECT_NE(failures.Latest().find("engine itself"), std::string::npos) << failures.Latest();
}

TEST_F(RelayTest, StartReportsAPortInUseAndStopReleasesIt) {
    TestServer destination(ReplyAfterEnd);
    StartRelay(destination.Port(), std::nullopt);
    Relay second(0);
    std::string error;
    EXPECT_FALSE(second.Start(relay.Port(), &error));
    EXPECT_NE(error.find(std::to_string(relay.Port())), std::string::npos) << error;
    EXPECT_FALSE(relay.Start(0, &error)) << "started twice";

    // Stop closes open connections too.
    UniqueFd idle = ConnectTo(relay.Port());
    ASSERT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 1; }));
    uint16_t port = relay.Port();
    relay.Stop();
    char byte;
    EXPECT_LE(recv(idle.Get(), &byte, 1, 0), 0);
    EXPECT_EQ(relay.ConnectionCount(), 0u);
    EXPECT_TRUE(second.Start(port, &error)) << error;
    // The relay can start again after a stop.
    EXPECT_TRUE(relay.Start(0, &error)) << error;
}

// Pipelining and the warm pool. The user "alice" with "s:e@cret" makes an authentication of
// 1 + 1 + 5 + 1 + 8 = 16 bytes; an IPv4 CONNECT request is 10.
constexpr size_t kAuthBytes = 16;
constexpr size_t kRequestBytes = 10;

class PipeliningTest : public RelayTest {
  protected:
    // Exchanges one after the other; each answer must be the request echoed plus the reply.
    void ExchangeIntact(int count, std::chrono::milliseconds pause = 0ms) {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(pause);
            std::string answer;
            ASSERT_TRUE(Exchange(relay.Port(), request, &answer)) << "exchange " << i;
            ASSERT_TRUE(answer == request + ServerReply())
                << "exchange " << i << ": " << answer.size();
        }
    }

    const std::string request = Pattern(300, 3);
    TestServer destination{ReplyAfterEnd};
};

TEST_F(PipeliningTest, LearnsThatTheProxyKeepsPipelinedBytesAndSendsEverythingInOneGo) {
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()), {.warmPerUpstream = 0}, true);
    ExchangeIntact(3);
    auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), 3u);
    // Unknown proxy: the authentication rides with the greeting; once it is answered the proxy
    // has shown that it keeps such bytes, and the request goes with the first bytes behind it.
    EXPECT_EQ(sessions[0].behindGreeting, kAuthBytes);
    EXPECT_EQ(sessions[0].behindRequest, request.size());
    // Known: greeting, authentication, request and first bytes in one write.
    for (size_t i : {1, 2}) {
        EXPECT_EQ(sessions[i].behindGreeting, kAuthBytes + kRequestBytes + request.size()) << i;
    }
    EXPECT_EQ(proxy.Accepted(), 3);
    EXPECT_EQ(destination.Accepted(), 3);
}

TEST_F(PipeliningTest, RetriesUnseenAndStopsPipeliningWithAProxyThatDropsOrRefusesPipelinedBytes) {
    struct Case {
        const char* name;
        TestProxyOptions options;
    } cases[] = {
        {"drops what came with the greeting (stalls)",
         {.user = "alice", .password = "s:e@cret", .oneMessagePerRead = true}},
        {"closes when bytes came with the greeting",
         {.user = "alice", .password = "s:e@cret", .refusesPipelined = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestProxy proxy(c.options);
        TestServer target(ReplyAfterEnd);
        relay.Stop();
        StartRelayFor(target.Port(), proxy.Port());
        auto started = std::chrono::steady_clock::now();
        ExchangeIntact(1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        ExchangeIntact(2);
        // One failed pipelined attempt, then the textbook way only.
        EXPECT_EQ(proxy.Accepted(), 4);
        auto sessions = proxy.Sessions();
        ASSERT_EQ(sessions.size(), 3u);
        for (const auto& session : sessions) EXPECT_EQ(session.behindGreeting, 0u);
        EXPECT_EQ(target.Accepted(), 3) << "each request reached the destination once";
        relay.Stop();
    }
}

TEST_F(PipeliningTest, UnlearnsWhenTheProxyStopsKeepingPipelinedBytesAndResendsTheFirstBytes) {
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelayFor(destination.Port(), proxy.Port());
    ExchangeIntact(1);
    // The proxy is replaced by one that drops pipelined bytes: the next connection goes out fully
    // pipelined, request and first bytes included, and stalls; the retry carries them again.
    proxy.SetOneMessagePerRead(true);
    ExchangeIntact(2);
    EXPECT_EQ(proxy.Accepted(), 4);
    auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].behindGreeting, kAuthBytes);
    EXPECT_EQ(sessions[1].behindGreeting, 0u);
    EXPECT_EQ(sessions[2].behindGreeting, 0u);
    EXPECT_EQ(destination.Accepted(), 3);
}

TEST_F(PipeliningTest, WarmConnectionsAreUsedCappedAndLetGoWhenNothingIsRelayed) {
    TestProxy proxy({.user = "alice", .password = "s:e@cret"});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()),
               {.pipelineStallMs = 200, .warmPerUpstream = 2, .warmMs = 1500}, true);
    EXPECT_EQ(proxy.Accepted(), 0) << "nothing opened before anything is relayed";
    ExchangeIntact(1);
    EXPECT_TRUE(WaitFor([&] { return proxy.Active() == 2; })) << "two warm connections wait";
    ExchangeIntact(4, 100ms);
    auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), 5u);
    int warmUsed = 0;
    for (const auto& session : sessions) warmUsed += session.lateRequest;
    EXPECT_GE(warmUsed, 3) << "the requests came on connections authenticated beforehand";
    EXPECT_LE(proxy.MostActive(), 3) << "one relayed connection plus at most two warm ones";
    EXPECT_EQ(destination.Accepted(), 5);
    // Without demand they leave within their time and are not replaced.
    EXPECT_TRUE(WaitFor([&] { return proxy.Active() == 0; }, 4s));
    int accepted = proxy.Accepted();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(proxy.Accepted(), accepted);
}

TEST_F(PipeliningTest, AWarmConnectionClosedAtItsRequestIsReplacedUnseen) {
    // Without credentials nothing is pipelined, so no first bytes ride with the request and the
    // request may go again on a new connection.
    TestProxy proxy({.closesLateRequests = true});
    StartRelay(destination.Port(), ProxyAt(proxy.Port(), "", ""),
               {.pipelineStallMs = 200, .warmPerUpstream = 2, .warmMs = 3000}, true);
    ExchangeIntact(1);
    EXPECT_TRUE(WaitFor([&] { return proxy.Active() == 2; }));
    std::this_thread::sleep_for(100ms);
    ExchangeIntact(1);  // takes a warm one, which the proxy closes: retried on a new connection
    int accepted = proxy.Accepted();
    ExchangeIntact(1);
    EXPECT_EQ(proxy.Accepted(), accepted + 1) << "the pool is off for this proxy";
    EXPECT_EQ(proxy.Connected(), 3);
    EXPECT_EQ(destination.Accepted(), 3) << "every connection went through the proxy";
}

TEST_F(PipeliningTest, PoolTurnsOffForAProxyThatClosesWaitingConnections) {
    TestProxy proxy({.user = "alice", .password = "s:e@cret", .closeIdleMs = 100});
    StartRelay(destination.Port(), ProxyAt(proxy.Port()),
               {.pipelineStallMs = 200, .warmPerUpstream = 2, .warmMs = 3000}, true);
    ExchangeIntact(1);
    EXPECT_TRUE(WaitFor([&] { return proxy.Accepted() == 3 && proxy.Active() == 0; }));
    ExchangeIntact(3, 50ms);
    EXPECT_EQ(proxy.Accepted(), 6) << "no warm connection after the proxy closed them";
    EXPECT_EQ(destination.Accepted(), 4);
}

// A SOCKS5 proxy without authentication that takes only name requests (address type 3), logs
// each name and port and echoes what the client sends.
class NameProxy {
  public:
    NameProxy() : server_([this](int fd) { Serve(fd); }) {}
    uint16_t Port() const { return server_.Port(); }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void Serve(int fd) {
        uint8_t greeting[3], head[4], length = 0, port[2];
        if (!ReadExactly(fd, greeting, 3) || !SendAll(fd, std::string("\x05\x00", 2))) return;
        if (!ReadExactly(fd, head, 4)) return;
        std::string request = "type " + std::to_string(head[3]);
        if (head[3] == 3) {
            if (!ReadExactly(fd, &length, 1)) return;
            std::string name(length, '\0');
            if (!ReadExactly(fd, name.data(), length) || !ReadExactly(fd, port, 2)) return;
            request = name + ":" + std::to_string((port[0] << 8) | port[1]);
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (head[3] != 3) return;
        if (!SendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
        std::string data;
        if (ReadToEnd(fd, &data)) SendAll(fd, data);
    }

    std::mutex mutex_;
    std::vector<std::string> requests_;
    TestServer server_;  // last: its threads use the members above
};

// Connections to fake addresses, as the DNS answers hand them out: the proxy is asked for the
// name, the slot stays held while the connection lives, an address that stands for no name (or
// one met without a proxy) goes nowhere and is recorded.
TEST_F(RelayTest, AFakeAddressIsSentAsItsNameAndHeldWhileItsConnectionLives) {
    // The pool's clock, moved on by the test (read on the relay's thread too).
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> hours{0};
    FakeAddressPool pool({.capacity = 1, .ttl = 1s, .clock = [&] {
                              return start + std::chrono::hours(hours.load());
                          }});
    auto fake = pool.AddressV4("far.example");
    ASSERT_TRUE(fake);
    in_addr unknown{};
    inet_pton(AF_INET, "198.18.9.9", &unknown);
    in_addr target = *fake;
    relay.SetDestinationResolver(
        [&target](int, const sockaddr_storage&, sockaddr_storage* out, socklen_t* length) {
            sockaddr_in destination{};
            destination.sin_family = AF_INET;
            destination.sin_port = htons(443);
            destination.sin_addr = target;
            std::memcpy(out, &destination, sizeof destination);
            *length = sizeof destination;
            return true;
        });
    FailureLog failures;
    relay.SetFailureLog(&failures);
    relay.SetFakeAddresses(&pool);
    NameProxy proxy;
    relay.SetUpstream(UpstreamRoute::Create({"127.0.0.1", proxy.Port(), "", ""}));
    std::string error;
    ASSERT_TRUE(relay.Start(0, &error)) << error;

    UniqueFd client = ConnectTo(relay.Port());
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(SendAll(client.Get(), "hello"));
    ASSERT_TRUE(WaitFor([&] { return proxy.Requests().size() == 1; }));
    EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"far.example:443"});
    // Long past the TTL, the only slot is still held by the open connection: no other name.
    hours = 1;
    EXPECT_FALSE(pool.AddressV4("other.example"));
    shutdown(client.Get(), SHUT_WR);
    std::string echo;
    ASSERT_TRUE(ReadToEnd(client.Get(), &echo));
    EXPECT_EQ(echo, "hello");
    client.Reset();
    ASSERT_TRUE(WaitFor([&] { return relay.ConnectionCount() == 0; }));
    // Released once the connection is gone (its answers' TTL counts from then): the clock moves
    // an hour at each look.
    EXPECT_TRUE(WaitFor([&] {
        hours += 1;
        return pool.AddressV4("other.example").has_value();
    }));

    // An address of the range that was never handed out goes nowhere.
    target = unknown;
    ExpectRefused(relay.Port());
    EXPECT_EQ(failures.Count(FailureReason::kFakeAddressUnknown), 1u);
    EXPECT_EQ(proxy.Requests().size(), 1u);

    // Without a proxy, a name cannot be resolved here: refused, never sent direct.
    target = *pool.AddressV4("other.example");
    relay.SetUpstream(nullptr);
    ExpectRefused(relay.Port());
    EXPECT_EQ(failures.Count(FailureReason::kNameNotResolved), 1u);
    relay.Stop();  // before the pool and the log it uses go
}

}  // namespace
}  // namespace varnelo::interceptor
