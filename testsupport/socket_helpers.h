// Socket helpers for tests and benchmarks: address building and printing, blocking connections
// on loopback, and loops that send, write or read a whole buffer. They never throw; failures are
// results (false, an invalid descriptor).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace varnelo::testsupport {

// The project's descriptor owner.
using varnelo::UniqueFd;

// An IPv6 address when `host` holds a ':', IPv4 otherwise. ParseAddress is false when the
// text is no address of that family; MakeAddress then leaves the address zero.
bool ParseAddress(const std::string& host, uint16_t port, sockaddr_storage* out);
sockaddr_storage MakeAddress(const std::string& host, uint16_t port);
// The length of the address's family's sockaddr.
socklen_t AddressLength(const sockaddr_storage& address);
// The address alone ("10.0.0.1", "fd00::1") and the port alone.
std::string HostText(const sockaddr_storage& address);
uint16_t PortOf(const sockaddr_storage& address);

// 127.0.0.1:port.
sockaddr_in Loopback(uint16_t port);

// SO_RCVTIMEO and SO_SNDTIMEO of `seconds`.
void SetTimeouts(int fd, int seconds);

// A blocking TCP connection to 127.0.0.1:port with 10 s time-outs; invalid on failure.
UniqueFd ConnectTo(uint16_t port);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to `address` with SO_REUSEADDR, listening
// with `backlog` when it is a stream socket; invalid on failure.
UniqueFd BoundSocket(const sockaddr_storage& address, int type, int backlog = 1024);

// These three resume after signals and are false on an error or a time-out.
// Sends everything on a socket without raising SIGPIPE.
bool SendAll(int fd, const void* data, size_t size);
bool SendAll(int fd, const std::string& data);
// Writes everything to any descriptor (a pipe, a socket).
bool WriteAll(int fd, const void* data, size_t size);
// Reads exactly `size` bytes; false too when the peer's end comes first.
bool ReadExactly(int fd, void* data, size_t size);
// Reads until the peer's end (false on error or time-out).
bool ReadToEnd(int fd, std::string* data);

// `size` bytes that look random, the same for the same seed.
std::string Pattern(size_t size, uint32_t seed);

}  // namespace varnelo::testsupport
