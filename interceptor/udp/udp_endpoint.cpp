#include "interceptor/udp/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "interceptor/capture/bpf/capture_shared.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/socket_util.h"

namespace varnelo::interceptor {
namespace {

// The destination as a key: IPv4-mapped addresses as IPv4, so that both spellings meet.
std::string KeyOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4) +
               std::string(reinterpret_cast<const char*>(&v4.sin_port), 2);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::string port(reinterpret_cast<const char*>(&v6.sin6_port), 2);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            return std::string(reinterpret_cast<const char*>(v6.sin6_addr.s6_addr) + 12, 4) + port;
        }
        return std::string(reinterpret_cast<const char*>(v6.sin6_addr.s6_addr), 16) + port;
    }
    return {};
}

#ifndef SO_RCVMARK
#define SO_RCVMARK 75  // Linux 5.19
#endif

// Sends `payload` to `program` from the source address a packet-info control message gives.
void SendFrom(int fd, const sockaddr_storage& program, socklen_t programLength, int level, int type,
              const void* info, size_t infoSize, std::span<const uint8_t> payload) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec io{const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&program);
    message.msg_namelen = programLength;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(infoSize);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(infoSize);
    std::memcpy(CMSG_DATA(c), info, infoSize);
    ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

UdpEndpoint::UdpEndpoint(TicketLookup lookup, FailureLog* log, FakeAddressPool* pool,
                         UdpRelayOptions options, CapturedSockets* senders)
    : lookup_(std::move(lookup)), log_(log), senders_(senders), relay_(*this, log, pool, options) {}

UdpEndpoint::~UdpEndpoint() { Stop(); }

bool UdpEndpoint::Start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        relay_.Stop();
        fd_.Reset();
        return false;
    };
    // Bound to every address, so that each 127.77.x.y reaches it; whatever arrives for another
    // address (from outside the machine) is dropped on reading.
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.Valid()) return fail("the engine's UDP endpoint cannot be made");
    int one = 1;
    if (::setsockopt(fd_.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        return fail("the engine's UDP endpoint cannot read its addresses");
    }
    int buffer = 4 << 20;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        return fail("the engine's UDP endpoint cannot listen");
    }
    if (!relay_.Start(error)) {
        fd_.Reset();
        return false;
    }
    port_ = ntohs(any.sin_port);  // before the relay's thread reads the socket
    // Read on the relay's thread: each datagram goes to its association without a hand-over.
    if (!relay_.WatchReadable(fd_.Get(), [this] { ReadAll(fd_.Get()); })) {
        port_ = 0;
        return fail("the engine's UDP endpoint cannot be watched");
    }
    // Without IPv6 the IPv4 endpoint still serves; the capture refuses (and counts) what would go
    // to the other.
    std::string reason;
    if (!Start6(&reason)) fd6_.Reset();
    if (senders_) relay_.Every(kSweepMs, [this] { Sweep(); });
    return true;
}

bool UdpEndpoint::Start6(std::string* error) {
    auto fail = [&](const char* what) {
        *error =
            std::string("the engine's IPv6 UDP endpoint ") + what + ": " + std::strerror(errno);
        return false;
    };
    fd6_.Reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd6_.Valid()) return fail("cannot be made");
    int one = 1;
    // The mark carries the ticket. Replies are sent from 100::x.y, an address of no interface.
    // Bound to every IPv6 address (not only ::1), so that no other socket can take the port on
    // 100::x.y and send from there what the kernel would show as a reply.
    if (::setsockopt(fd6_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::setsockopt(fd6_.Get(), SOL_SOCKET, SO_RCVMARK, &one, sizeof one) != 0 ||
        ::setsockopt(fd6_.Get(), IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one) != 0) {
        return fail("cannot read marks or send from its reply addresses");
    }
    int buffer = 4 << 20;
    ::setsockopt(fd6_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    socklen_t length = sizeof any;
    if (::bind(fd6_.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd6_.Get(), reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        return fail("cannot listen");
    }
    port6_ = ntohs(any.sin6_port);
    if (!relay_.WatchReadable(fd6_.Get(), [this] { ReadAll(fd6_.Get()); })) {
        port6_ = 0;
        return fail("cannot be watched");
    }
    return true;
}

void UdpEndpoint::Stop() {
    relay_.Stop();
    fd_.Reset();
    fd6_.Reset();
    port_ = 0;
    port6_ = 0;
}

void UdpEndpoint::ReadAll(int fd) {
    // Several datagrams per call. The watch is edge-triggered: a call that returns fewer than a
    // batch found the socket empty, and a datagram that arrives later is a new edge, so the
    // socket is read to its end without a further call that only answers EAGAIN.
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    sockaddr_storage sources[kBatch];
    for (;;) {
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = {payloads_.data() + i * kPayloadSize, kPayloadSize};
            messages[i] = {};
            msghdr& m = messages[i].msg_hdr;
            m.msg_name = &sources[i];
            m.msg_namelen = sizeof sources[i];
            m.msg_iov = &parts[i];
            m.msg_iovlen = 1;
            m.msg_control = controls_[i].bytes;
            m.msg_controllen = sizeof controls_[i].bytes;
        }
        int got = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN
        }
        for (int i = 0; i < got; ++i) {
            Received(
                messages[i].msg_hdr, sources[i],
                std::span<const uint8_t>(payloads_.data() + i * kPayloadSize, messages[i].msg_len));
        }
        if (static_cast<size_t>(got) < kBatch) return;
    }
}

