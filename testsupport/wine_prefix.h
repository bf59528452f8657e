// A private Wine prefix for tests of Windows programs, in a network namespace of the test's own.
// Every Wine process of the prefix runs headless (no DISPLAY unless one is given) in a mount
// namespace of its own over private copies of /etc/hosts and /etc/resolv.conf, so that Wine's
// first-start DNS query and the programs' name lookups stay inside the test. Their TMPDIR is the
// prefix folder's own, where wineserver makes its server folder and works: the prefix's
// wineserver is found by that working folder and ended by its process id, and everything goes
// with the prefix folder. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace varnelo::testsupport {

class WinePrefix {
  public:
    // Makes the prefix folder (/tmp/varnelo-wine-<pid>-<n>) with `hosts` and `resolvConf` as the
    // contents of the Wine processes' /etc/hosts and /etc/resolv.conf. Nothing runs yet.
    WinePrefix(int netnsFd, const std::string& hosts, const std::string& resolvConf);
    ~WinePrefix();  // ends the prefix's wineserver (and with it every Wine process of the prefix)
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    const std::string& Path() const { return path_; }
    // The X display Wine processes started from now on use ("" for none).
    void SetDisplay(const std::string& display) { display_ = display; }
    const std::string& Display() const { return display_; }

    // Sets the prefix up (wineboot -i), headless; true when it worked. `output` gets Wine's text.
    bool Boot(std::string* output = nullptr);
    // Starts the prefix's wineserver to stay (for 30 s after its last client, so that a crashed
    // test leaves none behind) and waits until it runs; true then.
    bool StartServer();
    // Ends the prefix's wineserver and waits until it is gone (a cold prefix for the next start).
    void StopServer();
    // The prefix's wineserver, or -1 when none runs.
    pid_t ServerPid() const;

    // The command line that runs `wineArgs` (a Windows program and its arguments, or a Wine tool
    // such as "wineboot") under Wine in this prefix, its output appended to `logFile`, ended after
    // `limit`. For SpawnIn and RunIn; the namespace is the caller's choice.
    std::vector<std::string> Command(const std::vector<std::string>& wineArgs,
                                     const std::string& logFile,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // Runs a Windows program (`wine program args...`) to its end in the prefix's namespace; true
    // when it exits with 0. `output` gets what it printed.
    bool Run(const std::vector<std::string>& programAndArgs, std::string* output = nullptr);
    // Starts one without waiting; its output goes to `logFile`. Killing the child ends the
    // command, not the Windows program (wait for it, or StopServer).
    Child Spawn(const std::vector<std::string>& programAndArgs, const std::string& logFile);

  private:
    int netnsFd_;
    std::string path_, display_;
    unsigned runs_ = 0;
};

}  // namespace varnelo::testsupport
