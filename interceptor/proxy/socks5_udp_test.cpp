/*
 * Tests the datagram header functions and the UDP ASSOCIATE machine against byte strings written
 * out by hand. The header tests wrap each address type, compare the bytes, read them back, and
 * then check that malformed datagrams are dropped. The machine tests run the handshake through the
 * helpers TakeOutput and FeedByteByByte. They check the request bytes and the relay address,
 * including an unspecified relay address, and map each refusal to its FailureReason and
 * Socks5Error.
 */
#include "interceptor/proxy/socks5_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interceptor/proxy/socks5_fixture.h"

namespace varnelo::interceptor {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace testing;  // the handshake helpers of socks5_fixture.h

// Builds bytes from ints so that characters and hex values mix in one list. Each value is
// truncated to 8 bits.
Bytes B(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// Takes a by value and returns it with b appended.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Socks5UdpHeader, WrapsAndUnwrapsEachAddressType) {
    const Bytes payload = B({0xde, 0xad, 0x00, 0xbe});
    struct Case {
        const char* what;
        Socks5Target target;
        Bytes header;
    };
    // Ports are written high byte first: 5353 is 0x14 0xe9, 443 is 0x01 0xbb, and 53 is 0 53.
    const Case cases[] = {
        {"IPv4", AddressTarget("10.1.2.3", 5353), B({0, 0, 0, 1, 10, 1, 2, 3, 0x14, 0xe9})},
        {"IPv6", AddressTarget("2001:db8::1", 443),
         B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
        {"name", Socks5Target::FromName("ab.c", 53), B({0, 0, 0, 3, 4, 'a', 'b', '.', 'c', 0, 53})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wrapped;
        ASSERT_TRUE(WrapUdpDatagram(c.target, payload, &wrapped));
        EXPECT_EQ(wrapped, Cat(c.header, payload));
        auto view = UnwrapUdpDatagram(wrapped);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->source.addressType, c.target.addressType);
        EXPECT_EQ(view->source.address, c.target.address);
        EXPECT_EQ(view->source.port, c.target.port);
        EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), payload);
        // An empty payload is a datagram too.
        auto empty = UnwrapUdpDatagram(c.header);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->payload.empty());
    }
    Bytes out;
    // Three destinations that cannot be written: an empty name, a 256-byte name, and a default
    // target. out stays empty across all three, so a failure appends nothing.
    EXPECT_FALSE(WrapUdpDatagram(Socks5Target::FromName("", 53), payload, &out));
    EXPECT_FALSE(WrapUdpDatagram(Socks5Target::FromName(std::string(256, 'a'), 53), payload, &out));
    EXPECT_FALSE(WrapUdpDatagram(Socks5Target{}, payload, &out));
    EXPECT_TRUE(out.empty());
}

TEST(Socks5UdpHeader, DropsFragmentsAndShortOrMalformedDatagrams) {
    // A valid IPv4 datagram with one payload byte, so each case below differs from a good one in
    // one respect.
    const Bytes good = B({0, 0, 0, 1, 10, 1, 2, 3, 0, 53, 'x'});
    ASSERT_TRUE(UnwrapUdpDatagram(good));
    struct Case {
        const char* what;
        Bytes datagram;
    };
    // The long-name case claims 200 bytes but has only 4 after the length byte. The unknown case
    // uses type 2, which is neither 1, 3 nor 4.
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", B({0, 0, 0})},
        {"fragment 1", B({0, 0, 1, 1, 10, 1, 2, 3, 0, 53, 'x'})},
        {"last fragment", B({0, 0, 0x81, 1, 10, 1, 2, 3, 0, 53, 'x'})},
        {"IPv4 address cut", B({0, 0, 0, 1, 10, 1, 2})},
        {"IPv4 port cut", B({0, 0, 0, 1, 10, 1, 2, 3, 0})},
        {"IPv6 address cut", B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0})},
        {"name length missing", B({0, 0, 0, 3})},
        {"empty name", B({0, 0, 0, 3, 0, 0, 53})},
        {"name longer than the datagram", B({0, 0, 0, 3, 200, 'a', 'b', 0, 53})},
        {"unknown address type", B({0, 0, 0, 2, 10, 1, 2, 3, 0, 53})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(UnwrapUdpDatagram(c.datagram));
    }
}

