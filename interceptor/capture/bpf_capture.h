// Capture in the kernel, at the socket: eBPF programs on the cgroup v2 root that send a captured
// process's TCP connects to the engine's listeners, mark processes by executable name inside the
// exec itself and let children inherit the capture at fork. No process is moved and nothing
// waits for the engine.
//
// Fail closed: the programs' links are pinned under the BPF file system in a directory named
// after the owner (pid and start time), so after the owner dies the captured processes' connects
// still go to the (now closed) listener and are refused, never direct, until the next Open removes
// what dead owners left. Close removes everything.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/capture/process_capture.h"
#include "interceptor/capture/socket_ender.h"

namespace varnelo::interceptor {

// The BPF file system's mount point ("/sys/fs/bpf" by convention). When none is mounted, one is
// mounted there, as the init system would. nullopt + reason when that fails.
std::optional<std::string> BpfFileSystem(std::string* error);

// Removes the pinned capture of every engine that is no longer running (its directory under the
// BPF file system). Answers how many it removed.
int RemoveBpfLeftovers(const std::string& bpffs);

// The executable name as the kernel programs compare it: letters A-Z folded to a-z. nullopt
// when it cannot be a file name (empty, longer than 255 bytes, with '/' or a zero byte).
std::optional<std::string> FoldedExecutableName(std::string_view name);

// Built only where the kernel programs are (BpfCaptureBuilt()).
class BpfCapture : public ProcessCapture {
  public:
    BpfCapture();
    ~BpfCapture() override;  // Close()
    BpfCapture(const BpfCapture&) = delete;
    BpfCapture& operator=(const BpfCapture&) = delete;

    CaptureKind Kind() const override { return CaptureKind::kBpf; }
    std::string_view Name() const override { return "ebpf"; }
    // "eBPF at the socket", with Limitations().
    std::string InUse() const override;

    // Removes dead owners' pins, loads and attaches the programs and pins them. `port` 0: captured
    // TCP is refused until a port is set. false + reason (no BTF, no rights, an old kernel...),
    // leaving nothing behind. Opening an open capture answers true.
    bool Open(uint16_t port, std::string* error) override;
    bool IsOpen() const;
    void Close() override;  // detaches and unpins everything; harmless when closed

    bool SetPort(uint16_t port, std::string* error) override;
    // `routes.dnsPort`: the engine's DNS endpoint on loopback, where captured processes' DNS
    // traffic (port 53, UDP and TCP, to any address) is sent; 0 leaves names alone.
    // `routes.sealed`: the rest of their UDP to outside addresses must not go direct: it is sent
    // to the engine's UDP endpoint at `routes.udpPort` (see UdpEndpoint), or refused while that is
    // 0; IPv6 datagrams sent with an address go to its IPv6 endpoint at `routes.udp6Port`, and are
    // refused while that is 0 or the egress hook (which gives them their tickets) is not
    // attached. Kept across Open.
    bool SetRoutes(const CaptureRoutes& routes, std::string* error) override;
    // The original destination of captured UDP kept under `ticket`; false when none.
    bool UdpDestination(uint32_t ticket, sockaddr_storage* destination) const override;
    // UDP connects and sends of captured processes refused so far (while sealed).
    uint64_t RefusedUdpCount() const override;
    // Everything else refused or dropped so far, by kind.
    CaptureRefusalCounts RefusalCounts() const override;

    // The engine's endpoints: its relay's port and its DNS and UDP endpoints' (0: none). Their
    // sockets in this process (bound to the port on loopback or on every address) are registered
    // as the engine's own: captured traffic is sent only to them, and only while they live; other
    // processes' connects and sends to these ports are refused. Call after the endpoints start
    // listening and after Open. false when closed or when no socket was found.
    bool RegisterEndpoints(uint16_t relayPort, uint16_t dnsPort, uint16_t udpPort,
                           uint16_t udp6Port) override;

    // Every process of the engine's network namespace (the engine excepted).
    bool SetCaptureAll(bool all, std::string* error) override;

    // Captures the process (a thread id stands for its process) and, the first time, the
    // processes it has already started, whatever their executables. While sealed (an upstream
    // proxy is set) the connections they made before (established TCP, connected UDP, to peers
    // off this machine) are ended once, so that they reconnect through the capture; the same
    // happens to every captured process when the routes are sealed. false when closed, when the
    // process is gone, or when it is the engine's own.
    bool AddPid(pid_t pid) override;
    bool RemovePid(pid_t pid) override;
    // Processes whose executable has this (UTF-8) name are marked by the kernel when they start;
    // those already running are captured here.
    bool AddName(const std::string& name) override;
    void RemoveName(const std::string& name) override;
    // Why Windows programs under Wine are not captured; empty when they are, or when closed.
    // Limitations() includes it.
    std::string WineNote() const;
    // Whether the Wine part's request hook is attached (see WineCapture), for tests.
    bool WineRequestHookAttached() const;
    // Forgets every captured process, every name and the capture of all.
    void CancelAll() override;

    // Reads the machine's addresses again (they stay direct, like loopback).
    void RefreshLocalAddresses() override;

    // The original destination of a connection accepted by the engine's listeners from peer;
    // false when the kernel recorded none (the connection was not redirected by this capture).
    bool OriginalDestination(int acceptedFd, const sockaddr_storage& peer,
                             sockaddr_storage* destination, socklen_t* length) override;

    // Why connections made before capture cannot be ended here ("" when they can).
    std::string EndingUnavailable() const;
    // What this machine's kernel leaves uncaptured, in words for the user ("" when nothing, or
    // when closed): connections made before capture that cannot be ended, name lookups through
    // a resolver daemon that cannot be refused (before Linux 6.7), Windows programs under Wine
    // when the kernel refuses that part.
    std::string Limitations() const;

    // For tests and diagnostics.
    std::vector<pid_t> CapturedProcesses() const override;
    std::string PinDirectory() const;  // empty when closed

  private:
    struct Skeleton;
    bool WriteConfigLocked(std::string* error);
    void CloseLocked();
    void RefreshLocalAddressesLocked();
    // Attaches the egress hook while a proxy is set (udpClosed_), detaches it otherwise.
    bool SetEgressLocked(std::string* error);
    bool CaptureLocked(pid_t tgid);
    void EndOnceLocked(const std::vector<pid_t>& pids);
    std::vector<pid_t> CapturedProcessesLocked() const;

    const pid_t self_;
    mutable std::mutex mutex_;
    std::unique_ptr<Skeleton> skel_;
    std::string pinDir_;
    uint16_t port_ = 0;
    // The network namespace of the accepted connections, read from the first one (0: not yet);
    // the listeners' own, so the same for all of them.
    uint64_t acceptedNetns_ = 0;
    uint16_t dnsPort_ = 0;
    bool udpClosed_ = false;
    uint16_t udpPort_ = 0;
    uint16_t udp6Port_ = 0;
    uint16_t dnsEndpoint_ = 0;
    bool all_ = false;
    uint64_t netnsCookie_ = 0;
    std::unique_ptr<SocketEnder> ender_;
    std::string enderReason_;
    std::string egressReason_;  // why the egress hook is not attached with a proxy ("" when it is)
    std::string guardReason_;   // why the resolver daemons cannot be refused ("" when they are)
    // Processes (pid, start time) whose running descendants were captured with them, and those
    // whose earlier connections were ended while the proxy is set: each happens once.
    using ProcessKey = std::pair<pid_t, unsigned long long>;
    std::set<ProcessKey> adopted_, settled_;
};

}  // namespace varnelo::interceptor
