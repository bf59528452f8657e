#include "engine/connection_ops.h"

#include "engine/library_presence.h"

namespace varnelo {

ConnectionOps::ConnectionOps(MessageBoxes& boxes) : ConnectionOps(boxes, Library::Program()) {}

ConnectionOps::ConnectionOps(MessageBoxes& boxes, Library& library) : library_(&library) {
    EnsureLibraryFile(boxes);
}

void ConnectionOps::SetDnsServer(const Text& server) {
    // The library gets a private copy that lives exactly as long as the call.
    const Text copy = server;
    VARNELO_CALL(*library_, SetDnsServer, copy.c_str());
}

}  // namespace varnelo
