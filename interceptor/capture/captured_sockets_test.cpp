#include "interceptor/capture/captured_sockets.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor {
namespace {

using namespace testsupport;

uint64_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A receiver on loopback: what a datagram's source looked like to it.
struct Receiver {
    explicit Receiver(const std::string& host) : fd(BoundSocket(MakeAddress(host, 0), SOCK_DGRAM)) {
        socklen_t length = sizeof address;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    }
    sockaddr_storage Receive() const {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        char byte;
        SetTimeouts(fd.Get(), 5);
        ::recvfrom(fd.Get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return from;
    }
    UniqueFd fd;
    sockaddr_storage address{};
};

TEST(UdpSenderOf, FindsTheSocketADatagramCameFromAndNothingOnceItIsClosed) {
    struct Case {
        const char* what;
        int family;
        const char* receiver;
        bool connect;
    };
    const Case cases[] = {
        {"unconnected IPv4", AF_INET, "127.0.0.1", false},
        {"connected IPv4", AF_INET, "127.0.0.1", true},
        {"another loopback address", AF_INET, "127.0.0.2", false},
        {"dual-stack IPv6 to an IPv4 receiver", AF_INET6, "127.0.0.1", false},
        {"IPv6", AF_INET6, "::1", true},
    };
    UniqueFd diag = OpenSocketDiag();
    ASSERT_TRUE(diag.Valid());
    for (const Case& c : cases) {
        Receiver receiver(c.receiver);
        ASSERT_TRUE(receiver.fd.Valid()) << c.what;
        UniqueFd sender(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage to = receiver.address;
        if (c.family == AF_INET6 && to.ss_family == AF_INET)
            to = MakeAddress("::ffff:" + HostText(receiver.address), PortOf(receiver.address));
        if (c.connect) {
            ASSERT_EQ(::connect(sender.Get(), reinterpret_cast<sockaddr*>(&to), AddressLength(to)),
                      0)
                << c.what;
        }
        ASSERT_EQ(
            ::sendto(sender.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), AddressLength(to)),
            1)
            << c.what;
        const sockaddr_storage from = receiver.Receive();
        auto found = UdpSenderOf(diag.Get(), from, receiver.address);
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->inode, InodeOf(sender.Get())) << c.what;
        EXPECT_EQ(found->uid, ::geteuid()) << c.what;
        // Found by its own address alone too, as when rules rewrote where the datagram went.
        auto bound = UdpSocketBoundTo(diag.Get(), from);
        ASSERT_TRUE(bound) << c.what;
        EXPECT_EQ(bound->inode, found->inode) << c.what;
        sender.Reset();
        EXPECT_FALSE(UdpSenderOf(diag.Get(), from, receiver.address)) << c.what;
        EXPECT_FALSE(UdpSocketBoundTo(diag.Get(), from)) << c.what;
    }
}

// A process that sends one datagram to `to` from a socket of its own and waits to be killed.
pid_t SendFromChild(const sockaddr_storage& to) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::socket(to.ss_family, SOCK_DGRAM, 0);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
        for (;;) ::pause();
    }
    return pid;
}

TEST(CapturedSockets, AdmitsOnlySocketsThatACapturedProcessHolds) {
    Receiver receiver("127.0.0.1");
    std::vector<pid_t> captured = {::getpid()};
    std::atomic<bool> all{false};
    CapturedSockets sockets([&] { return captured; }, [&] { return all.load(); });

    UniqueFd own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(own.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&receiver.address),
             sizeof(sockaddr_in));
    const sockaddr_storage fromOwn = receiver.Receive();
    auto admitted = sockets.Sender(fromOwn, receiver.address);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->inode, InodeOf(own.Get()));

    // Another process's socket: not held by a captured process.
    pid_t child = SendFromChild(receiver.address);
    ASSERT_GT(child, 0);
    const sockaddr_storage fromChild = receiver.Receive();
    all = true;  // every process captured
    EXPECT_TRUE(sockets.Sender(fromChild, receiver.address));
    all = false;
    EXPECT_FALSE(sockets.Sender(fromChild, receiver.address));
    // The child captured since: admitted once the refusal has aged and the engine reads again.
    captured.push_back(child);
    bool found = false;
    for (int i = 0; i < 3000 && !found; ++i) {
        found = sockets.Sender(fromChild, receiver.address).has_value();
        if (!found) ::usleep(1000);
    }
    EXPECT_TRUE(found);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Its socket is gone with it; the engine's own is still admitted.
    EXPECT_FALSE(sockets.Sender(fromChild, receiver.address));
    EXPECT_TRUE(sockets.Sender(fromOwn, receiver.address));
}

// Another user's socket, refused while no process was captured, does not hold back the first
// socket of a process captured just after.
TEST(CapturedSockets, AProcessCapturedJustAfterAnotherUsersSocketWasRefusedIsAdmittedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a socket of another user)";
    Receiver receiver("127.0.0.1");
    std::vector<pid_t> captured;
    CapturedSockets sockets([&] { return captured; }, [] { return false; });
    pid_t other = ::fork();
    if (other == 0) {  // only async-signal-safe calls here
        if (::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver.address),
                 sizeof(sockaddr_in));
        for (;;) ::pause();
    }
    ASSERT_GT(other, 0);
    const sockaddr_storage fromOther = receiver.Receive();
    EXPECT_FALSE(sockets.Sender(fromOther, receiver.address));
    ::usleep(10000);  // past the pause after a read that found nothing

    captured.push_back(::getpid());
    UniqueFd own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(own.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&receiver.address),
             sizeof(sockaddr_in));
    EXPECT_TRUE(sockets.Sender(receiver.Receive(), receiver.address));
    EXPECT_FALSE(sockets.Sender(fromOther, receiver.address));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// Another process of the same user floods from many sockets: each is looked up, but /proc is
// read only now and then, and a socket refused once is refused again without a look.
TEST(CapturedSockets, AFloodOfUnknownSocketsReadsProcOnlyNowAndThen) {
    Receiver receiver("127.0.0.1");
    CapturedSockets sockets([] { return std::vector<pid_t>{::getpid()}; }, [] { return false; });
    constexpr int kSockets = 150;  // their datagrams fit in the receiver's buffer
    pid_t child = ::fork();
    if (child == 0) {  // only async-signal-safe calls here
        for (int i = 0; i < kSockets; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver.address),
                     sizeof(sockaddr_in));
        }
        for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    std::vector<sockaddr_storage> sources;
    for (int i = 0; i < kSockets; ++i) sources.push_back(receiver.Receive());
    for (int pass = 0; pass < 4; ++pass) {
        for (const auto& from : sources) EXPECT_FALSE(sockets.Sender(from, receiver.address));
    }
    // Each read that found nothing is followed by nine times its duration without one, and a
    // lookup takes a system call or two: far fewer reads than sockets.
    EXPECT_GE(sockets.Reads(), 1u);
    EXPECT_LT(sockets.Reads(), kSockets / 5u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace varnelo::interceptor
