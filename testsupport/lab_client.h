// A test client for the network laboratory (netns_lab.h): a forked child that waits for commands
// on a pipe and reports on another, so that the test can have it captured between its birth and
// its connections. Each command opens `connections` connections to the address at once, checks
// that each socket's peer is that address, sends `bytes` distinct bytes on each and checks that
// the echo is intact. Bounded by an alarm.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::testsupport::lab {

class Client {
  public:
    Client();  // forks in the calling thread's namespace
    ~Client();
    pid_t pid() const { return child_.pid(); }
    // "ok" when every connection carried its bytes both ways; otherwise what failed.
    std::string Connect(const std::string& address, uint16_t port, int connections = 1,
                        int bytes = 1000);
    // The same, done by a grandchild forked at this moment.
    std::string ConnectFromChild(const std::string& address, uint16_t port);
    // Runs `program address port [extra]` as a grandchild; "exit <status>".
    std::string Run(const std::string& program, const std::string& address, uint16_t port,
                    const std::string& extra = "");
    // Makes a TCP socket for the address's family and keeps it, unconnected ("ok").
    std::string MakeSocket(const std::string& address);
    // Connects the kept socket and checks it as Connect does.
    std::string ConnectMadeSocket(const std::string& address, uint16_t port);

  private:
    std::string Command(char kind, const std::string& address, uint16_t port, int connections,
                        int bytes, const std::string& program = "", const std::string& extra = "");
    UniqueFd commands_, reports_;
    Child child_;
};

}  // namespace varnelo::testsupport::lab
