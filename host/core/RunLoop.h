// The tick loop: inputs in, re-inits, due steps, rows out; optionally paced to the wall clock.
#pragma once

#include "Recorders.h"
#include "Stimulus.h"
#include "hostInterface.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace modelhost {

struct InputDrive {
    float* address = nullptr;
    std::unique_ptr<Stimulus> stimulus; // null: the input holds +0.0
};

struct RecorderSlot {
    Recorder* recorder = nullptr;
    std::int64_t decimate = 1; // rows at ticks 0, K, 2K, ...
};

// Shows progress; the run loop calls it every few thousand ticks.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void update(std::int64_t ticksDone, std::int64_t ticksTotal) = 0;
    virtual void done() = 0;
};

struct RunLoopConfig {
    SL_InitFunction init = nullptr; // called again for re-init events
    const TopTable* top = nullptr;  // what init returned first; a re-init must return it again
    std::vector<SL_StepFunction> steps;
    std::vector<std::int64_t> stepEvery; // per step, in ticks
    const TickClock* clock = nullptr; // the time passed to the stimuli
    std::int64_t ticks = 0;
    std::vector<InputDrive> inputs;
    std::vector<std::int64_t> reinitTicks; // sorted, no duplicates
    std::vector<RecorderSlot> recorders;
    // Pacing: tick k starts no earlier than t0 + k * tickNanoseconds / factor.
    std::optional<double> realtimeFactor;
    double tickNanoseconds = 0.0;
    ProgressSink* progress = nullptr;
};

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

struct RunCounts {
    std::int64_t ticksRun = 0;
    std::vector<std::int64_t> stepsPerRow;
    std::int64_t reinits = 0;
    bool interrupted = false; // Ctrl-C: stopped at a tick boundary
    double wallSeconds = 0.0;
    std::optional<RealtimeReport> realtime;
};

// Tick k: each input gets its stimulus value for tick k (constant ones are written once
// before tick 0); then, if a re-init is due at k, the init export is called again (it
// leaves the inputs in the exchange buffer alone); then every row due at k steps, in table
// order; then each recorder due at k writes its row. Stops early at a tick boundary when
// Ctrl-C was pressed. Recorders are not finished here.
RunCounts runTicks(RunLoopConfig& config);

} // namespace modelhost
