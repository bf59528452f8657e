/*
 * Wine commands are assembled as shell scripts that run inside a fresh private mount namespace,
 * then executed through RunIn or SpawnIn in the stored network namespace. Command alone sets up
 * the environment, bind mounts, time limit and log redirection, and every other method goes
 * through it. ServerPid finds the wineserver by scanning /proc for a working folder under the
 * prefix's tmp. StartServer and StopServer poll it. Logs live in the prefix folder, so the
 * destructor removes them too.
 */
#include "testsupport/wine_prefix.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnelo::testsupport {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Signal 0 only checks that the process exists; EPERM means it exists but cannot be signalled.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

WinePrefix::WinePrefix(int netnsFd, const std::string& hosts, const std::string& resolvConf)
    : netnsFd_(netnsFd) {
    static std::atomic<unsigned> counter{0};
    // The pid separates test processes and the counter separates prefixes within one, e.g.
    // /tmp/varnelo-wine-4711-0, then -1.
    path_ = "/tmp/varnelo-wine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::filesystem::create_directories(path_ + "/prefix");
    std::filesystem::create_directories(path_ + "/tmp");
    std::ofstream(path_ + "/hosts") << hosts;
    std::ofstream(path_ + "/resolv.conf") << resolvConf;
}

WinePrefix::~WinePrefix() {
    // The server stops first, while it still works inside the folder about to be removed.
    StopServer();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// wineserver works in its server folder, which it makes below $TMPDIR: this prefix's own "tmp".
pid_t WinePrefix::ServerPid() const {
    const std::string folder = path_ + "/tmp/";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only all-digit entries are processes; entries such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        // An unreadable link gives an empty path, which never matches.
        const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkError);
        // The trailing slash demands a folder below tmp, not tmp itself.
        if (cwd.starts_with(folder)) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

std::vector<std::string> WinePrefix::Command(const std::vector<std::string>& wineArgs,
                                             const std::string& logFile,
                                             std::chrono::seconds limit) const {
    // "$@" takes the arguments after the placeholder "sh" that becomes $0. exec lets timeout
    // replace the shell. >> appends, so repeated server commands share one log.
    std::string script =
        "mount --bind " + path_ + "/hosts /etc/hosts && mount --bind " + path_ +
        "/resolv.conf /etc/resolv.conf && exec env " +
        (display_.empty() ? "-u DISPLAY" : "DISPLAY=" + display_) + " TMPDIR=" + path_ +
        "/tmp WINEPREFIX=" + path_ +
        "/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= timeout -s KILL " +
        std::to_string(limit.count()) + " \"$@\" >>" + logFile + " 2>&1 </dev/null";
    // Private propagation keeps the bind mounts from reaching the host's /etc files.
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private",
                                     "sh",      "-c",      script,          "sh"};
    argv.insert(argv.end(), wineArgs.begin(), wineArgs.end());
    return argv;
}

bool WinePrefix::Boot(std::string* output) {
    const std::string log = path_ + "/boot.log";
    bool ok = RunIn(netnsFd_, Command({"wineboot", "-i"}, log));
    if (output) *output = ReadFile(log);
    return ok;
}

bool WinePrefix::StartServer() {
    // A running server counts as success, so no second one starts.
    if (ServerPid() > 0) return true;
    if (!RunIn(netnsFd_, Command({"wineserver", "-p30"}, path_ + "/server.log"))) return false;
    for (int i = 0; i < 100; ++i) {  // up to ten seconds
        if (ServerPid() > 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void WinePrefix::StopServer() {
    const pid_t server = ServerPid();
    if (server <= 0) return;
    // Asks the server to end its clients and itself; SIGKILL by its id if it takes too long.
    RunIn(netnsFd_, Command({"wineserver", "-k"}, path_ + "/server.log", 20s));
    // Waits up to 10 s after -k, then kills and waits 5 s more; it returns even if the server
    // survives.
    for (int i = 0; i < 100 && Alive(server); ++i) std::this_thread::sleep_for(100ms);
    if (Alive(server)) ::kill(server, SIGKILL);
    for (int i = 0; i < 50 && Alive(server); ++i) std::this_thread::sleep_for(100ms);
}

bool WinePrefix::Run(const std::vector<std::string>& programAndArgs, std::string* output) {
    // Each Run gets its own log: run-0.log, run-1.log and so on.
    const std::string log = path_ + "/run-" + std::to_string(runs_++) + ".log";
    std::vector<std::string> args = {"wine"};
    args.insert(args.end(), programAndArgs.begin(), programAndArgs.end());
    bool ok = RunIn(netnsFd_, Command(args, log));
    if (output) *output = ReadFile(log);
    return ok;
}

Child WinePrefix::Spawn(const std::vector<std::string>& programAndArgs,
                        const std::string& logFile) {
    std::vector<std::string> args = {"wine"};
    args.insert(args.end(), programAndArgs.begin(), programAndArgs.end());
    return SpawnIn(netnsFd_, Command(args, logFile));
}

}  // namespace varnelo::testsupport
