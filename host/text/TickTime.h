// When ticks happen, as the user reads them.
//
// The base period comes from the library's tables as a binary32, e.g. 0.01f, which is
// 0.00999999977648...: k times that value drifts below the times a user writes (tick 50 would
// sit 1.1e-8 s before 0.5 s, more than a millionth of a period). Ticks are therefore timed at k
// times the shortest decimal of the period (0.01 for 0.01f): the same times the trace's time
// column shows. An event at time T (a stimulus CSV row, a step's switch, a re-initialisation)
// falls on the first tick k whose time is T or later, within a millionth of a base period:
//     k * decimalPeriod >= T - 1e-6 * period          (all in double, the same on every target)
// so a row at 0.5 falls on tick 50 of a 0.01 s base, and a row at 0.505 on tick 51.
#pragma once

#include <cstdint>
#include <limits>

namespace modelhost {

inline constexpr std::int64_t kNeverTick = std::numeric_limits<std::int64_t>::max();
// The furthest tick an event or a run can reach: 2^62, about 4.6e18.
inline constexpr std::int64_t kMaxTicks = std::int64_t{1} << 62;

class TickClock {
public:
    // `basePeriod` is the binary32 base period (as float or as the double of it); it must be
    // finite and positive, else std::invalid_argument.
    explicit TickClock(double basePeriod);

    double period() const { return period_; }               // the binary32 period, exactly
    double decimalPeriod() const { return decimalPeriod_; } // its shortest decimal, as a double
    double tolerance() const { return 1e-6 * period_; }

    // k * decimalPeriod.
    double timeOf(std::int64_t tick) const { return static_cast<double>(tick) * decimalPeriod_; }

    // The first tick k >= 0 with timeOf(k) >= seconds - tolerance(); 0 for any time at or
    // before the start, kNeverTick for +inf, NaN and times beyond kMaxTicks.
    std::int64_t firstTickAtOrAfter(double seconds) const;

private:
    double period_;
    double decimalPeriod_;
};

} // namespace modelhost
