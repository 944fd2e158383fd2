// What a real-time run reports: its pacing's figures and its step times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

// What the pacer does when a tick overruns (starts more than one paced interval late).
enum class OverrunPolicy {
    Continue, // keep the schedule: the late ticks run back to back until they catch up
    Skip,     // move the schedule on by the whole intervals missed: no catching up
    Stop,     // end the run before the late tick
};

// "continue", "skip", "stop".
const char* overrunPolicyName(OverrunPolicy policy);

// Step execution times of one model row over a run, in nanoseconds.
struct StepTimeStats {
    std::string model;
    std::int64_t steps = 0;
    double minNs = 0.0;
    double medianNs = 0.0;
    double p99Ns = 0.0;
    double maxNs = 0.0;
};

struct RealtimeReport {
    double factor = 1.0; // requested
    // Simulated seconds per wall-clock second, from the first tick's deadline to the last
    // tick's start; none when fewer than two ticks ran (there is no interval to measure).
    std::optional<double> achievedFactor;
    std::int64_t ticks = 0;
    // A tick overruns when it starts after the deadline of the tick after it, i.e. more
    // than one paced tick interval late.
    std::int64_t overruns = 0;
    double overrunThresholdNs = 0.0;
    OverrunPolicy onOverrun = OverrunPolicy::Continue;
    // Skip: how many ticks' deadlines the schedule passed over.
    std::int64_t skippedDeadlines = 0;
    // Stop: the tick that would have started late, and how late.
    std::optional<std::int64_t> stoppedAtTick;
    double stoppedLatenessNs = 0.0;
    // Lateness: how long after its deadline a tick started. Median and 99th percentile
    // come from a histogram with buckets under 1% wide; minimum and maximum are exact.
    double latenessMinNs = 0.0;
    double latenessMedianNs = 0.0;
    double latenessP99Ns = 0.0;
    double latenessMaxNs = 0.0;
    // The margin before each deadline at which the pacer last woke to spin.
    double wakeMarginNs = 0.0;
    // How the run was set up: the real-time priority (none: normal), the CPUs ("": any),
    // and whether memory was locked, or why not.
    std::optional<int> priority;
    std::string cpus;
    std::string memory;
    // Per model row, in table order (empty unless the session timed its steps).
    std::vector<StepTimeStats> stepTimes;
};

} // namespace modelhost
