/*
 * Answers DNS queries given as wire bytes. A query that is too short, is itself an answer, can't
 * be parsed, isn't a QUERY or doesn't have exactly one question is dropped or refused here. In any
 * mode but kResolver, an IN-class A or AAAA question about a plain host name is answered locally
 * with an address from the fake address pool, and HTTPS and SVCB questions get an empty NOERROR.
 * Anything else goes to the DnsForwarder, or, through AnswerLocally, is only flagged as needing
 * forwarding. Forwarded replies are checked against the query and cut down for UDP when too large,
 * and each failure becomes a logged SERVFAIL.
 */
#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_packet.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace varnelo::interceptor {
namespace {

// Record type codes with no named ldns constant used here; questions of these types for plain
// names get an empty NOERROR and are never forwarded.
constexpr uint16_t kTypeSvcb = 64;
constexpr uint16_t kTypeHttps = 65;
// The UDP limit without EDNS, and the floor for any size a client advertises.
constexpr size_t kClassicUdpSize = 512;
constexpr uint16_t kOurUdpSize = 1232;  // what the engine advertises in its own EDNS answers

using Packet = DnsPacket;

// Serializes with ldns and frees its buffer on both the success and the failure path; nullopt
// means the packet could not be written.
std::optional<std::vector<uint8_t>> Write(const ldns_pkt* packet) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK || !wire) {
        std::free(wire);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(wire, wire + size);
    std::free(wire);
    return bytes;
}

// An answer to `query` with its header and question, no records yet.
Packet StartReply(const ldns_pkt* query, ldns_pkt_rcode rcode, bool withQuestion = true) {
    // Copies id, opcode, RD and CD from the query and sets QR and RA; an empty Packet comes back
    // if allocation or cloning the question fails.
    Packet reply(ldns_pkt_new());
    if (!reply) return nullptr;
    ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query));
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(query));
    ldns_pkt_set_ra(reply.get(), true);
    ldns_pkt_set_rcode(reply.get(), static_cast<uint8_t>(rcode));
    if (withQuestion) {
        ldns_rr_list* question = ldns_rr_list_clone(ldns_pkt_question(query));
        if (!question) return nullptr;
        // The fresh packet already holds an empty question list; it is freed before the clone
        // replaces it, so nothing leaks.
        ldns_rr_list_deep_free(ldns_pkt_question(reply.get()));
        ldns_pkt_set_question(reply.get(), question);
        ldns_pkt_set_qdcount(reply.get(), static_cast<uint16_t>(ldns_rr_list_rr_count(question)));
    }
    // EDNS appears in the reply only when the query carried it.
    if (ldns_pkt_edns(query)) ldns_pkt_set_edns_udp_size(reply.get(), kOurUdpSize);
    return reply;
}

std::optional<std::vector<uint8_t>> Reply(const ldns_pkt* query, ldns_pkt_rcode rcode,
                                          bool withQuestion = true) {
    Packet reply = StartReply(query, rcode, withQuestion);
    if (!reply) return std::nullopt;
    return Write(reply.get());
}

// The largest UDP answer the client takes.
size_t UdpLimit(const ldns_pkt* query) {
    // Example: no EDNS gives 512; EDNS advertising 4096 gives 4096; EDNS advertising 300 is raised
    // to 512.
    if (!ldns_pkt_edns(query)) return kClassicUdpSize;
    return std::max<size_t>(kClassicUdpSize, ldns_pkt_edns_udp_size(query));
}

// The question's name as text without the final dot, when it is a plain host name (letters,
// digits, '-', '_' and dots) that a proxy can resolve; nullopt otherwise.
std::optional<std::string> HostName(const ldns_rr* question) {
    // A root query "." ends up empty after the dot is dropped and is rejected below; any character
    // outside the set, such as a space or backslash, also gives nullopt.
    char* text = ldns_rdf2str(ldns_rr_owner(question));
    if (!text) return std::nullopt;
    std::string name(text);
    std::free(text);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain) return std::nullopt;
    }
    return name;
}

}  // namespace

DnsAnswerer::DnsAnswerer(FakeAddressPool& pool, DnsForwarder& forwarder, FailureLog* log)
    : pool_(pool), forwarder_(forwarder), log_(log) {}

std::optional<std::vector<uint8_t>> DnsAnswerer::Answer(std::span<const uint8_t> query,
                                                        DnsTransport transport,
                                                        DnsSetting::Mode mode) {
    return Respond(query, transport, mode, nullptr);
}

std::optional<std::vector<uint8_t>> DnsAnswerer::AnswerLocally(std::span<const uint8_t> query,
                                                               DnsTransport transport,
                                                               DnsSetting::Mode mode,
                                                               bool* needsForwarding) {
    *needsForwarding = false;
    // The flag is cleared first, so a query answered or refused locally always reads false.
    return Respond(query, transport, mode, needsForwarding);
}

