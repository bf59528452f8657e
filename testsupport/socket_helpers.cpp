/*
 * Implements the test socket helpers on plain blocking POSIX calls. Addresses travel as
 * sockaddr_storage, whose family picks the sockaddr_in or sockaddr_in6 view, and WholeBuffer
 * supplies the retry loop that SendAll, WriteAll and ReadExactly share.
 */
#include "testsupport/socket_helpers.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnelo::testsupport {
namespace {

// Runs `transfer` (a read or a write of at most the bytes left) until `size` bytes have gone;
// false at an error, a time-out or the peer's end first. Interrupted calls are resumed.
template <typename Byte, typename Transfer>
bool WholeBuffer(Byte* bytes, size_t size, Transfer transfer) {
    // A zero return ends the loop as a failure: for reads it is the peer's end, so a short stream
    // is not taken for a complete one. A time-out shows up as -1 and fails too.
    while (size > 0) {
        ssize_t n = transfer(bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ParseAddress(const std::string& host, uint16_t port, sockaddr_storage* out) {
    std::memset(out, 0, sizeof *out);
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

sockaddr_storage MakeAddress(const std::string& host, uint16_t port) {
    sockaddr_storage address;
    ParseAddress(host, port, &address);
    return address;
}

socklen_t AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string HostText(const sockaddr_storage& address) {
    // Zero-filled, so the result is "" if inet_ntop fails; INET6_ADDRSTRLEN fits the text of
    // either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof text);
    }
    return text;
}

uint16_t PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                     : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

void SetTimeouts(int fd, int seconds) {
    timeval timeout{seconds, 0};
    // A blocking call that waits longer than this fails with -1, which WholeBuffer and ReadToEnd
    // report as false.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

UniqueFd ConnectTo(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(port);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // Set after connect, so the connect itself waits as long as the system allows.
    SetTimeouts(fd.Get(), 10);
    return fd;
}

UniqueFd BoundSocket(const sockaddr_storage& address, int type, int backlog) {
    UniqueFd fd(socket(address.ss_family, type | SOCK_CLOEXEC, 0));
    int one = 1;
    // Set before bind so a port still held by recently closed connections can be bound again.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) != 0 ||
        (type == SOCK_STREAM && listen(fd.Get(), backlog) != 0)) {
        return {};
    }
    return fd;
}

bool SendAll(int fd, const void* data, size_t size) {
    return WholeBuffer(static_cast<const char*>(data), size, [fd](const char* bytes, size_t left) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        return send(fd, bytes, left, MSG_NOSIGNAL);
    });
}

bool SendAll(int fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }

bool WriteAll(int fd, const void* data, size_t size) {
    return WholeBuffer(static_cast<const char*>(data), size,
                       [fd](const char* bytes, size_t left) { return write(fd, bytes, left); });
}

bool ReadExactly(int fd, void* data, size_t size) {
    return WholeBuffer(static_cast<char*>(data), size,
                       [fd](char* bytes, size_t left) { return read(fd, bytes, left); });
}

bool ReadToEnd(int fd, std::string* data) {
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's end and the only success; bytes are appended to what *data already
        // holds. An interrupted recv is not resumed here and ends with false.
        if (got == 0) return true;
        if (got < 0) return false;
        data->append(buffer, static_cast<size_t>(got));
    }
}

std::string Pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // For seed 0 the state starts at 1, not 0, which the xorshift steps below would keep at zero;
    // each byte is the low 8 bits of the state after one round.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

}  // namespace varnelo::testsupport
