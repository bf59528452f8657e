/*
 * Finds the UDP socket that sent a datagram to the engine and decides whether a captured process
 * holds it. A NETLINK_SOCK_DIAG lookup by the datagram's endpoints gives the socket's inode and
 * uid. When the destination is unknown, a dump of the family's UDP sockets filtered by bound
 * address is used instead. Sender compares that inode with the inodes read from the captured
 * processes' /proc/PID/fd. The held set, per-process uid sets, refusal table, diag socket and
 * counters share one mutex; Held, UserCaptured and ReadHeld rely on the caller holding it.
 */
#include "interceptor/capture/captured_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace varnelo::interceptor {
namespace {

using Clock = std::chrono::steady_clock;

// Address and port of an AF_INET or AF_INET6 address into a diagnostics socket id's fields.
bool Fill(const sockaddr_storage& address, __be16* port, __be32 (&words)[4]) {
    // Port and address stay in network byte order. IPv4 fills only words[0], leaving the other
    // three words as they were (zero in a value-initialised request); IPv6 fills all four.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        *port = v4.sin_port;
        words[0] = v4.sin_addr.s_addr;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        *port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, sizeof words);
        return true;
    }
    return false;
}

// The header followed at once by the request is the whole message, and its size is nlmsg_len.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// A socket-diagnostics request for UDP sockets of the family, in every state.
DiagRequest UdpDiagRequest(int family, uint16_t flags) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_UDP;
    // Every bit is set, so a socket is listed whatever its state.
    message.request.idiag_states = ~0u;
    return message;
}

// "socket:[12345]" -> 12345.
std::optional<uint64_t> SocketInode(std::string_view link) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
    link.remove_prefix(kPrefix.size());
    link.remove_suffix(1);
    uint64_t inode = 0;
    auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    // Trailing characters, an empty number ("socket:[]") and an inode too large for uint64_t are
    // all refused.
    if (error != std::errc() || end != link.data() + link.size()) return std::nullopt;
    return inode;
}

// The socket inodes among the descriptors of process `pid`.
void AddSocketsOf(pid_t pid, std::unordered_set<uint64_t>* inodes) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;  // gone meanwhile
    // "socket:[" plus a 20-digit inode and "]" is 29 bytes. A link that fills the buffer may be
    // cut, so it is skipped. readlinkat does not terminate the text, so the returned length is
    // used.
    char link[64];
    while (dirent* entry = ::readdir(dir)) {
        // This skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
        if (auto inode = SocketInode(std::string_view(link, static_cast<size_t>(n))))
            inodes->insert(*inode);
    }
    ::closedir(dir);
}

// The user ids (real, effective, saved, file system) of process `pid`, from its status.
void AddUidsOf(pid_t pid, std::unordered_set<uint32_t>* uids) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::string_view rest(line);
        rest.remove_prefix(4);
        while (!rest.empty()) {
            size_t start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            uint32_t uid = 0;
            auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
            if (error != std::errc()) break;
            uids->insert(uid);
            rest.remove_prefix(static_cast<size_t>(end - rest.data()));
        }
        // Only the first Uid: line is read. When the status cannot be opened, no ids are added, so
        // the process matches no uid.
        return;
    }
}

// Family, address and port.
std::string AddressKey(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string(1, 4) + std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4) +
               std::string(reinterpret_cast<const char*>(&v4.sin_port), 2);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return std::string(1, 6) + std::string(reinterpret_cast<const char*>(&v6.sin6_addr), 16) +
           std::string(reinterpret_cast<const char*>(&v6.sin6_port), 2);
}

}  // namespace

