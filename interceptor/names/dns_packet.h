// A DNS message parsed by ldns, owned: what the engine's answerer and its checks read messages
// into. The header names ldns's type without including ldns (whose macros need care with C++).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct ldns_struct_pkt;

namespace varnelo::interceptor {

struct DnsPacketFree {
    void operator()(ldns_struct_pkt* packet) const;
};
using DnsPacket = std::unique_ptr<ldns_struct_pkt, DnsPacketFree>;

// The message in `wire`, or null when ldns cannot read it.
DnsPacket ParseDnsPacket(std::span<const uint8_t> wire);

}  // namespace varnelo::interceptor
