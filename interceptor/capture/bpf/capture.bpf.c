// The engine's capture in the kernel. Attached at the cgroup v2 root, these programs see every
// connect on the machine; they act only on the processes in `vn_captured` (by thread-group id),
// which userspace fills by pid, the exec hook fills by executable name and the fork hook extends
// to children.
//
// A captured process's TCP connect is sent to the engine's listener on the loopback address;
// its original destination is kept in the socket's own storage (so it goes with the socket) and,
// once the kernel has chosen the client's port, published in `vn_by_port` for the engine, which
// finds it by the accepted connection's peer port. getpeername shows the original destination.
//
// While names are captured (the DNS setting, with an upstream proxy), a captured process's DNS
// traffic (port 53, UDP and TCP, to any address, local stubs included) is sent to the engine's
// DNS endpoint on loopback instead; replies read from a UDP socket show the address the query
// was sent to. While an upstream proxy is set, the rest of a captured process's UDP to outside
// addresses goes to the engine's UDP endpoint (see VN_UDP_NET), which carries it through the
// proxy, or, while the engine has none, is refused (never sent directly); each refusal is counted.
//
// An IPv6 datagram sent with an address cannot be pointed at the IPv4 endpoint (the kernel refuses
// an IPv4-mapped address there): it goes to the engine's IPv6 UDP endpoint at ::1, and its ticket
// goes in the packet's mark, which the egress hook sets in the sending thread (see
// VN_UDP6_MARK_TAG). Its replies come from 100::x.y and are shown as coming from the destination.
//
// While an upstream proxy is set, the capture is sealed: a captured process cannot make UDP-Lite,
// ping or raw sockets, and no packet of a socket that a captured process made or used leaves the
// machine (whatever the hooks above missed is dropped at egress). The engine's endpoints are the
// captured processes' alone: other processes' connects and sends to them are refused, and a
// captured connect is sent to the engine only while the socket at its address is the engine's
// own (registered in `vn_engine_sockets`), so that after the engine dies whoever binds its ports
// receives nothing.
#include "interceptor/capture/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "interceptor/capture/bpf/capture_maps.h"

#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define SOCK_RAW 3
#define IPPROTO_ICMP 1
#define IPPROTO_UDP 17
#define IPPROTO_ICMPV6 58
#define IPPROTO_UDPLITE 136
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define DNS_PORT 53

char LICENSE[] SEC("license") = "GPL";

// The engine's own process: never captured, whatever the maps say.
const volatile __u32 vn_engine_tgid = 0;

VN_SETTINGS_MAP;

VN_CAPTURED_MAP;

VN_NAMES_MAP;

VN_LOCAL_MAP;

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct vn_origin);
} vn_origins SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, VN_MAX_PENDING);
    __type(key, struct vn_port_key);
    __type(value, struct vn_origin);
} vn_by_port SEC(".maps");

// The DNS server a captured UDP socket last sent a query to (through the engine's endpoint).
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct vn_origin);
} vn_dns_peers SEC(".maps");

// UDP sends and connects of captured processes refused while the proxy carries no UDP.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} vn_udp_refused SEC(".maps");

// The original destinations of captured UDP, by ticket (see VN_UDP_NET). An entry is claimed
// (atomically: BPF_NOEXIST) by the first destination that hashes to it or to one of the next
// three; when all four are taken by others, the first one is given to the new destination.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_UDP_TICKETS);
    __type(key, __u32);
    __type(value, struct vn_origin);
} vn_udp_dests SEC(".maps");

// How many times each ticket was given to another destination. Entries of vn_udp_dests are never
// removed, so this is the only way a ticket's destination changes: the engine keeps what it read
// under a ticket for as long as the ticket's count stays the same. Bumped after the new entry is
// in place, so that a reader who saw the old count reads the new destination afterwards.
__u32 vn_udp_ticket_changes[VN_UDP_TICKETS];

// The ticket of a captured thread's IPv6 datagram sent to the IPv6 UDP endpoint, from the send
// hook to the egress hook (which takes it out); by thread and socket.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct vn_udp6_send);
    __type(value, __u32);
} vn_udp6_sends SEC(".maps");

// A wineserver → the Windows program whose request it is serving now (0: none), kept by
// wine.bpf.c: wineserver makes the TCP connects of the Windows programs of its prefix.
VN_WINE_SERVING_MAP;

// The engine's own endpoint sockets (relay listeners, DNS endpoint, UDP endpoint), registered by
// the engine from user space; the entries go with the sockets.
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, __u32);
} vn_engine_sockets SEC(".maps");

// Sockets that a captured process made or used, and who that was.
VN_CAPTURED_SOCKETS_MAP;

