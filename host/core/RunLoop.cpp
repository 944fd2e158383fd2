/*
 * Runs the ticks of a model in one loop and counts what happened. Constant inputs are written once
 * before the loop; each tick then waits for its deadline if paced, writes the varying inputs,
 * re-inits if due, calls the due step functions and last lets the due recorders write their row,
 * so a row shows the tick's results. Lateness goes into a histogram of fixed size, from which the
 * real-time report is drawn after the loop.
 */
#include "RunLoop.h"

#include "Errors.h"
#include "Platform.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace modelhost {

namespace {

// Log-linear histogram of non-negative nanosecond values: exact below 128 ns, then 128
// buckets per power of two (under 1% wide). Constant memory however long the run.
class LatenessHistogram {
public:
    void add(std::int64_t value)
    {
        // A start before the deadline counts as on time; a negative value cast to unsigned would
        // land in the last buckets.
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
        // With 1000 values, q = 0.5 looks for the 500th smallest. The clamp keeps q = 0 at rank 1,
        // as rank 0 would be met by the first bucket even if it is empty.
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

    // Values below 128 are their own bucket, which also keeps 0 from __builtin_clzll, undefined
    // there. Above, the shift leaves the top 8 bits: 1000 has its highest bit at 9, so shift is 2,
    // 1000 >> 2 is 250, and the bucket is 3 * 128 + 122 = 506.
    static std::size_t bucketOf(std::uint64_t value)
    {
        if (value < kSub) {
            return static_cast<std::size_t>(value);
        }
        int msb = 63 - __builtin_clzll(value);
        int shift = msb - kSubBits;
        return static_cast<std::size_t>((shift + 1) * kSub + ((value >> shift) - kSub));
    }

    // The inverse of bucketOf: bucket 506 gives shift 2 and low 250 * 4 = 1000; it holds 1000 to
    // 1003, whose middle is 1000 + 2 - 0.5 = 1001.5.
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

constexpr std::int64_t kProgressEvery = 4096;

} // namespace

RunCounts runTicks(RunLoopConfig& config)
{
    RunCounts counts;
    counts.stepsPerRow.assign(config.steps.size(), 0);

    std::vector<InputDrive*> varying;
    for (InputDrive& input : config.inputs) {
        if (!input.stimulus) {
            *input.address = 0.0f;
        } else if (input.stimulus->isConstant()) {
            *input.address = input.stimulus->at(0, 0.0);
        } else {
            varying.push_back(&input);
        }
    }

    const bool everyTick = std::all_of(config.stepEvery.begin(), config.stepEvery.end(),
                                       [](std::int64_t every) { return every == 1; });
    // Starting at 1 makes each step due at tick 0; one with a stepEvery of 4 then runs at ticks 0,
    // 4 and 8.
    std::vector<std::int64_t> countdown(config.steps.size(), 1);
    const SL_StepFunction* steps = config.steps.data();
    const std::size_t stepCount = config.steps.size();

    struct DueRecorder {
        Recorder* recorder;
        std::int64_t decimate;
        std::int64_t next;
    };
    std::vector<DueRecorder> recorders;
    for (const RecorderSlot& slot : config.recorders) {
        recorders.push_back({slot.recorder, slot.decimate, 0});
    }

    // The ticks must ascend without duplicates, because only the next one is compared: one that is
    // passed over would block those after it. -1 matches no tick and means none are left.
    auto reinit = config.reinitTicks.begin();
    std::int64_t nextReinit = reinit != config.reinitTicks.end() ? *reinit : -1;

    const bool paced = config.realtimeFactor.has_value();
    const double interval = paced ? config.tickNanoseconds / *config.realtimeFactor : 0.0;
    LatenessHistogram lateness;
    std::int64_t overruns = 0;
    std::int64_t lastStart = 0;

    const std::int64_t started = monotonicNanoseconds();
    // Declared outside the loop because after it, also after a break, it is the number of finished
    // ticks.
    std::int64_t tick = 0;
    for (; tick < config.ticks; ++tick) {
        if (interruptRequested()) {
            counts.interrupted = true;
            break;
        }
        if (paced) {
            // Counted from the start and not from the last tick, so that a late tick does not push
            // later deadlines back: 1 ms ticks at factor 2 have an interval of 500000 ns, and tick
            // 3 is due at 1500000 ns.
            auto deadline = started + static_cast<std::int64_t>(std::llround(static_cast<double>(tick) * interval));
            sleepUntil(deadline);
            if (interruptRequested()) {
                counts.interrupted = true;
                break;
            }
            lastStart = monotonicNanoseconds();
            std::int64_t late = lastStart - deadline;
            lateness.add(late);
            overruns += static_cast<double>(late) > interval ? 1 : 0;
        }
        if (!varying.empty()) {
            double time = config.clock->timeOf(tick);
            for (InputDrive* input : varying) {
                *input->address = input->stimulus->at(tick, time);
            }
        }
        if (tick == nextReinit) {
            // The loop goes on with the step functions and input addresses it already holds, so
            // init must return the same table.
            if (config.init() != config.top) {
                throw RunError("the init export returned a different top table when called again at tick " +
                               std::to_string(tick));
            }
            ++counts.reinits;
            ++reinit;
            nextReinit = reinit != config.reinitTicks.end() ? *reinit : -1;
        }
        if (everyTick) {
            for (std::size_t i = 0; i < stepCount; ++i) {
                steps[i]();
            }
        } else {
            for (std::size_t i = 0; i < stepCount; ++i) {
                if (--countdown[i] == 0) {
                    countdown[i] = config.stepEvery[i];
                    steps[i]();
                }
            }
        }
        for (DueRecorder& due : recorders) {
            if (tick == due.next) {
                due.recorder->writeRow(tick);
                due.next += due.decimate;
            }
        }
        if (config.progress != nullptr && tick % kProgressEvery == 0) {
            config.progress->update(tick, config.ticks);
        }
    }
    const std::int64_t finished = monotonicNanoseconds();
    if (config.progress != nullptr) {
        config.progress->done();
    }

    counts.ticksRun = tick;
    for (std::size_t i = 0; i < stepCount; ++i) {
        std::int64_t every = config.stepEvery[i];
        // Rounds up, as each step runs at tick 0: 10 ticks with a stepEvery of 4 are steps at 0, 4
        // and 8, and (10 + 3) / 4 = 3.
        counts.stepsPerRow[i] = (tick + every - 1) / every;
    }
    counts.wallSeconds = static_cast<double>(finished - started) * 1e-9;
    if (paced) {
        RealtimeReport report;
        report.factor = *config.realtimeFactor;
        report.ticks = lateness.total();
        report.overruns = overruns;
        report.overrunThresholdNs = interval;
        report.latenessMinNs = lateness.min();
        report.latenessMedianNs = lateness.quantile(0.5);
        report.latenessP99Ns = lateness.quantile(0.99);
        report.latenessMaxNs = lateness.max();
        // From the first tick's start to the last one's: simulated time over wall time.
        double simulated = static_cast<double>(tick - 1) * config.tickNanoseconds;
        // Needs two starts to span any time, else 0. With 1001 ticks of 1 ms and the last start
        // 0.5 s after the first, 1 s over 0.5 s gives 2.
        report.achievedFactor = tick > 1 && lastStart > started ? simulated / static_cast<double>(lastStart - started)
                                                                : 0.0;
        counts.realtime = report;
    }
    return counts;
}

} // namespace modelhost
