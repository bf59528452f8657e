// The engine's own answers to the DNS queries of captured programs, parsed and written with
// ldns. In "remote" mode A and AAAA questions are answered from the fake-address pool (the proxy
// resolves the name when a connection is made), HTTPS and SVCB questions get an empty answer so
// that browsers fall back to A/AAAA, and every other question is forwarded through the proxy;
// in resolver mode every query is forwarded unchanged. A query that cannot be answered gets
// SERVFAIL, never a direct lookup. Malformed or hostile packets get FORMERR or are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interceptor/common/failure_reason.h"
#include "interceptor/names/dns_setting.h"
#include "interceptor/names/fake_address_pool.h"

namespace varnelo::interceptor {

// Carries a DNS query to a real resolver and brings its answer back (the engine's one sends it
// over TCP through the proxy). nullopt + *why when it could not; may block, within its bounds.
class DnsForwarder {
  public:
    virtual ~DnsForwarder() = default;
    virtual std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query,
                                                        FailureReason* why) = 0;
};

enum class DnsTransport { kUdp, kTcp };

class DnsAnswerer {
  public:
    // `log` (optional) gets a kNameNotResolved entry for every query answered with SERVFAIL.
    DnsAnswerer(FakeAddressPool& pool, DnsForwarder& forwarder, FailureLog* log = nullptr);

    // The answer to one query message (for TCP: without its length prefix), or nullopt when the
    // packet is to be dropped (too short to carry a header, or not a query). A UDP answer larger
    // than the client can take (512 bytes, or its EDNS size) is replaced by a truncated one (TC)
    // so that the client asks again over TCP. `mode` kOff is treated like kRemote: the caller
    // decides whether names are captured at all. Thread-safe. Blocks while a query is forwarded
    // (within the forwarder's bounds): call it off any event loop (the DNS endpoint calls it on
    // its forwarding workers).
    std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> query,
                                               DnsTransport transport, DnsSetting::Mode mode);

    // The same without forwarding, for the caller's fast path: never blocks. *needsForwarding
    // tells a query that only Answer can answer (the result is then nullopt).
    std::optional<std::vector<uint8_t>> AnswerLocally(std::span<const uint8_t> query,
                                                      DnsTransport transport, DnsSetting::Mode mode,
                                                      bool* needsForwarding);

  private:
    std::optional<std::vector<uint8_t>> Respond(std::span<const uint8_t> query,
                                                DnsTransport transport, DnsSetting::Mode mode,
                                                bool* needsForwarding);

    FakeAddressPool& pool_;
    DnsForwarder& forwarder_;
    FailureLog* log_;
};

}  // namespace varnelo::interceptor
