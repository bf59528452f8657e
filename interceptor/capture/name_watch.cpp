#include "interceptor/capture/name_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/executable_name.h"
#include "interceptor/capture/capture_io.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/common/mount_info.h"

namespace varnelo::interceptor {

namespace {

// The scan is the whole watch where fanotify is missing, and only a safety net beside it: reading
// every process's executable link costs real time on a busy machine.
constexpr auto kScanInterval = std::chrono::milliseconds(500);
constexpr auto kSafetyScanInterval = std::chrono::seconds(5);

std::string BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Marks every mounted file system for exec permission events. Failures are ignored: pseudo file
// systems hold no programs, and the periodic scan covers what cannot be marked.
void MarkFileSystems(int fanotifyFd) {
    auto mounts = ReadMountInfo();
    if (!mounts) return;
    std::set<std::string> devices;
    for (const MountEntry& mount : *mounts) {
        if (!devices.insert(mount.device).second) continue;
        const char* path = mount.mountPoint.c_str();
        if (::fanotify_mark(fanotifyFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM,
                            AT_FDCWD, path) != 0) {
            ::fanotify_mark(fanotifyFd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                            path);
        }
    }
}

}  // namespace

std::vector<pid_t> FindProcessesByName(const std::set<std::string>& names) {
    std::vector<pid_t> found;
    if (names.empty()) return found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::string name = ExecutableName(static_cast<pid_t>(pid));
        if (name.empty()) continue;
        for (const auto& wanted : names) {
            if (SameExecutableName(name, wanted)) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

NameWatcher::NameWatcher(std::function<void(pid_t)> capture, bool useFanotify)
    : capture_(std::move(capture)), useFanotify_(useFanotify) {}

NameWatcher::~NameWatcher() {
    std::lock_guard lock(control_);
    StopLocked();
}

void NameWatcher::Add(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard lock(control_);
    {
        std::lock_guard names(namesMutex_);
        names_.insert(name);
    }
    StartLocked();
    for (pid_t pid : FindProcessesByName({name})) capture_(pid);
}

void NameWatcher::Remove(const std::string& name) {
    std::lock_guard lock(control_);
    bool empty;
    {
        std::lock_guard names(namesMutex_);
        for (auto it = names_.begin(); it != names_.end();) {
            it = SameExecutableName(*it, name) ? names_.erase(it) : std::next(it);
        }
        empty = names_.empty();
    }
    if (empty) StopLocked();
}

void NameWatcher::Clear() {
    std::lock_guard lock(control_);
    {
        std::lock_guard names(namesMutex_);
        names_.clear();
    }
    StopLocked();
}

std::set<std::string> NameWatcher::Names() const {
    std::lock_guard names(namesMutex_);
    return names_;
}

bool NameWatcher::Matches(std::string_view executable) const {
    std::lock_guard names(namesMutex_);
    for (const auto& wanted : names_) {
        if (SameExecutableName(executable, wanted)) return true;
    }
    return false;
}

void NameWatcher::StartLocked() {
    if (thread_.joinable()) return;
    wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd fanotify(useFanotify_ ? ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                                     O_RDONLY | O_LARGEFILE | O_CLOEXEC)
                                   : -1);
    if (fanotify.Valid()) MarkFileSystems(fanotify.Get());
    // The watch thread owns the fanotify group: it closes it when it stops.
    thread_ = std::thread(&NameWatcher::Run, this, std::move(fanotify), wakeFd_.Get());
}

void NameWatcher::StopLocked() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_.Get(), &one, sizeof one);
    thread_.join();
    wakeFd_.Reset();
}

void NameWatcher::Run(UniqueFd fanotify, int wakeFd) {
    const int fanotifyFd = fanotify.Get();
    pid_t self = ::getpid();
    alignas(fanotify_event_metadata) char buffer[8192];
    using Clock = std::chrono::steady_clock;
    const Clock::duration interval =
        fanotifyFd >= 0 ? Clock::duration(kSafetyScanInterval) : Clock::duration(kScanInterval);
    Clock::time_point nextScan = Clock::now() + interval;
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextScan - Clock::now());
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fanotifyFd, POLLIN, 0}};
        int ready =
            ::poll(fds, fanotifyFd >= 0 ? 2 : 1, std::max<int>(0, static_cast<int>(wait.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (fds[0].revents & POLLIN) break;
        if (Clock::now() >= nextScan) {
            for (pid_t pid : FindProcessesByName(Names())) capture_(pid);
            nextScan = Clock::now() + interval;
        }
        if (ready <= 0) continue;
        ssize_t length = ::read(fanotifyFd, buffer, sizeof buffer);
        if (length <= 0) continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if (event->fd < 0) continue;     // queue overflow: the next scan catches up
            const UniqueFd file(event->fd);  // the starting program's file, ours to close
            if ((event->mask & FAN_OPEN_EXEC_PERM) && event->pid != self &&
                Matches(BaseName(ReadLink("/proc/self/fd/" + std::to_string(file.Get()))))) {
                capture_(event->pid);
            }
            // Always answer: the program start waits for it.
            fanotify_response response{file.Get(), FAN_ALLOW};
            [[maybe_unused]] ssize_t n = ::write(fanotifyFd, &response, sizeof response);
        }
    }
    // Closing the group (as `fanotify` goes) lets every program start still held go on.
}

}  // namespace varnelo::interceptor
