/*
 * Reads a process's executable name from its /proc exe link, keeping only the last path component
 * and dropping the kernel's deleted marker. Names are compared or folded by mapping A-Z to a-z and
 * leaving every other unit as it is.
 */
#include "base/executable_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnelo {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

template <typename Unit>
Unit FoldAscii(Unit unit) {
    // Only A to Z change. Where char is signed, a UTF-8 byte above 0x7f is negative and passes
    // through unchanged.
    return unit >= Unit('A') && unit <= Unit('Z') ? static_cast<Unit>(unit - 'A' + 'a') : unit;
}

template <typename Unit>
bool SameIgnoringAsciiCase(std::basic_string_view<Unit> a, std::basic_string_view<Unit> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string ExecutableName(pid_t pid, int procFd, int* error) {
    const std::string link =
        procFd >= 0 ? std::to_string(pid) + "/exe" : "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    // With a /proc descriptor the relative link is resolved through it. Otherwise the absolute
    // path is used, and AT_FDCWD has no effect.
    ssize_t n = ::readlinkat(procFd >= 0 ? procFd : AT_FDCWD, link.c_str(), buffer, sizeof buffer);
    int failure = n < 0 ? errno : 0;
    // readlink fills the buffer without a terminator and truncates silently, so a result that
    // fills all 4096 bytes is treated as cut short.
    if (n >= static_cast<ssize_t>(sizeof buffer)) failure = ENAMETOOLONG;  // cut short
    if (error) *error = failure;
    if (failure != 0 || n == 0) return std::string();
    std::string_view target(buffer, static_cast<std::size_t>(n));
    // For /usr/bin/curl the name is curl.
    std::string_view name = target.substr(target.rfind('/') + 1);  // npos + 1 is 0: no folder
    // Taken off the name rather than the whole path, so that a file named just " (deleted)" keeps
    // it.
    if (name.size() > kDeletedSuffix.size() && name.ends_with(kDeletedSuffix)) {
        name.remove_suffix(kDeletedSuffix.size());
    }
    return std::string(name);
}

bool SameExecutableName(std::string_view a, std::string_view b) {
    return SameIgnoringAsciiCase(a, b);
}

bool SameExecutableName(std::u16string_view a, std::u16string_view b) {
    return SameIgnoringAsciiCase(a, b);
}

std::string FoldExecutableName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = FoldAscii(c);
    return folded;
}

}  // namespace varnelo
