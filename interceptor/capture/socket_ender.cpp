/*
 * Finds the sockets that processes hold by reading /proc, and ends their connections with socket
 * iterators. EndConnectionsOf writes each socket inode into the programs' inode map with its
 * holder pid. It runs the TCP iterator and then the UDP iterator once each, removes the entries it
 * wrote, and reads the count the programs left in their bss. Open must succeed first. Without eBPF
 * in the build, Open fails and EndConnectionsOf answers -1.
 */
#include "interceptor/capture/socket_ender.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "interceptor/capture/capture_io.h"

#if VARNELO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "interceptor/capture/bpf/capture_shared.h"
#include "socket_end.skel.h"
#endif

namespace varnelo::interceptor {

namespace {

// The numeric entries of a /proc directory.
std::vector<long> NumericEntries(const std::string& dir) {
    // Keeps only names that parse whole as decimal: "." and "12x" are skipped. An unreadable
    // directory gives an empty list.
    std::vector<long> numbers;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            char* end = nullptr;
            long n = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == 0) numbers.push_back(n);
        }
        ::closedir(d);
    }
    return numbers;
}

}  // namespace

// Walks the tree depth-first, with `pending` used as a stack. `seen` starts with `pid`, so neither
// `pid` nor a child listed twice is reported again. The cap is checked between parents, so one
// parent's children are all added even when that takes the list past 65536.
std::vector<pid_t> DescendantsOf(pid_t pid) {
    std::vector<pid_t> found;
    std::set<pid_t> seen = {pid};
    std::vector<pid_t> pending = {pid};
    // Bounded: a process tree is never larger than the machine's pid space in use.
    while (!pending.empty() && found.size() < (1u << 16)) {
        pid_t parent = pending.back();
        pending.pop_back();
        // Every thread's own children (a child belongs to the thread that forked it).
        const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
        for (long task : NumericEntries(tasks)) {
            // The file holds the pids of that thread's children. A process that has already exited
            // gives an empty stream.
            std::ifstream children(tasks + "/" + std::to_string(task) + "/children");
            pid_t child;
            while (children >> child) {
                if (!seen.insert(child).second) continue;
                found.push_back(child);
                pending.push_back(child);
            }
        }
    }
    return found;
}

std::vector<uint64_t> SocketInodesOf(pid_t pid) {
    std::vector<uint64_t> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (long fd : NumericEntries(dir)) {
        char target[64];
        std::string path = dir + "/" + std::to_string(fd);
        // readlink writes no terminator, so one byte is kept for it. A closed fd gives n < 0 and
        // is skipped.
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        unsigned long long inode = 0;
        // Links such as "pipe:[N]" or file paths do not match the pattern and are skipped.
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.push_back(inode);
    }
    return inodes;
}

#if VARNELO_HAVE_BPF

struct SocketEnder::Programs {
    socket_end_bpf* skel = nullptr;
    ~Programs() {
        if (skel) socket_end_bpf__destroy(skel);
    }
    // Runs an iterator program over every socket of its kind; false when the kernel refused.
    static bool RunOnce(bpf_program* program) {
        bpf_link* link = bpf_program__attach_iter(program, nullptr);
        if (!link) return false;
        int fd = bpf_iter_create(bpf_link__fd(link));
        bool ok = fd >= 0;
        if (ok) {
            char buffer[256];
            ssize_t n;
            // The programs print nothing: reading to the end walks every socket once.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            }
            ok = n == 0;
            ::close(fd);
        }
        bpf_link__destroy(link);
        return ok;
    }
};

SocketEnder::SocketEnder() = default;
SocketEnder::~SocketEnder() = default;

bool SocketEnder::Open(int localAddressesMap, int capturedSocketsMap, std::string* error) {
    // A second Open keeps the programs that are already loaded and ignores the new map fds.
    if (programs_) return true;
    auto programs = std::make_unique<Programs>();
    programs->skel = socket_end_bpf__open();
    if (!programs->skel) {
        if (error) *error = "the socket-ending programs cannot be opened: " + ErrnoText(errno);
        return false;
    }
    // The maps must be reused before load, so the loaded programs see the capture's own maps. On
    // any failure `programs` is destroyed along with the skeleton.
    if (int rc = bpf_map__reuse_fd(programs->skel->maps.vn_local, localAddressesMap); rc != 0) {
        if (error) *error = "the machine's addresses cannot be shared: " + ErrnoText(-rc);
        return false;
    }
    if (int rc = bpf_map__reuse_fd(programs->skel->maps.vn_captured_sockets, capturedSocketsMap);
        rc != 0) {
        if (error) *error = "the captured sockets cannot be shared: " + ErrnoText(-rc);
        return false;
    }
    if (int rc = socket_end_bpf__load(programs->skel); rc != 0) {
        if (error) *error = "the kernel refused the socket-ending programs: " + ErrnoText(-rc);
        return false;
    }
    programs_ = std::move(programs);
    return true;
}

bool SocketEnder::IsOpen() const { return programs_ != nullptr; }

int SocketEnder::EndConnectionsOf(const std::vector<pid_t>& pids) {
    if (!programs_) return -1;
    int map = bpf_map__fd(programs_->skel->maps.vn_end_inodes);
    std::vector<uint64_t> marked;
    for (pid_t pid : pids) {
        __u32 holder = static_cast<__u32>(pid);
        for (uint64_t inode : SocketInodesOf(pid)) {
            // The limit counts marks across all pids. After it is reached, each later pid's loop
            // breaks at once.
            if (marked.size() >= VN_MAX_ENDING) break;
            // Only inodes that were actually written are remembered, so only those are deleted
            // afterwards.
            if (bpf_map_update_elem(map, &inode, &holder, BPF_ANY) == 0) marked.push_back(inode);
        }
    }
    if (marked.empty()) return 0;
    // The programs count into vn_ended, so it is reset before each pass.
    programs_->skel->bss->vn_ended = 0;
    // If the TCP pass fails, the UDP pass does not run.
    bool ok = Programs::RunOnce(programs_->skel->progs.vn_end_tcp) &&
              Programs::RunOnce(programs_->skel->progs.vn_end_udp);
    // The marks are removed whether or not the passes succeeded.
    for (uint64_t inode : marked) bpf_map_delete_elem(map, &inode);
    if (!ok) return -1;
    return static_cast<int>(programs_->skel->bss->vn_ended);
}

#else

struct SocketEnder::Programs {};
SocketEnder::SocketEnder() = default;
SocketEnder::~SocketEnder() = default;
// Builds without eBPF: Open always fails with a reason, and ending connections answers -1.
bool SocketEnder::Open(int, int, std::string* error) {
    if (error) *error = "this build carries no eBPF capture";
    return false;
}
bool SocketEnder::IsOpen() const { return false; }
int SocketEnder::EndConnectionsOf(const std::vector<pid_t>&) { return -1; }

#endif

}  // namespace varnelo::interceptor
