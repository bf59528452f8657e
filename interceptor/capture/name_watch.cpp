/*
 * Watches for programs whose executable base name matches a set of names and hands each matching
 * pid to a capture callback. Add stores a name, starts a background EventLoop thread and captures
 * running matches at once. The thread answers fanotify exec permission events as they arrive and
 * also rescans /proc on a timer. control_ serializes starting and stopping the thread, while
 * namesMutex_ guards names_, which the thread reads through Matches and Names. Removing the last
 * name, Clear and the destructor stop and join the thread.
 */
#include "interceptor/capture/name_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/executable_name.h"
#include "base/unique_fd.h"
#include "interceptor/capture/capture_io.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/mount_info.h"

namespace varnelo::interceptor {

namespace {

// The scan is the whole watch where fanotify is missing, and only a safety net beside it: reading
// every process's executable link costs real time on a busy machine.
constexpr auto kScanInterval = std::chrono::milliseconds(500);
constexpr auto kSafetyScanInterval = std::chrono::seconds(5);

std::string BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    // "/usr/bin/curl" gives "curl"; a path without a slash is returned whole.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink does not terminate the buffer, so its returned length bounds the string; a failure
    // gives "".
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Marks every mounted file system for exec permission events. Failures are ignored: pseudo file
// systems hold no programs, and the periodic scan covers what cannot be marked.
void MarkFileSystems(int fanotifyFd) {
    auto mounts = ReadMountInfo();
    if (!mounts) return;
    std::set<std::string> devices;
    for (const MountEntry& mount : *mounts) {
        // One mark per device, since a file-system mark covers every mount of that device.
        if (!devices.insert(mount.device).second) continue;
        const char* path = mount.mountPoint.c_str();
        // If the whole-file-system mark is refused, only this mount point is marked.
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
        // Non-numeric entries such as "self" leave end on a non-NUL character and are skipped, as
        // is the engine's own pid.
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::string name = ExecutableName(static_cast<pid_t>(pid));
        // Processes whose executable name cannot be read are skipped.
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
    // An empty name is ignored.
    if (name.empty()) return;
    std::lock_guard lock(control_);
    {
        std::lock_guard names(namesMutex_);
        names_.insert(name);
    }
    StartLocked();
    // Catches processes that are already running, which exec events would never report.
    for (pid_t pid : FindProcessesByName({name})) capture_(pid);
}

void NameWatcher::Remove(const std::string& name) {
    std::lock_guard lock(control_);
    bool empty;
    {
        std::lock_guard names(namesMutex_);
        for (auto it = names_.begin(); it != names_.end();) {
            // Erases every stored name that SameExecutableName pairs with `name`, not only an
            // exact copy.
            it = SameExecutableName(*it, name) ? names_.erase(it) : std::next(it);
        }
        empty = names_.empty();
    }
    // With no names left, the thread is stopped.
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

struct NameWatcher::Watch : EventLoop::Handler, EventLoop::Timer {
    void OnEvents(uint32_t) override { watcher->ReadStarts(fanotify.Get()); }
    void OnTimeout() override {
        // The timer is re-armed after every scan, so scans run one interval apart.
        watcher->Scan();
        loop.Arm(this, intervalMs);
    }
    NameWatcher* watcher = nullptr;
    EventLoop loop;
    UniqueFd fanotify;  // closing it lets every program start still held go on
    int intervalMs = 0;
};

void NameWatcher::StartLocked() {
    if (watch_) return;
    auto watch = std::make_unique<Watch>();
    watch->watcher = this;
    // Without a loop no thread starts and watch_ stays empty, so a later Add tries again.
    if (!watch->loop.Init(nullptr)) return;  // out of descriptors: the names are caught at Add
    // When fanotify is disabled or fanotify_init fails, the descriptor is invalid and the scan
    // alone does the watching.
    watch->fanotify.Reset(useFanotify_
                              ? ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                                O_RDONLY | O_LARGEFILE | O_CLOEXEC)
                              : -1);
    if (watch->fanotify.Valid()) {
        MarkFileSystems(watch->fanotify.Get());
        watch->loop.Add(watch->fanotify.Get(), EPOLLIN, watch.get());
    }
    // Scans run every 500 ms without fanotify and every 5 s beside it.
    const auto interval = watch->fanotify.Valid() ? std::chrono::milliseconds(kSafetyScanInterval)
                                                  : std::chrono::milliseconds(kScanInterval);
    watch->intervalMs = static_cast<int>(interval.count());
    watch->loop.Arm(watch.get(), watch->intervalMs);
    watch_ = std::move(watch);
    // The thread holds a raw pointer to the Watch; StopLocked joins the thread before resetting
    // watch_.
    thread_ = std::thread([watch = watch_.get()] { watch->loop.Run(nullptr); });
}

void NameWatcher::StopLocked() {
    if (!watch_) return;
    watch_->loop.Quit();
    // The order is quit, join, then free, so the Watch is never freed while its loop still runs on
    // the thread.
    thread_.join();
    watch_.reset();
}

void NameWatcher::Scan() {
    // Names() returns a copy of the set, so the /proc walk does not hold namesMutex_.
    for (pid_t pid : FindProcessesByName(Names())) capture_(pid);
}

void NameWatcher::ReadStarts(int fanotifyFd) {
    alignas(fanotify_event_metadata) char buffer[8192];
    ssize_t length = ::read(fanotifyFd, buffer, sizeof buffer);
    // The descriptor is non-blocking, so having no pending event reads as -1 and returns.
    if (length <= 0) return;
    const pid_t self = ::getpid();
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
        if (event->fd < 0) continue;     // queue overflow: the next scan catches up
        const UniqueFd file(event->fd);  // the starting program's file, ours to close
        if ((event->mask & FAN_OPEN_EXEC_PERM) && event->pid != self &&
            Matches(BaseName(ReadLink("/proc/self/fd/" + std::to_string(file.Get()))))) {
            // capture_ runs before the response is written, so the process is handled while its
            // exec is still held.
            capture_(event->pid);
        }
        // Always answer: the program start waits for it.
        fanotify_response response{file.Get(), FAN_ALLOW};
        [[maybe_unused]] ssize_t n = ::write(fanotifyFd, &response, sizeof response);
    }
}

}  // namespace varnelo::interceptor
