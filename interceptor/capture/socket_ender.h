// Capture that takes effect at once: a process captured while it runs keeps the connections it
// made before, which the capture's hooks never see again (a connected UDP socket's send() carries
// no address). These are ended once, in the kernel (socket iterators and bpf_sock_destroy, kernel
// 6.5 on), so that the program reconnects, through the capture. Only connections to peers off
// this machine are ended; those to the engine and to the machine's own addresses stay, and so do
// sockets that are only bound or not connected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnelo::interceptor {

// The processes started by `pid`, their children and so on (not `pid` itself), as they are now.
std::vector<pid_t> DescendantsOf(pid_t pid);

// The inodes of the sockets a process holds (what /proc/PID/fd shows as "socket:[N]").
std::vector<uint64_t> SocketInodesOf(pid_t pid);

class SocketEnder {
  public:
    SocketEnder();
    ~SocketEnder();
    SocketEnder(const SocketEnder&) = delete;
    SocketEnder& operator=(const SocketEnder&) = delete;

    // Loads the iterators, sharing (not copying) the capture's map of the machine's addresses and
    // its map of captured sockets. false + reason (an older kernel, no rights), leaving nothing
    // behind.
    bool Open(int localAddressesMap, int capturedSocketsMap, std::string* error);
    bool IsOpen() const;

    // Ends the established TCP connections and the connected UDP sockets to peers off this
    // machine that `pids` hold, in the calling thread's network namespace, and marks their other
    // sockets as the capture's. Answers how many were ended, -1 when it cannot (not open, the
    // kernel refused).
    int EndConnectionsOf(const std::vector<pid_t>& pids);

  private:
    struct Programs;
    std::unique_ptr<Programs> programs_;
};

}  // namespace varnelo::interceptor
