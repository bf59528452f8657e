/*
 * Helpers shared by the relay benchmark's client, server and comparison. Endpoints and the way to
 * reach them are parsed from the command line, and connections are opened either straight to the
 * destination or through a SOCKS5 handshake run on a blocking socket. The engine library is loaded
 * and its capture started, and further copies of this program are spawned that the engine is told
 * about before they may run. It also takes the median and percentiles of the rounds' figures.
 */
#include "interceptor/relay/relay_bench_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interceptor/proxy/proxy_url.h"
#include "interceptor/proxy/socks5_client.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::interceptor::bench {

using testsupport::AddressLength;
using testsupport::SendAll;

// Reports errno's text, so callers that fail without a system error set errno themselves first
// (ParseEndpoint sets EINVAL). Exits with 2.
void Die(const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(),
                 std::strerror(errno));
    std::exit(2);
}

sockaddr_storage ParseEndpoint(const std::string& text) {
    sockaddr_storage address{};
    // Splits at the last colon, so an address holding colons keeps them: "::1:8080" gives "::1"
    // and port 8080; text without a colon fails on the empty port.
    const size_t colon = text.rfind(':');
    const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    // Rejects trailing characters ("80x" leaves *end at 'x') and ports above 65535 before the
    // number is narrowed to 16 bits.
    if (port.empty() || *end != 0 || number > 65535 ||
        !testsupport::ParseAddress(text.substr(0, colon), static_cast<uint16_t>(number),
                                   &address)) {
        errno = EINVAL;
        Die("bad address " + text);
    }
    return address;
}

// Takes "--socks HOST:PORT:USER:PASSWORD" or "--direct" at argv[at] and sets *next to the first
// argument after them; *next is left untouched when false is returned.
bool ParseWay(int argc, char** argv, int at, Way* way, int* next) {
    if (argc <= at) return false;
    const std::string how = argv[at];
    if (how == "--socks" && argc > at + 1) {
        const std::string spec = argv[at + 1];
        const size_t a = spec.find(':');
        // The proxy endpoint ends at the second colon and the user at the third, so a password may
        // hold colons: "h:1080:u:p:q" gives user "u", password "p:q".
        const size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
        if (b == std::string::npos) return false;
        way->viaSocks = true;
        way->proxy = ParseEndpoint(spec.substr(0, b));
        const std::string credentials = spec.substr(b + 1);
        const size_t c = credentials.find(':');
        if (c == std::string::npos) return false;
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

int Open(const Way& way) {
    const sockaddr_storage& first = way.viaSocks ? way.proxy : way.destination;
    int fd = socket(first.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-zero mark lets this socket pass the capture rules, as the engine's own sockets do.
    if (way.mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &way.mark, sizeof way.mark);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&first), AddressLength(first)) != 0) {
        close(fd);
        return -1;
    }
    if (!way.viaSocks) return fd;
    Socks5Client socks(
        way.user, way.password,
        Socks5Target::FromAddress(reinterpret_cast<const sockaddr*>(&way.destination)));
    // Alternates sending whatever the client has queued with one read. Each read is capped at
    // BytesWanted(), so bytes after the proxy's reply are left in the socket for the caller. EOF
    // or an error ends the loop, and the state check below then closes the socket.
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

bool LoadEngine(const std::string& enginePath, Engine* engine) {
    void* library = dlopen(enginePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, dlerror());
        return false;
    }
// Resolves each export named by VARNELO_SUNNYNET_EXPORTS; a missing one ends the process instead
// of returning false.
#define VARNELO_BENCH_FIND(name, type)                                                           \
    engine->name = reinterpret_cast<std::add_pointer_t<type>>(dlsym(library, #name));            \
    if (!engine->name) {                                                                         \
        std::fprintf(stderr, "%s: the engine lacks %s\n", program_invocation_short_name, #name); \
        std::exit(2);                                                                            \
    }
    VARNELO_SUNNYNET_EXPORTS(VARNELO_BENCH_FIND)
#undef VARNELO_BENCH_FIND
    return true;
}

std::string EngineError(const Engine& engine, int context) {
    // The text is allocated by the engine, so it is copied and handed back to the engine's Free;
    // null reads as an empty string.
    char* text = engine.SunnyNetError(context);
    std::string error = text ? text : "";
    if (text) engine.Free(text);
    return error;
}

int StartEngine(const std::string& enginePath, const std::string& url, Engine* out) {
    if (!LoadEngine(enginePath, out)) return -1;
    Engine& engine = *out;
    int context = engine.CreateSunnyNet();
    engine.SunnyNetSetPort(context, 0);  // a free port: a fixed one may be taken by a client port
    if (!engine.SunnyNetStart(context)) {
        std::fprintf(stderr, "%s: start: %s\n", program_invocation_short_name,
                     EngineError(engine, context).c_str());
        return -1;
    }
    // Proxy and capture are set only after the engine has started; a failure here releases the
    // context before returning -1.
    if (!engine.SetGlobalProxy(context, url.c_str(), 0) || !engine.OpenDrive(context, 0)) {
        std::fprintf(stderr, "%s: capture: %s\n", program_invocation_short_name,
                     EngineError(engine, context).c_str());
        engine.ReleaseSunnyNet(context);
        return -1;
    }
    return context;
}

std::string SocksArgument(const std::string& url) {
    auto upstream = ParseProxyUrl(url);
    if (!upstream) {
        std::fprintf(stderr, "%s: bad proxy address %s\n", program_invocation_short_name,
                     url.c_str());
        return {};
    }
    return upstream->host + ":" + std::to_string(upstream->port) + ":" + upstream->user + ":" +
           upstream->password;
}

pid_t Spawn(const std::vector<std::string>& args, const Engine* engine, int context, int* input,
            int* output) {
    int go[2], in[2], out[2];
    // The go pipe holds the child until the parent has registered its pid with the engine, so the
    // child's first connection is already captured.
    if (pipe(go) != 0 || pipe(in) != 0 || pipe(out) != 0) Die("pipe");
    std::vector<char*> argv;
    // argv is built before fork, so the child only reads, duplicates, closes and execs.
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
    // The parent closes its unused ends, so closing *input later gives the child EOF on stdin (the
    // idle mode waits for it).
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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper middle: {1,2,3,4} gives 3.
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: 0.9 of five values gives 0.9*4+0.5 = 4.1, index 4.
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace varnelo::interceptor::bench
