/*
 * Parses mountinfo text line by line into device, unescaped mount point and file system type, and
 * reads the calling process's table from /proc/self/mountinfo whole before parsing it.
 */
#include "interceptor/common/mount_info.h"

#include <fstream>
#include <sstream>

#include "interceptor/common/split_text.h"

namespace varnelo::interceptor {

std::string UnescapeMountField(std::string_view field) {
    auto octal = [](char c, char highest) { return c >= '0' && c <= highest; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit may be at most '3', so the value fits one byte, and i + 3 < size
        // requires all three digits; "\040" gives 4 * 8 = 32.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') &&
            octal(field[i + 2], '7') && octal(field[i + 3], '7')) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Skips the digits just used, so decoded output is never scanned again: "\134040"
            // becomes "\040", not a blank.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    for (std::string_view line : SplitNonEmpty(text, '\n')) {
        auto fields = SplitNonEmpty(line, ' ');
        // The optional fields end at a lone "-"; the file system type follows it.
        for (size_t i = 6; i + 1 < fields.size(); ++i) {
            // The search starts at field 6 because fields 0 to 5 are fixed, and the break takes
            // only the first "-"; in "... rw - tmpfs - rw" the later "-" is the source.
            if (fields[i] != "-") continue;
            mounts.push_back({std::string(fields[2]), UnescapeMountField(fields[4]),
                              UnescapeMountField(fields[i + 1])});
            break;
        }
    }
    return mounts;
}

std::optional<std::vector<MountEntry>> ReadMountInfo() {
    std::ifstream file("/proc/self/mountinfo");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    // bad() catches a read error after the whole file was copied into the string.
    if (file.bad()) return std::nullopt;
    return ParseMountInfo(text.str());
}

}  // namespace varnelo::interceptor
