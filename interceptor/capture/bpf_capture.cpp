/*
 * Loads the eBPF capture programs, attaches them at the cgroup v2 root and at process tracepoints,
 * and pins each link in a directory of this engine's own on the BPF file system. After that the
 * capture is steered through maps: the settings record, the set of captured process ids, the
 * registered executable names and the machine's local addresses. Open builds everything in a fixed
 * order (settings, hooks, egress hook, settings again, the Wine object that shares the maps, the
 * resolver guard), and CloseLocked unpins and destroys it all. Public methods take mutex_ and call
 * the ...Locked helpers with it held. The relay and UDP endpoints get original destinations back
 * from kernel records, looked up by peer port or by ticket.
 */
#include "interceptor/capture/bpf_capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/executable_name.h"
#include "base/unique_fd.h"
#include "interceptor/capture/capture_io.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/capture/engine_id.h"
#include "interceptor/capture/name_watch.h"
#include "interceptor/capture/wine_capture.h"
#include "interceptor/common/mount_info.h"
#include "interceptor/common/socket_util.h"

#ifndef SO_NETNS_COOKIE
// Defined here only when the system headers lack it, so that the getsockopt calls on the network
// namespace cookie still compile.
#define SO_NETNS_COOKIE 71
#endif

#if VARNELO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "capture.skel.h"
#include "interceptor/capture/bpf/capture_shared.h"
#include "resolver_guard.skel.h"
#endif

