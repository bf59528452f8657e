/*
 * Checks FailureLog and the two lookups: the latest text with and without detail, per-reason
 * counts and their reset by Clear, that every reason below kCount has a distinct text and key, the
 * ring of recent entries after it wraps, and counts added from several threads at once.
 */
#include "interceptor/common/failure_reason.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace varnelo::interceptor {
namespace {

TEST(FailureLog, KeepsTheLatestReasonWithItsDetailAndCountsEachReason) {
    FailureLog log;
    // Nothing recorded yet gives the empty string, not the fallback text.
    EXPECT_EQ(log.Latest(), "");
    log.Record(FailureReason::kProxyUnreachable, "127.0.0.1:1080");
    log.Record(FailureReason::kProxyAuthRefused);
    // A record without detail yields the bare text with no parentheses.
    EXPECT_EQ(log.Latest(), FailureText(FailureReason::kProxyAuthRefused));
    EXPECT_EQ(log.Count(FailureReason::kProxyUnreachable), 1u);
    EXPECT_EQ(log.Count(FailureReason::kProxyAuthRefused), 1u);
    log.Record(FailureReason::kProxyUnreachable, "127.0.0.1:1080");
    EXPECT_EQ(log.Latest(),
              std::string(FailureText(FailureReason::kProxyUnreachable)) + " (127.0.0.1:1080)");
    EXPECT_EQ(log.Count(FailureReason::kProxyUnreachable), 2u);
    log.Clear();
    EXPECT_EQ(log.Latest(), "");
    EXPECT_EQ(log.Count(FailureReason::kProxyUnreachable), 0u);
}

TEST(FailureLog, EveryReasonHasItsOwnText) {
    std::set<std::string_view> texts;
    for (int i = 0; i < static_cast<int>(FailureReason::kCount); ++i)
        texts.insert(FailureText(static_cast<FailureReason>(i)));
    EXPECT_EQ(texts.size(), static_cast<size_t>(FailureReason::kCount));
    // No real reason may fall back to the out-of-range text.
    EXPECT_EQ(texts.count("unknown failure"), 0u);
}

TEST(FailureLog, EveryReasonHasAKeyOfItsOwnForTheProgram) {
    std::set<std::string_view> keys;
    for (int i = 0; i < static_cast<int>(FailureReason::kCount); ++i)
        keys.insert(FailureKey(static_cast<FailureReason>(i)));
    EXPECT_EQ(keys.size(), static_cast<size_t>(FailureReason::kCount));
    EXPECT_EQ(keys.count("unknown"), 0u);
    EXPECT_EQ(keys.count(""), 0u);
}

TEST(FailureLog, KeepsTheLatestFailuresOldestFirstWithTheirTimes) {
    FailureLog log;
    EXPECT_TRUE(log.Recent().empty());
    // Five more than the ring holds, so it wraps and the records with details 0 to 4 are
    // overwritten.
    const size_t recorded = FailureLog::kRecentKept + 5;
    for (size_t i = 0; i < recorded; ++i) {
        log.Record(i % 2 ? FailureReason::kProxyTimeout : FailureReason::kSelfLoop,
                   std::to_string(i));
    }
    auto recent = log.Recent();
    ASSERT_EQ(recent.size(), FailureLog::kRecentKept);
    // The oldest kept record is therefore the one with detail "5".
    EXPECT_EQ(recent.front().detail, "5");
    EXPECT_EQ(recent.back().detail, std::to_string(recorded - 1));
    // The last record has index 36, which is even, so it was recorded as kSelfLoop.
    EXPECT_EQ(recent.back().reason, FailureReason::kSelfLoop);
    // Only milliseconds since 1970 pass this lower bound, which shows atMs is wall-clock time.
    EXPECT_GT(recent.back().atMs, 1'600'000'000'000);  // wall-clock milliseconds
    log.Clear();
    EXPECT_TRUE(log.Recent().empty());
}

TEST(FailureLog, CountsFromManyThreadsAddUp) {
    FailureLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) log.Record(FailureReason::kProxyTimeout);
        });
    for (auto& thread : threads) thread.join();
    // Four threads times 1000 records each; the relaxed atomic increments must lose none.
    EXPECT_EQ(log.Count(FailureReason::kProxyTimeout), 4000u);
}

}  // namespace
}  // namespace varnelo::interceptor