// `needsForwarding` null: forward when needed; else stop there and say so.
std::optional<std::vector<uint8_t>> DnsAnswerer::Respond(std::span<const uint8_t> query,
                                                         DnsTransport transport,
                                                         DnsSetting::Mode mode,
                                                         bool* needsForwarding) {
    // Too short to hold a header: there is no id to answer with, so nothing is sent.
    if (query.size() < LDNS_HEADER_SIZE) return std::nullopt;
    if (LDNS_QR_WIRE(query.data())) return std::nullopt;  // an answer sent to us: no reply to it

    Packet packet = ParseDnsPacket(query);
    if (!packet) {
        // Not a message ldns can read: FORMERR with the id, nothing else of it is trusted.
        Packet reply(ldns_pkt_new());
        if (!reply) return std::nullopt;
        // The parse failed, so the id and opcode are read straight from the raw header bytes.
        ldns_pkt_set_id(reply.get(), LDNS_ID_WIRE(query.data()));
        ldns_pkt_set_qr(reply.get(), true);
        ldns_pkt_set_opcode(reply.get(),
                            static_cast<ldns_pkt_opcode>(LDNS_OPCODE_WIRE(query.data())));
        ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_FORMERR);
        return Write(reply.get());
    }
    const ldns_pkt* q = packet.get();
    if (ldns_pkt_get_opcode(q) != LDNS_PACKET_QUERY) return Reply(q, LDNS_RCODE_NOTIMPL, false);
    // Both the header count and the parsed list must say one question.
    if (ldns_pkt_qdcount(q) != 1 || ldns_rr_list_rr_count(ldns_pkt_question(q)) != 1) {
        return Reply(q, LDNS_RCODE_FORMERR, false);
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    const ldns_rr_type type = ldns_rr_get_type(question);
    const auto name = HostName(question);

    // Every failure is logged under kNameNotResolved, with the specific reason in the text and "?"
    // when the name is not plain.
    auto serverFailure = [&](FailureReason why) {
        if (log_)
            log_->Record(FailureReason::kNameNotResolved,
                         (name ? *name : "?") + ": " + std::string(FailureText(why)));
        return Reply(q, LDNS_RCODE_SERVFAIL);
    };

    // kResolver mode skips fake addresses altogether, so every question falls through to
    // forwarding.
    if (mode != DnsSetting::Mode::kResolver && ldns_rr_get_class(question) == LDNS_RR_CLASS_IN &&
        name) {
        if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) {
            Packet reply = StartReply(q, LDNS_RCODE_NOERROR);
            if (!reply) return std::nullopt;
            ldns_rdf* address = nullptr;
            if (type == LDNS_RR_TYPE_A) {
                // The pool hands out an address for the name; when none is left, the client gets
                // SERVFAIL instead of a wrong answer.
                auto fake = pool_.AddressV4(*name);
                if (!fake) return serverFailure(FailureReason::kFakeAddressesExhausted);
                address = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, sizeof *fake, &*fake);
            } else {
                auto fake = pool_.AddressV6(*name);
                if (!fake) return serverFailure(FailureReason::kFakeAddressesExhausted);
                address = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, sizeof *fake, &*fake);
            }
            ldns_rr* record = ldns_rr_new();
            ldns_rdf* owner = ldns_rdf_clone(ldns_rr_owner(question));
            // Until the record is built, each piece is owned here and must be freed on any
            // allocation failure.
            if (!address || !record || !owner) {
                if (address) ldns_rdf_deep_free(address);
                if (record) ldns_rr_free(record);
                if (owner) ldns_rdf_deep_free(owner);
                return std::nullopt;
            }
            ldns_rr_set_type(record, type);
            ldns_rr_set_owner(record, owner);
            ldns_rr_set_class(record, LDNS_RR_CLASS_IN);
            ldns_rr_set_ttl(record, static_cast<uint32_t>(pool_.Ttl().count()));
            if (!ldns_rr_push_rdf(record, address)) {
                ldns_rdf_deep_free(address);
                ldns_rr_free(record);
                return std::nullopt;
            }
            // On failure the reply does not own the record, so the record is freed here.
            if (!ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, record)) {
                ldns_rr_free(record);
                return std::nullopt;
            }
            return Write(reply.get());
        }
        if (type == kTypeHttps || type == kTypeSvcb) return Reply(q, LDNS_RCODE_NOERROR);
    }

    // AnswerLocally stops here, leaving the caller to forward.
    if (needsForwarding) {
        *needsForwarding = true;
        return std::nullopt;
    }
    // The forwarder may overwrite this default with a more specific reason.
    FailureReason why = FailureReason::kNameNotResolved;
    auto forwarded = forwarder_.Forward(query, &why);
    if (!forwarded) return serverFailure(why);
    // Only an answer to this very question is passed on.
    Packet answer = ParseDnsPacket(*forwarded);
    // The reply must be an answer with the query's id and an identical question section; anything
    // else counts as a bad proxy reply.
    if (!answer || !ldns_pkt_qr(answer.get()) || ldns_pkt_id(answer.get()) != ldns_pkt_id(q) ||
        ldns_rr_list_compare(ldns_pkt_question(answer.get()), ldns_pkt_question(q)) != 0) {
        return serverFailure(FailureReason::kProxyBadReply);
    }
    // Example: a 700-byte forwarded answer to a UDP query without EDNS exceeds 512, so the client
    // gets the question with the TC flag, the upstream rcode and AA, and no records.
    if (transport == DnsTransport::kUdp && forwarded->size() > UdpLimit(q)) {
        Packet truncated =
            StartReply(q, static_cast<ldns_pkt_rcode>(ldns_pkt_get_rcode(answer.get())));
        if (!truncated) return std::nullopt;
        ldns_pkt_set_tc(truncated.get(), true);
        ldns_pkt_set_aa(truncated.get(), ldns_pkt_aa(answer.get()));
        return Write(truncated.get());
    }
    // Within the limit, the forwarded bytes are returned unchanged.
    return forwarded;
}

}  // namespace varnelo::interceptor
