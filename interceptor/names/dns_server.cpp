#include "interceptor/names/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_forwarder.h"
#include "interceptor/names/dns_tcp_framing.h"

namespace varnelo::interceptor {
namespace {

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

// Everything but the forwarding runs on one event loop: the UDP sockets, the listeners and every
// DNS-over-TCP connection are its non-blocking handlers. A forwarded query is a whole exchange on
// a new connection through the proxy (connect, SOCKS5, question, answer, each resolver in turn),
// which ProxyDnsForwarder runs blocking within its deadline (socks5_blocking, as 测试代理 does),
// and the answerer checks the answer against the question inside the same call. Rather than a
// second, non-blocking copy of that exchange, it goes to a few worker threads, and each answer
// comes back to the loop as a posted task. The loop never waits on the network; the workers bound
// how many forwards run at once, and with them the descriptors and proxy connections names cost.
struct DnsServer::Impl : DnsForwarder {
    struct UdpReader : EventLoop::Handler {
        void OnEvents(uint32_t) override { impl->ReadQueries(index); }
        Impl* impl = nullptr;
        size_t index = 0;  // of udp and udpAddresses
    };
    struct Acceptor : EventLoop::Handler {
        void OnEvents(uint32_t) override { impl->AcceptConnections(fd); }
        Impl* impl = nullptr;
        int fd = -1;
    };
    // A DNS-over-TCP connection. Its queries are answered in order, one at a time; while one is
    // forwarded or an answer is still being sent nothing more is read, so that a client cannot
    // make the endpoint hold work or bytes without bound. The timer is the idle limit while it
    // waits for a query, the send limit while an answer waits for the peer, and off while a
    // query is forwarded (the forward is bounded by its own deadline).
    struct Connection : EventLoop::Handler, EventLoop::Timer {
        void OnEvents(uint32_t events) override { impl->Serve(*this, events); }
        void OnTimeout() override { impl->Close(*this); }
        Impl* impl = nullptr;
        uint64_t id = 0;
        UniqueFd fd;
        uint32_t events = 0;  // registered with the loop
        DnsTcpFrames frames;
        std::vector<uint8_t> output;  // answers not yet sent, framed
        size_t sent = 0;              // of output
        bool forwarding = false;      // a query is with the workers
        bool endAfterOutput = false;  // the stream broke: close once the answers are out
        bool closed = false;
        int64_t waitingSince = 0;  // when it last began to wait for a query
    };
    // A query only a forward can answer, waiting for a worker, and where its answer goes.
    struct ForwardJob {
        std::vector<uint8_t> query;
        DnsTransport transport = DnsTransport::kUdp;
        int udpFd = -1;  // UDP: the socket it came in on and its sender
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        uint64_t connection = 0;  // TCP: the connection's id
    };

    Impl(FakeAddressPool& pool, FailureLog* log, DnsServerOptions options)
        : options(std::move(options)), log(log), answerer(pool, *this, log) {
        if (!this->options.setting) this->options.setting = [] { return DnsSetting{}; };
    }

    // The forwarder of the moment: the current upstream, the resolvers of the current setting.
    std::optional<std::vector<uint8_t>> Forward(std::span<const uint8_t> query,
                                                FailureReason* why) override {
        std::shared_ptr<UpstreamRoute> current;
        {
            std::lock_guard lock(mutex);
            current = route;
        }
        if (!current) {
            *why = FailureReason::kNameNotResolved;
            return std::nullopt;
        }
        const std::optional<SocketAddress> proxy = current->Current();
        if (!proxy) {
            *why = FailureReason::kProxyHostNotFound;
            return std::nullopt;
        }
        ProxyDnsForwarderConfig config;
        config.proxy = proxy->storage;
        config.proxyLength = proxy->length;
        config.user = current->Proxy().user;
        config.password = current->Proxy().password;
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
        return route ? mode : DnsSetting::Mode::kResolver;
    }

    // The loop's side.
    void ReadQueries(size_t index);
    void AcceptConnections(int listener);
    bool MakeRoom();
    void Serve(Connection& c, uint32_t events);
    void Read(Connection& c);
    void AnswerQueries(Connection& c);
    void Flush(Connection& c, bool added);
    void Watch(Connection& c);
    void Close(Connection& c);
    void Deliver(const ForwardJob& job, const std::optional<std::vector<uint8_t>>& answer);
    bool AfterBatch() {
        graveyard.clear();  // closed in this round: no event of it is left to deliver
        return false;
    }
    // Either side.
    bool Submit(ForwardJob job);
    void Work();
    void Refuse(FailureReason reason, const sockaddr_storage& from) {
        if (log)
            log->Record(reason,
                        "DNS from " + AddressText(reinterpret_cast<const sockaddr*>(&from)));
    }

