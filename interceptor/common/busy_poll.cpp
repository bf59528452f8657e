/*
 * Decides after each round whether to keep polling. An empty window raises misses_, so skip_ grows
 * through 1, 3, 7 and so on up to 1023 rounds. A window that catches a datagram resets misses_ to
 * 0.
 */
#include "interceptor/common/busy_poll.h"

namespace varnelo::interceptor {

bool BusyPoll::AfterRound(uint64_t forwarded, int64_t nowUs) {
    if (until_ != 0) {
        if (forwarded != 0) {
            misses_ = 0;  // the window caught one: open the next straight away
        } else if (nowUs < until_) {
            return true;
        } else {
            until_ = 0;
            if ((1u << misses_) < kMaxSkipped) ++misses_;
            skip_ = (1u << misses_) - 1;
            return false;
        }
    }
    if (forwarded == 0 || windowUs_ <= 0) return false;
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    until_ = nowUs + windowUs_;
    return true;
}

}  // namespace varnelo::interceptor
