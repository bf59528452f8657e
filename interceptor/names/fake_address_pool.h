// The fake addresses the engine answers name lookups with when the proxy resolves names: each
// name gets one slot, which stands for an address in 198.18.0.0/15 and one in a unique-local
// IPv6 /64 of the engine's own. A connection or datagram to such an address is sent to the proxy
// with the name. Bounded in size; a slot is reused for another name only when it is the least
// recently used one, no connection holds it and it has not been used (answered, connected to,
// released) for `reuseAfter`, well past the answers' TTL: programs keep answers longer than
// their TTL says (browsers, language runtimes, name caches), and a cached answer must never
// silently point at another name. A full pool answers nothing (the DNS endpoint then answers
// SERVFAIL) rather than hand out a slot that may still be in use. Thread-safe.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnelo::interceptor {

struct FakeAddressPoolOptions {
    size_t capacity = 65536;      // slots; at most 131070 (the IPv4 range)
    std::chrono::seconds ttl{5};  // TTL of the answers
    // Unused this long, a slot may stand for another name (never sooner than the TTL). 30
    // minutes: a captured program would need more than 36 new names a second, all the time, to
    // fill the default pool.
    std::chrono::seconds reuseAfter{1800};
    std::optional<std::array<uint8_t, 8>> ipv6Prefix;              // nullopt: a random fdXX::/64
    std::function<std::chrono::steady_clock::time_point()> clock;  // tests; default steady_clock
};

class FakeAddressPool {
  public:
    explicit FakeAddressPool(FakeAddressPoolOptions options = {});

    // The slot of `name` (made or refreshed), or nullopt when every slot is still in use (held,
    // or used within `reuseAfter`): the pool is exhausted. Names are compared without regard to
    // case and a final dot. Empty names and names longer than 253 bytes are refused.
    std::optional<in_addr> AddressV4(std::string_view name);
    std::optional<in6_addr> AddressV6(std::string_view name);

    // The name a fake address stands for (refreshes its use); nullopt when the address is not
    // fake or its slot holds no name.
    std::optional<std::string> NameOf(const in_addr& address);
    std::optional<std::string> NameOf(const in6_addr& address);

    // True for any address of the ranges, whether or not it maps to a name.
    bool IsFake(const in_addr& address) const;
    bool IsFake(const in6_addr& address) const;

    // A connection keeps the slot of the address it uses from being reused until it releases it.
    // Hold answers false (and holds nothing) when the address maps to no name. Holds count.
    bool Hold(const in_addr& address);
    bool Hold(const in6_addr& address);
    void Release(const in_addr& address);
    void Release(const in6_addr& address);

    std::chrono::seconds Ttl() const { return options_.ttl; }
    std::array<uint8_t, 8> Ipv6Prefix() const { return prefix_; }
    size_t Size() const;  // slots holding a name

  private:
    struct Slot {
        std::string name;
        uint32_t holds = 0;
        std::chrono::steady_clock::time_point lastUse{};
        std::list<uint32_t>::iterator lru;  // position in lru_ while it holds a name
    };

    std::optional<uint32_t> SlotFor(std::string_view name);
    std::optional<uint32_t> IndexOf(const in_addr& address) const;
    std::optional<uint32_t> IndexOf(const in6_addr& address) const;
    std::optional<std::string> NameAt(std::optional<uint32_t> index);
    bool HoldAt(std::optional<uint32_t> index);
    void ReleaseAt(std::optional<uint32_t> index);
    void Touch(uint32_t index);
    std::chrono::steady_clock::time_point Now() const;

    FakeAddressPoolOptions options_;
    std::array<uint8_t, 8> prefix_{};
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;                          // grows up to the capacity
    std::unordered_map<std::string, uint32_t> names_;  // name -> slot index
    std::list<uint32_t> lru_;                          // slots with a name, least recent first
};

}  // namespace varnelo::interceptor
