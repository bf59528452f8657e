/*
 * Turns a host and port into a socket address with getaddrinfo. ResolveHost may query name
 * services, while NumericAddress accepts only a literal address. ResolveWithin tries the literal
 * form first; otherwise it runs the given resolver on a detached thread and waits at most the
 * limit. The waiting call and the thread share their state through a shared_ptr, so the thread can
 * finish after the caller has given up.
 */
#include "interceptor/proxy/proxy_address.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>

namespace varnelo::interceptor {
namespace {

std::optional<SocketAddress> Lookup(const std::string& host, uint16_t port, int flags,
                                    std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the port is always passed as its decimal string.
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::optional<SocketAddress> answer;
    // Only the first result is kept. It is copied into fixed-size storage, so a longer result
    // counts as no answer.
    if (rc == 0 && found && found->ai_addrlen <= sizeof(sockaddr_storage)) {
        answer.emplace();
        std::memcpy(&answer->storage, found->ai_addr, found->ai_addrlen);
        answer->length = found->ai_addrlen;
    } else if (error) {
        *error = rc == 0 ? "no address" : gai_strerror(rc);
    }
    if (found) freeaddrinfo(found);
    return answer;
}

}  // namespace

std::optional<SocketAddress> ResolveHost(const std::string& host, uint16_t port,
                                         std::string* error) {
    return Lookup(host, port, 0, error);
}

std::optional<SocketAddress> NumericAddress(const std::string& host, uint16_t port) {
    // No error text is kept: failure here only means the host is not a literal.
    return Lookup(host, port, AI_NUMERICHOST, nullptr);
}

std::optional<SocketAddress> ResolveWithin(const std::string& host, uint16_t port,
                                           std::chrono::milliseconds limit, std::string* error,
                                           HostResolver resolver) {
    // A literal address needs no thread and no time limit.
    if (auto numeric = NumericAddress(host, port)) return numeric;
    // Shared with the lookup's thread, which may outlive this call.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<SocketAddress> answer;
        std::string error;
    };
    auto shared = std::make_shared<Shared>();
    try {
        // host and the shared_ptr are captured by value, so a thread still running after the
        // timeout writes into its own Shared, which is freed when its last owner ends.
        std::thread([shared, host, port, resolver = std::move(resolver)] {
            std::string why;
            auto answer = resolver(host, port, &why);
            std::lock_guard lock(shared->mutex);
            shared->answer = std::move(answer);
            shared->error = std::move(why);
            shared->finished = true;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        if (error) *error = "no thread for the lookup";
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    // The predicate also covers a thread that finished before the wait began, and spurious
    // wakeups.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->finished; })) {
        if (error) *error = "the lookup timed out";
        return std::nullopt;
    }
    // The resolver's text is passed on only when it gave no answer.
    if (!shared->answer && error) *error = shared->error;
    return shared->answer;
}

}  // namespace varnelo::interceptor
