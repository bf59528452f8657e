// Fuzzes the SOCKS5 client's reading of what a proxy (perhaps a hostile one) answers: the TCP
// handshake of Socks5Client (textbook and pipelined, with a target, or kept warm and then asked
// for one) and the UDP ASSOCIATE handshake of Socks5UdpAssociate, with the proxy's bytes arriving
// in pieces of random sizes. Checked:
// - a machine takes at least one byte while it wants some, and wants nothing and sends nothing
//   once it has failed;
// - once connected or associated it has taken exactly the handshake's answers, never a byte of
//   what follows them;
// - any split of the answer gives the same result as the whole answer at once: the same state,
//   error, reply code, relay, bytes sent and bytes taken (what follows the reply is the relayed
//   stream's and must be left alone).
//
// Input: the proxy's answer first; the last bytes choose the machine, its mode, credentials and
// target, and the cuts.

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "interceptor/proxy/socks5_client.h"
#include "interceptor/proxy/socks5_udp.h"

namespace varnelo::interceptor {
namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "socks5_reply_fuzz: %s\n", what);
    std::abort();
}

struct Outcome {
    int state = 0;
    int error = 0;
    int replyCode = 0;
    bool failed = false;
    std::string sent;  // everything the machine gave to send, in order
    size_t taken = 0;  // bytes of the answer it took
    Socks5Target relay;

    bool operator==(const Outcome& o) const {
        // A machine that fails drops what it had not sent yet, and how much that was depends
        // on how the answer came: what was sent is compared only while it goes on.
        const bool sentAlike = sent == o.sent || (state == o.state && failed);
        return state == o.state && error == o.error && replyCode == o.replyCode && sentAlike &&
               taken == o.taken && relay.addressType == o.relay.addressType &&
               relay.address == o.relay.address && relay.port == o.relay.port;
    }
};

// Pieces of the answer: all that is left at once (cuts == 0), or sizes from a small generator,
// sometimes more than the machine wants.
class Cutter {
  public:
    explicit Cutter(uint32_t seed) : seed_(seed) {}
    size_t Next(size_t left) {
        if (seed_ == 0) return left;
        seed_ = seed_ * 1103515245u + 12345u;
        return std::min<size_t>(left, 1 + (seed_ >> 16) % 9);
    }

  private:
    uint32_t seed_;
};

template <typename Machine>
void TakeOutput(Machine& machine, Outcome* outcome) {
    auto out = machine.Output();
    outcome->sent.append(reinterpret_cast<const char*>(out.data()), out.size());
    machine.ConsumeOutput(out.size());
    if (!machine.Output().empty()) Finding("output left after all of it was consumed");
}

// Drives `machine` over `answer` until it stops taking bytes. `inProgress` tells whether the
// machine still reads; `afterFeed` may ask for more (a warm client's request).
template <typename Machine, typename InProgress, typename AfterFeed>
void Drive(Machine& machine, std::span<const uint8_t> answer, uint32_t cuts, Outcome* outcome,
           InProgress inProgress, AfterFeed afterFeed) {
    Cutter cutter(cuts);
    TakeOutput(machine, outcome);
    while (outcome->taken < answer.size() && inProgress()) {
        const size_t wanted = machine.BytesWanted();
        if (wanted == 0) Finding("a machine in progress wants no bytes");
        const size_t piece = cutter.Next(answer.size() - outcome->taken);
        size_t consumed = 0;
        machine.Feed(answer.subspan(outcome->taken, piece), &consumed);
        if (consumed > piece) Finding("a machine took more than it was given");
        if (consumed == 0) Finding("a machine in progress took none of the bytes it wanted");
        outcome->taken += consumed;
        afterFeed();
        TakeOutput(machine, outcome);
    }
}

Outcome RunClient(const std::string& user, const std::string& password, const Socks5Target& target,
                  Socks5Mode mode, bool warm, std::span<const uint8_t> answer, uint32_t cuts) {
    Outcome outcome;
    Socks5Client client =
        warm ? Socks5Client(user, password, mode) : Socks5Client(user, password, target, mode);
    Drive(
        client, answer, cuts, &outcome, [&] { return client.State() == Socks5State::kInProgress; },
        [&] {
            if (client.State() == Socks5State::kReady) client.Request(target);
        });
    if (client.State() == Socks5State::kReady) client.Request(target);
    TakeOutput(client, &outcome);
    if (client.State() != Socks5State::kInProgress && client.BytesWanted() != 0)
        Finding("a finished client still wants bytes");
    if (client.State() == Socks5State::kFailed && !client.Output().empty())
        Finding("a failed client has bytes to send");
    if ((client.State() == Socks5State::kFailed) != (client.Error() != Socks5Error::kNone))
        Finding("a client's error does not match its state");
    outcome.state = static_cast<int>(client.State());
    outcome.failed = client.State() == Socks5State::kFailed;
    outcome.error = static_cast<int>(client.Error());
    outcome.replyCode = client.ReplyCode();
    return outcome;
}

