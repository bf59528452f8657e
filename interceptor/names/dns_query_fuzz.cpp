// Fuzzes the engine's DNS endpoint as a captured program reaches it: any packet over UDP, or any
// TCP stream cut into messages by DnsTcpFrames, answered by DnsAnswerer in "remote" mode (and
// with names off, which answers alike) and in resolver mode, with whatever the resolver behind the
// proxy answers to a forwarded query. Checked for every answer:
// - it is a DNS response that ldns reads, with the query's id;
// - over UDP it fits what the client takes (512 bytes, or its EDNS size);
// - the fast path (AnswerLocally) never forwards, and what it answers Answer answers alike;
// - an A or AAAA answer of the engine's own is a fake address that stands for the asked name.
//
// Input: the query (or TCP stream) first; the last bytes choose the mode, the transport, how the
// resolver answers and how the stream is cut.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_packet.h"
#include "interceptor/names/dns_tcp_framing.h"
#include "interceptor/names/fake_address_pool.h"

// After the C++ headers: ldns defines bool and false as macros where it finds no stdbool.h.
#include <ldns/ldns.h>

namespace varnelo::interceptor {
namespace {

using Packet = DnsPacket;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "dns_query_fuzz: %s\n", what);
    std::abort();
}

// How the resolver behind the proxy answers a forwarded query.
enum class ResolverAnswer : uint8_t { kFails, kEcho, kWrongId, kCut, kCount };

class FuzzedResolver : public DnsForwarder {
  public:
    explicit FuzzedResolver(ResolverAnswer how) : how_(how) {}

    std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query,
                                                FailureReason* why) override {
        ++calls;
        if (how_ == ResolverAnswer::kFails || query.size() < LDNS_HEADER_SIZE) {
            *why = FailureReason::kProxyBadReply;
            return std::nullopt;
        }
        // The query echoed as a response: its question is the one asked, its size the query's
        // (a UDP query past the client's limit gets an answer that must be truncated).
        std::vector<uint8_t> answer(query.begin(), query.end());
        LDNS_QR_SET(answer.data());
        if (how_ == ResolverAnswer::kWrongId) answer[1] ^= 1;
        if (how_ == ResolverAnswer::kCut) answer.resize(answer.size() / 2);
        return answer;
    }

    int calls = 0;

  private:
    ResolverAnswer how_;
};

size_t UdpLimit(std::span<const uint8_t> query) {
    Packet packet = ParseDnsPacket(query);
    if (!packet || !ldns_pkt_edns(packet.get())) return 512;
    return std::max<size_t>(512, ldns_pkt_edns_udp_size(packet.get()));
}

std::string FoldedName(const ldns_rdf* name) {
    char* text = ldns_rdf2str(name);
    if (!text) Finding("an answer's owner name cannot be written");
    std::string folded(text);
    std::free(text);
    if (!folded.empty() && folded.back() == '.') folded.pop_back();
    for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return folded;
}

// An address record of the engine's own must name the fake address of the asked name.
void CheckFakeAddress(FakeAddressPool& pool, const ldns_rr* record) {
    const ldns_rdf* data = ldns_rr_rdf(record, 0);
    if (!data) Finding("an address record without its address");
    std::optional<std::string> name;
    if (ldns_rr_get_type(record) == LDNS_RR_TYPE_A && ldns_rdf_size(data) == sizeof(in_addr)) {
        in_addr address;
        std::memcpy(&address, ldns_rdf_data(data), sizeof address);
        name = pool.NameOf(address);
    } else if (ldns_rr_get_type(record) == LDNS_RR_TYPE_AAAA &&
               ldns_rdf_size(data) == sizeof(in6_addr)) {
        in6_addr address;
        std::memcpy(&address, ldns_rdf_data(data), sizeof address);
        name = pool.NameOf(address);
    } else {
        Finding("an address record of the wrong size");
    }
    if (!name) Finding("the engine answered an address that is not one of its fake ones");
    std::string folded = *name;
    for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!folded.empty() && folded.back() == '.') folded.pop_back();
    if (folded != FoldedName(ldns_rr_owner(record)))
        Finding("a fake address stands for another name than the one asked");
}

