// Where the upstream proxy is: its host name resolved, with a short cache, so that every new
// connection goes to what the name means now and not to what it meant when the proxy was set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class ProxyAddressCache : public std::enable_shared_from_this<ProxyAddressCache> {
  public:
    struct Options {
        std::chrono::milliseconds ttl{30000};   // an answer older than this is looked up again
        std::chrono::milliseconds retry{2000};  // the wait after a lookup that failed
    };

    // `known`: an answer just found (by the proxy check), used until the ttl has passed. A
    // numeric host is its own answer and is never looked up. For a name without an answer, the
    // first lookup starts at once in the background.
    static std::shared_ptr<ProxyAddressCache> Create(std::string host, uint16_t port,
                                                     std::optional<SocketAddress> known,
                                                     Options options, HostResolver resolver);
    static std::shared_ptr<ProxyAddressCache> Create(std::string host, uint16_t port,
                                                     std::optional<SocketAddress> known = {});

    // Never blocks (the relay's thread asks it for each new connection). The address to connect
    // to; nullopt while the name has never resolved. When the answer is older than the ttl, a
    // new lookup starts in the background and the old answer serves until it is done; a lookup
    // that fails keeps the last good answer and is retried after `retry`.
    std::optional<SocketAddress> Current();

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    std::string LastError() const;  // why the latest lookup failed ("" after a success)
    int Lookups() const;            // lookups started, for tests

  private:
    using Clock = std::chrono::steady_clock;
    ProxyAddressCache(std::string host, uint16_t port, Options options, HostResolver resolver);
    void StartLookup();  // with mutex_ held
    void LookupDone(std::optional<SocketAddress> answer, std::string error);

    const std::string host_;
    const uint16_t port_;
    const Options options_;
    const HostResolver resolver_;
    bool numeric_ = false;
    mutable std::mutex mutex_;
    std::optional<SocketAddress> answer_;
    Clock::time_point nextLookup_{};
    bool looking_ = false;
    int lookups_ = 0;
    std::string lastError_;
};

}  // namespace varnelo::interceptor
