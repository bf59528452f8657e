// Fuzzes the two setting texts the engine takes from the program: the upstream proxy's address
// (ParseProxyUrl, as SetGlobalProxy receives it) and the DNS setting (ParseDnsSetting, as
// SetDnsServer receives it). Checked: what is accepted keeps within the limits SOCKS5 can carry,
// and written back in the form the program builds it reads as the same setting.
//
// Input: the first byte picks the parser, the rest is the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "interceptor/names/dns_setting.h"
#include "interceptor/proxy/proxy_url.h"

namespace {

using namespace varnelo::interceptor;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "proxy_setting_fuzz: %s\n", what);
    std::abort();
}

// The address as the program writes it: "socks5://" + user + ":" + password + "@" + host + ":"
// + port + "/", an IPv6 host in brackets.
std::string ProgramForm(const Upstream& upstream) {
    std::string host =
        upstream.host.find(':') == std::string::npos ? upstream.host : "[" + upstream.host + "]";
    std::string credentials =
        upstream.HasCredentials() ? upstream.user + ":" + upstream.password + "@" : "";
    return "socks5://" + credentials + host + ":" + std::to_string(upstream.port) + "/";
}

void CheckProxyUrl(std::string_view text) {
    auto upstream = ParseProxyUrl(text);
    if (!upstream) return;
    if (upstream->host.empty() || upstream->host.size() > 255 || upstream->user.size() > 255 ||
        upstream->password.size() > 255 || upstream->port == 0)
        Finding("a proxy address past what SOCKS5 carries was accepted");
    if (upstream->user.find(':') != std::string::npos)
        Finding("a user name holding ':' cannot be told from its password");
    auto again = ParseProxyUrl(ProgramForm(*upstream));
    if (!again) Finding("an accepted proxy address, written back, is refused");
    if (!(*again == *upstream)) Finding("an accepted proxy address, written back, reads otherwise");
}

void CheckDnsSetting(std::string_view text) {
    auto setting = ParseDnsSetting(text);
    if (!setting) return;
    auto again = ParseDnsSetting(setting->Text());
    if (!again) Finding("an accepted DNS setting, written back, is refused");
    if (again->mode != setting->mode || again->resolverLength != setting->resolverLength ||
        std::memcmp(&again->resolver, &setting->resolver, sizeof setting->resolver) != 0)
        Finding("an accepted DNS setting, written back, reads otherwise");
    if (setting->mode == DnsSetting::Mode::kResolver) {
        const sa_family_t family = setting->resolver.ss_family;
        if (family != AF_INET && family != AF_INET6) Finding("a resolver of no address family");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        CheckDnsSetting(text);
    else
        CheckProxyUrl(text);
    return 0;
}
