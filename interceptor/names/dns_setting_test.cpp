/*
 * Checks ParseDnsSetting against a table of texts: each accepted text must give the expected mode
 * and canonical Text(), and each refused text must give nullopt. For resolver settings it also
 * checks that the stored length matches the address family and that Text() parses back to the same
 * text.
 */
#include "interceptor/names/dns_setting.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

namespace varnelo::interceptor {
namespace {

// One row of the table. Mode and written are read only when accepted is true, so refused rows
// carry kOff and an empty string that are never compared.
struct Case {
    const char* text;
    bool accepted;
    DnsSetting::Mode mode;
    const char* written;  // Text() of the parsed setting
};

TEST(DnsSetting, ParsesEveryAcceptedFormAndRefusesMalformedText) {
    using M = DnsSetting::Mode;
    // Accepted forms are empty (off), "remote" in any case, and an IPv4 or IPv6 literal with an
    // optional port that defaults to 53. Text() always writes IPv6 in brackets, so "2001:db8::53"
    // comes back as "[2001:db8::53]:53".
    const Case cases[] = {
        {"", true, M::kOff, ""},
        {"remote", true, M::kRemote, "remote"},
        {"REMOTE", true, M::kRemote, "remote"},
        {"10.0.0.53", true, M::kResolver, "10.0.0.53:53"},
        {"10.0.0.53:5353", true, M::kResolver, "10.0.0.53:5353"},
        {"10.0.0.53:65535", true, M::kResolver, "10.0.0.53:65535"},
        {"2001:db8::53", true, M::kResolver, "[2001:db8::53]:53"},
        {"[2001:db8::53]", true, M::kResolver, "[2001:db8::53]:53"},
        {"[2001:db8::53]:5353", true, M::kResolver, "[2001:db8::53]:5353"},
        {"[::1]:53", true, M::kResolver, "[::1]:53"},
        // Refused: names (a lookup of its own), bad ports, bad brackets, spaces, scopes.
        {"dns.example", false, M::kOff, ""},
        {"dns.example:53", false, M::kOff, ""},
        {" remote", false, M::kOff, ""},
        {"remote ", false, M::kOff, ""},
        {"10.0.0.53:", false, M::kOff, ""},
        {"10.0.0.53:0", false, M::kOff, ""},
        {"10.0.0.53:65536", false, M::kOff, ""},
        {"10.0.0.53:053", false, M::kOff, ""},
        {"10.0.0.53:+53", false, M::kOff, ""},
        {"10.0.0.53:5x", false, M::kOff, ""},
        {"10.0.0", false, M::kOff, ""},
        {"10.0.0.256", false, M::kOff, ""},
        {"[10.0.0.53]:53", false, M::kOff, ""},
        {"[2001:db8::53", false, M::kOff, ""},
        {"[2001:db8::53]53", false, M::kOff, ""},
        {"[]:53", false, M::kOff, ""},
        {"2001:db8::53:5353x", false, M::kOff, ""},
        {"[fe80::1%eth0]:53", false, M::kOff, ""},
        {":53", false, M::kOff, ""},
    };
    for (const Case& c : cases) {
        // All rows run in one test, so each failure is labelled with the input text that caused
        // it.
        SCOPED_TRACE(c.text);
        auto parsed = ParseDnsSetting(c.text);
        // ASSERT rather than EXPECT: a wrong acceptance ends the whole test instead of going on to
        // compare fields of a result that should not exist.
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) continue;
        EXPECT_EQ(parsed->mode, c.mode);
        EXPECT_EQ(parsed->Text(), c.written);
        if (c.mode == M::kResolver) {
            // The length must be the sockaddr size for the family stored in ss_family, so the two
            // fields cannot disagree.
            EXPECT_EQ(parsed->resolverLength, parsed->resolver.ss_family == AF_INET
                                                  ? sizeof(sockaddr_in)
                                                  : sizeof(sockaddr_in6));
            // What is written back parses to the same setting.
            EXPECT_EQ(ParseDnsSetting(parsed->Text())->Text(), c.written);
        }
    }
}

}  // namespace
}  // namespace varnelo::interceptor
