// The engine's one clock for deadlines, timers and durations: monotonic (CLOCK_MONOTONIC through
// std::chrono::steady_clock), so a change of the wall clock never fires or stretches a timer.
#pragma once

#include <cstdint>

namespace varnelo::interceptor {

int64_t MonotonicMicroseconds();
inline int64_t MonotonicMilliseconds() { return MonotonicMicroseconds() / 1000; }

}  // namespace varnelo::interceptor
