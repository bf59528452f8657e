// Ends, once, the connections that processes made before they were captured, so that they
// reconnect through the capture: their established TCP connections and connected UDP sockets
// whose peer is not on this machine (connections to the engine itself and to the machine's own
// addresses stay). Every other socket they hold is marked as the capture's, so that the capture's
// last line (its egress hook) drops what it would send directly. The engine puts the inodes of
// the processes' sockets in `vn_end_inodes`, runs both iterators once (in its own network
// namespace) and empties the map.
#include "interceptor/capture/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "interceptor/capture/bpf/capture_maps.h"

#define AF_INET 2
#define AF_INET6 10
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_CLOSE_WAIT 8

char LICENSE[] SEC("license") = "GPL";

// Kernel 6.5 on, for iter/tcp and iter/udp programs.
extern int bpf_sock_destroy(struct sock_common* sk) __ksym;

// Socket inodes of the processes to end, and the process holding each.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_ENDING);
    __type(key, __u64);
    __type(value, __u32);
} vn_end_inodes SEC(".maps");

// The machine's addresses: the capture's own map (same definition), shared with it.
VN_LOCAL_MAP;

// The capture's own map of sockets made, used or held by captured processes (same definition),
// shared with it.
VN_CAPTURED_SOCKETS_MAP;

// Sockets ended by the last run.
__u64 vn_ended = 0;

static __always_inline int stays_here(__u16 family, __u32 v4, const __u32 v6[4]) {
    struct vn_address key = {};
    if (family == AF_INET6 && v6[0] == 0 && v6[1] == 0 && v6[2] == bpf_htonl(0xffff)) {
        family = AF_INET;  // an IPv4 peer of a dual-stack socket
        v4 = v6[3];
    }
    key.family = family;
    if (family == AF_INET) {
        if ((bpf_ntohl(v4) >> 24) == 127 || v4 == 0) return 1;
        key.addr[0] = v4;
    } else {
        if (v6[0] == 0 && v6[1] == 0 && v6[2] == 0 && (v6[3] == bpf_htonl(1) || v6[3] == 0))
            return 1;
        key.addr[0] = v6[0];
        key.addr[1] = v6[1];
        key.addr[2] = v6[2];
        key.addr[3] = v6[3];
    }
    return bpf_map_lookup_elem(&vn_local, &key) != 0;
}

// The process being ended that holds the socket (by the socket's inode), or 0.
static __always_inline __u32 holder_of(struct sock* sk) {
    struct socket* socket = BPF_CORE_READ(sk, sk_socket);
    if (!socket) return 0;
    struct socket_alloc* alloc = (struct socket_alloc*)socket;
    __u64 inode = BPF_CORE_READ(alloc, vfs_inode.i_ino);
    __u32* holder = bpf_map_lookup_elem(&vn_end_inodes, &inode);
    return holder ? *holder : 0;
}

// Whether the socket is connected (TCP: on its way to or in an exchange; UDP: "established")
// to a peer off this machine.
static __always_inline int connected_outward(struct sock* sk, int tcp) {
    __u8 state = BPF_CORE_READ(sk, __sk_common.skc_state);
    if (tcp ? state != TCP_ESTABLISHED && state != TCP_SYN_SENT && state != TCP_CLOSE_WAIT
            : state != TCP_ESTABLISHED)
        return 0;
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    __u32 v4 = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    __u32 v6[4] = {};
    if (family == AF_INET6) BPF_CORE_READ_INTO(&v6, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr32);
    return (family == AF_INET || family == AF_INET6) && !stays_here(family, v4, v6);
}

// A socket of a process being ended: marked as the capture's, and ended when connected outward.
// `own` is the iterator's own (trusted) pointer to the same socket, which ending needs.
static __always_inline void settle(struct sock* sk, struct sock_common* own, int tcp) {
    __u32 holder = holder_of(sk);
    if (holder == 0) return;
    struct vn_socket_owner* owner =
        bpf_sk_storage_get(&vn_captured_sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner) {
        owner->tgid = holder;
        owner->all = 0;
    }
    if (connected_outward(sk, tcp) && bpf_sock_destroy(own) == 0)
        __sync_fetch_and_add(&vn_ended, 1);
}

SEC("iter/tcp")
int vn_end_tcp(struct bpf_iter__tcp* ctx) {
    struct sock_common* skc = ctx->sk_common;
    if (!skc) return 0;
    struct tcp_sock* tcp = bpf_skc_to_tcp_sock(skc);  // full sockets only
    if (tcp) settle((struct sock*)tcp, skc, 1);
    return 0;
}

SEC("iter/udp")
int vn_end_udp(struct bpf_iter__udp* ctx) {
    struct udp_sock* udp = ctx->udp_sk;
    if (udp) settle((struct sock*)udp, (struct sock_common*)udp, 0);
    return 0;
}
