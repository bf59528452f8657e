/*
 * Runs a loopback SOCKS5 proxy for tests, with each connection handled by Serve through the
 * callback given to server_. Serve always selects username/password and checks the credentials. It
 * then answers CONNECT with a fixed bound address followed by DNS over TCP, refuses other
 * commands, or for UDP ASSOCIATE opens a relay socket and echoes each datagram. Destinations and
 * CONNECT targets are recorded under mutex_ so the test thread can read copies. MovingProxyName
 * gives UpstreamRoute a resolver that reads a shared atomic port, so MoveTo changes what later
 * lookups return.
 */
#include "interceptor/proxy/socks5_udp_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "interceptor/proxy/socks5_udp.h"
#include "testsupport/dns_messages.h"

namespace varnelo::interceptor::testing {

using namespace testsupport;

namespace {

// SendAll is called with a string, so the bytes are copied into one.
bool Write(int fd, const std::vector<uint8_t>& data) {
    return SendAll(fd, std::string(data.begin(), data.end()));
}

// Formats as address:port, with IPv6 in brackets (for example [2001:db8::1]:443) and names as
// given. Types 1 and 4 are read from the raw address bytes.
std::string TargetText(const Socks5Target& t) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string host;
    if (t.addressType == 1) {
        host = inet_ntop(AF_INET, t.address.data(), text, sizeof text);
    } else if (t.addressType == 4) {
        host = "[" + std::string(inet_ntop(AF_INET6, t.address.data(), text, sizeof text)) + "]";
    } else {
        host = t.address;
    }
    return host + ":" + std::to_string(t.port);
}

// Reads a request's address (after VER CMD RSV) into a target.
bool ReadTarget(int fd, Socks5Target* target) {
    // Type 1 is 4 bytes and type 4 is 16, while type 3 reads its length from the next byte. Any
    // other type, or an empty name, leaves the length at 0 and the read fails.
    uint8_t type;
    if (!ReadExactly(fd, &type, 1)) return false;
    target->addressType = type;
    size_t length = type == 1 ? 4 : type == 4 ? 16 : 0;
    if (type == 3) {
        uint8_t n;
        if (!ReadExactly(fd, &n, 1)) return false;
        length = n;
    }
    if (length == 0) return false;
    target->address.resize(length);
    uint8_t port[2];
    if (!ReadExactly(fd, target->address.data(), length) || !ReadExactly(fd, port, 2)) return false;
    target->port = static_cast<uint16_t>((port[0] << 8) | port[1]);
    return true;
}

}  // namespace

TestUdpProxy::TestUdpProxy(TestUdpProxyOptions options)
    : options_(std::move(options)), server_([this](int fd) { Serve(fd); }) {}

TestUdpProxy::~TestUdpProxy() { stopping_.store(true); }

std::vector<std::string> TestUdpProxy::Destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
}

std::vector<std::string> TestUdpProxy::Connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

// Serve follows the RFC 1929 layout after the greeting: version, user length, user, password
// length, password. Returning from Serve ends the handling of the connection at whichever step
// failed.
void TestUdpProxy::Serve(int fd) {
    uint8_t greeting[2];
    if (!ReadExactly(fd, greeting, 2) || greeting[0] != 5) return;
    std::vector<uint8_t> methods(greeting[1]);
    if (!ReadExactly(fd, methods.data(), methods.size())) return;
    // Method 2 is chosen whatever the client offered, so every client of this proxy must
    // authenticate.
    if (!Write(fd, {5, 2})) return;
    uint8_t version, length;
    if (!ReadExactly(fd, &version, 1) || !ReadExactly(fd, &length, 1)) return;
    std::string user(length, '\0');
    if (!ReadExactly(fd, user.data(), length) || !ReadExactly(fd, &length, 1)) return;
    std::string password(length, '\0');
    if (!ReadExactly(fd, password.data(), length)) return;
    const bool ok = user == options_.user && password == options_.password;
    // The status (1 on a mismatch) is written before stopping, so the client sees the refusal.
    if (!Write(fd, {1, static_cast<uint8_t>(ok ? 0 : 1)}) || !ok) return;
    uint8_t head[3];
    Socks5Target target;
    if (!ReadExactly(fd, head, 3) || !ReadTarget(fd, &target)) return;
    if (head[1] == 1) {  // CONNECT: to the resolver stand-in
        {
            std::lock_guard lock(mutex_);
            connects_.push_back(TargetText(target));
        }
        if (!Write(fd, {5, 0, 0, 1, 127, 0, 0, 1, 0, 53})) return;
        return AnswerDns(fd);
    }
    if (head[1] != 3 || options_.associateReply != 0) {
        Write(fd, {5, static_cast<uint8_t>(head[1] != 3 ? 7 : options_.associateReply), 0, 1, 0, 0,
                   0, 0, 0, 0});
        return;
    }
    Relay(fd);
}

