/*
 * Turns the periods of the model table into whole-number step intervals on one base tick, and
 * times in seconds into tick numbers. makeSchedule takes the shortest period as the base and
 * expresses each row's period as a multiple of it; tickAtOrAfter then works on that result through
 * its clock. Input that does not fit ends in an exception, with its figures written by the two
 * text helpers.
 */
#include "Schedule.h"

#include "Errors.h"
#include "Number.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace modelhost {

namespace {

std::string describePeriod(float period)
{
    char text[kNumberTextCapacity];
    return std::string(text, formatShortest(period, text)) + " s";
}

// A figure for a message: at most three significant digits, "1e300" rather than 300 digits.
std::string readable(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    std::string result;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == 'e') {
            result += 'e';
            ++c;
            if (*c == '-') {
                result += '-';
            }
            // "1e-05" comes out as "1e-5" and "1e+300" as "1e300". A minus has been copied by now,
            // so either sign is stepped over; the loop below keeps the last digit even if it is a
            // zero.
            c += *c == '+' || *c == '-' ? 1 : 0;
            while (*c == '0' && c[1] != '\0') {
                ++c;
            }
            result += c;
            break;
        }
        result += *c;
    }
    return result;
}

} // namespace

Schedule makeSchedule(const std::vector<ModelRow>& models)
{
    if (models.empty()) {
        throw RunError("the model table has no rows: nothing to step");
    }
    float base = models.front().period;
    for (const ModelRow& model : models) {
        // The negated comparison also catches NaN. A bad first period is already in base, but
        // throws here before base is used.
        if (!(model.period > 0.0f) || !std::isfinite(model.period)) {
            throw RunError("model \"" + model.name + "\": period is not a finite positive number");
        }
        base = std::min(base, model.period);
    }
    Schedule schedule{base, TickClock(base), {}};
    constexpr double kMaxMultiple = 16777216.0; // 2^24
    for (const ModelRow& model : models) {
        double ratio = static_cast<double>(model.period) / static_cast<double>(base);
        double nearest = std::round(ratio);
        // Must come before the cast below, which is undefined for a double beyond the int64 range.
        if (nearest > kMaxMultiple) {
            throw RunError("model \"" + model.name + "\": period " + describePeriod(model.period) +
                           " is more than 2^24 base ticks of " + describePeriod(base) + ": cannot be scheduled exactly");
        }
        // Periods 0.01 and 0.025 give a ratio of about 2.5 and a nearest of 3: off by 0.5, so it
        // throws. As base is the minimum, ratio is at least 1 and no interval can be 0.
        if (std::fabs(ratio - nearest) > 1e-6 * ratio) {
            throw RunError("model \"" + model.name + "\": period " + describePeriod(model.period) +
                           " is not an integer multiple of the base period " + describePeriod(base) +
                           " (the shortest period in the model table)");
        }
        schedule.stepEvery.push_back(static_cast<std::int64_t>(nearest));
    }
    return schedule;
}

std::int64_t tickAtOrAfter(double seconds, const Schedule& schedule, const char* what)
{
    // NaN compares false with everything, so it needs its own test.
    if (std::isnan(seconds) || seconds < 0.0) {
        throw InputError(std::string(what) + ": expected a time of 0 seconds or more");
    }
    std::int64_t tick = schedule.clock.firstTickAtOrAfter(seconds);
    if (tick == kNeverTick) {
        const double limit = static_cast<double>(kMaxTicks) * schedule.clock.decimalPeriod();
        throw InputError(std::string(what) + " " + readable(seconds) + ": at most " + readable(limit) + " s on this " +
                         describePeriod(schedule.basePeriod) + " base (2^62 ticks, about " +
                         readable(static_cast<double>(kMaxTicks)) + ")");
    }
    return tick;
}

} // namespace modelhost
