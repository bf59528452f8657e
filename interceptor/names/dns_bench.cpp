// Measures how fast a captured program's name lookup is answered: the engine's fake-address
// answer (its DNS endpoint, DnsServer, in "remote" mode) beside a resolver stand-in that answers
// the same queries directly (parses each with ldns and answers with one A record), in one run.
// Two cases: one client asking over loopback UDP, query after query; and TCP_CONNECTIONS
// DNS-over-TCP connections at once, each asking its share of the queries in turn (the stand-in
// serves each connection on a thread of its own). Prints the median and the 99th percentile of
// each, their ratios, and for TCP the queries answered per second.
//
//   dns_bench QUERIES ROUNDS [TCP_CONNECTIONS]   (TCP_CONNECTIONS 0: UDP only; default 48)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/names/dns_answerer.h"
#include "interceptor/names/dns_server.h"
#include "interceptor/names/dns_tcp_framing.h"
#include "testsupport/dns_messages.h"
#include "testsupport/socket_helpers.h"

// Last: ldns's headers define names that C++ headers included after them trip over.
#include <ldns/ldns.h>

namespace {

using namespace varnelo::interceptor;
using varnelo::UniqueFd;
using varnelo::testsupport::BoundSocket;
using varnelo::testsupport::ConnectTo;
using varnelo::testsupport::DnsAnswer;
using varnelo::testsupport::DnsQuery;
using varnelo::testsupport::Loopback;
using varnelo::testsupport::MakeAddress;
using varnelo::testsupport::ReadExactly;
using varnelo::testsupport::SendAll;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "dns_bench: %s\n", what.c_str());
    std::exit(1);
}