// What was refused or dropped, by enum vn_refusal.
VN_REFUSALS_MAP;

static __always_inline struct vn_config* config(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&vn_settings, &zero);
}

#define CAPTURED_BY_PID 1
#define CAPTURED_AS_ALL 2
#define CAPTURED_FOR_CLIENT 3  // a wineserver serving a captured Windows program

// The captured Windows program a wineserver (`tgid`) is serving now; 0 when none.
static __always_inline __u32 served_client(__u32 tgid) {
    __u32* client = bpf_map_lookup_elem(&vn_wine_serving, &tgid);
    if (!client || *client == 0 || *client == vn_engine_tgid) return 0;
    return bpf_map_lookup_elem(&vn_captured, client) ? *client : 0;
}

// Whether the current process is captured: 0, CAPTURED_BY_PID, CAPTURED_FOR_CLIENT or
// CAPTURED_AS_ALL.
static __always_inline int captured_now(void* ctx, struct vn_config* cfg) {
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == vn_engine_tgid) return 0;
    if (bpf_map_lookup_elem(&vn_captured, &tgid)) return CAPTURED_BY_PID;
    if (served_client(tgid)) return CAPTURED_FOR_CLIENT;
    if (cfg && cfg->capture_all && bpf_get_netns_cookie(ctx) == cfg->netns_cookie)
        return CAPTURED_AS_ALL;
    return 0;
}

// Set exactly while the engine has an upstream proxy: the capture is sealed.
static __always_inline int proxy_set(struct vn_config* cfg) { return cfg && cfg->udp_closed; }

static __always_inline int refuse(__u32 kind) {
    __u64* count = bpf_map_lookup_elem(&vn_refusals, &kind);
    if (count) *count += 1;
    return 0;
}

// Remembers in the socket that the current (captured) process made or used it.
static __always_inline void mark_captured(struct bpf_sock* sk, int how) {
    if (!sk) return;
    struct vn_socket_owner* owner =
        bpf_sk_storage_get(&vn_captured_sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!owner) return;
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    // A socket wineserver makes or connects for a captured Windows program is that program's.
    owner->tgid = how == CAPTURED_FOR_CLIENT ? served_client(tgid) : tgid;
    owner->all = how == CAPTURED_AS_ALL;
}

static __always_inline int is_local(__u32 family, const __u32 addr[4]) {
    struct vn_address key = {};
    key.family = family;
    key.addr[0] = addr[0];
    if (family == AF_INET6) {
        key.addr[1] = addr[1];
        key.addr[2] = addr[2];
        key.addr[3] = addr[3];
    }
    return bpf_map_lookup_elem(&vn_local, &key) != 0;
}

static __always_inline int is_loopback4(__u32 ip) { return (bpf_ntohl(ip) >> 24) == 127; }

static __always_inline int is_loopback6(const __u32 addr[4]) {
    return addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == bpf_htonl(1);
}

// Whether the socket that receives at the engine's loopback address (`via` 4: 127.0.0.1, or
// `ip4` when that is not 0; 6: ::1) and `port` is the engine's own. After the engine is gone,
// another process may have bound its port: nothing may be sent there.
static __always_inline int engine_receives_at(struct bpf_sock_addr* ctx, __u32 via, __u32 ip4,
                                              __u32 port, int tcp) {
    struct bpf_sock_tuple tuple = {};
    struct bpf_sock* sk;
    if (via == 4) {
        tuple.ipv4.daddr = ip4 ? ip4 : bpf_htonl(0x7f000001);
        tuple.ipv4.dport = bpf_htons(port);
        sk = tcp ? bpf_sk_lookup_tcp(ctx, &tuple, sizeof tuple.ipv4, BPF_F_CURRENT_NETNS, 0)
                 : bpf_sk_lookup_udp(ctx, &tuple, sizeof tuple.ipv4, BPF_F_CURRENT_NETNS, 0);
    } else {
        tuple.ipv6.daddr[3] = bpf_htonl(1);
        tuple.ipv6.dport = bpf_htons(port);
        sk = tcp ? bpf_sk_lookup_tcp(ctx, &tuple, sizeof tuple.ipv6, BPF_F_CURRENT_NETNS, 0)
                 : bpf_sk_lookup_udp(ctx, &tuple, sizeof tuple.ipv6, BPF_F_CURRENT_NETNS, 0);
    }
    if (!sk) return 0;
    int own = bpf_sk_storage_get(&vn_engine_sockets, sk, 0, 0) != 0;
    bpf_sk_release(sk);
    return own;
}

