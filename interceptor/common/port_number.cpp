/*
 * Reads a port number from decimal digits, refusing zero and values above 65535.
 */
#include "interceptor/common/port_number.h"

namespace varnelo::interceptor {

std::optional<uint16_t> ParsePortNumber(std::string_view text) {
    // At most five digits keep value under 100000, so it cannot overflow.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace varnelo::interceptor
