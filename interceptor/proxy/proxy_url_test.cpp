#include "interceptor/proxy/proxy_url.h"

#include <gtest/gtest.h>

namespace varnelo::interceptor {
namespace {

struct Good {
    const char* url;
    Upstream expected;
};

TEST(ProxyUrl, ParsesWhatTheProgramBuilds) {
    const Good cases[] = {
        {"socks5://user:secret@proxy.example:1080/", {"proxy.example", 1080, "user", "secret"}},
        {"socks5://user:secret@10.0.0.1:1080", {"10.0.0.1", 1080, "user", "secret"}},
        {"socks5://127.0.0.1:9050/", {"127.0.0.1", 9050, "", ""}},
        {"SOCKS5://127.0.0.1:1/", {"127.0.0.1", 1, "", ""}},
        {"socks5://h:65535/", {"h", 65535, "", ""}},
        // The password keeps every ":" and "@": only the last "@" closes the credentials.
        {"socks5://u:p:a@ss@host:1080/", {"host", 1080, "u", "p:a@ss"}},
        {"socks5://u@@host:1080/", {"host", 1080, "u@", ""}},
        {"socks5://u:@host:1080/", {"host", 1080, "u", ""}},
        {"socks5://:pw@host:1080/", {"host", 1080, "", "pw"}},
        {"socks5://@host:1080/", {"host", 1080, "", ""}},
        {"socks5://u:p@[::1]:1080/", {"::1", 1080, "u", "p"}},
        {"socks5://[2001:db8::5]:443", {"2001:db8::5", 443, "", ""}},
        {"socks5://u:p@[fe80::1%eth0]:1080/", {"fe80::1%eth0", 1080, "u", "p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = ParseProxyUrl(c.url);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ProxyUrl, RejectsMalformedAddresses) {
    const std::string longName(256, 'a');
    const std::string cases[] = {
        "",
        "socks5://",
        "http://u:p@host:1080/",
        "socks4://host:1080/",
        "socks5:/host:1080/",
        "socks5://u:p@host/",   // no port
        "socks5://u:p@host:/",  // empty port
        "socks5://u:p@:1080/",  // empty host
        "socks5://u:p@[]:1080/",
        "socks5://host:0/",
        "socks5://host:65536/",
        "socks5://host:99999999999/",
        "socks5://host:-1/",
        "socks5://host:80a/",
        "socks5://host: 80/",
        "socks5://::1:1080/",  // IPv6 needs brackets
        "socks5://[::1:1080/",
        "socks5://[::1]/",
        "socks5://[::1]1080/",
        "socks5://[127.0.0.1]:1080/",
        "socks5://host:1080/path",
        "socks5://host:1080//",
        "socks5://ho st:1080/",
        "socks5://" + longName + ":1080/",
        "socks5://" + longName + ":p@host:1080/",  // RFC 1929 carries at most 255 bytes
        "socks5://u:" + longName + "@host:1080/",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(ParseProxyUrl(url).has_value());
    }
}

TEST(ProxyUrl, AcceptsFieldsAtTheLengthLimit) {
    const std::string longest(255, 'x');
    auto parsed = ParseProxyUrl("socks5://" + longest + ":" + longest + "@" + longest + ":1080/");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->user, longest);
    EXPECT_EQ(parsed->password, longest);
    EXPECT_EQ(parsed->host, longest);
}

}  // namespace
}  // namespace varnelo::interceptor
