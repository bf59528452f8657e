// Waiting on slow work (the network, the engine's proxy check) without freezing the window.
#pragma once

#include <functional>
#include <stop_token>

namespace varnelo {

// Runs `work` on a thread of its own, handing it `stop`, while the calling thread (the window's)
// runs a local event loop: the window repaints, moves, takes input and can be closed meanwhile.
// Returns once `work` has returned, also when the application is told to quit meanwhile (which
// ends every event loop): the window's events are still handled until then. `work` should watch
// `stop`, which its caller stops when the window closes or the program ends, and return soon.
void WaitResponsively(const std::function<void(std::stop_token)>& work, std::stop_token stop = {});

}  // namespace varnelo
