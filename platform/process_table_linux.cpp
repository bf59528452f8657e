#include "platform/process_table.h"

#include "base/executable_name.h"
#include "base/unique_fd.h"
#include "base/windows_program_name.h"
#include "platform/process_events_linux.h"
#include "platform/process_table_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace varnelo {
namespace {

std::string BaseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a small /proc file (a path relative to /proc); empty on failure.
std::string ReadSmallFile(int procFd, const char* name) {
    const UniqueFd fd(::openat(procFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::string();
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd.Get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string FirstWordOfCommandLine(int procFd, const std::string& pidName) {
    std::string cmdline = ReadSmallFile(procFd, (pidName + "/cmdline").c_str());
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    return BaseName(first.substr(0, first.find(' ')));
}

std::string ShortCommandName(int procFd, const std::string& pidName) {
    std::string name = ReadSmallFile(procFd, (pidName + "/comm").c_str());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

std::optional<ProcessName> ReadProcessName(int procFd, std::uint32_t pid) {
    const std::string pidName = std::to_string(pid);
    int error = 0;
    ProcessName result;
    std::string name = ExecutableName(static_cast<pid_t>(pid), procFd, &error);
    result.fromExecutable = !name.empty();
    if (IsWineLoaderName(name)) {
        // A Windows program under Wine goes by its Windows name, which Wine gives it (as the
        // command name) after the exec: it follows the command name from then on.
        std::string windowsName = WindowsProgramNameOf(static_cast<pid_t>(pid), procFd);
        if (!windowsName.empty()) {
            name = std::move(windowsName);
            result.fromExecutable = false;
        }
    }
    // Processes without an executable (ENOENT: a kernel thread, a zombie) have an empty command
    // line too: go to the short name. Where we may not look, the command line may still tell.
    if (name.empty() && error != ENOENT) name = FirstWordOfCommandLine(procFd, pidName);
    if (name.empty()) name = ShortCommandName(procFd, pidName);
    if (name.empty()) return std::nullopt;  // the process ended while we looked
    result.name = Utf8ToUtf16(name);
    return result;
}

namespace {

bool ParsePid(const char* s, std::uint32_t& pid) {
    if (*s == '\0') return false;
    std::uint64_t value = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(*s - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    pid = static_cast<std::uint32_t>(value);
    return true;
}

class ProcProcessTable final : public ProcessTable {
  public:
    std::vector<ProcessEntry> Snapshot() override {
        std::vector<ProcessEntry> entries;
        const UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!procFd.Valid()) return entries;
        for (auto& [pid, name] : ScanProcesses(procFd.Get())) {
            entries.push_back(ProcessEntry{pid, std::move(name.name)});
        }
        return entries;
    }

    std::optional<Utf16> ExeNameOf(std::uint32_t pid) override {
        const UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!procFd.Valid()) return std::nullopt;
        auto name = ReadProcessName(procFd.Get(), pid);
        if (!name) return std::nullopt;
        return std::move(name->name);
    }
};

}  // namespace

std::vector<std::pair<std::uint32_t, ProcessName>> ScanProcesses(int procFd) {
    std::vector<std::pair<std::uint32_t, ProcessName>> processes;
    // The listing gets its own descriptor: readdir moves the position of the one it is given.
    UniqueFd listFd(::openat(procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd.Valid()) return processes;
    DIR* dir = ::fdopendir(listFd.Get());
    if (!dir) return processes;
    listFd.Release();  // closedir closes it now
    while (const dirent* entry = ::readdir(dir)) {
        std::uint32_t pid;
        if (!ParsePid(entry->d_name, pid)) continue;
        if (auto name = ReadProcessName(procFd, pid)) processes.emplace_back(pid, std::move(*name));
    }
    ::closedir(dir);
    return processes;
}

std::unique_ptr<ProcessTable> MakeScanningProcessTable() {
    return std::make_unique<ProcProcessTable>();
}

std::unique_ptr<ProcessTable> MakeSystemProcessTableWith(const EventSocketOpener& openEvents) {
    if (auto table = EventProcessTable::Open(openEvents)) return table;
    return MakeScanningProcessTable();
}

std::unique_ptr<ProcessTable> MakeSystemProcessTable() {
    return MakeSystemProcessTableWith(OpenProcessEventSocket);
}

}  // namespace varnelo
