// What the relays tell the status snapshot about the connections and UDP associations they carry:
// one record per live flow, and the sums of the flows that have ended. Filled on the relay's own
// thread when asked, so that carrying data needs no lock and no atomic counter.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnelo::interceptor {

struct FlowStatus {
    bool udp = false;
    // The program's end: the peer of the accepted connection, the source of the datagrams.
    sockaddr_storage program{};
    // The other end of the program's socket as the kernel's tables show it (the engine's listener
    // for TCP); family 0 when it says nothing (UDP).
    sockaddr_storage engine{};
    // Where the program wanted to go, as it asked: "name:port" for a fake address, else
    // "address:port" ("[v6]:port").
    std::string destination;
    uint64_t bytesUp = 0;    // from the program towards the destination
    uint64_t bytesDown = 0;  // from the destination to the program
    int64_t startedMs = 0;   // EventLoop::NowMs() when it began
    const char* state = "";  // "connecting", "handshake", "relaying" / "ready", "failed"
};

// An IPv4 or IPv6 address and port in 20 bytes instead of a sockaddr_storage's 128: what a relayed
// connection keeps of its two ends for the status.
struct CompactAddress {
    uint16_t family = 0;
    uint16_t port = 0;  // network order
    uint8_t bytes[16] = {};

    static CompactAddress From(const sockaddr* address) {
        CompactAddress compact;
        if (address->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            compact.family = AF_INET;
            compact.port = v4->sin_port;
            std::memcpy(compact.bytes, &v4->sin_addr, 4);
        } else if (address->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            compact.family = AF_INET6;
            compact.port = v6->sin6_port;
            std::memcpy(compact.bytes, &v6->sin6_addr, 16);
        }
        return compact;
    }
    sockaddr_storage Full() const {
        sockaddr_storage full{};
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(full);
            v4.sin_family = AF_INET;
            v4.sin_port = port;
            std::memcpy(&v4.sin_addr, bytes, 4);
        } else if (family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(full);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = port;
            std::memcpy(&v6.sin6_addr, bytes, 16);
        }
        return full;
    }
};

struct FlowTotals {
    uint64_t flows = 0;
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    void Add(const FlowStatus& flow) {
        ++flows;
        bytesUp += flow.bytesUp;
        bytesDown += flow.bytesDown;
    }
};

struct FlowReport {
    std::vector<FlowStatus> live;
    FlowTotals ended;  // flows that have ended since the relay started
};

}  // namespace varnelo::interceptor
