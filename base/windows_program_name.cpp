#include "base/windows_program_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/executable_name.h"
#include "base/unique_fd.h"

namespace varnelo {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool EndsWithExe(std::string_view name) {
    return name.size() > 4 && SameExecutableName(name.substr(name.size() - 4), ".exe");
}

// A /proc file, whole (up to `limit` bytes); empty on failure.
std::string ReadProcFile(int procFd, const std::string& relative, std::size_t limit) {
    const std::string path = procFd >= 0 ? relative : "/proc/" + relative;
    const UniqueFd fd(
        ::openat(procFd >= 0 ? procFd : AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::string();
    std::string text;
    char buffer[16384];
    while (text.size() < limit) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

bool IsWineLoaderName(std::string_view fileName) {
    if (fileName.ends_with(".static")) fileName.remove_suffix(7);
    return fileName == "wine" || fileName == "wine64" || fileName == "wine-preloader" ||
           fileName == "wine64-preloader";
}

std::string_view LastPathComponent(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool CommandNameFits(std::string_view commandName, std::string_view name) {
    if (commandName.empty()) return false;
    if (commandName.size() < kCommandNameBytes) return SameExecutableName(commandName, name);
    return name.size() >= kCommandNameBytes &&
           SameExecutableName(commandName.substr(0, kCommandNameBytes),
                              name.substr(0, kCommandNameBytes));
}

std::string WindowsProgramName(std::string_view commandName, std::string_view argv0,
                               const std::vector<std::string>& mappedFiles) {
    for (const std::string& file : mappedFiles) {
        std::string_view name = LastPathComponent(file);
        if (EndsWithExe(name) && CommandNameFits(commandName, name)) return std::string(name);
    }
    std::string_view first = LastPathComponent(argv0);
    if (CommandNameFits(commandName, first)) return std::string(first);
    // Not named by Wine yet, or its main thread renamed since: the one .exe image it maps.
    std::string_view only;
    for (const std::string& file : mappedFiles) {
        std::string_view name = LastPathComponent(file);
        if (!EndsWithExe(name) || name == only) continue;
        if (!only.empty()) return std::string(commandName);  // more than one: none is sure
        only = name;
    }
    return std::string(only.empty() ? commandName : only);
}

std::vector<std::string> MappedFiles(std::string_view maps) {
    std::vector<std::string> files;
    while (!maps.empty()) {
        std::size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        // address perms offset device inode [path]: the path starts at the first '/' after the
        // five fields (a path may hold blanks).
        std::size_t fieldsEnd = 0;
        for (int field = 0; field < 5 && fieldsEnd != std::string_view::npos; ++field) {
            fieldsEnd = line.find_first_not_of(' ', fieldsEnd);
            if (fieldsEnd != std::string_view::npos) fieldsEnd = line.find(' ', fieldsEnd);
        }
        if (fieldsEnd == std::string_view::npos) continue;
        std::size_t slash = line.find('/', fieldsEnd);
        if (slash == std::string_view::npos) continue;
        std::string_view path = line.substr(slash);
        if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
        if (std::find(files.begin(), files.end(), path) == files.end()) files.emplace_back(path);
    }
    return files;
}

std::string WindowsProgramNameOf(pid_t pid, int procFd) {
    if (!IsWineLoaderName(ExecutableName(pid, procFd))) return std::string();
    const std::string folder = std::to_string(pid);
    std::string comm = ReadProcFile(procFd, folder + "/comm", 64);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.empty()) return std::string();
    std::string cmdline = ReadProcFile(procFd, folder + "/cmdline", 65536);
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::string maps = ReadProcFile(procFd, folder + "/maps", 4 << 20);
    return WindowsProgramName(comm, argv0, MappedFiles(maps));
}

}  // namespace varnelo
