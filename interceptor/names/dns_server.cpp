#include "interceptor/names/dns_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_forwarder.h"
#include "interceptor/names/dns_tcp_framing.h"

namespace varnelo::interceptor {
namespace {

struct Route {
    bool viaProxy = false;
    bool resolved = false;
    sockaddr_storage proxy{};
    socklen_t proxyLength = 0;
    std::string user, password;
};

UniqueFd Bind(int family, int type, uint16_t port, std::string* error) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for a burst of queries, and for the captured program's among datagrams of others that
    // are read only to be dropped.
    int buffer = 1 << 20;
    if (type == SOCK_DGRAM) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (family == AF_INET6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t length;
    sockaddr_storage address = LoopbackAddress(family, port, &length);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.Get(), 128) != 0)) {
        const int saved = errno;
        *error = AddressText(address) + ": " + std::strerror(saved);
        fd.Reset();
        errno = saved;
    }
    return fd;
}

}  // namespace

struct DnsServer::Impl : DnsForwarder {
    struct Query {
        int fd;  // the UDP socket it came in on
        sockaddr_storage from;
        socklen_t fromLength;
        std::vector<uint8_t> bytes;
    };
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<bool> answering{false};  // a query read and not yet answered
        std::atomic<bool> closing{false};    // closed to make room for a new one
        std::atomic<int64_t> waitingSince{0};
        int fd = -1;
    };

    Impl(FakeAddressPool& pool, FailureLog* log, DnsServerOptions options)
        : options(std::move(options)),
          log(log),
          answerer(pool, *this, log),
          route(std::make_shared<Route>()) {
        if (!this->options.setting) this->options.setting = [] { return DnsSetting{}; };
    }

    // The forwarder of the moment: the current upstream, the resolvers of the current setting.
    std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query,
                                                FailureReason* why) override {
        std::shared_ptr<const Route> current;
        {
            std::lock_guard lock(mutex);
            current = route;
        }
        if (!current->viaProxy) {
            *why = FailureReason::kNameNotResolved;
            return std::nullopt;
        }
        if (!current->resolved) {
            *why = FailureReason::kProxyHostNotFound;
            return std::nullopt;
        }
        ProxyDnsForwarderConfig config;
        config.proxy = current->proxy;
        config.proxyLength = current->proxyLength;
        config.user = current->user;
        config.password = current->password;
        config.resolvers = DnsResolversFor(options.setting());
        config.mark = options.mark;
        config.attemptMs = options.forwardAttemptMs;
        return ProxyDnsForwarder(std::move(config)).Forward(query, why);
    }

    DnsSetting::Mode Mode() {
        DnsSetting::Mode mode = options.setting().mode;
        std::lock_guard lock(mutex);
        // Without an upstream no fake address could be carried anywhere: every sound query is
        // "forwarded" to nowhere and answered SERVFAIL.
        return route->viaProxy ? mode : DnsSetting::Mode::kResolver;
    }

    std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> query,
                                               DnsTransport transport) {
        return answerer.Answer(query, transport, Mode());
    }

    void Loop();
    void ReadQueries(size_t index, std::vector<uint8_t>& buffer);
    void AcceptConnection(int listener);
    bool MakeRoom();
    void Work();
    void Serve(Connection* connection);
    void Reap();
    void Refuse(FailureReason reason, const sockaddr_storage& from) {
        if (log)
            log->Record(reason,
                        "DNS from " + AddressText(reinterpret_cast<const sockaddr*>(&from)));
    }

    DnsServerOptions options;
    FailureLog* log;
    DnsAnswerer answerer;
    std::mutex mutex;  // route, queue, connections
    std::shared_ptr<const Route> route;
    std::condition_variable queued;
    std::deque<Query> queue;
    std::list<Connection> connections;
    std::vector<UniqueFd> udp, tcp;
    std::vector<sockaddr_storage> udpAddresses;  // where each UDP socket is bound
    UniqueFd wake;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    bool started = false;
    std::thread loop;
    std::vector<std::thread> workers;
};

