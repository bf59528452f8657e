#include "interceptor/relay/relay.h"

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include "interceptor/common/event_loop.h"
#include "interceptor/common/failure_reason.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/names/fake_address_pool.h"
#include "interceptor/relay/relay_connection.h"

namespace varnelo::interceptor {
namespace {

// Descriptors kept free below the limit for the connections already accepted (each needs up to
// five more on its way out) and for the engine's own work.
constexpr int kDescriptorReserve = 64;

int OpenFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT32_MAX)) {
        return INT32_MAX;
    }
    return static_cast<int>(limit.rlim_cur);
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// A hold on the slot of a fake address, let go with the connection that uses it.
class FakeHold {
  public:
    FakeHold(FakeAddressPool& pool, const sockaddr_storage& address)
        : pool_(pool), address_(address) {}
    ~FakeHold() {
        if (address_.ss_family == AF_INET) {
            pool_.Release(reinterpret_cast<const sockaddr_in&>(address_).sin_addr);
        } else {
            pool_.Release(reinterpret_cast<const sockaddr_in6&>(address_).sin6_addr);
        }
    }
    FakeHold(const FakeHold&) = delete;
    FakeHold& operator=(const FakeHold&) = delete;

  private:
    FakeAddressPool& pool_;
    sockaddr_storage address_;
};

bool IsFakeAddress(FakeAddressPool& pool, const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return pool.IsFake(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    if (address.ss_family == AF_INET6)
        return pool.IsFake(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

// Holds the slot of a fake address and answers its name; nullopt (nothing held) when it stands
// for none.
std::optional<std::string> HoldFakeName(FakeAddressPool& pool, const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const in_addr& a = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        if (!pool.Hold(a)) return std::nullopt;
        auto name = pool.NameOf(a);
        if (!name) pool.Release(a);
        return name;
    }
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (!pool.Hold(a)) return std::nullopt;
    auto name = pool.NameOf(a);
    if (!name) pool.Release(a);
    return name;
}

void RaiseOpenFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

struct Relay::Impl : RelayOwner {
    // A listening socket's events.
    struct Listener : EventLoop::Handler {
        Impl* impl = nullptr;
        UniqueFd fd;
        void OnEvents(uint32_t) override { impl->AcceptAll(fd.Get()); }
    };

    explicit Impl(uint32_t mark) : mark(mark) {}

    EventLoop& Loop() override { return *loop; }
    void Finished(RelayConnection* connection) override {
        ++ended.flows;
        ended.bytesUp += connection->BytesUp();
        ended.bytesDown += connection->BytesDown();
        connections.erase(connection);
        finished.push_back(connection);
        count.store(connections.size(), std::memory_order_relaxed);
    }
    void WantsMoreTime(RelayConnection* connection) override { waiting.push_back(connection); }
    FailureLog* Failures() override { return failures; }
    WarmPool& Pool() override { return *pool; }

    void AcceptAll(int listenFd);
    void Accept(UniqueFd client, const sockaddr_storage& peer);
    void Refuse(UniqueFd& client, FailureReason reason, std::string_view detail = {});
    bool AimedAtItself(int clientFd, const sockaddr_storage& destination) const;
    bool AfterBatch();
    void Run();
    void DropAll();

    uint32_t mark;
    FailureLog* failures = nullptr;
    std::atomic<FakeAddressPool*> fakes{nullptr};
    RelayTimeouts timeouts;
    DestinationResolver resolver = [](int fd, const sockaddr_storage&,
                                      sockaddr_storage* destination, socklen_t* length) {
        return OriginalDestination(fd, destination, length);
    };
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<WarmPool> pool;  // loop thread only, once started
    Listener listeners[2];
    UniqueFd spare;     // given up to accept and refuse a connection when descriptors run out
    int fileLimit = 0;  // the soft limit of open files as last read (loop thread)
    std::thread thread;
    std::atomic<uint16_t> port{0};
    std::atomic<size_t> count{0};

    std::mutex routeMutex;
    std::shared_ptr<UpstreamRoute> route;  // null: direct

    // Loop thread only.
    std::unordered_set<RelayConnection*> connections;
    std::vector<RelayConnection*> finished;
    std::vector<RelayConnection*> waiting;
    FlowTotals ended;
};

void Relay::Impl::AcceptAll(int listenFd) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd client(accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (client.Valid()) {
            Accept(std::move(client), peer);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spare.Valid()) {
            // Out of descriptors: take the connection off the queue and close it, or the
            // edge-triggered listener would never report it again.
            spare.Reset();
            UniqueFd refused(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            bool took = refused.Valid();
            if (took) Refuse(refused, FailureReason::kOutOfDescriptors);
            spare.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!took) return;  // the queue is empty, or the whole system is out of files
            continue;
        }
        return;
    }
}

void Relay::Impl::Refuse(UniqueFd& client, FailureReason reason, std::string_view detail) {
    if (failures) failures->Record(reason, detail);
    CloseWithReset(client);
}

// A connection whose original destination is one of the engine's own listeners: carrying it
// would make the engine connect to itself, again and again, until no descriptor is left.
bool Relay::Impl::AimedAtItself(int clientFd, const sockaddr_storage& destination) const {
    if (PortOf(destination) != port.load()) return false;
    if (IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&destination))) return true;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    return getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           SameAddress(local, destination);
}

