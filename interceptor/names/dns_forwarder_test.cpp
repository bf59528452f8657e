/*
 * Checks ProxyDnsForwarder against local test SOCKS5 proxies. A configured IPv6 resolver with its
 * own port is reached through the proxy, and the answer parses as a response with the query's id.
 * In remote mode, two public resolvers are listed. A wrong password fails with the proxy's
 * refusal, and good credentials stop at the first resolver. A silent proxy fails by timeout,
 * bounded by the attempt time of each resolver.
 */
#include "interceptor/names/dns_forwarder.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <cstring>

#include "interceptor/common/event_loop.h"
#include "interceptor/proxy/socks5_udp_fixture.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor {
namespace {

using testing::TestUdpProxy;

// "www.example.com MX" from a stub resolver.
const std::vector<uint8_t> kQuery = {0x55, 0x55, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 3,    'w',  'w',  'w',  7,    'e',
                                     'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',
                                     'm',  0,    0x00, 0x0f, 0x00, 0x01};

// Loopback proxy with user "u"; the password is a parameter so that a test can make the proxy
// refuse.
ProxyDnsForwarderConfig Config(uint16_t proxyPort, const std::string& password,
                               std::vector<Socks5Target> resolvers) {
    ProxyDnsForwarderConfig config;
    sockaddr_in proxy = testsupport::Loopback(proxyPort);
    std::memcpy(&config.proxy, &proxy, sizeof proxy);
    config.proxyLength = sizeof proxy;
    config.user = "u";
    config.password = password;
    config.resolvers = std::move(resolvers);
    config.attemptMs = 2000;
    return config;
}

TEST(ProxyDnsForwarder, AsksTheResolverThroughTheProxyOverTcp) {
    TestUdpProxy proxy;
    auto setting = ParseDnsSetting("[2001:db8::53]:5353");
    ASSERT_TRUE(setting);
    ProxyDnsForwarder forwarder(Config(proxy.Port(), "p", DnsResolversFor(*setting)));
    FailureReason why{};
    auto answer = forwarder.Forward(kQuery, &why);
    ASSERT_TRUE(answer);
    ldns_pkt* packet = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&packet, answer->data(), answer->size()), LDNS_STATUS_OK);
    // 0x5555 is the id in the first two bytes of kQuery.
    EXPECT_EQ(ldns_pkt_id(packet), 0x5555);
    EXPECT_TRUE(ldns_pkt_qr(packet));
    EXPECT_EQ(ldns_pkt_ancount(packet), 1);
    ldns_pkt_free(packet);
    // Connects lists the CONNECT targets the proxy saw: one entry, in bracketed IPv6 form with the
    // configured port.
    EXPECT_EQ(proxy.Connects(), std::vector<std::string>{"[2001:db8::53]:5353"});
}

TEST(ProxyDnsForwarder, RemoteModeAsksThePublicResolversInTurnAndFailsWithTheProxysReason) {
    // A setting that captures no names gives no resolvers.
    EXPECT_EQ(DnsResolversFor(*ParseDnsSetting("")).size(), 0u);
    auto remote = DnsResolversFor(*ParseDnsSetting("remote"));
    ASSERT_EQ(remote.size(), 2u);
    TestUdpProxy proxy;
    // Wrong password: each resolver is tried once, and the reason is the proxy's refusal.
    ProxyDnsForwarder refused(Config(proxy.Port(), "wrong", remote));
    FailureReason why{};
    EXPECT_FALSE(refused.Forward(kQuery, &why));
    // Both resolvers are refused in turn, and why keeps the reason from the last attempt.
    EXPECT_EQ(why, FailureReason::kProxyAuthRefused);

    ProxyDnsForwarder good(Config(proxy.Port(), "p", remote));
    ASSERT_TRUE(good.Forward(kQuery, &why));
    EXPECT_EQ(proxy.Connects(), std::vector<std::string>{"1.1.1.1:53"});

    // A silent proxy: bounded by the attempt time for each resolver.
    testing::TestProxyOptions silence;
    silence.silent = true;
    testing::TestProxy silent(silence);
    auto config = Config(silent.Port(), "p", remote);
    // With two resolvers, the failure takes about 2 × 200 ms, well under the 2000 ms bound checked
    // below.
    config.attemptMs = 200;
    ProxyDnsForwarder slow(config);
    const int64_t start = EventLoop::NowMs();
    EXPECT_FALSE(slow.Forward(kQuery, &why));
    EXPECT_EQ(why, FailureReason::kProxyTimeout);
    EXPECT_LT(EventLoop::NowMs() - start, 2000);
    // Each resolver costs the silent proxy one accepted connection.
    EXPECT_EQ(silent.Accepted(), 2);
}

}  // namespace
}  // namespace varnelo::interceptor
