// A program for the engine's load test.
//   load_probe hold HOST UDPPORT TCPPORT NUDP NTCP FILE
//       opens NUDP UDP sockets that each send one datagram to HOST:UDPPORT and read its reply,
//       and NTCP TCP connections to HOST:TCPPORT that each send a byte and read its echo, all
//       at once; then writes "udp <replies> tcp <echoes>" to FILE and holds every socket until
//       it is killed (at most two minutes).
//   load_probe check NAME HOST UDPPORT TCPPORT
//       resolves NAME, exchanges one datagram with HOST:UDPPORT and one byte with HOST:TCPPORT.
//       Exit 0: all three worked; 3: the name did not resolve; 4: no UDP reply within 5 s;
//       5: the TCP exchange failed.
//   load_probe flood DNSPORT UDPPORT TICKET RELAYPORT SECONDS
//       for SECONDS, as another user would: from 3000 UDP sockets, DNS queries for new names to
//       127.0.0.1:DNSPORT and datagrams to TICKET:UDPPORT, over and over; 200 idle TCP
//       connections to 127.0.0.1:DNSPORT and 200 to 127.0.0.1:RELAYPORT, made again when closed.
//       Prints "sent <datagrams> answers <replies> connects <tcp connects>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Address(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Polls `fds` until `done` counts every one or `seconds` pass; `onEvent` handles one ready socket
// and answers whether it is done with it.
template <typename OnEvent>
size_t PollAll(std::vector<pollfd>& fds, int seconds, OnEvent onEvent) {
    size_t done = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (done < fds.size() && Clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            if (onEvent(p)) {
                p.fd = -p.fd - 1;  // no longer watched, still open
                ++done;
            }
        }
    }
    return done;
}

int Hold(const char* host, int udpPort, int tcpPort, int udpCount, int tcpCount, const char* file) {
    RaiseFileLimit();
    const sockaddr_in udpTarget = Address(host, udpPort), tcpTarget = Address(host, tcpPort);
    std::vector<pollfd> udp, tcp;
    for (int i = 0; i < udpCount; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return 1;
        udp.push_back({fd, POLLIN, 0});
    }
    for (const pollfd& p : udp) {
        ::sendto(p.fd, "load", 4, 0, reinterpret_cast<const sockaddr*>(&udpTarget),
                 sizeof udpTarget);
    }
    const size_t replies = PollAll(udp, 20, [](pollfd& p) {
        char reply[256];
        return ::recv(p.fd, reply, sizeof reply, 0) > 0;
    });
    for (int i = 0; i < tcpCount; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return 1;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&tcpTarget), sizeof tcpTarget);
        tcp.push_back({fd, POLLOUT, 0});
    }
    const size_t echoes = PollAll(tcp, 40, [](pollfd& p) {
        if (p.events == POLLOUT) {
            if (::send(p.fd, "x", 1, MSG_NOSIGNAL) == 1) p.events = POLLIN;
            return false;
        }
        char byte;
        return ::recv(p.fd, &byte, 1, 0) == 1;
    });
    const std::string temporary = std::string(file) + ".part";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(out, "udp %zu tcp %zu\n", replies, echoes);
        std::fclose(out);
        std::rename(temporary.c_str(), file);
    }
    for (;;) ::pause();
}

int Check(const char* name, const char* host, int udpPort, int tcpPort) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 3;
    ::freeaddrinfo(found);
    const sockaddr_in udpTarget = Address(host, udpPort), tcpTarget = Address(host, tcpPort);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(u, "check", 5, 0, reinterpret_cast<const sockaddr*>(&udpTarget), sizeof udpTarget);
    pollfd p{u, POLLIN, 0};
    char reply[256];
    if (::poll(&p, 1, 5000) != 1 || ::recv(u, reply, sizeof reply, 0) <= 0) return 4;
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(t, reinterpret_cast<const sockaddr*>(&tcpTarget), sizeof tcpTarget) != 0)
        return 5;
    char byte = 0;
    if (::write(t, "y", 1) != 1 || ::read(t, &byte, 1) != 1 || byte != 'y') return 5;
    return 0;
}

// A DNS query for the A record of "n<i>.flood.example".
std::vector<uint8_t> Query(uint32_t i) {
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::string label = "n" + std::to_string(i);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    for (const char* part : {"flood", "example"}) {
        q.push_back(static_cast<uint8_t>(std::strlen(part)));
        q.insert(q.end(), part, part + std::strlen(part));
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

int Flood(int dnsPort, int udpPort, const char* ticket, int relayPort, int seconds) {
    RaiseFileLimit();
    const sockaddr_in dns = Address("127.0.0.1", dnsPort), endpoint = Address(ticket, udpPort);
    const sockaddr_in tcpTargets[] = {dns, Address("127.0.0.1", relayPort)};
    std::vector<int> udp;
    for (int i = 0; i < 3000; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        udp.push_back(fd);
    }
    std::vector<int> tcp(400, -1);
    uint64_t sent = 0, answers = 0, connects = 0;
    uint32_t name = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (size_t i = 0; i < tcp.size(); ++i) {
            char byte;
            if (tcp[i] >= 0 && ::recv(tcp[i], &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN)
                continue;  // still open
            if (tcp[i] >= 0) ::close(tcp[i]);
            tcp[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const sockaddr_in& to = tcpTargets[i % 2];
            ::connect(tcp[i], reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++connects;
        }
        for (int fd : udp) {
            auto q = Query(name++);
            if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&dns),
                         sizeof dns) > 0)
                ++sent;
            if (::sendto(fd, "flood", 5, 0, reinterpret_cast<const sockaddr*>(&endpoint),
                         sizeof endpoint) > 0)
                ++sent;
            char reply[512];
            while (::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) ++answers;
        }
        ::usleep(20000);
    }
    ::usleep(500000);  // late answers
    for (int fd : udp) {
        char reply[512];
        while (::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) ++answers;
    }
    std::printf("sent %llu answers %llu connects %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(answers),
                static_cast<unsigned long long>(connects));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::alarm(120);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 8) {
        return Hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]), argv[7]);
    }
    if (mode == "check" && argc == 6) {
        return Check(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "flood" && argc == 7) {
        return Flood(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                     std::atoi(argv[6]));
    }
    return 2;
}
