// Helpers for the tests of the SOCKS5 handshake machines (Socks5Client, Socks5UdpAssociate): a
// target from an address literal, and the two halves of talking to a machine by hand.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "interceptor/proxy/socks5_client.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor::testing {

// The target for an address literal (IPv6 when it holds a ':').
inline Socks5Target AddressTarget(const char* address, uint16_t port) {
    sockaddr_storage a = testsupport::MakeAddress(address, port);
    return Socks5Target::FromAddress(reinterpret_cast<sockaddr*>(&a));
}

// What the machine has to send, taken from it.
template <typename Machine>
std::vector<uint8_t> TakeOutput(Machine& machine) {
    auto out = machine.Output();
    std::vector<uint8_t> bytes(out.begin(), out.end());
    machine.ConsumeOutput(bytes.size());
    return bytes;
}

// Feeds an answer one byte at a time, checking the machine never asks for more than is left;
// stops where the machine leaves its handshake. Its state after.
template <typename Machine>
auto FeedByteByByte(Machine& machine, const std::vector<uint8_t>& answer) {
    using State = decltype(machine.State());
    for (uint8_t byte : answer) {
        if (machine.State() != State::kInProgress) break;
        EXPECT_GE(machine.BytesWanted(), 1u);
        size_t consumed = 0;
        machine.Feed({&byte, 1}, &consumed);
        EXPECT_EQ(consumed, 1u);
    }
    return machine.State();
}

}  // namespace varnelo::interceptor::testing
