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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/capture.h"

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

// The original destination recorded by the kernel for an IPv4-mapped address becomes a plain
// IPv4 address (what the proxy is asked for); other addresses are kept.
void UnmapIpv4(sockaddr_storage* address, socklen_t* length);

class BpfCapture {
  public:
    BpfCapture();
    ~BpfCapture();  // Close()
    BpfCapture(const BpfCapture&) = delete;
    BpfCapture& operator=(const BpfCapture&) = delete;

    // Whether this build carries the kernel programs at all.
    static bool Built();

    // Removes dead owners' pins, loads and attaches the programs and pins them. `port` 0: captured
    // TCP is refused until a port is set. false + reason (no BTF, no rights, an old kernel...),
    // leaving nothing behind. Opening an open capture answers true.
    bool Open(uint16_t port, std::string* error);
    bool IsOpen() const;
    void Close();  // detaches and unpins everything; harmless when closed

    bool SetPort(uint16_t port, std::string* error);
    // `dnsPort`: the engine's DNS endpoint on loopback, where captured processes' DNS traffic
    // (port 53, UDP and TCP, to any address) is sent; 0 leaves names alone. `udpClosed`: the rest
    // of their UDP to outside addresses must not go direct: it is sent to the engine's UDP
    // endpoint at `udpPort` (see UdpCapture), or refused while that is 0. Kept across Open.
    bool SetNameAndUdpCapture(uint16_t dnsPort, bool udpClosed, uint16_t udpPort,
                              std::string* error);
    // The original destination of captured UDP kept under `ticket`; false when none.
    bool UdpDestination(uint32_t ticket, sockaddr_storage* destination) const;
    // UDP connects and sends of captured processes refused so far (while `udpClosed`).
    uint64_t RefusedUdpCount() const;

    // Every process of the engine's network namespace (the engine excepted).
    bool SetCaptureAll(bool all, std::string* error);

    // Captures the process (a thread id stands for its process). false when closed, when the
    // process is gone, or when it is the engine's own.
    bool AddPid(pid_t pid);
    bool RemovePid(pid_t pid);
    // Processes whose executable has this (UTF-8) name are captured when they start.
    bool AddName(const std::string& name);
    void RemoveName(const std::string& name);
    // Why Windows programs under Wine are not captured (for SunnyNetError); empty when they are,
    // or when closed.
    std::string WineNote() const;
    // Forgets every captured process, every name and the capture of all.
    void CancelAll();

    // Reads the machine's addresses again (they stay direct, like loopback).
    void RefreshLocalAddresses();

    // The original destination of a connection accepted by the engine's listeners from peer;
    // false when the kernel recorded none (the connection was not redirected by this capture).
    bool OriginalDestination(int acceptedFd, const sockaddr_storage& peer,
                             sockaddr_storage* destination, socklen_t* length);

    // For tests and diagnostics.
    std::vector<pid_t> CapturedProcesses() const;
    std::string PinDirectory() const;  // empty when closed

  private:
    struct Skeleton;
    bool WriteConfigLocked(std::string* error);
    void CloseLocked();
    void RefreshLocalAddressesLocked();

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
    bool all_ = false;
    uint64_t netnsCookie_ = 0;
};

}  // namespace varnelo::interceptor
