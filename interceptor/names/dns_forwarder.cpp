/*
 * Turns a DNS setting into the resolvers to ask, and forwards one query by trying them in order,
 * each over a new TCP connection to the SOCKS5 proxy. An attempt frames the query with a two-byte
 * length, connects to the proxy, runs the handshake with CONNECT to the resolver, sends the frame,
 * then reads the length prefix and that many bytes. All of these steps share one deadline. The
 * first complete answer is returned; otherwise the reason left by the last failed attempt is
 * returned.
 */
#include "interceptor/names/dns_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "interceptor/common/event_loop.h"
#include "interceptor/names/dns_tcp_framing.h"
#include "interceptor/proxy/socks5_blocking.h"

namespace varnelo::interceptor {
namespace {

Socks5Target PublicResolver(const char* address) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(kDnsPort);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&v4));
}

}  // namespace

std::vector<Socks5Target> DnsResolversFor(const DnsSetting& setting) {
    switch (setting.mode) {
        case DnsSetting::Mode::kOff:
            return {};
        case DnsSetting::Mode::kRemote:
            return {PublicResolver("1.1.1.1"), PublicResolver("8.8.8.8")};
        case DnsSetting::Mode::kResolver:
            return {
                Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&setting.resolver))};
    }
    // Reached only for a mode value outside the enumerators, which gets no resolvers.
    return {};
}

std::optional<std::vector<uint8_t>> ProxyDnsForwarder::Forward(std::span<const uint8_t> query,
                                                               FailureReason* why) {
    *why = FailureReason::kNameNotResolved;
    if (config_.proxyLength == 0) {
        *why = FailureReason::kProxyHostNotFound;
        return std::nullopt;
    }
    for (const auto& resolver : config_.resolvers) {
        // Each failed Ask overwrites why, so after the loop it holds the last resolver's reason.
        if (auto answer = Ask(resolver, query, why)) return answer;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ProxyDnsForwarder::Ask(const Socks5Target& resolver,
                                                           std::span<const uint8_t> query,
                                                           FailureReason* why) const {
    std::vector<uint8_t> frame;
    if (!AppendDnsTcpFrame(query, &frame)) return std::nullopt;
    // One deadline for the whole exchange: with attemptMs 2000, connect, handshake, send and both
    // reads must all end within 2 s.
    const DeadlineMs deadline = EventLoop::NowMs() + config_.attemptMs;
    UniqueFd fd = ConnectBefore(reinterpret_cast<const sockaddr*>(&config_.proxy),
                                config_.proxyLength, config_.mark, deadline, why);
    if (!fd.Valid()) return std::nullopt;
    Socks5Client client(config_.user, config_.password, resolver);
    if (!Socks5ConnectBefore(fd.Get(), client, deadline, why)) return std::nullopt;
    if (!SendAllBefore(fd.Get(), frame, deadline, why)) return std::nullopt;
    uint8_t prefix[2];
    if (!ReadExactBefore(fd.Get(), prefix, deadline, why)) return std::nullopt;
    // Big-endian length: a prefix of 0x01 0x2c gives 300.
    const size_t length = (size_t{prefix[0]} << 8) | prefix[1];
    // A zero-length answer is reported as unresolved instead of being returned as an empty
    // message.
    if (length == 0) {
        *why = FailureReason::kNameNotResolved;
        return std::nullopt;
    }
    std::vector<uint8_t> answer(length);
    if (!ReadExactBefore(fd.Get(), answer, deadline, why)) return std::nullopt;
    return answer;
}

}  // namespace varnelo::interceptor
