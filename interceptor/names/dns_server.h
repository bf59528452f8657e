// The engine's DNS endpoint: UDP and TCP on loopback, where the capture in the kernel sends the
// captured programs' port-53 traffic (the kernel shows a UDP reply as coming from the address the
// program asked). Each query is answered by a DnsAnswerer in the mode of the library-wide DNS
// setting at that moment; forwarded queries go through the current upstream proxy. One event
// loop serves the UDP sockets and every DNS-over-TCP connection; only forwarding, which waits on
// the proxy for up to seconds, runs on a few worker threads that hand each answer back to the
// loop. Connections and waiting queries are bounded. Only what the capture sent is answered (see
// the admission checks below): anything else is dropped or closed and recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "interceptor/common/failure_reason.h"
#include "interceptor/names/dns_setting.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/upstream_route.h"

namespace varnelo::interceptor {

struct DnsServerOptions {
    uint32_t mark = 0;       // SO_MARK of the forwarder's sockets (0: none, tests)
    int workers = 4;         // threads forwarding queries (UDP and TCP), one query each at a time
    size_t maxQueued = 512;  // UDP queries waiting for a worker; more are dropped (a TCP
                             // connection has at most one waiting, so they are bounded below)
    // TCP connections served at once. When all are taken, a new one closes the one that has
    // waited longest for a query, so that idle connections cannot keep the captured program out;
    // when every one has a query being forwarded, the new one is refused.
    int maxTcpConnections = 64;
    int tcpIdleMs = 10000;  // a TCP connection that sends nothing for this long ends
    // Whether a UDP query from `from`, received at the endpoint's address `at`, was sent by a
    // captured program; whether an accepted TCP connection (descriptor, peer) was. Either null:
    // everything is answered (tests of the answers). Called on the endpoint's event loop.
    std::function<bool(const sockaddr_storage& from, const sockaddr_storage& at)> admitUdp;
    std::function<bool(int fd, const sockaddr_storage& peer)> admitTcp;
    int forwardAttemptMs = 2000;
    // Where the mode comes from (the engine gives the library-wide setting); unset, the default
    // DnsSetting.
    std::function<DnsSetting()> setting;
};

class DnsServer {
  public:
    DnsServer(FakeAddressPool& pool, FailureLog* log, DnsServerOptions options = {});
    ~DnsServer();  // Stop()
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    // UDP and TCP on 127.0.0.1:port and [::1]:port (0: a free port, the same for all four when
    // possible; see Port()). false + reason when a socket cannot be made. Once per object.
    bool Start(uint16_t port, std::string* error);
    void Stop();
    uint16_t Port() const;

    // Thread-safe. null: no upstream, every query that would be forwarded gets SERVFAIL (the
    // capture must not send names here without one). Each forwarded query takes the proxy's
    // address from the route; while it has none, the query gets SERVFAIL.
    void SetUpstream(std::shared_ptr<UpstreamRoute> route);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnelo::interceptor
