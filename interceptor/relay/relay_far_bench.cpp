// The time to the first byte of the answer of a small request over new connections, when the
// proxy sits behind a slow link: a client speaking SOCKS5 itself, the same client captured by the
// engine (SunnyNet.dll loaded as the program loads it), and the same client through redsocks.
// The destination is relay_bench_server; FAR=1 scripts/bench-relay runs it all.
//
//   relay_far_bench delay LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT MS   a link of MS ms each way
//   relay_far_bench compare ENGINE PROXY_URL ADDRESS:PORT COUNT GAP_MS BURST REDSOCKS_MARK
// and, as its children:
//   relay_far_bench ttfb (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT COUNT GAP_MS
//                        [MARK]
//   relay_far_bench burst (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT COUNT [MARK]
//                                       the same for COUNT connections opened at once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/relay/relay_bench_support.h"
#include "testsupport/socket_helpers.h"

namespace {

using namespace varnelo::interceptor::bench;
using varnelo::testsupport::AddressLength;
using varnelo::testsupport::BoundSocket;
using varnelo::testsupport::ReadExactly;
using varnelo::testsupport::SendAll;
using varnelo::testsupport::UniqueFd;

// ---- a slow link: every chunk held MS ms in each direction -----------------------------------
// The TCP handshake over such a link takes a round trip that a connection to this local listener
// does not: the first chunk from the connecting side is held as if it had been sent one round
// trip after the connect.
class HeldChunks {
  public:
    void Push(Clock::time_point due, std::string data, bool end) {
        std::lock_guard lock(mutex_);
        chunks_.push_back({due, std::move(data), end});
        ready_.notify_one();
    }
    // The next chunk (blocks); false at its end marker.
    bool Pop(Clock::time_point* due, std::string* data) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !chunks_.empty(); });
        Chunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        *due = chunk.due;
        *data = std::move(chunk.data);
        return !chunk.end;
    }

  private:
    struct Chunk {
        Clock::time_point due;
        std::string data;
        bool end;
    };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> chunks_;
};

void HoldOneWay(int from, int to, std::chrono::milliseconds delay, Clock::time_point notBefore) {
    HeldChunks held;
    std::thread writer([&] {
        Clock::time_point due;
        std::string data;
        while (held.Pop(&due, &data)) {
            std::this_thread::sleep_until(due);
            if (!SendAll(to, data.data(), data.size())) {
                shutdown(from, SHUT_RDWR);
                shutdown(to, SHUT_RDWR);
            }
        }
        std::this_thread::sleep_until(due);
        shutdown(to, SHUT_WR);
    });
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        held.Push(std::max(Clock::now(), notBefore) + delay,
                  std::string(buffer.data(), static_cast<size_t>(got)), false);
    }
    held.Push(std::max(Clock::now(), notBefore) + delay, {}, true);
    writer.join();
}

int Delay(const std::string& listen, const std::string& target, int milliseconds) {
    const sockaddr_storage far = ParseEndpoint(target);
    UniqueFd owned = BoundSocket(ParseEndpoint(listen), SOCK_STREAM, 1024);
    if (!owned.Valid()) Die("listen on " + listen);
    const int listener = owned.Get();
    auto delay = std::chrono::milliseconds(milliseconds);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        auto accepted = Clock::now();
        std::thread([client, far, delay, accepted] {
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int server = socket(far.ss_family, SOCK_STREAM, 0);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(server, reinterpret_cast<const sockaddr*>(&far), AddressLength(far)) == 0) {
                std::thread back(HoldOneWay, server, client, delay, Clock::time_point{});
                HoldOneWay(client, server, delay, accepted + 2 * delay);
                back.join();
            }
            close(server);
            close(client);
        }).detach();
    }
}

// ---- time to the first byte of the answer, over new connections ------------------------------
// Each connection: connect (and the SOCKS5 handshake, the textbook way, when the way says so),
// send a 32-byte echo request, wait for the first byte back. Prints the times in ms on one line.
// One new connection with a 32-byte echo request: the time to the first byte back in ms, or -1.
double FirstByteMs(const Way& way) {
    static const char message[33] = "E0123456789abcdef0123456789abcde";
    auto start = Clock::now();
    int fd = Open(way);
    char answer[31];
    bool ok = fd >= 0 && SendAll(fd, message, 32) && ReadExactly(fd, answer, 1);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ok = ok && ReadExactly(fd, answer + 1, 30) && std::memcmp(answer, message + 1, 31) == 0;
    if (fd >= 0) close(fd);
    return ok ? ms : -1;
}

