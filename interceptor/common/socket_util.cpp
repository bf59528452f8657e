#include "interceptor/common/socket_util.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace varnelo::interceptor {
namespace {
// SO_ORIGINAL_DST (linux/netfilter_ipv4.h) and IP6T_SO_ORIGINAL_DST share this number.
constexpr int kOriginalDestination = 80;

// A congestion control that does not pace (both are built into Linux kernels; reno always is).
void UseUnpacedCongestionControl(int fd) {
    for (const char* name : {"cubic", "reno"}) {
        if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, std::strlen(name)) == 0) return;
    }
}

// The buffer of a local connection on the way through the engine: the receive side of the
// connections the listener takes, the send side of those to a proxy on this machine. A round trip
// of microseconds needs far less than what autotuning grows to (tens of MiB), and with few bytes
// in flight a local proxy reads them while they are still in the cache. bench-relay under reno:
// dante's CPU per gigabyte behind the engine went from 1.17 to 1.09 of its usual, the single
// stream from 0.89 to 0.93 of the client speaking SOCKS5 itself (medians of 11 and 7 runs).
// The kernel caps it at net.core.rmem_max / wmem_max (208 KiB on a stock system) and doubles it
// for its bookkeeping.
constexpr int kLocalBufferBytes = 512 * 1024;

void BoundBuffer(int fd, int option) {
    setsockopt(fd, SOL_SOCKET, option, &kLocalBufferBytes, sizeof kLocalBufferBytes);
}
}  // namespace

bool IsLoopbackAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

sockaddr_storage LoopbackAddress(int family, uint16_t port, socklen_t* length) {
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        *length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        *length = sizeof v4;
    }
    return address;
}

UniqueFd ListenLoopback(int family, uint16_t port, std::string* error) {
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto fail = [&](const char* what) {
        int saved = errno;
        if (error) *error = std::string(what) + ": " + std::strerror(saved);
        fd.Reset();
        errno = saved;
        return UniqueFd();
    };
    if (!fd.Valid()) return fail("cannot create the listening socket");
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t length;
    sockaddr_storage address = LoopbackAddress(family, port, &length);
    std::string where = AddressText(address);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        return fail(("cannot listen on " + where).c_str());
    }
    // The connections it takes never leave the machine, and they relay as they come: each
    // accepted socket inherits these settings.
    UseUnpacedCongestionControl(fd.Get());
    SetNoDelay(fd.Get());
    BoundBuffer(fd.Get(), SO_RCVBUF);
    if (listen(fd.Get(), SOMAXCONN) != 0) return fail(("cannot listen on " + where).c_str());
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

bool OriginalDestination(int fd, sockaddr_storage* destination, socklen_t* length) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    *destination = {};
    if (local.ss_family == AF_INET6) {
        *length = sizeof(sockaddr_in6);
        return getsockopt(fd, IPPROTO_IPV6, kOriginalDestination, destination, length) == 0;
    }
    *length = sizeof(sockaddr_in);
    return getsockopt(fd, IPPROTO_IP, kOriginalDestination, destination, length) == 0;
}

void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

UniqueFd StartConnect(const sockaddr* address, socklen_t length, uint32_t mark) {
    UniqueFd fd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fd;
    if (mark != 0 && setsockopt(fd.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        int saved = errno;
        fd.Reset();
        errno = saved;
        return fd;
    }
    SetNoDelay(fd.Get());
    if (IsLoopbackAddress(address)) {
        UseUnpacedCongestionControl(fd.Get());
        BoundBuffer(fd.Get(), SO_SNDBUF);
    }
    if (connect(fd.Get(), address, length) != 0 && errno != EINPROGRESS) {
        int saved = errno;
        fd.Reset();
        errno = saved;
    }
    return fd;
}

int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

void CloseWithReset(UniqueFd& fd) {
    if (!fd.Valid()) return;
    linger abort{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Reset();
}

std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return text;
}

void UnmapIpv4(sockaddr_storage* address, socklen_t* length) {
    if (address->ss_family != AF_INET6) return;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6->sin6_port;
    std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &v4, sizeof v4);
    if (length) *length = sizeof v4;
}

}  // namespace varnelo::interceptor
