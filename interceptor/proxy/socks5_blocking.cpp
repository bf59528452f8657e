#include "interceptor/proxy/socks5_blocking.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/socks5_failure.h"

namespace varnelo::interceptor {
namespace {

// Waits for `events` on fd until the deadline: true when they came.
bool WaitFor(int fd, short events, DeadlineMs deadline) {
    for (;;) {
        int64_t left = deadline - EventLoop::NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

UniqueFd ConnectBefore(const sockaddr* address, socklen_t length, uint32_t mark,
                       DeadlineMs deadline, FailureReason* why) {
    UniqueFd fd = StartConnect(address, length, mark);
    if (!fd.Valid()) {
        *why = errno == EMFILE || errno == ENFILE ? FailureReason::kOutOfDescriptors
                                                  : FailureReason::kProxyUnreachable;
        return {};
    }
    if (!WaitFor(fd.Get(), POLLOUT, deadline)) {
        *why = FailureReason::kProxyTimeout;
        return {};
    }
    if (int error = SocketError(fd.Get())) {
        *why = FailureReason::kProxyUnreachable;
        errno = error;
        return {};
    }
    return fd;
}

namespace {

// Moves `size` bytes with `step` (a send or a recv that does not wait, given how many are done),
// waiting for `events` between steps until the deadline.
template <typename Step>
bool MoveAllBefore(int fd, size_t size, short events, DeadlineMs deadline, FailureReason* why,
                   Step step) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd, events, deadline)) {
                *why = FailureReason::kProxyTimeout;
                return false;
            }
            continue;
        }
        if (n == 0) errno = 0;  // closed by the other side
        *why = FailureReason::kProxyClosed;
        return false;
    }
    return true;
}

}  // namespace

bool SendAllBefore(int fd, std::span<const uint8_t> data, DeadlineMs deadline, FailureReason* why) {
    return MoveAllBefore(fd, data.size(), POLLOUT, deadline, why, [&](size_t sent) {
        return ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

bool ReadExactBefore(int fd, std::span<uint8_t> out, DeadlineMs deadline, FailureReason* why) {
    return MoveAllBefore(fd, out.size(), POLLIN, deadline, why, [&](size_t got) {
        return ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    });
}

namespace {

// Drives a handshake machine (Socks5Client or Socks5UdpAssociate) to its end.
template <typename Machine, typename Done>
bool Drive(int fd, Machine& machine, DeadlineMs deadline, FailureReason* why, Done done) {
    for (;;) {
        auto output = machine.Output();
        if (!output.empty()) {
            if (!SendAllBefore(fd, output, deadline, why)) return false;
            machine.ConsumeOutput(output.size());
        }
        if (done()) return true;
        size_t wanted = machine.BytesWanted();
        if (wanted == 0) return false;
        // Byte by byte is enough for a handshake of a few dozen bytes, and never takes a byte
        // that follows the reply.
        uint8_t byte = 0;
        if (!ReadExactBefore(fd, std::span<uint8_t>(&byte, 1), deadline, why)) return false;
        machine.Feed(std::span<const uint8_t>(&byte, 1));
    }
}

}  // namespace

bool Socks5GreetBefore(int fd, Socks5Greeting& greeting, DeadlineMs deadline, FailureReason* why) {
    std::string output;
    greeting.Start(&output);
    while (greeting.Current() == Socks5Greeting::State::kInProgress) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(output.data()), output.size());
        if (!SendAllBefore(fd, bytes, deadline, why)) return false;
        output.clear();
        uint8_t answer[Socks5Greeting::kAnswerLength];
        if (!ReadExactBefore(fd, answer, deadline, why)) return false;
        greeting.Feed(answer, &output);
    }
    if (greeting.Current() == Socks5Greeting::State::kDone) return true;
    *why = FailureOfSocks5(greeting.Error(), 0);
    return false;
}

bool Socks5ConnectBefore(int fd, Socks5Client& client, DeadlineMs deadline, FailureReason* why) {
    Drive(fd, client, deadline, why, [&] { return client.State() != Socks5State::kInProgress; });
    if (client.State() == Socks5State::kConnected) return true;
    if (client.State() == Socks5State::kFailed)
        *why = FailureOfSocks5(client.Error(), client.ReplyCode());
    return false;
}

std::optional<UdpAssociation> OpenUdpAssociation(const sockaddr* proxy, socklen_t proxyLength,
                                                 const std::string& user,
                                                 const std::string& password, uint32_t mark,
                                                 DeadlineMs deadline, FailureReason* why) {
    UdpAssociation association;
    association.control = ConnectBefore(proxy, proxyLength, mark, deadline, why);
    if (!association.control.Valid()) return std::nullopt;
    Socks5UdpAssociate machine(user, password);
    Drive(association.control.Get(), machine, deadline, why,
          [&] { return machine.State() != UdpAssociateState::kInProgress; });
    if (machine.State() == UdpAssociateState::kFailed) *why = machine.Failure();
    if (machine.State() != UdpAssociateState::kAssociated) return std::nullopt;
    if (!machine.RelayAddress(proxy, &association.relay, &association.relayLength)) {
        *why = FailureReason::kProxyBadReply;
        return std::nullopt;
    }
    association.udp = UniqueFd(
        ::socket(association.relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!association.udp.Valid()) {
        *why = errno == EMFILE || errno == ENFILE ? FailureReason::kOutOfDescriptors
                                                  : FailureReason::kProxyUnreachable;
        return std::nullopt;
    }
    if (mark != 0 &&
        ::setsockopt(association.udp.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        *why = FailureReason::kProxyUnreachable;
        return std::nullopt;
    }
    // Connected: only the relay's datagrams are received, and send() needs no address.
    if (::connect(association.udp.Get(), reinterpret_cast<const sockaddr*>(&association.relay),
                  association.relayLength) != 0) {
        *why = FailureReason::kProxyUnreachable;
        return std::nullopt;
    }
    return association;
}

}  // namespace varnelo::interceptor
