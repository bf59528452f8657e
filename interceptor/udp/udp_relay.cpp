/*
 * Carries programs' UDP datagrams through SOCKS5 UDP associations, one per program socket, all
 * handled on a single event-loop thread. Send posts each datagram to the loop, where Handle finds
 * or makes the Association for its source; a new one connects to the proxy, runs the
 * Socks5UdpAssociate handshake over that control connection, then opens a UDP socket connected to
 * the proxy's relay, and datagrams wait in pending until then. Replies read by OnUdp are unwrapped
 * and matched to the destinations the socket sent to, so delivery shows the address the program
 * used. One timer per association drives handshake timeout, idle close and retry after failure;
 * closed associations are parked in finished and deleted in AfterBatch. The upstream route is
 * shared under routeMutex, and the counters are atomics so other threads can read them.
 */
#include "interceptor/udp/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interceptor/common/busy_poll.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"
#include "interceptor/proxy/socks5_udp.h"

namespace varnelo::interceptor {
namespace {

// Largest payload Send accepts; anything longer is counted as dropped without reaching the loop.
constexpr size_t kMaxDatagram = 65535;
// Replies read per system call, and per turn of an association before the others get theirs.
constexpr unsigned kReceiveBatch = 8;
// With a batch of 8, one readiness event reads at most 64 replies from an association before
// returning to the loop.
constexpr int kReceiveRounds = 8;

// The program socket an association belongs to.
std::string SourceKey(const sockaddr_storage& source) {
    std::string key(1, static_cast<char>(source.ss_family));
    if (source.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source);
        key.append(reinterpret_cast<const char*>(&v4.sin_addr), 4);
        key.append(reinterpret_cast<const char*>(&v4.sin_port), 2);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source);
        key.append(reinterpret_cast<const char*>(&v6.sin6_addr), 16);
        key.append(reinterpret_cast<const char*>(&v6.sin6_port), 2);
    }
    return key;
}

// Port is appended high byte first, so port 9000 (0x2328) adds 0x23 then 0x28. Unwrapped looks up
// a reply's source with this same key, so both sides must build it identically.
std::string TargetKey(const Socks5Target& target) {
    std::string key(1, static_cast<char>(target.addressType));
    key += target.address;
    key += static_cast<char>(target.port >> 8);
    key += static_cast<char>(target.port & 0xff);
    return key;
}

// The address a reply is shown to come from when the program never sent to it: in the family of
// the program's socket (IPv4 as mapped IPv6 for an IPv6 socket). false when it cannot be shown.
bool ShownSource(const Socks5Target& source, int family, sockaddr_storage* out) {
    // Zeroing leaves bytes 0 to 9 of an IPv6 address at zero, which the mapped form below relies
    // on.
    std::memset(out, 0, sizeof *out);
    // A name source, or an IPv6 source shown to an IPv4 socket, falls through to false, and
    // Unwrapped then drops the reply.
    if (family == AF_INET && source.addressType == socks5::kAddressIPv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(source.port);
        std::memcpy(&v4->sin_addr, source.address.data(), 4);
        return true;
    }
    if (family == AF_INET6 && (source.addressType == socks5::kAddressIPv4 ||
                               source.addressType == socks5::kAddressIPv6)) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(source.port);
        if (source.addressType == socks5::kAddressIPv6) {
            std::memcpy(&v6->sin6_addr, source.address.data(), 16);
        } else {
            v6->sin6_addr.s6_addr[10] = 0xff;
            v6->sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&v6->sin6_addr.s6_addr[12], source.address.data(), 4);
        }
        return true;
    }
    return false;
}

}  // namespace

// State touched only on the loop thread unless a comment says otherwise; the public UdpRelay
// methods reach it by posting to the loop or through the atomics and routeMutex.
struct UdpRelay::Impl {
    struct Association;

    // A destination a program socket sent to, so that replies show the address it used.
    struct Destination {
        // Replies matched to this destination are delivered as coming from this exact address,
        // fake or IPv4-mapped forms included.
        sockaddr_storage original{};  // as the program sent to it
        // Set when the program sent to a fake address; Unwrapped's port fallback and StatusOf's
        // name lookup use only these.
        bool byName = false;
        uint16_t port = 0;
        // Milliseconds from EventLoop::NowMs; the smallest is evicted in Remember, the largest is
        // shown in StatusOf.
        int64_t lastUse = 0;
    };

    // Being a Timer lets the loop call OnTimeout; the one timer means the handshake deadline, the
    // idle deadline or the retry wait depending on state.
    struct Association : EventLoop::Timer {
        // kConnecting goes to kHandshake once the connect completes, then to kReady; Fail can
        // enter kFailed from the first three, and kClosed is final.
        enum class State { kConnecting, kHandshake, kReady, kFailed, kClosed };