// A connect or send of a process that is not captured, in the engine's network namespace, to one
// of the engine's endpoints: its relay and DNS ports on the loopback address they listen on, its
// UDP port on any loopback address or on one of the machine's (it listens on every address). The
// engine serves only what the capture sent it. Cheap for everything else: the port comes first.
static __always_inline int aims_at_engine(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                          __u32 family, const __u32 addr[4]) {
    if (!cfg) return 0;
    __u32 port = bpf_ntohs(ctx->user_port & 0xffff);
    if (port == 0 || (port != cfg->port && port != cfg->dns_endpoint && port != cfg->udp_port &&
                      port != cfg->udp6_port))
        return 0;
    if (bpf_get_netns_cookie(ctx) != cfg->netns_cookie) return 0;
    if ((bpf_get_current_pid_tgid() >> 32) == vn_engine_tgid) return 0;
    __u32 v4[4] = {addr[0], 0, 0, 0};
    if (family == AF_INET6 && addr[0] == 0 && addr[1] == 0 && addr[2] == bpf_htonl(0xffff)) {
        family = AF_INET;  // an IPv4-mapped address reaches the IPv4 endpoints
        v4[0] = addr[3];
    }
    if (port == cfg->udp_port || port == cfg->udp6_port) {
        if (family == AF_INET) return is_loopback4(v4[0]) || is_local(AF_INET, v4);
        return is_loopback6(addr) || is_local(AF_INET6, addr);
    }
    return family == AF_INET ? v4[0] == bpf_htonl(0x7f000001) : is_loopback6(addr);
}

static __always_inline void remember(struct vn_origin* origin, struct bpf_sock_addr* ctx,
                                     __u32 family, const __u32 addr[4], __u32 via) {
    origin->family = family;
    origin->port = ctx->user_port & 0xffff;
    origin->addr[0] = addr[0];
    origin->addr[1] = addr[1];
    origin->addr[2] = addr[2];
    origin->addr[3] = addr[3];
    origin->via = via;
    origin->netns_cookie = bpf_get_netns_cookie(ctx);
}

// Points the connect or datagram at the engine's `port` on the loopback address of the family
// the program wrote.
static __always_inline void point_at_engine(struct bpf_sock_addr* ctx, __u32 family, __u32 via,
                                            __u32 port) {
    ctx->user_port = bpf_htons(port);
    if (via == 4 && family == AF_INET) {
        ctx->user_ip4 = bpf_htonl(0x7f000001);
    } else if (via == 4) {  // an IPv4 destination written as ::ffff:a.b.c.d
        ctx->user_ip6[0] = 0;
        ctx->user_ip6[1] = 0;
        ctx->user_ip6[2] = bpf_htonl(0xffff);
        ctx->user_ip6[3] = bpf_htonl(0x7f000001);
    } else {
        ctx->user_ip6[0] = 0;
        ctx->user_ip6[1] = 0;
        ctx->user_ip6[2] = 0;
        ctx->user_ip6[3] = bpf_htonl(1);
    }
}

// Records the original destination in the socket and points the connect at the engine's `port`.
// Answers 1 to let the (rewritten) connect go on, 0 to refuse it.
static __always_inline int redirect(struct bpf_sock_addr* ctx, __u32 family, const __u32 addr[4],
                                    __u32 via, __u32 port) {
    if (port == 0) return 0;  // no engine listening: refuse, never direct
    if (!engine_receives_at(ctx, via, 0, port, ctx->type == SOCK_STREAM))
        return refuse(VN_REFUSED_ENGINE_GONE);
    struct vn_origin* origin =
        bpf_sk_storage_get(&vn_origins, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!origin) return 0;
    remember(origin, ctx, family, addr, via);
    point_at_engine(ctx, family, via, port);
    return 1;
}

// A captured socket that now connects somewhere it is not redirected: its old record would make
// getpeername lie.
static __always_inline void forget(struct bpf_sock_addr* ctx) {
    if (ctx->sk) bpf_sk_storage_delete(&vn_origins, ctx->sk);
}

static __always_inline int names_captured(struct vn_config* cfg, struct bpf_sock_addr* ctx) {
    return cfg && cfg->dns_port != 0 && ctx->user_port == bpf_htons(DNS_PORT);
}

static __always_inline int refuse_udp(void) {
    __u32 zero = 0;
    __u64* count = bpf_map_lookup_elem(&vn_udp_refused, &zero);
    if (count) *count += 1;
    return 0;
}

static __always_inline int same_destination(const struct vn_origin* o, __u32 family, __u32 port,
                                            const __u32 addr[4]) {
    return o->family == family && o->port == port && o->addr[0] == addr[0] &&
           o->addr[1] == addr[1] && o->addr[2] == addr[2] && o->addr[3] == addr[3];
}

