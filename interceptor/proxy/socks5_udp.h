// SOCKS5 UDP ASSOCIATE (RFC 1928 section 7): the request header every datagram carries through
// the proxy's relay, and the client side of the association's TCP control connection as a state
// machine that does no I/O (the greeting and authentication of Socks5Greeting, then the request;
// the same shape as Socks5Client: send Output(), feed back what the proxy answers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "interceptor/common/failure_reason.h"
#include "interceptor/proxy/socks5_failure.h"
#include "interceptor/proxy/socks5_greeting.h"
#include "interceptor/proxy/socks5_protocol.h"

namespace varnelo::interceptor {

// Appends to *out the datagram for the proxy's relay: RSV, FRAG 0, the destination (IPv4, IPv6
// or name) and the payload. false (nothing appended) when the destination cannot be expressed
// (unusable, empty name or longer than 255 bytes).
bool WrapUdpDatagram(const Socks5Target& destination, std::span<const uint8_t> payload,
                     std::vector<uint8_t>* out);

// The longest header: RSV, FRAG, ATYP, a name's length byte, a name of 255 bytes, the port.
inline constexpr size_t kMaxUdpHeader = 3 + 1 + 1 + 255 + 2;
using UdpHeader = std::array<uint8_t, kMaxUdpHeader>;

// Writes into *out the header that WrapUdpDatagram puts before the payload, so that the payload
// can be sent after it without a copy; its length, or 0 when the destination cannot be expressed.
size_t WriteUdpHeader(const Socks5Target& destination, UdpHeader* out);

struct UdpDatagramView {
    Socks5Target source;               // where the datagram came from, as the proxy says
    std::span<const uint8_t> payload;  // points into the datagram given to UnwrapUdpDatagram
};

// The payload and source of a datagram from the relay; nullopt for datagrams that are to be
// dropped: fragments (FRAG != 0, reassembly is optional and not done), unknown address types,
// empty names, and datagrams too short for their header.
std::optional<UdpDatagramView> UnwrapUdpDatagram(std::span<const uint8_t> datagram);

enum class UdpAssociateState { kInProgress, kAssociated, kFailed };

class Socks5UdpAssociate {
  public:
    // Empty user and password offer "no authentication" only; otherwise "username/password"
    // only. `clientAddress`: the address and port the datagrams will come from, when known; the
    // default (0.0.0.0:0) lets the proxy take them from the first datagram.
    Socks5UdpAssociate(std::string user, std::string password, Socks5Target clientAddress = {});

    std::span<const uint8_t> Output() const;
    void ConsumeOutput(size_t count);
    size_t BytesWanted() const;
    // Takes the answer step after step within one call, never past the end of the reply; any
    // split of the answer gives the same result.
    UdpAssociateState Feed(std::span<const uint8_t> data, size_t* consumed = nullptr);

    UdpAssociateState State() const { return state_; }
    FailureReason Failure() const { return failure_; }  // when kFailed
    // Which step failed, in the words Socks5Client uses (kConnectRefused: the request refused,
    // see ReplyCode()); kNone unless kFailed.
    Socks5Error Error() const { return error_; }
    uint8_t ReplyCode() const { return replyCode_; }

    // When kAssociated: where datagrams are to be sent, as the proxy named it. An all-zero
    // address (0.0.0.0 or ::) means the proxy's own address: RelayAddress resolves that.
    const Socks5Target& Relay() const { return relay_; }
    // The relay's socket address, with an unspecified address replaced by `proxy`'s. false when
    // the proxy named its relay by a host name (not resolved here) or is not associated.
    bool RelayAddress(const sockaddr* proxy, sockaddr_storage* relay, socklen_t* length) const;

  private:
    enum class Step { kGreeting, kReplyHead, kReplyNameLength, kReplyRest, kDone };

    void Fail(Socks5Error error, FailureReason reason);
    void Fail(Socks5Error error) { Fail(error, FailureOfSocks5(error, replyCode_)); }
    void QueueRequest();
    void Advance();

    Socks5Greeting greeting_;
    std::string output_;
    size_t outputSent_ = 0;
    std::string input_;
    size_t wanted_ = 0;
    Step step_ = Step::kGreeting;
    UdpAssociateState state_ = UdpAssociateState::kInProgress;
    FailureReason failure_ = FailureReason::kProxyBadReply;
    Socks5Error error_ = Socks5Error::kNone;
    uint8_t replyCode_ = 0;
    Socks5Target client_;
    Socks5Target relay_;
};

}  // namespace varnelo::interceptor
