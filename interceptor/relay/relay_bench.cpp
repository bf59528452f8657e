// Measures the relay: single-stream throughput, connect-exchange-close rate and the engine's
// memory per idle connection, for a client that speaks SOCKS5 to the upstream itself and for the
// same client captured by the engine (SunnyNet.dll loaded as the program loads it).
//
//   relay_bench serve ADDRESS PORT                      destination server (runs until killed)
//   relay_bench client (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT SECONDS
//   relay_bench idle ADDRESS:PORT COUNT                 holds COUNT connections until stdin ends
//   relay_bench compare ENGINE PROXY_URL ADDRESS:PORT SECONDS ROUNDS IDLE_COUNT
//
// Far-proxy mode: the time to the first byte of the answer of a small request over new
// connections, when the proxy sits behind a slow link.
//   relay_bench delay LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT MS   a link of MS ms each way
//   relay_bench ttfb (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT COUNT GAP_MS [MARK]
//   relay_bench burst (--socks HOST:PORT:USER:PASSWORD | --direct) ADDRESS:PORT COUNT [MARK]
//                                       the same for COUNT connections opened at once
//   relay_bench farcompare ENGINE PROXY_URL ADDRESS:PORT COUNT GAP_MS BURST REDSOCKS_MARK
//   relay_bench connect-cost ENGINE SECONDS ROUNDS
//       the rate at which a program that is NOT captured connects to a local listener, without an
//       engine, with the engine's eBPF capture open and with its cgroup/nftables capture open
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interceptor/proxy/proxy_url.h"
#include "interceptor/proxy/socks5_client.h"
#include "testsupport/child_process.h"
#include "testsupport/socket_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnelo::interceptor::Socks5Client;
using varnelo::interceptor::Socks5State;
using varnelo::interceptor::Socks5Target;
using varnelo::testsupport::Loopback;
using varnelo::testsupport::ReadExactly;
using varnelo::testsupport::SendAll;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

sockaddr_in ParseAddress(const std::string& text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        Die("bad address " + text);
    }
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
    return address;
}

// ---- destination server: the first byte chooses the exchange -------------------------------
// 'S' sink: counts bytes until EOF, answers the count (8 bytes) and closes.
// 'E' echo: sends back what it gets, closes after EOF.
// 'I' idle: answers one byte, then waits for EOF.
struct ServerConnection {
    char mode = 0;
    uint64_t count = 0;
};

int Serve(const std::string& address, const std::string& port) {
    sockaddr_in local = ParseAddress(address + ":" + port);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
    if (listen(listener, 4096) != 0) Die("listen");
    int epoll = epoll_create1(0);
    epoll_event event{EPOLLIN, {.fd = listener}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, ServerConnection> connections;
    std::vector<char> buffer(1 << 20);
    epoll_event events[256];
    for (;;) {
        int count = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event add{EPOLLIN, {.fd = client}};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
                    connections[client] = {};
                }
                continue;
            }
            ServerConnection& c = connections[fd];
            bool closeIt = false;
            for (;;) {
                ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                if (got < 0) {
                    closeIt = errno != EAGAIN;
                    break;
                }
                if (got == 0) {
                    if (c.mode == 'S') SendAll(fd, &c.count, sizeof c.count);  // small: fits
                    closeIt = true;
                    break;
                }
                size_t offset = 0;
                if (c.mode == 0) {
                    c.mode = buffer[0];
                    offset = 1;
                    if (c.mode == 'I') SendAll(fd, "k", 1);
                }
                if (c.mode == 'S') c.count += static_cast<size_t>(got) - offset;
                if (c.mode == 'E' && static_cast<size_t>(got) > offset) {
                    SendAll(fd, buffer.data() + offset, static_cast<size_t>(got) - offset);
                }
            }
            if (closeIt) {
                close(fd);
                connections.erase(fd);
            }
        }
    }
}

// ---- client ---------------------------------------------------------------------------------
struct Way {
    uint32_t mark = 0;  // SO_MARK of the connections (0: none)
    bool viaSocks = false;
    sockaddr_in proxy{};
    std::string user, password;
    sockaddr_in destination{};
};