void DnsServer::Impl::Loop() {
    std::vector<pollfd> fds;
    for (const auto& u : udp) fds.push_back({u.Get(), POLLIN, 0});
    for (const auto& t : tcp) fds.push_back({t.Get(), POLLIN, 0});
    fds.push_back({wake.Get(), POLLIN, 0});
    std::vector<uint8_t> buffer(65536);
    while (!stopping.load()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds.back().revents) return;
        for (size_t i = 0; i < udp.size(); ++i) {
            if (fds[i].revents) ReadQueries(i, buffer);
        }
        for (size_t i = 0; i < tcp.size(); ++i) {
            if (fds[udp.size() + i].revents) AcceptConnection(tcp[i].Get());
        }
    }
}

void DnsServer::Impl::ReadQueries(size_t index, std::vector<uint8_t>& buffer) {
    for (int batch = 0; batch < 64; ++batch) {
        Query q;
        q.fd = udp[index].Get();
        q.fromLength = sizeof q.from;
        ssize_t n = ::recvfrom(q.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&q.from), &q.fromLength);
        if (n < 0) return;
        if (options.admitUdp && !options.admitUdp(q.from, udpAddresses[index])) {
            Refuse(FailureReason::kNotFromCapture, q.from);
            continue;
        }
        // Fake addresses and empty answers at once; only forwarded queries wait for a worker,
        // as they may take seconds.
        bool needsForwarding = false;
        auto answer =
            answerer.AnswerLocally(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                                   DnsTransport::kUdp, Mode(), &needsForwarding);
        if (answer) {
            ::sendto(q.fd, answer->data(), answer->size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&q.from), q.fromLength);
        }
        if (!needsForwarding) continue;
        q.bytes.assign(buffer.begin(), buffer.begin() + n);
        std::lock_guard lock(mutex);
        if (queue.size() >= options.maxQueued) continue;  // the client asks again
        queue.push_back(std::move(q));
        queued.notify_one();
    }
}

void DnsServer::Impl::AcceptConnection(int listener) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd c(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!c.Valid()) return;
    if (options.admitTcp && !options.admitTcp(c.Get(), peer)) {
        return Refuse(FailureReason::kNotFromCapture, peer);
    }
    std::lock_guard lock(mutex);
    Reap();
    if (!MakeRoom()) return Refuse(FailureReason::kDnsTcpConnectionsFull, peer);
    Connection& connection = connections.emplace_back();
    connection.fd = c.Release();
    connection.waitingSince = EventLoop::NowMs();
    connection.thread = std::thread([this, &connection] { Serve(&connection); });
}

// Whether a new TCP connection may be served; when all places are taken, closes the connection
// that has waited longest for a query. Called with the mutex.
bool DnsServer::Impl::MakeRoom() {
    const size_t limit = static_cast<size_t>(std::max(1, options.maxTcpConnections));
    size_t live = 0;
    Connection* longest = nullptr;
    for (Connection& c : connections) {
        if (c.closing.load()) continue;
        ++live;
        if (c.answering.load()) continue;
        if (!longest || c.waitingSince.load() < longest->waitingSince.load()) longest = &c;
    }
    if (live < limit) return true;
    // The closed ones end at once, but their threads count until they are reaped.
    if (!longest || connections.size() >= limit + std::max<size_t>(1, limit / 4)) return false;
    longest->closing = true;
    ::shutdown(longest->fd, SHUT_RDWR);
    return true;
}

// Joins the connection threads that are done. Called with the mutex.
void DnsServer::Impl::Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->done.load()) {
            it->thread.join();
            ::close(it->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void DnsServer::Impl::Work() {
    for (;;) {
        Query q;
        {
            std::unique_lock lock(mutex);
            queued.wait(lock, [&] { return stopping.load() || !queue.empty(); });
            if (stopping.load()) return;
            q = std::move(queue.front());
            queue.pop_front();
        }
        auto answer = Answer(q.bytes, DnsTransport::kUdp);
        if (answer) {
            ::sendto(q.fd, answer->data(), answer->size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&q.from), q.fromLength);
        }
    }
}

void DnsServer::Impl::Serve(Connection* connection) {
    const int fd = connection->fd;
    timeval sendLimit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    DnsTcpFrames frames;
    std::vector<uint8_t> buffer(16384);
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, options.tcpIdleMs) <= 0) break;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        frames.Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        bool failed = false;
        while (auto query = frames.Next()) {
            connection->answering = true;
            auto answer = Answer(*query, DnsTransport::kTcp);
            if (!answer) continue;
            std::vector<uint8_t> frame;
            if (!AppendDnsTcpFrame(*answer, &frame)) continue;
            size_t sent = 0;
            while (sent < frame.size()) {
                ssize_t w = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    failed = true;
                    break;
                }
                sent += static_cast<size_t>(w);
            }
            if (failed) break;
        }
        connection->answering = false;
        connection->waitingSince = EventLoop::NowMs();
        if (failed || frames.Broken()) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    connection->done.store(true);
}

