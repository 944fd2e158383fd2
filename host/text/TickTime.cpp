/*
 * Derives the decimal period by printing the binary32 in its shortest form and reading that back
 * as a double, then uses it to map times to ticks.
 */
#include "TickTime.h"

#include "Number.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace modelhost {

TickClock::TickClock(double basePeriod)
{
    const float binary32 = static_cast<float>(basePeriod);
    if (!std::isfinite(binary32) || !(binary32 > 0.0f))
        throw std::invalid_argument("TickClock: the base period must be finite and positive");
    period_ = binary32;
    char text[kNumberTextCapacity];
    char* const end = formatShortest(binary32, text);
    std::from_chars(text, end, decimalPeriod_);
}

std::int64_t TickClock::firstTickAtOrAfter(double seconds) const
{
    if (std::isnan(seconds))
        return kNeverTick;
    const double threshold = seconds - tolerance();
    if (threshold <= 0.0)
        return 0;
    // For 0.5 on a 0.01 base the threshold is about 0.49999999, the quotient about 49.999999 and
    // the estimate 50.
    const double estimate = std::ceil(threshold / decimalPeriod_);
    // Checked before the cast, which is undefined for a double outside the int64 range; +inf ends
    // here too.
    if (!(estimate < static_cast<double>(kMaxTicks)))
        return kNeverTick;
    // The division may round either way; settle on the exact rule with the products themselves.
    auto tick = static_cast<std::int64_t>(estimate);
    while (tick > 0 && timeOf(tick - 1) >= threshold)
        --tick;
    while (timeOf(tick) < threshold)
        ++tick;
    return tick;
}

} // namespace modelhost
