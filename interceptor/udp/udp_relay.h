// The engine's UDP relay: carries the datagrams of captured program sockets through the upstream
// SOCKS5 proxy with UDP ASSOCIATE. One association per program socket (its source address and
// port), made on the first datagram; each datagram is wrapped for the proxy's relay address and
// each reply handed back with the address the program sent to. An association ends after an idle
// time, when its TCP control connection ends, and when a new one needs its place. Bounded: the
// associations in all, and per association the destinations remembered and the datagrams kept
// while it is being made. Nothing is ever sent to a destination directly:
// a datagram that cannot go through the proxy is dropped and the reason logged (fail closed).
//
// The engine's UDP endpoint (UdpEndpoint), where the capture in the kernel sends captured
// datagrams, feeds it through Send and receives replies through UdpDelivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/socket.h>

#include "interceptor/common/failure_reason.h"
#include "interceptor/common/flow_status.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/upstream_route.h"

namespace varnelo::interceptor {

// Where replies go back to the program. Called on the relay's thread.
class UdpDelivery {
  public:
    virtual ~UdpDelivery() = default;
    // A datagram for the program socket `program`, coming from `from`: the very address the
    // program sent to when the reply answers one of its datagrams (for a fake address, the fake
    // address), else the address the proxy reports.
    virtual void Deliver(const sockaddr_storage& program, const sockaddr_storage& from,
                         std::span<const uint8_t> payload) = 0;
};

struct UdpRelayOptions {
    uint32_t mark = 0;   // SO_MARK of the engine's sockets (0: none, tests)
    int idleMs = 60000;  // an association without traffic either way ends
    // Program sockets carried at once (each holds two descriptors). A new one beyond them takes
    // the place of the one idle longest, when that one has been idle for evictAfterMs; else its
    // datagrams are dropped and recorded.
    size_t maxAssociations = 4096;
    int evictAfterMs = 5000;
    int handshakeMs = 10000;         // connect + SOCKS5 handshake of the control connection
    int retryAfterFailureMs = 1000;  // datagrams of a socket whose association failed are dropped
                                     // for this long before a new attempt
    size_t maxPending = 64;          // datagrams kept per association while it is being made
    size_t maxDestinations = 1024;   // reply addresses remembered per association
    int busyPollUs = 200;            // polling window after forwarding (see busy_poll.h); 0: none
};

class UdpRelay {
  public:
    // `log`: where failures are recorded (may be null). `pool`: the fake addresses of the DNS
    // answers (may be null: no address is then fake).
    UdpRelay(UdpDelivery& delivery, FailureLog* log, FakeAddressPool* pool,
             UdpRelayOptions options = {});
    ~UdpRelay();  // Stop()
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    bool Start(std::string* error);  // the relay's thread; once per object (not again after Stop)
    void Stop();                     // every association closed, thread joined

    // Thread-safe. null: no upstream, every datagram handed over is dropped (the capture must
    // not hand UDP over without one). Each new association takes the proxy's address from the
    // route; while it has none, datagrams are dropped. Associations made through the previous
    // upstream are closed.
    void SetUpstream(std::shared_ptr<UpstreamRoute> route);

    // Thread-safe: the datagram `payload` from the program socket `source` to `destination`
    // (AF_INET / AF_INET6; IPv4-mapped IPv6 destinations go out as IPv4). Returns at once; the
    // datagram is queued for the relay's thread, or dropped when it cannot be carried.
    void Send(const sockaddr_storage& source, const sockaddr_storage& destination,
              std::span<const uint8_t> payload);

    // Runs `onReadable` on the relay's own thread whenever `fd` becomes readable (edge-triggered:
    // read until EAGAIN); a Send made from there skips the hand-over to the relay's thread. Call
    // after Start; `fd` must stay open until Stop.
    bool WatchReadable(int fd, std::function<void()> onReadable);

    // Runs `task` on the relay's own thread every `everyMs` milliseconds, from Start to Stop.
    // Call after Start.
    void Every(int everyMs, std::function<void()> task);
    // On the relay's own thread (a task or a watched reader): ends the association of the program
    // socket `source`, if it has one.
    void CloseAssociation(const sockaddr_storage& source);

    size_t AssociationCount() const;  // program sockets with an association (being made, ready, or
                                      // failed and waiting for the retry time)
    uint64_t DroppedCount() const;    // datagrams dropped so far, either way
    // Every association (its latest destination, payload bytes each way) and the sums of the
    // ended ones, from the relay's thread; nullopt when it does not answer within `waitMs`, an
    // empty report when not running. Thread-safe, but not concurrent with Stop.
    std::optional<FlowReport> Report(int waitMs) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnelo::interceptor
