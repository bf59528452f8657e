// The upstream proxy's host as socket addresses: the system's resolver, a numeric host read
// without it, and a lookup bounded in time (the proxy check's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/socket.h>

namespace varnelo::interceptor {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Resolves a host (name or numeric address) for TCP; blocks. nullopt + *error when it does not
// resolve. The first address the system gives is taken.
using HostResolver = std::function<std::optional<SocketAddress>(const std::string& host,
                                                                uint16_t port, std::string* error)>;

// The system's resolver (getaddrinfo).
std::optional<SocketAddress> ResolveHost(const std::string& host, uint16_t port,
                                         std::string* error);

// A numeric IPv4 or IPv6 address with the port; nullopt for a name. Never blocks.
std::optional<SocketAddress> NumericAddress(const std::string& host, uint16_t port);

// ResolveHost bounded in time: the lookup runs on a thread of its own, and when it has not
// answered within `limit` the caller gets nullopt with the error "the lookup timed out" (the
// lookup finishes on its own later and its answer is dropped).
std::optional<SocketAddress> ResolveWithin(const std::string& host, uint16_t port,
                                           std::chrono::milliseconds limit, std::string* error,
                                           HostResolver resolver = ResolveHost);

}  // namespace varnelo::interceptor
