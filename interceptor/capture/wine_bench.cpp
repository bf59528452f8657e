// What the Wine programs' system-call hook costs every process on the machine: the time of a
// one-byte write(2) to /dev/null and read(2) from /dev/zero (the calls it looks at) and of
// getppid(2) (one it does not), without the eBPF capture, with it open but capturing nothing
// (the hook is not attached then) and while it captures by name, side by side. The fastest of
// the rounds. Needs root.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "interceptor/capture/bpf_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double write = 0, read = 0, other = 0;  // nanoseconds per call
};

// The fastest round: on a machine shared with other work, the one least disturbed by it.
double Fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

template <typename Call>
double NanosPerCall(long calls, Call call) {
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

Figures Measure(long calls, int rounds) {
    varnelo::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    varnelo::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    char byte = 0;
    std::vector<double> writes, reads, others;
    for (int r = 0; r < rounds; ++r) {
        writes.push_back(NanosPerCall(calls, [&] { (void)!::write(null.Get(), &byte, 1); }));
        reads.push_back(NanosPerCall(calls, [&] { (void)!::read(zero.Get(), &byte, 1); }));
        others.push_back(NanosPerCall(calls, [] { (void)::getppid(); }));
    }
    return {Fastest(writes), Fastest(reads), Fastest(others)};
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (calls <= 0 || rounds <= 0) return 2;
    const Figures without = Measure(calls, rounds);
    varnelo::interceptor::BpfCapture capture;
    std::string error;
    if (!capture.Open(0, &error)) {
        std::fprintf(stderr, "wine_bench: the eBPF capture cannot be opened: %s\n", error.c_str());
        return 1;
    }
    if (!capture.WineNote().empty()) {
        std::fprintf(stderr, "wine_bench: %s\n", capture.WineNote().c_str());
        return 1;
    }
    const Figures idle = Measure(calls, rounds);
    capture.AddName("bench-target.exe");  // something captured: the Wine request hook is attached
    const Figures with = Measure(calls, rounds);
    capture.Close();
    std::printf("%-28s %12s %12s %12s %8s\n", "ns per call (fastest round)", "no capture",
                "open, idle", "capturing", "ratio");
    auto line = [](const char* what, double a, double b, double c) {
        std::printf("%-28s %12.1f %12.1f %12.1f %8.2f\n", what, a, b, c, c / a);
    };
    line("write(2), 1 byte, /dev/null", without.write, idle.write, with.write);
    line("read(2), 1 byte, /dev/zero", without.read, idle.read, with.read);
    line("getppid(2)", without.other, idle.other, with.other);
    return 0;
}