// The ticket of the destination (claimed, or given to it), or -1 when none can be had.
static __always_inline long long claim_ticket(struct bpf_sock_addr* ctx, __u32 family,
                                              const __u32 addr[4], __u32 via) {
    __u32 port = ctx->user_port & 0xffff;
    __u32 ticket = vn_udp_first_ticket(family, port, addr);
    struct vn_origin origin = {};
    remember(&origin, ctx, family, addr, via);
    __u32 chosen = ticket;
    int found = 0;
    for (int i = 0; i < 4 && !found; ++i) {
        __u32 key = (ticket + i) & (VN_UDP_TICKETS - 1);
        if (bpf_map_update_elem(&vn_udp_dests, &key, &origin, BPF_NOEXIST) == 0) {
            chosen = key;  // claimed
            found = 1;
            break;
        }
        struct vn_origin* entry = bpf_map_lookup_elem(&vn_udp_dests, &key);
        if (entry && same_destination(entry, family, port, addr)) {
            chosen = key;
            found = 1;
        }
    }
    if (!found) {
        if (bpf_map_update_elem(&vn_udp_dests, &chosen, &origin, BPF_ANY) != 0) return -1;
        __sync_fetch_and_add(&vn_udp_ticket_changes[chosen & (VN_UDP_TICKETS - 1)], 1);
    }
    return chosen;
}

// An IPv6 datagram sent with an address goes to the engine's IPv6 endpoint at ::1; the egress
// hook gives the packet its ticket. Answers 1, or 0 (refused).
static __always_inline int to_udp6_endpoint(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                            __u32 ticket) {
    if (cfg->udp6_port == 0) return refuse_udp();  // no endpoint, or no egress hook to mark
    if (!engine_receives_at(ctx, 6, 0, cfg->udp6_port, 0)) return refuse(VN_REFUSED_ENGINE_GONE);
    struct vn_udp6_send key = {};
    key.pid_tgid = bpf_get_current_pid_tgid();
    key.socket_cookie = bpf_get_socket_cookie(ctx);
    if (bpf_map_update_elem(&vn_udp6_sends, &key, &ticket, BPF_ANY) != 0) return refuse_udp();
    ctx->user_ip6[0] = 0;
    ctx->user_ip6[1] = 0;
    ctx->user_ip6[2] = 0;
    ctx->user_ip6[3] = bpf_htonl(1);
    ctx->user_port = bpf_htons(cfg->udp6_port);
    return 1;
}

