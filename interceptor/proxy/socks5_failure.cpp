/*
 * Turns how a SOCKS5 handshake ended into the FailureReason of the failure log. FailureOfSocks5
 * maps each Socks5Error and hands a refused CONNECT to FailureOfReply, which sorts RFC 1928 reply
 * codes into proxy-side, destination-side and unsupported-command failures.
 */
#include "interceptor/proxy/socks5_failure.h"

namespace varnelo::interceptor {

// RFC 1928, section 6.
FailureReason FailureOfReply(uint8_t replyCode, bool udp) {
    // Code 0 (success) and any code above 8 are not refusals the protocol defines, so they count
    // as a bad reply.
    switch (replyCode) {
        case 1:  // general SOCKS server failure
        case 2:  // connection not allowed by ruleset
            return FailureReason::kProxyRefusedRequest;
        case 3:  // network unreachable
        case 4:  // host unreachable
        case 6:  // TTL expired
            return FailureReason::kDestinationUnreachable;
        case 5:
            return FailureReason::kDestinationRefused;
        case 7:  // command not supported
            return udp ? FailureReason::kProxyNoUdp : FailureReason::kProxyCommandUnsupported;
        case 8:  // address type not supported
            return FailureReason::kProxyCommandUnsupported;
        default:
            return FailureReason::kProxyBadReply;
    }
}

// kNone and kBadReply both end up as kProxyBadReply, as does any value the switch does not list.
FailureReason FailureOfSocks5(Socks5Error error, uint8_t replyCode) {
    switch (error) {
        case Socks5Error::kBadVersion:
            return FailureReason::kProxyNotSocks5;
        case Socks5Error::kNoAcceptableMethod:
        case Socks5Error::kUnexpectedMethod:
            return FailureReason::kProxyMethodUnsupported;
        case Socks5Error::kAuthFailed:
            return FailureReason::kProxyAuthRefused;
        case Socks5Error::kConnectRefused:
            return FailureOfReply(replyCode, false);
        // A request the client could not encode means the destination cannot be named to the
        // proxy.
        case Socks5Error::kBadRequest:
            return FailureReason::kDestinationUnknown;
        case Socks5Error::kBadReply:
        case Socks5Error::kNone:
            break;
    }
    return FailureReason::kProxyBadReply;
}

}  // namespace varnelo::interceptor
