// JSON text as the engine writes it for the program (status, probe results).
#pragma once

#include <string>
#include <string_view>

namespace varnelo::interceptor {

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD, so the
// result is always valid JSON and valid UTF-8.
std::string JsonString(std::string_view text);

}  // namespace varnelo::interceptor