namespace varnelo::interceptor {

namespace {

// Where BpfFileSystem mounts the BPF file system when no mount of it is found.
constexpr const char* kDefaultBpfMount = "/sys/fs/bpf";
// Shared by every BpfCapture in the process: each attempt at a pin directory takes the next
// number, so engines in one process try different names.
std::atomic<unsigned> g_bpfSequence{0};

// The whole directory and what it holds (pins are plain entries: no subdirectories).
void RemovePinDirectory(const std::string& dir) {
    // A directory that cannot be opened is not emptied; rmdir still runs, and its failure (missing
    // or non-empty directory) is ignored.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string_view name = entry->d_name;
            // readdir lists "." and ".." as well; those are not pins.
            if (name == "." || name == "..") continue;
            ::unlink((dir + "/" + std::string(name)).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// The first mount of type "bpf" in the mount table; nullopt when the table cannot be read or holds
// none.
std::optional<std::string> FindBpfMount() {
    auto mounts = ReadMountInfo();
    if (!mounts) return std::nullopt;
    for (MountEntry& mount : *mounts) {
        if (mount.type == "bpf") return std::move(mount.mountPoint);
    }
    return std::nullopt;
}

// The destination a kernel record keeps, as a socket address; false for an unknown family.
bool AddressOf(const vn_origin& origin, sockaddr_storage* address, socklen_t* length) {
    *address = {};
    if (origin.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(address);
        v4->sin_family = AF_INET;
        // origin.port goes into sin_port unswapped, so the record is taken to keep it in network
        // byte order already.
        v4->sin_port = static_cast<in_port_t>(origin.port);
        // An IPv4 record keeps its address in the first 4 bytes of addr; the other bytes are not
        // read.
        std::memcpy(&v4->sin_addr, &origin.addr[0], 4);
        *length = sizeof *v4;
        return true;
    }
    if (origin.family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = static_cast<in_port_t>(origin.port);
        std::memcpy(&v6->sin6_addr, origin.addr, 16);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

// A BPF file system already mounted is used as it is; otherwise one is mounted at kDefaultBpfMount
// with mode 0700, so only the owner can reach the pins.
std::optional<std::string> BpfFileSystem(std::string* error) {
    if (auto found = FindBpfMount()) return found;
    if (::mount("bpf", kDefaultBpfMount, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") ==
        0) {
        return std::string(kDefaultBpfMount);
    }
    // Another mount appeared there between the lookup and the mount call, so the table is read
    // once more.
    if (errno == EBUSY) {  // mounted meanwhile by someone else
        if (auto found = FindBpfMount()) return found;
    }
    if (error) *error = "the BPF file system cannot be mounted: " + ErrnoText(errno);
    return std::nullopt;
}

// Collects first and removes after closedir, so the directory stream is not changed while it is
// read. Only entries whose name parses as an engine name (fields joined by '-') and whose owner
// process is no longer alive are removed; the count is returned.
int RemoveBpfLeftovers(const std::string& bpffs) {
    int removed = 0;
    std::vector<std::string> dead;
    if (DIR* d = ::opendir(bpffs.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            auto id = ParseEngineName(entry->d_name, '-');
            if (id && !OwnerAlive(*id)) dead.push_back(bpffs + "/" + entry->d_name);
        }
        ::closedir(d);
    }
    for (const auto& dir : dead) {
        RemovePinDirectory(dir);
        ++removed;
    }
    return removed;
}

// Empty names and names over 255 bytes (the longest file name Linux allows) are refused.
std::optional<std::string> FoldedExecutableName(std::string_view name) {
    if (name.empty() || name.size() > 255) return std::nullopt;
    // The two-byte string_view makes the NUL byte one of the searched characters; a plain "/\0"
    // literal would be cut at the NUL and search for '/' only.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    return FoldExecutableName(name);
}

#if VARNELO_HAVE_BPF

namespace {

// libbpf's messages: the last warning is kept as the reason of a failed load, nothing printed.
std::mutex g_libbpfMessageMutex;
// The last LIBBPF_WARN line, guarded by g_libbpfMessageMutex; libbpf may print from any thread
// that calls into it.
std::string g_libbpfMessage;

// Installed with libbpf_set_print: debug and info messages are dropped, and each warning replaces
// the previous one.
int KeepLibbpfMessage(libbpf_print_level level, const char* format, va_list args) {
    if (level != LIBBPF_WARN) return 0;
    char text[512];
    int n = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the length the whole message would have, so n is clamped to the bytes
    // actually written: a 600-byte message keeps its first 511; a negative n gives an empty line.
    std::string line(text, n > 0 ? std::min<size_t>(n, sizeof text - 1) : 0);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(g_libbpfMessageMutex);
    g_libbpfMessage = line;
    return 0;
}

// Clears the message as it returns it, so a later failure cannot report a warning left from an
// earlier one.
std::string TakeLibbpfMessage() {
    std::lock_guard lock(g_libbpfMessageMutex);
    return std::exchange(g_libbpfMessage, {});
}

// The cookie of the engine's own network namespace, read from a throwaway UDP socket; 0 when the
// socket cannot be made or the kernel refuses the option. It is written to config.netns_cookie.
uint64_t NetnsCookie() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (!fd.Valid() || ::getsockopt(fd.Get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0)
        return 0;
    return cookie;
}

}  // namespace

// The unix sockets through which glibc asks a resolver daemon (nscd or unscd, systemd-resolved's
// NSS module): refused to captured processes while a proxy is set.
constexpr const char* kResolverSockets[] = {
    "/run/nscd/socket",
    "/var/run/nscd/socket",
    "/run/systemd/resolve/io.systemd.Resolve",
    "/var/run/systemd/resolve/io.systemd.Resolve",
};

// BPF_CGROUP_UNIX_CONNECT (kernel 6.7), newer than this libbpf's headers.
constexpr auto kUnixConnect = static_cast<bpf_attach_type>(49);

// Owns the loaded capture object, the resolver guard with its link, the kept cgroup root, the
// ticket cache and the Wine object; everything here is released in the destructor.
struct BpfCapture::Skeleton {
    capture_bpf* skel = nullptr;
    resolver_guard_bpf* guard = nullptr;
    bpf_link* guardLink = nullptr;
    // cgroup true: attached at the cgroup v2 root; false: attached by bpf_program__attach from the
    // program's own section (the tracepoint hooks).
    struct Hook {
        const char* name;
        bpf_program* program;
        bpf_link** link;
        bool cgroup;
    };
    // The cgroup v2 root the hooks are attached at, kept for the egress hook, which is attached
    // only while a proxy is set (it drops nothing otherwise, and it runs for every packet).
    UniqueFd cgroupRoot;
    // Built anew on each call; each link points into skel->links, so Open's attach fills the same
    // slots that CloseLocked later unpins. The egress hook is not in the list: SetEgressLocked
    // attaches and removes it.
    std::vector<Hook> Hooks() {
        // The exec, fork and exit hooks first: once connects are redirected, the set of captured
        // processes is already kept up to date.
        return {
            {"exec", skel->progs.vn_exec, &skel->links.vn_exec, false},
            {"fork", skel->progs.vn_fork, &skel->links.vn_fork, false},
            {"exit", skel->progs.vn_exit, &skel->links.vn_exit, false},
            {"sock_create", skel->progs.vn_sock_create, &skel->links.vn_sock_create, true},
            {"sockops", skel->progs.vn_sockops, &skel->links.vn_sockops, true},
            {"getpeername4", skel->progs.vn_getpeername4, &skel->links.vn_getpeername4, true},
            {"getpeername6", skel->progs.vn_getpeername6, &skel->links.vn_getpeername6, true},
            {"recvmsg4", skel->progs.vn_recvmsg4, &skel->links.vn_recvmsg4, true},
            {"recvmsg6", skel->progs.vn_recvmsg6, &skel->links.vn_recvmsg6, true},
            {"sendmsg4", skel->progs.vn_sendmsg4, &skel->links.vn_sendmsg4, true},
            {"sendmsg6", skel->progs.vn_sendmsg6, &skel->links.vn_sendmsg6, true},
            {"connect4", skel->progs.vn_connect4, &skel->links.vn_connect4, true},
            {"connect6", skel->progs.vn_connect6, &skel->links.vn_connect6, true},
        };
    }
    // The descriptor of one of the loaded object's maps, as the bpf_map_* calls take it.
    int Map(bpf_map* map) const { return bpf_map__fd(map); }

    // What was read under a ticket, and the ticket's count of changes when it was read.
    struct KnownTicket {
        // The ticket's count of changes at the time the destination was read.
        uint32_t changes = 0;
        sockaddr_storage destination{};
    };
    // Used only by UdpDestination; keys are always below VN_UDP_TICKETS, so it holds at most that
    // many entries.
    std::unordered_map<uint32_t, KnownTicket> tickets;

    // Windows programs under Wine (a second object sharing these maps); why not, when it is not.
    WineCapture wine;
    std::string wineNote;

    // The Wine object goes first and the capture object last, after the guard that was loaded with
    // its maps.
    ~Skeleton() {
        wine.Close();
        if (guardLink) bpf_link__destroy(guardLink);
        if (guard) resolver_guard_bpf__destroy(guard);
        if (skel) capture_bpf__destroy(skel);
    }

    // Loads, fills and attaches the resolver daemon guard, pinned as `pin`; false + reason.
    bool AttachGuard(int cgroupRoot, pid_t engine, const std::string& pin, std::string* error) {
        // Open, then write the engine's tgid into read-only data, which is fixed once the object
        // is loaded.
        guard = resolver_guard_bpf__open();
        if (!guard) return (*error = "cannot be opened: " + ErrnoText(errno), false);
        guard->rodata->vn_engine_tgid = static_cast<__u32>(engine);
        // The guard's three maps take the capture's descriptors before load, so both objects read
        // the same settings and captured set and count into the same refusal counters.
        for (auto [shared, own] : {std::pair{skel->maps.vn_settings, guard->maps.vn_settings},
                                   {skel->maps.vn_captured, guard->maps.vn_captured},
                                   {skel->maps.vn_refusals, guard->maps.vn_refusals}}) {
            if (int rc = bpf_map__reuse_fd(own, bpf_map__fd(shared)); rc != 0)
                return (*error = "cannot share the capture's maps: " + ErrnoText(-rc), false);
        }
        // The attach type is given before load, since the kernel checks a cgroup socket-address
        // program against it when loading; libbpf's headers here have no name for it.
        bpf_program__set_expected_attach_type(guard->progs.vn_connect_unix, kUnixConnect);
        if (int rc = resolver_guard_bpf__load(guard); rc != 0)
            return (*error = "the kernel refused it: " + ErrnoText(-rc), false);
        for (const char* path : kResolverSockets) {
            vn_unix_path key{};
            // strncpy into a zeroed key with one byte less keeps the terminator and zero padding,
            // so keys compare byte for byte in the hash map.
            std::strncpy(key.text, path, sizeof key.text - 1);
            __u32 one = 1;
            // The result is not checked: a path that fails to go in is simply not refused.
            bpf_map_update_elem(bpf_map__fd(guard->maps.vn_resolver_sockets), &key, &one, BPF_ANY);
        }
        // Attached at the cgroup root, so it runs for every process's unix connect; on any failure
        // the caller unpins, and the objects stay for the destructor.
        guardLink = bpf_program__attach_cgroup(guard->progs.vn_connect_unix, cgroupRoot);
        if (!guardLink)
            return (*error = "the kernel refused to attach it: " + ErrnoText(errno), false);
        if (int rc = bpf_link__pin(guardLink, pin.c_str()); rc != 0)
            return (*error = "cannot pin " + pin + ": " + ErrnoText(-rc), false);
        return true;
    }
};

// self_ is the engine's own process: it is never captured, and the kernel programs get it as
// vn_engine_tgid.
BpfCapture::BpfCapture() : self_(::getpid()) {}

BpfCapture::~BpfCapture() { Close(); }

// Does nothing when already open. fail closes everything built so far; the returns before any part
// is built skip it.
bool BpfCapture::Open(uint16_t port, std::string* error) {
    std::lock_guard lock(mutex_);
    if (skel_) return true;
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        CloseLocked();
        return false;
    };
    // The programs are built against kernel type information; without it they cannot be loaded.
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        return fail("the kernel offers no type information (BTF)");
    }
    auto bpffs = BpfFileSystem(error);
    if (!bpffs) return false;
    auto cgroups = Cgroup2::Discover(error);
    if (!cgroups) return false;
    // Pins of engines that died are removed before this engine makes its own directory.
    RemoveBpfLeftovers(*bpffs);
    UniqueFd root(::open(cgroups->Mount().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) return fail("the cgroup2 root cannot be opened: " + ErrnoText(errno));

    // Set before open and load, so the warnings of a refused load are kept for the error text.
    libbpf_set_print(KeepLibbpfMessage);
    skel_ = std::make_unique<Skeleton>();
    skel_->skel = capture_bpf__open();
    if (!skel_->skel) return fail("the kernel programs cannot be opened: " + ErrnoText(errno));
    skel_->skel->rodata->vn_engine_tgid = static_cast<__u32>(self_);
    if (int rc = capture_bpf__load(skel_->skel); rc != 0) {
        std::string detail = TakeLibbpfMessage();
        return fail("the kernel refused the capture programs: " + ErrnoText(-rc) +
                    (detail.empty() ? "" : " (" + detail + ")"));
    }
    // Ending earlier connections is optional: when the ender cannot open, its reason is kept in
    // enderReason_ and Limitations reports it.
    ender_ = std::make_unique<SocketEnder>();
    if (ender_->Open(skel_->Map(skel_->skel->maps.vn_local),
                     skel_->Map(skel_->skel->maps.vn_captured_sockets), &enderReason_)) {
        enderReason_.clear();
    } else {
        ender_.reset();  // the capture works without: earlier connections are not ended
    }
    port_ = port;
    all_ = false;
    netnsCookie_ = NetnsCookie();
    // The settings are written before any hook is attached, so the hooks never run with an empty
    // settings record.
    if (!WriteConfigLocked(error)) return fail(error ? *error : "");

    // The directory is this engine's own: another copy of this code in the process (a second
    // library) counts on its own, so a taken name only means the next number.
    auto start = ProcessStartTime(self_);
    std::string dir;
    int made = -1;
    // Up to 1000 names are tried: EEXIST means another engine holds the name, so the next sequence
    // number is tried; any other error stops the loop.
    for (int attempt = 0; attempt < 1000 && made != 0; ++attempt) {
        dir = *bpffs + "/" + EngineName({self_, start.value_or(0), ++g_bpfSequence}, '-');
        made = ::mkdir(dir.c_str(), 0700);
        if (made != 0 && errno != EEXIST) break;
    }
    if (made != 0) return fail("cannot make " + dir + ": " + ErrnoText(errno));
    pinDir_ = dir;
    // A duplicate is kept because root is closed when Open returns, while SetEgressLocked attaches
    // the egress hook at the root later.
    skel_->cgroupRoot = UniqueFd(::dup(root.Get()));
    if (!skel_->cgroupRoot.Valid())
        return fail("the cgroup2 root cannot be kept: " + ErrnoText(errno));
    // The link is stored before it is pinned, so CloseLocked finds it even when pinning fails.
    // Pinned links outlive this process; RemoveBpfLeftovers removes those of an engine that died.
    for (auto& hook : skel_->Hooks()) {
        bpf_link* link = hook.cgroup ? bpf_program__attach_cgroup(hook.program, root.Get())
                                     : bpf_program__attach(hook.program);
        if (!link) {
            int e = errno;
            return fail(std::string("the kernel refused to attach the ") + hook.name +
                        " program: " + ErrnoText(e));
        }
        *hook.link = link;
        std::string pin = pinDir_ + "/" + hook.name;
        if (int rc = bpf_link__pin(link, pin.c_str()); rc != 0) {
            return fail("cannot pin " + pin + ": " + ErrnoText(-rc));
        }
    }
    // Attaches the egress hook only when routes set before Open already seal the capture.
    if (!SetEgressLocked(error)) return fail(error ? *error : "");
    // Again, now that the egress hook is in place (see udp6_port).
    if (!WriteConfigLocked(error)) return fail(error ? *error : "");
    std::string wineReason;
    const WineCapture::SharedMaps shared{skel_->Map(skel_->skel->maps.vn_captured),
                                         skel_->Map(skel_->skel->maps.vn_names),
                                         skel_->Map(skel_->skel->maps.vn_wine_serving)};
    // A Wine object that cannot be opened does not fail Open; its reason goes to wineNote.
    if (!skel_->wine.Open(shared, self_, pinDir_, &wineReason)) skel_->wineNote = wineReason;
    // Without it (a kernel before 6.7) the capture still works, but names may leave through a
    // resolver daemon; Limitations() says so.
    std::string guardError;
    // A guard that is attached but could not be pinned is unpinned here; a failed guard does not
    // fail Open.
    if (skel_->AttachGuard(root.Get(), self_, pinDir_ + "/connect_unix", &guardError)) {
        guardReason_.clear();
    } else {
        guardReason_ = guardError;
        if (skel_->guardLink) bpf_link__unpin(skel_->guardLink);
    }
    // The local addresses are written last, once the hooks that read them are attached.
    RefreshLocalAddressesLocked();
    return true;
}

bool BpfCapture::WineRequestHookAttached() const {
    std::lock_guard lock(mutex_);
    return skel_ && skel_->wine.RequestHookAttached();
}

// Empty while closed or when the Wine object opened.
std::string BpfCapture::WineNote() const {
    std::lock_guard lock(mutex_);
    if (!skel_ || skel_->wineNote.empty()) return std::string();
    return "Windows programs under Wine are not captured: " + skel_->wineNote;
}

bool BpfCapture::IsOpen() const {
    std::lock_guard lock(mutex_);
    return skel_ != nullptr;
}

void BpfCapture::Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

// Pins are removed before the links are destroyed: a pinned link keeps its program attached after
// its last descriptor is closed. Routes and port stay set, so a later Open writes them again.
void BpfCapture::CloseLocked() {
    if (skel_ && skel_->skel) {
        for (auto& hook : skel_->Hooks()) {
            if (*hook.link) bpf_link__unpin(*hook.link);
        }
        if (skel_->skel->links.vn_egress) bpf_link__unpin(skel_->skel->links.vn_egress);
        if (skel_->guardLink) bpf_link__unpin(skel_->guardLink);
    }
    ender_.reset();
    skel_.reset();  // destroys the links: the programs are detached
    if (!pinDir_.empty()) RemovePinDirectory(pinDir_);
    pinDir_.clear();
    all_ = false;
    dnsEndpoint_ = 0;
    egressReason_.clear();
    adopted_.clear();
    settled_.clear();
}

// Writes the whole settings record, at key 0 of the single-entry settings map, from the members;
// needs an open skeleton.
bool BpfCapture::WriteConfigLocked(std::string* error) {
    vn_config config{};
    config.port = port_;
    config.capture_all = all_ ? 1 : 0;
    config.netns_cookie = netnsCookie_;
    config.dns_port = dnsPort_;
    config.udp_closed = udpClosed_ ? 1 : 0;
    config.udp_port = udpPort_;
    config.dns_endpoint = dnsEndpoint_;
    // The IPv6 endpoint is used only while the egress hook gives its datagrams their tickets.
    config.udp6_port = skel_->skel->links.vn_egress ? udp6Port_ : 0;
    __u32 zero = 0;
    if (bpf_map_update_elem(skel_->Map(skel_->skel->maps.vn_settings), &zero, &config, BPF_ANY) !=
        0) {
        if (error) *error = "the capture's settings cannot be written: " + ErrnoText(errno);
        return false;
    }
    return true;
}

// Before Open the port is only stored; on a failed write the old port is restored and kept.
bool BpfCapture::SetPort(uint16_t port, std::string* error) {
    std::lock_guard lock(mutex_);
    uint16_t old = port_;
    port_ = port;
    // The namespace cookie is read again from the next accepted socket.
    acceptedNetns_ = 0;  // a new listener: read again
    if (!skel_ || WriteConfigLocked(error)) return true;
    port_ = old;
    return false;
}

// Before Open the routes are only stored; Open writes them. On a failed write every value goes
// back and the egress hook follows the restored state.
bool BpfCapture::SetRoutes(const CaptureRoutes& routes, std::string* error) {
    const uint16_t dnsPort = routes.dnsPort, udpPort = routes.udpPort, udp6Port = routes.udp6Port;
    const bool udpClosed = routes.sealed;
    std::lock_guard lock(mutex_);
    uint16_t oldPort = dnsPort_, oldUdpPort = udpPort_, oldUdp6Port = udp6Port_;
    bool oldClosed = udpClosed_;
    dnsPort_ = dnsPort;
    udpClosed_ = udpClosed;
    udpPort_ = udpPort;
    udp6Port_ = udp6Port;
    if (!skel_) return true;
    // The egress hook is in place before the settings seal the capture, and goes after they no
    // longer do. Should the kernel refuse it, the capture is sealed all the same (the connect and
    // send hooks carry the seal; the egress hook is the line behind them) and Limitations() says
    // why the line is missing.
    egressReason_.clear();
    // A refused egress hook does not fail the call; its reason stays in egressReason_ for
    // Limitations.
    if (udpClosed) SetEgressLocked(&egressReason_);
    if (WriteConfigLocked(error)) {
        if (!udpClosed) SetEgressLocked(nullptr);
        // A proxy now: what the captured processes connected meanwhile went direct. No proxy: the
        // next proxy ends their connections again.
        if (udpClosed && !oldClosed) EndOnceLocked(CapturedProcessesLocked());
        // Forgetting the ended processes lets the next seal end their connections again.
        if (!udpClosed) settled_.clear();
        return true;
    }
    dnsPort_ = oldPort;
    udpClosed_ = oldClosed;
    udpPort_ = oldUdpPort;
    udp6Port_ = oldUdp6Port;
    SetEgressLocked(nullptr);
    return false;
}

// Makes the egress link follow udpClosed_: attached and pinned when sealed and absent, unpinned
// and destroyed when open and present, nothing otherwise. A link that cannot be pinned is
// destroyed again, so no egress hook stays attached without a pin.
bool BpfCapture::SetEgressLocked(std::string* error) {
    bpf_link*& link = skel_->skel->links.vn_egress;
    std::string pin = pinDir_ + "/egress";
    if (udpClosed_ && !link) {
        link = bpf_program__attach_cgroup(skel_->skel->progs.vn_egress, skel_->cgroupRoot.Get());
        if (!link) {
            if (error)
                *error = "the kernel refused to attach the egress program: " + ErrnoText(errno);
            return false;
        }
        if (int rc = bpf_link__pin(link, pin.c_str()); rc != 0) {
            if (error) *error = "cannot pin " + pin + ": " + ErrnoText(-rc);
            bpf_link__destroy(link);
            link = nullptr;
            return false;
        }
    } else if (!udpClosed_ && link) {
        bpf_link__unpin(link);
        bpf_link__destroy(link);
        link = nullptr;
    }
    return true;
}

// For example, ticket 5 read when its count was 3: while the count stays 3 the cached address is
// returned; when the kernel gives the ticket to another destination and the count becomes 4, the
// map is read and {4, new address} cached. Without the shared memory (bss) the map is read each
// time and nothing is cached.
bool BpfCapture::UdpDestination(uint32_t ticket, sockaddr_storage* destination) const {
    std::lock_guard lock(mutex_);
    if (!skel_ || ticket >= VN_UDP_TICKETS) return false;
    // A ticket keeps its destination until the kernel gives it to another one, which it counts
    // (in memory shared with it): while the count is the one seen when the destination was read,
    // the destination still holds, and no system call is made. The count is read before the map.
    std::optional<uint32_t> changes;
    if (skel_->skel->bss) {
        changes = std::atomic_ref<__u32>(skel_->skel->bss->vn_udp_ticket_changes[ticket])
                      .load(std::memory_order_acquire);
        auto known = skel_->tickets.find(ticket);
        if (known != skel_->tickets.end() && known->second.changes == *changes) {
            *destination = known->second.destination;
            return true;
        }
    }
    vn_origin origin{};
    __u32 key = ticket;
    if (bpf_map_lookup_elem(skel_->Map(skel_->skel->maps.vn_udp_dests), &key, &origin) != 0)
        return false;
    socklen_t length = 0;
    if (!AddressOf(origin, destination, &length)) return false;
    if (changes) skel_->tickets[ticket] = {*changes, *destination};
    return true;
}

// A per-CPU counter: one lookup fills one value per possible CPU, and their sum is returned; 0
// when closed or on any failure.
uint64_t BpfCapture::RefusedUdpCount() const {
    std::lock_guard lock(mutex_);
    if (!skel_) return 0;
    int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return 0;
    std::vector<__u64> counts(static_cast<size_t>(cpus));
    __u32 zero = 0;
    if (bpf_map_lookup_elem(skel_->Map(skel_->skel->maps.vn_udp_refused), &zero, counts.data()) !=
        0) {
        return 0;
    }
    uint64_t total = 0;
    for (__u64 count : counts) total += count;
    return total;
}

// The static_assert keeps the engine's refusal kinds and the kernel's in step. A kind whose lookup
// fails stays 0.
CaptureRefusalCounts BpfCapture::RefusalCounts() const {
    static_assert(static_cast<int>(CaptureRefusal::kCount) == VN_REFUSAL_KINDS);
    CaptureRefusalCounts totals{};
    std::lock_guard lock(mutex_);
    int cpus = libbpf_num_possible_cpus();
    if (!skel_ || cpus <= 0) return totals;
    std::vector<__u64> counts(static_cast<size_t>(cpus));
    int fd = skel_->Map(skel_->skel->maps.vn_refusals);
    for (__u32 kind = 0; kind < VN_REFUSAL_KINDS; ++kind) {
        if (bpf_map_lookup_elem(fd, &kind, counts.data()) != 0) continue;
        for (__u64 count : counts) totals[kind] += count;
    }
    return totals;
}

namespace {

// The port of a socket bound to a loopback address or to every address; 0 for anything else.
uint16_t EndpointPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        uint32_t host = ntohl(v4->sin_addr.s_addr);
        if (host != INADDR_ANY && (host >> 24) != 127) return 0;
        return ntohs(v4->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) && !IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr))
            return 0;
        return ntohs(v6->sin6_port);
    }
    return 0;
}

// Whether the socket receives new traffic: a TCP listener or a UDP socket that is not connected.
bool Receives(int fd) {
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
    if (type == SOCK_DGRAM) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0;
    }
    length = sizeof listening;
    return type == SOCK_STREAM &&
           ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
}

}  // namespace

// The endpoints' sockets are marked in vn_engine_sockets by their descriptor number. True when at
// least one is found; ports that are 0 are left out, and EndpointPort returns 0 for sockets that
// are not local, so those never match.
bool BpfCapture::RegisterEndpoints(uint16_t relayPort, uint16_t dnsPort, uint16_t udpPort,
                                   uint16_t udp6Port) {
    std::lock_guard lock(mutex_);
    if (!skel_) return false;
    dnsEndpoint_ = dnsPort;
    if (!WriteConfigLocked(nullptr)) return false;
    std::vector<uint16_t> ports;
    for (uint16_t port : {relayPort, dnsPort, udpPort, udp6Port}) {
        if (port != 0) ports.push_back(port);
    }
    int map = skel_->Map(skel_->skel->maps.vn_engine_sockets);
    int registered = 0;
    // The endpoints' descriptors are their owners' own; they are found among the process's
    // sockets by what they are bound to.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    while (dirent* entry = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of this very directory
        // listing.
        if (end == entry->d_name || *end != 0 || fd == ::dirfd(d)) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        uint16_t port = EndpointPort(static_cast<int>(fd));
        if (port == 0 || std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
        if (!Receives(static_cast<int>(fd))) continue;
        int key = static_cast<int>(fd);
        __u32 one = 1;
        if (bpf_map_update_elem(map, &key, &one, BPF_ANY) == 0) ++registered;
    }
    ::closedir(d);
    return registered > 0;
}

// Refused while closed; on a failed write the previous setting is restored.
bool BpfCapture::SetCaptureAll(bool all, std::string* error) {
    std::lock_guard lock(mutex_);
    if (!skel_) {
        if (error) *error = "the capture is not open";
        return false;
    }
    bool old = all_;
    all_ = all;
    // The Wine object starts capturing before the setting reaches the kernel.
    if (all) skel_->wine.SetCapturing();  // Windows programs may be among every process
    if (WriteConfigLocked(error)) return true;
    all_ = old;
    return false;
}

// Marks one process captured; BPF_ANY makes marking it again harmless.
bool BpfCapture::CaptureLocked(pid_t tgid) {
    __u32 key = static_cast<__u32>(tgid), one = 1;
    return bpf_map_update_elem(skel_->Map(skel_->skel->maps.vn_captured), &key, &one, BPF_ANY) == 0;
}

// A thread id stands for its thread group; the engine itself is never captured.
bool BpfCapture::AddPid(pid_t pid) {
    if (pid <= 0) return false;
    auto tgid = ThreadGroupOf(pid);
    if (!tgid || *tgid == self_) return false;
    std::lock_guard lock(mutex_);
    if (!skel_) return false;
    skel_->wine.SetCapturing();  // before the process is captured: it may be a Windows program
    if (!CaptureLocked(*tgid)) return false;
    std::vector<pid_t> group = {*tgid};
    auto start = ProcessStartTime(*tgid);
    // adopted_ keys by pid and start time, so a process's running descendants are taken in once,
    // and a reused pid counts as a new process.
    if (start && adopted_.insert({*tgid, *start}).second) {
        // Its children forked from now on are captured by the kernel; those that already run are
        // taken in here, once.
        for (pid_t descendant : DescendantsOf(*tgid)) {
            auto childStart = ProcessStartTime(descendant);
            if (descendant == self_ || !childStart || !CaptureLocked(descendant)) continue;
            adopted_.insert({descendant, *childStart});
            group.push_back(descendant);
        }
    }
    // Only while the capture is sealed are the connections these processes made before being
    // captured ended.
    if (udpClosed_) EndOnceLocked(group);
    return true;
}

// settled_ keys by pid and start time, so each process has its connections ended once until
// SetRoutes clears the records.
void BpfCapture::EndOnceLocked(const std::vector<pid_t>& pids) {
    if (!ender_) return;
    std::vector<pid_t> ending;
    for (pid_t pid : pids) {
        auto start = ProcessStartTime(pid);
        if (start && settled_.insert({pid, *start}).second) ending.push_back(pid);
    }
    if (!ending.empty()) ender_->EndConnectionsOf(ending);
    // Kept small: processes that have ended leave the records.
    for (auto* records : {&adopted_, &settled_}) {
        // Each record set is pruned only past 4096 entries; an entry whose process no longer has
        // that start time (ended, or pid reused) is dropped.
        if (records->size() < 4096) continue;
        std::erase_if(*records,
                      [](const ProcessKey& k) { return ProcessStartTime(k.first) != k.second; });
    }
}

std::string BpfCapture::EndingUnavailable() const {
    std::lock_guard lock(mutex_);
    return enderReason_;
}

// The mechanism's name, then its limitations after "; " when there are any.
std::string BpfCapture::InUse() const {
    std::string limits = Limitations();
    return "eBPF at the socket" + (limits.empty() ? "" : "; " + limits);
}

// Each limitation is one phrase with its reason in parentheses; phrases are joined by "; ", and an
// empty string means none.
std::string BpfCapture::Limitations() const {
    std::lock_guard lock(mutex_);
    if (!skel_) return {};
    std::string notes;
    if (!enderReason_.empty()) {
        notes = "connections a program made before it was captured are not ended (" + enderReason_ +
                ")";
    }
    if (!guardReason_.empty()) {
        notes += std::string(notes.empty() ? "" : "; ") +
                 "names may leave through a name-lookup daemon such as nscd or systemd-resolved: "
                 "this kernel cannot refuse captured programs' connections to them (" +
                 guardReason_ + "; needs Linux 6.7)";
    }
    if (!skel_->wineNote.empty()) {
        notes += std::string(notes.empty() ? "" : "; ") +
                 "Windows programs under Wine are not captured: " + skel_->wineNote;
    }
    if (!egressReason_.empty()) {
        notes += std::string(notes.empty() ? "" : "; ") +
                 "a packet of a captured program that would leave directly is not dropped as a "
                 "last line, and its IPv6 datagrams sent without a connect are refused (" +
                 egressReason_ + ")";
    }
    return notes;
}

// An id whose thread group cannot be found is taken as the process itself. Its adoption and ending
// records go, so a later AddPid takes its descendants in again; descendants already captured stay
// captured.
bool BpfCapture::RemovePid(pid_t pid) {
    if (pid <= 0) return false;
    pid_t process = ThreadGroupOf(pid).value_or(pid);
    std::lock_guard lock(mutex_);
    if (!skel_) return false;
    for (auto* records : {&adopted_, &settled_})
        std::erase_if(*records, [&](const ProcessKey& k) { return k.first == process; });
    __u32 key = static_cast<__u32>(process);
    return bpf_map_delete_elem(skel_->Map(skel_->skel->maps.vn_captured), &key) == 0;
}

// The folded name goes to the Wine object and to the kernel's names map; FindProcessesByName gets
// the name as given.
bool BpfCapture::AddName(const std::string& name) {
    auto folded = FoldedExecutableName(name);
    if (!folded) return false;
    vn_name key{};
    std::memcpy(key.text, folded->data(), folded->size());
    __u32 one = 1;
    {
        // The lock is released before AddPid, which takes mutex_ itself.
        std::lock_guard lock(mutex_);
        if (!skel_) return false;
        skel_->wine.AddName(*folded);
        if (bpf_map_update_elem(skel_->Map(skel_->skel->maps.vn_names), &key, &one, BPF_ANY) != 0)
            return false;
    }
    // Instances already running are captured now; the kernel marks the ones that start later.
    for (pid_t pid : FindProcessesByName({name})) AddPid(pid);
    return true;
}

// Processes already captured stay captured; only new executions of the name are no longer marked.
void BpfCapture::RemoveName(const std::string& name) {
    auto folded = FoldedExecutableName(name);
    if (!folded) return;
    vn_name key{};
    std::memcpy(key.text, folded->data(), folded->size());
    std::lock_guard lock(mutex_);
    if (!skel_) return;
    skel_->wine.RemoveName(*folded);
    bpf_map_delete_elem(skel_->Map(skel_->skel->maps.vn_names), &key);
}

namespace {

// Every key of a hash map (read first, so deleting afterwards cannot disturb the walk).
template <typename Key>
std::vector<Key> MapKeys(int fd) {
    // A null previous starts the walk at the first key; each found key is copied into key because
    // next is overwritten by the following call. The walk stops at 1048576 keys.
    std::vector<Key> keys;
    Key key{}, next{};
    const void* previous = nullptr;
    while (keys.size() < (1u << 20) && bpf_map_get_next_key(fd, previous, &next) == 0) {
        keys.push_back(next);
        key = next;
        previous = &key;
    }
    return keys;
}

}  // namespace

// Every-process capture is switched off and written first, then the names and the captured set are
// emptied.
void BpfCapture::CancelAll() {
    std::lock_guard lock(mutex_);
    if (!skel_) return;
    all_ = false;
    adopted_.clear();
    settled_.clear();
    WriteConfigLocked(nullptr);
    // Names first, so that no new process is marked while the captured ones are dropped.
    int names = skel_->Map(skel_->skel->maps.vn_names);
    for (const auto& key : MapKeys<vn_name>(names)) bpf_map_delete_elem(names, &key);
    skel_->wine.RemoveAllNames();
    int captured = skel_->Map(skel_->skel->maps.vn_captured);
    // A captured process may fork while the map is emptied: repeat until nothing is left.
    for (int round = 0; round < 20; ++round) {
        // Up to 20 rounds; keys added by forks during one round are deleted in the next.
        auto keys = MapKeys<__u32>(captured);
        if (keys.empty()) break;
        for (auto key : keys) bpf_map_delete_elem(captured, &key);
    }
}

void BpfCapture::RefreshLocalAddresses() {
    std::lock_guard lock(mutex_);
    RefreshLocalAddressesLocked();
}

// The addresses are gathered before the skeleton is checked. When getifaddrs fails the list is
// empty, and every address is removed from the map.
void BpfCapture::RefreshLocalAddressesLocked() {
    std::vector<vn_address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr) continue;
            // Zeroed, so an IPv4 key's unused bytes are 0 and whole keys compare with memcmp.
            vn_address key{};
            if (a->ifa_addr->sa_family == AF_INET) {
                key.family = AF_INET;
                std::memcpy(&key.addr[0], &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr,
                            4);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                key.family = AF_INET6;
                std::memcpy(key.addr, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            addresses.push_back(key);
        }
        ::freeifaddrs(list);
    }
    if (!skel_) return;
    int fd = skel_->Map(skel_->skel->maps.vn_local);
    // Addresses that went away are dropped; the current ones (re)written.
    for (const auto& old : MapKeys<vn_address>(fd)) {
        bool current = false;
        for (const auto& a : addresses) current = current || std::memcmp(&a, &old, sizeof a) == 0;
        if (!current) bpf_map_delete_elem(fd, &old);
    }
    __u32 one = 1;
    for (const auto& a : addresses) bpf_map_update_elem(fd, &a, &one, BPF_ANY);
}