void CheckAnswer(std::span<const uint8_t> query, const std::vector<uint8_t>& answer,
                 DnsTransport transport, bool forwarded, FakeAddressPool& pool) {
    Packet packet = ParseDnsPacket(answer);
    if (!packet) Finding("an answer that ldns cannot read");
    if (!ldns_pkt_qr(packet.get())) Finding("an answer that is not a response");
    if (ldns_pkt_id(packet.get()) != LDNS_ID_WIRE(query.data()))
        Finding("an answer with another id than the query's");
    if (transport == DnsTransport::kUdp && answer.size() > UdpLimit(query))
        Finding("a UDP answer larger than the client takes");
    if (forwarded) return;
    const ldns_rr_list* records = ldns_pkt_answer(packet.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr* record = ldns_rr_list_rr(records, i);
        const ldns_rr_type type = ldns_rr_get_type(record);
        if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) CheckFakeAddress(pool, record);
    }
}

// The pool's time: it moves only between inputs, so that both calls of AnswerOne see one pool.
std::chrono::steady_clock::time_point now{};

FakeAddressPool& Pool() {
    // Few slots, so that a run also meets a full pool and reused slots.
    static FakeAddressPool pool(
        FakeAddressPoolOptions{.capacity = 64, .clock = [] { return now; }});
    return pool;
}

void AnswerOne(std::span<const uint8_t> query, DnsTransport transport, DnsSetting::Mode mode,
               ResolverAnswer how) {
    FakeAddressPool& pool = Pool();
    FuzzedResolver resolver(how);
    FailureLog log;
    DnsAnswerer answerer(pool, resolver, &log);

    bool needsForwarding = true;
    auto local = answerer.AnswerLocally(query, transport, mode, &needsForwarding);
    if (resolver.calls != 0) Finding("the fast path forwarded a query");
    if (needsForwarding && local) Finding("the fast path answered a query it wants forwarded");
    auto full = answerer.Answer(query, transport, mode);
    const bool same = local.has_value() == full.has_value() && (!local || *local == *full);
    if (!needsForwarding && !same)
        Finding("the fast path and the full answer differ for a query answered locally");
    if (!needsForwarding && resolver.calls != 0) Finding("a query answered locally was forwarded");
    if (!full) return;
    CheckAnswer(query, *full, transport, resolver.calls != 0, pool);
    if (transport == DnsTransport::kTcp) {
        std::vector<uint8_t> frame;
        if (!AppendDnsTcpFrame(*full, &frame)) Finding("a TCP answer that cannot be framed");
    }
}

}  // namespace
}  // namespace varnelo::interceptor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnelo::interceptor;
    FuzzedDataProvider input(data, size);
    constexpr DnsSetting::Mode kModes[] = {DnsSetting::Mode::kRemote, DnsSetting::Mode::kResolver,
                                           DnsSetting::Mode::kOff};
    const DnsSetting::Mode mode = input.PickValueInArray(kModes);
    const bool tcp = input.ConsumeBool();
    const auto how = static_cast<ResolverAnswer>(
        input.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(ResolverAnswer::kCount) - 1));
    uint32_t cuts = input.ConsumeIntegral<uint32_t>();
    now += std::chrono::seconds(input.ConsumeIntegralInRange(0, 8));
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

    if (!tcp) {
        AnswerOne(bytes, DnsTransport::kUdp, mode, how);
        return 0;
    }
    // The stream arrives in pieces of any size, as TCP segments do.
    DnsTcpFrames frames;
    std::span<const uint8_t> rest(bytes);
    while (!rest.empty() && !frames.Broken()) {
        cuts = cuts * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(rest.size(), 1 + (cuts >> 16) % 600);
        frames.Feed(rest.first(piece));
        rest = rest.subspan(piece);
        while (auto message = frames.Next()) {
            if (message->empty()) Finding("DnsTcpFrames gave an empty message");
            AnswerOne(*message, DnsTransport::kTcp, mode, how);
        }
    }
    return 0;
}
