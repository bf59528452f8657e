/*
 * Keeps the upstream proxy's current address behind a mutex and refreshes it on detached threads.
 * Create picks the first answer: a numeric host is parsed at once, a given known address serves
 * until the ttl passes, and otherwise a lookup starts. Current serves the cached answer and starts
 * a lookup once nextLookup_ has passed. LookupDone then schedules the next lookup after ttl on
 * success, or after retry on failure.
 */
#include "interceptor/proxy/upstream_route.h"

#include <system_error>
#include <thread>
#include <utility>

namespace varnelo::interceptor {

UpstreamRoute::UpstreamRoute(Upstream proxy, Options options, HostResolver resolver)
    : proxy_(std::move(proxy)), options_(options), resolver_(std::move(resolver)) {}

std::shared_ptr<UpstreamRoute> UpstreamRoute::Create(Upstream proxy,
                                                     std::optional<SocketAddress> known,
                                                     Options options, HostResolver resolver) {
    // The constructor is private, so the route is built with new rather than make_shared; it must
    // already be owned by a shared_ptr before StartLookup calls shared_from_this.
    std::shared_ptr<UpstreamRoute> route(
        new UpstreamRoute(std::move(proxy), options, std::move(resolver)));
    // Held across StartLookup, which expects the mutex held. A lookup that ends at once blocks in
    // LookupDone until Create returns.
    std::lock_guard lock(route->mutex_);
    if (auto numeric = NumericAddress(route->proxy_.host, route->proxy_.port)) {
        route->numeric_ = true;
        route->answer_ = numeric;
    } else if (known) {
        route->answer_ = known;
        route->nextLookup_ = Clock::now() + options.ttl;
    } else {
        route->StartLookup();
    }
    return route;
}

std::shared_ptr<UpstreamRoute> UpstreamRoute::Create(Upstream proxy,
                                                     std::optional<SocketAddress> known) {
    return Create(std::move(proxy), std::move(known), Options{}, ResolveHost);
}

std::optional<SocketAddress> UpstreamRoute::Current() {
    std::lock_guard lock(mutex_);
    // looking_ stops concurrent callers from starting a second lookup; while one runs, callers get
    // the old address or nullopt.
    if (!numeric_ && !looking_ && Clock::now() >= nextLookup_) StartLookup();
    return answer_;
}

std::string UpstreamRoute::Text() const { return proxy_.host + ":" + std::to_string(proxy_.port); }

void UpstreamRoute::StartLookup() {
    looking_ = true;
    ++lookups_;
    // The thread holds the route alive until its answer is in, even when the upstream has been
    // replaced meanwhile.
    try {
        std::thread([self = shared_from_this()] {
            std::string error;
            auto answer = self->resolver_(self->proxy_.host, self->proxy_.port, &error);
            self->LookupDone(std::move(answer), std::move(error));
        }).detach();
    } catch (const std::system_error&) {
        looking_ = false;
        // No thread could start. The attempt still counts in lookups_, and Current tries again
        // only after the retry wait.
        nextLookup_ = Clock::now() + options_.retry;
        lastError_ = "no thread for the lookup";
    }
}

void UpstreamRoute::LookupDone(std::optional<SocketAddress> answer, std::string error) {
    std::lock_guard lock(mutex_);
    looking_ = false;
    if (answer) {
        answer_ = answer;
        lastError_.clear();
        nextLookup_ = Clock::now() + options_.ttl;
    } else {
        lastError_ = std::move(error);
        // answer_ is left as it was, so the last good address keeps serving.
        nextLookup_ = Clock::now() + options_.retry;
    }
}

std::string UpstreamRoute::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

int UpstreamRoute::Lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

}  // namespace varnelo::interceptor
