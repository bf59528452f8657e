// Name lookups through a daemon: glibc asks nscd, or systemd-resolved's NSS module asks
// systemd-resolved, over a unix socket, and the daemon then queries directly, outside the
// capture. While a proxy is set, a captured process's connects to those sockets are refused, so
// that glibc falls back to its own DNS over port 53, which the capture takes. Kernel 6.7 on
// (cgroup/connect_unix); loaded apart from the capture so that the capture loads without it.
// Shares the capture's settings, its set of captured processes and its counts.
#include "interceptor/capture/bpf/kernel_types.h"

#include <linux/un.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "interceptor/capture/bpf/capture_maps.h"

char LICENSE[] SEC("license") = "GPL";

extern void* bpf_cast_to_kern_ctx(void* obj) __ksym;

// The engine's own process: never refused.
const volatile __u32 vn_engine_tgid = 0;

// The capture's maps (same definitions), shared with it.
VN_SETTINGS_MAP;

VN_CAPTURED_MAP;

VN_REFUSALS_MAP;

// The resolver daemons' socket paths, filled by the engine.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_RESOLVER_SOCKETS);
    __type(key, struct vn_unix_path);
    __type(value, __u32);
} vn_resolver_sockets SEC(".maps");

static __always_inline int captured(struct bpf_sock_addr* ctx, struct vn_config* cfg) {
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    if (tgid == vn_engine_tgid) return 0;
    if (bpf_map_lookup_elem(&vn_captured, &tgid)) return 1;
    return cfg->capture_all && bpf_get_netns_cookie(ctx) == cfg->netns_cookie;
}

// Loaded with the attach type of cgroup/connect_unix (a section name libbpf 1.1 does not know).
SEC("cgroup/connect4")
int vn_connect_unix(struct bpf_sock_addr* ctx) {
    __u32 zero = 0;
    struct vn_config* cfg = bpf_map_lookup_elem(&vn_settings, &zero);
    // udp_closed: set exactly while the engine has an upstream proxy.
    if (!cfg || !cfg->udp_closed || !captured(ctx, cfg)) return 1;
    struct bpf_sock_addr_kern* kern = bpf_cast_to_kern_ctx(ctx);
    struct sockaddr_un* address = (struct sockaddr_un*)BPF_CORE_READ(kern, uaddr);
    struct vn_unix_path path;
    __builtin_memset(&path, 0, sizeof path);
    // An abstract name (a leading zero byte) reads as empty and matches nothing.
    if (bpf_probe_read_kernel_str(path.text, sizeof path.text, address->sun_path) <= 0) return 1;
    if (!bpf_map_lookup_elem(&vn_resolver_sockets, &path)) return 1;
    __u32 kind = VN_REFUSED_RESOLVER;
    __u64* count = bpf_map_lookup_elem(&vn_refusals, &kind);
    if (count) *count += 1;
    return 0;
}
