// A real-time run's surroundings: its options checked, the thread's priority, CPUs and
// memory set up for the run and put back after it, and the report as text and JSON.
#pragma once

#include "ModelInstance.h"
#include "Pacing.h"
#include "Session.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

// "2", "0,2-3": CPU numbers and ranges, comma-separated, no blanks. Sorted, each once.
// Throws InputError naming the list and what is wrong (a CPU at or beyond `cpuCount`).
std::vector<int> parseCpuList(std::string_view text, int cpuCount);
// "0,2-3" back from a sorted list.
std::string formatCpuList(const std::vector<int>& cpus);

// The lowest and highest --priority.
inline constexpr int kMinRealtimePriority = 1;
inline constexpr int kMaxRealtimePriority = 99;

// The speeds real time takes: FACTOR times as fast as the wall clock (--realtime=FACTOR of run
// and serve, the console's speed). Beyond them a tick's wall period is below a nanosecond, or
// so long that the pacer's clock cannot count to it.
inline constexpr double kMinRealtimeFactor = 1e-6;
inline constexpr double kMaxRealtimeFactor = 1e6;

// Throws InputError "GIVEN: expected a factor from 1e-06 to 1e+06 ..." for a factor outside
// them (NaN among them); `given` names the option as the user gave it ("--realtime=0").
void checkRealtimeFactor(double factor, const std::string& given);

struct RealtimeSettings {
    std::optional<int> priority; // none: normal scheduling
    std::vector<int> cpus;       // empty: any CPU
    bool lockMemory = true;
};

// The settings of a run from its options, checked before anything is opened. `realtime`:
// whether the run is paced; the other options need it. Throws InputError.
RealtimeSettings checkRealtimeOptions(bool realtime, std::optional<int> priority, const std::string& cpus,
                                      std::optional<OverrunPolicy> onOverrun);

// Applies the settings to the calling thread (and the process's memory) for the time it
// lives, and puts back what was there before. Priority and CPUs that cannot be had are a
// RunError (a run at another priority than asked would measure something else); memory
// that cannot be locked is only noted in memory().
class RealtimeEnvironment {
public:
    explicit RealtimeEnvironment(const RealtimeSettings& settings);
    ~RealtimeEnvironment();
    RealtimeEnvironment(const RealtimeEnvironment&) = delete;
    RealtimeEnvironment& operator=(const RealtimeEnvironment&) = delete;

    const std::optional<int>& priority() const { return priority_; }
    const std::string& cpus() const { return cpus_; }
    const std::string& memory() const { return memory_; }

private:
    void undo() noexcept;
    std::optional<int> priority_;
    std::string cpus_;
    std::string memory_;
    bool locked_ = false;
};

// The pacer's figures, the step times of the session's rows (when it timed them) and how
// the run was set up (null: not at all).
RealtimeReport fillRealtimeReport(const RealtimePacer& pacer, const Session& session,
                                  const RealtimeEnvironment* environment);

// The report as lines for standard error, each "modelhost: ...\n".
std::string formatRealtimeText(const RealtimeReport& report);
// The report as the "realtime" object of a run's summary; figures that do not exist (the
// achieved factor of fewer than two ticks) are null.
nlohmann::ordered_json realtimeJson(const RealtimeReport& report);
// The pacing of one run in real time. Where the ticks run:
//   PacedRun paced(options, session);  // the pacer on the session, its steps timed
//   paced.start();                     // right before the first tick: priority, CPUs, memory
//   ... session.advance(n) ...
//   counts.realtime = paced.finish(session); // the thread put back; the report
class PacedRun {
public:
    PacedRun(const PacingOptions& options, Session& session);
    // Throws RunError when the priority or CPUs cannot be had.
    void start();
    std::optional<RealtimeReport> finish(const Session& session);
    // The stop policy ended the ticks (not a stop request).
    bool stoppedForOverrun() const { return pacer_ && pacer_->stoppedForOverrun(); }

private:
    RealtimeSettings settings_;
    std::optional<RealtimePacer> pacer_;
    std::optional<RealtimeEnvironment> environment_;
};

// Why a run with --on-overrun stop ended, naming the tick; empty when it did not.
std::string overrunStopMessage(const RealtimeReport& report, std::int64_t ticksCompleted);

} // namespace modelhost
