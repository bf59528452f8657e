/*
 * Names each engine's leftovers after its pid, start time and sequence number, parses such names
 * back, and tells whether their owner is still the same live process.
 */
#include "interceptor/capture/engine_id.h"

#include <charconv>

#include "interceptor/capture/capture_io.h"

namespace varnelo::interceptor {

namespace {

// Parses "<number><sep>" or the final "<number>" from `text`, advancing it.
template <typename T>
bool TakeNumber(std::string_view& text, char separator, bool last, T* value) {
    size_t end = last ? text.size() : text.find(separator);
    // A missing separator or an empty field fails, and the next check requires the whole field to
    // be digits, so "12x" is rejected.
    if (end == std::string_view::npos || end == 0) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, *value);
    if (ec != std::errc() || ptr != text.data() + end) return false;
    text.remove_prefix(last ? end : end + 1);
    return true;
}

}  // namespace

std::string EngineName(const EngineId& id, char separator) {
    std::string s = "varnelo";
    s += separator;
    s += std::to_string(id.pid);
    s += separator;
    s += std::to_string(id.start);
    s += separator;
    s += std::to_string(id.sequence);
    return s;
}

std::optional<EngineId> ParseEngineName(std::string_view name, char separator) {
    std::string prefix = std::string("varnelo") + separator;
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    EngineId id;
    if (!TakeNumber(name, separator, false, &id.pid) ||
        !TakeNumber(name, separator, false, &id.start) ||
        !TakeNumber(name, separator, true, &id.sequence) || id.pid <= 0) {
        return std::nullopt;
    }
    return id;
}

bool OwnerAlive(const EngineId& id) {
    auto start = ProcessStartTime(id.pid);
    // A reused pid has a different start time, so it does not count as the owner.
    return start && *start == id.start;
}

}  // namespace varnelo::interceptor
