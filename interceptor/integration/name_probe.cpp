// A program for the name-capture tests, built dynamically and statically linked (a static
// program resolves names with the C library's own DNS code, not through a shared module).
//   name_probe tcp HOST PORT  resolves HOST (IPv4), connects, checks that getpeername reports the
//                             address it resolved, sends a few bytes and checks the echo;
//   name_probe udp HOST PORT  sends one datagram and waits two seconds for a reply, which must
//                             come from PORT (the far end answers "<its port> echo ...");
//   name_probe udp2 HOST PORT sends one datagram each to PORT and PORT+1 from one socket and
//                             checks that both replies come, each from the address sent to;
//   name_probe udpc HOST PORT connects a UDP socket, checks getpeername, sends and reads a reply;
//   name_probe udp6 ADDR PORT as udp2 from an IPv6 socket (dual-stack) to an IPv6 address, an
//                             IPv4-mapped one included; udp6only: from an IPV6_V6ONLY socket;
//   name_probe rtt HOST PORT N  N request-reply round trips of 64 bytes (after 100 unmeasured);
//                             prints "<median us> <p99 us>".
// Prints the address it used. Exit 0: done; 1: the connection or the exchange failed; 2: bad
// arguments; 3: the name did not resolve; 4: getpeername lied or a reply came from elsewhere;
// 6: the send was refused.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Sends one datagram each to `to` and its port + 1 from one IPv6 socket; both replies must come,
// each from the very address and port it was sent to.
int TwoFromIpv6(const char* host, const char* port, bool v6only) {
    sockaddr_in6 to[2] = {};
    to[0].sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host, &to[0].sin6_addr) != 1) return 2;
    to[0].sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
    to[1] = to[0];
    to[1].sin6_port = htons(static_cast<uint16_t>(ntohs(to[0].sin6_port) + 1));
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int only = v6only ? 1 : 0;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return 1;
    const char message[] = "probe";
    for (const auto& t : to) {
        if (::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&t),
                     sizeof t) < 0) {
            std::printf("sendto: %s\n", std::strerror(errno));
            return errno == EPERM ? 6 : 1;
        }
    }
    bool seen[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) return 1;
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        char reply[256];
        ssize_t n =
            ::recvfrom(fd, reply, sizeof reply - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return 1;
        reply[n] = 0;
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
        std::printf("reply from [%s]:%d: %s\n", text, ntohs(from.sin6_port), reply);
        bool matched = false;
        for (int k = 0; k < 2; ++k) {
            if (length == sizeof from && from.sin6_family == AF_INET6 &&
                std::memcmp(&from.sin6_addr, &to[k].sin6_addr, sizeof from.sin6_addr) == 0 &&
                from.sin6_port == to[k].sin6_port && std::atoi(reply) == ntohs(to[k].sin6_port) &&
                std::strstr(reply, " echo probe") != nullptr) {
                seen[k] = matched = true;
            }
        }
        if (!matched) return 4;
    }
    return seen[0] && seen[1] ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[1], "rtt") == 0)) return 2;
    ::alarm(20);
    if (std::strcmp(argv[1], "udp6") == 0 || std::strcmp(argv[1], "udp6only") == 0)
        return TwoFromIpv6(argv[2], argv[3], std::strcmp(argv[1], "udp6only") == 0);
    const bool tcp = std::strcmp(argv[1], "tcp") == 0;
    const bool two = std::strcmp(argv[1], "udp2") == 0;
    const bool connected = std::strcmp(argv[1], "udpc") == 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(argv[2], argv[3], &hints, &found) != 0 || !found) return 3;
    sockaddr_storage target{};
    const socklen_t targetLength = found->ai_addrlen;
    std::memcpy(&target, found->ai_addr, targetLength);
    ::freeaddrinfo(found);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET,
              &reinterpret_cast<sockaddr_in*>(reinterpret_cast<sockaddr*>(&target))->sin_addr, text,
              sizeof text);
    std::printf("%s\n", text);
    std::fflush(stdout);
    int fd = ::socket(AF_INET, hints.ai_socktype, 0);
    const char message[] = "probe";
    if (argc == 5) {
        const int count = std::atoi(argv[4]);
        if (count <= 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0)
            return 2;
        ::alarm(0);
        char request[64];
        std::memset(request, 'r', sizeof request);
        std::vector<double> times;
        for (int i = -100; i < count; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (::send(fd, request, sizeof request, 0) < 0) return 1;
            pollfd p{fd, POLLIN, 0};
            char reply[256];
            if (::poll(&p, 1, 2000) != 1 || ::recv(fd, reply, sizeof reply, 0) <= 0) return 1;
            if (i >= 0) {
                times.push_back(std::chrono::duration<double, std::micro>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
            }
        }
        std::sort(times.begin(), times.end());
        std::printf("%.1f %.1f\n", times[times.size() / 2],
                    times[std::min(times.size() - 1, times.size() * 99 / 100)]);
        return 0;
    }
    if (two) {
        sockaddr_in to[2];
        std::memcpy(&to[0], reinterpret_cast<sockaddr*>(&target), sizeof to[0]);
        to[1] = to[0];
        to[1].sin_port = htons(static_cast<uint16_t>(ntohs(to[0].sin_port) + 1));
        for (const auto& t : to) {
            if (::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&t),
                         sizeof t) < 0) {
                return errno == EPERM ? 6 : 1;
            }
        }
        bool seen[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) return 1;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            char reply[256];
            ssize_t n = ::recvfrom(fd, reply, sizeof reply - 1, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return 1;
            reply[n] = 0;
            bool matched = false;
            for (int k = 0; k < 2; ++k) {
                // The far end answers "<its port> echo ...": the reply must come from that port.
                if (from.sin_addr.s_addr == to[k].sin_addr.s_addr &&
                    from.sin_port == to[k].sin_port && std::atoi(reply) == ntohs(to[k].sin_port)) {
                    seen[k] = matched = true;
                }
            }
            if (!matched) return 4;
        }
        return seen[0] && seen[1] ? 0 : 1;
    }
    if (connected) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0)
            return errno == EPERM ? 6 : 1;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            peerLength != targetLength ||
            std::memcmp(&peer, reinterpret_cast<sockaddr*>(&target), peerLength) != 0) {
            return 4;
        }
        if (::send(fd, message, sizeof message, 0) < 0) return 1;
        pollfd p{fd, POLLIN, 0};
        char reply[256];
        return ::poll(&p, 1, 3000) == 1 && ::recv(fd, reply, sizeof reply, 0) > 0 ? 0 : 1;
    }
    if (!tcp) {
        if (::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&target),
                     targetLength) < 0) {
            return errno == EPERM ? 6 : 1;
        }
        pollfd p{fd, POLLIN, 0};
        char reply[256];
        ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, reply, sizeof reply - 1, 0) : -1;
        if (n <= 0) return 1;
        reply[n] = 0;
        return std::atoi(reply) == ntohs(reinterpret_cast<sockaddr_in*>(&target)->sin_port) ? 0 : 4;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) return 1;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peerLength != targetLength ||
        std::memcmp(&peer, reinterpret_cast<sockaddr*>(&target), peerLength) != 0) {
        return 4;
    }
    if (::write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message)) return 1;
    char echo[sizeof message] = {};
    size_t got = 0;
    ssize_t n;
    while (got < sizeof echo && (n = ::read(fd, echo + got, sizeof echo - got)) > 0) got += n;
    return got == sizeof message && std::memcmp(echo, message, sizeof message) == 0 ? 0 : 1;
}