TEST(Socks5UdpAssociate, AuthenticatesAndLearnsTheRelayAddress) {
    // With credentials, the greeting offers method 2 only: 5 1 2.
    Socks5UdpAssociate m("user", "pw");
    EXPECT_EQ(TakeOutput(m), B({5, 1, 2}));
    EXPECT_EQ(FeedByteByByte(m, B({5, 2})), UdpAssociateState::kInProgress);
    // Sub-negotiation: version 1, length 4 and "user", length 2 and "pw".
    EXPECT_EQ(TakeOutput(m), B({1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}));
    EXPECT_EQ(FeedByteByByte(m, B({1, 0})), UdpAssociateState::kInProgress);
    // UDP ASSOCIATE with 0.0.0.0:0: the proxy takes the client's address from its datagrams.
    EXPECT_EQ(TakeOutput(m), B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    // Relay on 10.9.8.7:40000, and one byte of whatever follows is not taken.
    const Bytes reply = B({5, 0, 0, 1, 10, 9, 8, 7, 0x9c, 0x40});
    // Feed takes the 10-byte reply, stops before the extra 0xee, and reports 10 consumed.
    size_t consumed = 0;
    EXPECT_EQ(m.Feed(Cat(reply, B({0xee})), &consumed), UdpAssociateState::kAssociated);
    EXPECT_EQ(consumed, reply.size());
    EXPECT_EQ(m.Relay().port, 40000);

    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(1080);
    inet_pton(AF_INET, "10.0.0.1", &proxy.sin_addr);
    sockaddr_storage relay;
    socklen_t length = 0;
    ASSERT_TRUE(m.RelayAddress(reinterpret_cast<sockaddr*>(&proxy), &relay, &length));
    ASSERT_EQ(relay.ss_family, AF_INET);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(relay).sin_addr, text, sizeof text),
        "10.9.8.7");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(relay).sin_port), 40000);
}

