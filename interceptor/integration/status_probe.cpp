// A captured program for the status test: holds one TCP connection and one UDP socket open with a
// known amount carried each way, until told to end.
//   status_probe HOST TCP_PORT UDP_PORT DIR
// resolves HOST (IPv4), connects, sends 5000 bytes and reads their echo; sends one datagram of
// 300 bytes from a connected UDP socket and reads its reply; then writes the reply's size to
// DIR/ready and waits (at most 20 s) for DIR/done before it closes both and ends.
// Exit 0: done; 1: a step failed; 2: bad arguments; 3: the name did not resolve.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Exchange(int fd, size_t size) {
    std::string out(size, 'x'), in(size, '\0');
    if (::send(fd, out.data(), size, 0) != static_cast<ssize_t>(size)) return false;
    for (size_t got = 0; got < size;) {
        ssize_t n = ::recv(fd, in.data() + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return in == out;
}

int Connected(const addrinfo* found, const char* port, int type) {
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(std::atoi(port));
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), found->ai_addrlen) != 0)
        return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    ::alarm(30);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(argv[1], nullptr, &hints, &found) != 0 || !found) return 3;
    int tcp = Connected(found, argv[2], SOCK_STREAM);
    int udp = Connected(found, argv[3], SOCK_DGRAM);
    ::freeaddrinfo(found);
    if (tcp < 0 || udp < 0 || !Exchange(tcp, 5000)) return 1;
    char datagram[300] = {};
    char reply[2048];
    if (::send(udp, datagram, sizeof datagram, 0) != sizeof datagram) return 1;
    pollfd readable{udp, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) return 1;
    ssize_t replied = ::recv(udp, reply, sizeof reply, 0);
    if (replied <= 0) return 1;
    const std::string dir = argv[4];
    if (FILE* ready = std::fopen((dir + "/ready.tmp").c_str(), "w")) {
        std::fprintf(ready, "%zd\n", replied);
        std::fclose(ready);
        std::rename((dir + "/ready.tmp").c_str(), (dir + "/ready").c_str());
    }
    for (int i = 0; i < 400 && ::access((dir + "/done").c_str(), F_OK) != 0; ++i) ::usleep(50000);
    ::close(tcp);
    ::close(udp);
    return 0;
}