void Relay::Impl::Accept(UniqueFd client, const sockaddr_storage& peer) {
    // Descriptors are numbered from the lowest free one, so the new one tells how close the
    // process is to its limit. The limit is read again only near the one last read (the host
    // program may have changed it since).
    if (client.Get() >= fileLimit - kDescriptorReserve) {
        fileLimit = OpenFileLimit();
        if (client.Get() >= fileLimit - kDescriptorReserve) {
            return Refuse(client, FailureReason::kOutOfDescriptors);
        }
    }
    sockaddr_storage destination{};
    socklen_t length = sizeof destination;
    if (!resolver(client.Get(), peer, &destination, &length)) {
        return Refuse(client, FailureReason::kDestinationUnknown);
    }
    if (AimedAtItself(client.Get(), destination)) {
        return Refuse(client, FailureReason::kSelfLoop, AddressText(destination));
    }
    std::shared_ptr<UpstreamRoute> current;
    {
        std::lock_guard lock(routeMutex);
        current = route;
    }
    std::optional<std::string> name;
    std::shared_ptr<FakeHold> hold;
    FakeAddressPool* pool = fakes.load();
    if (pool && IsFakeAddress(*pool, destination)) {
        // Stands for a name: only the proxy may resolve it.
        name = HoldFakeName(*pool, destination);
        if (!name)
            return Refuse(client, FailureReason::kFakeAddressUnknown, AddressText(destination));
        hold = std::make_shared<FakeHold>(*pool, destination);
        if (!current) {
            hold.reset();  // let go before the client can learn of the refusal
            return Refuse(client, FailureReason::kNameNotResolved, *name + ": no proxy is set");
        }
    }
    auto* connection = new RelayConnection(
        this, std::move(client),
        {timeouts.connectMs, timeouts.handshakeMs, mark, timeouts.pipelineStallMs});
    if (name)
        connection->AskForName(Socks5Target::FromName(*name, PortOf(destination)), std::move(hold));
    connection->SetProgram(peer);
    connections.insert(connection);
    count.store(connections.size(), std::memory_order_relaxed);
    connection->Begin(reinterpret_cast<sockaddr*>(&destination), length, std::move(current));
}

bool Relay::Impl::AfterBatch() {
    // Connections that used up their turn go on, unless they finished meanwhile.
    std::vector<RelayConnection*> resume;
    resume.swap(waiting);
    for (RelayConnection* connection : resume) {
        if (!connection->Finished()) connection->Resume();
    }
    for (RelayConnection* connection : finished) delete connection;
    finished.clear();
    pool->Collect();
    return !waiting.empty();
}

void Relay::Impl::Run() {
    // A write to a socket whose peer has gone must not kill the host program: the signal the
    // kernel directs at this thread stays blocked here.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    pthread_setname_np(pthread_self(), "varnelo-relay");  // for top -H, perf and benchmarks
    loop->Run([this] { return AfterBatch(); });
}

