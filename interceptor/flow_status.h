// What the relays tell the status snapshot about the connections and UDP associations they carry:
// one record per live flow, and the sums of the flows that have ended. Filled on the relay's own
// thread when asked, so that carrying data needs no lock and no atomic counter.
#pragma once

#include <sys/socket.h>

#include <cstdint>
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