// A connection to the destination, through the proxy when the way says so; -1 on failure.
int Open(const Way& way) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (way.mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &way.mark, sizeof way.mark);
    const sockaddr_in& first = way.viaSocks ? way.proxy : way.destination;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0) {
        close(fd);
        return -1;
    }
    if (!way.viaSocks) return fd;
    Socks5Client socks(
        way.user, way.password,
        Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&way.destination)));
    while (socks.State() == Socks5State::kInProgress) {
        auto out = socks.Output();
        if (!out.empty()) {
            if (!SendAll(fd, out.data(), out.size())) break;
            socks.ConsumeOutput(out.size());
        }
        uint8_t answer[512];
        ssize_t got = recv(fd, answer, std::min(sizeof answer, socks.BytesWanted()), 0);
        if (got <= 0) break;
        socks.Feed({answer, static_cast<size_t>(got)});
    }
    if (socks.State() != Socks5State::kConnected) {
        close(fd);
        return -1;
    }
    return fd;
}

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

// "--socks HOST:PORT:USER:PASSWORD" or "--direct" at argv[at]; *next is the argument after it.
bool ParseWay(int argc, char** argv, int at, Way* way, int* next) {
    if (argc <= at) return false;
    std::string how = argv[at];
    if (how == "--socks" && argc > at + 1) {
        std::string spec = argv[at + 1];
        size_t a = spec.find(':'), b = spec.find(':', a + 1);
        way->viaSocks = true;
        way->proxy = ParseAddress(spec.substr(0, a) + ":" + spec.substr(a + 1, b - a - 1));
        std::string credentials = spec.substr(b + 1);
        size_t c = credentials.find(':');
        way->user = credentials.substr(0, c);
        way->password = credentials.substr(c + 1);
        *next = at + 2;
        return true;
    }
    if (how == "--direct") {
        *next = at + 1;
        return true;
    }
    return false;
}

int Client(int argc, char** argv) {
    // client --socks HOST:PORT:USER:PASSWORD DEST SECONDS | client --direct DEST SECONDS
    Way way;
    int next;
    if (!ParseWay(argc, argv, 2, &way, &next) || argc != next + 2) return 1;
    way.destination = ParseAddress(argv[next]);
    double seconds = std::atof(argv[next + 1]);
    // One line per figure, so that the caller can tell when the throughput part has ended.
    std::printf("%.3f\n", Throughput(way, seconds));
    std::fflush(stdout);
    std::printf("%.1f\n", Rate(way, seconds, 4));
    return 0;
}

