/*
 * Tests UpstreamRoute with a scripted resolver that returns a settable IPv4 address or fails with
 * "not found", counting its calls. Lookups finish on background threads, so the tests use short
 * ttl and retry values and poll with Eventually. They check that a known answer serves until it
 * ages and is then refreshed, and that a failure keeps the last good address. They also check that
 * an unresolved name yields nothing until it resolves, and that numeric IPv4 and IPv6 hosts never
 * reach the resolver.
 */
#include "interceptor/proxy/upstream_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;

// Builds an IPv4 SocketAddress from dotted text, with the port converted to network order by
// htons.
SocketAddress V4(const char* text, uint16_t port) {
    SocketAddress address;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    address.length = sizeof(sockaddr_in);
    return address;
}

// Gives only the dotted IPv4 address, ignoring the port, or "none" for nullopt, so expectations
// compare plain strings.
std::string Text(const std::optional<SocketAddress>& address) {
    if (!address) return "none";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->storage)->sin_addr, text,
              sizeof text);
    return text;
}

// A name server stand-in: answers what the test says, counts the questions.
struct ScriptedNames {
    std::atomic<int> asked{0};
    std::atomic<const char*> answer{nullptr};  // nullptr: not found
    HostResolver Resolver() {
        return [this](const std::string&, uint16_t port,
                      std::string* error) -> std::optional<SocketAddress> {
            ++asked;
            if (const char* a = answer.load()) return V4(a, port);
            *error = "not found";
            return std::nullopt;
        };
    }
};

// Polls up to 200 times, 10 ms apart (about two seconds), then checks the condition one last time.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

TEST(UpstreamRoute, ANameIsLookedUpAgainOnceItsAnswerHasAged) {
    ScriptedNames names;
    names.answer = "10.0.0.2";
    auto cache = UpstreamRoute::Create({"proxy.example", 1080, "", ""}, V4("10.0.0.1", 1080),
                                       {.ttl = 100ms, .retry = 50ms}, names.Resolver());
    EXPECT_EQ(Text(cache->Current()), "10.0.0.1");  // the check's answer, while it is fresh
    EXPECT_EQ(names.asked, 0);
    std::this_thread::sleep_for(150ms);
    // Aged: the old answer serves while the new lookup runs, then the new one.
    EXPECT_NE(Text(cache->Current()), "none");
    EXPECT_TRUE(Eventually([&] { return Text(cache->Current()) == "10.0.0.2"; }));
    // Only one lookup ran: the Current calls made during it saw looking_ set and started none.
    EXPECT_EQ(names.asked, 1);

    // A lookup that fails keeps the last good answer and is tried again later.
    names.answer = nullptr;
    std::this_thread::sleep_for(150ms);
    cache->Current();
    EXPECT_TRUE(Eventually([&] { return cache->LastError() == "not found"; }));
    EXPECT_EQ(Text(cache->Current()), "10.0.0.2");
    names.answer = "10.0.0.3";
    EXPECT_TRUE(Eventually([&] { return Text(cache->Current()) == "10.0.0.3"; }));
    // At least three lookups: the first refresh, the failed one, and one or more retries after the
    // 50 ms retry wait.
    EXPECT_GE(names.asked, 3);
}

TEST(UpstreamRoute, WithoutAnAnswerNoAddressUntilTheNameResolves) {
    ScriptedNames names;
    auto cache = UpstreamRoute::Create({"proxy.example", 1080, "", ""}, std::nullopt,
                                       {.ttl = 10s, .retry = 50ms}, names.Resolver());
    EXPECT_TRUE(Eventually([&] { return names.asked >= 1; }));
    EXPECT_EQ(Text(cache->Current()), "none");
    names.answer = "10.0.0.9";
    EXPECT_TRUE(Eventually([&] { return Text(cache->Current()) == "10.0.0.9"; }));
    const int asked = names.asked;
    // With a 10 s ttl, a hundred calls right after the success must all serve the cached answer.
    for (int i = 0; i < 100; ++i) cache->Current();
    EXPECT_EQ(names.asked, asked) << "a fresh answer was looked up again";
}

TEST(UpstreamRoute, ANumericHostIsNeverLookedUp) {
    ScriptedNames names;
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto cache = UpstreamRoute::Create({host, 1080, "", ""}, std::nullopt, {.ttl = 1ms},
                                           names.Resolver());
        // Sleeping past the 1 ms ttl would start a lookup for a name; numeric_ prevents it here.
        std::this_thread::sleep_for(5ms);
        auto address = cache->Current();
        ASSERT_TRUE(address) << host;
        EXPECT_EQ(address->Get()->sa_family, host[0] == ':' ? AF_INET6 : AF_INET);
    }
    EXPECT_EQ(names.asked, 0);
}

}  // namespace
}  // namespace varnelo::interceptor
