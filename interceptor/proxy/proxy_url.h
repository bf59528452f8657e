// Parsing of the upstream proxy address the program hands to SetGlobalProxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::interceptor {

// A parsed "socks5://user:password@host:port/".
struct Upstream {
    std::string host;  // name or address, IPv6 without brackets
    uint16_t port = 0;
    std::string user, password;  // both empty = no authentication

    bool HasCredentials() const { return !user.empty() || !password.empty(); }
    bool operator==(const Upstream&) const = default;
};

// Parses the address as the program builds it: "socks5://" + user + ":" + password + "@" + host
// + ":" + port + "/" (credentials optional; the last "@" ends the credentials, the first ":" in
// them ends the user; IPv6 hosts in brackets; trailing "/" optional). The scheme is matched
// without regard to case. nullopt for anything malformed: another scheme, an empty host, a
// missing port, a port of 0 or above 65535, a user or password longer than 255 bytes (RFC 1929
// cannot carry it), a host longer than 255 bytes, anything after the "/".
std::optional<Upstream> ParseProxyUrl(std::string_view url);

}  // namespace varnelo::interceptor
