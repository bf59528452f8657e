// One engine context: the relay (listeners and connections), the capture and the settings, as the
// exported functions act on them. The capture is done in the kernel with eBPF where the machine
// allows it; elsewhere (no BTF, lockdown, an old kernel, or VARNELO_CAPTURE=nftables in the
// environment) with the engine's cgroup, its nftables table and the capture by name through
// fanotify. Every operation is thread-safe; failures are results, with the reason kept for Error().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "interceptor/capture/bpf_capture.h"
#include "interceptor/capture/captured_sockets.h"
#include "interceptor/capture/process_capture.h"
#include "interceptor/common/failure_reason.h"
#include "interceptor/names/dns_server.h"
#include "interceptor/names/dns_setting.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/proxy_url.h"
#include "interceptor/proxy/upstream_route.h"
#include "interceptor/relay/relay.h"
#include "interceptor/status_snapshot.h"
#include "interceptor/udp/udp_endpoint.h"

namespace varnelo::interceptor {

class EngineContext {
  public:
    // `stateDir`: where the fallback capture keeps its crash-recovery record.
    explicit EngineContext(std::string stateDir = "/run");
    ~EngineContext();  // Close()
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    // 1..65535; 0 leaves the choice to Start (a free port). false for other values. Takes effect
    // at the next Start; an open capture follows at once.
    bool SetPort(int port);
    uint16_t Port() const;  // the listeners' port while running, else the port set
    // Listens on 127.0.0.1 and ::1. true when running (also when it already was); false + Error().
    bool Start();
    // Listeners, connections, capture and name watch all gone, every process put back.
    void Close();

    // "" clears the upstream (captured connections go direct through the engine). Any other
    // address is checked first (CheckProxy: the host resolves, the proxy answers and takes the
    // user name and password), without holding the context's lock, for at most about
    // ProxyCheckLimit(). A malformed address, or one that fails the check, answers false with
    // the reason in Error() and keeps the old setting.
    bool SetGlobalProxy(const std::string& url);
    std::optional<Upstream> CurrentUpstream() const;

    // Opens the capture, its kind chosen here once (see OpenProcessCapture), after removing what
    // crashed engines left. Processes and names given before it opens are not captured. false +
    // Error().
    bool OpenDrive();
    void UnDrive();  // the capture closed (its name watch too), every process put back
    bool DriveOpen() const;

    void AddPid(pid_t pid);
    void DelPid(pid_t pid);
    void CancelAll();  // every captured process back, names forgotten, capture of all ended
    // Names are code-page-936 executable names; processes of that name are captured from now on.
    void AddName(const std::string& cp936Name);
    void DelName(const std::string& cp936Name);
    // Captures every process's connections (the engine's own marked sockets excepted) while on.
    void CaptureAll(bool on);

    // The reason of the latest failure: of an operation, of the proxy check, or of a connection the
    // relay gave up or refused, whichever came last; without one, which capture is in use while
    // one is open ("" when none of these).
    std::string Error() const;
    // Why connections could not be carried, with a count per reason (the proxy check counts too).
    const FailureLog& Failures() const { return failures_; }
    // The status as one UTF-8 JSON text (see status_snapshot.h). Waits a moment for the relays'
    // threads; never fails (a part it cannot have is left out and "complete" is false).
    std::string StatusSnapshot();
    // Tests shorten the check.
    void SetProxyCheckLimit(std::chrono::milliseconds limit) { checkLimit_ = limit; }
    std::chrono::milliseconds ProxyCheckLimit() const { return checkLimit_; }
    size_t ConnectionCount() const;
    CaptureKind CaptureInUse() const;
    FailureLog& Failures() { return failures_; }
    // The DNS endpoint's port while running (0 when not).
    uint16_t DnsPort() const;
    // The UDP endpoint's port while running (0 when not).
    uint16_t UdpPort() const;
    uint16_t Udp6Port() const;  // the IPv6 UDP endpoint's
    // Follows the library-wide DNS setting and the upstream: while both are set, captured
    // programs' DNS goes to the engine's endpoint; while an upstream is set, their other UDP goes
    // to the engine's UDP endpoint and on through the proxy's UDP relay (refused when that
    // endpoint could not start: never sent directly). Called by SetDnsServerSetting for every
    // context.
    void ApplyNameAndUdpCapture();
    // Reads of captured processes' sockets so far and the time they took (load tests).
    const CapturedSockets& CapturedSocketsForTests() const { return *senders_; }
    // The capture in the kernel while it is in use (CaptureInUse() is kBpf).
    BpfCapture& BpfCaptureForTests();