int PrintSamples(const std::vector<double>& samples) {
    std::string line;
    for (double ms : samples) {
        if (ms < 0) {
            std::fprintf(stderr, "relay_far_bench: a connection failed\n");
            return 3;
        }
        char sample[32];
        std::snprintf(sample, sizeof sample, "%s%.2f", line.empty() ? "" : " ", ms);
        line += sample;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int Ttfb(int argc, char** argv) {
    Way way;
    int next;
    if (!ParseWay(argc, argv, 2, &way, &next) || argc < next + 3) return 1;
    way.destination = ParseEndpoint(argv[next]);
    int count = std::atoi(argv[next + 1]);
    int gapMs = std::atoi(argv[next + 2]);
    if (argc > next + 3) way.mark = static_cast<uint32_t>(std::strtoul(argv[next + 3], nullptr, 0));
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        samples.push_back(FirstByteMs(way));
    }
    return PrintSamples(samples);
}

int Burst(int argc, char** argv) {
    Way way;
    int next;
    if (!ParseWay(argc, argv, 2, &way, &next) || argc < next + 2) return 1;
    way.destination = ParseEndpoint(argv[next]);
    int count = std::atoi(argv[next + 1]);
    if (argc > next + 2) way.mark = static_cast<uint32_t>(std::strtoul(argv[next + 2], nullptr, 0));
    std::vector<double> samples(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { samples[static_cast<size_t>(i)] = FirstByteMs(way); });
    }
    for (auto& thread : threads) thread.join();
    return PrintSamples(samples);
}

// ---- the comparison ----------------------------------------------------------------------------
// The samples a ttfb child printed, in ms.
std::vector<double> RunTtfb(const std::vector<std::string>& args, const Engine* engine,
                            int context) {
    int input, output;
    pid_t child = Spawn(args, engine, context, &input, &output);
    close(input);
    std::string line = ReadLine(output);
    close(output);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<double> samples;
    char* rest = line.data();
    for (char* end; *rest; rest = end) {
        double value = std::strtod(rest, &end);
        if (end == rest) break;
        samples.push_back(value);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || samples.empty()) {
        std::fprintf(stderr, "relay_far_bench: ttfb client failed (%s)\n", line.c_str());
        std::exit(3);
    }
    return samples;
}

int Compare(char** argv) {
    std::string enginePath = argv[2], url = argv[3], destination = argv[4], count = argv[5],
                gap = argv[6];
    std::string burst = argv[7], redsocksMark = argv[8];
    std::string socks = SocksArgument(url);
    if (socks.empty()) return 1;
    Engine engine;
    int context = StartEngine(enginePath, url, &engine);
    if (context < 0) return 2;

    struct Row {
        std::string name;
        std::vector<std::string> way;  // the client's arguments after the mode
        bool captured;
        std::vector<double> sequential, burst;
    };
    std::vector<Row> rows = {{"own SOCKS5 client", {"--socks", socks, destination}, false, {}, {}},
                             {"captured by the engine", {"--direct", destination}, true, {}, {}}};
    if (redsocksMark != "0") rows.push_back({"redsocks", {"--direct", destination}, false, {}, {}});
    for (Row& row : rows) {
        std::vector<std::string> args = {"relay_far_bench", "ttfb"};
        args.insert(args.end(), row.way.begin(), row.way.end());
        args.insert(args.end(), {count, gap});
        if (row.name == "redsocks") args.push_back(redsocksMark);
        row.sequential = RunTtfb(args, row.captured ? &engine : nullptr, context);
        // Then a page's worth of connections at once: at most a few of them find a warm one.
        args = {"relay_far_bench", "burst"};
        args.insert(args.end(), row.way.begin(), row.way.end());
        args.push_back(burst);
        if (row.name == "redsocks") args.push_back(redsocksMark);
        row.burst = RunTtfb(args, row.captured ? &engine : nullptr, context);
    }
    engine.ReleaseSunnyNet(context);

    auto print = [&](const char* heading, std::vector<double> Row::*samples) {
        double reference = Percentile(rows[0].*samples, 0.5);
        std::printf("\n%s\n", heading);
        std::printf("%-26s %10s %10s %10s %14s\n", "", "median ms", "p90 ms", "first ms",
                    "median / own");
        for (const Row& row : rows) {
            const auto& values = row.*samples;
            double median = Percentile(values, 0.5);
            std::printf("%-26s %10.1f %10.1f %10.1f %14.2f%s\n", row.name.c_str(), median,
                        Percentile(values, 0.9), values.front(), median / reference,
                        row.captured ? "  (goal <= 0.50)" : "");
        }
    };
    std::string sequential = "time to the first answer byte, " + count +
                             " new connections one after the other, " + gap + " ms apart";
    std::string together = "the same, " + burst + " new connections opened at once";
    print(sequential.c_str(), &Row::sequential);
    print(together.c_str(), &Row::burst);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "delay" && argc == 5) return Delay(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "ttfb" && argc >= 6) return Ttfb(argc, argv);
    if (mode == "burst" && argc >= 5) return Burst(argc, argv);
    if (mode == "compare" && argc == 9) return Compare(argv);
    std::fprintf(stderr, "usage: see the comment at the top of relay_far_bench.cpp\n");
    return 1;
}