    DnsServerOptions options;
    FailureLog* log;
    DnsAnswerer answerer;
    std::mutex mutex;                      // route, jobs, udpQueued, stopping of the workers
    std::shared_ptr<UpstreamRoute> route;  // null: no upstream
    std::condition_variable queued;
    std::deque<ForwardJob> jobs;
    size_t udpQueued = 0;  // UDP queries among jobs; TCP ones are bounded by the connections
    bool stopping = false;
    std::vector<UniqueFd> udp, tcp;
    std::vector<sockaddr_storage> udpAddresses;  // where each UDP socket is bound
    uint16_t port = 0;
    bool started = false;
    std::atomic<bool> stopped{false};
    EventLoop loop;
    std::vector<UdpReader> readers;
    std::vector<Acceptor> acceptors;
    // Loop thread only.
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::vector<std::unique_ptr<Connection>> graveyard;
    uint64_t nextId = 1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    std::thread thread;
    std::vector<std::thread> workers;
};

namespace {
constexpr int kSendLimitMs = 10000;  // an answer the peer takes no byte of for this long ends it
}

void DnsServer::Impl::ReadQueries(size_t index) {
    const int fd = udp[index].Get();
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return;
        if (options.admitUdp && !options.admitUdp(from, udpAddresses[index])) {
            Refuse(FailureReason::kNotFromCapture, from);
            continue;
        }
        // Fake addresses and empty answers at once; only forwarded queries wait for a worker,
        // as they may take seconds.
        const std::span<const uint8_t> query(buffer.data(), static_cast<size_t>(n));
        bool needsForwarding = false;
        auto answer = answerer.AnswerLocally(query, DnsTransport::kUdp, Mode(), &needsForwarding);
        if (answer) {
            ::sendto(fd, answer->data(), answer->size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), fromLength);
        }
        if (!needsForwarding) continue;
        ForwardJob job;
        job.query.assign(query.begin(), query.end());
        job.udpFd = fd;
        job.from = from;
        job.fromLength = fromLength;
        Submit(std::move(job));  // when the queue is full, dropped: the client asks again
    }
}

bool DnsServer::Impl::Submit(ForwardJob job) {
    std::lock_guard lock(mutex);
    const bool viaUdp = job.transport == DnsTransport::kUdp;
    if (viaUdp && udpQueued >= options.maxQueued) return false;
    udpQueued += viaUdp ? 1 : 0;
    jobs.push_back(std::move(job));
    queued.notify_one();
    return true;
}

void DnsServer::Impl::Work() {
    for (;;) {
        ForwardJob job;
        {
            std::unique_lock lock(mutex);
            queued.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            job = std::move(jobs.front());
            jobs.pop_front();
            if (job.transport == DnsTransport::kUdp) --udpQueued;
        }
        auto answer = answerer.Answer(job.query, job.transport, Mode());
        loop.Post(
            [this, job = std::move(job), answer = std::move(answer)] { Deliver(job, answer); });
    }
}

void DnsServer::Impl::Deliver(const ForwardJob& job,
                              const std::optional<std::vector<uint8_t>>& answer) {
    if (job.transport == DnsTransport::kUdp) {
        if (answer) {
            ::sendto(job.udpFd, answer->data(), answer->size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&job.from), job.fromLength);
        }
        return;
    }
    auto found = connections.find(job.connection);
    if (found == connections.end()) return;  // closed meanwhile
    Connection& c = *found->second;
    c.forwarding = false;
    if (answer && AppendDnsTcpFrame(*answer, &c.output)) Flush(c, true);
    if (c.closed) return;
    AnswerQueries(c);
}

void DnsServer::Impl::AcceptConnections(int listener) {
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid()) return;
        if (options.admitTcp && !options.admitTcp(fd.Get(), peer)) {
            Refuse(FailureReason::kNotFromCapture, peer);
            continue;
        }
        if (!MakeRoom()) {
            Refuse(FailureReason::kDnsTcpConnectionsFull, peer);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        Connection& c = *connection;
        c.impl = this;
        c.id = nextId++;
        c.fd = std::move(fd);
        c.events = EPOLLIN;
        c.waitingSince = EventLoop::NowMs();
        if (!loop.Add(c.fd.Get(), c.events, &c)) continue;
        loop.Arm(&c, options.tcpIdleMs);
        connections.emplace(c.id, std::move(connection));
    }
}

// Whether a new TCP connection may be served; when all places are taken, closes the connection
// that has waited longest for a query (one whose query is being forwarded is not waiting).
bool DnsServer::Impl::MakeRoom() {
    const size_t limit = static_cast<size_t>(std::max(1, options.maxTcpConnections));
    if (connections.size() < limit) return true;
    Connection* longest = nullptr;
    for (auto& [id, c] : connections) {
        if (c->forwarding) continue;
        if (!longest || c->waitingSince < longest->waitingSince) longest = c.get();
    }
    if (!longest) return false;
    Close(*longest);
    return true;
}

void DnsServer::Impl::Serve(Connection& c, uint32_t events) {
    if (c.closed) return;
    // Reset, or shut both ways: nothing more can be read or sent (and epoll would report it
    // again and again, even while nothing is watched).
    if (events & (EPOLLHUP | EPOLLERR)) return Close(c);
    if (events & EPOLLOUT) Flush(c, false);
    if (c.closed) return;
    if ((events & EPOLLIN) && !c.forwarding && c.output.empty()) Read(c);
}

