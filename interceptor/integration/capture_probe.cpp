// A short-lived program for the capture-by-name tests: connects at once to the address given
// (IPv4, or IPv6 including ::ffff:a.b.c.d), checks that getpeername reports that address, sends a
// few bytes and exits with 0 when they come back unchanged (read before closing: the test proxy
// ends a connection on the first half-close). With a depth N as the third argument, it forks N
// generations first and the last one connects; each parent exits with its child's status.
// Built twice: dynamically and statically linked (a static program connects within a few
// instructions of its start).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    ::alarm(20);
    for (int depth = argc == 4 ? std::atoi(argv[3]) : 0; depth > 0; --depth) {
        pid_t child = ::fork();
        if (child < 0) return 4;
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
        }
    }
    sockaddr_storage address{};
    socklen_t length;
    uint16_t port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (std::strchr(argv[1], ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        if (inet_pton(AF_INET6, argv[1], &v6->sin6_addr) != 1) return 2;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        if (inet_pton(AF_INET, argv[1], &v4->sin_addr) != 1) return 2;
        length = sizeof *v4;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 1;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peerLength != length || std::memcmp(&peer, &address, length) != 0) {
        return 3;
    }
    const char message[] = "probe";
    if (::write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message)) return 1;
    char echo[sizeof message] = {};
    size_t got = 0;
    ssize_t n;
    while (got < sizeof echo && (n = ::read(fd, echo + got, sizeof echo - got)) > 0) got += n;
    return got == sizeof message && std::memcmp(echo, message, sizeof message) == 0 ? 0 : 1;
}
