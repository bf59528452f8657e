// Small socket operations of the relays, the endpoints and the proxy exchanges. Every descriptor
// made here is non-blocking and close-on-exec.
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

#include "base/unique_fd.h"

namespace varnelo::interceptor {

bool IsLoopbackAddress(const sockaddr* address);  // 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104

// The loopback address of the family (AF_INET: 127.0.0.1, AF_INET6: ::1) with the port, and its
// length.
sockaddr_storage LoopbackAddress(int family, uint16_t port, socklen_t* length);

// Connections that never leave the machine (those the listeners of ListenLoopback take, and
// those StartConnect makes to a loopback address, such as a proxy on this machine) use a
// congestion control that does not pace. A pacing one (BBR, the default on some systems) only
// spreads a burst out over timers on such a link: the receiver wakes more often for less. On
// bench-relay under BBR, dante spent less CPU per gigabyte and the single stream carried about a
// quarter more behind an engine with unpaced local sockets. Connections to other machines keep
// the system's choice. The side of a local connection that carries bytes toward the engine's
// peer (the receive side of an accepted one, the send side of one to a proxy here) has a bounded
// buffer instead of autotuning.
//
// A listening TCP socket on the loopback address of the family (AF_INET: 127.0.0.1, AF_INET6:
// ::1 with IPV6_V6ONLY). Invalid + *error (and errno kept) when it cannot be made.
UniqueFd ListenLoopback(int family, uint16_t port, std::string* error);

// The local port a socket is bound to (0 on failure).
uint16_t LocalPort(int fd);

// Where a redirected connection was headed (SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST).
bool OriginalDestination(int fd, sockaddr_storage* destination, socklen_t* length);

void SetNoDelay(int fd);

// Starts a non-blocking connect to address, with the socket marked when mark is nonzero.
// Invalid + errno set when the socket cannot be made or marked, or the connect fails at once.
UniqueFd StartConnect(const sockaddr* address, socklen_t length, uint32_t mark);

// The pending error of a socket (SO_ERROR), 0 when none.
int SocketError(int fd);

// Closes with a reset instead of an orderly close, so the peer learns of the failure.
void CloseWithReset(UniqueFd& fd);

// An IPv4-mapped IPv6 address becomes the plain IPv4 address (with *length, when given, its
// length); other addresses are kept.
void UnmapIpv4(sockaddr_storage* address, socklen_t* length = nullptr);

// "192.0.2.1:80", "[2001:db8::1]:53"; "?" for other families.
std::string AddressText(const sockaddr* address);
inline std::string AddressText(const sockaddr_storage& address) {
    return AddressText(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace varnelo::interceptor
