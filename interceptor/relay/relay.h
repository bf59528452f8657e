// The engine's relay: accepts the connections the capture redirects to it and carries each one,
// through the upstream SOCKS5 proxy when one is set, to its original destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "interceptor/common/failure_reason.h"
#include "interceptor/common/flow_status.h"
#include "interceptor/proxy/upstream_route.h"

namespace varnelo::interceptor {
class FailureLog;
class FakeAddressPool;
}  // namespace varnelo::interceptor

namespace varnelo::interceptor {

// The mark every outgoing socket of the engine carries (SO_MARK), so that the capture rules let
// the engine's own connections pass. "VNLO".
inline constexpr uint32_t kEngineMark = 0x564e4c4f;

// Time limits of the relay. Defaults suit real use; tests shorten them.
struct RelayTimeouts {
    int connectMs = 10000;    // TCP connect to the upstream or the destination
    int handshakeMs = 10000;  // SOCKS5 greeting, authentication and CONNECT reply
    // A pipelined authentication unanswered this long (plus four times the greeting's round
    // trip) means the proxy drops pipelined bytes: the connection is retried the textbook way.
    int pipelineStallMs = 1500;
    // Warm connections per upstream (0: none) and how long each waits for a request.
    size_t warmPerUpstream = 2;
    int warmMs = 4000;
};

// Finds where an accepted connection (from peer, as accept reported it) was headed. The default
// reads SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST (the nftables capture); the engine gives one that
// asks the capture in use (the kernel capture keeps the destination itself), tests their own.
// Answers false when it cannot tell (the connection is then closed).
using DestinationResolver = std::function<bool(int acceptedFd, const sockaddr_storage& peer,
                                               sockaddr_storage* destination, socklen_t* length)>;

class Relay {
  public:
    // Mark put on every outgoing socket (SO_MARK; needs CAP_NET_ADMIN). A connection whose
    // outgoing socket cannot be marked is closed. 0 = no mark (tests without root).
    explicit Relay(uint32_t socketMark);
    ~Relay();  // Stop()
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Listens on 127.0.0.1:port and [::1]:port and starts the relay's thread. false + reason when
    // a listener cannot be made (the port in use...) or the relay already runs. A machine without
    // IPv6 loopback gets the IPv4 listener only. Port 0 picks a free port (see Port()), for tests.
    // Raises the process's soft limit of open files to its hard limit: every relayed connection
    // holds up to six descriptors (two sockets, two pipes). A reserve below the limit is never
    // handed to new connections: once an accepted connection would eat into it, the connection
    // is refused, so the connections already carried can still open their way out.
    bool Start(uint16_t port, std::string* error);
    void Stop();  // closes listeners and every connection, joins; harmless when not started

    // Thread-safe and never blocks; null = direct. Applies to connections accepted afterwards.
    // Each takes the proxy's address from the route when it begins; while the route has none,
    // connections fail closed.
    void SetUpstream(std::shared_ptr<UpstreamRoute> route);
    size_t ConnectionCount() const;  // live relayed connections
    // Every live connection and the sums of the ended ones, as the relay's thread sees them
    // between two rounds of events. nullopt when that thread does not answer within `waitMs`;
    // an empty report when the relay is not running. Thread-safe, but not concurrent with Stop.
    std::optional<FlowReport> Report(int waitMs) const;

    // The port the listeners are bound to (0 when not started).
    uint16_t Port() const;

    // Call before Start. The resolver finds where an accepted connection was headed.
    void SetDestinationResolver(DestinationResolver resolver);
    // Where the relay records why it refused or gave up a connection (unknown destination, one
    // aimed at the engine itself, no descriptors left, the proxy's answer...). Not owned, may be
    // null; call before Start; must outlive the relay.
    void SetFailureLog(FailureLog* log);
    void SetTimeouts(RelayTimeouts timeouts);
    // Thread-safe; applies to connections accepted afterwards. While a pool is set (names are
    // answered with fake addresses), a connection to one of the pool's fake addresses asks the
    // proxy for the name the address stands for (SOCKS5 address type 3) and holds its slot while it
    // lives; one to a fake address that stands for no name, or one without a proxy, is refused and
    // recorded. Never sent anywhere directly. Not owned; null: no address is fake (the range is
    // ordinary).
    void SetFakeAddresses(FakeAddressPool* pool);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnelo::interceptor
