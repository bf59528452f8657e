// The engine's capture in the kernel. Attached at the cgroup v2 root, these programs see every
// connect on the machine; they act only on the processes in `captured` (by thread-group id),
// which userspace fills by pid, the exec hook fills by executable name and the fork hook extends
// to children.
//
// A captured process's TCP connect is sent to the engine's listener on the loopback address;
// its original destination is kept in the socket's own storage (so it goes with the socket) and,
// once the kernel has chosen the client's port, published in `by_port` for the engine, which
// finds it by the accepted connection's peer port. getpeername shows the original destination.
//
// While names are captured (the DNS setting, with an upstream proxy), a captured process's DNS
// traffic (port 53, UDP and TCP, to any address, local stubs included) is sent to the engine's
// DNS endpoint on loopback instead; replies read from a UDP socket show the address the query
// was sent to. While an upstream proxy is set, the rest of a captured process's UDP to outside
// addresses goes to the engine's UDP endpoint (see VN_UDP_NET), which carries it through the
// proxy, or, while the engine has none, is refused (never sent directly); each refusal is counted.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "interceptor/bpf/capture_shared.h"

#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define DNS_PORT 53

char LICENSE[] SEC("license") = "GPL";

// The engine's own process: never captured, whatever the maps say.
const volatile __u32 engine_tgid = 0;

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct vn_config);
} vn_settings SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_CAPTURED);
    __type(key, __u32);
    __type(value, __u32);
} vn_captured SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_NAMES);
    __type(key, struct vn_name);
    __type(value, __u32);
} vn_names SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_LOCAL_ADDRESSES);
    __type(key, struct vn_address);
    __type(value, __u32);
} vn_local SEC(".maps");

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

// A wineserver → the Windows program whose request it is serving now (0: none), kept by
// wine.bpf.c: wineserver makes the TCP connects of the Windows programs of its prefix.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u32);
} vn_wine_serving SEC(".maps");

static __always_inline struct vn_config* Config(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&vn_settings, &zero);
}

static __always_inline int CapturedNow(void* ctx, struct vn_config* cfg) {
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == engine_tgid) return 0;
    if (bpf_map_lookup_elem(&vn_captured, &tgid)) return 1;
    __u32* client = bpf_map_lookup_elem(&vn_wine_serving, &tgid);
    if (client && *client != 0 && *client != engine_tgid &&
        bpf_map_lookup_elem(&vn_captured, client))
        return 1;
    return cfg && cfg->capture_all && bpf_get_netns_cookie(ctx) == cfg->netns_cookie;
}

