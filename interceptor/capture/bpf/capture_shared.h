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

// The accepted connection's side of the lookup: its peer's port and the listener it came to.
struct vn_port_key {
    __u64 netns_cookie;
    __u32 port;  // host order
    __u32 via;   // 4 or 6
};

#endif
