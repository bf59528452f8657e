// Measures the relay: single-stream throughput, connect-exchange-close rate and the engine's
// memory per idle connection, for a client that speaks SOCKS5 to the upstream itself and for the
// same client captured by the engine (SunnyNet.dll loaded as the program loads it). The
// destination is relay_bench_server; scripts/bench-relay runs it all.
//
//   relay_bench compare ENGINE PROXY_URL ADDRESS:PORT SECONDS ROUNDS IDLE_COUNT
// and, as its children:
//   relay_bench client (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT SECONDS
//   relay_bench idle ADDRESS:PORT COUNT                 holds COUNT connections until stdin ends
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/relay/relay_bench_support.h"
#include "testsupport/child_process.h"
#include "testsupport/socket_helpers.h"

namespace {

using namespace varnelo::interceptor::bench;
using varnelo::testsupport::ReadExactly;
using varnelo::testsupport::SendAll;

// ---- the client -----------------------------------------------------------------------------
double Throughput(const Way& way, double seconds) {
    int fd = Open(way);
    if (fd < 0) Die("throughput connection");
    std::vector<char> chunk(256 * 1024, 'x');
    chunk[0] = 'S';
    uint64_t sent = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (!SendAll(fd, chunk.data(), chunk.size())) Die("throughput send");
        sent += chunk.size();
    }
    shutdown(fd, SHUT_WR);
    uint64_t received = 0;
    if (!ReadExactly(fd, &received, sizeof received)) Die("throughput answer");
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    if (received != sent - 1) {
        std::fprintf(stderr, "relay_bench: sent %llu bytes, server counted %llu\n",
                     static_cast<unsigned long long>(sent - 1),
                     static_cast<unsigned long long>(received));
        std::exit(3);
    }
    return static_cast<double>(received) * 8 / elapsed / 1e9;
}

double Rate(const Way& way, double seconds, int workers) {
    std::atomic<long> done{0}, failed{0};
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            char message[33] = "E0123456789abcdef0123456789abcde";
            char answer[31];
            while (Clock::now() < until) {
                int fd = Open(way);
                bool ok = fd >= 0 && SendAll(fd, message, 32) && ReadExactly(fd, answer, 31) &&
                          std::memcmp(answer, message + 1, 31) == 0;
                if (fd >= 0) close(fd);
                (ok ? done : failed)++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed > 0) std::fprintf(stderr, "relay_bench: %ld exchanges failed\n", failed.load());
    return static_cast<double>(done) / elapsed;
}

int Client(int argc, char** argv) {
    // client --socks HOST:PORT:USER:PASSWORD DEST SECONDS | client --direct DEST SECONDS
    Way way;
    int next;
    if (!ParseWay(argc, argv, 2, &way, &next) || argc != next + 2) return 1;
    way.destination = ParseEndpoint(argv[next]);
    double seconds = std::atof(argv[next + 1]);
    // One line per figure, so that the caller can tell when the throughput part has ended.
    std::printf("%.3f\n", Throughput(way, seconds));
    std::fflush(stdout);
    std::printf("%.1f\n", Rate(way, seconds, 4));
    return 0;
}

int Idle(const std::string& destination, int count) {
    Way way;
    way.destination = ParseEndpoint(destination);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = Open(way);
        char ack;
        if (fd < 0 || !SendAll(fd, "I", 1) || !ReadExactly(fd, &ack, 1)) Die("idle connection");
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    for (int fd : fds) close(fd);
    return 0;
}

// ---- the comparison through the engine -------------------------------------------------------
long RssKb() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    }
    if (status) std::fclose(status);
    return kb;
}

double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the upstream proxy's processes, with those of their ended children (dante forks
// per client and reaps its children).
double ProxyCpuSeconds() {
    double seconds = 0;
    for (const auto& entry : varnelo::testsupport::ProcEntriesNamed("/proc", "danted"))
        seconds += varnelo::testsupport::CpuSeconds(entry, true);
    return seconds;
}

struct ClientFigures {
    double gbps = 0, rate = 0;
    double cpuThroughput = 0;       // CPU seconds of this process (the engine's relay) meanwhile
    double proxyCpuThroughput = 0;  // and of the upstream proxy (dante)
    double cpuRate = 0, proxyCpuRate = 0;  // the same during the connection rate
};

ClientFigures RunClient(const std::vector<std::string>& args, const Engine* engine, int context) {
    int input, output;
    double cpuBefore = OwnCpuSeconds();
    double proxyCpuBefore = ProxyCpuSeconds();
    pid_t child = Spawn(args, engine, context, &input, &output);
    close(input);
    ClientFigures figures;
    std::string first = ReadLine(output);
    figures.cpuThroughput = OwnCpuSeconds() - cpuBefore;
    figures.proxyCpuThroughput = ProxyCpuSeconds() - proxyCpuBefore;
    double cpuMiddle = OwnCpuSeconds();
    double proxyCpuMiddle = ProxyCpuSeconds();
    std::string second = ReadLine(output);
    figures.cpuRate = OwnCpuSeconds() - cpuMiddle;
    figures.proxyCpuRate = ProxyCpuSeconds() - proxyCpuMiddle;
    close(output);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(first.c_str(), "%lf", &figures.gbps) != 1 ||
        std::sscanf(second.c_str(), "%lf", &figures.rate) != 1) {
        std::fprintf(stderr, "relay_bench: client failed (%s %s)\n", first.c_str(), second.c_str());
        std::exit(3);
    }
    return figures;
}

