#include "Pacing.h"

#include "Histogram.h"
#include "Platform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace modelhost {

namespace {

class SystemPacerClock final : public PacerClock {
public:
    std::int64_t now() override { return monotonicNanoseconds(); }
    void sleep(std::int64_t wake, const std::atomic<bool>& stop) override { sleepCoarse(wake, stop); }
    void relax() override
    {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    ProcessorLoad load() override
    {
        return processorLoad();
    }
    void requestSlice(std::int64_t nanoseconds) override
    {
        if (nanoseconds > 0) {
            requestProcessorSlice(nanoseconds);
        } else {
            restoreProcessorSlice();
        }
    }
};

// Below this interval a sleep costs about as much as the interval itself: spin all the way.
constexpr double kSpinOnlyIntervalNs = 200000.0;

} // namespace

const char* overrunPolicyName(OverrunPolicy policy)
{
    switch (policy) {
    case OverrunPolicy::Skip: return "skip";
    case OverrunPolicy::Stop: return "stop";
    case OverrunPolicy::Continue: break;
    }
    return "continue";
}

PacerClock& systemPacerClock()
{
    static SystemPacerClock clock;
    return clock;
}

RealtimePacer::RealtimePacer(double tickNanoseconds, double factor, OverrunPolicy onOverrun, PacerClock& clock)
    : clock_(clock), tickNanoseconds_(tickNanoseconds), factor_(factor), interval_(tickNanoseconds / factor),
      onOverrun_(onOverrun), lateness_(std::make_unique<NanosecondHistogram>())
{
    // Start low enough to sleep at all, so that the first wake-ups teach the margin.
    margin_ = std::min<std::int64_t>(kInitialMarginNs, static_cast<std::int64_t>(interval_ / 2));
}

RealtimePacer::~RealtimePacer()
{
    if (slice_ != 0) {
        clock_.requestSlice(0);
    }
}

void RealtimePacer::learnWake(std::int64_t oversleep)
{
    wakes_[wakeCount_ % kWakeWindow] = std::max<std::int64_t>(oversleep, 0);
    ++wakeCount_;
    const std::size_t seen = std::min(wakeCount_, kWakeWindow);
    const std::int64_t worst = *std::max_element(wakes_.begin(), wakes_.begin() + static_cast<std::ptrdiff_t>(seen));
    // At most three quarters of the interval, so that an on-time tick still sleeps and the
    // margin keeps learning.
    const auto cap = std::min<std::int64_t>(kMaxMarginNs, static_cast<std::int64_t>(interval_ * 0.75));
    margin_ = std::clamp<std::int64_t>(worst + worst / 4, kMinMarginNs, std::max(cap, kMinMarginNs));
}

bool RealtimePacer::crowded()
{
    const ProcessorLoad load = clock_.load();
    const bool waited = load.readyWaitNs >= 0 && lastReadyWait_ >= 0 &&
                        load.readyWaitNs - lastReadyWait_ > kPreemptedGapNs;
    lastReadyWait_ = load.readyWaitNs;
    realtime_ = load.realtime;
    if (load.realtime) {
        // Normal threads do not take a real-time thread's processor, however many there are,
        // and what does (interrupts, the system's own work) takes it from a sleeper as well.
        return false;
    }
    const bool full = load.readyThreads > 0 && load.processors > 0 &&
                      load.readyThreads > load.processors; // this thread is one of the ready
    return waited || full;
}

void RealtimePacer::askSlice(bool crowdedNow)
{
    std::int64_t wanted = 0;
    if (crowdedNow) {
        const std::size_t seen = std::min(workCount_, kWakeWindow);
        const std::int64_t longest =
            seen == 0 ? 0 : *std::max_element(works_.begin(), works_.begin() + static_cast<std::ptrdiff_t>(seen));
        // Long enough for a tick's work, so that the work is not cut into slices on a busy
        // machine; a tick that works longer keeps the system's own.
        wanted = 2 * longest <= kMaxSliceNs ? std::max(2 * longest, kMinSliceNs) : 0;
    }
    // Asked again only when it changes by more than a quarter.
    if ((wanted == 0) != (slice_ == 0) || std::abs(wanted - slice_) > slice_ / 4) {
        clock_.requestSlice(wanted);
        slice_ = wanted;
    }
}

bool RealtimePacer::waitFor(std::int64_t tick, const std::atomic<bool>& stop)
{
    // Looked at before each wait, so that crowded processors are not spun on at all; an
    // interval that is spun all the way does without.
    const bool sleepsFirst = interval_ > kSpinOnlyIntervalNs;
    const bool crowdedNow = sleepsFirst && crowded();
    if (crowdedNow) {
        spinCeiling_ = 0;
        holdOff_ = std::max(holdOff_, kQuietTicks);
    }
    if (sleepsFirst) {
        if (started_) {
            works_[workCount_ % kWakeWindow] = clock_.now() - lastStart_;
            ++workCount_;
        }
        askSlice(crowdedNow);
    }
    if (!started_) {
        // The first tick sets the schedule: it starts now and is never late.
        if (stop.load(std::memory_order_relaxed)) {
            return false;
        }
        started_ = true;
        firstTick_ = tick;
        start_ = clock_.now();
        lateness_->add(0);
        lastStart_ = start_;
        lastTick_ = tick;
        return true;
    }
    // Skipped deadlines move the whole schedule on by whole intervals: it keeps its phase.
    const std::int64_t deadline =
        start_ + static_cast<std::int64_t>(std::llround(static_cast<double>(tick - firstTick_ + skipped_) * interval_));
    if (stop.load(std::memory_order_relaxed)) {
        return false;
    }
    std::int64_t now = clock_.now();
    const std::int64_t wake = deadline - std::min(margin_, spinCeiling_);
    if (now < wake && sleepsFirst) {
        clock_.sleep(wake, stop);
        if (stop.load(std::memory_order_relaxed)) {
            return false;
        }
        now = clock_.now();
        learnWake(now - wake);
    }
    // A spin that loses the processor (on a busy machine at normal priority) comes back
    // later than a sleep would have: spin less while that happens, more again once it stops.
    bool preempted = false;
    while (now < deadline) {
        if (stop.load(std::memory_order_relaxed)) {
            return false;
        }
        clock_.relax();
        const std::int64_t previous = now;
        now = clock_.now();
        preempted = preempted || now - previous > kPreemptedGapNs;
    }
    if (preempted && !realtime_) {
        // One lost processor costs a whole round of the scheduler: sleep to the deadline
        // itself for a while, as a plain sleeper would.
        // Each time again for twice as long: a machine that keeps taking the processor away
        // gets a plain sleeper before long.
        spinCeiling_ = 0;
        holdOff_ = std::max(holdOff_, holdOffLength_);
        holdOffLength_ = std::min<std::int64_t>(holdOffLength_ * 2, kMaxHoldOffTicks);
    } else if (crowdedNow) {
        // The hold-off runs down only while the processors are not crowded.
    } else if (holdOff_ > 0) {
        spinCeiling_ = --holdOff_ == 0 ? kMinMarginNs : 0;
    } else {
        spinCeiling_ = std::min(kMaxMarginNs, spinCeiling_ + spinCeiling_ / 4);
    }

    const std::int64_t late = now - deadline;
    if (static_cast<double>(late) > interval_) {
        ++overruns_;
        if (onOverrun_ == OverrunPolicy::Stop) {
            stoppedAt_ = tick;
            stoppedLate_ = late;
            return false;
        }
        if (onOverrun_ == OverrunPolicy::Skip) {
            // The deadlines that have passed already: the next tick waits for the first one to come.
            skipped_ += static_cast<std::int64_t>(std::floor(static_cast<double>(late) / interval_));
        }
    }
    lateness_->add(late);
    lastStart_ = now;
    lastTick_ = tick;
    return true;
}

RealtimeReport RealtimePacer::report() const
{
    RealtimeReport report;
    report.factor = factor_;
    report.ticks = lateness_->total();
    report.overruns = overruns_;
    report.overrunThresholdNs = interval_;
    report.onOverrun = onOverrun_;
    report.skippedDeadlines = skipped_;
    report.stoppedAtTick = stoppedAt_;
    report.stoppedLatenessNs = static_cast<double>(stoppedLate_);
    report.latenessMinNs = lateness_->min();
    report.latenessMedianNs = lateness_->quantile(0.5);
    report.latenessP99Ns = lateness_->quantile(0.99);
    report.latenessMaxNs = lateness_->max();
    report.wakeMarginNs = static_cast<double>(currentMarginNs());
    // From the first tick's deadline to the last one's start: simulated time over wall time.
    if (report.ticks > 1 && lastStart_ > start_) {
        report.achievedFactor =
            static_cast<double>(lastTick_ - firstTick_) * tickNanoseconds_ / static_cast<double>(lastStart_ - start_);
    }
    return report;
}

} // namespace modelhost
