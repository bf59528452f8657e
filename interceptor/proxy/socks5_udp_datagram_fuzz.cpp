// Fuzzes the reading of the datagrams a SOCKS5 proxy's UDP relay sends back (UnwrapUdpDatagram).
// Checked: a datagram that is taken reads back as itself when wrapped again with its source (the
// reserved bytes aside), its payload lies within it, and only datagrams too short for their
// header, fragments, unknown address types and empty names are dropped.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "interceptor/proxy/socks5_udp.h"

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "socks5_udp_datagram_fuzz: %s\n", what);
    std::abort();
}

// Whether the datagram's header is whole and of a kind the engine carries, read independently of
// the code under test.
bool Acceptable(std::span<const uint8_t> d) {
    if (d.size() < 4 || d[2] != 0) return false;
    switch (d[3]) {
        case 1:
            return d.size() >= 4 + 4 + 2;
        case 4:
            return d.size() >= 4 + 16 + 2;
        case 3:
            return d.size() >= 5 && d[4] != 0 && d.size() >= 5u + d[4] + 2;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnelo::interceptor;
    std::span<const uint8_t> datagram(data, size);
    auto view = UnwrapUdpDatagram(datagram);
    if (view.has_value() != Acceptable(datagram))
        Finding(view ? "a datagram with a broken header was taken"
                     : "a whole datagram was dropped");
    if (!view) return 0;
    if (view->payload.data() < datagram.data() ||
        view->payload.data() + view->payload.size() != datagram.data() + datagram.size())
        Finding("the payload is not the datagram's tail");
    std::vector<uint8_t> again;
    if (!WrapUdpDatagram(view->source, view->payload, &again))
        Finding("a source read from a datagram cannot be written");
    if (again.size() != datagram.size() ||
        !std::equal(again.begin() + 2, again.end(), datagram.begin() + 2))
        Finding("a datagram wrapped again differs from the one read");
    UdpHeader header;
    if (WriteUdpHeader(view->source, &header) != datagram.size() - view->payload.size())
        Finding("WriteUdpHeader and UnwrapUdpDatagram disagree on the header's length");
    return 0;
}
