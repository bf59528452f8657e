// Blocking I/O bounded by a deadline, and the SOCKS5 state machines driven with it: for the
// engine's own short exchanges with the proxy (the proxy check, "测试代理", DNS over TCP through
// the proxy) and for tests. Every wait is a poll() with the time left;
// nothing waits past the deadline. After a failure errno tells the system's reason: ETIMEDOUT
// for the deadline, 0 for a connection the other side closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/unique_fd.h"
#include "interceptor/common/failure_reason.h"
#include "interceptor/proxy/socks5_client.h"
#include "interceptor/proxy/socks5_greeting.h"
#include "interceptor/proxy/socks5_udp.h"

namespace varnelo::interceptor {

// A monotonic deadline in milliseconds (EventLoop::NowMs() + budget).
using DeadlineMs = int64_t;

// A connected TCP socket to `address` (marked when `mark` is nonzero), or invalid + *why
// (kProxyUnreachable, kProxyTimeout, kOutOfDescriptors).
UniqueFd ConnectBefore(const sockaddr* address, socklen_t length, uint32_t mark,
                       DeadlineMs deadline, FailureReason* why);

// Sends every byte / reads exactly `out.size()` bytes before the deadline. false + *why
// (kProxyTimeout, kProxyClosed).
bool SendAllBefore(int fd, std::span<const uint8_t> data, DeadlineMs deadline, FailureReason* why);
bool ReadExactBefore(int fd, std::span<uint8_t> out, DeadlineMs deadline, FailureReason* why);

// Runs the greeting and authentication on a connected socket. false + *why (the greeting's
// Error() tells more when it failed).
bool Socks5GreetBefore(int fd, Socks5Greeting& greeting, DeadlineMs deadline, FailureReason* why);

// Runs a CONNECT handshake on a connected socket. false + *why.
bool Socks5ConnectBefore(int fd, Socks5Client& client, DeadlineMs deadline, FailureReason* why);

// A UDP association made through a proxy: the control connection (the association lives as long
// as it does), a UDP socket connected to the relay address, and that address.
struct UdpAssociation {
    UniqueFd control;
    UniqueFd udp;
    sockaddr_storage relay{};
    socklen_t relayLength = 0;
};

// Connects to the proxy, authenticates, asks for UDP ASSOCIATE and opens the UDP socket (same
// family as the relay, marked like the control connection). nullopt + *why: kProxyNoUdp when
// the proxy refuses the command, and the connection's reasons otherwise.
std::optional<UdpAssociation> OpenUdpAssociation(const sockaddr* proxy, socklen_t proxyLength,
                                                 const std::string& user,
                                                 const std::string& password, uint32_t mark,
                                                 DeadlineMs deadline, FailureReason* why);

}  // namespace varnelo::interceptor
