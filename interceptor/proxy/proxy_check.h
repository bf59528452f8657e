// The check SetGlobalProxy makes before it accepts an upstream proxy: the host resolves, a TCP
// connection opens, and the proxy accepts the SOCKS5 greeting and the user name and password
// (RFC 1928, RFC 1929). It asks for no connection through the proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "interceptor/common/failure_reason.h"
#include "interceptor/proxy/proxy_address.h"
#include "interceptor/proxy/proxy_url.h"

namespace varnelo::interceptor {

struct ProxyCheckResult {
    std::optional<FailureReason> failure;  // nullopt: the proxy can be used
    std::string detail;                    // where it failed (host, address, system error)
    std::optional<SocketAddress> address;  // the address the proxy was found at
    bool Ok() const { return !failure; }
};

// Blocks the calling thread for at most about `limit` in all (a name lookup that does not answer
// in time is left behind). Its own socket carries `mark` (0: none), like the relay's. Fails with
//   kProxyHostNotFound       the host does not resolve (or not within the limit)
//   kProxyUnreachable        no TCP connection (refused, no route, no answer to the connect)
//   kProxyTimeout            connected, but the proxy did not answer the greeting in time
//   kProxyClosed             the proxy closed or reset the connection during the exchange
//   kProxyNotSocks5          the answer is not SOCKS5
//   kProxyMethodUnsupported  the proxy does not accept the method offered: user name and
//                            password when the upstream has them, none otherwise
//   kProxyAuthRefused        user name or password refused
ProxyCheckResult CheckProxy(const Upstream& upstream, std::chrono::milliseconds limit,
                            uint32_t mark, HostResolver resolver = ResolveHost);

}  // namespace varnelo::interceptor