        // Two handler objects let the loop tell the control connection's events from the relay
        // socket's; Make sets both owners.
        struct ControlEvents : EventLoop::Handler {
            Association* owner = nullptr;
            void OnEvents(uint32_t events) override { owner->OnControl(events); }
        };
        struct UdpEvents : EventLoop::Handler {
            Association* owner = nullptr;
            void OnEvents(uint32_t) override { owner->OnUdp(); }
        };

        Impl* impl = nullptr;
        std::string key;
        sockaddr_storage program{};
        std::shared_ptr<UpstreamRoute> route;
        // Kept so a proxy that moves later only affects associations made afterwards.
        SocketAddress proxy;  // where the route's proxy was when the association began
        State state = State::kConnecting;
        UniqueFd control, udp;
        bool controlWantsOutput = false;  // EPOLLOUT registered for the handshake
        bool watchingInput = false;       // EPOLLIN registered
        // Reset once the association is ready or failed.
        std::unique_ptr<Socks5UdpAssociate> machine;
        ControlEvents controlEvents;
        UdpEvents udpEvents;
        // Bounded by options.maxPending; sent in order in Ready, counted as dropped in Release.
        std::deque<std::vector<uint8_t>> pending;  // wrapped, waiting for the association
        // Keyed by TargetKey and bounded by options.maxDestinations.
        std::unordered_map<std::string, Destination> destinations;
        // The bool is true for an IPv6 address; each entry was held once in Remember and is
        // released once in ReleaseHolds.
        std::vector<std::pair<bool, sockaddr_storage>> holds;  // fake addresses held in the pool
        // Touched by traffic in both directions; the idle timeout and MakeRoom's eviction read it.
        int64_t lastActivity = 0;
        int64_t startedMs = 0;
        uint64_t bytesUp = 0, bytesDown = 0;  // payload bytes carried (the status snapshot)

        void OnTimeout() override { impl->OnTimeout(this); }
        void OnControl(uint32_t events) { impl->OnControl(this, events); }
        void OnUdp() { impl->OnUdp(this); }
    };

    // Registered edge-triggered in WatchReadable, so onReadable must read until the socket would
    // block or it will not be woken again.
    struct Reader : EventLoop::Handler {
        std::function<void()> onReadable;
        void OnEvents(uint32_t) override { onReadable(); }
    };
    std::vector<std::unique_ptr<Reader>> readers;  // watched sockets of the relay's user
    // Re-armed after the task returns, so runs are everyMs apart measured from the end of the
    // previous one.
    struct Repeater : EventLoop::Timer {
        EventLoop* loop = nullptr;
        int everyMs = 0;
        std::function<void()> task;
        void OnTimeout() override {
            task();
            loop->Arm(this, everyMs);
        }
    };
    std::vector<std::shared_ptr<Repeater>> repeaters;  // loop thread once started

    Impl(UdpDelivery& delivery, FailureLog* log, FakeAddressPool* pool, UdpRelayOptions options)
        : delivery(delivery),
          log(log),
          pool(pool),
          options(options),
          busyPoll(options.busyPollUs) {}

    // --- loop thread -------------------------------------------------------------------------
    void Drop(size_t count = 1) { dropped.fetch_add(count, std::memory_order_relaxed); }
    // With no log given, failures are only counted as drops where the caller does so.
    void Record(FailureReason reason, const std::string& detail) {
        if (log) log->Record(reason, detail);
    }

    void Handle(const sockaddr_storage& source, const sockaddr_storage& destination,
                std::span<const uint8_t> payload);
    Association* Make(const sockaddr_storage& source, const std::string& key,
                      std::shared_ptr<UpstreamRoute> route, const SocketAddress& proxy);
    bool MakeRoom();
    bool Remember(Association* a, const Socks5Target& target, const sockaddr_storage& original,
                  const std::optional<std::pair<bool, sockaddr_storage>>& fake, int64_t now);
    void Watch(Association* a, uint32_t events);
    void OnControl(Association* a, uint32_t events);
    void ContinueHandshake(Association* a);
    void Ready(Association* a);
    void OnUdp(Association* a);
    void Unwrapped(Association* a, std::span<const uint8_t> datagram);
    void OnTimeout(Association* a);
    void Fail(Association* a, FailureReason reason);
    void Close(Association* a);
    void Release(Association* a);  // its datagrams, sockets and held fake addresses
    void ReleaseHolds(Association* a);
    void SendWrapped(Association* a, std::span<const uint8_t> header,
                     std::span<const uint8_t> payload);
    bool AfterBatch();
    void CloseAll();
    FlowStatus StatusOf(const Association& a) const;

