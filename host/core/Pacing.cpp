#include "Pacing.h"

#include "Histogram.h"
#include "Platform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace modelhost {

RealtimePacer::RealtimePacer(double tickNanoseconds, double factor)
    : tickNanoseconds_(tickNanoseconds), factor_(factor), interval_(tickNanoseconds / factor),
      lateness_(std::make_unique<NanosecondHistogram>())
{
}

RealtimePacer::~RealtimePacer() = default;

bool RealtimePacer::waitFor(std::int64_t tick, const std::atomic<bool>& stop)
{
    if (!started_) {
        started_ = true;
        firstTick_ = tick;
        origin_ = monotonicNanoseconds();
    }
    const auto deadline =
        origin_ + static_cast<std::int64_t>(std::llround(static_cast<double>(tick - firstTick_) * interval_));
    sleepUntil(deadline, stop);
    if (stop.load(std::memory_order_relaxed)) {
        return false;
    }
    lastStart_ = monotonicNanoseconds();
    lastTick_ = tick;
    const std::int64_t late = lastStart_ - deadline;
    lateness_->add(late);
    overruns_ += static_cast<double>(late) > interval_ ? 1 : 0;
    return true;
}

RealtimeReport RealtimePacer::report() const
{
    RealtimeReport report;
    report.factor = factor_;
    report.ticks = lateness_->total();
    report.overruns = overruns_;
    report.overrunThresholdNs = interval_;
    report.latenessMinNs = lateness_->min();
    report.latenessMedianNs = lateness_->quantile(0.5);
    report.latenessP99Ns = lateness_->quantile(0.99);
    report.latenessMaxNs = lateness_->max();
    // From the first tick's deadline to the last one's start: simulated time over wall time.
    const std::int64_t span = lastTick_ - firstTick_;
    report.achievedFactor = report.ticks > 1 && lastStart_ > origin_
                                ? static_cast<double>(span) * tickNanoseconds_ / static_cast<double>(lastStart_ - origin_)
                                : 0.0;
    return report;
}

} // namespace modelhost