// A socket of `type` bound to a free port of 127.0.0.1 (listening when it is a stream socket).
UniqueFd LoopbackSocket(int type, uint16_t* port) {
    UniqueFd fd = BoundSocket(MakeAddress("127.0.0.1", 0), type);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (!fd.Valid() || ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        Die("cannot bind a socket on 127.0.0.1");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A UDP server on 127.0.0.1 answering each datagram with `answer` until stopped.
class Server {
  public:
    using Answer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;
    explicit Server(Answer answer) : answer_(std::move(answer)) {
        fd_ = LoopbackSocket(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Server() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

  private:
    void Run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_.load()) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_.Get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            auto reply = answer_(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
            if (reply)
                ::sendto(fd_.Get(), reply->data(), reply->size(), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    Answer answer_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A DNS-over-TCP server on 127.0.0.1 answering each framed query with `answer`, a thread per
// connection, until stopped.
class TcpServer {
  public:
    explicit TcpServer(Server::Answer answer) : answer_(std::move(answer)) {
        fd_ = LoopbackSocket(SOCK_STREAM, &port_);
        thread_ = std::thread([this] { Accept(); });
    }
    ~TcpServer() {
        stop_.store(true);
        thread_.join();
        for (auto& t : connections_) t.join();
    }
    uint16_t Port() const { return port_; }

  private:
    void Accept() {
        while (!stop_.load()) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) connections_.emplace_back([this, c] { Serve(UniqueFd(c)); });
        }
    }
    void Serve(UniqueFd fd) {
        std::vector<uint8_t> query;
        while (!stop_.load()) {
            pollfd p{fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) continue;
            uint8_t prefix[2];
            if (!ReadExactly(fd.Get(), prefix, 2)) return;
            query.resize((size_t{prefix[0]} << 8) | prefix[1]);
            if (!ReadExactly(fd.Get(), query.data(), query.size())) return;
            auto reply = answer_(query);
            std::vector<uint8_t> frame;
            if (!reply || !AppendDnsTcpFrame(*reply, &frame)) return;
            if (!SendAll(fd.Get(), frame.data(), frame.size())) return;
        }
    }
    Server::Answer answer_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// The stand-in: a resolver that knows every name (192.0.2.1), answering as a cache would.
std::optional<std::vector<uint8_t>> StandInAnswer(std::span<const uint8_t> query) {
    return DnsAnswer(query, "300 IN A 192.0.2.1", /*recursionAvailable=*/true);
}

std::vector<uint8_t> Query(uint16_t id, const std::string& name) {
    std::vector<uint8_t> query = DnsQuery(id, name, LDNS_RR_TYPE_A);
    if (query.empty()) Die("cannot make a query");
    return query;
}

// Round-trip times (microseconds) of `count` queries to 127.0.0.1:port, names cycling over 1000.
std::vector<double> Measure(uint16_t port, int count, int round) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    std::vector<double> times;
    std::vector<uint8_t> buffer(65536);
    for (int i = 0; i < count; ++i) {
        auto query = Query(static_cast<uint16_t>(i),
                           "host" + std::to_string((i + round * 7) % 1000) + ".example.");
        auto start = Clock::now();
        if (::send(fd.Get(), query.data(), query.size(), 0) < 0) Die("send");
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) Die("no answer within 2 s");
        if (::recv(fd.Get(), buffer.data(), buffer.size(), 0) <= 0) Die("recv");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return times;
}

// `connections` DNS-over-TCP connections to 127.0.0.1:port asking at once, `count` queries in
// all, each connection its share in turn. Round-trip times (microseconds) and the queries
// answered per second.
std::vector<double> MeasureTcp(uint16_t port, int count, int connections, int round,
                               double* perSecond) {
    std::vector<UniqueFd> fds;
    for (int c = 0; c < connections; ++c) {
        fds.push_back(ConnectTo(port));
        if (!fds.back().Valid()) Die("cannot connect over TCP");
    }
    std::vector<std::vector<double>> times(static_cast<size_t>(connections));
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            std::vector<uint8_t> frame, answer;
            for (int i = c; i < count; i += connections) {
                frame.clear();
                AppendDnsTcpFrame(
                    Query(static_cast<uint16_t>(i),
                          "host" + std::to_string((i + round * 7) % 1000) + ".example."),
                    &frame);
                const int fd = fds[static_cast<size_t>(c)].Get();
                auto start = Clock::now();
                uint8_t prefix[2];
                if (!SendAll(fd, frame.data(), frame.size()) || !ReadExactly(fd, prefix, 2)) {
                    Die("no TCP answer within 10 s");
                }
                answer.resize((size_t{prefix[0]} << 8) | prefix[1]);
                if (!ReadExactly(fd, answer.data(), answer.size())) Die("a TCP answer broke off");
                times[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    auto start = Clock::now();
    go.store(true);
    for (auto& t : clients) t.join();
    *perSecond = count / std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    return all;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int queries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int tcpConnections = argc > 3 ? std::atoi(argv[3]) : 48;
    if (queries <= 0 || rounds <= 0 || tcpConnections < 0) {
        Die("usage: dns_bench QUERIES ROUNDS [TCP_CONNECTIONS]");
    }

    FakeAddressPool pool;
    DnsServerOptions options;
    options.setting = [] { return *ParseDnsSetting("remote"); };
    DnsServer engine(pool, nullptr, options);
    std::string error;
    if (!engine.Start(0, &error)) Die(error);
    // A and AAAA answers never reach the upstream; it must only be set.
    engine.SetUpstream(UpstreamRoute::Create({"127.0.0.1", 9, "", ""}));
    Server standIn(StandInAnswer);

    std::vector<double> engineAll, standInAll;
    std::printf("%-6s %-28s %-28s %s\n", "round", "stand-in median / p99 (us)",
                "engine median / p99 (us)", "ratio (median, p99)");
    for (int round = 0; round < rounds; ++round) {
        auto s = Measure(standIn.Port(), queries, round);
        auto e = Measure(engine.Port(), queries, round);
        standInAll.insert(standInAll.end(), s.begin(), s.end());
        engineAll.insert(engineAll.end(), e.begin(), e.end());
        std::printf("%-6d %10.1f / %-15.1f %10.1f / %-15.1f %.2f, %.2f\n", round + 1,
                    Percentile(s, 0.5), Percentile(s, 0.99), Percentile(e, 0.5),
                    Percentile(e, 0.99), Percentile(e, 0.5) / Percentile(s, 0.5),
                    Percentile(e, 0.99) / Percentile(s, 0.99));
    }
    std::printf("%-6s %10.1f / %-15.1f %10.1f / %-15.1f %.2f, %.2f\n", "all",
                Percentile(standInAll, 0.5), Percentile(standInAll, 0.99),
                Percentile(engineAll, 0.5), Percentile(engineAll, 0.99),
                Percentile(engineAll, 0.5) / Percentile(standInAll, 0.5),
                Percentile(engineAll, 0.99) / Percentile(standInAll, 0.99));
    if (tcpConnections == 0) return 0;

    // Below the endpoint's limit of TCP connections, so that none is closed for another.
    TcpServer tcpStandIn(StandInAnswer);
    std::printf("\nDNS over TCP, %d connections at once\n", tcpConnections);
    std::printf("%-6s %-34s %-34s %s\n", "round", "stand-in median / p99 (us), q/s",
                "engine median / p99 (us), q/s", "ratio (median, p99, q/s)");
    for (int round = 0; round < rounds; ++round) {
        double standInRate = 0, engineRate = 0;
        auto s = MeasureTcp(tcpStandIn.Port(), queries, tcpConnections, round, &standInRate);
        auto e = MeasureTcp(engine.Port(), queries, tcpConnections, round, &engineRate);
        std::printf("%-6d %8.1f / %-8.1f %9.0f      %8.1f / %-8.1f %9.0f      %.2f, %.2f, %.2f\n",
                    round + 1, Percentile(s, 0.5), Percentile(s, 0.99), standInRate,
                    Percentile(e, 0.5), Percentile(e, 0.99), engineRate,
                    Percentile(e, 0.5) / Percentile(s, 0.5),
                    Percentile(e, 0.99) / Percentile(s, 0.99), engineRate / standInRate);
    }
    return 0;
}
