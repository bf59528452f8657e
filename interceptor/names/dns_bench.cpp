// Measures how fast a captured program's name lookup is answered: the engine's fake-address
// answer (its DNS endpoint, DnsServer, in "remote" mode) beside a resolver stand-in that answers
// the same queries directly (parses each with ldns and answers with one A record), in one run,
// over loopback UDP. Prints the median and the 99th percentile of each and their ratios.
//
//   dns_bench QUERIES ROUNDS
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
#include "testsupport/dns_messages.h"
#include "testsupport/socket_helpers.h"

// Last: ldns's headers define names that C++ headers included after them trip over.
#include <ldns/ldns.h>

namespace {

using namespace varnelo::interceptor;
using varnelo::UniqueFd;
using varnelo::testsupport::DnsAnswer;
using varnelo::testsupport::DnsQuery;
using varnelo::testsupport::Loopback;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "dns_bench: %s\n", what.c_str());
    std::exit(1);
}

// A UDP server on 127.0.0.1 answering each datagram with `answer` until stopped.
class Server {
  public:
    using Answer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;
    explicit Server(Answer answer) : answer_(std::move(answer)) {
        fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            Die("cannot bind a UDP socket on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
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

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int queries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (queries <= 0 || rounds <= 0) Die("usage: dns_bench QUERIES ROUNDS");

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
    return 0;
}
