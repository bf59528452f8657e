// The cost of the status snapshot with many live connections (scripts/bench-status): a relay
// carries COUNT (5000) connections from a client process to a server process, all held open, and
// each part of a snapshot is timed ROUNDS (20) times beside a reference measured in the same run:
// one read of the kernel's TCP table (/proc/net/tcp and tcp6), what any tool that lists sockets
// pays once.
//   report       the relay's thread describes every live connection (Relay::Report)
//   json         the text written from it (StatusJson), owners already known
//   owners       finding every connection's process from scratch (the first snapshot after the
//                connections appeared; later snapshots look up only new ones)
// Prints the median and the spread (min-max) of each in milliseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/capture/socket_owners.h"
#include "interceptor/relay/relay.h"
#include "interceptor/status_snapshot.h"
#include "testsupport/socket_helpers.h"

using namespace varnelo::interceptor;

namespace {

using Clock = std::chrono::steady_clock;

using varnelo::testsupport::Loopback;

void RaiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A child that accepts `count` connections on `listener` and holds them until killed.
pid_t Server(int listener, int count) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    RaiseFileLimit();
    std::vector<int> held;
    while (static_cast<int>(held.size()) < count) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) held.push_back(fd);
    }
    pause();
    _exit(0);
}

// A child that opens `count` connections to the relay, holds them and says so on `ready`.
pid_t Clients(uint16_t port, int count, int ready) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    RaiseFileLimit();
    sockaddr_in relay = Loopback(port);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
            std::perror("status_bench: connect");
            _exit(1);
        }
    }
    char done = 1;
    (void)!write(ready, &done, 1);
    pause();
    _exit(0);
}

struct Figures {
    double median, low, high;
};

Figures Time(int rounds, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void ReadTcpTables() {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
        }
    }
}

}  // namespace

int main() {
    const int count = std::getenv("COUNT") ? std::atoi(std::getenv("COUNT")) : 5000;
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 20;
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = Loopback(0);
    socklen_t length = sizeof any;
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        std::perror("status_bench: listen");
        return 1;
    }
    const uint16_t serverPort = ntohs(any.sin_port);
    pid_t server = Server(listener, count);
    close(listener);

    Relay relay(0);
    relay.SetDestinationResolver(
        [serverPort](int, const sockaddr_storage&, sockaddr_storage* out, socklen_t* size) {
            sockaddr_in destination = Loopback(serverPort);
            std::memcpy(out, &destination, sizeof destination);
            *size = sizeof destination;
            return true;
        });
    std::string error;
    if (!relay.Start(0, &error)) {
        std::fprintf(stderr, "status_bench: %s\n", error.c_str());
        return 1;
    }
    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t clients = Clients(relay.Port(), count, ready[1]);
    char done = 0;
    (void)!read(ready[0], &done, 1);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (relay.ConnectionCount() < static_cast<size_t>(count) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = 0;
    if (!done || relay.ConnectionCount() < static_cast<size_t>(count)) {
        std::fprintf(stderr, "status_bench: only %zu connections\n", relay.ConnectionCount());
        status = 1;
    } else {
        StatusParts parts;
        std::vector<SocketQuery> queries;
        auto reference = Time(rounds, ReadTcpTables);
        auto report = Time(rounds, [&] {
            parts.flows = relay.Report(5000).value().live;
            parts.owners.assign(parts.flows.size(), clients);
        });
        size_t bytes = 0;
        auto json = Time(rounds, [&] { bytes = StatusJson(parts).size(); });
        size_t found = 0;
        auto owners = Time(rounds, [&] {
            queries.clear();
            for (const FlowStatus& flow : parts.flows)
                queries.push_back({false, flow.program, flow.engine, 0});
            FindSocketOwners(queries, {clients});
            found = std::count_if(queries.begin(), queries.end(),
                                  [&](const SocketQuery& q) { return q.owner == clients; });
        });
        std::printf(
            "status snapshot with %zu live connections (%d rounds; ms median [min-max]; "
            "x = ratio to the reference)\n",
            parts.flows.size(), rounds);
        auto line = [&](const char* what, const Figures& f) {
            std::printf("  %-44s %7.2f [%.2f-%.2f]  x%.2f\n", what, f.median, f.low, f.high,
                        f.median / reference.median);
        };
        line("reference: read /proc/net/tcp and tcp6", reference);
        line("report: the relay's thread lists them", report);
        line("json: the text written, owners known", json);
        line("owners: every connection's process, from scratch", owners);
        std::printf("  %-44s %7.2f\n", "snapshot, owners known (report + json)",
                    report.median + json.median);
        std::printf("  owners found: %zu of %zu; text %zu KiB\n", found, queries.size(),
                    bytes / 1024);
    }
    kill(clients, SIGKILL);
    kill(server, SIGKILL);
    waitpid(clients, nullptr, 0);
    waitpid(server, nullptr, 0);
    relay.Stop();
    return status;
}
