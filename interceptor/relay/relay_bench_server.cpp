// The destination of the relay's benchmarks (scripts/bench-relay), run in a network namespace of
// its own until killed:
//   relay_bench_server ADDRESS PORT
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "interceptor/relay/relay_bench_support.h"
#include "testsupport/socket_helpers.h"

namespace {

using namespace varnelo::interceptor::bench;
using varnelo::testsupport::BoundSocket;
using varnelo::testsupport::SendAll;
using varnelo::testsupport::UniqueFd;

// The first byte of a connection chooses its exchange:
// 'S' sink: counts bytes until EOF, answers the count (8 bytes) and closes.
// 'E' echo: sends back what it gets, closes after EOF.
// 'I' idle: answers one byte, then waits for EOF.
struct ServerConnection {
    char mode = 0;
    uint64_t count = 0;
};

int Serve(const std::string& address, const std::string& port) {
    UniqueFd owned = BoundSocket(ParseEndpoint(address + ":" + port), SOCK_STREAM, 4096);
    if (!owned.Valid()) Die("listen on " + address + ":" + port);
    const int listener = owned.Get();
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    int one = 1;
    int epoll = epoll_create1(0);
    epoll_event event{EPOLLIN, {.fd = listener}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, ServerConnection> connections;
    std::vector<char> buffer(1 << 20);
    epoll_event events[256];
    for (;;) {
        int count = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event add{EPOLLIN, {.fd = client}};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
                    connections[client] = {};
                }
                continue;
            }
            ServerConnection& c = connections[fd];
            bool closeIt = false;
            for (;;) {
                ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                if (got < 0) {
                    closeIt = errno != EAGAIN;
                    break;
                }
                if (got == 0) {
                    if (c.mode == 'S') SendAll(fd, &c.count, sizeof c.count);  // small: fits
                    closeIt = true;
                    break;
                }
                size_t offset = 0;
                if (c.mode == 0) {
                    c.mode = buffer[0];
                    offset = 1;
                    if (c.mode == 'I') SendAll(fd, "k", 1);
                }
                if (c.mode == 'S') c.count += static_cast<size_t>(got) - offset;
                if (c.mode == 'E' && static_cast<size_t>(got) > offset) {
                    SendAll(fd, buffer.data() + offset, static_cast<size_t>(got) - offset);
                }
            }
            if (closeIt) {
                close(fd);
                connections.erase(fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) return Serve(argv[1], argv[2]);
    std::fprintf(stderr, "usage: relay_bench_server ADDRESS PORT\n");
    return 1;
}