    UdpDelivery& delivery;
    FailureLog* log;
    FakeAddressPool* pool;
    UdpRelayOptions options;

    // Guards route only; SetUpstream writes it from any thread and Handle reads it on the loop.
    mutable std::mutex routeMutex;
    std::shared_ptr<UpstreamRoute> route;  // null: no upstream

    EventLoop loop;
    std::thread thread;
    std::atomic<bool> running{false};
    // Keyed by SourceKey, so one association per program socket.
    std::unordered_map<std::string, std::unique_ptr<Association>> associations;  // loop thread
    // Close runs inside the association's own handlers; deleting it there would free the object
    // whose method is running, so AfterBatch deletes it once the batch is done.
    std::vector<std::unique_ptr<Association>> finished;  // deleted after the batch
    // Mirrors associations.size() for AssociationCount on other threads.
    std::atomic<size_t> count{0};
    std::atomic<uint64_t> dropped{0};
    // Replies are read into these, kReceiveBatch at a time (loop thread).
    static constexpr size_t kReceiveSize = kMaxDatagram + 512;
    // Allocated once: 8 slots, each the largest payload plus 512 bytes of room for the header the
    // proxy puts in front.
    std::vector<uint8_t> buffers = std::vector<uint8_t>(kReceiveBatch * kReceiveSize);
    BusyPoll busyPoll;
    // Handed to busyPoll in AfterBatch and reset there to 0.
    uint64_t forwarded = 0;  // datagrams moved either way in this round of the loop
    FlowTotals ended;        // associations closed so far (loop thread)
};

// Copies the route under the lock so a concurrent SetUpstream cannot change it during the rest of
// the call.
void UdpRelay::Impl::Handle(const sockaddr_storage& source, const sockaddr_storage& destination,
                            std::span<const uint8_t> payload) {
    std::shared_ptr<UpstreamRoute> current;
    {
        std::lock_guard lock(routeMutex);
        current = route;
    }
    if (!current) return Drop();
    if (source.ss_family != AF_INET && source.ss_family != AF_INET6) return Drop();

    // Where the proxy is to send it: IPv4-mapped IPv6 as IPv4, fake addresses as their names.
    sockaddr_storage normal = destination;
    if (destination.ss_family == AF_INET6) {
        UnmapIpv4(&normal);
    } else if (destination.ss_family != AF_INET) {
        return Drop();
    }
    Socks5Target target;
    std::optional<std::pair<bool, sockaddr_storage>> fake;
    if (pool) {
        std::optional<std::string> name;
        bool isFake = false;
        if (normal.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(normal).sin_addr;
            isFake = pool->IsFake(a);
            if (isFake) name = pool->NameOf(a);
        } else {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(normal).sin6_addr;
            isFake = pool->IsFake(a);
            if (isFake) name = pool->NameOf(a);
        }
        if (isFake) {
            // A fake address that stands for no name goes nowhere.
            if (!name) {
                Record(FailureReason::kDestinationUnknown,
                       AddressText(reinterpret_cast<const sockaddr*>(&normal)));
                return Drop();
            }
            // The port is taken from the normalized address, in network order in both families.
            const uint16_t port =
                normal.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<const sockaddr_in&>(normal).sin_port)
                    : ntohs(reinterpret_cast<const sockaddr_in6&>(normal).sin6_port);
            target = Socks5Target::FromName(*name, port);
            // The pair carries the family and address to Remember, which holds it in the pool for
            // the association's life.
            fake = std::make_pair(normal.ss_family == AF_INET6, normal);
        }
    }
    if (!fake) target = Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&normal));
    // An address type of 0 means the destination could not be written as a target.
    if (target.addressType == 0) return Drop();

    const std::string key = SourceKey(source);
    Association* a = nullptr;
    if (auto found = associations.find(key); found != associations.end()) a = found->second.get();
    // Closed here rather than waiting for SetUpstream's posted sweep, so this datagram already
    // goes through the current upstream.
    if (a && a->route != current) {
        Close(a);  // made through an upstream no longer in force
        a = nullptr;
    }
    if (!a) {
        if (!MakeRoom()) {
            Record(FailureReason::kUdpAssociationsFull,
                   std::to_string(associations.size()) + " sockets");
            return Drop();
        }
        // A new association goes to where the proxy is now.
        const std::optional<SocketAddress> proxy = current->Current();
        // No current proxy address means no association can be made; the datagram is dropped and
        // the route's text recorded.
        if (!proxy) {
            Record(FailureReason::kProxyHostNotFound, current->Text());
            return Drop();
        }
        // Make may return an association already in kFailed when the connect could not start; the
        // check below drops the datagram then.
        a = Make(source, key, std::move(current), *proxy);
    }
    // A failed association stays in the map until its retry timer closes it, so datagrams from
    // that socket are dropped during options.retryAfterFailureMs instead of reconnecting for each
    // one.
    if (!a || a->state == Association::State::kFailed) return Drop();

    // The header is written in place; the payload goes out after it without a copy.
    UdpHeader header;
    const size_t headerLength = WriteUdpHeader(target, &header);
    if (headerLength == 0) return Drop();
    const int64_t now = EventLoop::NowMs();
    // Fails only when a fake address cannot be held in the pool.
    if (!Remember(a, target, destination, fake, now)) return Drop();
    a->lastActivity = now;
    const std::span<const uint8_t> headerBytes(header.data(), headerLength);
    // Before the association is ready, header and payload are copied into one buffer, since the
    // payload span does not outlive this call.
    if (a->state == Association::State::kReady) return SendWrapped(a, headerBytes, payload);
    if (a->pending.size() >= options.maxPending) return Drop();
    std::vector<uint8_t> wrapped(headerBytes.begin(), headerBytes.end());
    wrapped.insert(wrapped.end(), payload.begin(), payload.end());
    a->pending.push_back(std::move(wrapped));
}

