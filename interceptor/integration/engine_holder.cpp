// A process that holds an engine with a captured process and then waits to be killed: the tests
// kill it with SIGKILL to leave the engine's capture behind, as a crash would. With "exit" after
// the pid it ends at once through exit() instead, without releasing the engine; with "name NAME"
// it also registers NAME for capture by name before it waits. When VARNELO_HOLDER_READY names a
// file, the file is made once the engine is ready. VARNELO_HOLDER_PROXY and VARNELO_HOLDER_DNS,
// when set, are given to SetGlobalProxy and SetDnsServer; VARNELO_HOLDER_PORT to SunnyNetSetPort
// (else a free port). SIGTERM makes it exit().
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "contract/library_exports.h"

#define VARNELO_DECLARE_EXPORT(name, type) extern "C" std::type_identity_t<type> name;
VARNELO_SUNNYNET_EXPORTS(VARNELO_DECLARE_EXPORT)
#undef VARNELO_DECLARE_EXPORT

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) return 2;
    // SIGTERM ends the holder as a program's exit handler would: through exit() on the main thread,
    // which releases the engine when the library is unloaded. It is blocked before the engine
    // starts its threads, which inherit the mask, so that it is never delivered to one of them:
    // exit() run on the engine's own thread would have the unload wait for that very thread.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    ::alarm(120);  // bounded even when nobody kills it
    int ctx = CreateSunnyNet();
    const char* port = std::getenv("VARNELO_HOLDER_PORT");
    SunnyNetSetPort(ctx, port ? std::atoi(port) : 0);
    if (!SunnyNetStart(ctx) || !OpenDrive(ctx, 2)) return 1;
    if (const char* proxy = std::getenv("VARNELO_HOLDER_PROXY")) {
        if (!SetGlobalProxy(ctx, proxy, 0)) return 1;
    }
    if (const char* dns = std::getenv("VARNELO_HOLDER_DNS")) SetDnsServer(dns);
    ProcessAddPid(ctx, std::atoi(argv[1]));
    if (argc == 4 && std::strcmp(argv[2], "name") == 0) ProcessAddName(ctx, argv[3]);
    if (const char* ready = std::getenv("VARNELO_HOLDER_READY")) {
        int fd = ::open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    if (argc == 3 && std::strcmp(argv[2], "exit") == 0) std::exit(0);
    int signal = 0;
    while (::sigwait(&term, &signal) != 0) {
    }
    std::exit(0);
}
