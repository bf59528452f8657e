/*
 * Checks the socket helpers against literal addresses and a real loopback connection. Address
 * turns text into a sockaddr_storage with port 0, and the loopback, text and unmapping cases build
 * on it. The connection test opens a listener with ListenLoopback, connects to it with
 * StartConnect and accepts. It then reads back the congestion control, TCP_NODELAY and buffer
 * sizes of the sockets.
 */
#include "interceptor/common/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <string>

namespace varnelo::interceptor {
namespace {

// IPv4 text is tried first; text that neither family parses fails the test.
sockaddr_storage Address(const char* text) {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        ADD_FAILURE() << text;
    }
    return address;
}

TEST(SocketUtilTest, TellsLoopbackAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.255.3.4", true},      {"126.255.255.255", false},
        {"128.0.0.1", false}, {"10.0.0.1", false},        {"0.0.0.0", false},
        {"::1", true},        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false},
        {"::", false},        {"fe80::1", false},         {"::2", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage address = Address(c.address);
        EXPECT_EQ(IsLoopbackAddress(reinterpret_cast<sockaddr*>(&address)), c.loopback)
            << c.address;
    }
}

// The congestion control a socket uses, or "?" when it cannot be read.
std::string CongestionControl(int fd) {
    char name[16] = {};
    socklen_t length = sizeof name;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return "?";
    // strnlen, because a name that fills all 16 bytes has no terminator.
    return std::string(name, strnlen(name, sizeof name));
}

// On a system whose default congestion control paces (BBR), the engine's local sockets must not:
// both sides of a local connection made by the engine, the accepted one included. Neither may
// hold back small writes (Nagle): the accepted socket gets that from the listener.
TEST(SocketUtilTest, LocalConnectionsDoNotPaceNorWait) {
    std::string error;
    // Port 0 lets the kernel choose; LocalPort reads it back for the connect below.
    UniqueFd listener = ListenLoopback(AF_INET, 0, &error);
    ASSERT_TRUE(listener.Valid()) << error;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(LocalPort(listener.Get()));
    // The destination is loopback, so the client gets the unpaced control and the bounded send
    // buffer.
    UniqueFd client = StartConnect(reinterpret_cast<sockaddr*>(&to), sizeof to, 0);
    ASSERT_TRUE(client.Valid());
    UniqueFd accepted;
    // The listener is non-blocking, so accept4 fails until the handshake completes; 200 tries 5 ms
    // apart allow about a second.
    for (int i = 0; i < 200 && !accepted.Valid(); ++i) {
        accepted.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.Valid()) usleep(5000);
    }
    ASSERT_TRUE(accepted.Valid());
    // The listener is checked too, because the accepted socket inherits its settings.
    for (int fd : {listener.Get(), client.Get(), accepted.Get()}) {
        const std::string name = CongestionControl(fd);
        EXPECT_TRUE(name == "cubic" || name == "reno") << name;
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "fd " << fd;
    }
    // Bounded where bytes travel toward the engine's peer (the kernel reports twice the size
    // asked for); autotuning would grow these to megabytes.
    for (auto [fd, option] : {std::pair{accepted.Get(), SO_RCVBUF}, {client.Get(), SO_SNDBUF}}) {
        // The kernel doubles the 512 KiB asked for unless rmem_max or wmem_max caps it first: 1
        // MiB uncapped, 416 KiB under a 208 KiB cap, both within these bounds.
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &size, &length), 0);
        EXPECT_GE(size, 256 * 1024) << "fd " << fd;
        EXPECT_LE(size, 2 * 1024 * 1024) << "fd " << fd;
    }
}

// AF_UNIX stands for any family other than the two inet ones.
TEST(SocketUtilTest, AddressTextBracketsIpv6AndNamesNoOtherFamily) {
    sockaddr_storage v4 = Address("192.0.2.7");
    reinterpret_cast<sockaddr_in&>(v4).sin_port = htons(8080);
    sockaddr_storage v6 = Address("2001:db8::1");
    reinterpret_cast<sockaddr_in6&>(v6).sin6_port = htons(53);
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(AddressText(v4), "192.0.2.7:8080");
    EXPECT_EQ(AddressText(v6), "[2001:db8::1]:53");
    EXPECT_EQ(AddressText(local), "?");
}

// Each family gets its own loopback address and the length of its own sockaddr type.
TEST(SocketUtilTest, LoopbackAddressOfEachFamily) {
    socklen_t length = 0;
    sockaddr_storage v4 = LoopbackAddress(AF_INET, 5353, &length);
    EXPECT_EQ(AddressText(v4), "127.0.0.1:5353");
    EXPECT_EQ(length, sizeof(sockaddr_in));
    sockaddr_storage v6 = LoopbackAddress(AF_INET6, 5353, &length);
    EXPECT_EQ(AddressText(v6), "[::1]:5353");
    EXPECT_EQ(length, sizeof(sockaddr_in6));
}

TEST(UnmapIpv4, TurnsOnlyIpv4MappedAddressesIntoIpv4) {
    // Builds an IPv6 address with port 443 from text.
    auto v6 = [](const char* text) {
        sockaddr_storage a{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(443);
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        return a;
    };
    sockaddr_storage mapped = v6("::ffff:10.1.2.3");
    socklen_t length = sizeof(sockaddr_in6);
    UnmapIpv4(&mapped, &length);
    ASSERT_EQ(mapped.ss_family, AF_INET);
    EXPECT_EQ(length, sizeof(sockaddr_in));
    auto* in = reinterpret_cast<sockaddr_in*>(&mapped);
    EXPECT_EQ(ntohs(in->sin_port), 443);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a010203u);

    sockaddr_storage plain = v6("2001:db8::1");
    length = sizeof(sockaddr_in6);
    UnmapIpv4(&plain, &length);
    // An address that is not mapped keeps its family and length.
    EXPECT_EQ(plain.ss_family, AF_INET6);
    EXPECT_EQ(length, sizeof(sockaddr_in6));
}

}  // namespace
}  // namespace varnelo::interceptor
