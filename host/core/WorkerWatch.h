// What modelhost concludes from watching its worker: how long the library has been in one
// step (or its init, or its load), and how many ticks the worker completed when it ended
// without saying so itself.
#pragma once

#include "StepTrace.h"

#include <algorithm>
#include <cstdint>

namespace modelhost {

// Time on the monotonic clock, less the gaps during which modelhost or the worker was
// stopped (Ctrl-Z, SIGSTOP and SIGCONT): a stopped process's time is not the library's.
class PausableTimer {
public:
    void start(std::int64_t now)
    {
        since_ = now;
        last_ = now;
    }
    // The time since start() at `now`. `paused`: a stop came since the last look, whose gap
    // then does not count.
    std::int64_t look(std::int64_t now, bool paused)
    {
        if (paused) {
            since_ += now - last_;
        }
        last_ = now;
        return now - since_;
    }

private:
    std::int64_t since_ = 0;
    std::int64_t last_ = 0;
};

// How long the worker has been where its step trace says (a model's step of one tick, an
// init), counted from the first look that saw it there.
class StepWatch {
public:
    std::int64_t look(std::int64_t now, std::int32_t row, std::int64_t tick, bool paused)
    {
        if (row != row_ || tick != tick_) {
            row_ = row;
            tick_ = tick;
            timer_.start(now);
        }
        return timer_.look(now, paused);
    }
    // The time so far is not the library's (the worker is stopped): count again from now.
    void restart(std::int64_t now) { timer_.start(now); }

private:
    std::int32_t row_ = -1;
    std::int64_t tick_ = -1;
    PausableTimer timer_;
};

// The ticks a worker completed when it ended without its result. `row` and `tick` are its
// step trace (the tick of the last steps begun), `lastRowTick` the tick of the last row that
// reached modelhost (-1: none). In a step or an init of tick t, ticks 0 .. t-1 are complete;
// between steps, the steps of tick t are done and its row may have been sent too: the count
// then agrees with the rows recorded.
inline std::int64_t ticksCompleted(std::int32_t row, std::int64_t tick, std::int64_t lastRowTick)
{
    if (row >= 0 || row == StepTrace::kInit) {
        return tick;
    }
    return std::max(tick, lastRowTick + 1);
}

} // namespace modelhost
