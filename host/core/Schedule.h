// When each model row steps, and which tick a time in seconds falls on.
#pragma once

#include "Tables.h"
#include "TickTime.h"

#include <cstdint>
#include <vector>

namespace modelhost {

// The base tick is the shortest period; a row whose period is n times it steps at ticks
// 0, n, 2n, ... Within a tick the rows step in model-table order. Tick k is at
// clock.timeOf(k): k times the shortest decimal of the base period, from the integer k.
struct Schedule {
    float basePeriod;
    TickClock clock;
    std::vector<std::int64_t> stepEvery; // per model row, in ticks
};

// Periods count as a multiple of the base when within a relative 1e-6 of one: they are
// binary32 values (0.03f / 0.01f is not exactly 3). Throws RunError for an empty model table,
// a period that is not finite and positive or no such multiple, or one more than 2^24 base
// ticks long (binary32 cannot tell such multiples apart).
Schedule makeSchedule(const std::vector<ModelRow>& models);

// The first tick at or after `seconds`, within a millionth of a base period (a re-init at
// 0.5 s on a 0.01 s base is tick 50). Throws InputError naming `what` for a negative,
// non-finite or too large time.
std::int64_t tickAtOrAfter(double seconds, const Schedule& schedule, const char* what);

// Number of ticks of a run that stops at `stopTime`: the ticks before it, so --stop-time 1
// on a 0.01 s base runs 100 ticks, at 0 .. 0.99 s; the tick at 1 s is not run.
inline std::int64_t ticksBefore(double stopTime, const Schedule& schedule)
{
    return tickAtOrAfter(stopTime, schedule, "--stop-time");
}

} // namespace modelhost
