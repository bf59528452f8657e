/*
 * Owns child processes for tests and runs programs inside a network namespace. Child holds a pid.
 * Its destructor, move-assignment and Kill send SIGKILL and reap the child, while Wait reaps
 * without killing. SpawnIn and RunIn fork, call DieWithParent in the child, enter the namespace
 * and exec argv. SpawnIn hands back the owner at once, while RunIn collects stdout and stderr
 * through a pipe and waits for the exit. CgroupOf, ProcEntriesNamed and CpuSeconds read /proc to
 * observe processes.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace varnelo::testsupport {

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child this object held is killed and reaped before it takes over the other's, so no
        // process is left without an owner.
        Kill();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void Child::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // With pid_ at -1, later calls to Kill and Wait and the destructor do nothing.
    pid_ = -1;
}

int Child::Wait() {
    int status = -1;
    // With no child, status stays -1 and nothing is waited for.
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pid passed in was read before fork. If the parent died before prctl, the child was
    // already reparented, so getppid differs and the requested signal would never arrive.
    if (::getppid() != parent) ::_exit(1);  // the parent went before the request took hold
}

Child SpawnIn(int netnsFd, const std::vector<std::string>& argv) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        DieWithParent(parent);
        // The exit codes follow the shell's: 126 when the namespace cannot be entered, 127 when
        // exec fails.
        if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::close_range(3, ~0U, 0);  // no descriptor of the engine's may live on in the child
        rlimit files{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &files);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return Child(pid);
}

bool RunIn(int netnsFd, const std::vector<std::string>& argv, std::string* output) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        DieWithParent(parent);
        // Unlike SpawnIn, a negative netnsFd makes setns fail here, so the child exits 126 and
        // RunIn returns false.
        if (::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close_range(3, ~0U, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    // read reaches end of file only once every copy of the write end is closed, hence the close
    // just above. End of file therefore marks the child's exit or its failed exec.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CgroupOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        // A v2 line reads 0::<path>; e.g. 0::/user.slice/a.scope gives /user.slice/a.scope. rfind
        // at position 0 only matches the prefix at the start of the line.
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return "";
}

std::vector<std::filesystem::path> ProcEntriesNamed(const std::filesystem::path& directory,
                                                    const std::string& name) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // The error_code overload yields no entries instead of throwing when the directory cannot be
    // opened.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string id = entry.path().filename();
        // Only all-digit names are processes or threads, so entries such as self are skipped.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string named;
        if (std::getline(comm, named) && named == name) found.push_back(entry.path());
    }
    return found;
}

double CpuSeconds(const std::filesystem::path& entry, bool reapedChildren) {
    std::ifstream file(entry / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    const size_t end = stat.rfind(')');  // the name may hold spaces and parentheses
    // A vanished entry reads as an empty string and ends here with 0.
    if (end == std::string::npos) return 0;
    // end + 2 skips ") ", so the first field read is field 3, the state.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Fields 14-17 of proc(5): utime, stime, cutime, cstime; the first after ')' is field 3.
    const int last = reapedChildren ? 17 : 15;
    for (int i = 3; i <= last && fields >> field; ++i) {
        // E.g. utime 250 and stime 50 at 100 ticks per second give 3.0 seconds.
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace varnelo::testsupport
