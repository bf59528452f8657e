// The layout of the capture's maps, shared by the kernel programs and the engine. Plain C with
// fixed-size fields and no padding, so both sides read the same bytes.
#ifndef VARNELO_INTERCEPTOR_BPF_CAPTURE_SHARED_H
#define VARNELO_INTERCEPTOR_BPF_CAPTURE_SHARED_H

#include <linux/types.h>

#define VN_MAX_CAPTURED 65536
#define VN_MAX_NAMES 256
#define VN_MAX_LOCAL_ADDRESSES 1024
#define VN_MAX_PENDING 65536
#define VN_MAX_ENDING 65536  // sockets of processes whose connections are ended at once
#define VN_NAME_BYTES 256    // a file name (at most 255 bytes) and its end

struct vn_config {
    __u32 port;          // the engine's listeners (host order); 0: captured TCP is refused
    __u32 capture_all;   // every process of the engine's network namespace
    __u64 netns_cookie;  // the engine's network namespace
    __u32 dns_port;      // the engine's DNS endpoint (host order); 0: names are not captured
    __u32 udp_closed;    // 1: other UDP of captured processes to outside addresses must not go
                         // direct: it goes to udp_port, or is refused when that is 0
    __u32 udp_port;      // the engine's UDP endpoint (host order, on every 127.77.x.y)
    __u32 dns_endpoint;  // the engine's DNS endpoint (host order), even while names are not
                         // captured: only captured processes may use it
    __u32 udp6_port;     // the engine's IPv6 UDP endpoint (host order, on every IPv6 address),
                         // set only while the egress hook marks what is sent to it; 0: captured
                         // IPv6 datagrams sent with an address are refused
    __u32 reserved;
};

// Captured UDP is sent to 127.77.x.y:udp_port, where x.y is the index of its original
// destination in `vn_udp_dests` (so that the engine can read it per datagram and the reply's
// source can be shown as that destination).
#define VN_UDP_TICKETS 65536
#define VN_UDP_NET 0x7f4d0000u  // 127.77.0.0/16 (host order)

// The ticket a destination tries first (it takes the first free one of this and the next three).
// `port` and `addr` in network order as the kernel gives them (IPv4: addr[0], the rest zero).
static inline __u32 vn_udp_first_ticket(__u32 family, __u32 port, const __u32 addr[4]) {
    __u32 hash = (addr[0] * 0x9e3779b1u) ^ (addr[1] * 0x85ebca6bu) ^ (addr[2] * 0xc2b2ae35u) ^
                 (addr[3] * 0x27d4eb2fu) ^ (port * 0x165667b1u) ^ family;
    hash ^= hash >> 16;
    return hash & (VN_UDP_TICKETS - 1);
}

// An IPv6 datagram sent with an address (sendto, sendmsg) cannot be sent to an IPv4-mapped
// address by the kernel's hooks, and IPv6 loopback is a single address: it goes to
// [::1]:udp6_port instead, and its ticket rides in the packet's mark, set by the egress hook (which
// also takes a mark that would pass for one off any other datagram to that port). Replies come from
// 100::x.y:udp6_port (100::/64 only ever discards, RFC 6666), which the kernel shows the program
// as the ticket's destination.
#define VN_UDP6_MARK_TAG 0x76360000u
#define VN_UDP6_MARK_MASK 0xffff0000u
#define VN_UDP6_REPLY_NET 0x01000000u  // the first 32 bits of 100::/64 (host order)

// Host to network order of 32 bits (and back), for both the kernel programs and the engine.
static inline __u32 vn_be32(__u32 x) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(x);
#else
    return x;
#endif
}

static inline __u32 vn_udp6_mark(__u32 ticket) {
    return VN_UDP6_MARK_TAG | (ticket & (VN_UDP_TICKETS - 1));
}

// The ticket a mark carries, or -1 when it is not one of the capture's marks.
static inline long long vn_udp6_ticket_of_mark(__u32 mark) {
    if ((mark & VN_UDP6_MARK_MASK) != VN_UDP6_MARK_TAG) return -1;
    return mark & (VN_UDP_TICKETS - 1);
}

// The reply source of a ticket, 100::x.y (network order, as in struct in6_addr).
static inline void vn_udp6_reply_source(__u32 ticket, __u32 addr[4]) {
    addr[0] = vn_be32(VN_UDP6_REPLY_NET);
    addr[1] = 0;
    addr[2] = 0;
    addr[3] = vn_be32(ticket & (VN_UDP_TICKETS - 1));
}

// The ticket of a reply source (network order), or -1 when it is none.
static inline long long vn_udp6_ticket_of_source(const __u32 addr[4]) {
    if (addr[0] != vn_be32(VN_UDP6_REPLY_NET) || addr[1] != 0 || addr[2] != 0) return -1;
    __u32 host = vn_be32(addr[3]);
    if (host >= VN_UDP_TICKETS) return -1;
    return host;
}

// What the capture refused or dropped, counted per kind in `vn_refusals` (per CPU).
enum vn_refusal {
    VN_REFUSED_OUTSIDER = 0,     // a process that is not captured aimed at the engine's endpoints
    VN_REFUSED_ENGINE_GONE = 1,  // the socket at the engine's address is not the engine's own
    VN_REFUSED_SOCKET_KIND = 2,  // a captured process's UDP-Lite, ping or raw socket
    VN_DROPPED_DIRECT = 3,       // a captured socket's packet that would have left directly
    VN_REFUSED_RESOLVER = 4,     // a captured process's connect to a resolver daemon's socket
    VN_REFUSAL_KINDS = 5
};

// Who a captured socket belongs to (kept in the socket): the captured process that made or used
// it, or, with `all` set, the capture of every process of the engine's network namespace.
struct vn_socket_owner {
    __u32 tgid;
    __u32 all;
};

// A unix socket's path as a program connects to it (sun_path, zero-padded), and how many
// resolver daemons' paths are refused to captured processes.
#define VN_MAX_RESOLVER_SOCKETS 16
struct vn_unix_path {
    char text[108];
};

// An executable's file name, letters A-Z folded to a-z, zero-padded.
struct vn_name {
    char text[VN_NAME_BYTES];
};

// One of the machine's addresses (family AF_INET: addr[0] only; network order).
struct vn_address {
    __u32 family;
    __u32 addr[4];
};

// Where a captured connection was headed, as the program wrote it.
struct vn_origin {
    __u32 family;   // AF_INET or AF_INET6 (an IPv4-mapped address stays AF_INET6)
    __u32 port;     // network order in the low 16 bits
    __u32 addr[4];  // network order; AF_INET uses addr[0]
    __u32 via;      // 4: sent to the engine's IPv4 listener, 6: to the IPv6 one
    __u32 reserved;
    __u64 netns_cookie;  // the network namespace of the connect
};

// A captured thread's IPv6 datagram on its way from the send hook to the egress hook, which runs
// in the same thread before the send returns.
struct vn_udp6_send {
    __u64 pid_tgid;
    __u64 socket_cookie;
};

// The accepted connection's side of the lookup: its peer's port and the listener it came to.
struct vn_port_key {
    __u64 netns_cookie;
    __u32 port;  // host order
    __u32 via;   // 4 or 6
};

#endif
