/*
 * Collects every local and remote port listed in the kernel's IPv4 and IPv6 TCP and UDP socket
 * tables into one PortSet. PortsInUse walks the four /proc tables, AddPortsOfTable skips each
 * header line and passes the others to AddPortsOfLine, which sets the port of both address fields.
 * A table that cannot be opened adds nothing.
 */
#include "platform/connection_list.h"

#include <cstdio>
#include <cstring>

namespace varnelo {
namespace {

// A socket table line reads "sl: LOCALADDR:PORT REMADDR:PORT st ...", ports in hexadecimal.
void AddPortsOfLine(const char* line, PortSet& ports) {
    char local[64];
    char remote[64];
    // "%*[^:]:" skips the slot number and its colon, and each width of 63 leaves room for the
    // terminator. A line without two address fields adds no port.
    if (std::sscanf(line, " %*[^:]: %63s %63s", local, remote) != 2) return;
    for (const char* address : {local, remote}) {
        // The port follows the last colon, so "0100007F:1F90" gives port 0x1F90, which is 8080.
        const char* colon = std::strrchr(address, ':');
        if (!colon) continue;
        unsigned port = 0;
        if (std::sscanf(colon + 1, "%x", &port) == 1 && port < 65536) ports.set(port);
    }
}

void AddPortsOfTable(const char* path, PortSet& ports) {
    std::FILE* file = std::fopen(path, "re");
    if (!file) return;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file)) {
        if (header) {
            header = false;
            continue;
        }
        AddPortsOfLine(line, ports);
    }
    std::fclose(file);
}

class ProcConnectionList final : public ConnectionList {
  public:
    PortSet PortsInUse() override {
        PortSet ports;
        for (const char* table :
             {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
            AddPortsOfTable(table, ports);
        }
        return ports;
    }
};

}  // namespace

std::unique_ptr<ConnectionList> MakeSystemConnectionList() {
    return std::make_unique<ProcConnectionList>();
}

}  // namespace varnelo
