// The engine's DnsForwarder: each query goes as DNS over TCP through the upstream SOCKS5 proxy
// (CONNECT to the resolver, user name and password included) to the resolvers in turn until one
// answers, each attempt bounded in time. Nothing is ever sent to a resolver directly.
#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>

#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_setting.h"
#include "interceptor/proxy/socks5_client.h"

namespace varnelo::interceptor {

struct ProxyDnsForwarderConfig {
    sockaddr_storage proxy{};  // the proxy's address (already resolved)
    socklen_t proxyLength = 0;
    std::string user, password;
    std::vector<Socks5Target> resolvers;  // tried in order
    uint32_t mark = 0;                    // SO_MARK of the engine's sockets (0: none)
    int attemptMs = 2000;                 // per resolver: connect, handshake, question, answer
};

// The resolvers a setting sends queries to: 1.1.1.1:53 then 8.8.8.8:53 for "remote", the
// configured one for an address, none when names are not captured.
std::vector<Socks5Target> DnsResolversFor(const DnsSetting& setting);

class ProxyDnsForwarder : public DnsForwarder {
  public:
    explicit ProxyDnsForwarder(ProxyDnsForwarderConfig config) : config_(std::move(config)) {}
    // Thread-safe (no state is shared between calls). Blocks for at most attemptMs per resolver.
    std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query,
                                                FailureReason* why) override;

  private:
    std::optional<std::vector<uint8_t>> Ask(const Socks5Target& resolver,
                                            std::span<const uint8_t> query,
                                            FailureReason* why) const;
    ProxyDnsForwarderConfig config_;
};

}  // namespace varnelo::interceptor