// Relay binds an ephemeral loopback UDP port and announces it. It then loops until the proxy
// stops, CloseControls is called, or the control socket reports an event.
void TestUdpProxy::Relay(int control) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    ::bind(udp.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The relay named as 0.0.0.0: "the proxy's own address".
    const uint16_t port = ntohs(address.sin_port);
    if (!Write(control, {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8),
                         static_cast<uint8_t>(port)}))
        return;
    // The count rises only after the reply is written, so Associations() counts associations the
    // client was told about.
    ++associations_;
    // The buffer is larger than any UDP datagram, so none is truncated.
    std::vector<uint8_t> buffer(70000);
    while (!stopping_.load() && !closeControls_.load()) {
        pollfd fds[2] = {{control, POLLIN, 0}, {udp.Get(), POLLIN, 0}};
        // A 50 ms timeout makes the stop flags get rechecked. Timeouts and poll errors just loop.
        if (::poll(fds, 2, 50) <= 0) continue;
        if (fds[0].revents) return;  // the client ended the association (or sent what it must not)
        sockaddr_storage client;
        socklen_t clientLength = sizeof client;
        ssize_t n = ::recvfrom(udp.Get(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&client), &clientLength);
        if (n < 0) continue;
        auto view =
            UnwrapUdpDatagram(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        // Datagrams that UnwrapUdpDatagram drops get no echo and no entry in Destinations().
        if (!view) continue;
        {
            std::lock_guard lock(mutex_);
            destinations_.push_back(TargetText(view->source));
        }
        // The destination's echo: "echo <payload>", from where the datagram went (a name's
        // address when it went to a name).
        Socks5Target from = view->source;
        // A name destination is answered as if from options_.nameResolvesTo as IPv4, keeping the
        // port the client used.
        if (from.addressType == 3) {
            in_addr resolved{};
            inet_pton(AF_INET, options_.nameResolvesTo.c_str(), &resolved);
            from.addressType = 1;
            from.address.assign(reinterpret_cast<const char*>(&resolved), 4);
        }
        std::vector<uint8_t> payload = {'e', 'c', 'h', 'o', ' '};
        payload.insert(payload.end(), view->payload.begin(), view->payload.end());
        std::vector<uint8_t> reply;
        // The echo's source is the destination the client sent to, wrapped in the layout the
        // client parses.
        WrapUdpDatagram(from, payload, &reply);
        ::sendto(udp.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client),
                 clientLength);
    }
}

// Each query is prefixed by a two-byte big-endian length, so 0x00 0x1d means 29 bytes. The loop
// ends on a short read, a query DnsAnswer cannot answer, or a failed write.
void TestUdpProxy::AnswerDns(int fd) {
    for (;;) {
        uint8_t prefix[2];
        if (!ReadExactly(fd, prefix, 2)) return;
        std::vector<uint8_t> query((size_t{prefix[0]} << 8) | prefix[1]);
        if (!ReadExactly(fd, query.data(), query.size())) return;
        // The answer: the query turned into a response with one TXT record "stand-in".
        auto answer = DnsAnswer(query, "60 IN TXT \"stand-in\"");
        if (!answer) return;
        // Framed here by hand (two-byte length), not with the engine's own framing under test.
        std::vector<uint8_t> frame{static_cast<uint8_t>(answer->size() >> 8),
                                   static_cast<uint8_t>(answer->size() & 0xff)};
        frame.insert(frame.end(), answer->begin(), answer->end());
        if (!Write(fd, frame)) return;
    }
}

// The port lives in a shared atomic so the resolver lambda keeps it alive beyond this object.
MovingProxyName::MovingProxyName(uint16_t port)
    : port_(std::make_shared<std::atomic<uint16_t>>(port)) {}

// The route starts at the current port. Its resolver ignores the name and port asked for and
// returns loopback with the port read at the moment of the lookup. ttl serves as both the answer's
// lifetime and the retry interval.
std::shared_ptr<UpstreamRoute> MovingProxyName::Route(std::chrono::milliseconds ttl) const {
    auto at = [](uint16_t port) {
        SocketAddress address;
        sockaddr_in v4 = Loopback(port);
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
        return address;
    };
    HostResolver resolver = [port = port_, at](const std::string&, uint16_t,
                                               std::string*) -> std::optional<SocketAddress> {
        return at(port->load());
    };
    return UpstreamRoute::Create({"proxy.example", 1080, "u", "p"}, at(port_->load()),
                                 {.ttl = ttl, .retry = ttl}, std::move(resolver));
}

}  // namespace varnelo::interceptor::testing