// Records where the association sent, so replies can be shown from that address; a new key may
// evict the least recently used entry and holds a fake address once.
bool UdpRelay::Impl::Remember(Association* a, const Socks5Target& target,
                              const sockaddr_storage& original,
                              const std::optional<std::pair<bool, sockaddr_storage>>& fake,
                              int64_t now) {
    const std::string key = TargetKey(target);
    auto found = a->destinations.find(key);
    if (found == a->destinations.end()) {
        // A linear scan, O(maxDestinations) per new destination.
        if (a->destinations.size() >= options.maxDestinations) {
            // Forget the least recently used destination (its fake address stays held until the
            // association ends, which keeps the count of holds simple and the mapping safe).
            auto oldest = a->destinations.begin();
            for (auto it = a->destinations.begin(); it != a->destinations.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse) oldest = it;
            }
            a->destinations.erase(oldest);
        }
        if (fake) {
            bool held =
                fake->first
                    ? pool->Hold(reinterpret_cast<const sockaddr_in6&>(fake->second).sin6_addr)
                    : pool->Hold(reinterpret_cast<const sockaddr_in&>(fake->second).sin_addr);
            // Nothing has been inserted yet, so returning here leaves no state to undo.
            if (!held) return false;
            a->holds.push_back(*fake);
        }
        Destination d;
        d.original = original;
        d.byName = target.addressType == socks5::kAddressName;
        d.port = target.port;
        found = a->destinations.emplace(key, d).first;
    }
    found->second.lastUse = now;
    return true;
}

// Whether another association may be made: below the limit, or once the association idle
// longest (at least evictAfterMs) is closed.
bool UdpRelay::Impl::MakeRoom() {
    // The max with 1 lets one association exist even with a limit of 0.
    if (associations.size() < std::max<size_t>(1, options.maxAssociations)) return true;
    Association* idlest = nullptr;
    for (auto& [key, a] : associations) {
        if (!idlest || a->lastActivity < idlest->lastActivity) idlest = a.get();
    }
    // With a limit of 2, both active 100 ms ago and evictAfterMs 30000, 100 < 30000 gives false
    // and the new socket's datagram is dropped.
    if (!idlest || EventLoop::NowMs() - idlest->lastActivity < options.evictAfterMs) return false;
    Close(idlest);
    return true;
}

UdpRelay::Impl::Association* UdpRelay::Impl::Make(const sockaddr_storage& source,
                                                  const std::string& key,
                                                  std::shared_ptr<UpstreamRoute> route,
                                                  const SocketAddress& proxy) {
    // Each field set here is needed by the handlers, so ownership moves into the map only after
    // all are filled.
    auto a = std::make_unique<Association>();
    a->impl = this;
    a->key = key;
    a->program = source;
    a->startedMs = EventLoop::NowMs();
    a->route = std::move(route);
    a->proxy = proxy;
    a->controlEvents.owner = a.get();
    a->udpEvents.owner = a.get();
    a->machine =
        std::make_unique<Socks5UdpAssociate>(a->route->Proxy().user, a->route->Proxy().password);
    Association* raw = a.get();
    // Inserted before connecting so Fail below finds it in the map and leaves it there as kFailed.
    associations.emplace(key, std::move(a));
    count.store(associations.size(), std::memory_order_relaxed);
    // errno is read right after this call, before anything else can change it.
    raw->control = StartConnect(raw->proxy.Get(), raw->proxy.length, options.mark);
    if (!raw->control.Valid()) {
        Fail(raw, errno == EMFILE || errno == ENFILE ? FailureReason::kOutOfDescriptors
                                                     : FailureReason::kProxyUnreachable);
        return raw;
    }
    Watch(raw, EPOLLOUT);
    // If neither connect nor handshake finishes within options.handshakeMs, OnTimeout fails the
    // association with kProxyTimeout.
    loop.Arm(raw, options.handshakeMs);
    return raw;
}

