// Ending the program when the system asks it to (SIGTERM from the package's removal or from a
// shutdown, SIGHUP, SIGINT) the same way as after a fatal message box: through the exit handler,
// which releases the engine (captured processes go back, the firewall table and cgroup go).
#pragma once

namespace varnelo {

// Catches SIGTERM, SIGHUP and SIGINT. The signal handler only wakes the window thread through a
// pipe; there, in the message loop (also inside a message box's loop), `end` runs and must not
// return (the program runs its exit handler, then std::exit(0)). Needs the application object;
// call once, after it exists. Returns false when the pipe or the handlers cannot be set up (the
// signals then keep their default action).
bool EndOnTerminationSignals(void (*end)());

}  // namespace varnelo
