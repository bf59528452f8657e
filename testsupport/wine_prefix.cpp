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

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

WinePrefix::WinePrefix(int netnsFd, const std::string& hosts, const std::string& resolvConf)
    : netnsFd_(netnsFd) {
    static std::atomic<unsigned> counter{0};
    path_ = "/tmp/varnelo-wine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::filesystem::create_directories(path_ + "/prefix");
    std::ofstream(path_ + "/hosts") << hosts;
    std::ofstream(path_ + "/resolv.conf") << resolvConf;
}

WinePrefix::~WinePrefix() {
    StopServer();
    std::error_code ignored;
    const std::string server = ServerFolder();
    if (!server.empty()) std::filesystem::remove_all(server, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Wine's server folder for a prefix: /tmp/.wine-<uid>/server-<device>-<inode> of the prefix.
std::string WinePrefix::ServerFolder() const {
    struct stat st {};
    if (::stat((path_ + "/prefix").c_str(), &st) != 0) return std::string();
    char name[96];
    std::snprintf(name, sizeof name, "/tmp/.wine-%u/server-%llx-%llx", ::getuid(),
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
}

pid_t WinePrefix::ServerPid() const {
    const std::string server = ServerFolder();
    if (server.empty()) return -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "cwd", linkError) == server) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return -1;
}

std::vector<std::string> WinePrefix::Command(const std::vector<std::string>& wineArgs,
                                             const std::string& logFile,
                                             std::chrono::seconds limit) const {
    std::string script = "mount --bind " + path_ + "/hosts /etc/hosts && mount --bind " + path_ +
                         "/resolv.conf /etc/resolv.conf && exec env WINEPREFIX=" + path_ +
                         "/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= " +
                         (display_.empty() ? "-u DISPLAY" : "DISPLAY=" + display_) +
                         " timeout -s KILL " + std::to_string(limit.count()) + " \"$@\" >>" +
                         logFile + " 2>&1 </dev/null";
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
    if (ServerPid() > 0) return true;
    if (!RunIn(netnsFd_, Command({"wineserver", "-p"}, path_ + "/server.log"))) return false;
    for (int i = 0; i < 100; ++i) {  // up to ten seconds
        if (::access((ServerFolder() + "/socket").c_str(), F_OK) == 0 && ServerPid() > 0) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void WinePrefix::StopServer() {
    const pid_t server = ServerPid();
    if (server <= 0) return;
    // Asks the server to end its clients and itself; SIGKILL by its id if it takes too long.
    RunIn(netnsFd_, Command({"wineserver", "-k"}, path_ + "/server.log", 20s));
    for (int i = 0; i < 100 && Alive(server); ++i) std::this_thread::sleep_for(100ms);
    if (Alive(server)) ::kill(server, SIGKILL);
    for (int i = 0; i < 50 && Alive(server); ++i) std::this_thread::sleep_for(100ms);
}

bool WinePrefix::Run(const std::vector<std::string>& programAndArgs, std::string* output) {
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
