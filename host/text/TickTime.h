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

#include <cstddef>
#include <cstdint>
#include <limits>

namespace modelhost {

inline constexpr std::int64_t kNeverTick = std::numeric_limits<std::int64_t>::max();
// The furthest tick an event or a run can reach: 2^62, about 4.6e18.
inline constexpr std::int64_t kMaxTicks = std::int64_t{1} << 62;
// What a count of ticks beyond kMaxTicks is told: "at most 4611686018427387904 (2^62, about 4.6e18)".
inline constexpr const char* kTickLimitText = "at most 4611686018427387904 (2^62, about 4.6e18)";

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

// The time of tick k wherever a time is shown or recorded (a trace's time column, a MAT
// file's time, a plot, Python's Model.time): the exact decimal of k times the shortest
// decimal of the base period, by integer arithmetic, so a 0.01f base prints 0, 0.01, ...,
// 0.5, 1.23, never 0.009999999776, an accumulated drift or 0.35000000000000003.
class TickTimeFormatter {
public:
    explicit TickTimeFormatter(float basePeriod);

    // Room that format needs at `out`.
    static constexpr std::size_t kCapacity = 128;
    char* format(std::int64_t tick, char* out) const;
    // The same decimal, rounded once to the nearest double: the one tick-to-time function.
    double seconds(std::int64_t tick) const;

private:
    std::uint64_t digits_ = 0; // base period = digits_ * 10^exponent_
    int exponent_ = 0;
};

} // namespace modelhost
