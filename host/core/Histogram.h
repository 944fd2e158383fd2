// A histogram of durations in nanoseconds, for lateness and step times.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace modelhost {

// Log-linear histogram of non-negative nanosecond values: exact below 128 ns, then 128
// buckets per power of two (under 1% wide). Constant memory however long the run.
class NanosecondHistogram {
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

} // namespace modelhost
