// Real-time pacing: a Pacer that holds each tick until its deadline on the monotonic clock
// and measures how late each tick started.
#pragma once

#include "Session.h"

#include <cstdint>
#include <memory>

namespace modelhost {

class NanosecondHistogram;

struct RealtimeReport {
    double factor = 1.0;             // requested
    // Simulated seconds per wall-clock second, from the first tick's deadline to the last
    // tick's start; 0 when fewer than two ticks ran.
    double achievedFactor = 0.0;
    std::int64_t ticks = 0;
    // A tick overruns when it starts after the deadline of the tick after it, i.e. more
    // than one paced tick interval late.
    std::int64_t overruns = 0;
    double overrunThresholdNs = 0.0;
    // Lateness: how long after its deadline a tick started. Median and 99th percentile
    // come from a histogram with buckets under 1% wide; minimum and maximum are exact.
    double latenessMinNs = 0.0;
    double latenessMedianNs = 0.0;
    double latenessP99Ns = 0.0;
    double latenessMaxNs = 0.0;
};

// Tick k starts no earlier than t0 + (k - k0) * tickNanoseconds / factor, where k0 is the
// first tick it is asked about and t0 the moment it is asked.
class RealtimePacer final : public Pacer {
public:
    RealtimePacer(double tickNanoseconds, double factor);
    ~RealtimePacer() override;

    bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) override;
    RealtimeReport report() const;

private:
    double tickNanoseconds_;
    double factor_;
    double interval_;
    std::unique_ptr<NanosecondHistogram> lateness_;
    bool started_ = false;
    std::int64_t firstTick_ = 0;
    std::int64_t origin_ = 0;
    std::int64_t lastTick_ = 0;
    std::int64_t lastStart_ = 0;
    std::int64_t overruns_ = 0;
};

} // namespace modelhost
