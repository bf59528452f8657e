// The reason a SOCKS5 handshake gave up, as the failure log words it.
#pragma once

#include <cstdint>

#include "interceptor/common/failure_reason.h"
#include "interceptor/proxy/socks5_greeting.h"

namespace varnelo::interceptor {

// The failure a SOCKS5 reply code stands for; `udp` tells a refused UDP ASSOCIATE (0x07: the
// proxy does not carry UDP) from a refused CONNECT.
FailureReason FailureOfReply(uint8_t replyCode, bool udp);

// The failure of a handshake that ended with `error`; `replyCode` is the CONNECT reply code and
// counts only for Socks5Error::kConnectRefused.
FailureReason FailureOfSocks5(Socks5Error error, uint8_t replyCode);

}  // namespace varnelo::interceptor
