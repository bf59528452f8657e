// The engine's UDP endpoint for the capture in the kernel. A captured program's datagram to an
// outside address arrives here at 127.77.x.y:Port(), where x.y is the ticket under which the
// kernel keeps its original destination; it is handed to a UdpRelay (through the proxy, fail
// closed), and each reply is sent back to the program from the ticket's address, which the
// kernel shows the program as the destination it sent to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/failure_reason.h"
#include "interceptor/fake_address_pool.h"
#include "interceptor/proxy_url.h"
#include "interceptor/udp_relay.h"

namespace varnelo::interceptor {

class UdpCapture : public UdpDelivery {
  public:
    // Reads the original destination kept under a ticket; false when there is none.
    using TicketLookup = std::function<bool(uint32_t ticket, sockaddr_storage* destination)>;

    UdpCapture(TicketLookup lookup, FailureLog* log, FakeAddressPool* pool,
               UdpRelayOptions options = {});
    ~UdpCapture() override;  // Stop()
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    // Binds the endpoint (a free port) and starts the relay, whose thread reads it. Once.
    bool Start(std::string* error);
    void Stop();
    uint16_t Port() const { return port_; }
    void SetUpstream(std::optional<Upstream> upstream) { relay_.SetUpstream(std::move(upstream)); }
    const UdpRelay& Relay() const { return relay_; }

    // Where a reply for `program` from `from` is sent from (the relay's thread).
    void Deliver(const sockaddr_storage& program, const sockaddr_storage& from,
                 std::span<const uint8_t> payload) override;

  private:
    static constexpr size_t kBatch = 8;  // datagrams read per system call
    static constexpr size_t kPayloadSize = 65536;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };

    void ReadAll();
    void Received(msghdr& message, const sockaddr_storage& source,
                  std::span<const uint8_t> payload);
    std::optional<uint32_t> TicketFor(const sockaddr_storage& destination);

    TicketLookup lookup_;
    UdpRelay relay_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    // The relay's thread only (reading and delivering both run there).
    std::unordered_map<std::string, uint32_t> tickets_;  // destination (as sent to) -> ticket
    std::vector<uint8_t> payloads_ = std::vector<uint8_t>(kBatch * kPayloadSize);
    Control controls_[kBatch];
};

}  // namespace varnelo::interceptor
