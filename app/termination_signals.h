// SIGTERM, SIGINT and SIGHUP (a plain `kill`, Ctrl-C, the end of the desktop session) end the
// program the way closing its window does, so that the exit handler runs and the engine lets the
// captured programs go. Without this the default action would end the process on the spot and
// leave the capture behind.
#pragma once

#include <functional>

namespace varnelo {

// From now on the first of these signals calls `onSignal` on the thread that runs the Qt event
// loop (the QApplication must exist). A second signal ends the process at once (the default
// action), for a program that no longer reacts.
void HandleTerminationSignals(std::function<void()> onSignal);

}  // namespace varnelo
