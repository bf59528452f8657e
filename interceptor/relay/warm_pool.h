// What the relay learns about each upstream proxy, and a few connections to it kept warm:
// connected, greeted and authenticated, waiting for the request of the next relayed connection. A
// relayed connection that takes one sends its CONNECT at once and saves the TCP handshake and the
// greeting's round trips.
//
// The pool fills only while relayed connections ask for the upstream (none while nothing is
// relayed), keeps each connection a few seconds, holds at most a small number per upstream
// (proxies often limit connections per account) and turns itself off for an upstream that closes,
// refuses or fails such connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/unique_fd.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/proxy/socks5_client.h"

namespace varnelo::interceptor {

// Whether the upstream keeps bytes that arrive before it answered (see Socks5Mode).
enum class Pipelining { kUnknown, kWorks, kBroken };

struct WarmPoolLimits {
    size_t perUpstream = 2;  // connections kept or being made, per upstream; 0 turns the pool off
    int lifetimeMs = 4000;   // how long one waits for a request, and how long demand lasts
    int connectMs = 10000;   // TCP connect plus greeting and authentication
    uint32_t mark = 0;       // SO_MARK of the sockets
};

class WarmConnection;

// One upstream: where it is, what was learned, its warm connections. Lives as long as the pool.
struct UpstreamRecord {
    sockaddr_storage proxy{};
    socklen_t proxyLength = 0;
    std::string user, password;
    Pipelining pipelining = Pipelining::kUnknown;
    bool poolOff = false;
    // A relayed connection got through this upstream: the credentials and the way work. Until
    // then no warm connection is made (a wrong password is not tried again and again).
    bool proven = false;
    int64_t demandUntil = 0;  // the pool refills until then (loop clock, ms)
    std::vector<WarmConnection*> warm;
    size_t opened = 0;  // warm connections ever started (for tests and figures)
};

class WarmPool {
  public:
    WarmPool(EventLoop& loop, WarmPoolLimits limits);
    ~WarmPool();  // closes every warm connection
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    // The record of the upstream at proxy with these credentials (made on first use).
    UpstreamRecord& Record(const sockaddr* proxy, socklen_t length, const std::string& user,
                           const std::string& password);

    // A relayed connection is about to use the upstream, or got through it: keep the pool filled
    // for a while (once the upstream is proven).
    void NoteDemand(UpstreamRecord& record);

    // A connection ready for its request (Socks5State::kReady), taken out of the pool, or nullopt.
    // The socket stays registered with the loop: the taker rebinds it to its own handler
    // (EventLoop::Rebind) or removes it before the loop runs on.
    struct Taken {
        UniqueFd fd;
        std::unique_ptr<Socks5Client> socks;
    };
    std::optional<Taken> Take(UpstreamRecord& record);

    // The upstream closed, refused or failed a warm connection: close the others, make no more.
    void TurnOff(UpstreamRecord& record);

    // Frees the connections that finished during the last batch of events (call after it).
    void Collect();

    size_t WarmCount(const UpstreamRecord& record) const { return record.warm.size(); }

  private:
    friend class WarmConnection;
    void Fill(UpstreamRecord& record);
    void Finished(WarmConnection* connection, bool upstreamFault);

    EventLoop& loop_;
    WarmPoolLimits limits_;
    std::map<std::string, std::unique_ptr<UpstreamRecord>> records_;
    std::vector<std::unique_ptr<WarmConnection>> owned_;
    std::vector<std::unique_ptr<WarmConnection>> finished_;
};

}  // namespace varnelo::interceptor
