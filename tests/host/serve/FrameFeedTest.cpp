// What the browsers see of ticks run as fast as possible: per column the lowest and highest
// value of each stretch of ticks, in the order they came, never every n-th tick alone.
#include "FrameFeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace modelhost::serve {
namespace {

struct Shown {
    std::vector<double> ticks;
    std::vector<float> values; // 2 per frame
};

// Feeds ticks 0..count-1 of two columns (a and b of the tick) through a feed of `every`.
template <typename A, typename B>
Shown feed(std::int64_t every, int count, A a, B b)
{
    FrameRing ring(2, 4096);
    FrameFeed frames(ring, 2);
    frames.setEvery(every);
    for (int k = 0; k < count; ++k) {
        const float row[2] = {a(k), b(k)};
        frames.observe(k, row);
    }
    frames.setEvery(1); // what is gathered goes out
    const FrameRing::Batch batch = ring.read(0, 4096);
    return {batch.ticks, batch.values};
}

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(FrameFeed, EachStretchShowsItsLowestAndHighestInTheOrderTheyCame)
{
    // A sine of a period of 100 ticks, decimated by 100: every 100th tick alone is 0 each time.
    const auto sine = [](int k) { return static_cast<float>(std::sin(2 * M_PI * (k + 10) / 100.0)); };
    const auto falling = [](int k) { return static_cast<float>(-k); };
    const Shown shown = feed(100, 300, sine, falling);
    ASSERT_EQ(shown.ticks, (std::vector<double>{0, 99, 100, 199, 200, 299}));
    for (std::size_t frame = 0; frame < 6; frame += 2) {
        // The sine's peak (tick 15) comes before its trough (tick 65): highest first.
        EXPECT_FLOAT_EQ(shown.values[frame * 2], 1.0f);
        EXPECT_FLOAT_EQ(shown.values[(frame + 1) * 2], -1.0f);
        // A falling column: its highest is the first tick of the stretch, its lowest the last.
        EXPECT_EQ(shown.values[frame * 2 + 1], -static_cast<float>(shown.ticks[frame]));
        EXPECT_EQ(shown.values[(frame + 1) * 2 + 1], -static_cast<float>(shown.ticks[frame + 1]));
    }
}

TEST(FrameFeed, EveryTickWhenEachIsShownAndARestGoesOutWhole)
{
    const auto tick = [](int k) { return static_cast<float>(k); };
    EXPECT_EQ(feed(1, 3, tick, tick).ticks, (std::vector<double>{0, 1, 2}));
    // 250 ticks by 100: two whole stretches and the rest of 50, ending at the newest tick.
    EXPECT_EQ(feed(100, 250, tick, tick).ticks, (std::vector<double>{0, 99, 100, 199, 200, 249}));
    // A single tick left over is one frame.
    EXPECT_EQ(feed(100, 101, tick, tick).ticks, (std::vector<double>{0, 99, 100}));
}

TEST(FrameFeed, ANaNAmongTheTicksIsShownWithItsBits)
{
    const float payload = std::nanf("7");
    const auto nanAt = [&](int k) { return k == 40 ? payload : static_cast<float>(k); };
    const auto allNaN = [&](int) { return payload; };
    const Shown shown = feed(100, 100, nanAt, allNaN);
    ASSERT_EQ(shown.ticks, (std::vector<double>{0, 99}));
    EXPECT_EQ(shown.values[0], 0.0f);                    // the lowest of the numbers
    EXPECT_EQ(bitsOf(shown.values[2]), bitsOf(payload)); // the NaN in place of the highest
    EXPECT_EQ(bitsOf(shown.values[1]), bitsOf(payload));
    EXPECT_EQ(bitsOf(shown.values[3]), bitsOf(payload));
}

} // namespace
} // namespace modelhost::serve