void DnsServer::Impl::Read(Connection& c) {
    ssize_t n = ::recv(c.fd.Get(), buffer.data(), 16384, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return Close(c);
    c.frames.Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    loop.Arm(&c, options.tcpIdleMs);
    AnswerQueries(c);
}

// Answers the complete queries read so far, in order, up to one that must be forwarded.
void DnsServer::Impl::AnswerQueries(Connection& c) {
    bool added = false;
    while (!c.forwarding) {
        auto query = c.frames.Next();
        if (!query) break;
        bool needsForwarding = false;
        auto answer = answerer.AnswerLocally(*query, DnsTransport::kTcp, Mode(), &needsForwarding);
        if (answer && AppendDnsTcpFrame(*answer, &c.output)) added = true;
        if (!needsForwarding) continue;
        ForwardJob job;
        job.query = std::move(*query);
        job.transport = DnsTransport::kTcp;
        job.connection = c.id;
        c.forwarding = Submit(std::move(job));
    }
    if (!c.forwarding) c.waitingSince = EventLoop::NowMs();
    if (c.frames.Broken()) c.endAfterOutput = true;
    Flush(c, added);
}

// Sends what the peer takes of the answers; closes the connection when it failed, or when it
// is to end and everything is out.
void DnsServer::Impl::Flush(Connection& c, bool added) {
    bool progress = added;
    while (c.sent < c.output.size()) {
        ssize_t w = ::send(c.fd.Get(), c.output.data() + c.sent, c.output.size() - c.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (w <= 0) return Close(c);
        c.sent += static_cast<size_t>(w);
        progress = true;
    }
    if (c.sent == c.output.size()) {
        c.output.clear();
        c.sent = 0;
        if (c.endAfterOutput && !c.forwarding) return Close(c);
    }
    Watch(c);
    if (c.forwarding) {
        loop.Disarm(&c);
    } else if (progress || !c.Armed()) {
        loop.Arm(&c, c.output.empty() ? options.tcpIdleMs : kSendLimitMs);
    }
}

// Reads while nothing is pending; waits for room to send while answers are.
void DnsServer::Impl::Watch(Connection& c) {
    uint32_t events = 0;
    if (!c.output.empty())
        events = EPOLLOUT;
    else if (!c.forwarding)
        events = EPOLLIN;
    if (events == c.events) return;
    c.events = events;
    loop.Rebind(c.fd.Get(), events, &c);
}

void DnsServer::Impl::Close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    loop.Disarm(&c);
    ::shutdown(c.fd.Get(), SHUT_RDWR);
    c.fd.Reset();  // leaves the loop with its descriptor
    auto found = connections.find(c.id);
    graveyard.push_back(std::move(found->second));
    connections.erase(found);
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
    Impl& impl = *impl_;
    if (!impl.loop.Init(error)) {
        impl.udp.clear();
        impl.tcp.clear();
        return false;
    }
    impl.readers.resize(impl.udp.size());
    for (size_t i = 0; i < impl.udp.size(); ++i) {
        impl.readers[i].impl = &impl;
        impl.readers[i].index = i;
        impl.loop.Add(impl.udp[i].Get(), EPOLLIN, &impl.readers[i]);
    }
    impl.acceptors.resize(impl.tcp.size());
    for (size_t i = 0; i < impl.tcp.size(); ++i) {
        // Accepting runs on the loop: it must never wait for the next connection.
        ::fcntl(impl.tcp[i].Get(), F_SETFL, ::fcntl(impl.tcp[i].Get(), F_GETFL) | O_NONBLOCK);
        impl.acceptors[i].impl = &impl;
        impl.acceptors[i].fd = impl.tcp[i].Get();
        impl.loop.Add(impl.tcp[i].Get(), EPOLLIN, &impl.acceptors[i]);
    }
    impl.port = port;
    impl.started = true;
    impl.thread = std::thread([&impl] { impl.loop.Run([&impl] { return impl.AfterBatch(); }); });
    for (int i = 0; i < std::max(1, impl.options.workers); ++i) {
        impl.workers.emplace_back([&impl] { impl.Work(); });
    }
    return true;
}

void DnsServer::Stop() {
    Impl& impl = *impl_;
    if (!impl.started || impl.stopped.exchange(true)) return;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        impl.queued.notify_all();
    }
    // A forward under way ends within its deadline; meanwhile the loop goes on answering.
    for (auto& w : impl.workers) w.join();
    impl.loop.Quit();
    impl.thread.join();
    for (auto& [id, c] : impl.connections) impl.loop.Disarm(c.get());
    impl.connections.clear();
    impl.graveyard.clear();
    impl.udp.clear();
    impl.tcp.clear();
}

uint16_t DnsServer::Port() const { return impl_->port; }

void DnsServer::SetUpstream(std::shared_ptr<UpstreamRoute> route) {
    std::lock_guard lock(impl_->mutex);
    impl_->route = std::move(route);
}

}  // namespace varnelo::interceptor
