// A small SOCKS5 proxy on loopback for the tests of the relay, the proxy check and the exports,
// serving every connection on its own thread with blocking sockets (the destination servers are
// testsupport's TestServer).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "testsupport/test_tcp_server.h"

namespace varnelo::interceptor::testing {

// A SOCKS5 proxy (RFC 1928 CONNECT to IPv4 addresses, RFC 1929 when a user is set).
struct TestProxyOptions {
    std::string user, password;  // empty user: no authentication
    uint8_t connectReply = 0;    // nonzero: refuse CONNECT with this code
    bool silent = false;         // accept and never answer
    std::string banner;          // sent in the same write as the CONNECT reply
    // Like microsocks: every read is taken for one whole message and what came with it is
    // dropped, so pipelined messages are lost (SetOneMessagePerRead changes it later).
    bool oneMessagePerRead = false;
    bool refusesPipelined = false;  // closes when anything came behind the greeting
    int closeIdleMs = 0;  // nonzero: closes an authenticated connection whose request is this late
    bool closesLateRequests = false;  // closes, unanswered, a request that came 50 ms or more late
};

// What the proxy saw of one connection.
struct ProxySession {
    size_t behindGreeting = 0;  // bytes already there when the greeting had been read
    size_t behindRequest = 0;   // bytes already there when the CONNECT request had been read
    bool requested = false;     // a CONNECT request came
    bool lateRequest = false;   // it came 50 ms or more after the authentication's answer
};

class TestProxy {
  public:
    explicit TestProxy(TestProxyOptions options);
    uint16_t Port() const { return server_.Port(); }
    int Accepted() const { return server_.Accepted(); }
    int Connected() const { return connected_.load(); }
    int AuthFailures() const { return authFailures_.load(); }
    int Active() const { return active_.load(); }          // connections open now
    int MostActive() const { return mostActive_.load(); }  // most open at once
    sockaddr_in LastTarget();
    std::vector<ProxySession> Sessions();  // in the order they ended their handshake
    void SetOneMessagePerRead(bool on) { oneMessagePerRead_ = on; }

  private:
    void Serve(int fd);
    void Handshake(int fd, ProxySession& session);
    // The next message: exactly size bytes, or in one-message-per-read mode one read that must
    // hold at least size bytes (the rest is dropped).
    bool ReadMessage(int fd, std::string& message, size_t size);
    TestProxyOptions options_;
    std::atomic<bool> oneMessagePerRead_{false};
    std::atomic<int> active_{0}, mostActive_{0};
    std::vector<ProxySession> sessions_;
    std::atomic<int> connected_{0};
    std::atomic<int> authFailures_{0};
    std::mutex mutex_;
    sockaddr_in lastTarget_{};
    testsupport::TestServer server_;  // last: its threads use the members above
};

}  // namespace varnelo::interceptor::testing
