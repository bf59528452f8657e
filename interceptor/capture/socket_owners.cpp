/*
 * Finds which candidate process holds each queried socket. Each query's addresses are spelled as
 * the kernel's socket tables spell them, looked up in that protocol's IPv4 and IPv6 tables to get
 * an inode, and that inode is then sought among the candidates' descriptor links.
 */
#include "interceptor/capture/socket_owners.h"

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace varnelo::interceptor {
namespace {

// Every socket of one table by its local address (column 2), and by its local and remote
// addresses (columns 2 and 3, joined by a blank): its inode (column 10).
void ReadTable(const std::string& path, std::unordered_map<std::string, unsigned long>& inodes) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // A table that cannot be opened fails the first getline and adds nothing. Rows whose inode
        // reads 0 are skipped, since 0 is the owner value meaning not found.
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode &&
            inode != 0) {
            // emplace keeps the first row read for a key. A local address shared by several rows
            // maps to whichever came first, and the local-and-remote key tells those rows apart.
            inodes.emplace(local, inode);
            inodes.emplace(local + " " + remote, inode);
        }
    }
}

std::string Hex32(uint32_t word) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    return text;
}

// The same socket bound to any address ("0.0.0.0:port", "[::]:port").
std::string Wildcard(const std::string& kernelAddress) {
    size_t colon = kernelAddress.find(':');
    // Keeps the port and zeroes every address digit: "0100007F:1F90" has its colon at 8 and
    // becomes "00000000:1F90". Its callers pass KernelSocketAddress output, which always has a
    // colon.
    return std::string(colon, '0') + kernelAddress.substr(colon);
}

// An IPv4 address as an IPv6 socket holds it (::ffff:a.b.c.d).
std::string MappedV4(const std::string& kernelAddress) {
    // Two zero words, then the ffff marker word as Hex32 spells it, then the IPv4 word with its
    // port: the 32-digit form an IPv6 table row shows.
    return "0000000000000000" + Hex32(htonl(0x0000ffff)) + kernelAddress;
}

}  // namespace

std::string KernelSocketAddress(const sockaddr_storage& address) {
    char port[6];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(port, sizeof port, "%04X", ntohs(v4.sin_port));
        return Hex32(v4.sin_addr.s_addr) + ":" + port;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        uint32_t words[4];
        std::memcpy(words, &v6.sin6_addr, sizeof words);
        std::snprintf(port, sizeof port, "%04X", ntohs(v6.sin6_port));
        return Hex32(words[0]) + Hex32(words[1]) + Hex32(words[2]) + Hex32(words[3]) + ":" + port;
    }
    // Family 0, a query's unset remote, ends here, so the caller looks up the local address alone.
    return {};
}

void FindSocketOwners(std::vector<SocketQuery>& queries, const std::vector<pid_t>& candidates,
                      const std::string& procRoot) {
    bool tcp = false, udp = false;
    for (const SocketQuery& query : queries) (query.udp ? udp : tcp) = true;
    // Tables by protocol; IPv4 and IPv6 sockets both, since an IPv6 socket may carry IPv4.
    std::unordered_map<std::string, unsigned long> tcpInodes, udpInodes;
    if (tcp) {
        ReadTable(procRoot + "/net/tcp", tcpInodes);
        ReadTable(procRoot + "/net/tcp6", tcpInodes);
    }
    if (udp) {
        ReadTable(procRoot + "/net/udp", udpInodes);
        ReadTable(procRoot + "/net/udp6", udpInodes);
    }
    // The inode each query stands for.
    std::unordered_map<unsigned long, std::vector<SocketQuery*>> wanted;
    for (SocketQuery& query : queries) {
        // Reset first, so that a query matching no inode or no candidate reads 0.
        query.owner = 0;
        const auto& inodes = query.udp ? udpInodes : tcpInodes;
        std::string key = KernelSocketAddress(query.local);
        if (key.empty()) continue;
        std::string remote = KernelSocketAddress(query.remote);
        // Tried in order: the exact key, then for IPv4 the mapped form an IPv6 socket holds, then
        // for UDP the same port bound to any address.
        auto found = inodes.find(remote.empty() ? key : key + " " + remote);
        if (found == inodes.end() && query.local.ss_family == AF_INET) {
            found = inodes.find(remote.empty() ? MappedV4(key)
                                               : MappedV4(key) + " " + MappedV4(remote));
        }
        if (found == inodes.end() && query.udp) found = inodes.find(Wildcard(key));
        // Queries that share an inode all get the same pid.
        if (found != inodes.end()) wanted[found->second].push_back(&query);
    }
    size_t left = wanted.size();
    for (pid_t pid : candidates) {
        if (left == 0) break;
        std::string folder = procRoot + "/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds) continue;
        while (dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            ssize_t length = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
            auto it = wanted.find(inode);
            // The first candidate holding the inode wins, and later holders are skipped. left
            // counts inodes rather than queries, so the scan stops once every wanted inode has an
            // owner.
            if (it == wanted.end() || it->second.front()->owner != 0) continue;
            for (SocketQuery* query : it->second) query->owner = pid;
            --left;
        }
        ::closedir(fds);
    }
}

}  // namespace varnelo::interceptor
