// How captured programs resolve names: the text SetDnsServer receives, parsed once into a typed
// setting that the DNS answerer and the forwarder read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace varnelo::interceptor {

struct DnsSetting {
    enum class Mode {
        kOff,       // "": names are not captured
        kRemote,    // "remote": the proxy resolves; A/AAAA answered from fake addresses
        kResolver,  // an address: every query goes over TCP through the proxy to that resolver
    };

    Mode mode = Mode::kOff;
    sockaddr_storage resolver{};  // kResolver only: AF_INET or AF_INET6 with the port
    socklen_t resolverLength = 0;

    // The setting written back in the form it is accepted in: "", "remote", "IP:port" or
    // "[IPv6]:port".
    std::string Text() const;
};

inline constexpr uint16_t kDnsPort = 53;

// Accepts "" (off), "remote" (any case), "IP", "IP:port", "IPv6", "[IPv6]" and "[IPv6]:port"
// (port 53 when none is given; IPv6 scope ids are refused). Host names are refused: looking up
// the resolver would itself be a lookup outside the proxy. nullopt for anything else: spaces,
// a port of 0 or above 65535, leading signs or zeros that make the port ambiguous, bad brackets.
std::optional<DnsSetting> ParseDnsSetting(std::string_view text);

}  // namespace varnelo::interceptor
