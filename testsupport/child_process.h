// Child processes for tests: owned (killed and reaped when their owner goes), dying with the test
// process even when it is killed, and optionally run in a given network namespace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnelo::testsupport {

// A child process, killed (SIGKILL) and reaped when the object goes.
class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() { Kill(); }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept;
    pid_t pid() const { return pid_; }
    void Kill();
    int Wait();  // the wait status

  private:
    pid_t pid_ = -1;
};

// In a child just forked from `parent`: asks for SIGKILL when the parent ends, and exits when the
// parent went before the request took hold.
void DieWithParent(pid_t parent);

// Runs `argv` in the namespace `netnsFd`, waits; true when it exits with 0. `output` gets what it
// wrote to stdout and stderr.
bool RunIn(int netnsFd, const std::vector<std::string>& argv, std::string* output = nullptr);
// Forks a child that enters `netnsFd` (none when negative) and executes `argv` (stdin, stdout and
// stderr on /dev/null, no other descriptor of ours).
Child SpawnIn(int netnsFd, const std::vector<std::string>& argv);

// The v2 cgroup of a process ("" when gone).
std::string CgroupOf(pid_t pid);

// The entries below `directory` (/proc for processes, /proc/self/task for this process's threads)
// whose name (comm) is `name`.
std::vector<std::filesystem::path> ProcEntriesNamed(const std::filesystem::path& directory,
                                                    const std::string& name);
// The CPU time (user and system, seconds) of such an entry, 0 when gone. `reapedChildren`: with
// that of its ended children it has waited for (a server that forks per client).
double CpuSeconds(const std::filesystem::path& entry, bool reapedChildren);

}  // namespace varnelo::testsupport