void Relay::Impl::DropAll() {
    for (RelayConnection* connection : connections) {
        connection->Abandon();
        delete connection;
    }
    connections.clear();
    for (RelayConnection* connection : finished) delete connection;
    finished.clear();
    waiting.clear();
    count.store(0);
}

Relay::Relay(uint32_t socketMark) : impl_(std::make_unique<Impl>(socketMark)) {}

Relay::~Relay() { Stop(); }

bool Relay::Start(uint16_t port, std::string* error) {
    if (impl_->thread.joinable()) {
        if (error) *error = "the relay is already running";
        return false;
    }
    auto loop = std::make_unique<EventLoop>();
    if (!loop->Init(error)) return false;
    UniqueFd v4 = ListenLoopback(AF_INET, port, error);
    if (!v4.Valid()) return false;
    uint16_t bound = LocalPort(v4.Get());
    std::string v6Error;
    UniqueFd v6 = ListenLoopback(AF_INET6, bound, &v6Error);
    // Without IPv6 on the machine nothing can be redirected to [::1]; the port in use is an error.
    if (!v6.Valid() && errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
        if (error) *error = v6Error;
        return false;
    }
    RaiseOpenFileLimit();
    impl_->spare.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    impl_->loop = std::move(loop);
    impl_->pool = std::make_unique<WarmPool>(
        *impl_->loop,
        WarmPoolLimits{impl_->timeouts.warmPerUpstream, impl_->timeouts.warmMs,
                       impl_->timeouts.connectMs + impl_->timeouts.handshakeMs, impl_->mark});
    impl_->listeners[0].fd = std::move(v4);
    impl_->listeners[1].fd = std::move(v6);
    for (auto& listener : impl_->listeners) {
        listener.impl = impl_.get();
        if (listener.fd.Valid() &&
            !impl_->loop->Add(listener.fd.Get(), EPOLLIN | EPOLLET, &listener)) {
            if (error) *error = std::string("cannot watch the listener: ") + std::strerror(errno);
            for (auto& l : impl_->listeners) l.fd.Reset();
            impl_->pool.reset();
            impl_->loop.reset();
            return false;
        }
    }
    impl_->port.store(bound);
    impl_->ended = FlowTotals();  // the totals count from this start
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    return true;
}

void Relay::Stop() {
    if (!impl_->thread.joinable()) return;
    impl_->loop->Quit();
    impl_->thread.join();
    impl_->DropAll();
    impl_->pool.reset();
    for (auto& listener : impl_->listeners) listener.fd.Reset();
    impl_->spare.Reset();
    impl_->loop.reset();
    impl_->port.store(0);
}

void Relay::SetUpstream(std::shared_ptr<UpstreamRoute> route) {
    std::lock_guard lock(impl_->routeMutex);
    impl_->route = std::move(route);
}

std::optional<FlowReport> Relay::Report(int waitMs) const {
    if (!impl_->thread.joinable()) return FlowReport{};
    return impl_->loop->Ask<FlowReport>(
        [impl = impl_.get()] {
            FlowReport report;
            report.ended = impl->ended;
            report.live.reserve(impl->connections.size());
            for (const RelayConnection* connection : impl->connections) {
                report.live.push_back(connection->Status());
                // The program's socket is connected to the listener of its family.
                FlowStatus& flow = report.live.back();
                flow.engine.ss_family = flow.program.ss_family;
                if (flow.program.ss_family == AF_INET || flow.program.ss_family == AF_INET6) {
                    socklen_t length;
                    flow.engine =
                        LoopbackAddress(flow.program.ss_family, impl->port.load(), &length);
                }
            }
            return report;
        },
        waitMs);
}

size_t Relay::ConnectionCount() const { return impl_->count.load(std::memory_order_relaxed); }

uint16_t Relay::Port() const { return impl_->port.load(); }

void Relay::SetDestinationResolver(DestinationResolver resolver) {
    impl_->resolver = std::move(resolver);
}

void Relay::SetFailureLog(FailureLog* log) { impl_->failures = log; }

void Relay::SetTimeouts(RelayTimeouts timeouts) { impl_->timeouts = timeouts; }

void Relay::SetFakeAddresses(FakeAddressPool* pool) { impl_->fakes.store(pool); }

}  // namespace varnelo::interceptor