void UdpEndpoint::Received(msghdr& message, const sockaddr_storage& source,
                           std::span<const uint8_t> payload) {
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return;
    std::optional<uint32_t> ticket;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_MARK &&
            source.ss_family == AF_INET6) {
            uint32_t mark = 0;
            std::memcpy(&mark, CMSG_DATA(c), sizeof mark);
            if (long long t = vn_udp6_ticket_of_mark(mark); t >= 0)
                ticket = static_cast<uint32_t>(t);
        }
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        uint32_t to = ntohl(info.ipi_addr.s_addr);
        if ((to & 0xffff0000u) == VN_UDP_NET && source.ss_family == AF_INET) ticket = to & 0xffffu;
    }
    // Only the machine's own programs reach 127.77.x.y, and only the capture marks what reaches
    // the IPv6 endpoint; anything else is not ours.
    if (!ticket) {
        // The IPv6 endpoint listens on every address: what comes from outside is dropped quietly,
        // as at the IPv4 one.
        const auto& from6 = reinterpret_cast<const sockaddr_in6&>(source);
        if (source.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&from6.sin6_addr) && log_) {
            log_->Record(FailureReason::kNotFromCapture,
                         "UDP without the capture's mark from " +
                             AddressText(reinterpret_cast<const sockaddr*>(&source)));
        }
        return;
    }
    if (senders_ && !Admitted(source, *ticket)) {
        if (log_)
            log_->Record(FailureReason::kNotFromCapture,
                         "UDP from " + AddressText(reinterpret_cast<const sockaddr*>(&source)));
        return;
    }
    sockaddr_storage destination{};
    if (!lookup_(*ticket, &destination)) return;
    std::string key = KeyOf(destination);
    if (auto found = tickets_.find(key); found != tickets_.end()) {
        found->second = *ticket;
    } else {
        if (tickets_.size() >= VN_UDP_TICKETS) tickets_.clear();
        tickets_.emplace(std::move(key), *ticket);
    }
    relay_.Send(source, destination, payload);
}

UdpEndpoint::SenderKey UdpEndpoint::KeyOfSender(const sockaddr_storage& source) {
    SenderKey key;
    if (source.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source);
        key.high = v4.sin_addr.s_addr;
        key.portAndFamily = (uint32_t{v4.sin_port} << 16) | AF_INET;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source);
        std::memcpy(&key.high, v6.sin6_addr.s6_addr, 8);
        std::memcpy(&key.low, v6.sin6_addr.s6_addr + 8, 8);
        key.portAndFamily = (uint32_t{v6.sin6_port} << 16) | AF_INET6;
    }
    return key;
}

sockaddr_storage UdpEndpoint::EndpointAddress(const sockaddr_storage& source,
                                              uint32_t ticket) const {
    sockaddr_storage address{};
    if (source.ss_family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port6_);
        return address;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(VN_UDP_NET | ticket);
    v4.sin_port = htons(port_);
    return address;
}

bool UdpEndpoint::Admitted(const sockaddr_storage& source, uint32_t ticket) {
    const SenderKey key = KeyOfSender(source);
    const int64_t now = EventLoop::NowMs();
    auto known = admitted_.find(key);
    if (known != admitted_.end() && now - known->second.checkedMs < kRecheckMs) {
        known->second.ticket = ticket;
        return true;
    }
    const sockaddr_storage to = EndpointAddress(source, ticket);
    if (known != admitted_.end()) {
        // The same socket as before: still a captured program's.
        auto current = senders_->Current(source, to);
        if (current && current->inode == known->second.inode) {
            known->second.checkedMs = now;
            known->second.ticket = ticket;
            return true;
        }
        admitted_.erase(known);
    }
    auto sender = senders_->Sender(source, to);
    if (!sender) return false;
    if (admitted_.size() >= kMaxSenders) {
        std::erase_if(admitted_, [now](const auto& entry) {
            return now - entry.second.checkedMs >= kRecheckMs;
        });
        if (admitted_.size() >= kMaxSenders) admitted_.clear();  // each is looked at again
    }
    admitted_[key] = {source, sender->inode, now, ticket};
    return true;
}

void UdpEndpoint::Sweep() {
    for (auto it = admitted_.begin(); it != admitted_.end();) {
        const sockaddr_storage& from = it->second.address;
        auto current = senders_->Current(from, EndpointAddress(from, it->second.ticket));
        if (current && current->inode == it->second.inode) {
            ++it;
            continue;
        }
        relay_.CloseAssociation(from);  // its socket is gone, or another one has its port
        it = admitted_.erase(it);
    }
}

std::optional<uint32_t> UdpEndpoint::TicketFor(const sockaddr_storage& destination) {
    auto found = tickets_.find(KeyOf(destination));
    if (found == tickets_.end()) return std::nullopt;
    return found->second;
}

void UdpEndpoint::Deliver(const sockaddr_storage& program, const sockaddr_storage& from,
                          std::span<const uint8_t> payload) {
    // A datagram from an address the program never sent to has no ticket: it cannot be shown
    // to the program as coming from there, so it is dropped.
    auto ticket = TicketFor(from);
    if (!ticket) return;
    if (program.ss_family == AF_INET6) {
        // From 100::x.y, which the kernel shows the program as the ticket's destination.
        if (!fd6_.Valid()) return;
        in6_pktinfo info{};
        __u32 source[4];
        vn_udp6_reply_source(*ticket, source);
        std::memcpy(&info.ipi6_addr, source, sizeof source);
        SendFrom(fd6_.Get(), program, sizeof(sockaddr_in6), IPPROTO_IPV6, IPV6_PKTINFO, &info,
                 sizeof info, payload);
        return;
    }
    if (program.ss_family != AF_INET) return;
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(VN_UDP_NET | *ticket);
    SendFrom(fd_.Get(), program, sizeof(sockaddr_in), IPPROTO_IP, IP_PKTINFO, &info, sizeof info,
             payload);
}

}  // namespace varnelo::interceptor
