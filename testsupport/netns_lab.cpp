/*
 * Builds a two-namespace test network and makes sockets inside it. Namespaces captures the calling
 * thread's namespace, creates the remote and client namespaces with unshare, and configures them
 * by running ip commands through RunIn. Each helper that needs another namespace enters it with
 * setns, does its work and moves the thread back, because a socket belongs to the namespace of the
 * thread that makes it. EchoServer serves listeners made that way on its own thread.
 */
#include "testsupport/netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace varnelo::testsupport::lab {

// Reads /proc/thread-self rather than /proc/self because setns and unshare act per thread, so
// another thread of the process may be in a different namespace.
UniqueFd OpenOwnNamespace() {
    return UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
}

Namespaces::Namespaces() {
    host_ = OpenOwnNamespace();
    ok_ = host_.Get() >= 0 && Build();
}

Namespaces::~Namespaces() {
    if (host_.Get() >= 0) ::setns(host_.Get(), CLONE_NEWNET);
}

bool Namespaces::Enter(int netnsFd) { return ::setns(netnsFd, CLONE_NEWNET) == 0; }

bool Namespaces::Build() {
    // Each pass moves the thread into a fresh namespace, keeps a descriptor to it and returns to
    // the host; the namespace then lives on only through remote_ or client_.
    for (UniqueFd* ns : {&remote_, &client_}) {
        if (::unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("unshare: ") + std::strerror(errno);
            Enter(host_.Get());
            return false;
        }
        *ns = OpenOwnNamespace();
        Enter(host_.Get());
    }
    // `ip` runs as another process, so /proc/self would name that process's descriptors; the pid
    // names this process's table, where remote_ is open.
    std::string remotePath =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(remote_.Get());
    // The peer's namespace is named by a path: `ip` opens it itself.
    std::vector<std::pair<int, std::vector<std::string>>> steps = {
        {client_.Get(), {"ip", "link", "set", "lo", "up"}},
        {client_.Get(),
         {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vr", "netns", remotePath}},
        {client_.Get(), {"ip", "addr", "add", "192.0.2.1/24", "dev", "vc"}},
        {client_.Get(), {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "vc", "nodad"}},
        {client_.Get(), {"ip", "link", "set", "vc", "up"}},
        {client_.Get(), {"ip", "route", "add", "default", "via", "192.0.2.2"}},
        {client_.Get(), {"ip", "-6", "route", "add", "default", "via", "2001:db8::2"}},
        {remote_.Get(), {"ip", "link", "set", "lo", "up"}},
        {remote_.Get(), {"ip", "addr", "add", "192.0.2.2/24", "dev", "vr"}},
        {remote_.Get(), {"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "vr", "nodad"}},
        {remote_.Get(), {"ip", "link", "set", "vr", "up"}},
    };
    for (const char* a : {kDestinationV4, kProxyV4, kProxySourceV4}) {
        steps.push_back(
            {remote_.Get(), {"ip", "addr", "add", std::string(a) + "/32", "dev", "vr"}});
    }
    for (const char* a : {kDestinationV6, kProxyV6, kProxySourceV6}) {
        steps.push_back(
            {remote_.Get(),
             {"ip", "-6", "addr", "add", std::string(a) + "/128", "dev", "vr", "nodad"}});
    }
    for (const auto& [ns, argv] : steps) {
        std::string output;
        if (!RunIn(ns, argv, &output)) {
            error_ = "setting up the namespaces failed at:";
            for (const auto& a : argv) error_ += " " + a;
            error_ += ": " + output;
            return false;
        }
    }
    return true;
}

UniqueFd SocketIn(Namespaces& ns, int netnsFd, int type, const std::string& address,
                  uint16_t port) {
    sockaddr_storage a;
    if (!ParseAddress(address, port, &a)) return {};
    // Records the namespace the thread is in now, which need not be the host, so the thread goes
    // back there afterwards.
    UniqueFd back = OpenOwnNamespace();
    if (!ns.Enter(netnsFd)) return {};
    UniqueFd fd = BoundSocket(a, type);
    ns.Enter(back.Get());
    return fd;
}

UniqueFd ListenIn(Namespaces& ns, int netnsFd, const std::string& address, uint16_t port) {
    return SocketIn(ns, netnsFd, SOCK_STREAM, address, port);
}

bool WaitUntilAccepting(int netnsFd, const std::string& address, uint16_t port) {
    sockaddr_storage a;
    if (!ParseAddress(address, port, &a)) return false;
    UniqueFd back = OpenOwnNamespace();
    if (::setns(netnsFd, CLONE_NEWNET) != 0) return false;
    bool accepting = false;
    // Up to 250 probes 20 ms apart, about five seconds; each probe's socket closes at the end of
    // its pass.
    for (int attempt = 0; attempt < 250 && !accepting; ++attempt) {
        UniqueFd probe(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        accepting = ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&a), AddressLength(a)) == 0;
        if (!accepting) ::usleep(20000);
    }
    ::setns(back.Get(), CLONE_NEWNET);
    return accepting;
}

EchoServer::EchoServer(std::vector<UniqueFd> listeners)
    : listeners_(std::move(listeners)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // The thread starts in the body, once listeners_ and wake_ are set, since Run reads both.
    thread_ = std::thread([this] { Run(); });
}

EchoServer::~EchoServer() {
    uint64_t one = 1;
    // Making the eventfd readable is what ends Run; join then waits for the thread before the
    // members it uses are destroyed.
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
}

std::vector<std::string> EchoServer::Sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

size_t EchoServer::Count() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

void EchoServer::Reset() {
    std::lock_guard lock(mutex_);
    sources_.clear();
}

void EchoServer::Run() {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    auto watch = [&](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, fd, &event);
    };
    watch(wake_.Get());
    for (const auto& l : listeners_) watch(l.Get());
    std::map<int, UniqueFd> connections;
    std::vector<char> buffer(65536);
    epoll_event events[64];
    for (;;) {
        // Blocks with no time-out; only the eventfd write from the destructor stops the loop.
        int n = ::epoll_wait(epoll.Get(), events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            // The wake event ends Run at once, even with other events left in the batch.
            if (fd == wake_.Get()) return;
            bool listener = false;
            for (const auto& l : listeners_) listener |= l.Get() == fd;
            if (listener) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
                if (c < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    // The source is recorded at accept, before any data, so Count rises with each
                    // connection.
                    sources_.push_back(HostText(peer));
                }
                connections.emplace(c, UniqueFd(c));
                watch(c);
                continue;
            }
            ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // A full echo of each chunk keeps the connection; end of data, a read error or a
            // failed write falls through to closing.
            if (got > 0 && WriteAll(fd, buffer.data(), static_cast<size_t>(got))) continue;
            // End of the client's data: the echo is complete, close.
            ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
            // Removed from epoll first; erasing the entry closes the descriptor through its
            // UniqueFd.
            connections.erase(fd);
        }
    }
}

}  // namespace varnelo::testsupport::lab