// Sends the datagram (or the connect) to the engine's UDP endpoint, at the address of the
// destination's ticket. Answers 1, or 0 (refused) when no ticket can be had.
static __always_inline int to_udp_endpoint(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                           __u32 family, const __u32 addr[4], __u32 via,
                                           int connecting) {
    long long claimed = claim_ticket(ctx, family, addr, via);
    if (claimed < 0) return refuse_udp();
    __u32 chosen = (__u32)claimed;
    // Unconnected IPv6 sends: the kernel refuses to send them to an IPv4-mapped address (an
    // IPv4-mapped destination never gets here: the kernel sends it as IPv4, seen by sendmsg4).
    if (!connecting && family == AF_INET6) return to_udp6_endpoint(ctx, cfg, chosen);
    if (connecting) {
        // getpeername shows the destination the program chose.
        struct vn_origin* origin =
            bpf_sk_storage_get(&vn_origins, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (!origin) return refuse_udp();
        remember(origin, ctx, family, addr, via);
    }
    __u32 ip = bpf_htonl(VN_UDP_NET | chosen);
    if (!engine_receives_at(ctx, 4, ip, cfg->udp_port, 0)) return refuse(VN_REFUSED_ENGINE_GONE);
    if (family == AF_INET) {
        ctx->user_ip4 = ip;
    } else {  // a dual-stack socket reaches the IPv4 endpoint at the mapped address
        ctx->user_ip6[0] = 0;
        ctx->user_ip6[1] = 0;
        ctx->user_ip6[2] = bpf_htonl(0xffff);
        ctx->user_ip6[3] = ip;
    }
    ctx->user_port = bpf_htons(cfg->udp_port);
    return 1;
}

// A reply of the engine's UDP endpoint (source 127.77.x.y:udp_port): the destination of the
// ticket x.y, or 0 when it is none.
static __always_inline struct vn_origin* ticket_of(struct vn_config* cfg, __u32 ip, __u32 port) {
    if (!cfg || cfg->udp_port == 0 || port != bpf_htons(cfg->udp_port)) return 0;
    __u32 host = bpf_ntohl(ip);
    if ((host & 0xffff0000u) != VN_UDP_NET) return 0;
    __u32 key = host & 0xffffu;
    return bpf_map_lookup_elem(&vn_udp_dests, &key);
}

// A captured UDP connect (`connecting`) or send with an address. Answers 1 to let it go on
// (perhaps rewritten), 0 to refuse it.
static __always_inline int captured_udp(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                        __u32 family, const __u32 addr[4], __u32 via, int local,
                                        int connecting) {
    if (names_captured(cfg, ctx)) {
        // A query to any resolver, local stubs included, goes to the engine's endpoint; the
        // reply is shown as coming from the resolver the program chose.
        struct vn_origin* peer =
            bpf_sk_storage_get(&vn_dns_peers, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (!peer) return refuse_udp();
        remember(peer, ctx, family, addr, via);
        if (connecting) return redirect(ctx, family, addr, via, cfg->dns_port);
        if (!engine_receives_at(ctx, via, 0, cfg->dns_port, 0))
            return refuse(VN_REFUSED_ENGINE_GONE);
        point_at_engine(ctx, family, via, cfg->dns_port);
        return 1;
    }
    if (!local && cfg && cfg->udp_closed) {
        if (cfg->udp_port == 0) return refuse_udp();
        return to_udp_endpoint(ctx, cfg, family, addr, via, connecting);
    }
    if (connecting) forget(ctx);
    return 1;
}

// A captured TCP connect: port 53 to the engine's DNS endpoint while names are captured, the
// machine's own addresses direct, everything else to the relay.
static __always_inline int captured_tcp(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                        __u32 family, const __u32 addr[4], __u32 via, int local) {
    if (names_captured(cfg, ctx)) return redirect(ctx, family, addr, via, cfg->dns_port);
    if (local) {
        forget(ctx);
        return 1;  // the machine's own addresses stay direct
    }
    return redirect(ctx, family, addr, via, cfg ? cfg->port : 0);
}

SEC("cgroup/connect4")
int vn_connect4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    __u32 addr[4] = {ctx->user_ip4, 0, 0, 0};
    int how = captured_now(ctx, cfg);
    if (!how) return aims_at_engine(ctx, cfg, AF_INET, addr) ? refuse(VN_REFUSED_OUTSIDER) : 1;
    mark_captured(ctx->sk, how);
    int local = is_loopback4(addr[0]) || is_local(AF_INET, addr);
    if (ctx->type == SOCK_DGRAM) {
        if (ctx->protocol != IPPROTO_UDP) return 1;  // ping sockets and the like
        return captured_udp(ctx, cfg, AF_INET, addr, 4, local, 1);
    }
    if (ctx->type != SOCK_STREAM) return 1;
    if (ctx->protocol != IPPROTO_TCP) return 0;  // other stream protocols cannot be carried
    return captured_tcp(ctx, cfg, AF_INET, addr, 4, local);
}

// Which of the engine's loopback addresses an IPv6 destination is sent to (4 for IPv4-mapped
// ones), and whether it is a loopback address or one of the machine's own.
static __always_inline __u32 via6(const __u32 addr[4], int* local) {
    if (addr[0] == 0 && addr[1] == 0 && addr[2] == bpf_htonl(0xffff)) {
        __u32 v4[4] = {addr[3], 0, 0, 0};
        *local = is_loopback4(addr[3]) || is_local(AF_INET, v4);
        return 4;
    }
    *local = is_loopback6(addr) || is_local(AF_INET6, addr);
    return 6;
}

SEC("cgroup/connect6")
int vn_connect6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    __u32 addr[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    int how = captured_now(ctx, cfg);
    if (!how) return aims_at_engine(ctx, cfg, AF_INET6, addr) ? refuse(VN_REFUSED_OUTSIDER) : 1;
    mark_captured(ctx->sk, how);
    int local = 0;
    __u32 via = via6(addr, &local);
    if (ctx->type == SOCK_DGRAM) {
        if (ctx->protocol != IPPROTO_UDP) return 1;
        return captured_udp(ctx, cfg, AF_INET6, addr, via, local, 1);
    }
    if (ctx->type != SOCK_STREAM) return 1;
    if (ctx->protocol != IPPROTO_TCP) return 0;
    return captured_tcp(ctx, cfg, AF_INET6, addr, via, local);
}

// A datagram sent with an address (sendto, sendmsg); connected sockets were seen at connect.
SEC("cgroup/sendmsg4")
int vn_sendmsg4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    __u32 addr[4] = {ctx->user_ip4, 0, 0, 0};
    int how = captured_now(ctx, cfg);
    if (!how) return aims_at_engine(ctx, cfg, AF_INET, addr) ? refuse(VN_REFUSED_OUTSIDER) : 1;
    mark_captured(ctx->sk, how);
    int local = is_loopback4(addr[0]) || is_local(AF_INET, addr);
    if (ctx->protocol != IPPROTO_UDP) return 1;
    return captured_udp(ctx, cfg, AF_INET, addr, 4, local, 0);
}

