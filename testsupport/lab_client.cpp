/*
 * Runs a forked client process that reads fixed-size Command records from one pipe and answers
 * each with a fixed-size report on another. Every public method of Client goes through
 * Client::Command. Command writes one record and blocks until a report arrives, so commands run
 * one at a time and in order. In the child, ClientMain dispatches on the kind: it connects and
 * checks echoes directly or from a grandchild, execs a program, or makes a socket that a later
 * command connects through the global kept socket.
 */
#include "testsupport/lab_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace varnelo::testsupport::lab {

namespace {

// Every report has exactly this size, so the reader takes whole records without a length prefix.
constexpr size_t kReportSize = 160;

// Written raw to a pipe between a process and its fork, so both ends share the layout. Fixed char
// arrays keep the record free of pointers.
struct Command {
    // 'c' connect, 'f' connect from a grandchild, 'x' run a program, 'p' make a socket and keep
    // it, 'h' connect the kept socket
    char kind;
    char program[256];
    char extra[32];  // a third argument for 'x'
    char address[64];
    uint16_t port;
    int connections;
    int bytes;
};

unsigned char PayloadByte(int connection, int index) {
    // index * 7 alone repeats every 256 bytes, so the index >> 8 term shifts each 256-byte block.
    // E.g. connection 1, index 300 gives 31 + 2100 + 1 = 2132, which is 84 as a byte.
    return static_cast<unsigned char>(connection * 31 + index * 7 + (index >> 8));
}

// The peer a connected socket reports must be the address the program connected to, whatever
// carried the connection.
bool PeerIs(int fd, const sockaddr_storage& expected) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family != expected.ss_family) return false;
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& b = reinterpret_cast<const sockaddr_in&>(expected);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    // Any family other than AF_INET is compared as IPv6.
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(expected);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// This socket exists only in the client process. 'p' replaces it, closing any earlier one, and 'h'
// takes it, leaving -1.
int g_keptSocket = -1;  // made by 'p', connected by 'h'

// The client's work: all connections opened first, so that they are carried at the same time.
std::string ConnectAndCheck(const Command& command) {
    sockaddr_storage address;
    if (!ParseAddress(command.address, command.port, &address)) return "bad address";
    const socklen_t length = AddressLength(address);
    std::vector<int> fds;
    std::string result = "ok";
    // The loop stops at the first failure; sockets already made stay in fds and are closed at the
    // end.
    for (int i = 0; i < command.connections && result == "ok"; ++i) {
        // 'h' uses the kept socket once, so a second iteration would get -1 and report no socket.
        int fd = command.kind == 'h' ? std::exchange(g_keptSocket, -1)
                                     : ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "no socket";
        SetTimeouts(fd, 10);
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            result = "connect " + std::to_string(i) + ": " + std::strerror(errno);
        } else if (!PeerIs(fd, address)) {
            result = "getpeername " + std::to_string(i) + " is not the address connected to";
        }
    }
    // microsocks ends a connection as soon as one side half-closes, so the client reads the whole
    // echo before it closes.
    std::vector<unsigned char> buffer(static_cast<size_t>(command.bytes));
    for (size_t i = 0; i < fds.size() && result == "ok"; ++i) {
        // Each connection gets its own pattern, so bytes echoed on the wrong connection show up as
        // corruption.
        for (int j = 0; j < command.bytes; ++j) buffer[j] = PayloadByte(static_cast<int>(i), j);
        if (!WriteAll(fds[i], buffer.data(), buffer.size())) result = "send " + std::to_string(i);
    }
    for (size_t i = 0; i < fds.size() && result == "ok"; ++i) {
        size_t got = 0;
        bool intact = true;
        while (got < static_cast<size_t>(command.bytes)) {
            // Reads land at the start of the buffer but never ask for more than the bytes still
            // expected. The byte at k is therefore checked against position got + k.
            ssize_t n = ::read(fds[i], buffer.data(), buffer.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // End of file or an error stops reading, and the shortfall is reported with the count
            // received.
            if (n <= 0) break;
            for (ssize_t k = 0; k < n; ++k) {
                if (buffer[k] != PayloadByte(static_cast<int>(i), static_cast<int>(got + k)))
                    intact = false;
            }
            got += static_cast<size_t>(n);
        }
        if (got != static_cast<size_t>(command.bytes) || !intact) {
            result = "connection " + std::to_string(i) + " echoed " + std::to_string(got) +
                     " bytes" + (intact ? "" : ", corrupted");
        }
    }
    for (int fd : fds) ::close(fd);
    return result;
}

void Report(int fd, const std::string& text) {
    char report[kReportSize] = {};
    // The array starts zeroed and at most kReportSize - 1 bytes are copied, so the report is
    // always NUL-terminated; longer text is cut.
    std::strncpy(report, text.c_str(), kReportSize - 1);
    WriteAll(fd, report, kReportSize);
}

