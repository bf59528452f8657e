// Windows programs under Wine in the kernel capture: the programs of bpf/wine.bpf.c, loaded beside
// the capture programs and sharing their maps. They mark a Windows program by its Windows name
// when Wine names its main thread, keep Wine's own processes from inheriting a capture, and tell
// the capture's connect hooks whom the prefix's wineserver is serving, so that the TCP connects
// wineserver makes for a captured program are captured and those it makes for others are not.
// A marked process is confirmed or released here from its Windows name (argv[0], mapped image).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace varnelo::interceptor {

class WineCapture {
  public:
    // The capture object's maps these programs share (file descriptors, kept by their owner).
    struct SharedMaps {
        int captured = -1;
        int names = -1;
        int serving = -1;
    };

    WineCapture();
    ~WineCapture();  // Close()
    WineCapture(const WineCapture&) = delete;
    WineCapture& operator=(const WineCapture&) = delete;

    // Loads and attaches the programs (never capturing `engine`) and pins their links in `pinDir`
    // (the capture's own directory, removed with it). Seeds what it knows of the Wine processes
    // already running. false + reason when the kernel lacks what they need (no BTF-typed
    // tracepoints), leaving nothing attached.
    bool Open(const SharedMaps& maps, pid_t engine, const std::string& pinDir, std::string* error);
    void Close();
    bool IsOpen() const;

    // A registered name (already folded): Windows programs whose Windows name it is are captured
    // when Wine names them. A set, like the capture's names: one removal takes a name away.
    void AddName(const std::string& folded);
    void RemoveName(const std::string& folded);
    // Every name, and what SetCapturing said.
    void RemoveAllNames();
    // Something is captured by pid, or every process is: Windows programs may be among them.
    void SetCapturing();
    // Whether the hook that tells whom wineserver serves is attached: it looks at every read and
    // write system call of the machine, so it is attached only while a name is registered or
    // something is captured (before any Windows program can be), and detached otherwise.
    bool RequestHookAttached() const;

    // Marked processes confirmed and released so far (for tests and diagnostics).
    unsigned Confirmed() const { return confirmed_.load(); }
    unsigned Released() const { return released_.load(); }

  private:
    struct Programs;
    void Watch();
    void Decide(pid_t tgid);
    void SeedRunningProcesses();
    bool UpdateRequestHookLocked();  // false when it cannot be attached

    std::unique_ptr<Programs> programs_;
    SharedMaps maps_;
    mutable std::mutex mutex_;
    std::set<std::string> names_;  // folded
    bool capturing_ = false;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> confirmed_{0}, released_{0};
};

}  // namespace varnelo::interceptor
