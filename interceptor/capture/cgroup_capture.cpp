/*
 * Captures processes by moving them into a cgroup owned by this engine and loading an nftables
 * table that matches that cgroup. Open discovers the mount, clears dead engines' leftovers through
 * RemoveLeftovers, creates the cgroup and loads the rules. Each setter changes its field under
 * mutex_ and reloads through LoadRulesLocked, restoring the old value when the reload fails.
 * AddPid writes where a process came from to origins_ and to an appended state file before moving
 * it, and RemovePid, CancelAll and Close send processes back along those records. The NameWatcher
 * thread calls AddPid, so wherever both are involved the watcher is stopped before mutex_ is
 * taken.
 */
#include "interceptor/capture/cgroup_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "interceptor/capture/capture_io.h"
#include "interceptor/common/socket_util.h"

namespace varnelo::interceptor {

namespace {

constexpr std::string_view kStateSuffix = ".origins";
constexpr int kMoveRounds = 20;  // a captured process may fork while we empty the cgroup

// Gives each capture opened in this process its own sequence number, so two captures of one
// process never share a cgroup or table name.
std::atomic<unsigned> g_sequence{0};

// Moves every process of `from` to the cgroup `destination(pid)` names, repeating while new
// ones (forked meanwhile) appear.
template <typename Destination>
void EmptyCgroup(const Cgroup2& cgroups, const std::string& from, Destination destination) {
    // Each round reads the member list afresh and ends early once the cgroup is empty; after
    // kMoveRounds rounds the loop stops whether or not members remain.
    for (int round = 0; round < kMoveRounds; ++round) {
        auto pids = cgroups.Processes(from);
        if (pids.empty()) return;
        for (pid_t pid : pids) {
            // A destination cgroup that no longer exists is replaced by its nearest surviving
            // ancestor.
            if (!cgroups.Move(pid, cgroups.NearestExisting(destination(pid)), nullptr)) {
                cgroups.Move(pid, "/", nullptr);  // never leave a process behind in our cgroup
            }
        }
    }
}

// rmdir may briefly fail while exiting processes still count as members.
bool RemoveWithRetry(const Cgroup2& cgroups, const std::string& path, std::string* error) {
    // Up to 50 attempts 20 ms apart, about one second of waiting in all; only EBUSY is retried,
    // and any other errno ends the wait at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (cgroups.Remove(path, error)) return true;
        if (errno != EBUSY) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::map<pid_t, std::string> ReadOrigins(const std::string& file) {
    std::map<pid_t, std::string> origins;
    auto text = ReadWholeFile(file);
    if (!text) return origins;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) break;  // an unfinished last line is ignored
        std::string_view line(text->data() + pos, end - pos);
        size_t blank = line.find(' ');
        pid_t pid = 0;
        // Each line is "<pid> <origin>", and the origin keeps everything after the first blank:
        // "4242 /user.slice/app" maps 4242 to "/user.slice/app". A later line for the same pid
        // overrides an earlier one, and lines without a blank or without a numeric pid are
        // skipped.
        if (blank != std::string_view::npos &&
            std::from_chars(line.data(), line.data() + blank, pid).ec == std::errc()) {
            origins[pid] = std::string(line.substr(blank + 1));
        }
        pos = end + 1;
    }
    return origins;
}

}  // namespace