[[noreturn]] void ClientMain(int commands, int reports) {
    ::alarm(120);  // never outlive a broken test for long
    Command command;
    // The loop ends when the command pipe reaches end of file, which happens when Client's
    // destructor closes the write end.
    while (ReadExactly(commands, &command, sizeof command)) {
        if (command.kind == 'x') {
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                std::string port = std::to_string(command.port);
                // If exec with the extra argument fails, the second execl tries again without it;
                // the grandchild exits 127 only when both fail.
                if (command.extra[0]) {
                    ::execl(command.program, command.program, command.address, port.c_str(),
                            command.extra, nullptr);
                }
                ::execl(command.program, command.program, command.address, port.c_str(), nullptr);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            // "killed" covers any end other than a normal exit, such as a signal.
            Report(reports,
                   WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed");
        } else if (command.kind == 'p') {
            sockaddr_storage address;
            ParseAddress(command.address, command.port, &address);
            if (g_keptSocket >= 0) ::close(g_keptSocket);
            g_keptSocket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            Report(reports, g_keptSocket >= 0 ? "ok" : "socket failed");
        } else if (command.kind == 'f') {
            pid_t grandchild = ::fork();
            // The grandchild writes its report on the shared pipe itself. The child waits for it,
            // so the next command is not read before that report is written.
            if (grandchild == 0) {
                Report(reports, ConnectAndCheck(command));
                ::_exit(0);
            }
            ::waitpid(grandchild, nullptr, 0);
        } else {
            Report(reports, ConnectAndCheck(command));
        }
    }
    ::_exit(0);
}

}  // namespace

Client::Client() {
    int commands[2], reports[2];
    // On failure no child is forked, and the object keeps no child.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        DieWithParent(parent);
        // Only the two pipes stay open: a copy of an engine socket held here would keep it alive
        // after the engine closed it.
        ::dup2(commands[0], 3);
        ::dup2(reports[1], 4);
        ::close_range(5, ~0U, 0);
        // ClientMain never returns, so the child never reaches the parent's code below. Moving the
        // pipes to the fixed numbers 3 and 4 lets close_range from 5 drop the original pipe
        // descriptors along with everything else.
        ClientMain(3, 4);
    }
    ::close(commands[0]);
    ::close(reports[1]);
    // The parent keeps the command write end and the report read end. The child's ends were closed
    // just above, so each side sees end of file when the other goes.
    commands_ = UniqueFd(commands[1]);
    reports_ = UniqueFd(reports[0]);
    child_ = Child(pid);
}

Client::~Client() {
    commands_.Reset();  // end of commands: the child leaves
    // Kill sends SIGKILL and reaps, so the child is gone on return even if it was busy with a
    // command.
    child_.Kill();
}

std::string Client::Connect(const std::string& address, uint16_t port, int connections, int bytes) {
    return Command('c', address, port, connections, bytes);
}

std::string Client::ConnectFromChild(const std::string& address, uint16_t port) {
    return Command('f', address, port, 1, 1000);
}

std::string Client::Run(const std::string& program, const std::string& address, uint16_t port,
                        const std::string& extra) {
    // 'x' ignores connections and bytes, hence the zeros.
    return Command('x', address, port, 0, 0, program, extra);
}

std::string Client::MakeSocket(const std::string& address) {
    // 'p' uses only the address's family, so the port is 0.
    return Command('p', address, 0, 0, 0);
}

std::string Client::ConnectMadeSocket(const std::string& address, uint16_t port) {
    return Command('h', address, port, 1, 1000);
}

std::string Client::Command(char kind, const std::string& address, uint16_t port, int connections,
                            int bytes, const std::string& program, const std::string& extra) {
    // The struct keyword is needed because this method's name hides the type. {} zeroes the
    // arrays, so the strncpy limits of size - 1 keep each string terminated.
    struct Command command {};
    command.kind = kind;
    std::strncpy(command.program, program.c_str(), sizeof command.program - 1);
    std::strncpy(command.extra, extra.c_str(), sizeof command.extra - 1);
    std::strncpy(command.address, address.c_str(), sizeof command.address - 1);
    command.port = port;
    command.connections = connections;
    command.bytes = bytes;
    if (!WriteAll(commands_.Get(), &command, sizeof command)) return "client gone";
    pollfd p{reports_.Get(), POLLIN, 0};
    // A report not ready within 60 seconds is returned as a failure.
    if (::poll(&p, 1, 60000) != 1) return "client did not report in time";
    char report[kReportSize];
    if (!ReadExactly(reports_.Get(), report, kReportSize)) return "client gone";
    // Terminates the text even if the record holds no NUL.
    report[kReportSize - 1] = '\0';
    return report;
}

}  // namespace varnelo::testsupport::lab
