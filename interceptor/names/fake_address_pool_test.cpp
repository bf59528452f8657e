#include "interceptor/names/fake_address_pool.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnelo::interceptor {
namespace {

using namespace std::chrono_literals;

std::string Text(const in_addr& a) {
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, t, sizeof t);
}

std::string Text(const in6_addr& a) {
    char t[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, t, sizeof t);
}

in_addr V4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// A pool with a clock the test moves.
struct Fixture {
    explicit Fixture(size_t capacity, std::chrono::seconds reuseAfter = 5s) {
        FakeAddressPoolOptions options;
        options.capacity = capacity;
        options.ttl = 5s;
        options.reuseAfter = reuseAfter;
        options.ipv6Prefix = std::array<uint8_t, 8>{0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a, 0, 1};
        options.clock = [this] { return now; };
        pool = std::make_unique<FakeAddressPool>(options);
    }
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<FakeAddressPool> pool;
};

TEST(FakeAddressPool, GivesEachNameOneSlotInBothRangesAndMapsItBack) {
    Fixture f(16);
    auto a = f.pool->AddressV4("Example.COM.");
    auto b = f.pool->AddressV4("other.example");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Text(*a), "198.18.0.1");
    EXPECT_EQ(Text(*b), "198.18.0.2");
    // Case and the final dot do not make another name; IPv6 uses the same slot.
    EXPECT_EQ(Text(*f.pool->AddressV4("example.com")), "198.18.0.1");
    auto a6 = f.pool->AddressV6("EXAMPLE.com");
    ASSERT_TRUE(a6);
    EXPECT_EQ(Text(*a6), "fd12:3456:789a:1::1");
    EXPECT_EQ(f.pool->NameOf(*a), "example.com");
    EXPECT_EQ(f.pool->NameOf(*a6), "example.com");
    EXPECT_EQ(f.pool->Size(), 2u);

    // Addresses of the ranges that stand for no name are fake but unknown; others are not fake.
    for (const char* unknown : {"198.18.0.0", "198.18.0.3", "198.19.255.255"}) {
        SCOPED_TRACE(unknown);
        EXPECT_TRUE(f.pool->IsFake(V4(unknown)));
        EXPECT_FALSE(f.pool->NameOf(V4(unknown)));
        EXPECT_FALSE(f.pool->Hold(V4(unknown)));
    }
    EXPECT_FALSE(f.pool->IsFake(V4("198.20.0.1")));
    EXPECT_FALSE(f.pool->IsFake(V4("198.17.255.255")));
    in6_addr other{};
    inet_pton(AF_INET6, "fd12:3456:789a:2::1", &other);
    EXPECT_FALSE(f.pool->IsFake(other));
    inet_pton(AF_INET6, "fd12:3456:789a:1:1::1", &other);  // in the /64 but never handed out
    EXPECT_FALSE(f.pool->NameOf(other));

    EXPECT_FALSE(f.pool->AddressV4(""));
    EXPECT_FALSE(f.pool->AddressV4("."));
    EXPECT_FALSE(f.pool->AddressV4(std::string(254, 'a')));
}