UniqueFd OpenSocketDiag() {
    return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

std::optional<SocketIdentity> UdpSenderOf(int diag, const sockaddr_storage& from,
                                          const sockaddr_storage& to) {
    // One request carries one family, so mixed endpoints cannot be looked up.
    if (from.ss_family != to.ss_family) return std::nullopt;
    DiagRequest message = UdpDiagRequest(from.ss_family, NLM_F_REQUEST);
    inet_diag_req_v2& r = message.request;
    // The kernel looks the socket up as the receiver of a datagram from `src` to `dst` would be
    // found: the sender's socket receives what `to` sends to `from`.
    if (!Fill(to, &r.id.idiag_sport, r.id.idiag_src) ||
        !Fill(from, &r.id.idiag_dport, r.id.idiag_dst)) {
        return std::nullopt;
    }
    // Without a cookie, the kernel matches by addresses and ports alone.
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    // An exact lookup is answered by one message. A reply too short for a header and an
    // inet_diag_msg counts as not found.
    alignas(nlmsghdr) char reply[1024];
    ssize_t n = ::recv(diag, reply, sizeof reply, 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // NLMSG_ERROR: no such socket
    }
    inet_diag_msg found;
    // The message is copied out rather than read in place through a cast.
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    return SocketIdentity{found.idiag_inode, found.idiag_uid};
}

namespace {

std::optional<SocketIdentity> UdpSocketOfFamilyBoundTo(int diag, const sockaddr_storage& local) {
    // A dump lists every UDP socket of the family, possibly over several reads.
    DiagRequest message = UdpDiagRequest(local.ss_family, NLM_F_REQUEST | NLM_F_DUMP);
    __be16 port = 0;
    __be32 address[4] = {};
    if (!Fill(local, &port, address)) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    std::optional<SocketIdentity> found;
    alignas(nlmsghdr) char reply[16384];
    // Every part of the listing is read, so that the next request starts on an empty socket.
    for (int parts = 0; parts < 4096; ++parts) {
        ssize_t n = ::recv(diag, reply, sizeof reply, 0);
        if (n <= 0) return std::nullopt;
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, length);
             h = NLMSG_NEXT(h, length)) {
            // The first match found in the whole listing is returned only once the dump has ended.
            if (h->nlmsg_type == NLMSG_DONE) return found;
            // A netlink error ends the lookup with nothing, even if a match was already seen.
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            inet_diag_msg m;
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            // Both ports are in network order, so they compare without conversion.
            if (m.id.idiag_sport != port) continue;
            // A socket bound to the wildcard address also sends from `local`, so it matches as
            // well.
            const bool wildcard = m.id.idiag_src[0] == 0 && m.id.idiag_src[1] == 0 &&
                                  m.id.idiag_src[2] == 0 && m.id.idiag_src[3] == 0;
            const bool same = std::memcmp(m.id.idiag_src, address, sizeof address) == 0;
            // Later matches are ignored, but parsing goes on so that the listing is drained.
            if ((same || wildcard) && !found) found = SocketIdentity{m.idiag_inode, m.idiag_uid};
        }
    }
    // Reached only when 4096 reads brought no NLMSG_DONE.
    return std::nullopt;
}

}  // namespace

