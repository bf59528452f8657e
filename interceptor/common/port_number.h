// A port number as the addresses this library is given write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnelo::interceptor {

// One to five decimal digits with a value of 1 to 65535; leading zeros are allowed ("08080").
// nullopt for anything else: empty, signs, spaces, other characters, 0, above 65535.
std::optional<uint16_t> ParsePortNumber(std::string_view text);

}  // namespace varnelo::interceptor
