/*
 * Turns the DNS setting text into a DnsSetting and writes it back as text. ParseDnsSetting handles
 * empty text and "remote" first. It then tells apart bracketed IPv6, bare IPv6 (more than one
 * colon) and IPv4 with an optional port, filling the resolver address through SetV4 or SetV6.
 */
#include "interceptor/names/dns_setting.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "interceptor/common/port_number.h"
#include "interceptor/common/socket_util.h"

namespace varnelo::interceptor {
namespace {

// Stricter than an address's port: a leading zero makes the port ambiguous here.
std::optional<uint16_t> ParsePort(std::string_view text) {
    // A port beginning with '0' is refused, "0" itself included.
    if (!text.empty() && text[0] == '0') return std::nullopt;
    return ParsePortNumber(text);
}

bool SetV4(std::string_view host, uint16_t port, DnsSetting* setting) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton needs a NUL-terminated string, hence the copy, and returns 1 only on success. An
    // empty host, as in ":53", is refused.
    if (host.empty() || inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1)
        return false;
    // resolverLength records which family's size the stored address has.
    std::memcpy(&setting->resolver, &address, sizeof address);
    setting->resolverLength = sizeof address;
    return true;
}

bool SetV6(std::string_view host, uint16_t port, DnsSetting* setting) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (host.empty() || inet_pton(AF_INET6, std::string(host).c_str(), &address.sin6_addr) != 1)
        return false;
    std::memcpy(&setting->resolver, &address, sizeof address);
    setting->resolverLength = sizeof address;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only `a` is lowercased, so `b` must already be lowercase, as "remote" is.
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<DnsSetting> ParseDnsSetting(std::string_view text) {
    DnsSetting setting;
    // Empty text keeps the default mode, kOff.
    if (text.empty()) return setting;
    if (EqualsNoCase(text, "remote")) {
        setting.mode = DnsSetting::Mode::kRemote;
        return setting;
    }
    setting.mode = DnsSetting::Mode::kResolver;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[::1]:5353" gives host "::1", rest ":5353" and port 5353; "[::1]" leaves rest empty and
        // keeps port 53.
        std::string_view host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        uint16_t port = kDnsPort;
        if (!rest.empty()) {
            // Anything after ']' other than ":port", such as "[::1]x", is refused.
            if (rest.front() != ':') return std::nullopt;
            auto parsed = ParsePort(rest.substr(1));
            if (!parsed) return std::nullopt;
            port = *parsed;
        }
        if (!SetV6(host, port, &setting)) return std::nullopt;
        return setting;
    }
    size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    // For example "fe80::1" has more than one colon, so it is read whole with port 53.
    if (colons > 1) {  // a bare IPv6 address: no port can follow it unambiguously
        if (!SetV6(text, kDnsPort, &setting)) return std::nullopt;
        return setting;
    }
    std::string_view host = text;
    uint16_t port = kDnsPort;
    if (colons == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        auto parsed = ParsePort(text.substr(colon + 1));
        if (!parsed) return std::nullopt;
        port = *parsed;
    }
    if (!SetV4(host, port, &setting)) return std::nullopt;
    return setting;
}

std::string DnsSetting::Text() const {
    switch (mode) {
        case Mode::kOff:
            return "";
        case Mode::kRemote:
            return "remote";
        case Mode::kResolver:
            break;
    }
    // Only kResolver reaches here, so resolver holds a parsed address.
    return AddressText(resolver);
}

}  // namespace varnelo::interceptor