void UdpRelay::Impl::Watch(Association* a, uint32_t events) {
    // Removes then re-adds instead of modifying the registration; EPOLLRDHUP is always included so
    // a peer half-close wakes the loop.
    loop.Remove(a->control.Get());
    loop.Add(a->control.Get(), events | EPOLLRDHUP, &a->controlEvents);
}

void UdpRelay::Impl::OnControl(Association* a, uint32_t events) {
    switch (a->state) {
        case Association::State::kConnecting:
            // Completion of the connect is signalled by writability; the socket's pending error
            // tells success from refusal.
            if (SocketError(a->control.Get()) != 0)
                return Fail(a, FailureReason::kProxyUnreachable);
            a->state = Association::State::kHandshake;
            return ContinueHandshake(a);
        case Association::State::kHandshake:
            return ContinueHandshake(a);
        case Association::State::kReady: {
            // Nothing is expected on the control connection once associated; its end ends the
            // association.
            uint8_t sink[256];
            // Any data is read and discarded; end of stream or an error other than EAGAIN or EINTR
            // closes the association.
            for (;;) {
                ssize_t n = ::recv(a->control.Get(), sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                return Close(a);
            }
            if (events & (EPOLLHUP | EPOLLERR)) Close(a);
            return;
        }
        case Association::State::kFailed:
        case Association::State::kClosed:
            return;
    }
}

// Alternates writing the machine's output and feeding it the bytes it asks for until it leaves
// kInProgress or a socket would block; EPOLLIN or EPOLLOUT then brings control back here.
void UdpRelay::Impl::ContinueHandshake(Association* a) {
    Socks5UdpAssociate& m = *a->machine;
    for (;;) {
        auto output = m.Output();
        while (!output.empty()) {
            ssize_t n =
                ::send(a->control.Get(), output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                m.ConsumeOutput(static_cast<size_t>(n));
                output = m.Output();
                continue;
            }
            // A full send buffer leaves the rest for the next EPOLLOUT, registered just below.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            return Fail(a, FailureReason::kProxyClosed);
        }
        const bool wantsOutput = !m.Output().empty();
        // Re-registers only when the wanted events change, and the first time to add EPOLLIN.
        if (wantsOutput != a->controlWantsOutput || !a->watchingInput) {
            a->controlWantsOutput = wantsOutput;
            a->watchingInput = true;
            Watch(a, wantsOutput ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
        }
        if (m.State() != UdpAssociateState::kInProgress) break;
        size_t wanted = m.BytesWanted();
        uint8_t input[300];
        // Never more than the machine wants, capped at 300 bytes per read.
        ssize_t n = ::recv(a->control.Get(), input, std::min(wanted, sizeof input), MSG_DONTWAIT);
        if (n == 0) return Fail(a, FailureReason::kProxyClosed);
        if (n < 0) {
            // Nothing to read yet; EPOLLIN resumes the handshake.
            if (errno == EAGAIN || errno == EINTR) return;
            return Fail(a, FailureReason::kProxyClosed);
        }
        m.Feed(std::span<const uint8_t>(input, static_cast<size_t>(n)));
    }
    if (m.State() == UdpAssociateState::kFailed) return Fail(a, m.Failure());
    Ready(a);
}

void UdpRelay::Impl::Ready(Association* a) {
    sockaddr_storage relay;
    socklen_t length = 0;
    // Derives the relay endpoint from the proxy's reply together with the proxy address; failing
    // that the reply is treated as bad.
    if (!a->machine->RelayAddress(a->proxy.Get(), &relay, &length)) {
        return Fail(a, FailureReason::kProxyBadReply);
    }
    a->udp = UniqueFd(::socket(relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!a->udp.Valid()) return Fail(a, FailureReason::kOutOfDescriptors);
    // Gets the same mark the control connection was started with.
    if (options.mark != 0 &&
        ::setsockopt(a->udp.Get(), SOL_SOCKET, SO_MARK, &options.mark, sizeof options.mark) != 0) {
        return Fail(a, FailureReason::kProxyUnreachable);
    }
    // Connecting lets sendmsg go without an address and keeps the socket receiving only from the
    // relay.
    if (::connect(a->udp.Get(), reinterpret_cast<const sockaddr*>(&relay), length) != 0) {
        return Fail(a, FailureReason::kProxyUnreachable);
    }
    a->machine.reset();
    a->state = Association::State::kReady;
    // Drops EPOLLOUT if it is still registered, since a writable level-triggered socket would wake
    // the loop continually.
    if (a->controlWantsOutput) Watch(a, EPOLLIN);
    loop.Add(a->udp.Get(), EPOLLIN, &a->udpEvents);
    // Kept datagrams are already whole, so each goes as the header part with an empty payload.
    for (const auto& wrapped : a->pending) SendWrapped(a, wrapped, {});
    a->pending.clear();
    a->lastActivity = EventLoop::NowMs();
    // Replaces the handshake deadline with the idle deadline.
    loop.Arm(a, options.idleMs);
}

// Header and payload go out in one sendmsg from two buffers, avoiding a copy of the payload.
void UdpRelay::Impl::SendWrapped(Association* a, std::span<const uint8_t> header,
                                 std::span<const uint8_t> payload) {
    iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                      {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    // UDP: a full socket buffer drops the datagram, as the network would.
    if (::sendmsg(a->udp.Get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return Drop();
    ++forwarded;
    // A datagram kept while the association was made comes wrapped whole, header included.
    if (!payload.empty()) {
        a->bytesUp += payload.size();
    } else if (auto kept = UnwrapUdpDatagram(header)) {
        a->bytesUp += kept->payload.size();
    }
}

void UdpRelay::Impl::OnUdp(Association* a) {
    // Level-triggered: a call that returns fewer than a batch found the socket empty, and what
    // arrives later wakes the loop again, so no further call has to see EAGAIN.
    mmsghdr messages[kReceiveBatch];
    iovec parts[kReceiveBatch];
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        // All associations share the same buffers, which only works because everything here runs
        // on the loop thread.
        parts[i] = {buffers.data() + i * kReceiveSize, kReceiveSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (int round = 0; round < kReceiveRounds; ++round) {
        // Stops if handling earlier replies left the association no longer ready.
        if (a->state != Association::State::kReady) return;
        int got = ::recvmmsg(a->udp.Get(), messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) return;  // EAGAIN; an ICMP error on the relay socket is not the program's
        for (int i = 0; i < got && a->state == Association::State::kReady; ++i) {
            Unwrapped(a, std::span<const uint8_t>(buffers.data() + i * kReceiveSize,
                                                  messages[i].msg_len));
        }
        // Fewer than a full batch means the socket is empty for now.
        if (static_cast<unsigned>(got) < kReceiveBatch) return;
    }
}

void UdpRelay::Impl::Unwrapped(Association* a, std::span<const uint8_t> datagram) {
    // A datagram that is not a well-formed SOCKS5 UDP datagram is counted as dropped.
    auto view = UnwrapUdpDatagram(datagram);
    if (!view) return Drop();
    a->lastActivity = EventLoop::NowMs();
    const Destination* match = nullptr;
    if (auto found = a->destinations.find(TargetKey(view->source));
        found != a->destinations.end()) {
        match = &found->second;
    } else if (view->source.addressType != socks5::kAddressName) {
        // The proxy names the address a name resolved to: the reply belongs to the most
        // recently used name destination with that port.
        for (const auto& [key, d] : a->destinations) {
            if (d.byName && d.port == view->source.port && (!match || d.lastUse > match->lastUse))
                match = &d;
        }
    }
    sockaddr_storage from;
    if (match) {
        from = match->original;
    } else if (!ShownSource(view->source, a->program.ss_family, &from)) {
        return Drop();
    }
    // bytesDown counts payload only, like bytesUp.
    delivery.Deliver(a->program, from, view->payload);
    ++forwarded;
    a->bytesDown += view->payload.size();
}

void UdpRelay::Impl::OnTimeout(Association* a) {
    switch (a->state) {
        case Association::State::kConnecting:
        case Association::State::kHandshake:
            return Fail(a, FailureReason::kProxyTimeout);
        case Association::State::kReady: {
            // With idleMs 30000 and the last activity 20000 ms ago, the timer is re-armed for
            // 10000 ms.
            const int64_t idle = EventLoop::NowMs() - a->lastActivity;
            if (idle >= options.idleMs) return Close(a);
            loop.Arm(a, static_cast<int>(options.idleMs - idle));
            return;
        }
        case Association::State::kFailed:
            // Closing removes the map entry, so the socket's next datagram makes a fresh
            // association.
            return Close(a);  // a new attempt may be made
        case Association::State::kClosed:
            return;
    }
}

// Keeps the association in the map as kFailed so Handle drops that socket's datagrams until the
// retry timer closes it.
void UdpRelay::Impl::Fail(Association* a, FailureReason reason) {
    Record(reason, a->route->Text());
    Release(a);
    a->machine.reset();
    a->destinations.clear();
    a->state = Association::State::kFailed;
    loop.Arm(a, options.retryAfterFailureMs);
}

// What an association holds, given back: its waiting datagrams (dropped), its sockets, the fake
// addresses it holds.
void UdpRelay::Impl::Release(Association* a) {
    // Kept datagrams that never went out are counted as dropped.
    Drop(a->pending.size());
    a->pending.clear();
    if (a->control.Valid()) loop.Remove(a->control.Get());
    if (a->udp.Valid()) loop.Remove(a->udp.Get());
    a->control.Reset();
    a->udp.Reset();
    ReleaseHolds(a);
}

// Holds are only added when a fake address was found, which needs a pool, so pool is set whenever
// this loop runs.
void UdpRelay::Impl::ReleaseHolds(Association* a) {
    for (const auto& [v6, address] : a->holds) {
        if (v6) {
            pool->Release(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
        } else {
            pool->Release(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        }
    }
    a->holds.clear();
}

// Returns at once when already closed, so totals are added once per association.
void UdpRelay::Impl::Close(Association* a) {
    if (a->state == Association::State::kClosed) return;
    Release(a);
    loop.Disarm(a);
    a->state = Association::State::kClosed;
    ++ended.flows;
    ended.bytesUp += a->bytesUp;
    ended.bytesDown += a->bytesDown;
    auto found = associations.find(a->key);
    // Erases only when the map's entry for the key is this very object.
    if (found != associations.end() && found->second.get() == a) {
        finished.push_back(std::move(found->second));
        associations.erase(found);
    }
    count.store(associations.size(), std::memory_order_relaxed);
}

// Deletes associations closed during the batch, now that none of their handlers is running; the
// return value goes to loop.Run.
bool UdpRelay::Impl::AfterBatch() {
    finished.clear();
    return busyPoll.AfterRound(std::exchange(forwarded, 0), MonotonicMicroseconds());
}

// Pointers are collected first because Close erases from the map; Stop calls this after the loop
// thread has ended.
void UdpRelay::Impl::CloseAll() {
    std::vector<Association*> all;
    for (auto& [key, a] : associations) all.push_back(a.get());
    for (Association* a : all) Close(a);
    finished.clear();
}

FlowStatus UdpRelay::Impl::StatusOf(const Association& a) const {
    FlowStatus status;
    status.udp = true;
    status.program = a.program;
    status.bytesUp = a.bytesUp;
    status.bytesDown = a.bytesDown;
    status.startedMs = a.startedMs;
    switch (a.state) {
        case Association::State::kConnecting:
        case Association::State::kHandshake:
            status.state = "handshake";
            break;
        case Association::State::kReady:
            status.state = "ready";
            break;
        case Association::State::kFailed:
            status.state = "failed";
            break;
        case Association::State::kClosed:
            status.state = "closed";
            break;
    }
    // The destination used last, by its name when the program sent to a fake address.
    const Destination* latest = nullptr;
    for (const auto& [key, d] : a.destinations) {
        if (!latest || d.lastUse > latest->lastUse) latest = &d;
    }
    if (!latest) return status;
    std::optional<std::string> name;
    // An IPv6 socket that sent to an IPv4 fake address kept the mapped form, so the last four
    // bytes are looked up as IPv4.
    if (latest->byName && pool) {
        if (latest->original.ss_family == AF_INET) {
            name = pool->NameOf(reinterpret_cast<const sockaddr_in&>(latest->original).sin_addr);
        } else {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(latest->original).sin6_addr;
            in_addr v4;  // an IPv6 socket's IPv4 fake address
            std::memcpy(&v4, &v6.s6_addr[12], 4);
            name = IN6_IS_ADDR_V4MAPPED(&v6) ? pool->NameOf(v4) : pool->NameOf(v6);
        }
    }
    // Three destinations, the latest sent by name, give for example "example.com:443 (+2)".
    status.destination = name ? *name + ":" + std::to_string(latest->port)
                              : AddressText(reinterpret_cast<const sockaddr*>(&latest->original));
    if (a.destinations.size() > 1) {
        status.destination += " (+" + std::to_string(a.destinations.size() - 1) + ")";
    }
    return status;
}

UdpRelay::UdpRelay(UdpDelivery& delivery, FailureLog* log, FakeAddressPool* pool,
                   UdpRelayOptions options)
    : impl_(std::make_unique<Impl>(delivery, log, pool, options)) {}

// Stopping first ends the loop thread before Impl is destroyed.
UdpRelay::~UdpRelay() { Stop(); }

// Calling again while running succeeds without a second thread; the loop is initialized before the
// thread starts.
bool UdpRelay::Start(std::string* error) {
    if (impl_->running.load()) return true;
    if (!impl_->loop.Init(error)) return false;
    impl_->running.store(true);
    impl_->thread = std::thread([impl = impl_.get()] {
        // The name is 11 characters, within the 15 the call accepts.
        pthread_setname_np(pthread_self(), "varnelo-udp");  // for top -H, perf and benchmarks
        impl->loop.Run([impl] { return impl->AfterBatch(); });
    });
    return true;
}

void UdpRelay::Stop() {
    // The exchange lets only one caller go on to quit, join and close everything, on the calling
    // thread.
    if (!impl_->running.exchange(false)) return;
    impl_->loop.Quit();
    impl_->thread.join();
    impl_->CloseAll();
}

// A null route makes Handle drop every datagram; the posted sweep closes associations made through
// any other route.
void UdpRelay::SetUpstream(std::shared_ptr<UpstreamRoute> route) {
    std::lock_guard lock(impl_->routeMutex);
    impl_->route = std::move(route);
    if (!impl_->running.load()) return;
    impl_->loop.Post([impl = impl_.get()] {
        std::shared_ptr<UpstreamRoute> current;
        {
            std::lock_guard lock(impl->routeMutex);
            current = impl->route;
        }
        std::vector<Impl::Association*> old;
        for (auto& [key, a] : impl->associations) {
            if (a->route != current) old.push_back(a.get());
        }
        for (auto* a : old) impl->Close(a);
    });
}

void UdpRelay::Send(const sockaddr_storage& source, const sockaddr_storage& destination,
                    std::span<const uint8_t> payload) {
    if (!impl_->running.load() || payload.size() > kMaxDatagram) return impl_->Drop();
    // Called from a handler on the loop thread, such as a WatchReadable callback, the datagram is
    // handled at once without copying its payload.
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
        return impl_->Handle(source, destination, payload);
    }
    // Other threads copy the payload, since the caller's span is only valid during the call.
    impl_->loop.Post([impl = impl_.get(), source, destination,
                      data = std::vector<uint8_t>(payload.begin(), payload.end())]() mutable {
        impl->Handle(source, destination, std::move(data));
    });
}

bool UdpRelay::WatchReadable(int fd, std::function<void()> onReadable) {
    if (!impl_->running.load()) return false;
    auto reader = std::make_unique<Impl::Reader>();
    reader->onReadable = std::move(onReadable);
    // Edge-triggered: the callback must drain fd, or it will not be called again.
    if (!impl_->loop.Add(fd, EPOLLIN | EPOLLET, reader.get())) return false;
    impl_->readers.push_back(
        std::move(reader));  // kept for the handler; the loop holds its address
    return true;
}

void UdpRelay::Every(int everyMs, std::function<void()> task) {
    auto repeater = std::make_shared<Impl::Repeater>();
    repeater->loop = &impl_->loop;
    repeater->everyMs = everyMs;
    repeater->task = std::move(task);
    // The first run comes everyMs after the loop takes the posted task, then repeats through the
    // Repeater's re-arming.
    impl_->loop.Post([impl = impl_.get(), repeater] {
        impl->repeaters.push_back(repeater);
        impl->loop.Arm(repeater.get(), repeater->everyMs);
    });
}

// Reads the map directly, so it belongs on the loop thread, for example inside a delivery
// callback.
void UdpRelay::CloseAssociation(const sockaddr_storage& source) {
    auto found = impl_->associations.find(SourceKey(source));
    if (found != impl_->associations.end()) impl_->Close(found->second.get());
}

// While stopped an empty report is returned; otherwise the report is built on the loop thread and
// Ask waits for it up to waitMs.
std::optional<FlowReport> UdpRelay::Report(int waitMs) const {
    if (!impl_->running.load()) return FlowReport{};
    return impl_->loop.Ask<FlowReport>(
        [impl = impl_.get()] {
            FlowReport report;
            report.ended = impl->ended;
            for (const auto& [key, a] : impl->associations)
                report.live.push_back(impl->StatusOf(*a));
            return report;
        },
        waitMs);
}

// Relaxed loads: these counts may trail the loop thread slightly.
size_t UdpRelay::AssociationCount() const { return impl_->count.load(std::memory_order_relaxed); }
uint64_t UdpRelay::DroppedCount() const { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace varnelo::interceptor