TEST(FakeAddressPool, ReusesTheLeastRecentlyUsedSlotOnlyAfterItsTtlAndWhenNotHeld) {
    Fixture f(2);
    auto a = *f.pool->AddressV4("a.example");
    auto b = *f.pool->AddressV4("b.example");
    // Full, and both answers are younger than their TTL: a third name cannot be answered.
    EXPECT_FALSE(f.pool->AddressV4("c.example"));

    f.now += 6s;
    f.pool->NameOf(a);  // a used again: b is now the least recently used
    auto c = f.pool->AddressV4("c.example");
    ASSERT_TRUE(c);
    EXPECT_EQ(Text(*c), Text(b));
    EXPECT_EQ(f.pool->NameOf(b), "c.example");
    EXPECT_EQ(f.pool->NameOf(a), "a.example");

    // A held slot is never reused, however old; holds count.
    ASSERT_TRUE(f.pool->Hold(a));
    ASSERT_TRUE(f.pool->Hold(a));
    f.now += 60s;
    auto d = f.pool->AddressV4("d.example");
    ASSERT_TRUE(d);
    EXPECT_EQ(Text(*d), Text(*c));                 // c was free, a is held
    EXPECT_FALSE(f.pool->AddressV4("e.example"));  // d is fresh, a is held
    f.pool->Release(a);
    f.now += 60s;
    auto e = f.pool->AddressV4("e.example");  // one hold remains on a: d goes, not a
    ASSERT_TRUE(e);
    EXPECT_EQ(Text(*e), Text(*d));
    EXPECT_EQ(f.pool->NameOf(a), "a.example");
}

// A program may keep an answer long past its TTL: by default a slot rests half an hour after its
// last use before it stands for another name, and until then a full pool answers nothing.
TEST(FakeAddressPool, ASlotRestsWellPastItsTtlBeforeItStandsForAnotherName) {
    struct Case {
        const char* what;
        std::chrono::seconds idle;
        bool reused;
    };
    const Case cases[] = {
        {"past the TTL", 6s, false},
        {"a quarter of an hour later", 900s, false},
        {"just before the half hour", 1799s, false},
        {"past the half hour", 1801s, true},
    };
    for (const Case& c : cases) {
        Fixture f(1, FakeAddressPoolOptions{}.reuseAfter);
        auto a = *f.pool->AddressV4("a.example");
        f.now += c.idle;
        auto b = f.pool->AddressV4("b.example");
        EXPECT_EQ(b.has_value(), c.reused) << c.what;
        EXPECT_EQ(f.pool->NameOf(a), c.reused ? "b.example" : "a.example") << c.what;
    }
}

TEST(FakeAddressPool, ReleaseStartsTheTtlAgain) {
    Fixture f(1);
    auto a = *f.pool->AddressV4("a.example");
    ASSERT_TRUE(f.pool->Hold(a));
    f.now += 60s;
    EXPECT_FALSE(f.pool->AddressV4("b.example"));  // held: exhausted
    f.pool->Release(a);
    f.pool->Release(a);  // one release too many changes nothing
    f.now += 4s;
    EXPECT_FALSE(f.pool->AddressV4("b.example"));  // the connection used it 4 s ago
    EXPECT_EQ(f.pool->NameOf(a), "a.example");
    f.now += 6s;
    auto b = f.pool->AddressV4("b.example");
    ASSERT_TRUE(b);
    EXPECT_EQ(Text(*b), Text(a));
    EXPECT_EQ(f.pool->NameOf(a), "b.example");
    EXPECT_EQ(f.pool->Size(), 1u);
}

TEST(FakeAddressPool, RandomPrefixesAreUniqueLocalAndDifferPerPool) {
    FakeAddressPool one, two;
    EXPECT_EQ(one.Ipv6Prefix()[0], 0xfd);
    EXPECT_NE(one.Ipv6Prefix(), two.Ipv6Prefix());
    auto a = one.AddressV6("x.example");
    ASSERT_TRUE(a);
    EXPECT_TRUE(one.IsFake(*a));
    EXPECT_FALSE(two.IsFake(*a));
}

TEST(FakeAddressPool, ConcurrentLookupsAgreeOnOneAddressPerName) {
    FakeAddressPoolOptions options;
    options.capacity = 1000;
    FakeAddressPool pool(options);
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto a = pool.AddressV4("host" + std::to_string(i) + ".example");
                seen[t].push_back(a ? Text(*a) : "none");
                if (a) {
                    pool.Hold(*a);
                    pool.Release(*a);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(std::set<std::string>(seen[0].begin(), seen[0].end()).size(), 500u);
}

}  // namespace
}  // namespace varnelo::interceptor
