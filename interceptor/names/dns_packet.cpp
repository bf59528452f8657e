#include "interceptor/names/dns_packet.h"

// After the C++ headers: ldns defines bool and false as macros where it finds no stdbool.h.
#include <ldns/ldns.h>

namespace varnelo::interceptor {

void DnsPacketFree::operator()(ldns_struct_pkt* packet) const { ldns_pkt_free(packet); }

DnsPacket ParseDnsPacket(std::span<const uint8_t> wire) {
    ldns_pkt* packet = nullptr;
    if (ldns_wire2pkt(&packet, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        if (packet) ldns_pkt_free(packet);
        return nullptr;
    }
    return DnsPacket(packet);
}

}  // namespace varnelo::interceptor
