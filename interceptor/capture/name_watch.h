// Capture by executable name: every process whose executable file has one of the watched names
// is handed to a capture routine, the ones already running when a name is added and the ones
// that start later.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnelo::interceptor {

// Every running process (except the calling one) whose executable name is in `names`.
std::vector<pid_t> FindProcessesByName(const std::set<std::string>& names);

// Watches program starts with fanotify's exec permission events: the starting process is held
// until it has been handed to the capture routine, so that even a program that connects at once
// is captured from its first connection. Where fanotify is not available, and as a safety net for
// file systems that appear later, the running processes are scanned: twice a second without
// fanotify, every five seconds beside it. Names are UTF-8 file names.
//
// While any name is watched, the watch runs on an EventLoop of its own (the fanotify group as a
// handler, the scan as a deadline), not on the relay's: every program start on the machine waits
// for its answer, and neither a scan of /proc nor the capture routine (cgroup and nftables
// writes) may hold up the relay's connections, nor a busy relay the machine's program starts.
class NameWatcher {
  public:
    // `useFanotify` false: the scan alone (for tests of the fallback).
    explicit NameWatcher(std::function<void(pid_t)> capture, bool useFanotify = true);
    ~NameWatcher();  // stops the watch; every held program start is released first
    NameWatcher(const NameWatcher&) = delete;
    NameWatcher& operator=(const NameWatcher&) = delete;

    // Adds a name and captures the running processes of that name at once.
    void Add(const std::string& name);
    void Remove(const std::string& name);
    void Clear();
    std::set<std::string> Names() const;

  private:
    struct Watch;  // a running watch: its loop, its fanotify group and its scan

    void StartLocked();
    void StopLocked();
    void ReadStarts(int fanotifyFd);
    void Scan();
    bool Matches(std::string_view executable) const;

    std::function<void(pid_t)> capture_;
    const bool useFanotify_;
    std::mutex control_;             // the watch's start and stop
    mutable std::mutex namesMutex_;  // names_, read by the watch's thread
    std::set<std::string> names_;
    std::unique_ptr<Watch> watch_;
    std::thread thread_;
};

}  // namespace varnelo::interceptor
