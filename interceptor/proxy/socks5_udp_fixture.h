// A loopback SOCKS5 proxy for the tests of the UDP relay and the DNS forwarder: UDP ASSOCIATE
// with its own relay socket (answering every datagram as if its destination echoed it), and
// CONNECT to a resolver stand-in that answers each DNS query over TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interceptor/proxy/socks5_proxy_fixture.h"
#include "interceptor/proxy/upstream_route.h"

namespace varnelo::interceptor::testing {

struct TestUdpProxyOptions {
    std::string user = "u", password = "p";
    uint8_t associateReply = 0;  // nonzero: refuse UDP ASSOCIATE with this code (microsocks: 7)
    // The source a reply to a datagram sent to a name carries: the address the name resolved to.
    std::string nameResolvesTo = "203.0.113.9";
};

class TestUdpProxy {
  public:
    explicit TestUdpProxy(TestUdpProxyOptions options = {});
    ~TestUdpProxy();
    uint16_t Port() const { return server_.Port(); }

    // Every datagram's destination as "<address>:<port>" (names as they came), in order.
    std::vector<std::string> Destinations() const;
    // Every CONNECT's destination, likewise.
    std::vector<std::string> Connects() const;
    int Associations() const { return associations_.load(); }
    // Ends every association's control connection now.
    void CloseControls() { closeControls_.store(true); }

  private:
    void Serve(int fd);
    void Relay(int control);
    void AnswerDns(int fd);
    TestUdpProxyOptions options_;
    mutable std::mutex mutex_;
    std::vector<std::string> destinations_, connects_;
    std::atomic<int> associations_{0};
    std::atomic<bool> closeControls_{false};
    std::atomic<bool> stopping_{false};
    testsupport::TestServer server_;  // last: its threads use the members above
};

// A proxy host name whose address the test moves from one loopback port to another, and the
// route to it: the resolver stand-in behind UpstreamRoute, answering 127.0.0.1 and the port of
// the moment. The route starts with the first port's address (as the engine's starts with the
// proxy check's) and looks the name up again once its answer is `ttl` old.
class MovingProxyName {
  public:
    explicit MovingProxyName(uint16_t port);
    void MoveTo(uint16_t port) { port_->store(port); }
    std::shared_ptr<UpstreamRoute> Route(std::chrono::milliseconds ttl) const;

  private:
    // Shared with the route's lookups, which may outlive the test.
    std::shared_ptr<std::atomic<uint16_t>> port_;
};

}  // namespace varnelo::interceptor::testing