TEST(Socks5UdpAssociate, AnUnspecifiedRelayAddressMeansTheProxysOwn) {
    sockaddr_in6 proxy{};
    proxy.sin6_family = AF_INET6;
    proxy.sin6_port = htons(1080);
    inet_pton(AF_INET6, "fd00::5", &proxy.sin6_addr);
    const Bytes v4Zero = B({5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x88});
    const Bytes v6Zero = Cat(Cat(B({5, 0, 0, 4}), Bytes(16, 0)), B({0x13, 0x88}));
    for (const Bytes* reply : {&v4Zero, &v6Zero}) {
        // Empty credentials make the greeting offer method 0 only, and the answer 5 0 leads
        // straight to the request.
        Socks5UdpAssociate m("", "");
        EXPECT_EQ(TakeOutput(m), B({5, 1, 0}));
        FeedByteByByte(m, B({5, 0}));
        EXPECT_EQ(TakeOutput(m), B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        ASSERT_EQ(FeedByteByByte(m, *reply), UdpAssociateState::kAssociated);
        sockaddr_storage relay;
        socklen_t length = 0;
        ASSERT_TRUE(m.RelayAddress(reinterpret_cast<sockaddr*>(&proxy), &relay, &length));
        ASSERT_EQ(relay.ss_family, AF_INET6);
        EXPECT_EQ(length, sizeof(sockaddr_in6));
        const auto& r = reinterpret_cast<sockaddr_in6&>(relay);
        EXPECT_EQ(std::memcmp(&r.sin6_addr, &proxy.sin6_addr, 16), 0);
        EXPECT_EQ(ntohs(r.sin6_port), 5000);
    }
    // A relay named by a host name is not resolved here.
    Socks5UdpAssociate named("", "");
    TakeOutput(named);
    FeedByteByByte(named, B({5, 0}));
    ASSERT_EQ(FeedByteByByte(named, B({5, 0, 0, 3, 1, 'r', 0x13, 0x88})),
              UdpAssociateState::kAssociated);
    sockaddr_storage relay;
    socklen_t length = 0;
    EXPECT_FALSE(named.RelayAddress(reinterpret_cast<sockaddr*>(&proxy), &relay, &length));
}

// Each case starts from the greeting without credentials, and its answer holds the method
// selection followed by the reply. Every failure must leave no output and no bytes wanted.
TEST(Socks5UdpAssociate, EveryRefusalHasItsReason) {
    struct Case {
        const char* what;
        Bytes answer;  // after the greeting (no credentials)
        FailureReason reason;
        // Which step failed: an answer of 0xFF (no method acceptable) is told from a method that
        // was never offered, as the TCP CONNECT and the proxy check tell them.
        Socks5Error error;
    };
    // A refusal needs only VER REP RSV ATYP, since the reply code is judged on the head. The
    // bad-reply cases run until the address type, name length or port is read.
    const Case cases[] = {
        // microsocks answers 0x07 and closes: the reply's head is enough.
        {"command not supported", B({5, 0, 5, 7, 0, 1}), FailureReason::kProxyNoUdp,
         Socks5Error::kConnectRefused},
        {"general failure", B({5, 0, 5, 1, 0, 1}), FailureReason::kProxyRefusedRequest,
         Socks5Error::kConnectRefused},
        {"not allowed by rules", B({5, 0, 5, 2, 0, 1}), FailureReason::kProxyRefusedRequest,
         Socks5Error::kConnectRefused},
        {"address type", B({5, 0, 5, 8, 0, 1}), FailureReason::kProxyCommandUnsupported,
         Socks5Error::kConnectRefused},
        {"unknown reply code", B({5, 0, 5, 0x42, 0, 1}), FailureReason::kProxyBadReply,
         Socks5Error::kConnectRefused},
        {"not SOCKS5", B({4, 0}), FailureReason::kProxyNotSocks5, Socks5Error::kBadVersion},
        {"no acceptable method", B({5, 0xff}), FailureReason::kProxyMethodUnsupported,
         Socks5Error::kNoAcceptableMethod},
        {"method not offered", B({5, 2}), FailureReason::kProxyMethodUnsupported,
         Socks5Error::kUnexpectedMethod},
        {"reply not SOCKS5", B({5, 0, 4, 0, 0, 1}), FailureReason::kProxyNotSocks5,
         Socks5Error::kBadVersion},
        {"unknown relay address type", B({5, 0, 5, 0, 0, 9}), FailureReason::kProxyBadReply,
         Socks5Error::kBadReply},
        {"relay port 0", B({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 0}), FailureReason::kProxyBadReply,
         Socks5Error::kBadReply},
        {"empty relay name", B({5, 0, 5, 0, 0, 3, 0}), FailureReason::kProxyBadReply,
         Socks5Error::kBadReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Socks5UdpAssociate m("", "");
        TakeOutput(m);
        EXPECT_EQ(FeedByteByByte(m, c.answer), UdpAssociateState::kFailed);
        EXPECT_EQ(m.Failure(), c.reason);
        EXPECT_EQ(m.Error(), c.error);
        EXPECT_EQ(m.BytesWanted(), 0u);
        EXPECT_TRUE(m.Output().empty());
    }
    // With credentials, a status of 1 after the sub-negotiation fails as kAuthFailed and is
    // reported as kProxyAuthRefused.
    Socks5UdpAssociate refused("user", "wrong");
    TakeOutput(refused);
    FeedByteByByte(refused, B({5, 2}));
    TakeOutput(refused);
    EXPECT_EQ(FeedByteByByte(refused, B({1, 1})), UdpAssociateState::kFailed);
    EXPECT_EQ(refused.Failure(), FailureReason::kProxyAuthRefused);
    EXPECT_EQ(refused.Error(), Socks5Error::kAuthFailed);
    // Checks the text that describes a proxy refusing UDP.
    EXPECT_EQ(FailureText(FailureReason::kProxyNoUdp), "the proxy does not carry UDP");
}

}  // namespace
}  // namespace varnelo::interceptor
