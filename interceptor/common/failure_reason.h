// Why the engine could not carry a connection (or a datagram, or a name lookup), in the plain words
// the user reads in SunnyNetError, and a thread-safe log of the latest failure with a count per
// reason. Every part of the engine that gives up on traffic records its reason here, one way.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::interceptor {

enum class FailureReason : uint8_t {
    kProxyHostNotFound,        // the proxy's host name does not resolve
    kProxyUnreachable,         // no TCP connection to the proxy (refused, no route)
    kProxyTimeout,             // the proxy did not answer in time
    kProxyClosed,              // the proxy closed the connection during the handshake
    kProxyNotSocks5,           // the answer is not SOCKS5
    kProxyAuthRefused,         // user name or password refused
    kProxyMethodUnsupported,   // the proxy wants an authentication method we do not offer
    kProxyRefusedRequest,      // the proxy refused the request (general failure, rule set)
    kDestinationUnreachable,   // the proxy could not reach the destination (net/host)
    kDestinationRefused,       // the destination refused the connection
    kProxyNoUdp,               // the proxy does not carry UDP (UDP ASSOCIATE refused)
    kProxyCommandUnsupported,  // the proxy does not support the request (other commands)
    kProxyBadReply,            // malformed answer from the proxy
    kDestinationUnknown,       // the original destination of a captured connection is unknown
    kSelfLoop,                 // a connection aimed at the engine itself
    kOutOfDescriptors,         // the engine ran out of file descriptors
    kDirectConnectFailed,      // no proxy set: the direct connection failed
    kNameNotResolved,          // a name lookup of a captured program could not be answered
    kFakeAddressUnknown,       // a fake address that stands for no name (an outdated answer)
    kUdpNotCarried,            // UDP of captured programs refused: no proxy carries it here
    kOutsiderRefused,          // a process that is not captured aimed at the engine's endpoints
    kEngineAddressTaken,       // the socket at the engine's address is not the engine's own
    kSocketKindRefused,        // a captured program's raw, ping or UDP-Lite socket
    kDirectPacketDropped,      // a captured program's packet that would have left directly
    kResolverDaemonRefused,    // a captured program's connect to a name-lookup daemon
    kFakeAddressesExhausted,   // every fake address may still be held by a program: SERVFAIL
    kNotFromCapture,           // traffic at the engine's endpoints that the capture did not send
    kUdpAssociationsFull,      // the engine carries as many UDP sockets as it may
    kDnsTcpConnectionsFull,    // the engine's DNS endpoint has as many TCP connections as it may
    kCount
};

// The reason in plain words, e.g. "user name or password refused by the proxy".
std::string_view FailureText(FailureReason reason);
// The reason's stable name in the status snapshot, e.g. "proxy_auth_refused": the program maps
// it to its own words. Every reason has one of its own ("unknown" only past kCount).
std::string_view FailureKey(FailureReason reason);

// One recorded failure: its reason, detail and wall-clock time (milliseconds since 1970).
struct FailureEntry {
    FailureReason reason{};
    std::string detail;
    int64_t atMs = 0;
};

class FailureLog {
  public:
    // Keeps `reason` (with an optional detail such as an address) as the latest failure and counts
    // it. Thread-safe; cheap enough for the relay's thread.
    void Record(FailureReason reason, std::string_view detail = {});

    // The latest failure as "<text>" or "<text> (<detail>)"; "" when none was recorded since the
    // last Clear().
    std::string Latest() const;
    uint64_t Count(FailureReason reason) const;
    // The latest failures, oldest first (at most kRecentKept).
    std::vector<FailureEntry> Recent() const;
    void Clear();

    static constexpr size_t kRecentKept = 32;

  private:
    mutable std::mutex mutex_;
    std::string latest_;
    std::array<FailureEntry, kRecentKept> recent_{};  // a ring; next_ is the next slot
    uint64_t recorded_ = 0;
    std::array<std::atomic<uint64_t>, static_cast<size_t>(FailureReason::kCount)> counts_{};
};

}  // namespace varnelo::interceptor