int RemoveLeftovers(const Cgroup2& cgroups, Nftables& nft, const std::string& stateDir) {
    int removed = 0;
    // Tables first: once the rules are gone, nothing is redirected to a dead engine any more.
    for (const auto& table : nft.InetTables()) {
        // Tables use '_' as their separator and cgroups use '-', so each kind is parsed with its
        // own separator; names not made by EngineName yield nullopt and are left alone.
        auto id = ParseEngineName(table, '_');
        if (id && !OwnerAlive(*id) && nft.DeleteTable(table, nullptr)) ++removed;
    }
    for (const auto& name : cgroups.TopLevelNames()) {
        auto id = ParseEngineName(name, '-');
        // Cgroups of live owners are kept, including this process's own earlier captures, whose
        // pid and start time still match.
        if (!id || OwnerAlive(*id)) continue;
        // The record for cgroup "varnelo-1-2-3" is "<stateDir>/varnelo-1-2-3.origins".
        std::string record = stateDir + "/" + name + std::string(kStateSuffix);
        auto origins = ReadOrigins(record);
        // Processes without a record line go to the root cgroup.
        EmptyCgroup(cgroups, "/" + name, [&](pid_t pid) {
            auto it = origins.find(pid);
            return it != origins.end() ? it->second : std::string("/");
        });
        // The record is unlinked even when the cgroup could not be removed.
        if (RemoveWithRetry(cgroups, "/" + name, nullptr)) ++removed;
        ::unlink(record.c_str());
    }
    // Records whose cgroup is already gone.
    if (DIR* dir = ::opendir(stateDir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view file = entry->d_name;
            if (!file.ends_with(kStateSuffix)) continue;
            // Strips ".origins" so the rest parses as a cgroup-style name.
            auto id = ParseEngineName(file.substr(0, file.size() - kStateSuffix.size()), '-');
            if (id && !OwnerAlive(*id)) ::unlink((stateDir + "/" + std::string(file)).c_str());
        }
        ::closedir(dir);
    }
    return removed;
}

CgroupCapture::CgroupCapture(uint32_t mark, std::string stateDir)
    : mark_(mark),
      stateDir_(std::move(stateDir)),
      self_(::getpid()),
      names_([this](pid_t pid) { AddPid(pid); }) {}

CgroupCapture::~CgroupCapture() { Close(); }

std::string CgroupCapture::InUse() const {
    std::lock_guard lock(mutex_);
    return "cgroup and nftables (eBPF not used: " + whyNotBpf_ + ")";
}

void CgroupCapture::SetWhyNotBpf(std::string reason) {
    std::lock_guard lock(mutex_);
    whyNotBpf_ = std::move(reason);
}

bool CgroupCapture::Open(uint16_t port, std::string* error) {
    std::lock_guard lock(mutex_);
    // A non-empty path_ means the capture is open; a second Open keeps the existing cgroup and
    // ignores the new port.
    if (!path_.empty()) return true;
    // The mount is discovered once and reused across Close and later Opens.
    if (!cgroups_) {
        cgroups_ = Cgroup2::Discover(error);
        if (!cgroups_) return false;
    }
    // Runs before this capture's own cgroup exists; its failures are not reported.
    RemoveLeftovers(*cgroups_, nft_, stateDir_);
    auto start = ProcessStartTime(::getpid());
    // A start time that cannot be read becomes 0; together with the pid and the sequence it yields
    // a path such as "/varnelo-1234-98765-1".
    id_ = EngineId{::getpid(), start.value_or(0), ++g_sequence};
    std::string path = "/" + EngineName(id_, '-');
    // Create fails on an existing directory, so a leftover with the same name is never reused.
    if (!cgroups_->Create(path, error)) return false;
    path_ = path;
    port_ = port;
    // The rules hold the cgroup's id, so they are loaded after the cgroup exists.
    if (!LoadRulesLocked(error)) {
        // Removes the cgroup again, so a failed Open leaves no cgroup behind.
        cgroups_->Remove(path_, nullptr);
        path_.clear();
        return false;
    }
    return true;
}

bool CgroupCapture::IsOpen() const {
    std::lock_guard lock(mutex_);
    return !path_.empty();
}

bool CgroupCapture::SetPort(uint16_t port, std::string* error) {
    std::lock_guard lock(mutex_);
    if (port == port_) return true;
    uint16_t old = port_;
    port_ = port;
    // While closed, only the field changes and no rules load. On an open capture, a failed reload
    // restores the old port so that port_ keeps matching the loaded rules.
    if (path_.empty() || LoadRulesLocked(error)) return true;
    port_ = old;
    return false;
}

