// The types the BPF programs are compiled against. The kernel's stable interface (the program
// contexts, helper flags and map types) comes from the distribution's <linux/bpf.h>. The few
// kernel-internal structures the programs read are declared here by hand, each with only the
// fields read and marked preserve_access_index: libbpf finds every field by name in the BTF of
// the kernel the engine runs on when it loads the programs (CO-RE), so neither the layout written
// here nor the build machine's kernel matters. A field's type must keep the kernel's size (a read
// copies as many bytes as declared here). A new field read through BPF_CORE_READ, a tp_btf
// argument or an iterator's context goes here first.
#ifndef VARNELO_INTERCEPTOR_BPF_KERNEL_TYPES_H
#define VARNELO_INTERCEPTOR_BPF_KERNEL_TYPES_H

#include <linux/bpf.h>
#include <linux/types.h>

typedef __kernel_pid_t pid_t;

#define VN_KERNEL_TYPE __attribute__((preserve_access_index))

// The processes: ids, whether the last thread is leaving, the open files.
typedef struct {
    int counter;
} atomic_t;

struct signal_struct {
    atomic_t live;  // threads still alive
} VN_KERNEL_TYPE;

struct files_struct;

struct task_struct {
    pid_t pid;
    pid_t tgid;
    struct signal_struct* signal;
    struct files_struct* files;
} VN_KERNEL_TYPE;

// Files, their names and inodes.
struct super_block {
    unsigned long s_magic;
} VN_KERNEL_TYPE;

struct inode {
    struct super_block* i_sb;
    unsigned long i_ino;
} VN_KERNEL_TYPE;

struct qstr {
    const unsigned char* name;
} VN_KERNEL_TYPE;

struct dentry {
    struct qstr d_name;
} VN_KERNEL_TYPE;

struct path {
    struct dentry* dentry;
} VN_KERNEL_TYPE;

struct file {
    struct path f_path;
    struct inode* f_inode;
} VN_KERNEL_TYPE;

struct fdtable {
    unsigned int max_fds;
    struct file** fd;
} VN_KERNEL_TYPE;

struct files_struct {
    struct fdtable* fdt;
} VN_KERNEL_TYPE;

// The program being executed (sched_process_exec).
struct linux_binprm {
    struct file* file;
    const char* filename;  // the path it was started by
    const char* interp;    // the file actually run (the interpreter's, for a script)
} VN_KERNEL_TYPE;

// Sockets.
struct in6_addr {
    union {
        __be32 u6_addr32[4];
    } in6_u;
} VN_KERNEL_TYPE;

struct sock_common {
    __be32 skc_daddr;
    unsigned short skc_family;
    volatile unsigned char skc_state;
    struct in6_addr skc_v6_daddr;
} VN_KERNEL_TYPE;

// Nothing of it is read: it is here for its place in socket_alloc.
struct socket {
} VN_KERNEL_TYPE;

struct sock {
    struct sock_common __sk_common;
    struct socket* sk_socket;
} VN_KERNEL_TYPE;

// A socket and its inode, allocated together.
struct socket_alloc {
    struct socket socket;
    struct inode vfs_inode;
} VN_KERNEL_TYPE;

struct tcp_sock;
struct udp_sock;
struct sockaddr;

// The kernel's side of a cgroup/connect program's context (bpf_cast_to_kern_ctx).
struct bpf_sock_addr_kern {
    struct sockaddr* uaddr;
} VN_KERNEL_TYPE;

// The contexts of the socket iterators.
struct bpf_iter_meta;

struct bpf_iter__tcp {
    struct bpf_iter_meta* meta;
    struct sock_common* sk_common;
} VN_KERNEL_TYPE;

struct bpf_iter__udp {
    struct bpf_iter_meta* meta;
    struct udp_sock* udp_sk;
} VN_KERNEL_TYPE;

// The registers a system call was entered with (tp_btf/sys_enter), under the kernel's names.
#if defined(__TARGET_ARCH_x86)
struct pt_regs {
    unsigned long di;  // the first argument
} VN_KERNEL_TYPE;
#elif defined(__TARGET_ARCH_arm64)
struct pt_regs {
    __u64 regs[31];  // x0: the first argument
} VN_KERNEL_TYPE;
#else
#error "the BPF programs know the system-call registers of x86-64 and arm64 only"
#endif

#endif