SEC("cgroup/sendmsg6")
int vn_sendmsg6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    __u32 addr[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    int how = captured_now(ctx, cfg);
    if (!how) return aims_at_engine(ctx, cfg, AF_INET6, addr) ? refuse(VN_REFUSED_OUTSIDER) : 1;
    mark_captured(ctx->sk, how);
    int local = 0;
    __u32 via = via6(addr, &local);
    if (ctx->protocol != IPPROTO_UDP) return 1;
    return captured_udp(ctx, cfg, AF_INET6, addr, via, local, 0);
}

// A captured process's new socket: while a proxy is set, kinds that cannot be carried through it
// (raw, ping, UDP-Lite) are refused (EPERM); every other socket is marked as the capture's.
SEC("cgroup/sock_create")
int vn_sock_create(struct bpf_sock* sk) {
    struct vn_config* cfg = config();
    int how = captured_now(sk, cfg);
    if (!how) return 1;
    if (proxy_set(cfg)) {
        int ping = sk->type == SOCK_DGRAM &&
                   (sk->protocol == IPPROTO_ICMP || sk->protocol == IPPROTO_ICMPV6);
        if (sk->type == SOCK_RAW || ping || sk->protocol == IPPROTO_UDPLITE)
            return refuse(VN_REFUSED_SOCKET_KIND);
    }
    mark_captured(sk, how);
    return 1;
}

// Whether the socket's owner is still captured.
static __always_inline int owner_captured(const struct vn_socket_owner* owner,
                                          struct vn_config* cfg) {
    if (owner->all) return cfg->capture_all;
    __u32 tgid = owner->tgid;
    return bpf_map_lookup_elem(&vn_captured, &tgid) != 0;
}

// Whether the packet stays on this machine (a loopback address or one of its own).
static __always_inline int stays_here(struct __sk_buff* skb) {
    __u32 addr[4] = {};
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        if (bpf_skb_load_bytes(skb, 16, &addr[0], 4) != 0) return 0;  // the IPv4 destination
        return is_loopback4(addr[0]) || is_local(AF_INET, addr);
    }
    if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        if (bpf_skb_load_bytes(skb, 24, addr, 16) != 0) return 0;  // the IPv6 destination
        return is_loopback6(addr) || is_local(AF_INET6, addr);
    }
    return 0;
}

#define LOOPBACK_IFINDEX 1  // the loopback device's index, the same in every network namespace
#define IPV6_HEADER_BYTES 40

// A captured thread's IPv6 datagram to the engine's IPv6 UDP endpoint gets its ticket in its mark
// (the send hook left it for this thread and socket); any other datagram to that port loses a mark
// that would pass for one. Other IPv6 loopback packets cost a load (the next header), other UDP
// ones a second (the destination port) and the settings' lookup.
static __always_inline int mark_udp6(struct __sk_buff* skb) {
    __u8 next = 0;
    __u16 port = 0;
    if (bpf_skb_load_bytes(skb, 6, &next, 1) != 0 || next != IPPROTO_UDP) return 1;
    if (bpf_skb_load_bytes(skb, IPV6_HEADER_BYTES + 2, &port, 2) != 0) return 1;
    struct vn_config* cfg = config();
    if (!cfg || cfg->udp6_port == 0 || port != bpf_htons(cfg->udp6_port)) return 1;
    struct vn_udp6_send key = {};
    key.pid_tgid = bpf_get_current_pid_tgid();
    key.socket_cookie = bpf_get_socket_cookie(skb);
    __u32* ticket = bpf_map_lookup_elem(&vn_udp6_sends, &key);
    if (ticket) {
        skb->mark = vn_udp6_mark(*ticket);
        bpf_map_delete_elem(&vn_udp6_sends, &key);
    } else if (vn_udp6_ticket_of_mark(skb->mark) >= 0) {
        skb->mark = 0;
    }
    return 1;
}

// The last line: while a proxy is set (the engine attaches it only then), a packet of a captured
// socket that would leave the machine is dropped (the sender sees EPERM), whatever let it get
// this far. It runs for every packet of the machine: a packet on the loopback device (where the
// routes to the machine's own addresses lead too) is let go, only IPv6 UDP to the engine's IPv6
// endpoint marked on the way (see mark_udp6), and other packets cost one lookup unless their
// socket is the capture's.
SEC("cgroup_skb/egress")
int vn_egress(struct __sk_buff* skb) {
    if (skb->ifindex == LOOPBACK_IFINDEX)
        return skb->protocol == bpf_htons(ETH_P_IPV6) ? mark_udp6(skb) : 1;
    struct bpf_sock* sk = skb->sk;
    if (!sk) return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk) return 1;
    struct vn_socket_owner* owner = bpf_sk_storage_get(&vn_captured_sockets, sk, 0, 0);
    if (!owner || stays_here(skb)) return 1;
    struct vn_config* cfg = config();
    if (!proxy_set(cfg) || !owner_captured(owner, cfg)) return 1;
    return refuse(VN_DROPPED_DIRECT);
}

