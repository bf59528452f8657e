/*
 * Runs one acceptor thread that polls the listener and a stop pipe, and starts one worker thread
 * per connection that calls the handler and then closes the socket.
 */
#include "testsupport/test_tcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varnelo::testsupport {

TestServer::TestServer(Handler handler, int backlog, int receiveBuffer)
    : handler_(std::move(handler)) {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set on the listener before listen; accepted sockets inherit it.
    if (receiveBuffer > 0) {
        setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address = Loopback(0);
    bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_.Get(), backlog);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose; getsockname reads back the port it chose.
    getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        stopRead_.Reset(fds[0]);
        stopWrite_.Reset(fds[1]);
    }
    if (handler_) acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
    // Closing the write end makes the read end report a hang-up, which ends AcceptLoop.
    stopWrite_.Reset();  // wakes the acceptor
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    // The acceptor has been joined, so no worker is added while these joins wait for every
    // handler.
    for (auto& worker : workers_) worker.join();
}

void TestServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        SetTimeouts(fd, 10);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            // The worker owns fd: it closes it after the handler returns.
            close(fd);
        });
    }
}

}  // namespace varnelo::testsupport
