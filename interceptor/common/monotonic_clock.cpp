/*
 * Reads std::chrono::steady_clock as whole microseconds; MonotonicMilliseconds divides this by
 * 1000.
 */
#include "interceptor/common/monotonic_clock.h"

#include <chrono>

namespace varnelo::interceptor {

int64_t MonotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace varnelo::interceptor