// The kernel keeps a connection's destination under the client's source port, whether it came in
// over IPv4 or IPv6, and the network namespace; the record is used once.
bool BpfCapture::OriginalDestination(int acceptedFd, const sockaddr_storage& peer,
                                     sockaddr_storage* destination, socklen_t* length) {
    vn_port_key key{};
    if (peer.ss_family == AF_INET) {
        key.port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        key.via = 4;
    } else if (peer.ss_family == AF_INET6) {
        key.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        key.via = 6;
    } else {
        return false;
    }
    vn_origin origin{};
    {
        std::lock_guard lock(mutex_);
        if (!skel_) return false;
        // Read once from the first accepted socket and kept until SetPort; on failure it stays 0
        // and is tried again.
        if (acceptedNetns_ == 0) {
            socklen_t cookieLength = sizeof acceptedNetns_;
            if (::getsockopt(acceptedFd, SOL_SOCKET, SO_NETNS_COOKIE, &acceptedNetns_,
                             &cookieLength) != 0) {
                acceptedNetns_ = 0;
                return false;
            }
        }
        key.netns_cookie = acceptedNetns_;
        int fd = skel_->Map(skel_->skel->maps.vn_by_port);
        // One system call where the kernel has it (5.14 on); lookup, then delete, before.
        if (bpf_map_lookup_and_delete_elem(fd, &key, &origin) != 0) {
            // ENOENT means no record; any other error means the combined call is unavailable, so a
            // lookup and a separate delete are used.
            if (errno == ENOENT || bpf_map_lookup_elem(fd, &key, &origin) != 0) return false;
            bpf_map_delete_elem(fd, &key);
        }
    }
    if (!AddressOf(origin, destination, length)) return false;
    // An IPv4 destination carried in an IPv6 address is turned back into a plain IPv4 address.
    UnmapIpv4(destination, length);
    return true;
}

std::vector<pid_t> BpfCapture::CapturedProcesses() const {
    std::lock_guard lock(mutex_);
    return CapturedProcessesLocked();
}

// Every key of the captured set as a pid; ids of processes that have since ended may be among
// them.
std::vector<pid_t> BpfCapture::CapturedProcessesLocked() const {
    std::vector<pid_t> pids;
    if (!skel_) return pids;
    for (auto key : MapKeys<__u32>(skel_->Map(skel_->skel->maps.vn_captured))) {
        pids.push_back(static_cast<pid_t>(key));
    }
    return pids;
}

// Empty while the capture is closed.
std::string BpfCapture::PinDirectory() const {
    std::lock_guard lock(mutex_);
    return pinDir_;
}

#endif

}  // namespace varnelo::interceptor
