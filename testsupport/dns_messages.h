// DNS messages for tests and benchmarks, made with ldns: a query, and the answer a resolver
// stand-in gives to any query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnelo::testsupport {

// A recursion-desired query of `type` (an ldns_rr_type, e.g. LDNS_RR_TYPE_A) for `name`, class
// IN, with message id `id`; empty when ldns refuses the name.
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name, int type);

// `query` turned into its response with one answer record, "<question's name> <record>" in zone
// file form (record e.g. `60 IN TXT "stand-in"`); recursionAvailable sets RA. Nothing when the
// query does not parse.
std::optional<std::vector<uint8_t>> DnsAnswer(std::span<const uint8_t> query,
                                              const std::string& record,
                                              bool recursionAvailable = false);

}  // namespace varnelo::testsupport
