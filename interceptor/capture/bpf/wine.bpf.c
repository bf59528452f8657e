// Windows programs under Wine, beside the capture programs of capture.bpf.c, whose maps these
// programs share (the engine hands them over before load): `vn_captured`, `vn_names` and
// `vn_wine_serving`.
//
// Naming. No exec of a file named "game.exe" ever happens: Wine runs every Windows program in a
// process whose exec was one of its loaders, and names the process's main thread after the
// program (its command name, 15 bytes kept) a few milliseconds later, before the program's own
// code runs. When that name fits a registered name, the process is captured at once and reported
// to the engine, which confirms or releases it from the process's argv[0] and mapped image (so
// that longer names, and names that merely share 15 bytes, are told apart).
//
// Wine's own processes (wineserver, and every Windows program that a Windows program starts,
// helpers such as services.exe and explorer.exe included) do not inherit a capture: they are
// captured only by their own name.
//
// wineserver. The TCP socket() and connect() of a Windows program are made by its prefix's
// wineserver (one single-threaded process per prefix), right after it has read that program's
// request from the program's request pipe. Each pipe a captured Windows program writes to is
// recorded with its process; each pipe wineserver reads from says whom it is serving now
// (`vn_wine_serving`), which capture.bpf.c's connect hooks consult: a connect wineserver makes
// for a captured program is captured, one for any other program is not. Seen at the entry of
// the read and write system calls (fentry on the pipe functions would see fewer calls, but not
// every kernel allows it).
#include "interceptor/capture/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "interceptor/capture/bpf/capture_maps.h"
#include "interceptor/capture/bpf/wine_shared.h"

char LICENSE[] SEC("license") = "GPL";

const volatile __u32 vn_engine_tgid = 0;

// Shared with capture.bpf.c (same definitions; the engine reuses that object's maps).
VN_CAPTURED_MAP;

VN_NAMES_MAP;

VN_WINE_SERVING_MAP;

// This object's own.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_WINE_PROCESSES);
    __type(key, __u32);
    __type(value, __u32);
} vn_wine_procs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VN_MAX_NAMES);
    __type(key, struct vn_comm);
    __type(value, __u32);
} vn_wine_names SEC(".maps");

// A pipe's inode number (unique among a machine's pipes) → the captured Windows program writing
// its requests to it.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, VN_MAX_PIPES);
    __type(key, __u64);
    __type(value, __u32);
} vn_wine_pipes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 * 1024);
} vn_wine_events SEC(".maps");

static __always_inline int name_is(const char name[32], const char* want, int n) {
    for (int i = 0; i < n; ++i) {
        if (name[i] != want[i]) return 0;
    }
    return name[n] == 0;
}

// Wine's loaders (wine, wine64, wine-preloader, wine64-preloader, and Debian's ".static" files
// behind them) and wineserver (wineserver, wineserver64): VN_WINE_LOADER, VN_WINE_SERVER, or 0.
static __always_inline __u32 wine_kind(const char name[32]) {
    if (name[0] != 'w' || name[1] != 'i' || name[2] != 'n' || name[3] != 'e') return 0;
    if (name_is(name, "wine", 4) || name_is(name, "wine64", 6) ||
        name_is(name, "wine-preloader", 14) || name_is(name, "wine64-preloader", 16) ||
        name_is(name, "wine.static", 11) || name_is(name, "wine64.static", 13) ||
        name_is(name, "wine-preloader.static", 21) ||
        name_is(name, "wine64-preloader.static", 23)) {
        return VN_WINE_LOADER;
    }
    if (name_is(name, "wineserver", 10) || name_is(name, "wineserver64", 12)) return VN_WINE_SERVER;
    return 0;
}