int Idle(const std::string& destination, int count) {
    Way way;
    way.destination = ParseAddress(destination);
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
    sockaddr_in local = ParseAddress(listen), far = ParseAddress(target);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
    if (::listen(listener, 1024) != 0) Die("listen");
    auto delay = std::chrono::milliseconds(milliseconds);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        auto accepted = Clock::now();
        std::thread([client, far, delay, accepted] {
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int server = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(server, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0) {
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
            std::fprintf(stderr, "relay_bench: a connection failed\n");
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
    way.destination = ParseAddress(argv[next]);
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
    way.destination = ParseAddress(argv[next]);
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

// ---- comparison through the engine ----------------------------------------------------------
struct Engine {
    int (*CreateSunnyNet)();
    int (*SunnyNetSetPort)(int, int);
    int (*SunnyNetStart)(int);
    char* (*SunnyNetError)(int);
    int (*OpenDrive)(int, int);
    int (*SetGlobalProxy)(int, const char*, int);
    void (*ProcessAddPid)(int, int);
    void (*ReleaseSunnyNet)(int);
    void (*Free)(void*);
};

template <typename F>
void Find(void* library, const char* name, F*& function) {
    function = reinterpret_cast<F*>(dlsym(library, name));
    if (!function) {
        std::fprintf(stderr, "relay_bench: the engine lacks %s\n", name);
        std::exit(2);
    }
}

std::string EngineError(const Engine& engine, int context) {
    char* text = engine.SunnyNetError(context);
    std::string error = text ? text : "";
    if (text) engine.Free(text);
    return error;
}

// Runs this program with the arguments, captured by the engine first when captured is set.
// Answers the child's pid; its stdin and stdout are the pipes given back.
pid_t Spawn(const std::vector<std::string>& args, const Engine* engine, int context, int* input,
            int* output) {
    int go[2], in[2], out[2];
    if (pipe(go) != 0 || pipe(in) != 0 || pipe(out) != 0) Die("pipe");
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(4);  // wait until the engine has taken us in
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execv("/proc/self/exe", argv.data());
        _exit(5);
    }
    close(go[0]);
    close(in[0]);
    close(out[1]);
    if (engine) engine->ProcessAddPid(context, child);
    if (write(go[1], "g", 1) != 1) Die("start child");
    close(go[1]);
    *input = in[1];
    *output = out[0];
    return child;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Loads the engine as the program does (dlopen, then every function it is used through); false
// when it cannot be loaded (reported). A missing function ends the program.
bool LoadEngine(const std::string& enginePath, Engine* engine) {
    void* library = dlopen(enginePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "relay_bench: %s\n", dlerror());
        return false;
    }
    Find(library, "CreateSunnyNet", engine->CreateSunnyNet);
    Find(library, "SunnyNetSetPort", engine->SunnyNetSetPort);
    Find(library, "SunnyNetStart", engine->SunnyNetStart);
    Find(library, "SunnyNetError", engine->SunnyNetError);
    Find(library, "OpenDrive", engine->OpenDrive);
    Find(library, "SetGlobalProxy", engine->SetGlobalProxy);
    Find(library, "ProcessAddPid", engine->ProcessAddPid);
    Find(library, "ReleaseSunnyNet", engine->ReleaseSunnyNet);
    Find(library, "Free", engine->Free);
    return true;
}

// Loads the engine as the program does, starts it with the proxy and the capture; the context,
// 0 on failure (reported).
int StartEngine(const std::string& enginePath, const std::string& url, Engine* out) {
    if (!LoadEngine(enginePath, out)) return -1;
    Engine& engine = *out;
    int context = engine.CreateSunnyNet();
    engine.SunnyNetSetPort(context, 0);  // a free port: a fixed one may be taken by a client port
    if (!engine.SunnyNetStart(context)) {
        std::fprintf(stderr, "relay_bench: start: %s\n", EngineError(engine, context).c_str());
        return -1;
    }
    if (!engine.SetGlobalProxy(context, url.c_str(), 0) || !engine.OpenDrive(context, 0)) {
        std::fprintf(stderr, "relay_bench: capture: %s\n", EngineError(engine, context).c_str());
        engine.ReleaseSunnyNet(context);
        return -1;
    }
    return context;
}

// The --socks argument of the client mode for a proxy address, or "" (said) when it is malformed.
std::string SocksArgument(const std::string& url) {
    auto upstream = varnelo::interceptor::ParseProxyUrl(url);
    if (!upstream) {
        std::fprintf(stderr, "relay_bench: bad proxy address %s\n", url.c_str());
        return {};
    }
    return upstream->host + ":" + std::to_string(upstream->port) + ":" + upstream->user + ":" +
           upstream->password;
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
        std::fprintf(stderr, "relay_bench: ttfb client failed (%s)\n", line.c_str());
        std::exit(3);
    }
    return samples;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

int FarCompare(char** argv) {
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
        std::vector<std::string> args = {"relay_bench", "ttfb"};
        args.insert(args.end(), row.way.begin(), row.way.end());
        args.insert(args.end(), {count, gap});
        if (row.name == "redsocks") args.push_back(redsocksMark);
        row.sequential = RunTtfb(args, row.captured ? &engine : nullptr, context);
        // Then a page's worth of connections at once: at most a few of them find a warm one.
        args = {"relay_bench", "burst"};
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

// ---- the cost of the capture's hooks for programs that are not captured ------------------------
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
        std::fprintf(stderr, "relay_bench: the connect loop failed\n");
        std::exit(3);
    }
    return rate;
}

int ConnectCost(char** argv) {
    std::string enginePath = argv[2];
    double seconds = std::atof(argv[3]);
    int rounds = std::atoi(argv[4]);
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
            std::fprintf(stderr, "relay_bench: engine: %s\n", EngineError(engine, context).c_str());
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
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return Serve(argv[2], argv[3]);
    if (mode == "client" && argc >= 5) return Client(argc, argv);
    if (mode == "idle" && argc == 4) return Idle(argv[2], std::atoi(argv[3]));
    if (mode == "compare" && argc == 8) return Compare(argv);
    if (mode == "delay" && argc == 5) return Delay(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "ttfb" && argc >= 6) return Ttfb(argc, argv);
    if (mode == "burst" && argc >= 5) return Burst(argc, argv);
    if (mode == "farcompare" && argc == 9) return FarCompare(argv);
    if (mode == "connect-cost" && argc == 5) return ConnectCost(argv);
    std::fprintf(stderr, "usage: see the comment at the top of relay_bench.cpp\n");
    return 1;
}
