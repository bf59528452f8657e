// The mount table as /proc/PID/mountinfo gives it, read once here for every part of the engine
// that looks for a file system (the cgroup2 and BPF file systems, the file systems whose program
// starts are watched).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::interceptor {

struct MountEntry {
    std::string device;      // "major:minor"
    std::string mountPoint;  // unescaped
    std::string type;        // the file system type ("cgroup2", "bpf", "ext4"...)
};

// A mountinfo field with its octal escapes decoded: the kernel writes a blank, tab, newline and
// backslash as \ooo (\040, \011, \012, \134). A backslash that does not start three octal digits
// (at most \377) stays as it is.
std::string UnescapeMountField(std::string_view field);

// Every well-formed line of a mountinfo text ("id parent major:minor root mountpoint options
// [optional fields...] - type source superoptions"), in order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The calling process's mount table; nullopt when /proc/self/mountinfo cannot be read.
std::optional<std::vector<MountEntry>> ReadMountInfo();

}  // namespace varnelo::interceptor
