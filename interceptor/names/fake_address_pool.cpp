#include "interceptor/names/fake_address_pool.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace varnelo::interceptor {
namespace {

// 198.18.0.0/15; slot i is 198.18.0.0 + 1 + i, so that neither end of the range is handed out.
constexpr uint32_t kV4Base = (198u << 24) | (18u << 16);
constexpr uint32_t kV4Mask = 0xfffe0000u;
constexpr size_t kMaxSlots = (1u << 17) - 2;
constexpr size_t kMaxNameLength = 253;

std::array<uint8_t, 8> RandomPrefix() {
    // RFC 4193: fd00::/8, a random 40-bit global id, a 16-bit subnet id.
    std::array<uint8_t, 8> prefix{};
    size_t got = 0;
    while (got < prefix.size()) {
        // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
        // stopped. A call returning nothing adds nothing.
        ssize_t n = ::getrandom(prefix.data() + got, prefix.size() - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Only the first byte is forced; the other seven stay random.
    prefix[0] = 0xfd;
    return prefix;
}

std::string NormalName(std::string_view name) {
    // Only one final dot is removed, so "." becomes empty and SlotFor refuses it, while
    // "Example.COM." becomes "example.com".
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string normal(name);
    std::transform(normal.begin(), normal.end(), normal.begin(), [](char c) {
        // Only ASCII letters are lowered; other bytes pass unchanged whatever the locale.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return normal;
}

}  // namespace

FakeAddressPool::FakeAddressPool(FakeAddressPoolOptions options) : options_(std::move(options)) {
    // A capacity of 0 becomes 1 and anything above kMaxSlots is cut, so every index fits the IPv4
    // range.
    options_.capacity = std::clamp<size_t>(options_.capacity, 1, kMaxSlots);
    prefix_ = options_.ipv6Prefix ? *options_.ipv6Prefix : RandomPrefix();
}

std::chrono::steady_clock::time_point FakeAddressPool::Now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void FakeAddressPool::Touch(uint32_t index) {
    Slot& slot = slots_[index];
    slot.lastUse = Now();
    // splice moves the existing node to the back without invalidating slot.lru, which keeps lru_
    // ordered least recent first.
    lru_.splice(lru_.end(), lru_, slot.lru);
}

std::optional<uint32_t> FakeAddressPool::SlotFor(std::string_view name) {
    std::string normal = NormalName(name);
    // The length checked is that of the normalized name, before the lock is taken.
    if (normal.empty() || normal.size() > kMaxNameLength) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (auto found = names_.find(normal); found != names_.end()) {
        Touch(found->second);
        return found->second;
    }
    uint32_t index;
    if (slots_.size() < options_.capacity) {
        index = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        // The least recently used slot that nobody holds and that has rested long enough. Held
        // slots are skipped; the first unheld one decides, as every later one is more recent.
        const auto now = Now();
        // With ttl 5 s and reuseAfter 1800 s, a slot must be idle strictly more than 1800 s.
        const auto rest = std::max(options_.ttl, options_.reuseAfter);
        std::optional<uint32_t> free;
        for (uint32_t candidate : lru_) {
            const Slot& slot = slots_[candidate];
            if (slot.holds > 0) continue;
            if (now - slot.lastUse > rest) free = candidate;
            break;
        }
        if (!free) return std::nullopt;
        index = *free;
        Slot& old = slots_[index];
        // The old name and list node go before the reset, so no map entry or list node is left
        // pointing at the reused index.
        names_.erase(old.name);
        lru_.erase(old.lru);
        old = Slot{};
    }
    Slot& slot = slots_[index];
    slot.name = normal;
    slot.lastUse = Now();
    slot.lru = lru_.insert(lru_.end(), index);
    names_.emplace(std::move(normal), index);
    return index;
}

std::optional<in_addr> FakeAddressPool::AddressV4(std::string_view name) {
    auto index = SlotFor(name);
    if (!index) return std::nullopt;
    in_addr address{};
    address.s_addr = htonl(kV4Base + 1 + *index);
    return address;
}

std::optional<in6_addr> FakeAddressPool::AddressV6(std::string_view name) {
    auto index = SlotFor(name);
    if (!index) return std::nullopt;
    in6_addr address{};
    // The prefix fills bytes 0 to 7, bytes 8 to 11 stay zero, and the last four hold index + 1
    // big-endian, so index 0 ends in ::1.
    std::memcpy(address.s6_addr, prefix_.data(), prefix_.size());
    const uint32_t value = *index + 1;
    address.s6_addr[12] = static_cast<uint8_t>(value >> 24);
    address.s6_addr[13] = static_cast<uint8_t>(value >> 16);
    address.s6_addr[14] = static_cast<uint8_t>(value >> 8);
    address.s6_addr[15] = static_cast<uint8_t>(value);
    return address;
}

bool FakeAddressPool::IsFake(const in_addr& address) const {
    return (ntohl(address.s_addr) & kV4Mask) == kV4Base;
}

bool FakeAddressPool::IsFake(const in6_addr& address) const {
    // Only the prefix is compared, so any interface id counts as fake.
    return std::memcmp(address.s6_addr, prefix_.data(), prefix_.size()) == 0;
}

std::optional<uint32_t> FakeAddressPool::IndexOf(const in_addr& address) const {
    if (!IsFake(address)) return std::nullopt;
    // Offset 0 maps to no index. The top offset 131071 yields 131070, which NameAt and HoldAt
    // reject because slots_ never grows that large.
    const uint32_t offset = ntohl(address.s_addr) - kV4Base;
    if (offset == 0) return std::nullopt;
    return offset - 1;
}

std::optional<uint32_t> FakeAddressPool::IndexOf(const in6_addr& address) const {
    if (!IsFake(address)) return std::nullopt;
    // Only the addresses handed out: the interface id's upper half is zero.
    for (int i = 8; i < 12; ++i) {
        if (address.s6_addr[i] != 0) return std::nullopt;
    }
    const uint32_t value = (uint32_t{address.s6_addr[12]} << 24) |
                           (uint32_t{address.s6_addr[13]} << 16) |
                           (uint32_t{address.s6_addr[14]} << 8) | uint32_t{address.s6_addr[15]};
    // Zero in the last word maps to no slot, the reverse of the +1 in AddressV6.
    if (value == 0) return std::nullopt;
    return value - 1;
}

std::optional<std::string> FakeAddressPool::NameAt(std::optional<uint32_t> index) {
    if (!index) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (*index >= slots_.size() || slots_[*index].name.empty()) return std::nullopt;
    Touch(*index);
    return slots_[*index].name;
}

bool FakeAddressPool::HoldAt(std::optional<uint32_t> index) {
    if (!index) return false;
    std::lock_guard lock(mutex_);
    if (*index >= slots_.size() || slots_[*index].name.empty()) return false;
    // Holds stack: two Hold calls need two Release calls before SlotFor may reuse the slot.
    ++slots_[*index].holds;
    Touch(*index);
    return true;
}

void FakeAddressPool::ReleaseAt(std::optional<uint32_t> index) {
    if (!index) return;
    std::lock_guard lock(mutex_);
    // A Release on an unheld slot is ignored, so holds never wraps below zero.
    if (*index >= slots_.size() || slots_[*index].holds == 0) return;
    --slots_[*index].holds;
    // The connection used the address until now: its TTL counts from here.
    Touch(*index);
}

// The address becomes an index outside the lock; NameAt then checks that index against slots_
// under the lock.
std::optional<std::string> FakeAddressPool::NameOf(const in_addr& address) {
    return NameAt(IndexOf(address));
}
std::optional<std::string> FakeAddressPool::NameOf(const in6_addr& address) {
    return NameAt(IndexOf(address));
}
bool FakeAddressPool::Hold(const in_addr& address) { return HoldAt(IndexOf(address)); }
bool FakeAddressPool::Hold(const in6_addr& address) { return HoldAt(IndexOf(address)); }
void FakeAddressPool::Release(const in_addr& address) { ReleaseAt(IndexOf(address)); }
void FakeAddressPool::Release(const in6_addr& address) { ReleaseAt(IndexOf(address)); }

size_t FakeAddressPool::Size() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

}  // namespace varnelo::interceptor