std::optional<SocketIdentity> UdpSocketBoundTo(int diag, const sockaddr_storage& local) {
    // Other families are refused before any request is sent.
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return std::nullopt;
    if (auto found = UdpSocketOfFamilyBoundTo(diag, local)) return found;
    if (local.ss_family != AF_INET) return std::nullopt;
    // An IPv6 socket that is not IPv6-only sends IPv4 from its IPv4-mapped address.
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    sockaddr_storage mapped{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(mapped);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    return UdpSocketOfFamilyBoundTo(diag, mapped);
}

CapturedSockets::CapturedSockets(Processes processes, All all)
    : processes_(std::move(processes)), all_(std::move(all)) {}

std::optional<SocketIdentity> CapturedSockets::Current(const sockaddr_storage& from,
                                                       const sockaddr_storage& to) {
    std::lock_guard lock(mutex_);
    // The diag socket is opened on first use and tried again on a later call if opening failed.
    if (!diag_.Valid()) diag_ = OpenSocketDiag();
    if (!diag_.Valid()) return std::nullopt;
    // With no known destination, the socket is found by its bound address alone.
    if (to.ss_family == AF_UNSPEC) return UdpSocketBoundTo(diag_.Get(), from);
    return UdpSenderOf(diag_.Get(), from, to);
}

std::optional<SocketIdentity> CapturedSockets::Sender(const sockaddr_storage& from,
                                                      const sockaddr_storage& to) {
    const std::string key = AddressKey(from);
    {
        std::lock_guard lock(mutex_);
        // A refusal still in force answers without a lookup. An expired one is erased so that it
        // does not linger.
        auto found = refused_.find(key);
        if (found != refused_.end()) {
            if (Clock::now() < found->second) return std::nullopt;
            refused_.erase(found);
        }
    }
    // The lock is released before this call, because Current takes the same non-recursive mutex.
    auto socket = Current(from, to);
    // `all_` may be empty. While it answers true, every socket found passes without reading /proc.
    if (socket && all_ && all_()) return socket;
    std::lock_guard lock(mutex_);
    if (socket && Held(*socket)) return socket;
    // A full table is emptied whole, which bounds its size at the cost of forgetting every recent
    // refusal.
    if (refused_.size() >= kMaxRefused) refused_.clear();
    // This also refuses for a second when Current found no socket (closed, or the lookup failed).
    refused_[key] = Clock::now() + std::chrono::seconds(1);
    return std::nullopt;
}

// Called with the mutex.
bool CapturedSockets::Held(const SocketIdentity& socket) {
    // A socket already in the last read is admitted without touching /proc.
    if (held_.contains(socket.inode)) return true;
    const auto now = Clock::now();
    const std::vector<pid_t> pids = processes_();
    if (!UserCaptured(pids, socket.uid, now)) return false;  // another user's: nothing to read
    // Still inside the pause after a read that found nothing.
    if (now < nextRead_) return false;
    ReadHeld(pids);
    // `now` was taken before processes_() and the uid check, so `spent` includes them too.
    const auto spent = Clock::now() - now;
    ++reads_;
    readTime_ += std::chrono::duration_cast<std::chrono::microseconds>(spent);
    if (held_.contains(socket.inode)) return true;
    // Only a read that found nothing holds the next one back: a captured program that makes
    // sockets one after another is never refused for it.
    nextRead_ = Clock::now() + 9 * spent;
    return false;
}

// Whether one of the processes `pids` runs as `uid` (any of its user ids). Each process's ids are
// read once, and all again once a second (a process may change its user). Called with the mutex.
bool CapturedSockets::UserCaptured(const std::vector<pid_t>& pids, uint32_t uid,
                                   Clock::time_point now) {
    // All cached ids are dropped once a second, so a user change is seen within about a second.
    if (now - usersReadAt_ > std::chrono::seconds(1)) {
        users_.clear();
        usersReadAt_ = now;
    }
    // Entries of processes no longer captured are dropped, so a reused pid is read anew.
    std::erase_if(users_, [&](const auto& entry) {
        return std::find(pids.begin(), pids.end(), entry.first) == pids.end();
    });
    bool found = false;
    for (pid_t pid : pids) {
        auto known = users_.find(pid);
        if (known == users_.end()) {
            std::unordered_set<uint32_t> uids;
            AddUidsOf(pid, &uids);
            known = users_.emplace(pid, std::move(uids)).first;
        }
        // The loop does not stop at a match, so every listed process's ids are cached in this
        // pass.
        found = found || known->second.contains(uid);
    }
    return found;
}

// Every captured process's sockets. Called with the mutex.
void CapturedSockets::ReadHeld(const std::vector<pid_t>& pids) {
    // The set is cleared first, so sockets closed since the last read drop out; a process gone
    // meanwhile adds nothing.
    held_.clear();
    for (pid_t pid : pids) AddSocketsOf(pid, &held_);
}

uint64_t CapturedSockets::Reads() const {
    // The counters are updated under the mutex in Held, so they are read under it too.
    std::lock_guard lock(mutex_);
    return reads_;
}

std::chrono::microseconds CapturedSockets::ReadTime() const {
    std::lock_guard lock(mutex_);
    return readTime_;
}

}  // namespace varnelo::interceptor
