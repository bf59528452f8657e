#include "interceptor/proxy/proxy_check.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include "base/unique_fd.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/socks5_protocol.h"

namespace varnelo::interceptor {
namespace {

using Clock = std::chrono::steady_clock;

// One exchange with the proxy under a common deadline.
class Exchange {
  public:
    Exchange(int fd, Clock::time_point deadline, std::string where)
        : fd_(fd), deadline_(deadline), where_(std::move(where)) {}

    // Waits for `events`; false (with the result filled) on time-out or error.
    bool Wait(short events, FailureReason onTimeout, ProxyCheckResult& result) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            pollfd p{fd_, events, 0};
            int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready > 0) return true;
            if (ready < 0 && errno == EINTR) continue;
            return Fail(result, onTimeout, ready == 0 ? "no answer in time" : std::strerror(errno));
        }
    }

    bool Send(const std::string& bytes, ProxyCheckResult& result) {
        for (size_t sent = 0; sent < bytes.size();) {
            if (!Wait(POLLOUT, FailureReason::kProxyTimeout, result)) return false;
            ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return Fail(result, FailureReason::kProxyClosed, std::strerror(errno));
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    bool Receive(uint8_t (&answer)[2], ProxyCheckResult& result) {
        for (size_t got = 0; got < sizeof answer;) {
            if (!Wait(POLLIN, FailureReason::kProxyTimeout, result)) return false;
            ssize_t n = recv(fd_, answer + got, sizeof answer - got, 0);
            if (n == 0) return Fail(result, FailureReason::kProxyClosed, "closed by the proxy");
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return Fail(result, FailureReason::kProxyClosed, std::strerror(errno));
            got += static_cast<size_t>(n);
        }
        return true;
    }

    bool Fail(ProxyCheckResult& result, FailureReason reason, const std::string& why) {
        result.failure = reason;
        result.detail = where_ + ": " + why;
        return false;
    }

  private:
    int fd_;
    Clock::time_point deadline_;
    std::string where_;
};

// The connect has started on `fd` (invalid when it failed at once, errno `startError`).
bool Connected(const UniqueFd& fd, int startError, Exchange& exchange, ProxyCheckResult& result) {
    if (!fd.Valid()) {
        return exchange.Fail(result, FailureReason::kProxyUnreachable, std::strerror(startError));
    }
    if (!exchange.Wait(POLLOUT, FailureReason::kProxyUnreachable, result)) return false;
    if (int error = SocketError(fd.Get())) {
        return exchange.Fail(result, FailureReason::kProxyUnreachable, std::strerror(error));
    }
    return true;
}

bool Greet(const Upstream& upstream, Exchange& exchange, ProxyCheckResult& result) {
    const uint8_t offered = socks5::OfferedMethod(upstream.HasCredentials());
    if (!exchange.Send(socks5::Greeting(upstream.HasCredentials()), result)) return false;
    uint8_t answer[2];
    if (!exchange.Receive(answer, result)) return false;
    if (answer[0] != socks5::kVersion) {
        return exchange.Fail(result, FailureReason::kProxyNotSocks5, "not a SOCKS5 answer");
    }
    if (answer[1] != offered) {
        return exchange.Fail(
            result, FailureReason::kProxyMethodUnsupported,
            "method " + std::to_string(answer[1]) + " instead of " + std::to_string(offered));
    }
    return true;
}

bool Authenticate(const Upstream& upstream, Exchange& exchange, ProxyCheckResult& result) {
    if (!exchange.Send(socks5::PasswordRequest(upstream.user, upstream.password), result)) {
        return false;
    }
    uint8_t answer[2];
    if (!exchange.Receive(answer, result)) return false;
    if (answer[0] != socks5::kAuthVersion) {
        return exchange.Fail(result, FailureReason::kProxyNotSocks5, "not a SOCKS5 answer");
    }
    if (answer[1] != 0) {
        return exchange.Fail(result, FailureReason::kProxyAuthRefused, "user " + upstream.user);
    }
    return true;
}

}  // namespace

ProxyCheckResult CheckProxy(const Upstream& upstream, std::chrono::milliseconds limit,
                            uint32_t mark, HostResolver resolver) {
    const auto deadline = Clock::now() + limit;
    ProxyCheckResult result;
    std::string why;
    auto address = ResolveWithin(upstream.host, upstream.port, limit, &why, std::move(resolver));
    if (!address) {
        result.failure = FailureReason::kProxyHostNotFound;
        result.detail = upstream.host + ": " + why;
        return result;
    }
    UniqueFd fd = StartConnect(address->Get(), address->length, mark);
    const int startError = errno;
    Exchange exchange(fd.Get(), deadline, AddressText(address->Get()));
    if (!Connected(fd, startError, exchange, result)) return result;
    if (!Greet(upstream, exchange, result)) return result;
    if (upstream.HasCredentials() && !Authenticate(upstream, exchange, result)) return result;
    result.address = address;
    return result;
}

}  // namespace varnelo::interceptor
