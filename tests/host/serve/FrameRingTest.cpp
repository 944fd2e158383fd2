// The ring of frames every browser reads at its own pace: what a reader that is behind gets
// (every n-th frame, ending at the newest) and what it has lost.
#include "FrameRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace modelhost::serve {
namespace {

void fill(FrameRing& ring, int frames)
{
    for (int i = 0; i < frames; ++i) {
        const float row[2] = {static_cast<float>(i), -static_cast<float>(i)};
        ring.push(i, 1000.0 + i, row);
    }
}

TEST(FrameRing, AReaderGetsEveryNthFrameEndingAtTheNewest)
{
    struct Case {
        int pushed;
        std::uint64_t from;
        std::size_t maxFrames;
        std::vector<double> ticks;
    };
    const Case cases[] = {
        {5, 0, 10, {0, 1, 2, 3, 4}},                                              // caught up: everything
        {5, 3, 10, {3, 4}},                                                       // from where it stopped
        {5, 5, 10, {}},                                                           // nothing new
        {10, 0, 3, {1, 5, 9}},                                                    // behind: every 4th, the newest last
        {10, 4, 2, {6, 9}},                                                       // 6 new, at most 2: every 3rd
        {20, 0, 100, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}, // the oldest 4 left the ring
        {20, 2, 4, {7, 11, 15, 19}},                                              // left the ring and decimated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pushed << " pushed, from " << c.from << ", at most " << c.maxFrames);
        FrameRing ring(2, 16);
        fill(ring, c.pushed);
        const FrameRing::Batch batch = ring.read(c.from, c.maxFrames);
        EXPECT_EQ(batch.head, static_cast<std::uint64_t>(c.pushed));
        EXPECT_EQ(batch.ticks, c.ticks);
        ASSERT_EQ(batch.values.size(), 2 * c.ticks.size());
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            EXPECT_EQ(batch.values[2 * i], static_cast<float>(c.ticks[i]));
            EXPECT_EQ(batch.values[2 * i + 1], -static_cast<float>(c.ticks[i]));
            EXPECT_EQ(batch.stamps[i], 1000.0 + c.ticks[i]);
        }
        // What a reader counts as dropped: every frame since `from` that it does not get.
        const std::uint64_t dropped = batch.head - std::min<std::uint64_t>(c.from, batch.head) - batch.ticks.size();
        EXPECT_EQ(dropped, c.pushed - std::min<std::uint64_t>(c.from, c.pushed) - c.ticks.size());
    }
}

TEST(FrameRing, ClearedFramesAreNeverRead)
{
    FrameRing ring(2, 8);
    fill(ring, 5);
    ring.clear();
    EXPECT_TRUE(ring.read(0, 100).ticks.empty());
    const float row[2] = {7.0f, 8.0f};
    ring.push(0, 0.0, row); // a fresh instance starts at tick 0 again
    const FrameRing::Batch batch = ring.read(0, 100);
    ASSERT_EQ(batch.ticks.size(), 1u);
    EXPECT_EQ(batch.values[0], 7.0f);
}

} // namespace
} // namespace modelhost::serve