  private:
    // The one way the error of an operation is kept: its text and how many failures were
    // recorded at that moment, so that Error() answers whichever came last. Fail takes the lock;
    // SetErrorLocked is called with it.
    void Fail(std::string reason);
    void SetErrorLocked(std::string reason);
    uint64_t FailuresRecorded() const;
    bool ResolveDestination(int fd, const sockaddr_storage& peer, sockaddr_storage* destination,
                            socklen_t* length);
    bool FromCaptureTcp(int fd, const sockaddr_storage& peer);
    bool FromCaptureUdp(const sockaddr_storage& from, const sockaddr_storage& at);
    void RefreshLocalAddressesNowAndThen(ProcessCapture& capture);
    void RegisterEndpointsLocked();
    void RecordCaptureRefusals() const;
    void NoteCaptured(pid_t pid);
    // The capture while the drive is open, else nullptr.
    std::shared_ptr<ProcessCapture> CaptureNow() const;
    void FindFlowOwners(const std::vector<FlowStatus>& flows, const std::vector<pid_t>& candidates,
                        std::vector<pid_t>& owners);

    mutable FailureLog failures_;  // outlives relay_, which records into it; Error() records what
                                   // the kernel refused
    std::atomic<std::chrono::milliseconds> checkLimit_{std::chrono::milliseconds(5000)};
    mutable std::mutex mutex_;
    uint16_t port_ = 0;
    FakeAddressPool fakes_;
    std::unique_ptr<DnsServer> dns_;
    std::unique_ptr<UdpEndpoint> udp_;
    std::unique_ptr<Relay> relay_;
    std::optional<Upstream> upstream_;
    std::shared_ptr<UpstreamRoute> upstreamRoute_;  // upstream_ and where it is; null without
    std::string error_;
    uint64_t failuresAtError_ = 0;  // failures_ recorded when error_ was set
    const std::string stateDir_;
    CaptureRoutes routes_;   // guarded by mutex_; kept for the next capture that opens
    std::mutex driveMutex_;  // OpenDrive and UnDrive one at a time
    mutable std::mutex captureMutex_;
    std::shared_ptr<ProcessCapture> capture_;  // guarded by captureMutex_
    std::atomic<bool> captureAll_{false};
    // Tells captured programs' sockets at the DNS and UDP endpoints (see FromCaptureUdp).
    std::unique_ptr<CapturedSockets> senders_;
    std::atomic<int64_t> addressesReadAt_{0};
    mutable std::atomic<uint64_t> udpRefusedSeen_{0};
    mutable std::mutex refusalsMutex_;
    mutable CaptureRefusalCounts refusalsSeen_{};  // guarded by refusalsMutex_
    std::optional<ProxyCheckRecord> lastCheck_;    // guarded by mutex_
    // The status snapshot's memory: when each captured process was first seen, and the owners
    // of the flows found so far.
    std::mutex statusMutex_;
    std::map<pid_t, int64_t> capturedSince_;
    std::map<std::string, pid_t> flowOwners_;
};

// The process-wide DNS setting of SetDnsServer, kept in its parsed form (see ParseDnsSetting).
// Malformed text is refused (false) and the setting in force stays; it applies to every context.
bool SetDnsServerSetting(const std::string& server);
DnsSetting DnsServerSetting();

}  // namespace varnelo::interceptor
