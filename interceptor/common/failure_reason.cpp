/*
 * Maps each FailureReason to the sentence a user reads and to a stable snake_case key, and keeps
 * the FailureLog that every giving-up path reports into. Record is the one way in: it bumps a
 * per-reason atomic counter without the mutex, then under the mutex replaces the latest text and
 * writes a timestamped entry into a fixed ring of kRecentKept slots. Latest, Recent and Clear take
 * the same mutex, while Count reads the counters without it, so a reader can see a count that
 * already includes a record whose text is not yet the latest.
 */
#include "interceptor/common/failure_reason.h"

#include <chrono>

namespace varnelo::interceptor {

// The switch has no default, so kCount and any value cast from past it fall through to the text
// after the switch; every real reason needs a text of its own, which the tests check.
std::string_view FailureText(FailureReason reason) {
    switch (reason) {
        case FailureReason::kProxyHostNotFound:
            return "the proxy's host name was not found";
        case FailureReason::kProxyUnreachable:
            return "the proxy cannot be reached";
        case FailureReason::kProxyTimeout:
            return "the proxy did not answer in time";
        case FailureReason::kProxyClosed:
            return "the proxy closed the connection";
        case FailureReason::kProxyNotSocks5:
            return "the proxy does not speak SOCKS5";
        case FailureReason::kProxyAuthRefused:
            return "user name or password refused by the proxy";
        case FailureReason::kProxyMethodUnsupported:
            return "the proxy asks for an authentication method that is not supported";
        case FailureReason::kProxyRefusedRequest:
            return "the proxy refused the connection";
        case FailureReason::kDestinationUnreachable:
            return "the proxy cannot reach the destination";
        case FailureReason::kDestinationRefused:
            return "the destination refused the connection";
        case FailureReason::kProxyNoUdp:
            return "the proxy does not carry UDP";
        case FailureReason::kProxyCommandUnsupported:
            return "the proxy does not support this kind of request";
        case FailureReason::kProxyBadReply:
            return "the proxy sent a malformed answer";
        case FailureReason::kDestinationUnknown:
            return "the destination of a captured connection is unknown";
        case FailureReason::kSelfLoop:
            return "a connection aimed at the engine itself was refused";
        case FailureReason::kOutOfDescriptors:
            return "the engine ran out of file descriptors";
        case FailureReason::kDirectConnectFailed:
            return "the direct connection failed";
        case FailureReason::kNameNotResolved:
            return "a name lookup could not be answered";
        case FailureReason::kFakeAddressUnknown:
            return "a connection to a name whose answer is no longer valid was refused";
        case FailureReason::kUdpNotCarried:
            return "the proxy does not carry UDP: the captured program's UDP was blocked, not sent "
                   "directly";
        case FailureReason::kOutsiderRefused:
            return "a program that is not captured was refused the engine's endpoints";
        case FailureReason::kEngineAddressTaken:
            return "another program holds the engine's address: a captured connection was refused";
        case FailureReason::kSocketKindRefused:
            return "a captured program's raw, ping or UDP-Lite socket was refused: the proxy "
                   "cannot "
                   "carry it";
        case FailureReason::kDirectPacketDropped:
            return "a captured program's packet that would have gone directly was dropped";
        case FailureReason::kResolverDaemonRefused:
            return "a captured program's connection to a name-lookup daemon was refused (it "
                   "resolves through the proxy instead)";
        case FailureReason::kFakeAddressesExhausted:
            return "every fake address may still be in use by a program: the name lookup was "
                   "answered with a failure";
        case FailureReason::kNotFromCapture:
            return "traffic that the capture did not send to the engine was refused";
        case FailureReason::kUdpAssociationsFull:
            return "the engine carries as many UDP sockets as it may: a datagram was dropped";
        case FailureReason::kDnsTcpConnectionsFull:
            return "the engine's DNS endpoint has as many TCP connections as it may: one was "
                   "refused";
        case FailureReason::kCount:
            break;
    }
    // Reached for kCount and for any value outside the enumeration.
    return "unknown failure";
}

// These keys are what the status snapshot exposes, so renaming one changes what the program sees;
// each must stay unique and differ from "unknown" and from the empty string.
std::string_view FailureKey(FailureReason reason) {
    switch (reason) {
        case FailureReason::kProxyHostNotFound:
            return "proxy_host_not_found";
        case FailureReason::kProxyUnreachable:
            return "proxy_unreachable";
        case FailureReason::kProxyTimeout:
            return "proxy_timeout";
        case FailureReason::kProxyClosed:
            return "proxy_closed";
        case FailureReason::kProxyNotSocks5:
            return "proxy_not_socks5";
        case FailureReason::kProxyAuthRefused:
            return "proxy_auth_refused";
        case FailureReason::kProxyMethodUnsupported:
            return "proxy_method_unsupported";
        case FailureReason::kProxyRefusedRequest:
            return "proxy_refused_request";
        case FailureReason::kDestinationUnreachable:
            return "destination_unreachable";
        case FailureReason::kDestinationRefused:
            return "destination_refused";
        case FailureReason::kProxyNoUdp:
            return "proxy_no_udp";
        case FailureReason::kProxyCommandUnsupported:
            return "proxy_command_unsupported";
        case FailureReason::kProxyBadReply:
            return "proxy_bad_reply";
        case FailureReason::kDestinationUnknown:
            return "destination_unknown";
        case FailureReason::kSelfLoop:
            return "self_loop";
        case FailureReason::kOutOfDescriptors:
            return "out_of_descriptors";
        case FailureReason::kDirectConnectFailed:
            return "direct_connect_failed";
        case FailureReason::kNameNotResolved:
            return "name_not_resolved";
        case FailureReason::kFakeAddressUnknown:
            return "fake_address_unknown";
        case FailureReason::kUdpNotCarried:
            return "udp_not_carried";
        case FailureReason::kOutsiderRefused:
            return "outsider_refused";
        case FailureReason::kEngineAddressTaken:
            return "engine_address_taken";
        case FailureReason::kSocketKindRefused:
            return "socket_kind_refused";
        case FailureReason::kDirectPacketDropped:
            return "direct_packet_dropped";
        case FailureReason::kResolverDaemonRefused:
            return "resolver_daemon_refused";
        case FailureReason::kFakeAddressesExhausted:
            return "fake_addresses_exhausted";
        case FailureReason::kNotFromCapture:
            return "not_from_capture";
        case FailureReason::kUdpAssociationsFull:
            return "udp_associations_full";
        case FailureReason::kDnsTcpConnectionsFull:
            return "dns_tcp_connections_full";
        case FailureReason::kCount:
            break;
    }
    // The same fallback as FailureText, for kCount and anything past it.
    return "unknown";
}

void FailureLog::Record(FailureReason reason, std::string_view detail) {
    const auto index = static_cast<size_t>(reason);
    // kCount and anything past it are dropped here, so an out-of-range reason reaches neither the
    // counters, latest_ nor the ring.
    if (index >= counts_.size()) return;
    counts_[index].fetch_add(1, std::memory_order_relaxed);
    std::string text(FailureText(reason));
    if (!detail.empty()) text.append(" (").append(detail).append(")");
    // Wall-clock time rather than the monotonic clock, because the entry's atMs is read as
    // milliseconds since 1970.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mutex_);
    latest_ = std::move(text);
    // recorded_ only grows until Clear, so recorded_ % kRecentKept walks the ring and the 33rd
    // record overwrites slot 0, the oldest.
    FailureEntry& slot = recent_[recorded_++ % kRecentKept];
    slot.reason = reason;
    // Assigned even when empty so a reused slot does not keep the detail of the entry it replaces.
    slot.detail.assign(detail);
    slot.atMs = now;
}

std::vector<FailureEntry> FailureLog::Recent() const {
    std::lock_guard lock(mutex_);
    std::vector<FailureEntry> entries;
    // At most kRecentKept entries survive: with 37 recorded, kept is 32 and the loop runs i =
    // 5..36, reading slots 5..31 then 0..4, which yields oldest first.
    const uint64_t kept = recorded_ < kRecentKept ? recorded_ : kRecentKept;
    for (uint64_t i = recorded_ - kept; i < recorded_; ++i) {
        entries.push_back(recent_[i % kRecentKept]);
    }
    return entries;
}

std::string FailureLog::Latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

uint64_t FailureLog::Count(FailureReason reason) const {
    const auto index = static_cast<size_t>(reason);
    // Reads the counter without the mutex; an out-of-range reason answers 0 instead of indexing
    // past the array.
    return index < counts_.size() ? counts_[index].load(std::memory_order_relaxed) : 0;
}

void FailureLog::Clear() {
    std::lock_guard lock(mutex_);
    latest_.clear();
    // Resetting recorded_ alone empties Recent(), which reads only the last recorded_ slots; old
    // entries stay in the array until overwritten.
    recorded_ = 0;
    for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
}

}  // namespace varnelo::interceptor