DnsServer::DnsServer(FakeAddressPool& pool, FailureLog* log, DnsServerOptions options)
    : impl_(std::make_unique<Impl>(pool, log, std::move(options))) {}

DnsServer::~DnsServer() { Stop(); }

bool DnsServer::Start(uint16_t port, std::string* error) {
    if (impl_->started) {
        *error = "the DNS endpoint was already started";
        return false;
    }
    // The first socket picks the port when none is given; the others take the same one, and
    // when that one is taken on another of them, a new port is picked.
    struct Socket {
        int family, type;
    };
    const Socket sockets[] = {{AF_INET, SOCK_DGRAM},
                              {AF_INET, SOCK_STREAM},
                              {AF_INET6, SOCK_DGRAM},
                              {AF_INET6, SOCK_STREAM}};
    const bool anyPort = port == 0;
    bool bound = false;
    for (int attempt = 0; attempt < (anyPort ? 32 : 1) && !bound; ++attempt) {
        impl_->udp.clear();
        impl_->tcp.clear();
        impl_->udpAddresses.clear();
        uint16_t chosen = anyPort ? 0 : port;
        bound = true;
        for (const Socket& s : sockets) {
            UniqueFd fd = Bind(s.family, s.type, chosen, error);
            if (!fd.Valid()) {
                // A machine without IPv6 loopback gets IPv4 only.
                if (s.family == AF_INET6 && errno == EADDRNOTAVAIL) continue;
                bound = false;
                break;
            }
            if (chosen == 0) chosen = LocalPort(fd.Get());
            if (s.type == SOCK_DGRAM) {
                sockaddr_storage at{};
                socklen_t length = sizeof at;
                ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &length);
                impl_->udpAddresses.push_back(at);
            }
            (s.type == SOCK_DGRAM ? impl_->udp : impl_->tcp).push_back(std::move(fd));
        }
        if (bound) port = chosen;
    }
    if (!bound) {
        impl_->udp.clear();
        impl_->tcp.clear();
        return false;
    }
    impl_->wake.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!impl_->wake.Valid()) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    impl_->port = port;
    impl_->started = true;
    impl_->loop = std::thread([impl = impl_.get()] { impl->Loop(); });
    for (int i = 0; i < std::max(1, impl_->options.workers); ++i) {
        impl_->workers.emplace_back([impl = impl_.get()] { impl->Work(); });
    }
    return true;
}

void DnsServer::Stop() {
    if (!impl_->started || impl_->stopping.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake.Get(), &one, sizeof one);
    impl_->loop.join();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queued.notify_all();
    }
    for (auto& w : impl_->workers) w.join();
    // The connections' threads take the mutex while answering: join them without it.
    std::list<Impl::Connection> connections;
    {
        std::lock_guard lock(impl_->mutex);
        connections.splice(connections.end(), impl_->connections);
    }
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& c : connections) {
        c.thread.join();
        ::close(c.fd);
    }
    impl_->udp.clear();
    impl_->tcp.clear();
}

uint16_t DnsServer::Port() const { return impl_->port; }

void DnsServer::SetUpstream(std::optional<Upstream> upstream) {
    auto route = std::make_shared<Route>();
    if (upstream) {
        route->viaProxy = true;
        route->user = upstream->user;
        route->password = upstream->password;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(upstream->host.c_str(), std::to_string(upstream->port).c_str(), &hints,
                        &found) == 0 &&
            found) {
            std::memcpy(&route->proxy, found->ai_addr, found->ai_addrlen);
            route->proxyLength = found->ai_addrlen;
            route->resolved = true;
        }
        if (found) freeaddrinfo(found);
    }
    std::lock_guard lock(impl_->mutex);
    impl_->route = std::move(route);
}

}  // namespace varnelo::interceptor
