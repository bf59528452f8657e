/*
 * Tests DNS-over-TCP framing. AppendDnsTcpFrame builds a stream of length-prefixed messages, and
 * DnsTcpFrames must recover the same messages however the stream is cut into Feed calls. A
 * zero-length frame must mark the stream broken, and the buffer must stay bounded when a frame
 * straddles every feed.
 */
#include "interceptor/names/dns_tcp_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

namespace varnelo::interceptor {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds bytes from int literals, keeping the low 8 bits of each.
Bytes B(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

TEST(DnsTcpFraming, SplitsAStreamIntoMessagesWhateverItsSegments) {
    Bytes stream;
    ASSERT_TRUE(AppendDnsTcpFrame(B({1, 2, 3}), &stream));
    ASSERT_TRUE(AppendDnsTcpFrame(Bytes(300, 7), &stream));
    EXPECT_FALSE(AppendDnsTcpFrame({}, &stream));
    EXPECT_FALSE(AppendDnsTcpFrame(Bytes(65536, 0), &stream));
    // Each accepted frame is 2 length bytes plus its message, and the two refused appends added
    // nothing: 5 + 302 = 307.
    EXPECT_EQ(stream.size(), 2 + 3 + 2 + 300u);
    // Splits of 1, 2 and 4 bytes cut inside length prefixes and inside messages; the last split
    // feeds the whole stream at once.
    for (size_t split : {size_t{1}, size_t{2}, size_t{4}, stream.size()}) {
        SCOPED_TRACE(split);
        DnsTcpFrames frames;
        std::vector<Bytes> got;
        for (size_t i = 0; i < stream.size(); i += split) {
            frames.Feed(
                std::span<const uint8_t>(stream).subspan(i, std::min(split, stream.size() - i)));
            while (auto m = frames.Next()) got.push_back(*m);
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], B({1, 2, 3}));
        EXPECT_EQ(got[1], Bytes(300, 7));
        EXPECT_EQ(frames.Pending(), 0u);
    }
    DnsTcpFrames broken;
    // The prefix 0,0 declares an empty message, which breaks the stream even though more bytes
    // follow.
    broken.Feed(B({0, 0, 0, 1, 9}));
    EXPECT_FALSE(broken.Next());
    EXPECT_TRUE(broken.Broken());
}

// A client that always leaves half a frame pending: what it costs stays one frame or so, however
// long it goes on.
TEST(DnsTcpFraming, HoldsNoMoreThanWhatIsPendingWhenFramesKeepStraddlingSegments) {
    Bytes frame;
    ASSERT_TRUE(AppendDnsTcpFrame(Bytes(100, 5), &frame));
    // Cutting at 51 leaves the 2-byte prefix and 49 of the 100 message bytes in half. Each round's
    // rest completes one frame, and the following half starts the next.
    const auto half = std::span<const uint8_t>(frame).first(51);
    const auto rest = std::span<const uint8_t>(frame).subspan(51);
    DnsTcpFrames frames;
    frames.Feed(half);
    size_t messages = 0;
    for (int round = 0; round < 10000; ++round) {
        frames.Feed(rest);
        frames.Feed(half);
        while (frames.Next()) ++messages;
        // Held counts bytes already taken. Feed dropping them before appending keeps this under 2
        // * 102 = 204.
        ASSERT_LE(frames.Held(), 2 * frame.size()) << "round " << round;
    }
    EXPECT_EQ(messages, 10000u);
    // The last half fed is still waiting for its rest.
    EXPECT_EQ(frames.Pending(), half.size());
}

}  // namespace
}  // namespace varnelo::interceptor
