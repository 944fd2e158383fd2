// What the clients see of the session's ticks: every tick while each is shown (real time,
// steps), or, as fast as possible, two frames for every `every` ticks that hold, column by
// column, the lowest and the highest value of those ticks in the order they came. A chart of
// them keeps every peak; every n-th tick alone would alias (a sine sampled once a period
// draws as a constant). A NaN among the ticks is shown in place of the later of the two.
#pragma once

#include "FrameRing.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace modelhost::serve {

class FrameFeed {
public:
    FrameFeed(FrameRing& ring, std::size_t columns)
        : ring_(ring), low_(columns), high_(columns), lowAt_(columns), highAt_(columns), nan_(columns), seen_(columns),
          nanValue_(columns), first_(columns), second_(columns)
    {
    }

    // 1: every tick is a frame. Frames for the ticks so far go out first.
    void setEvery(std::int64_t every)
    {
        flush();
        every_ = every;
    }

    void observe(std::int64_t tick, std::span<const float> values)
    {
        if (every_ <= 1) {
            ring_.push(tick, wallMilliseconds(), values.data());
            return;
        }
        if (count_ == 0) {
            firstTick_ = tick;
            std::fill(seen_.begin(), seen_.end(), false);
            std::fill(nan_.begin(), nan_.end(), false);
        }
        for (std::size_t i = 0; i < low_.size(); ++i) {
            const float value = values[i];
            if (std::isnan(value)) {
                if (!nan_[i]) {
                    nan_[i] = true;
                    nanValue_[i] = value;
                }
            } else if (!seen_[i]) {
                seen_[i] = true;
                low_[i] = high_[i] = value;
                lowAt_[i] = highAt_[i] = count_;
            } else if (value < low_[i]) {
                low_[i] = value;
                lowAt_[i] = count_;
            } else if (value > high_[i]) {
                high_[i] = value;
                highAt_[i] = count_;
            }
        }
        lastTick_ = tick;
        if (++count_ == every_) {
            flush();
        }
    }

    void flush()
    {
        if (count_ == 0) {
            return;
        }
        for (std::size_t i = 0; i < low_.size(); ++i) {
            const bool lowFirst = lowAt_[i] <= highAt_[i];
            first_[i] = seen_[i] ? (lowFirst ? low_[i] : high_[i]) : nanValue_[i];
            second_[i] = nan_[i] ? nanValue_[i] : lowFirst ? high_[i] : low_[i];
        }
        const double stamp = wallMilliseconds();
        ring_.push(firstTick_, stamp, first_.data());
        if (lastTick_ != firstTick_) {
            ring_.push(lastTick_, stamp, second_.data());
        }
        count_ = 0;
    }

private:
    static double wallMilliseconds()
    {
        using namespace std::chrono;
        return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
    }

    FrameRing& ring_;
    std::int64_t every_ = 1;
    std::int64_t count_ = 0; // ticks gathered for the next two frames
    std::int64_t firstTick_ = 0;
    std::int64_t lastTick_ = 0;
    std::vector<float> low_;
    std::vector<float> high_;
    std::vector<std::int64_t> lowAt_;
    std::vector<std::int64_t> highAt_;
    std::vector<bool> nan_;
    std::vector<bool> seen_;
    std::vector<float> nanValue_;
    std::vector<float> first_;
    std::vector<float> second_;
};

} // namespace modelhost::serve
