// Capture of whole processes where eBPF cannot be loaded: the engine's own cgroup v2 and its
// nftables table, which together send every TCP connection that a process of the cgroup opens to
// the engine's listeners and, while names are captured, its DNS to the engine's DNS endpoint;
// while a proxy is set, whatever else it would send off the machine is dropped. Processes are
// captured by name through fanotify (NameWatcher).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/capture/cgroup2.h"
#include "interceptor/capture/engine_id.h"
#include "interceptor/capture/name_watch.h"
#include "interceptor/capture/nft_rules.h"
#include "interceptor/capture/process_capture.h"

namespace varnelo::interceptor {

// Removes what engines that are no longer running left behind: their tables (in this network
// namespace), their cgroups (putting each process back where it came from, as far as the record
// in `stateDir` tells, else into the root cgroup) and their records. Answers how many cgroups
// and tables it removed.
int RemoveLeftovers(const Cgroup2& cgroups, Nftables& nft, const std::string& stateDir);

class CgroupCapture : public ProcessCapture {
  public:
    // `mark`: the engine's socket mark, whose connections the rules let pass. `stateDir` holds a
    // record of where each captured process came from, for the recovery after a crash.
    explicit CgroupCapture(uint32_t mark, std::string stateDir = "/run");
    ~CgroupCapture() override;  // Close()
    CgroupCapture(const CgroupCapture&) = delete;
    CgroupCapture& operator=(const CgroupCapture&) = delete;

    // Removes leftovers of dead engines, creates the cgroup and loads the rules redirecting to
    // `port` (0: captured TCP is dropped until a port is set). false + the reason (no cgroup2,
    // no rights, no nftables support...), leaving nothing behind. Opening an open capture
    // answers true.
    bool Open(uint16_t port, std::string* error) override;
    bool IsOpen() const;

    CaptureKind Kind() const override { return CaptureKind::kNftables; }
    std::string_view Name() const override { return "nftables"; }
    std::string InUse() const override;
    // Why the capture in the kernel is not used, for InUse().
    void SetWhyNotBpf(std::string reason);

    // Reloads the rules for another port / for capturing every process. false + reason.
    bool SetPort(uint16_t port, std::string* error) override;
    bool SetCaptureAll(bool all, std::string* error) override;
    // While `routes.sealed` (an upstream proxy is set) the captured processes' packets that the
    // rules do not send to the engine are dropped rather than sent directly; `routes.dnsPort` (0:
    // none) is the engine's DNS endpoint, where their DNS goes. UDP is not sent to the engine
    // (`routes.udpPort` is not used). Kept across Open. false + reason.
    bool SetRoutes(const CaptureRoutes& routes, std::string* error) override;

    // Moves the process into the capture. Cheap when it is already there (one read of
    // /proc/PID/cgroup). The engine's own process is never captured, not even by the id of one of
    // its threads. false when the capture is closed, or the process is gone or cannot be moved.
    bool AddPid(pid_t pid) override;
    // Moves a captured process (or a captured child of one) back where it came from.
    bool RemovePid(pid_t pid) override;
    // Names are watched while the capture lives, open or not; their processes are captured while
    // it is open.
    bool AddName(const std::string& name) override;
    void RemoveName(const std::string& name) override;
    // Names forgotten, the capture of all ended and every process of the cgroup back where it
    // came from.
    void CancelAll() override;
    // CancelAll, then removes the table, the cgroup and the record. Harmless when closed.
    void Close() override;

    // The destination the rules redirected the connection from (SO_ORIGINAL_DST); false for a
    // connection made to the engine's port itself.
    bool OriginalDestination(int acceptedFd, const sockaddr_storage& peer,
                             sockaddr_storage* destination, socklen_t* length) override;
    bool RewritesPackets() const override { return true; }

    const std::string& StateDirectory() const { return stateDir_; }

    // For tests and diagnostics.
    std::vector<pid_t> CapturedProcesses() const override;

  private:
    bool LoadRulesLocked(std::string* error);
    std::string OriginOfLocked(pid_t pid) const;
    void RecordOriginLocked(pid_t pid, const std::string& origin);
    void CancelAllLocked();
    std::string StateFile() const;

    const uint32_t mark_;
    const std::string stateDir_;
    const pid_t self_;
    mutable std::mutex mutex_;
    std::optional<Cgroup2> cgroups_;
    Nftables nft_;
    EngineId id_;
    std::string path_;  // empty while closed
    uint16_t port_ = 0;
    bool all_ = false;
    bool sealed_ = false;
    uint16_t dnsPort_ = 0;
    std::map<pid_t, std::string> origins_;
    std::string whyNotBpf_;  // guarded by mutex_
    // Last, so that its thread, which captures through this object, ends first.
    NameWatcher names_;
};

}  // namespace varnelo::interceptor
