// When a thread that forwards datagrams should poll instead of sleeping.
//
// A request and its reply each cross the forwarding thread once. When the far side answers within
// a fraction of a millisecond (a proxy on the same machine or network), waking a sleeping thread
// is a large part of the round trip, twice over. So after a round that forwarded something, the
// thread keeps polling for a short window before it sleeps again. Whether that pays is learned from
// the traffic itself: a window that ends with nothing forwarded doubles the number of forwarding
// rounds that go without a window (up to kMaxSkipped), and a window that catches a datagram starts
// the next one at once. Traffic whose replies come later than the window (a far proxy, a game's
// ticks, a lone DNS query) therefore costs at most one wasted window per kMaxSkipped forwarding
// rounds once learned, while a burst of quick request-reply exchanges is polled throughout.
#pragma once

#include <cstdint>

#include "interceptor/common/monotonic_clock.h"  // the clock its callers pass

namespace varnelo::interceptor {

class BusyPoll {
  public:
    static constexpr uint32_t kMaxSkipped = 1024;

    // windowUs 0: never poll.
    explicit BusyPoll(int64_t windowUs) : windowUs_(windowUs) {}

    // After each round of the loop: `forwarded` datagrams moved in it, `nowUs` a monotonic clock.
    // true: poll again without sleeping.
    bool AfterRound(uint64_t forwarded, int64_t nowUs);

    bool Polling() const { return until_ != 0; }

  private:
    int64_t windowUs_;
    int64_t until_ = 0;  // end of the open window; 0: none open
    uint32_t misses_ = 0;
    uint32_t skip_ = 0;
};

}  // namespace varnelo::interceptor
