// The engine's UDP endpoint for the capture in the kernel. A captured program's datagram to an
// outside address arrives here at 127.77.x.y:Port(), where x.y is the ticket under which the
// kernel keeps its original destination; it is handed to a UdpRelay (through the proxy, fail
// closed), and each reply is sent back to the program from the ticket's address, which the
// kernel shows the program as the destination it sent to. Only datagrams from captured
// programs' sockets are carried (see CapturedSockets): any process can send to 127.77.x.y itself.
//
// IPv6 datagrams that a program sends with an address arrive at the IPv6 endpoint, Port6() on
// every IPv6 address, with the ticket in their mark (see VN_UDP6_MARK_TAG); a datagram without one
// is not the capture's and is dropped. Their replies go from 100::x.y, the ticket's reply source.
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
#include "interceptor/capture/captured_sockets.h"
#include "interceptor/common/failure_reason.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/proxy/proxy_url.h"
#include "interceptor/udp/udp_relay.h"

namespace varnelo::interceptor {

class UdpEndpoint : public UdpDelivery {
  public:
    // Reads the original destination kept under a ticket; false when there is none.
    using TicketLookup = std::function<bool(uint32_t ticket, sockaddr_storage* destination)>;

    // `senders`: tells captured programs' sockets (not owned; null: every sender is taken, for
    // tests of the relaying).
    UdpEndpoint(TicketLookup lookup, FailureLog* log, FakeAddressPool* pool,
                UdpRelayOptions options = {}, CapturedSockets* senders = nullptr);
    ~UdpEndpoint() override;  // Stop()
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Binds the endpoint (a free port) and starts the relay, whose thread reads it. Once.
    bool Start(std::string* error);
    void Stop();
    uint16_t Port() const { return port_; }
    // 0 when the IPv6 endpoint cannot be had (no IPv6 here): the capture then refuses what would
    // go there.
    uint16_t Port6() const { return port6_; }
    void SetUpstream(std::shared_ptr<UpstreamRoute> route) { relay_.SetUpstream(std::move(route)); }
    const UdpRelay& Relay() const { return relay_; }

    // Where a reply for `program` from `from` is sent from (the relay's thread).
    void Deliver(const sockaddr_storage& program, const sockaddr_storage& from,
                 std::span<const uint8_t> payload) override;

  private:
    static constexpr size_t kBatch = 8;  // datagrams read per system call
    static constexpr size_t kPayloadSize = 65536;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t))];
    };

    bool Start6(std::string* error);
    void ReadAll(int fd);
    void Received(msghdr& message, const sockaddr_storage& source,
                  std::span<const uint8_t> payload);
    bool Admitted(const sockaddr_storage& source, uint32_t ticket);
    std::optional<uint32_t> TicketFor(const sockaddr_storage& destination);
    // Where a datagram from `source` under `ticket` was received (the program socket's peer).
    sockaddr_storage EndpointAddress(const sockaddr_storage& source, uint32_t ticket) const;

    // A program socket found to be a captured program's, looked at again after kRecheckMs (its
    // port may have been taken by another socket since).
    struct Sender {
        sockaddr_storage address{};
        uint64_t inode = 0;
        int64_t checkedMs = 0;
        uint32_t ticket = 0;  // where it sent last (a connected socket is found by its peer)
    };
    // A program socket's address and port (IPv4 in the first 4 bytes), and its family.
    struct SenderKey {
        uint64_t high = 0, low = 0;
        uint32_t portAndFamily = 0;
        bool operator==(const SenderKey&) const = default;
    };
    struct SenderKeyHash {
        size_t operator()(const SenderKey& key) const {
            return std::hash<uint64_t>()(key.high * 0x9e3779b97f4a7c15ull ^ key.low ^
                                         (uint64_t{key.portAndFamily} << 1));
        }
    };
    static SenderKey KeyOfSender(const sockaddr_storage& source);
    // Every kSweepMs the senders are looked at: the association of a socket that is gone ends.
    void Sweep();
    static constexpr int64_t kRecheckMs = 2000;
    static constexpr int kSweepMs = 5000;
    static constexpr size_t kMaxSenders = 16384;

    TicketLookup lookup_;
    FailureLog* log_;
    CapturedSockets* senders_;
    UdpRelay relay_;
    UniqueFd fd_, fd6_;
    uint16_t port_ = 0, port6_ = 0;
    // The relay's thread only (reading and delivering both run there).
    std::unordered_map<std::string, uint32_t> tickets_;  // destination (as sent to) -> ticket
    std::unordered_map<SenderKey, Sender, SenderKeyHash> admitted_;  // -> its socket
    std::vector<uint8_t> payloads_ = std::vector<uint8_t>(kBatch * kPayloadSize);
    Control controls_[kBatch];
};

}  // namespace varnelo::interceptor