bool CgroupCapture::SetCaptureAll(bool all, std::string* error) {
    std::lock_guard lock(mutex_);
    // Unlike SetPort and SetRoutes, this records nothing while the capture is closed.
    if (path_.empty()) {
        if (error) *error = "the capture is not open";
        return false;
    }
    bool old = all_;
    all_ = all;
    if (LoadRulesLocked(error)) return true;
    all_ = old;
    return false;
}

bool CgroupCapture::SetRoutes(const CaptureRoutes& routes, std::string* error) {
    // Both values are copied before the lock is taken; routes.udpPort is never read.
    const bool sealed = routes.sealed;
    const uint16_t dnsPort = routes.dnsPort;
    std::lock_guard lock(mutex_);
    if (sealed == sealed_ && dnsPort == dnsPort_) return true;
    bool oldSealed = sealed_;
    uint16_t oldDns = dnsPort_;
    sealed_ = sealed;
    dnsPort_ = dnsPort;
    if (path_.empty() || LoadRulesLocked(error)) return true;
    sealed_ = oldSealed;
    dnsPort_ = oldDns;
    return false;
}

bool CgroupCapture::LoadRulesLocked(std::string* error) {
    CaptureRules rules;
    rules.table = EngineName(id_, '_');
    // The rules name the cgroup relative to /sys/fs/cgroup: with the mount there,
    // "/sys/fs/cgroup/varnelo-1-2-3" becomes "varnelo-1-2-3"; with the mount at /mnt/cg, it
    // becomes "../../../mnt/cg/varnelo-1-2-3".
    rules.cgroupRelative = RelativePath("/sys/fs/cgroup", cgroups_->Directory(path_));
    // Level 1 because path_ is always a single component directly below the root.
    rules.cgroupLevel = 1;
    rules.mark = mark_;
    rules.port = port_;
    rules.captureAll = all_;
    rules.sealed = sealed_;
    rules.dnsPort = dnsPort_;
    std::string batch = BuildRuleset(rules);
    // An empty batch is taken as a failure to build the rules.
    if (batch.empty()) {
        if (error) *error = "the cgroup path cannot be written in an nftables rule";
        return false;
    }
    return nft_.Run(batch, nullptr, error);
}

bool CgroupCapture::AddPid(pid_t pid) {
    // Non-positive ids and the engine's own pid are refused before any /proc read.
    if (pid <= 0 || pid == self_) return false;
    auto current = Cgroup2::CgroupOf(pid);
    std::lock_guard lock(mutex_);
    if (path_.empty() || !current) return false;
    // A process that is already captured answers true without writing a new record.
    if (*current == path_) return true;
    // A thread id of the engine's own process would move the engine itself into the capture.
    if (ThreadGroupOf(pid).value_or(self_) == self_) return false;
    // The origin is recorded before the move, so a crash right after the move still leaves a
    // record for RemoveLeftovers. A failed move forgets the origin in memory, but the appended
    // line stays in the file.
    RecordOriginLocked(pid, *current);
    if (cgroups_->Move(pid, path_, nullptr)) return true;
    origins_.erase(pid);
    return false;
}

bool CgroupCapture::RemovePid(pid_t pid) {
    if (pid <= 0) return false;
    auto current = Cgroup2::CgroupOf(pid);
    std::lock_guard lock(mutex_);
    // A process that is no longer in this cgroup only has its origin forgotten, and the call
    // answers false.
    if (path_.empty() || !current || *current != path_) {
        origins_.erase(pid);
        return false;
    }
    // The origin may be inherited from a captured ancestor. If that cgroup has vanished, its
    // nearest existing ancestor is used, and the root is the last resort.
    std::string origin = cgroups_->NearestExisting(OriginOfLocked(pid));
    bool moved = cgroups_->Move(pid, origin, nullptr) || cgroups_->Move(pid, "/", nullptr);
    origins_.erase(pid);
    return moved;
}