// A reply of the engine's DNS endpoint is shown as coming from the resolver the query was sent
// to. The socket's own record decides (it was made by a captured process), not the reader.
SEC("cgroup/recvmsg4")
int vn_recvmsg4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    struct vn_origin* sent = ticket_of(cfg, ctx->user_ip4, ctx->user_port);
    if (sent && sent->family == AF_INET) {
        ctx->user_ip4 = sent->addr[0];
        ctx->user_port = sent->port;
        return 1;
    }
    if (!cfg || cfg->dns_port == 0 || !ctx->sk) return 1;
    if (ctx->user_ip4 != bpf_htonl(0x7f000001) || ctx->user_port != bpf_htons(cfg->dns_port))
        return 1;
    struct vn_origin* peer = bpf_sk_storage_get(&vn_dns_peers, ctx->sk, 0, 0);
    if (!peer || peer->family != AF_INET) return 1;
    ctx->user_ip4 = peer->addr[0];
    ctx->user_port = peer->port;
    return 1;
}

// Shows the reply as coming from `sent`: an IPv4 destination as ::ffff:a.b.c.d.
static __always_inline void show_as_from6(struct bpf_sock_addr* ctx, const struct vn_origin* sent) {
    if (sent->family == AF_INET) {
        ctx->user_ip6[0] = 0;
        ctx->user_ip6[1] = 0;
        ctx->user_ip6[2] = bpf_htonl(0xffff);
        ctx->user_ip6[3] = sent->addr[0];
    } else {
        ctx->user_ip6[0] = sent->addr[0];
        ctx->user_ip6[1] = sent->addr[1];
        ctx->user_ip6[2] = sent->addr[2];
        ctx->user_ip6[3] = sent->addr[3];
    }
    ctx->user_port = sent->port;
}

SEC("cgroup/recvmsg6")
int vn_recvmsg6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = config();
    __u32 from[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    if (from[0] == 0 && from[1] == 0 && from[2] == bpf_htonl(0xffff)) {
        // A dual-stack socket's datagram to an IPv4 or IPv4-mapped destination went as IPv4.
        struct vn_origin* sent = ticket_of(cfg, from[3], ctx->user_port);
        if (sent) {
            show_as_from6(ctx, sent);
            return 1;
        }
    }
    long long ticket = vn_udp6_ticket_of_source(from);
    if (ticket >= 0 && cfg && cfg->udp6_port != 0 && ctx->user_port == bpf_htons(cfg->udp6_port)) {
        __u32 key = (__u32)ticket;
        struct vn_origin* sent = bpf_map_lookup_elem(&vn_udp_dests, &key);
        if (sent) {
            show_as_from6(ctx, sent);
            return 1;
        }
    }
    if (!cfg || cfg->dns_port == 0 || !ctx->sk) return 1;
    if (ctx->user_port != bpf_htons(cfg->dns_port)) return 1;
    __u32 a0 = ctx->user_ip6[0], a1 = ctx->user_ip6[1], a2 = ctx->user_ip6[2],
          a3 = ctx->user_ip6[3];
    int loop6 = a0 == 0 && a1 == 0 && a2 == 0 && a3 == bpf_htonl(1);
    int mapped = a0 == 0 && a1 == 0 && a2 == bpf_htonl(0xffff) && a3 == bpf_htonl(0x7f000001);
    if (!loop6 && !mapped) return 1;
    struct vn_origin* peer = bpf_sk_storage_get(&vn_dns_peers, ctx->sk, 0, 0);
    if (!peer || peer->family != AF_INET6) return 1;
    ctx->user_ip6[0] = peer->addr[0];
    ctx->user_ip6[1] = peer->addr[1];
    ctx->user_ip6[2] = peer->addr[2];
    ctx->user_ip6[3] = peer->addr[3];
    ctx->user_port = peer->port;
    return 1;
}