int Compare(char** argv) {
    std::string enginePath = argv[2], url = argv[3], destination = argv[4], seconds = argv[5];
    int rounds = std::atoi(argv[6]), idleCount = std::atoi(argv[7]);
    std::string socks = SocksArgument(url);
    if (socks.empty()) return 1;

    Engine engine;
    int context = StartEngine(enginePath, url, &engine);
    if (context < 0) return 2;

    std::vector<double> ownGbps, ownRate, engineGbps, engineRate, engineCpuPerGB;
    std::vector<double> ownProxyCpuPerGB, capturedProxyCpuPerGB;
    std::vector<double> engineUsPerConnection, ownProxyUsPerConnection,
        capturedProxyUsPerConnection;
    for (int round = 0; round < rounds; ++round) {
        auto own = RunClient({"relay_bench", "client", "--socks", socks, destination, seconds},
                             nullptr, context);
        auto captured = RunClient({"relay_bench", "client", "--direct", destination, seconds},
                                  &engine, context);
        // CPU the engine spent per gigabyte it carried: steadier than throughput on a busy machine.
        auto gigabytes = [&](const ClientFigures& f) {
            return f.gbps * std::atof(seconds.c_str()) / 8;
        };
        double cpuPerGB = captured.cpuThroughput / gigabytes(captured);
        // The proxy's own CPU per gigabyte, fed by the client and by the engine: with a proxy on
        // this machine, the single stream is bound by the proxy's one core.
        ownProxyCpuPerGB.push_back(own.proxyCpuThroughput / gigabytes(own));
        capturedProxyCpuPerGB.push_back(captured.proxyCpuThroughput / gigabytes(captured));
        // And per connection during the connection rate, which runs as long as the stream did.
        auto connections = [&](const ClientFigures& f) {
            return f.rate * std::atof(seconds.c_str()) / 1e6;
        };
        engineUsPerConnection.push_back(captured.cpuRate / connections(captured));
        ownProxyUsPerConnection.push_back(own.proxyCpuRate / connections(own));
        capturedProxyUsPerConnection.push_back(captured.proxyCpuRate / connections(captured));
        std::printf(
            "round %d: own SOCKS5 %.2f Gbit/s %.0f conn/s | captured %.2f Gbit/s %.0f conn/s, "
            "engine %.2f CPU s per GB\n",
            round + 1, own.gbps, own.rate, captured.gbps, captured.rate, cpuPerGB);
        std::fflush(stdout);
        ownGbps.push_back(own.gbps);
        ownRate.push_back(own.rate);
        engineGbps.push_back(captured.gbps);
        engineRate.push_back(captured.rate);
        engineCpuPerGB.push_back(cpuPerGB);
    }

    // Memory: the engine's resident size before and while it holds the idle connections.
    long before = RssKb();
    int input, output;
    pid_t idle = Spawn({"relay_bench", "idle", destination, std::to_string(idleCount)}, &engine,
                       context, &input, &output);
    std::string ready = ReadLine(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long during = RssKb();
    close(input);
    close(output);
    waitpid(idle, nullptr, 0);
    if (ready != "ready") {
        std::fprintf(stderr, "relay_bench: the idle connections could not be made\n");
        engine.ReleaseSunnyNet(context);
        return 3;
    }
    // A connection the engine gave up on would make the figures look better than they are.
    const std::string lastFailure = EngineError(engine, context);
    engine.ReleaseSunnyNet(context);

    double gbpsRatio = Median(engineGbps) / Median(ownGbps);
    double rateRatio = Median(engineRate) / Median(ownRate);
    std::string heading = "median of " + std::to_string(rounds) + " rounds";
    std::printf("\n%-34s %14s %14s %8s\n", heading.c_str(), "own SOCKS5", "captured", "ratio");
    std::printf("%-34s %14.2f %14.2f %8.2f  (goal >= 0.90)\n", "single stream, Gbit/s",
                Median(ownGbps), Median(engineGbps), gbpsRatio);
    std::printf("%-34s %14.0f %14.0f %8.2f  (goal >= 0.95)\n", "connect-exchange-close, per s",
                Median(ownRate), Median(engineRate), rateRatio);
    std::printf("engine CPU per GB carried (single stream): %.3f s\n", Median(engineCpuPerGB));
    std::printf("%-34s %14.3f %14.3f %8.2f\n", "dante CPU s per GB (single stream)",
                Median(ownProxyCpuPerGB), Median(capturedProxyCpuPerGB),
                Median(capturedProxyCpuPerGB) / Median(ownProxyCpuPerGB));
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "dante CPU us per connection",
                Median(ownProxyUsPerConnection), Median(capturedProxyUsPerConnection),
                Median(capturedProxyUsPerConnection) / Median(ownProxyUsPerConnection));
    std::printf("engine CPU per connection (connection rate): %.0f us\n",
                Median(engineUsPerConnection));
    std::printf(
        "engine memory with %d idle connections: %ld KB more resident, %.2f KB each (goal < 4)\n",
        idleCount, during - before, static_cast<double>(during - before) / idleCount);
    // With nothing failed, the engine's error text names the capture in use instead.
    const bool failed = !lastFailure.empty() && lastFailure.rfind("capture in use", 0) != 0;
    std::printf("connections the engine gave up on: %s\n",
                failed ? ("the latest because " + lastFailure).c_str()
                       : ("none (" + lastFailure + ")").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && argc >= 5) return Client(argc, argv);
    if (mode == "idle" && argc == 4) return Idle(argv[2], std::atoi(argv[3]));
    if (mode == "compare" && argc == 8) return Compare(argv);
    std::fprintf(stderr, "usage: see the comment at the top of relay_bench.cpp\n");
    return 1;
}
