#include "Pacing.h"

#include "Platform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace modelhost {

// Log-linear histogram of non-negative nanosecond values: exact below 128 ns, then 128
// buckets per power of two (under 1% wide). Constant memory however long the run.
class RealtimePacer::Histogram {
public:
    void add(std::int64_t value)
    {
        value = std::max<std::int64_t>(value, 0);
        ++counts_[bucketOf(static_cast<std::uint64_t>(value))];
        ++total_;
        min_ = std::min(min_, value);
        max_ = std::max(max_, value);
    }

    std::int64_t total() const { return total_; }
    double min() const { return total_ > 0 ? static_cast<double>(min_) : 0.0; }
    double max() const { return static_cast<double>(max_); }

    // The value at rank ceil(q * total), as the middle of its bucket (clamped to min/max).
    double quantile(double q) const
    {
        if (total_ == 0) {
            return 0.0;
        }
        auto rank = static_cast<std::int64_t>(std::ceil(q * static_cast<double>(total_)));
        rank = std::clamp<std::int64_t>(rank, 1, total_);
        std::int64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                return std::clamp(middleOf(i), min(), max());
            }
        }
        return max();
    }

private:
    static constexpr int kSubBits = 7;
    static constexpr std::uint64_t kSub = std::uint64_t{1} << kSubBits;

    static std::size_t bucketOf(std::uint64_t value)
    {
        if (value < kSub) {
            return static_cast<std::size_t>(value);
        }
        int msb = 63 - __builtin_clzll(value);
        int shift = msb - kSubBits;
        return static_cast<std::size_t>((shift + 1) * kSub + ((value >> shift) - kSub));
    }

    static double middleOf(std::size_t bucket)
    {
        if (bucket < kSub) {
            return static_cast<double>(bucket);
        }
        auto shift = static_cast<int>(bucket / kSub) - 1;
        double low = std::ldexp(static_cast<double>(bucket % kSub + kSub), shift);
        return low + std::ldexp(0.5, shift) - 0.5;
    }

    std::array<std::int64_t, (64 - kSubBits + 1) * kSub> counts_{};
    std::int64_t total_ = 0;
    std::int64_t min_ = INT64_MAX;
    std::int64_t max_ = 0;
};

RealtimePacer::RealtimePacer(double tickNanoseconds, double factor)
    : tickNanoseconds_(tickNanoseconds), factor_(factor), interval_(tickNanoseconds / factor),
      lateness_(std::make_unique<Histogram>())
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