// The client's port is known once the SYN is about to leave: publish the destination under it.
SEC("sockops")
int vn_sockops(struct bpf_sock_ops* skops) {
    if (skops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    struct bpf_sock* sk = skops->sk;
    if (!sk) return 1;
    struct vn_origin* origin = bpf_sk_storage_get(&vn_origins, sk, 0, 0);
    if (!origin) return 1;
    struct vn_port_key key = {};
    key.netns_cookie = origin->netns_cookie;
    key.port = skops->local_port;
    key.via = origin->via;
    bpf_map_update_elem(&vn_by_port, &key, origin, BPF_ANY);
    return 1;
}

SEC("cgroup/getpeername4")
int vn_getpeername4(struct bpf_sock_addr* ctx) {
    struct vn_origin* origin = ctx->sk ? bpf_sk_storage_get(&vn_origins, ctx->sk, 0, 0) : 0;
    if (origin && origin->family == AF_INET) {
        ctx->user_ip4 = origin->addr[0];
        ctx->user_port = origin->port;
    }
    return 1;
}

SEC("cgroup/getpeername6")
int vn_getpeername6(struct bpf_sock_addr* ctx) {
    struct vn_origin* origin = ctx->sk ? bpf_sk_storage_get(&vn_origins, ctx->sk, 0, 0) : 0;
    if (origin && origin->family == AF_INET6) {
        ctx->user_ip6[0] = origin->addr[0];
        ctx->user_ip6[1] = origin->addr[1];
        ctx->user_ip6[2] = origin->addr[2];
        ctx->user_ip6[3] = origin->addr[3];
        ctx->user_port = origin->port;
    }
    return 1;
}

// The path a script was started by, read in the exec hook (too big for its stack).
#define VN_PATH_BYTES 1024
struct vn_path {
    char text[VN_PATH_BYTES];
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct vn_path);
} vn_exec_path SEC(".maps");

// Whether the file name at `name` (kernel memory), letters A-Z folded, is registered.
static __always_inline int name_registered(const void* name, struct vn_name* key) {
    __builtin_memset(key, 0, sizeof *key);
    long length = bpf_probe_read_kernel_str(key->text, sizeof key->text, name);
    if (length <= 0) return 0;
    for (int i = 0; i < VN_NAME_BYTES; ++i) {
        char c = key->text[i];
        if (c == 0) break;
        if (c >= 'A' && c <= 'Z') key->text[i] = c + ('a' - 'A');
    }
    return bpf_map_lookup_elem(&vn_names, key) != 0;
}

// The file name part of the path the program was started by, when an interpreter runs it (a `#!`
// script: the executable is the interpreter, the name the user knows is the script's). 0 for
// a program that is its own executable, or a path too long to read whole.
static __always_inline const char* script_name(struct linux_binprm* bprm) {
    const char* filename = BPF_CORE_READ(bprm, filename);
    const char* interp = BPF_CORE_READ(bprm, interp);
    if (!filename || filename == interp) return 0;
    __u32 zero = 0;
    struct vn_path* path = bpf_map_lookup_elem(&vn_exec_path, &zero);
    if (!path) return 0;
    long length = bpf_probe_read_kernel_str(path->text, sizeof path->text, filename);
    if (length <= 0 || length >= VN_PATH_BYTES) return 0;
    int start = 0;
    for (int i = 0; i < VN_PATH_BYTES; ++i) {
        if (i >= length) break;
        if (path->text[i] == '/') start = i + 1;
    }
    return filename + start;
}

// Inside the exec, before the new program's first instruction: a program whose executable file
// name is registered is captured from its first connect. The name is the file's own (the whole
// name, not the 15-byte command name; a hard link or a memfd says its own name), or, for a
// script, the script's; letters A-Z folded.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(vn_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    struct vn_name key;
    const unsigned char* name = BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name);
    if (!name) return 0;
    if (!name_registered(name, &key)) {
        const char* script = script_name(bprm);
        if (!script || !name_registered(script, &key)) return 0;
    }
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (tgid == vn_engine_tgid) return 0;
    __u32 one = 1;
    bpf_map_update_elem(&vn_captured, &tgid, &one, BPF_ANY);
    return 0;
}

// Children of captured processes are captured from their birth (threads share their process's
// entry).
SEC("tp_btf/sched_process_fork")
int BPF_PROG(vn_fork, struct task_struct* parent, struct task_struct* child) {
    __u32 child_pid = BPF_CORE_READ(child, pid);
    __u32 child_tgid = BPF_CORE_READ(child, tgid);
    if (child_pid != child_tgid) return 0;
    __u32 parent_tgid = BPF_CORE_READ(parent, tgid);
    if (!bpf_map_lookup_elem(&vn_captured, &parent_tgid) || child_tgid == vn_engine_tgid) return 0;
    __u32 one = 1;
    bpf_map_update_elem(&vn_captured, &child_tgid, &one, BPF_ANY);
    return 0;
}

// The last thread of a captured process is gone: its id may be given to another process.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(vn_exit, struct task_struct* task) {
    if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
    __u32 tgid = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&vn_captured, &tgid);
    return 0;
}
