#include "interceptor/common/busy_poll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnelo::interceptor {
namespace {

constexpr int64_t kWindowUs = 200;

struct Outcome {
    int64_t polledUs = 0;          // time spent polling instead of sleeping
    int64_t wastedUs = 0;          // of which in windows that caught nothing
    uint64_t caughtByPolling = 0;  // datagrams found by a poll rather than by a wake-up
};

// Drives the policy the way the loop does: a datagram is forwarded at each of `times` (µs,
// ascending). While the policy polls, a round comes every microsecond; while it sleeps, the next
// round is the next datagram's wake-up.
Outcome Drive(BusyPoll& poll, const std::vector<int64_t>& times) {
    Outcome out;
    size_t next = 0;
    int64_t now = times.empty() ? 0 : times.front();
    bool polling = false;
    int64_t windowStart = 0;
    while (next < times.size()) {
        if (!polling) now = std::max(now, times[next]);
        uint64_t forwarded = 0;
        while (next < times.size() && times[next] <= now) ++forwarded, ++next;
        if (polling && forwarded != 0) out.caughtByPolling += forwarded;
        const bool wasOpen = poll.Polling();
        polling = poll.AfterRound(forwarded, now);
        if (!wasOpen && poll.Polling()) windowStart = now;
        if (wasOpen && !poll.Polling()) out.wastedUs += now - windowStart;
        if (polling) {
            if (forwarded != 0) windowStart = now;
            ++now;
            ++out.polledUs;
        }
    }
    return out;
}

// A request forwarded, its reply `replyUs` later, the next request `thinkUs` after that.
std::vector<int64_t> Exchanges(int count, int64_t replyUs, int64_t thinkUs) {
    std::vector<int64_t> times;
    int64_t t = 1000;
    for (int i = 0; i < count; ++i) {
        times.push_back(t);
        t += replyUs;
        times.push_back(t);
        t += thinkUs;
    }
    return times;
}

TEST(BusyPollTest, QuickExchangesArePolledThroughout) {
    BusyPoll poll(kWindowUs);
    const int count = 10000;
    Outcome out = Drive(poll, Exchanges(count, 80, 30));
    // Only the very first datagram needed a wake-up.
    EXPECT_EQ(out.caughtByPolling, 2u * count - 1);
    EXPECT_EQ(out.wastedUs, 0);
}

TEST(BusyPollTest, RepliesLaterThanTheWindowCostAlmostNoPolling) {
    struct Case {
        const char* what;
        int64_t replyUs, thinkUs;
    };
    const Case cases[] = {
        {"a far proxy", 40000, 1000},
        {"a game's ticks", 16000, 16000},
        {"just past the window", kWindowUs + 1, kWindowUs + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyPoll poll(kWindowUs);
        const int count = 20000;
        Outcome out = Drive(poll, Exchanges(count, c.replyUs, c.thinkUs));
        EXPECT_EQ(out.caughtByPolling, 0u);
        // One window per forwarding round would waste 2 * count windows; once learned, one per
        // kMaxSkipped rounds, plus the ones it takes to learn.
        EXPECT_EQ(out.polledUs, out.wastedUs);
        EXPECT_LE(out.polledUs / kWindowUs,
                  2 * count / static_cast<int64_t>(BusyPoll::kMaxSkipped) + 12);
    }
}

TEST(BusyPollTest, QuickExchangesAfterSlowOnesArePolledAgainSoon) {
    BusyPoll poll(kWindowUs);
    std::vector<int64_t> times = Exchanges(5000, 30000, 1000);  // learned: nothing to catch
    const int64_t start = times.back() + 100000;
    std::vector<int64_t> quick = Exchanges(5000, 80, 30);
    for (int64_t& t : quick) t += start;
    times.insert(times.end(), quick.begin(), quick.end());
    Outcome out = Drive(poll, times);
    // At most kMaxSkipped forwarding rounds go by before a window opens and catches the next.
    EXPECT_GE(out.caughtByPolling, quick.size() - BusyPoll::kMaxSkipped - 1);
}

TEST(BusyPollTest, NoWindowWithoutForwardingOrWithAZeroWindow) {
    BusyPoll quiet(kWindowUs);
    EXPECT_FALSE(quiet.AfterRound(0, 100));  // a timer or a posted task: sleep again
    EXPECT_FALSE(quiet.Polling());
    BusyPoll off(0);
    Outcome out = Drive(off, Exchanges(1000, 80, 30));
    EXPECT_EQ(out.polledUs, 0);
    EXPECT_EQ(out.caughtByPolling, 0u);
}

}  // namespace
}  // namespace varnelo::interceptor
