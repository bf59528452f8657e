#include "interceptor/proxy/proxy_probe.h"

#include <arpa/inet.h>

#include "interceptor/common/event_loop.h"
#include "interceptor/common/json_text.h"
#include "interceptor/proxy/socks5_blocking.h"

namespace varnelo::interceptor {
namespace {

// "host:port" / "[v6]:port" split; nullopt without a port.
std::optional<std::pair<std::string, uint16_t>> SplitTarget(const std::string& target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = target.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = target.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535 || host.empty()) return std::nullopt;
    return std::make_pair(host, static_cast<uint16_t>(value));
}

std::optional<Socks5Target> AddressTarget(const std::string& text) {
    auto split = SplitTarget(text);
    if (!split) return std::nullopt;
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, split->first.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(split->second);
    } else if (inet_pton(AF_INET6, split->first.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(split->second);
    } else {
        return std::nullopt;
    }
    return Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&address));
}

std::optional<Socks5Target> NameTarget(const std::string& text) {
    auto split = SplitTarget(text);
    if (!split || split->first.size() > 255) return std::nullopt;
    return Socks5Target::FromName(split->first, split->second);
}

// One CONNECT through the proxy; nullopt when it was granted.
std::optional<FailureReason> Connect(const SocketAddress& proxy, const Upstream& upstream,
                                     const std::optional<Socks5Target>& target, uint32_t mark,
                                     DeadlineMs deadline) {
    if (!target) return FailureReason::kDestinationUnknown;
    FailureReason why = FailureReason::kProxyUnreachable;
    UniqueFd fd = ConnectBefore(proxy.Get(), proxy.length, mark, deadline, &why);
    if (!fd.Valid()) return why;
    Socks5Client client(upstream.user, upstream.password, *target);
    if (!Socks5ConnectBefore(fd.Get(), client, deadline, &why)) return why;
    return std::nullopt;
}

}  // namespace

std::vector<ProbeResult> ProbeProxy(const Upstream& upstream, const std::string& addressTarget,
                                    const std::string& nameTarget, std::chrono::milliseconds limit,
                                    uint32_t mark, HostResolver resolver) {
    std::vector<ProbeResult> results = {{"tcp_connect", addressTarget, {}, 0},
                                        {"udp_associate", "", {}, 0},
                                        {"name_connect", nameTarget, {}, 0}};
    std::string why;
    const int64_t start = EventLoop::NowMs();
    auto proxy = ResolveWithin(upstream.host, upstream.port, limit, &why, std::move(resolver));
    for (ProbeResult& result : results) {
        const int64_t begun = EventLoop::NowMs();
        const DeadlineMs deadline = begun + limit.count();
        if (!proxy) {
            result.failure = FailureReason::kProxyHostNotFound;
        } else if (result.check == "tcp_connect") {
            result.failure =
                Connect(*proxy, upstream, AddressTarget(addressTarget), mark, deadline);
        } else if (result.check == "name_connect") {
            result.failure = Connect(*proxy, upstream, NameTarget(nameTarget), mark, deadline);
        } else {
            FailureReason failure = FailureReason::kProxyUnreachable;
            if (!OpenUdpAssociation(proxy->Get(), proxy->length, upstream.user, upstream.password,
                                    mark, deadline, &failure)) {
                result.failure = failure;
            }
        }
        // The first check also waited for the proxy's name.
        result.ms = EventLoop::NowMs() - (&result == &results.front() ? start : begun);
    }
    return results;
}

std::string ProbeJson(const std::vector<ProbeResult>& results) {
    std::string out = "[";
    for (const ProbeResult& result : results) {
        if (out.size() > 1) out += ',';
        out += "{\"check\":" + JsonString(result.check) +
               ",\"target\":" + JsonString(result.target) +
               ",\"outcome\":" + JsonString(result.failure ? FailureKey(*result.failure) : "ok") +
               ",\"ms\":" + std::to_string(result.ms) + "}";
    }
    return out + "]";
}

}  // namespace varnelo::interceptor