static __always_inline int IsLocal(__u32 family, const __u32 addr[4]) {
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

static __always_inline int IsLoopback4(__u32 ip) { return (bpf_ntohl(ip) >> 24) == 127; }

static __always_inline void Remember(struct vn_origin* origin, struct bpf_sock_addr* ctx,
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
static __always_inline void PointAtEngine(struct bpf_sock_addr* ctx, __u32 family, __u32 via,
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
static __always_inline int Redirect(struct bpf_sock_addr* ctx, __u32 family, const __u32 addr[4],
                                    __u32 via, __u32 port) {
    if (port == 0) return 0;  // no engine listening: refuse, never direct
    struct vn_origin* origin =
        bpf_sk_storage_get(&vn_origins, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!origin) return 0;
    Remember(origin, ctx, family, addr, via);
    PointAtEngine(ctx, family, via, port);
    return 1;
}

// A captured socket that now connects somewhere it is not redirected: its old record would make
// getpeername lie.
static __always_inline void Forget(struct bpf_sock_addr* ctx) {
    if (ctx->sk) bpf_sk_storage_delete(&vn_origins, ctx->sk);
}

static __always_inline int NamesCaptured(struct vn_config* cfg, struct bpf_sock_addr* ctx) {
    return cfg && cfg->dns_port != 0 && ctx->user_port == bpf_htons(DNS_PORT);
}

static __always_inline int RefuseUdp(void) {
    __u32 zero = 0;
    __u64* count = bpf_map_lookup_elem(&vn_udp_refused, &zero);
    if (count) *count += 1;
    return 0;
}

static __always_inline int SameDestination(const struct vn_origin* o, __u32 family, __u32 port,
                                           const __u32 addr[4]) {
    return o->family == family && o->port == port && o->addr[0] == addr[0] &&
           o->addr[1] == addr[1] && o->addr[2] == addr[2] && o->addr[3] == addr[3];
}

// Sends the datagram (or the connect) to the engine's UDP endpoint, at the address of the
// destination's ticket. Answers 1, or 0 (refused) when no ticket can be had.
static __always_inline int ToUdpEndpoint(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                         __u32 family, const __u32 addr[4], __u32 via,
                                         int connecting) {
    __u32 port = ctx->user_port & 0xffff;
    __u32 ticket = vn_udp_first_ticket(family, port, addr);
    struct vn_origin origin = {};
    Remember(&origin, ctx, family, addr, via);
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
        if (entry && SameDestination(entry, family, port, addr)) {
            chosen = key;
            found = 1;
        }
    }
    if (!found) {
        if (bpf_map_update_elem(&vn_udp_dests, &chosen, &origin, BPF_ANY) != 0) return RefuseUdp();
        __sync_fetch_and_add(&vn_udp_ticket_changes[chosen & (VN_UDP_TICKETS - 1)], 1);
    }
    if (connecting) {
        // getpeername shows the destination the program chose.
        struct vn_origin* origin =
            bpf_sk_storage_get(&vn_origins, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (!origin) return RefuseUdp();
        Remember(origin, ctx, family, addr, via);
    }
    __u32 ip = bpf_htonl(VN_UDP_NET | chosen);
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
static __always_inline struct vn_origin* TicketOf(struct vn_config* cfg, __u32 ip, __u32 port) {
    if (!cfg || cfg->udp_port == 0 || port != bpf_htons(cfg->udp_port)) return 0;
    __u32 host = bpf_ntohl(ip);
    if ((host & 0xffff0000u) != VN_UDP_NET) return 0;
    __u32 key = host & 0xffffu;
    return bpf_map_lookup_elem(&vn_udp_dests, &key);
}

// A captured UDP connect (`connecting`) or send with an address. Answers 1 to let it go on
// (perhaps rewritten), 0 to refuse it.
static __always_inline int CapturedUdp(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                       __u32 family, const __u32 addr[4], __u32 via, int local,
                                       int connecting) {
    if (NamesCaptured(cfg, ctx)) {
        // A query to any resolver, local stubs included, goes to the engine's endpoint; the
        // reply is shown as coming from the resolver the program chose.
        struct vn_origin* peer =
            bpf_sk_storage_get(&vn_dns_peers, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (!peer) return RefuseUdp();
        Remember(peer, ctx, family, addr, via);
        if (connecting) return Redirect(ctx, family, addr, via, cfg->dns_port);
        PointAtEngine(ctx, family, via, cfg->dns_port);
        return 1;
    }
    if (!local && cfg && cfg->udp_closed) {
        if (cfg->udp_port == 0) return RefuseUdp();
        return ToUdpEndpoint(ctx, cfg, family, addr, via, connecting);
    }
    if (connecting) Forget(ctx);
    return 1;
}

// A captured TCP connect: port 53 to the engine's DNS endpoint while names are captured, the
// machine's own addresses direct, everything else to the relay.
static __always_inline int CapturedTcp(struct bpf_sock_addr* ctx, struct vn_config* cfg,
                                       __u32 family, const __u32 addr[4], __u32 via, int local) {
    if (NamesCaptured(cfg, ctx)) return Redirect(ctx, family, addr, via, cfg->dns_port);
    if (local) {
        Forget(ctx);
        return 1;  // the machine's own addresses stay direct
    }
    return Redirect(ctx, family, addr, via, cfg ? cfg->port : 0);
}

SEC("cgroup/connect4")
int vn_connect4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    if (!CapturedNow(ctx, cfg)) return 1;
    __u32 addr[4] = {ctx->user_ip4, 0, 0, 0};
    int local = IsLoopback4(addr[0]) || IsLocal(AF_INET, addr);
    if (ctx->type == SOCK_DGRAM) {
        if (ctx->protocol != IPPROTO_UDP) return 1;  // ping sockets and the like
        return CapturedUdp(ctx, cfg, AF_INET, addr, 4, local, 1);
    }
    if (ctx->type != SOCK_STREAM) return 1;
    if (ctx->protocol != IPPROTO_TCP) return 0;  // other stream protocols cannot be carried
    return CapturedTcp(ctx, cfg, AF_INET, addr, 4, local);
}

// Which of the engine's loopback addresses an IPv6 destination is sent to (4 for IPv4-mapped
// ones), and whether it is one of the machine's own addresses.
static __always_inline __u32 Via6(const __u32 addr[4], int* local) {
    if (addr[0] == 0 && addr[1] == 0 && addr[2] == bpf_htonl(0xffff)) {
        __u32 v4[4] = {addr[3], 0, 0, 0};
        *local = IsLoopback4(addr[3]) || IsLocal(AF_INET, v4);
        return 4;
    }
    *local = (addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == bpf_htonl(1)) ||
             IsLocal(AF_INET6, addr);
    return 6;
}

SEC("cgroup/connect6")
int vn_connect6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    if (!CapturedNow(ctx, cfg)) return 1;
    __u32 addr[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    int local = 0;
    __u32 via = Via6(addr, &local);
    if (ctx->type == SOCK_DGRAM) {
        if (ctx->protocol != IPPROTO_UDP) return 1;
        return CapturedUdp(ctx, cfg, AF_INET6, addr, via, local, 1);
    }
    if (ctx->type != SOCK_STREAM) return 1;
    if (ctx->protocol != IPPROTO_TCP) return 0;
    return CapturedTcp(ctx, cfg, AF_INET6, addr, via, local);
}

// A datagram sent with an address (sendto, sendmsg); connected sockets were seen at connect.
SEC("cgroup/sendmsg4")
int vn_sendmsg4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    if (!CapturedNow(ctx, cfg) || ctx->protocol != IPPROTO_UDP) return 1;
    __u32 addr[4] = {ctx->user_ip4, 0, 0, 0};
    int local = IsLoopback4(addr[0]) || IsLocal(AF_INET, addr);
    return CapturedUdp(ctx, cfg, AF_INET, addr, 4, local, 0);
}

SEC("cgroup/sendmsg6")
int vn_sendmsg6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    if (!CapturedNow(ctx, cfg) || ctx->protocol != IPPROTO_UDP) return 1;
    __u32 addr[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    int local = 0;
    __u32 via = Via6(addr, &local);
    return CapturedUdp(ctx, cfg, AF_INET6, addr, via, local, 0);
}

// A reply of the engine's DNS endpoint is shown as coming from the resolver the query was sent
// to. The socket's own record decides (it was made by a captured process), not the reader.
SEC("cgroup/recvmsg4")
int vn_recvmsg4(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    struct vn_origin* sent = TicketOf(cfg, ctx->user_ip4, ctx->user_port);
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

SEC("cgroup/recvmsg6")
int vn_recvmsg6(struct bpf_sock_addr* ctx) {
    struct vn_config* cfg = Config();
    if (ctx->user_ip6[0] == 0 && ctx->user_ip6[1] == 0 && ctx->user_ip6[2] == bpf_htonl(0xffff)) {
        struct vn_origin* sent = TicketOf(cfg, ctx->user_ip6[3], ctx->user_port);
        if (sent && sent->family == AF_INET6) {
            ctx->user_ip6[0] = sent->addr[0];
            ctx->user_ip6[1] = sent->addr[1];
            ctx->user_ip6[2] = sent->addr[2];
            ctx->user_ip6[3] = sent->addr[3];
            ctx->user_port = sent->port;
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

// Inside the exec, before the new program's first instruction: a program whose executable file
// name is registered is captured from its first connect. The name is the file's own (the whole
// name, not the 15-byte command name), letters A-Z folded.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(vn_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    struct vn_name key;
    __builtin_memset(&key, 0, sizeof key);
    const unsigned char* name = BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name);
    if (!name) return 0;
    long length = bpf_probe_read_kernel_str(key.text, sizeof key.text, name);
    if (length <= 0) return 0;
    for (int i = 0; i < VN_NAME_BYTES; ++i) {
        char c = key.text[i];
        if (c == 0) break;
        if (c >= 'A' && c <= 'Z') key.text[i] = c + ('a' - 'A');
    }
    if (!bpf_map_lookup_elem(&vn_names, &key)) return 0;
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (tgid == engine_tgid) return 0;
    __u32 one = 1;
    bpf_map_update_elem(&vn_captured, &tgid, &one, BPF_ANY);
    return 0;
}

// Children of captured processes are captured from their birth (threads share their process's
// entry).
SEC("tp_btf/sched_process_fork")
int BPF_PROG(vn_fork, struct task_struct* parent, struct task_struct* child) {
    __u32 childPid = BPF_CORE_READ(child, pid);
    __u32 childTgid = BPF_CORE_READ(child, tgid);
    if (childPid != childTgid) return 0;
    __u32 parentTgid = BPF_CORE_READ(parent, tgid);
    if (!bpf_map_lookup_elem(&vn_captured, &parentTgid) || childTgid == engine_tgid) return 0;
    __u32 one = 1;
    bpf_map_update_elem(&vn_captured, &childTgid, &one, BPF_ANY);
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
