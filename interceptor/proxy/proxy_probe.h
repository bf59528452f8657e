// "测试代理": three checks of the upstream proxy in use, each on a connection of its own, with its
// time and outcome: a TCP CONNECT to an address, a UDP ASSOCIATE, and a CONNECT to a name that
// the proxy resolves. Nothing is sent through the connections made; they are closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interceptor/common/failure_reason.h"
#include "interceptor/proxy/proxy_address.h"
#include "interceptor/proxy/proxy_url.h"

namespace varnelo::interceptor {

struct ProbeResult {
    std::string check;                     // "tcp_connect", "udp_associate", "name_connect"
    std::string target;                    // what the proxy was asked for ("" for UDP)
    std::optional<FailureReason> failure;  // nullopt: it worked
    int64_t ms = 0;
};

// `addressTarget`: "IPv4:port" or "[IPv6]:port" for the CONNECT to an address; `nameTarget`:
// "name:port" for the one to a name. Each check takes at most `limit`; a target that cannot be
// read fails its check with kDestinationUnknown. Blocks the calling thread.
std::vector<ProbeResult> ProbeProxy(const Upstream& upstream, const std::string& addressTarget,
                                    const std::string& nameTarget, std::chrono::milliseconds limit,
                                    uint32_t mark, HostResolver resolver = ResolveHost);

// [{"check":"tcp_connect","target":"...","outcome":"ok"|<reason key>,"ms":n}, ...]
std::string ProbeJson(const std::vector<ProbeResult>& results);

}  // namespace varnelo::interceptor
