/*
 * Builds DNS wire messages with ldns. DnsQuery makes a query packet, and DnsAnswer turns a parsed
 * query into its response. Both hand the packet to WireOf, which serializes it and frees it.
 */
#include "testsupport/dns_messages.h"

#include <cstdlib>

// Last: ldns's headers define names that C++ headers included after them trip over.
#include <ldns/ldns.h>

namespace varnelo::testsupport {
namespace {

// The packet's wire form; the packet is freed.
std::vector<uint8_t> WireOf(ldns_pkt* packet) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, packet, &size);
    ldns_pkt_free(packet);
    // The bytes ldns allocated are copied into the vector, and the buffer is then released with
    // std::free.
    std::vector<uint8_t> bytes(wire, wire + size);
    std::free(wire);
    return bytes;
}

}  // namespace

std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, int type) {
    ldns_pkt* packet = nullptr;
    if (ldns_pkt_query_new_frm_str(&packet, name.c_str(), static_cast<ldns_rr_type>(type),
                                   LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) {
        return {};
    }
    // The id is set after creation, replacing whatever id ldns gave the query.
    ldns_pkt_set_id(packet, id);
    return WireOf(packet);
}

std::optional<std::vector<uint8_t>> DnsAnswer(std::span<const uint8_t> query,
                                              const std::string& record, bool recursionAvailable) {
    ldns_pkt* packet = nullptr;
    if (ldns_wire2pkt(&packet, query.data(), query.size()) != LDNS_STATUS_OK) return std::nullopt;
    ldns_pkt_set_qr(packet, true);
    if (recursionAvailable) ldns_pkt_set_ra(packet, true);
    char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(packet), 0)));
    std::string text = std::string(owner) + " " + record;
    std::free(owner);
    ldns_rr* answer = nullptr;
    // A record that does not parse leaves the answer section empty, but the response is still
    // returned.
    if (ldns_rr_new_frm_str(&answer, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
        ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, answer);
    }
    return WireOf(packet);
}

}  // namespace varnelo::testsupport
