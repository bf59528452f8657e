/*
 * Serves a loopback SOCKS5 proxy for tests. Serve counts each accepted connection in active_ and
 * mostActive_ and runs Handshake. Handshake reads the greeting, the optional RFC 1929
 * authentication and an IPv4 CONNECT, then records the session and target under mutex_. It then
 * either sends the configured refusal or connects and relays with Splice. Any short or malformed
 * message ends the handshake with no reply.
 */
#include "interceptor/proxy/socks5_proxy_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>

#include <arpa/inet.h>

namespace varnelo::interceptor::testing {

using namespace testsupport;

namespace {

// Copies both ways, passing each end on as a half-close, until both have ended.
void Splice(int a, int b) {
    // open[i] is cleared when side i reaches end of stream, and the loop runs until both sides
    // have ended.
    bool open[2] = {true, true};
    char buffer[16384];
    while (open[0] || open[1]) {
        pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                         {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        // Ten seconds with no traffic on either side, or a poll error, ends the relay.
        if (poll(fds, 2, 10000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are accepted too, so that recv reports the end of stream or the
            // error.
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t got = recv(from, buffer, sizeof buffer, 0);
            if (got < 0) return;
            if (got == 0) {
                // An end on one side becomes a write shutdown on the other, so the peer sees the
                // half-close while the other direction keeps flowing.
                shutdown(to, SHUT_WR);
                open[i] = false;
            } else if (!SendAll(to, std::string(buffer, static_cast<size_t>(got)))) {
                return;
            }
        }
    }
}

}  // namespace

// The flag is copied into an atomic so that SetOneMessagePerRead can change it while connections
// are being served.
TestProxy::TestProxy(TestProxyOptions options)
    : options_(std::move(options)),
      oneMessagePerRead_(options_.oneMessagePerRead),
      server_([this](int fd) { Serve(fd); }) {}

sockaddr_in TestProxy::LastTarget() {
    std::lock_guard lock(mutex_);
    return lastTarget_;
}

std::vector<ProxySession> TestProxy::Sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
}

namespace {

size_t Waiting(int fd) {
    int count = 0;
    // FIONREAD reports bytes that were received but not yet read. A failed ioctl leaves the count
    // at 0.
    ioctl(fd, FIONREAD, &count);
    return static_cast<size_t>(count);
}

}  // namespace

bool TestProxy::ReadMessage(int fd, std::string& message, size_t size) {
    if (!oneMessagePerRead_) {
        message.resize(size);
        return ReadExactly(fd, message.data(), size);
    }
    char buffer[1024];
    // One recv stands for the whole message: fewer than size bytes fails, and any bytes beyond
    // size are dropped.
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < static_cast<ssize_t>(size)) return false;
    message.assign(buffer, size);
    return true;
}

void TestProxy::Serve(int fd) {
    int now = ++active_;
    // compare_exchange_weak reloads most when it fails, so the loop retries until it stores now or
    // finds a larger value already stored.
    for (int most = mostActive_.load();
         now > most && !mostActive_.compare_exchange_weak(most, now);) {
    }
    ProxySession session;
    Handshake(fd, session);
    --active_;
}

void TestProxy::Handshake(int fd, ProxySession& session) {
    if (options_.silent) {
        std::string ignored;
        ReadToEnd(fd, &ignored);  // until the relay gives up
        return;
    }
    // Message lengths are read from the first bytes; one-message-per-read mode reads the whole
    // message (and drops anything after it) in one go, as the servers that do so do.
    std::string message;
    if (oneMessagePerRead_) {
        char buffer[1024];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // The greeting is VER NMETHODS METHODS, so fewer than 3 bytes or a version other than 5
        // ends the connection.
        if (got < 3 || buffer[0] != 5) return;
        // The method list is cut to the bytes actually read. For example, NMETHODS 3 in a 4-byte
        // read yields only 2 methods.
        message.assign(buffer + 2, std::min<size_t>(static_cast<uint8_t>(buffer[1]), got - 2));
    } else {
        if (!ReadMessage(fd, message, 2) || message[0] != 5) return;
        size_t count = static_cast<uint8_t>(message[1]);
        if (!ReadMessage(fd, message, count)) return;
    }
    // Nonzero means the client sent more behind its greeting. In one-message-per-read mode the
    // first recv may already have taken and dropped those bytes.
    session.behindGreeting = Waiting(fd);
    if (options_.refusesPipelined && session.behindGreeting > 0) return;
    // Only method 2 is accepted when a user is configured, and only method 0 otherwise.
    uint8_t wanted = options_.user.empty() ? 0 : 2;
    if (message.find(static_cast<char>(wanted)) == std::string::npos) {
        SendAll(fd, std::string("\x05\xFF", 2));
        return;
    }
    SendAll(fd, std::string{5, static_cast<char>(wanted)});
    if (wanted == 2) {
        std::string user, password;
        if (oneMessagePerRead_) {
            char buffer[1024];
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // Every length is checked against what arrived. For example, "al" and "pwd" need 3 + 2
            // + 3 = 8 bytes.
            if (got < 3 || buffer[0] != 1) return;
            size_t userLength = static_cast<uint8_t>(buffer[1]);
            if (static_cast<size_t>(got) < 3 + userLength) return;
            user.assign(buffer + 2, userLength);
            size_t passwordLength = static_cast<uint8_t>(buffer[2 + userLength]);
            if (static_cast<size_t>(got) < 3 + userLength + passwordLength) return;
            password.assign(buffer + 3 + userLength, passwordLength);
        } else {
            if (!ReadMessage(fd, message, 2) || message[0] != 1) return;
            if (!ReadMessage(fd, user, static_cast<uint8_t>(message[1]))) return;
            if (!ReadMessage(fd, message, 1)) return;
            if (!ReadMessage(fd, password, static_cast<uint8_t>(message[0]))) return;
        }
        bool good = user == options_.user && password == options_.password;
        // Status 0 accepts; 1 refuses, and the refusal is counted in authFailures_.
        SendAll(fd, std::string{1, static_cast<char>(good ? 0 : 1)});
        if (!good) {
            ++authFailures_;
            return;
        }
    }
    auto answered = std::chrono::steady_clock::now();
    // A client that sends no request within closeIdleMs after the last answer is dropped without a
    // reply.
    if (options_.closeIdleMs > 0) {
        pollfd request{fd, POLLIN, 0};
        if (poll(&request, 1, options_.closeIdleMs) <= 0) return;
    }
    // Byte 1 must be CONNECT and byte 3 must be ATYP IPv4. Bytes 4 to 7 are the address and 8 to 9
    // the port, both copied in network order.
    if (!ReadMessage(fd, message, 10) || message[1] != 1 || message[3] != 1) return;
    session.requested = true;
    session.lateRequest =
        std::chrono::steady_clock::now() - answered >= std::chrono::milliseconds(50);
    // These bytes came behind the request before any reply, meaning data the client pipelined.
    session.behindRequest = Waiting(fd);
    if (options_.closesLateRequests && session.lateRequest) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr, message.data() + 4, 4);
    std::memcpy(&target.sin_port, message.data() + 8, 2);
    {
        // sessions_ and lastTarget_ are read by the test thread through Sessions and LastTarget.
        std::lock_guard lock(mutex_);
        lastTarget_ = target;
        sessions_.push_back(session);
    }
    std::string reply = {5, static_cast<char>(options_.connectReply), 0, 1, 127, 0, 0, 1, 0, 0};
    if (options_.connectReply != 0) {
        SendAll(fd, reply);
        return;
    }
    UniqueFd out(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(out.Get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // Code 5 is the RFC 1928 reply for a refused connection.
        reply[1] = 5;
        SendAll(fd, reply);
        return;
    }
    ++connected_;
    SetTimeouts(out.Get(), 10);
    // The banner arrives directly behind the reply in the same write, as the first bytes of the
    // relayed stream would.
    if (!SendAll(fd, reply + options_.banner)) return;
    Splice(fd, out.Get());
}

}  // namespace varnelo::interceptor::testing
