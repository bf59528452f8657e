/*
 * Makes the digit texts and timestamps used for requests: a millisecond stamp read off the local
 * clock and shifted back eight hours, and small random integers and digit strings drawn from one
 * linear congruential step seeded by a counter. RandomDigits calls RandomInRange once per digit,
 * and each draw takes a fresh counter reading, so no generator state is kept between calls.
 */
#include "notice/random_text.h"

#include <ctime>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "notice/text_between.h"

namespace varnelo {
namespace {

std::uint32_t CounterLowBits() {
#if defined(__x86_64__) || defined(__i386__)
    // The low 32 bits of the time-stamp counter change between consecutive draws, which is what
    // lets repeated calls give different values.
    return static_cast<std::uint32_t>(__rdtsc());
#else
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The local date-time read as if it were UTC, in whole seconds since 1970-01-01 00:00:00.
long long LocalSeconds(std::time_t seconds) {
    // Reading the local fields back as UTC gives the seconds plus the zone's offset at that
    // instant, for example 28800 more in a UTC+8 zone.
    std::tm local{};
    localtime_r(&seconds, &local);
    return static_cast<long long>(timegm(&local));
}

}  // namespace

Text MillisecondStamp(bool tenDigits, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // One clock reading for both parts, so the milliseconds always belong to the seconds.
    long long total = duration_cast<milliseconds>(now.time_since_epoch()).count();
    long long seconds = total / 1000;
    long long millis = total % 1000;
    // C++ division truncates toward zero, so -1 ms first gives seconds 0 and millis -1; this step
    // turns that into seconds -1 and millis 999.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    constexpr long long kEightHours = 8 * 3600;
    // Taking off eight hours cancels the offset only in a UTC+8 zone: there 1700000000007 ms gives
    // "1700000000" + "007".
    Text stamp = std::to_string(LocalSeconds(static_cast<std::time_t>(seconds)) - kEightHours) +
                 PadLeftZeros(std::to_string(millis), 3);
    size_t width = tenDigits ? 10 : 13;
    // Ten digits keep the leading seconds, so "1700000000007" becomes "1700000000"; a 13-digit
    // stamp that is longer is never cut.
    if (tenDigits && stamp.size() > width) stamp.resize(width);
    // Short stamps get zeros at the end, not the front: seconds 1 and 500 ms give "1500" followed
    // by nine zeros.
    if (stamp.size() < width) stamp.append(width - stamp.size(), '0');
    return stamp;
}

Text MillisecondStamp(bool tenDigits) {
    return MillisecondStamp(tenDigits, std::chrono::system_clock::now());
}

std::int32_t RandomInRangeFromSeed(std::uint32_t seed, std::int32_t min, std::int32_t max) {
    // Only 15 bits of the step are kept, so v is 0..32767; seed 1 gives 2745024 >> 16 = 41.
    std::uint32_t v = ((seed * 214013u + 2531011u) >> 16) & 0x7FFFu;
    // A max of 0 means no upper bound, so min 0 with max 0 returns v itself.
    if (max == 0) max = 2147483647;
    std::uint32_t span = static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min) + 1u;
    // A span of 2^32 wraps to 0: every draw is already in range.
    std::uint32_t offset = span == 0 ? v : v % span;
    // Because v is at most 32767, a wider range only reaches min + 32767; with min 100 and max
    // 109, 41 % 10 = 1 gives 101.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(min) + offset);
}

std::int32_t RandomInRange(std::int32_t min, std::int32_t max) {
    return RandomInRangeFromSeed(CounterLowBits(), min, max);
}

Text RandomDigits(long count, int kind) {
    static const char kOdd[] = "13579";
    static const char kEven[] = "02468";
    Text digits;
    for (long i = 0; i < count; ++i) {
        if (kind == 0) {
            digits.push_back(static_cast<char>('0' + RandomInRange(0, 9)));
        } else {
            // Kind 1 takes odd digits; every kind other than 0 and 1 takes even ones.
            int index = RandomInRange(1, 5) - 1;
            digits.push_back(kind == 1 ? kOdd[index] : kEven[index]);
        }
    }
    return digits;
}

}  // namespace varnelo
