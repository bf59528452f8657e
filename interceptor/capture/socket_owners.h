// Which process holds a socket, found from outside: a captured program's end of a relayed
// connection (or the source of its datagrams) is looked up by its local address and port in the
// kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6 of the engine's network namespace), and
// the socket's inode among the descriptors of the candidate processes. For the status snapshot:
// read only when asked, never on the relay's path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace varnelo::interceptor {

struct SocketQuery {
    bool udp = false;
    sockaddr_storage local{};  // the socket's own address and port
    // The address it is connected to; family 0: any. Several TCP sockets may share a local
    // address and port (connections to different places): a TCP query names its peer.
    sockaddr_storage remote{};
    pid_t owner = 0;  // filled: 0 when not found
};

// Fills `owner` of every query with the candidate process that holds such a socket. `procRoot`
// is "/proc" (tests give a folder of their own).
void FindSocketOwners(std::vector<SocketQuery>& queries, const std::vector<pid_t>& candidates,
                      const std::string& procRoot = "/proc");

// The kernel's spelling of a local address in its socket tables: "0100007F:1F90" for
// 127.0.0.1:8080 (the address's 32-bit words in this machine's byte order, the port in host
// order), IPv6 as four such words. Empty for other families.
std::string KernelSocketAddress(const sockaddr_storage& address);

}  // namespace varnelo::interceptor