std::string CgroupCapture::OriginOfLocked(pid_t pid) const {
    // A child forked inside the capture goes back where its captured ancestor came from.
    pid_t p = pid;
    // Walks at most 64 steps and stops at pid 1. With 100 recorded as coming from "/user.slice",
    // its child 101, forked inside the capture, resolves to "/user.slice"; a chain with no
    // recorded ancestor gives "/".
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
        auto it = origins_.find(p);
        if (it != origins_.end()) return it->second;
        auto parent = ParentPid(p);
        if (!parent) break;
        p = *parent;
    }
    return "/";
}

void CgroupCapture::RecordOriginLocked(pid_t pid, const std::string& origin) {
    origins_[pid] = origin;
    // Appended, one write per line, so that a crash leaves at worst an unfinished last line.
    int fd = ::open(StateFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Without the file, only origins_ knows the origin; the move still goes ahead.
    if (fd < 0) return;
    // This is the line format ReadOrigins reads back, such as "4242 /user.slice/app\n".
    std::string line = std::to_string(pid) + " " + origin + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

bool CgroupCapture::AddName(const std::string& name) {
    // Always answers true; matching processes are captured through the watcher's AddPid callback,
    // which refuses them while the capture is closed.
    names_.Add(name);
    return true;
}

void CgroupCapture::RemoveName(const std::string& name) { names_.Remove(name); }

void CgroupCapture::CancelAll() {
    // The watcher is stopped before mutex_ is taken: stopping joins its thread, which may be
    // waiting for mutex_ inside AddPid.
    names_.Clear();
    // SetCaptureAll locks mutex_ itself, so it has to run before the lock here; when the capture
    // is closed it simply fails.
    SetCaptureAll(false, nullptr);
    std::lock_guard lock(mutex_);
    CancelAllLocked();
}

bool CgroupCapture::OriginalDestination(int acceptedFd, const sockaddr_storage&,
                                        sockaddr_storage* destination, socklen_t* length) {
    if (!interceptor::OriginalDestination(acceptedFd, destination, length)) return false;
    // The rules redirect only what the captured cgroup sends: a connection made to the engine's
    // port itself (by any process) keeps that port as its original destination.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return false;
    // Equal texts mean the original destination is the listener itself, so the connection was not
    // redirected.
    return AddressText(*destination) != AddressText(local);
}

void CgroupCapture::CancelAllLocked() {
    if (path_.empty()) return;
    // Each member goes back to its own origin or to that of its captured ancestor.
    EmptyCgroup(*cgroups_, path_, [&](pid_t pid) { return OriginOfLocked(pid); });
    origins_.clear();
    // Every recorded process has been sent back, so the record starts over empty; a failed
    // truncate is ignored.
    [[maybe_unused]] int rc = ::truncate(StateFile().c_str(), 0);
}

void CgroupCapture::Close() {
    names_.Clear();
    std::lock_guard lock(mutex_);
    if (path_.empty()) return;
    // The table goes first, so nothing is redirected to the engine while the cgroup is being
    // emptied.
    nft_.DeleteTable(EngineName(id_, '_'), nullptr);
    CancelAllLocked();
    RemoveWithRetry(*cgroups_, path_, nullptr);
    ::unlink(StateFile().c_str());
    path_.clear();
    // sealed_ and dnsPort_ keep their values for the next Open; all_ does not.
    all_ = false;
}

std::vector<pid_t> CgroupCapture::CapturedProcesses() const {
    std::lock_guard lock(mutex_);
    return path_.empty() ? std::vector<pid_t>() : cgroups_->Processes(path_);
}

std::string CgroupCapture::StateFile() const {
    // The file takes the cgroup's '-' name, for example "/run/varnelo-1234-98765-1.origins".
    return stateDir_ + "/" + EngineName(id_, '-') + std::string(kStateSuffix);
}

}  // namespace varnelo::interceptor
