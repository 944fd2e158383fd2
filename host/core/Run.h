// `modelhost run`: from a typed request to the files it writes.
// request -> session (private instance, checked tables, schedule) -> stimuli and re-inits
// -> recorders as observers -> ticks -> files committed.
#pragma once

#include "Execution.h"
#include "Inputs.h"
#include "ModelInstance.h"
#include "Pacing.h"
#include "Session.h"
#include "Tables.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

struct RunRequest {
    std::string library;
    std::optional<std::int64_t> ticks;
    std::optional<double> stopTime;
    std::vector<InputSetting> sets;
    std::vector<std::string> inputFiles; // stimulus CSVs
    std::vector<double> reinitAt;        // seconds
    std::vector<std::string> records;    // names or globs, each possibly comma-separated
    std::int64_t decimate = 1;
    std::string output = "-";            // "-" is standard output; *.mat writes a MAT file
    bool hex = false;
    std::string plot;                    // *.svg or *.png; empty: no plot
    std::optional<double> realtimeFactor;
    std::optional<int> priority;         // real time: SCHED_FIFO (Windows: real-time class) at this priority
    std::string cpus;                    // real time: run the ticks on these CPUs ("2", "0,2-3"); empty: any
    std::optional<OverrunPolicy> onOverrun; // real time: what an overrun does; none: continue
    std::string summary;                 // JSON report; empty: none
    bool noRecord = false;               // record nothing, format nothing
    bool sync = true;                    // outputs synced to the disk before and after their rename
    // The library runs in a worker process unless inProcess: a fault, a hang or an exit in
    // the library then ends the worker only, and every completed tick is kept.
    bool inProcess = false;
    // A step (or init) that takes longer fails the run. None: no limit, but in real time
    // 10 paced periods (at least 1 s); 0: no limit.
    std::optional<double> stepTimeoutSeconds;
    std::string standardInput;           // the text of `--input -`, read by the front end
    std::vector<std::string> commandLine; // for the summary
};

// How the front end takes part in a run without the core knowing it: once everything is
// checked and the ticks are about to run, and again after the last tick (also when a tick
// threw). What the library writes on standard output or error in a worker goes to
// libraryOutput, line by line (default: standard error, marked as the library's). While the
// library loads in a worker, before there is a RunControl, stopRequested is asked now and
// then: true stops the run before its first tick (a load that does not end within a second
// of it ends the worker, and nothing is written).
struct RunHooks {
    std::function<void(RunControl&, std::int64_t ticks)> beforeFirstTick;
    std::function<void(RunControl&)> afterLastTick;
    std::function<void(std::string_view line)> libraryOutput;
    std::function<bool()> stopRequested;
};

// The step time-out in effect for a run of this base period (0: none).
double effectiveStepTimeout(const RunRequest& request, float basePeriod);

struct RunReport {
    // Set when the library failed during the ticks (a fault, an exit, a step over its time
    // limit): the outputs hold every tick completed before it and are committed; the front
    // end reports this and fails.
    std::optional<std::string> failure;
    std::vector<std::string> notes; // for the front end to pass on (e.g. a worker that was ended)
    RunCounts counts;
    std::vector<std::string> modelNames;
    std::int64_t rowsWritten = 0;
    std::vector<std::string> filesWritten;
};

// "modelhost 1.1": the project's version, set in CMake.
inline constexpr const char* kModelhostVersion = "modelhost " MODELHOST_VERSION;

// A plot holds at most about this many points per series; longer runs are decimated for it.
inline constexpr std::int64_t kMaxPlotPoints = 20000;

// Does the whole run. Every option and stimulus is checked before the first tick.
// Throws InputError for bad options or stimuli, RunError for library problems and failed
// writes; in both cases no output file is left behind and existing targets are untouched.
// An interrupted run still completes its files with every finished tick.
RunReport executeRun(const RunRequest& request, const RunHooks& hooks = {});

// The schedule that a layout's periods make.
Schedule scheduleOf(const InstanceLayout& layout);

// The run's length in ticks from --ticks or --stop-time (exactly one of them).
std::int64_t runLength(const RunRequest& request, const Schedule& schedule);

} // namespace modelhost
