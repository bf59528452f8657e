// A TCP server on 127.0.0.1 for tests: accepts on a port of its own and runs the handler for every
// connection on a thread of its own, with blocking sockets and 10 s time-outs. The connection is
// closed when the handler returns; the destructor waits for every handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testsupport/socket_helpers.h"

namespace varnelo::testsupport {

class TestServer {
  public:
    using Handler = std::function<void(int fd)>;
    // receiveBuffer: SO_RCVBUF of the accepted connections when nonzero (a slow receiver).
    // Without a handler the server listens and never accepts.
    explicit TestServer(Handler handler, int backlog = 64, int receiveBuffer = 0);
    ~TestServer();
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

  private:
    void AcceptLoop();
    Handler handler_;
    UniqueFd listener_;
    UniqueFd stopRead_, stopWrite_;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace varnelo::testsupport