Outcome RunAssociate(const std::string& user, const std::string& password,
                     const Socks5Target& client, std::span<const uint8_t> answer, uint32_t cuts) {
    Outcome outcome;
    Socks5UdpAssociate associate(user, password, client);
    Drive(
        associate, answer, cuts, &outcome,
        [&] { return associate.State() == UdpAssociateState::kInProgress; }, [] {});
    if (associate.State() != UdpAssociateState::kInProgress && associate.BytesWanted() != 0)
        Finding("a finished association still wants bytes");
    if (associate.State() == UdpAssociateState::kFailed && !associate.Output().empty())
        Finding("a failed association has bytes to send");
    outcome.state = static_cast<int>(associate.State());
    outcome.failed = associate.State() == UdpAssociateState::kFailed;
    outcome.error = static_cast<int>(associate.Failure());
    outcome.replyCode = associate.ReplyCode();
    if (associate.State() == UdpAssociateState::kAssociated) {
        outcome.relay = associate.Relay();
        if (outcome.relay.port == 0) Finding("an association whose relay has port 0");
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        sockaddr_storage relay;
        socklen_t length = 0;
        associate.RelayAddress(reinterpret_cast<const sockaddr*>(&proxy), &relay, &length);
    }
    return outcome;
}

// The length of the handshake's answers in `answer` up to the end of the proxy's reply to the
// request, read independently of the machines: the method (2), the authentication (2) when
// credentials go, then VER REP RSV ATYP, the address and the port.
size_t HandshakeLength(std::span<const uint8_t> answer, bool credentials) {
    const size_t reply = credentials ? 4 : 2;
    if (answer.size() < reply + 5) Finding("a handshake ended before the proxy's reply");
    size_t address = 0;
    switch (answer[reply + 3]) {
        case 1:
            address = 4;
            break;
        case 4:
            address = 16;
            break;
        case 3:
            address = 1 + answer[reply + 4];
            break;
        default:
            Finding("a reply of an unknown address type was taken");
    }
    return reply + 4 + address + 2;
}

Socks5Target FuzzedTarget(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return Socks5Target{socks5::kAddressIPv4, std::string("\x7f\0\0\x01", 4), 80};
        case 1:
            return Socks5Target{socks5::kAddressIPv6, std::string(16, '\x20'), 443};
        case 2:
            return Socks5Target::FromName("example.com", 8080);
        default:
            return Socks5Target::FromName(std::string(input.ConsumeIntegralInRange(0, 256), 'n'),
                                          input.ConsumeIntegral<uint16_t>());
    }
}

std::string FuzzedField(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return {};
        case 1:
            return "user";
        case 2:
            return std::string(255, 'p');
        default:
            return std::string(256, 'p');  // longer than RFC 1929 carries
    }
}

}  // namespace
}  // namespace varnelo::interceptor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnelo::interceptor;
    FuzzedDataProvider input(data, size);
    const int machine = input.ConsumeIntegralInRange(0, 2);
    constexpr Socks5Mode kModes[] = {Socks5Mode::kTextbook, Socks5Mode::kAuthPipelined,
                                     Socks5Mode::kPipelined};
    const Socks5Mode mode = input.PickValueInArray(kModes);
    const std::string user = FuzzedField(input);
    const std::string password = FuzzedField(input);
    const Socks5Target target = FuzzedTarget(input);
    const uint32_t cuts = input.ConsumeIntegral<uint32_t>() | 1;  // never 0: that is "at once"
    const std::vector<uint8_t> answer = input.ConsumeRemainingBytes<uint8_t>();

    const bool credentials = !user.empty() || !password.empty();
    if (machine == 2) {
        Outcome whole = RunAssociate(user, password, target, answer, 0);
        if (whole.state == static_cast<int>(UdpAssociateState::kAssociated) &&
            whole.taken != HandshakeLength(answer, credentials))
            Finding("an association took other bytes than its handshake's answers");
        if (!(RunAssociate(user, password, target, answer, cuts) == whole))
            Finding("the UDP ASSOCIATE answer read in pieces differs from the answer at once");
        return 0;
    }
    const bool warm = machine == 1;
    Outcome whole = RunClient(user, password, target, mode, warm, answer, 0);
    if (whole.state == static_cast<int>(Socks5State::kConnected) &&
        whole.taken != HandshakeLength(answer, credentials))
        Finding("a client took other bytes than its handshake's answers");
    if (!(RunClient(user, password, target, mode, warm, answer, cuts) == whole))
        Finding("the proxy's answer read in pieces differs from the answer at once");
    return 0;
}
