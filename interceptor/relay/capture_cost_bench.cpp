// What the engine's captures cost a program that they do NOT capture: the rate at which it
// connects to a local listener (and closes), without an engine, with the engine's eBPF capture open
// and with its cgroup/nftables capture open (SunnyNet.dll loaded as the program loads it). Run by
// scripts/bench-relay.
//   capture_cost_bench ENGINE SECONDS ROUNDS
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interceptor/relay/relay_bench_support.h"
#include "testsupport/socket_helpers.h"

namespace {

using namespace varnelo::interceptor::bench;
using varnelo::testsupport::Loopback;

// A forked child (never captured) connects to the listener and closes, again and again, for
// `seconds`; answers the connections per second.
double UncapturedConnectRate(const sockaddr_in& listener, double seconds) {
    int out[2];
    if (pipe(out) != 0) Die("pipe");
    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
        close(out[0]);
        long count = 0;
        auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            for (int i = 0; i < 64; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 ||
                    connect(fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener) != 0)
                    _exit(3);
                // A reset instead of TIME_WAIT: the loop must not run out of ports.
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fd);
                ++count;
            }
        }
        double rate = count / seconds;
        _exit(write(out[1], &rate, sizeof rate) == sizeof rate ? 0 : 4);
    }
    close(out[1]);
    double rate = 0;
    bool got = read(out[0], &rate, sizeof rate) == sizeof rate;
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "capture_cost_bench: the connect loop failed\n");
        std::exit(3);
    }
    return rate;
}

int ConnectCost(char** argv) {
    std::string enginePath = argv[1];
    double seconds = std::atof(argv[2]);
    int rounds = std::atoi(argv[3]);
    Engine engine;
    if (!LoadEngine(enginePath, &engine)) return 2;

    // The local listener: accepts and closes on a thread of its own.
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in listener = Loopback(0);
    socklen_t length = sizeof listener;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&listener), sizeof listener) != 0 ||
        listen(listenFd, 4096) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&listener), &length) != 0) {
        Die("listen");
    }
    std::thread([listenFd] {
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }).detach();

    // With an engine of the given capture open (VARNELO_CAPTURE is read when it opens).
    auto withEngine = [&](const char* capture) {
        if (capture) {
            setenv("VARNELO_CAPTURE", capture, 1);
        } else {
            unsetenv("VARNELO_CAPTURE");
        }
        int context = engine.CreateSunnyNet();
        engine.SunnyNetSetPort(context, 0);
        if (!engine.SunnyNetStart(context) || !engine.OpenDrive(context, 0)) {
            std::fprintf(stderr, "capture_cost_bench: engine: %s\n",
                         EngineError(engine, context).c_str());
            std::exit(2);
        }
        std::string inUse = EngineError(engine, context);
        double rate = UncapturedConnectRate(listener, seconds);
        engine.ReleaseSunnyNet(context);
        return std::make_pair(rate, inUse);
    };

    std::vector<double> none, bpf, nft;
    std::string bpfInUse, nftInUse;
    for (int round = 0; round < rounds; ++round) {
        none.push_back(UncapturedConnectRate(listener, seconds));
        auto [b, bText] = withEngine(nullptr);
        auto [n, nText] = withEngine("nftables");
        bpf.push_back(b);
        nft.push_back(n);
        bpfInUse = bText;
        nftInUse = nText;
        std::printf("round %d: no engine %.0f | eBPF %.0f | nftables %.0f connects/s\n", round + 1,
                    none.back(), bpf.back(), nft.back());
        std::fflush(stdout);
    }
    std::printf("\nengine's default: %s\nwith VARNELO_CAPTURE=nftables: %s\n", bpfInUse.c_str(),
                nftInUse.c_str());
    std::printf("%-40s %12s %12s %12s\n", "connect+close of an uncaptured program", "no engine",
                "eBPF", "nftables");
    std::printf("%-40s %12.0f %12.0f %12.0f\n", "per s, median", Median(none), Median(bpf),
                Median(nft));
    std::printf("%-40s %12s %12.2f %12.2f\n", "ratio to no engine", "1.00",
                Median(bpf) / Median(none), Median(nft) / Median(none));
    std::printf("%-40s %12s %12.2f %12.2f\n", "added per connect, us", "0",
                1e6 / Median(bpf) - 1e6 / Median(none), 1e6 / Median(nft) - 1e6 / Median(none));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) return ConnectCost(argv);
    std::fprintf(stderr, "usage: capture_cost_bench ENGINE SECONDS ROUNDS\n");
    return 1;
}
