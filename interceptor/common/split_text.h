// Texts of the system (paths, /proc tables) cut at a separator.
#pragma once

#include <string_view>
#include <vector>

namespace varnelo::interceptor {

// The non-empty pieces of `text` between `separator`s, in order: "/a//b/" at '/' gives a and b.
inline std::vector<std::string_view> SplitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

}  // namespace varnelo::interceptor
