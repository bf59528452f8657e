#include "interceptor/common/json_text.h"

#include <cstdio>

namespace varnelo::interceptor {
namespace {

// The length of the UTF-8 sequence at the start of `text`, 0 when it is not a valid one.
size_t Utf8Sequence(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xe  ? 3
                    : (lead >> 3) == 0x1e ? 4
                                          : 0;
    if (length == 0 || length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (length == 2 && lead < 0xc2) return 0;
    if (length == 3 && ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0)))
        return 0;
    if (length == 4 &&
        ((lead == 0xf0 && byte(1) < 0x90) || lead > 0xf4 || (lead == 0xf4 && byte(1) >= 0x90)))
        return 0;
    return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        size_t length = Utf8Sequence(text);
        if (length == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD for a byte that starts no valid sequence
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

}  // namespace varnelo::interceptor
