// The capture of whole processes, as the engine uses it: which processes are captured (by pid, by
// executable name, or all of them) and where their traffic is sent. Two kinds do it: in the kernel
// at the socket with eBPF (BpfCapture), and where eBPF cannot be loaded by the engine's cgroup and
// nftables table (CgroupCapture). OpenProcessCapture chooses between them once, when the capture
// opens.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::interceptor {

// Which capture is in use.
enum class CaptureKind { kNone, kBpf, kNftables };

// Where captured processes' traffic goes besides their TCP (which goes to the relay's port).
struct CaptureRoutes {
    // The engine's DNS endpoint on loopback, where their DNS is sent (0: names are left alone).
    uint16_t dnsPort = 0;
    // An upstream proxy is set: what is not sent to the engine must not leave directly.
    bool sealed = false;
    // The engine's UDP endpoint, where the rest of their UDP is sent while sealed (0: refused).
    uint16_t udpPort = 0;
    // Its IPv6 endpoint, where IPv6 datagrams sent with an address go while sealed (0: refused).
    uint16_t udp6Port = 0;
};

// What the kernel programs refused or dropped, by kind (the order of enum vn_refusal).
enum class CaptureRefusal {
    kOutsider,        // a process that is not captured aimed at the engine's endpoints
    kEngineGone,      // the socket at the engine's address is not the engine's own
    kSocketKind,      // a captured process's UDP-Lite, ping or raw socket (while a proxy is set)
    kDroppedDirect,   // a captured socket's packet that would have left the machine directly
    kResolverDaemon,  // a captured process's connect to a resolver daemon's socket
    kCount
};
using CaptureRefusalCounts = std::array<uint64_t, static_cast<size_t>(CaptureRefusal::kCount)>;

class ProcessCapture {
  public:
    virtual ~ProcessCapture() = default;

    virtual CaptureKind Kind() const = 0;
    // "ebpf" or "nftables", as the status names it.
    virtual std::string_view Name() const = 0;
    // The capture in use, in words for the user, with what it leaves uncaptured.
    virtual std::string InUse() const = 0;

    // Sends captured TCP to `port` (0: refused or dropped until a port is set). Opening an open
    // capture answers true. false + reason, leaving nothing behind.
    virtual bool Open(uint16_t port, std::string* error) = 0;
    // Every process back, everything the capture made removed. Harmless when closed.
    virtual void Close() = 0;

    // Both are kept across Open. false + reason.
    virtual bool SetPort(uint16_t port, std::string* error) = 0;
    virtual bool SetRoutes(const CaptureRoutes& routes, std::string* error) = 0;
    // Every process of the engine's network namespace (the engine excepted). false + reason (also
    // when closed).
    virtual bool SetCaptureAll(bool all, std::string* error) = 0;

    // The process (a thread id stands for its process) is captured. false when closed, when the
    // process is gone or cannot be captured, or when it is the engine's own.
    virtual bool AddPid(pid_t pid) = 0;
    virtual bool RemovePid(pid_t pid) = 0;
    // Processes whose executable has this (UTF-8) name are captured: those running now and those
    // that start later. false when the name cannot be captured.
    virtual bool AddName(const std::string& name) = 0;
    virtual void RemoveName(const std::string& name) = 0;
    // Every captured process back, names forgotten, capture of all ended.
    virtual void CancelAll() = 0;
    virtual std::vector<pid_t> CapturedProcesses() const = 0;

    // The original destination of a connection the relay (or the DNS endpoint) accepted from
    // `peer`; false when the capture did not send it there (anyone may connect to loopback).
    virtual bool OriginalDestination(int acceptedFd, const sockaddr_storage& peer,
                                     sockaddr_storage* destination, socklen_t* length) = 0;

    // Whether the capture rewrites captured packets on their way (the fallback's rules) rather
    // than pointing the captured sockets themselves at the engine: a captured socket then still
    // names the peer it chose, not the engine's endpoint.
    virtual bool RewritesPackets() const { return false; }

    // What only the capture in the kernel does; the others answer that they do not.
    //
    // Registers the engine's endpoints as the only sockets captured traffic may reach.
    virtual bool RegisterEndpoints(uint16_t /*relayPort*/, uint16_t /*dnsPort*/,
                                   uint16_t /*udpPort*/, uint16_t /*udp6Port*/) {
        return false;
    }
    // The original destination of captured UDP kept under `ticket`.
    virtual bool UdpDestination(uint32_t /*ticket*/, sockaddr_storage* /*destination*/) const {
        return false;
    }
    // Reads the machine's addresses again (they stay direct, like loopback).
    virtual void RefreshLocalAddresses() {}
    // What was refused so far: captured UDP, and everything else by kind.
    virtual uint64_t RefusedUdpCount() const { return 0; }
    virtual CaptureRefusalCounts RefusalCounts() const { return {}; }
};

// Whether this build carries the capture in the kernel at all.
bool BpfCaptureBuilt();

// Opens the capture: in the kernel where it loads (unless VARNELO_CAPTURE=nftables is in the
// environment), else the cgroup and nftables capture; each first removes what crashed engines of
// the other kind left behind. `routes` are applied before it opens. nullptr + reason when neither
// opens. `mark`: the engine's socket mark; `stateDir`: where the fallback keeps its record.
std::unique_ptr<ProcessCapture> OpenProcessCapture(uint16_t port, const CaptureRoutes& routes,
                                                   uint32_t mark, const std::string& stateDir,
                                                   std::string* error);

}  // namespace varnelo::interceptor