// Whether the executable's own (folded) name is registered.
static __always_inline int own_name_registered(const unsigned char* file) {
    struct vn_name key;
    __builtin_memset(&key, 0, sizeof key);
    if (bpf_probe_read_kernel_str(key.text, sizeof key.text, file) <= 0) return 0;
    for (int i = 0; i < VN_NAME_BYTES; ++i) {
        char c = key.text[i];
        if (c == 0) break;
        if (c >= 'A' && c <= 'Z') key.text[i] = c + ('a' - 'A');
    }
    return bpf_map_lookup_elem(&vn_names, &key) != 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(vn_wine_fork, struct task_struct* parent, struct task_struct* child) {
    __u32 child_pid = BPF_CORE_READ(child, pid);
    __u32 child_tgid = BPF_CORE_READ(child, tgid);
    if (child_pid != child_tgid) return 0;
    __u32 parent_tgid = BPF_CORE_READ(parent, tgid);
    __u32* parent_kind = bpf_map_lookup_elem(&vn_wine_procs, &parent_tgid);
    if (!parent_kind) return 0;
    __u32 forked = (*parent_kind & VN_WINE_KIND) | VN_WINE_FORKED;
    bpf_map_update_elem(&vn_wine_procs, &child_tgid, &forked, BPF_ANY);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(vn_wine_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    __u32 tgid = BPF_CORE_READ(task, tgid);
    const unsigned char* file = BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name);
    char name[32] = {};
    if (!file || bpf_probe_read_kernel_str(name, sizeof name, file) <= 0) return 0;
    __u32 kind = wine_kind(name);
    __u32* known = bpf_map_lookup_elem(&vn_wine_procs, &tgid);
    if (!kind) {
        // A native program started by a Windows program: an ordinary process from now on.
        if (known) bpf_map_delete_elem(&vn_wine_procs, &tgid);
        return 0;
    }
    // wineserver never inherits a capture; a Windows program does not inherit one from the
    // Windows program that started it (it does from a native launcher, as any child does).
    int forked = known && (*known & VN_WINE_FORKED);
    if ((kind == VN_WINE_SERVER || forked) && !own_name_registered(file)) {
        bpf_map_delete_elem(&vn_captured, &tgid);
    }
    // A loader executing the next loader (Wine's own chain of execs) stays a loader.
    bpf_map_update_elem(&vn_wine_procs, &tgid, &kind, BPF_ANY);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(vn_wine_exit, struct task_struct* task) {
    if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
    __u32 tgid = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&vn_wine_procs, &tgid);
    bpf_map_delete_elem(&vn_wine_serving, &tgid);
    return 0;
}

// Wine names the main thread after the Windows program. Other threads' names are Windows thread
// names and say nothing about the program.
SEC("tp_btf/task_rename")
int BPF_PROG(vn_wine_rename, struct task_struct* task, const char* comm) {
    __u32 pid = BPF_CORE_READ(task, pid);
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (pid != tgid || tgid == vn_engine_tgid) return 0;
    __u32* kind = bpf_map_lookup_elem(&vn_wine_procs, &tgid);
    if (!kind || (*kind & VN_WINE_KIND) != VN_WINE_LOADER) return 0;
    if (bpf_map_lookup_elem(&vn_captured, &tgid)) return 0;  // captured already, for another reason
    struct vn_comm key;
    __builtin_memset(&key, 0, sizeof key);
    if (bpf_probe_read_kernel_str(key.text, sizeof key.text, comm) <= 0) return 0;
    for (int i = 0; i < VN_COMM_BYTES; ++i) {
        char c = key.text[i];
        if (c == 0) break;
        if (c >= 'A' && c <= 'Z') key.text[i] = c + ('a' - 'A');
    }
    if (!bpf_map_lookup_elem(&vn_wine_names, &key)) return 0;
    __u32 one = 1;
    bpf_map_update_elem(&vn_captured, &tgid, &one, BPF_ANY);
    struct vn_wine_event* event = bpf_ringbuf_reserve(&vn_wine_events, sizeof *event, 0);
    if (event) {
        event->tgid = tgid;
        event->reserved = 0;
        bpf_ringbuf_submit(event, 0);
    }
    return 0;
}

// The system calls wineserver reads its requests with and Windows programs write them with, and
// where their first argument (the descriptor) is.
#if defined(__TARGET_ARCH_x86)
#define NR_READ 0
#define NR_WRITE 1
#define NR_READV 19
#define NR_WRITEV 20
#define FIRST_SYSCALL_ARG(regs) BPF_CORE_READ(regs, di)
#elif defined(__TARGET_ARCH_arm64)
#define NR_READ 63
#define NR_WRITE 64
#define NR_READV 65
#define NR_WRITEV 66
#define FIRST_SYSCALL_ARG(regs) BPF_CORE_READ(regs, regs[0])
#endif
#define PIPEFS_MAGIC 0x50495045

// The inode number of the pipe open as `fd` in the current process; 0 when it is no pipe.
static __always_inline __u64 pipe_of(long fd) {
    if (fd < 0) return 0;
    struct task_struct* task = bpf_get_current_task_btf();
    struct fdtable* table = BPF_CORE_READ(task, files, fdt);
    if (!table || fd >= BPF_CORE_READ(table, max_fds)) return 0;
    struct file** files = BPF_CORE_READ(table, fd);
    struct file* file = 0;
    if (bpf_probe_read_kernel(&file, sizeof file, &files[fd]) != 0 || !file) return 0;
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    if (!inode || BPF_CORE_READ(inode, i_sb, s_magic) != PIPEFS_MAGIC) return 0;
    return BPF_CORE_READ(inode, i_ino);
}

// At the entry of every system call, acting only on reads and writes: a captured Windows program
// writing (its requests) to a pipe records the pipe as its own; a wineserver reading a pipe
// serves, until its next read, the program that wrote to it (none when the pipe is no captured
// program's). wineserver reads each request with read() right before it acts on it.
SEC("tp_btf/sys_enter")
int BPF_PROG(vn_wine_syscall, struct pt_regs* regs, long id) {
    int reading = id == NR_READ || id == NR_READV;
    if (!reading && id != NR_WRITE && id != NR_WRITEV) return 0;
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    __u32* kind = bpf_map_lookup_elem(&vn_wine_procs, &tgid);
    if (!kind) return 0;
    long fd = FIRST_SYSCALL_ARG(regs);
    if (reading) {
        if ((*kind & VN_WINE_KIND) != VN_WINE_SERVER) return 0;
        __u64 pipe = pipe_of(fd);
        if (!pipe) return 0;
        __u32* client = bpf_map_lookup_elem(&vn_wine_pipes, &pipe);
        __u32 serving = client ? *client : 0;
        bpf_map_update_elem(&vn_wine_serving, &tgid, &serving, BPF_ANY);
        return 0;
    }
    if ((*kind & VN_WINE_KIND) != VN_WINE_LOADER || !bpf_map_lookup_elem(&vn_captured, &tgid))
        return 0;
    __u64 pipe = pipe_of(fd);
    if (pipe) bpf_map_update_elem(&vn_wine_pipes, &pipe, &tgid, BPF_ANY);
    return 0;
}
