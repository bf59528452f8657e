// The reason a SOCKS5 handshake gave up, as the failure log words it.
#pragma once

#include <cstdint>

#include "interceptor/failure_reason.h"
#include "interceptor/socks5_client.h"

namespace varnelo::interceptor {

// The failure of a handshake that ended with `error`; `replyCode` is the CONNECT reply code and
// counts only for Socks5Error::kConnectRefused.
FailureReason FailureOfSocks5(Socks5Error error, uint8_t replyCode);

}  // namespace varnelo::interceptor
