// Tells the engine's UDP endpoints (names and other UDP) whether a datagram that reached them was
// sent from a socket of a captured program. The capture in the kernel sends only captured
// programs' datagrams there, but any process on the machine can send to a loopback port itself:
// such datagrams must not be resolved or relayed through the user's proxy.
//
// The sending socket is found with a socket-diagnostics lookup (what `ss` uses) by the address
// and port the datagram came from; it is a captured program's when one of the captured
// processes holds it (one of its descriptors is that socket). What the processes hold is read
// from /proc/PID/fd and kept, and read again when a socket is not found there, except:
// - when the socket's user is none of the captured processes' users (their ids are read from
//   /proc/PID/status once per process, and again once a second): a flood from another user
//   costs a lookup or two a datagram and no read of the descriptors;
// - after a read that did not find the socket, until nine times that read's duration has passed
//   (a flood of sockets that are not captured takes at most a tenth of the engine's thread).
// An address and port found not to be a captured program's is refused again without a look for
// a second (a flood from the same sockets then costs a table lookup a datagram). Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"

namespace varnelo::interceptor {

// What the kernel's socket diagnostics tell of a socket.
struct SocketIdentity {
    uint64_t inode = 0;
    uint32_t uid = 0;
};

// The UDP socket of this network namespace that a datagram from `from` to `to` came from (both
// as the receiver saw them; AF_INET or AF_INET6). nullopt when there is none (it was closed, or
// the datagram was not sent from this namespace) or the kernel cannot tell. `diag`: a
// NETLINK_SOCK_DIAG socket (see OpenSocketDiag).
std::optional<SocketIdentity> UdpSenderOf(int diag, const sockaddr_storage& from,
                                          const sockaddr_storage& to);
// The UDP socket of this network namespace bound to `local` (its address, or the wildcard, and
// its port), whatever its peer: for a datagram whose destination was rewritten on its way, so that
// its socket still names another peer. Lists the namespace's UDP sockets of the family.
std::optional<SocketIdentity> UdpSocketBoundTo(int diag, const sockaddr_storage& local);
UniqueFd OpenSocketDiag();

class CapturedSockets {
  public:
    // The captured processes (thread-group ids) of the moment; every process (the engine
    // excepted) while `all` answers true.
    using Processes = std::function<std::vector<pid_t>()>;
    using All = std::function<bool()>;

    CapturedSockets(Processes processes, All all);
    CapturedSockets(const CapturedSockets&) = delete;
    CapturedSockets& operator=(const CapturedSockets&) = delete;

    // The sending socket's identity when a captured process holds it; nullopt otherwise. `to`
    // of family AF_UNSPEC: where the datagram was sent is not known (rules rewrote it on its way).
    std::optional<SocketIdentity> Sender(const sockaddr_storage& from, const sockaddr_storage& to);
    // The socket's identity now (the sender may have closed it and another taken its port).
    std::optional<SocketIdentity> Current(const sockaddr_storage& from, const sockaddr_storage& to);

    // How often /proc was read and how long that took in all (diagnostics, load tests).
    uint64_t Reads() const;
    std::chrono::microseconds ReadTime() const;

  private:
    using Clock = std::chrono::steady_clock;
    bool Held(const SocketIdentity& socket);
    bool UserCaptured(const std::vector<pid_t>& pids, uint32_t uid, Clock::time_point now);
    void ReadHeld(const std::vector<pid_t>& pids);

    Processes processes_;
    All all_;
    mutable std::mutex mutex_;
    UniqueFd diag_;
    // The socket inodes held by captured processes, as last read, and when the next read may be.
    std::unordered_set<uint64_t> held_;
    Clock::time_point nextRead_{};
    // The user ids of each captured process, and when they were all read.
    std::unordered_map<pid_t, std::unordered_set<uint32_t>> users_;
    Clock::time_point usersReadAt_{};
    // Addresses and ports refused lately, and until when they stay refused.
    std::unordered_map<std::string, Clock::time_point> refused_;
    static constexpr size_t kMaxRefused = 65536;
    uint64_t reads_ = 0;
    std::chrono::microseconds readTime_{0};
};

}  // namespace varnelo::interceptor
