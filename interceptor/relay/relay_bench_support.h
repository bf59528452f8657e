// What the relay's benchmarks (relay_bench, relay_far_bench, capture_cost_bench, driven by
// scripts/bench-relay) share: the way a client reaches the destination (directly, or speaking
// SOCKS5 to the upstream itself), the engine loaded from SunnyNet.dll as the program loads it, and
// child clients that the engine captures from their first connection.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "contract/library_exports.h"

namespace varnelo::interceptor::bench {

using Clock = std::chrono::steady_clock;

// Says "<program>: what: <errno's text>" and ends the program (status 2).
[[noreturn]] void Die(const std::string& what);

// "ADDRESS:PORT" (IPv4, or IPv6 without brackets); ends the program when it is none.
sockaddr_storage ParseEndpoint(const std::string& text);

// How a client reaches the destination.
struct Way {
    uint32_t mark = 0;  // SO_MARK of the connections (0: none)
    bool viaSocks = false;
    sockaddr_storage proxy{};
    std::string user, password;
    sockaddr_storage destination{};
};

// "--socks HOST:PORT:USER:PASSWORD" or "--direct" at argv[at]; *next is the argument after it.
// The destination is not part of it.
bool ParseWay(int argc, char** argv, int at, Way* way, int* next);

// A connection to the destination with TCP_NODELAY, through the proxy (the textbook SOCKS5
// exchange) when the way says so; -1 on failure.
int Open(const Way& way);

// The engine's exports the benchmarks call, typed by the library's contract.
struct Engine {
#define VARNELO_BENCH_EXPORT(name, type) std::add_pointer_t<type> name = nullptr;
    VARNELO_SUNNYNET_EXPORTS(VARNELO_BENCH_EXPORT)
#undef VARNELO_BENCH_EXPORT
};

// Loads the engine as the program does (dlopen, then every export of the interface list); false
// when the file cannot be loaded (said). A missing export ends the program.
bool LoadEngine(const std::string& enginePath, Engine* engine);

// The engine's error text for the context ("" when none).
std::string EngineError(const Engine& engine, int context);

// Loads the engine, starts it on a free port with the upstream `url` and opens its capture; the
// context, or -1 (said).
int StartEngine(const std::string& enginePath, const std::string& url, Engine* engine);

// The --socks argument for a proxy address ("socks5://user:password@host:port/"), or "" (said)
// when it is malformed.
std::string SocksArgument(const std::string& url);

// Runs this program again with `args` (args[0] first), captured by the engine first when `engine`
// is given. Answers the child's pid; its stdin and stdout are the pipes given back.
pid_t Spawn(const std::vector<std::string>& args, const Engine* engine, int context, int* input,
            int* output);

// One line from the descriptor, without its end.
std::string ReadLine(int fd);

double Median(std::vector<double> values);
// The value at `fraction` (0 to 1) of the sorted values.
double Percentile(std::vector<double> values, double fraction);

}  // namespace varnelo::interceptor::bench
