/*
 * Builds and parses the header that each datagram carries through a SOCKS5 proxy's UDP relay, and
 * drives the client side of the UDP ASSOCIATE control connection without doing any I/O.
 * WrapUdpDatagram is WriteUdpHeader followed by the payload. UnwrapUdpDatagram reads the same
 * layout back and returns a view into the caller's buffer. Socks5UdpAssociate first lets
 * Socks5Greeting run method selection and authentication over the shared output_ buffer, then
 * queues the request and reads the reply in steps. Each step sets wanted_ to the reply length
 * known so far, so Feed never takes bytes past the reply. Callers alternate Output/ConsumeOutput
 * with Feed until the state leaves kInProgress, then call RelayAddress.
 */
#include "interceptor/proxy/socks5_udp.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "interceptor/proxy/socks5_failure.h"

namespace varnelo::interceptor {

using namespace socks5;

size_t WriteUdpHeader(const Socks5Target& destination, UdpHeader* out) {
    if (!Writable(destination)) return 0;
    uint8_t* p = out->data();
    *p++ = 0;  // RSV
    *p++ = 0;
    *p++ = 0;  // FRAG
    *p++ = destination.addressType;
    // IPv4 and IPv6 addresses have sizes implied by ATYP, so only a name needs its own length
    // byte.
    if (destination.addressType == kAddressName)
        *p++ = static_cast<uint8_t>(destination.address.size());
    std::memcpy(p, destination.address.data(), destination.address.size());
    p += destination.address.size();
    *p++ = static_cast<uint8_t>(destination.port >> 8);
    *p++ = static_cast<uint8_t>(destination.port & 0xff);
    return static_cast<size_t>(p - out->data());
}

// The header is built in a local array, so *out gets header and payload appended after whatever it
// already holds. On failure nothing is inserted.
bool WrapUdpDatagram(const Socks5Target& destination, std::span<const uint8_t> payload,
                     std::vector<uint8_t>* out) {
    UdpHeader header;
    const size_t length = WriteUdpHeader(destination, &header);
    if (length == 0) return false;
    out->insert(out->end(), header.begin(), header.begin() + static_cast<ptrdiff_t>(length));
    out->insert(out->end(), payload.begin(), payload.end());
    return true;
}

// Parsing mirrors WriteUdpHeader. For 0 0 0 3 4 'a' 'b' '.' 'c' 0 53 'x', the length becomes 4 and
// the offset 5. The port (53) is read from the two bytes after the name, and the payload is the
// single trailing byte.
std::optional<UdpDatagramView> UnwrapUdpDatagram(std::span<const uint8_t> datagram) {
    // The two reserved bytes are not checked. Any nonzero FRAG value drops the datagram.
    if (datagram.size() < 4 || datagram[2] != 0) return std::nullopt;  // short, or a fragment
    UdpDatagramView view;
    view.source.addressType = datagram[3];
    size_t offset = 4;
    size_t length = AddressLength(datagram[3]);
    // A name takes its length from its own byte. A zero length is refused, so an empty name never
    // passes.
    if (datagram[3] == kAddressName) {
        if (datagram.size() < 5 || datagram[4] == 0) return std::nullopt;
        length = datagram[4];
        offset = 5;
    } else if (length == 0) {
        return std::nullopt;  // unknown address type
    }
    // Address plus two port bytes must fit. IPv4 needs at least 4 + 4 + 2 = 10 bytes, and an empty
    // payload is allowed.
    if (datagram.size() < offset + length + 2) return std::nullopt;
    view.source.address.assign(reinterpret_cast<const char*>(datagram.data() + offset), length);
    offset += length;
    view.source.port = static_cast<uint16_t>((datagram[offset] << 8) | datagram[offset + 1]);
    // The payload is a subspan, so it is valid only as long as the caller's datagram buffer.
    view.payload = datagram.subspan(offset + 2);
    return view;
}

// If the greeting is already failed after construction, the machine fails at once with nothing
// queued. Otherwise the greeting's opening bytes go into output_ and the answer's length is
// awaited.
Socks5UdpAssociate::Socks5UdpAssociate(std::string user, std::string password,
                                       Socks5Target clientAddress)
    : greeting_(std::move(user), std::move(password)) {
    if (greeting_.Current() == Socks5Greeting::State::kFailed) {
        // RFC 1929 cannot carry them.
        Fail(Socks5Error::kBadRequest, FailureReason::kProxyAuthRefused);
        return;
    }
    greeting_.Start(&output_);
    if (clientAddress.addressType == 0) {
        clientAddress.addressType = kAddressIPv4;
        clientAddress.address.assign(4, '\0');
        clientAddress.port = 0;
    }
    client_ = std::move(clientAddress);  // sent once the method is settled
    wanted_ = Socks5Greeting::kAnswerLength;
}

// Returns only the unsent bytes. output_ keeps the sent prefix until ConsumeOutput reaches its
// end.
std::span<const uint8_t> Socks5UdpAssociate::Output() const {
    return {reinterpret_cast<const uint8_t*>(output_.data()) + outputSent_,
            output_.size() - outputSent_};
}

void Socks5UdpAssociate::ConsumeOutput(size_t count) {
    // The count is clamped, so a count past the pending bytes simply empties the buffer. Once
    // everything is sent, the buffer resets so later appends start at offset zero.
    outputSent_ = std::min(output_.size(), outputSent_ + count);
    if (outputSent_ == output_.size()) {
        output_.clear();
        outputSent_ = 0;
    }
}

size_t Socks5UdpAssociate::BytesWanted() const {
    // wanted_ is the total length of the current step and input_ holds what has arrived of it.
    // After 3 bytes of a 10-byte IPv4 reply this returns 7, and it returns 0 once associated or
    // failed.
    return state_ == UdpAssociateState::kInProgress ? wanted_ - input_.size() : 0;
}

// Dropping queued output and partial input makes a failed machine report nothing to send and no
// bytes wanted.
void Socks5UdpAssociate::Fail(Socks5Error error, FailureReason reason) {
    error_ = error;
    failure_ = reason;
    state_ = UdpAssociateState::kFailed;
    output_.clear();
    outputSent_ = 0;
    wanted_ = 0;
    input_.clear();
}

// Each pass takes at most the bytes missing from the current step and calls Advance when the step
// is full. Advance may raise wanted_ (for example from the 4-byte head to the 10-byte IPv4 reply),
// so one call can run every step. Bytes after the last step are left untaken, and *consumed
// reports how many were used.
UdpAssociateState Socks5UdpAssociate::Feed(std::span<const uint8_t> data, size_t* consumed) {
    size_t taken = 0;
    while (state_ == UdpAssociateState::kInProgress && taken < data.size()) {
        size_t want = wanted_ - input_.size();
        size_t n = std::min(want, data.size() - taken);
        input_.append(reinterpret_cast<const char*>(data.data() + taken), n);
        taken += n;
        if (input_.size() == wanted_) Advance();
    }
    if (consumed) *consumed = taken;
    return state_;
}

// The request is VER CMD RSV followed by the client address. Reading of the reply then starts
// afresh with its first four bytes, VER REP RSV ATYP. If the address cannot be appended, the
// machine fails before anything is queued.
void Socks5UdpAssociate::QueueRequest() {
    std::string request = {static_cast<char>(kVersion), static_cast<char>(kCommandUdpAssociate), 0};
    if (!AppendAddress(client_, &request)) {
        return Fail(Socks5Error::kBadRequest, FailureReason::kProxyRefusedRequest);
    }
    output_ += request;
    step_ = Step::kReplyHead;
    input_.clear();
    wanted_ = 4;
}

void Socks5UdpAssociate::Advance() {
    // Advance is called with input_ holding exactly wanted_ bytes. The reply steps accumulate into
    // the same input_, so offsets are absolute: a name reply is read as 4, then 5, then 5 + n + 2
    // bytes.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(input_[i]); };
    switch (step_) {
        case Step::kGreeting: {
            // The answer is copied out before input_ is cleared, and wanted_ is left as it is for
            // the next answer.
            const uint8_t answer[] = {byte(0), byte(1)};
            input_.clear();  // the authentication's answer next, two bytes again
            const Socks5Greeting::State state = greeting_.Feed(answer, &output_);
            if (state == Socks5Greeting::State::kFailed) return Fail(greeting_.Error());
            // Unless the greeting is done, it has queued its authentication bytes and Feed waits
            // for another answer.
            if (state == Socks5Greeting::State::kDone) QueueRequest();
            return;
        }
        case Step::kReplyHead: {
            if (byte(0) != kVersion) return Fail(Socks5Error::kBadVersion);
            replyCode_ = byte(1);
            // A refusal needs nothing more: some proxies close right after its first bytes.
            if (replyCode_ != 0) {
                return Fail(Socks5Error::kConnectRefused, FailureOfReply(replyCode_, true));
            }
            // Fixed-size types need the whole reply now: 4 + 4 + 2 = 10 bytes for IPv4, 22 for
            // IPv6.
            relay_.addressType = byte(3);
            if (byte(3) == kAddressName) {
                step_ = Step::kReplyNameLength;
                wanted_ = 5;
                return;
            }
            size_t length = AddressLength(byte(3));
            if (length == 0) return Fail(Socks5Error::kBadReply);
            step_ = Step::kReplyRest;
            wanted_ = 4 + length + 2;
            return;
        }
        case Step::kReplyNameLength:
            if (byte(4) == 0) return Fail(Socks5Error::kBadReply);
            step_ = Step::kReplyRest;
            // For example, a one-byte name 'r' makes the whole reply 5 + 1 + 2 = 8 bytes.
            wanted_ = 5 + byte(4) + 2;
            return;
        case Step::kReplyRest: {
            size_t start = relay_.addressType == kAddressName ? 5 : 4;
            // The address runs from the start offset up to the last two bytes, which hold the port
            // with its high byte first.
            relay_.address = input_.substr(start, wanted_ - start - 2);
            relay_.port = static_cast<uint16_t>((byte(wanted_ - 2) << 8) | byte(wanted_ - 1));
            // A relay on port 0 gives no place to send datagrams, so it counts as a bad reply.
            if (relay_.port == 0) return Fail(Socks5Error::kBadReply);
            step_ = Step::kDone;
            state_ = UdpAssociateState::kAssociated;
            wanted_ = 0;
            input_.clear();
            return;
        }
        case Step::kDone:
            return;
    }
}

// Fills *relay and *length for socket calls. A name relay is refused because nothing here resolves
// it.
bool Socks5UdpAssociate::RelayAddress(const sockaddr* proxy, sockaddr_storage* relay,
                                      socklen_t* length) const {
    if (state_ != UdpAssociateState::kAssociated || relay_.addressType == kAddressName)
        return false;
    std::memset(relay, 0, sizeof *relay);
    const bool unspecified =
        std::all_of(relay_.address.begin(), relay_.address.end(), [](char c) { return c == 0; });
    if (unspecified) {
        // "The proxy's own address": the one the control connection reached, whatever its family.
        if (proxy->sa_family == AF_INET) {
            std::memcpy(relay, proxy, sizeof(sockaddr_in));
            reinterpret_cast<sockaddr_in*>(relay)->sin_port = htons(relay_.port);
            *length = sizeof(sockaddr_in);
            return true;
        }
        if (proxy->sa_family == AF_INET6) {
            std::memcpy(relay, proxy, sizeof(sockaddr_in6));
            reinterpret_cast<sockaddr_in6*>(relay)->sin6_port = htons(relay_.port);
            *length = sizeof(sockaddr_in6);
            return true;
        }
        return false;
    }
    // Otherwise the family follows the reply's ATYP, and the address bytes are copied as they came
    // over the wire, already in network order.
    if (relay_.addressType == kAddressIPv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(relay);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(relay_.port);
        std::memcpy(&v4->sin_addr, relay_.address.data(), 4);
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(relay);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(relay_.port);
    std::memcpy(&v6->sin6_addr, relay_.address.data(), 16);
    *length = sizeof *v6;
    return true;
}

}  // namespace varnelo::interceptor
