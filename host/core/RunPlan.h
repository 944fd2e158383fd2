// The plan of a run, computed once from typed options and the instance's layout: its length,
// decimation, re-init ticks, recorded columns and the plot's cadence, with every check and
// message of these rules. The command line and any other front end build RunOptions and get
// the same plan, the same checks and the same messages (in their own option names).
#pragma once

#include "ModelInstance.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

// How a front end calls the options in its messages. The command line's by default; Python's
// would be {"run: ", "ticks", "ticks=N", "stop_time", "stop_time=SECONDS", ...}.
struct OptionNames {
    std::string prefix; // before every message
    std::string ticks = "--ticks";
    std::string ticksForm = "--ticks N";
    std::string stopTime = "--stop-time";
    std::string stopTimeForm = "--stop-time SECONDS";
    std::string reinitAt = "--reinit-at";
    std::string record = "--record";
    std::string decimate = "--decimate";
};

struct RunOptions {
    // The length: exactly one of them. A stop time is the run's end, counted from tick 0.
    std::optional<std::int64_t> ticks;
    std::optional<double> stopTime;
    std::vector<double> reinitAt;     // seconds, within the run
    std::vector<std::string> records; // names or globs (Inputs.h); empty: outputs and signals
    bool noRecord = false;            // no columns at all
    std::int64_t decimate = 1;        // record ticks first, first + K, first + 2K, ...
    bool plot = false;                // a plot of every port, at most kMaxPlotPoints rows
    std::int64_t firstTick = 0;       // the instance's next tick: where the run starts
    OptionNames names;
};

// A plot holds at most about this many points per series; longer runs are decimated for it.
inline constexpr std::int64_t kMaxPlotPoints = 20000;

struct RunPlan {
    std::int64_t firstTick = 0;
    std::int64_t ticks = 0; // ticks to run from firstTick
    std::int64_t decimate = 1;
    std::vector<std::int64_t> reinitTicks; // sorted, each once, within the run
    std::vector<std::size_t> columns;      // the recorded ports, in the order asked for
    std::int64_t plotEvery = 0;            // 0: no plot

    // Rows the recording will hold.
    std::int64_t recordedRows() const { return ticks == 0 ? 0 : (ticks - 1) / decimate + 1; }
};

// The checks that need no library (the length given once, counts in range). Throws InputError.
void checkRunOptions(const RunOptions& options);

// The plan; throws InputError for options that do not fit the layout (a stop time or re-init
// out of range, a record pattern that matches nothing, a port named "time").
RunPlan makeRunPlan(const RunOptions& options, const InstanceLayout& layout);

} // namespace modelhost
