#include "interceptor/proxy/proxy_check.h"

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/socks5_blocking.h"
#include "interceptor/proxy/socks5_greeting.h"

namespace varnelo::interceptor {
namespace {

// What the system said about the latest failure of a blocking step (see socks5_blocking.h).
std::string SystemReason() {
    if (errno == 0) return "closed by the proxy";
    if (errno == ETIMEDOUT) return "no answer in time";
    return std::strerror(errno);
}

// Why the greeting failed, in words: which method, or whose credentials.
std::string GreetingDetail(const Socks5Greeting& greeting) {
    switch (greeting.Error()) {
        case Socks5Error::kNoAcceptableMethod:
        case Socks5Error::kUnexpectedMethod:
            return "method " + std::to_string(greeting.ChosenMethod()) + " instead of " +
                   std::to_string(greeting.OfferedMethod());
        case Socks5Error::kAuthFailed:
            return "user " + greeting.User();
        default:
            return "not a SOCKS5 answer";
    }
}

}  // namespace

ProxyCheckResult CheckProxy(const Upstream& upstream, std::chrono::milliseconds limit,
                            uint32_t mark, HostResolver resolver) {
    const DeadlineMs deadline = EventLoop::NowMs() + limit.count();
    ProxyCheckResult result;
    std::string why;
    auto address = ResolveWithin(upstream.host, upstream.port, limit, &why, std::move(resolver));
    if (!address) {
        result.failure = FailureReason::kProxyHostNotFound;
        result.detail = upstream.host + ": " + why;
        return result;
    }
    const std::string where = AddressText(address->Get());
    FailureReason reason{};
    UniqueFd fd = ConnectBefore(address->Get(), address->length, mark, deadline, &reason);
    if (!fd.Valid()) {
        // A connect that is never answered is as unreachable as a refused one.
        result.failure = FailureReason::kProxyUnreachable;
        result.detail = where + ": " + SystemReason();
        return result;
    }
    Socks5Greeting greeting(upstream.user, upstream.password);
    if (!Socks5GreetBefore(fd.Get(), greeting, deadline, &reason)) {
        result.failure = reason;
        result.detail =
            where + ": " +
            (greeting.Current() == Socks5Greeting::State::kFailed ? GreetingDetail(greeting)
                                                                  : SystemReason());
        return result;
    }
    result.address = address;
    return result;
}

}  // namespace varnelo::interceptor
