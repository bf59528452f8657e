// The way to the upstream proxy that the TCP relay, the UDP relay and the DNS forwarding all
// take: the proxy as set (host, port, user name, password) and where its host is now. The
// address the proxy check found serves first; a name is looked up again in the background as its
// answer ages, so that every new connection, association or forwarded query goes to what the
// name means now and not to what it meant when the proxy was set. None of them looks it up
// itself.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "interceptor/proxy/proxy_address.h"
#include "interceptor/proxy/proxy_url.h"

namespace varnelo::interceptor {

class UpstreamRoute : public std::enable_shared_from_this<UpstreamRoute> {
  public:
    struct Options {
        std::chrono::milliseconds ttl{30000};   // an answer older than this is looked up again
        std::chrono::milliseconds retry{2000};  // the wait after a lookup that failed
    };

    // `known`: an answer just found (by the proxy check), used until the ttl has passed. A
    // numeric host is its own answer and is never looked up. For a name without an answer, the
    // first lookup starts at once in the background.
    static std::shared_ptr<UpstreamRoute> Create(Upstream proxy, std::optional<SocketAddress> known,
                                                 Options options, HostResolver resolver);
    static std::shared_ptr<UpstreamRoute> Create(Upstream proxy,
                                                 std::optional<SocketAddress> known = {});

    // Never blocks (the relays' threads ask it for each new connection or association). The
    // address to connect to; nullopt while the name has never resolved. When the answer is
    // older than the ttl, a new lookup starts in the background and the old answer serves until
    // it is done; a lookup that fails keeps the last good answer and is retried after `retry`.
    std::optional<SocketAddress> Current();

    const Upstream& Proxy() const { return proxy_; }
    std::string Text() const;       // "host:port", for the failure log
    std::string LastError() const;  // why the latest lookup failed ("" after a success)
    int Lookups() const;            // lookups started, for tests

  private:
    using Clock = std::chrono::steady_clock;
    UpstreamRoute(Upstream proxy, Options options, HostResolver resolver);
    void StartLookup();  // with mutex_ held
    void LookupDone(std::optional<SocketAddress> answer, std::string error);

    const Upstream proxy_;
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
