// `modelhost run`: from the command line's typed request to the files it writes.
// request -> checked options and targets -> model instance (local or worker) -> run plan ->
// re-inits and stimuli -> recorders as observers of the execution -> ticks -> files committed.
#pragma once

#include "Execution.h"
#include "RunRequest.h"
#include "Inputs.h"
#include "ModelInstance.h"
#include "Pacing.h"
#include "RunPlan.h"
#include "Tables.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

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

// Does the whole run. Every option and stimulus is checked before the first tick.
// Throws InputError for bad options or stimuli, RunError for library problems and failed
// writes; in both cases no output file is left behind and existing targets are untouched.
// An interrupted run still completes its files with every finished tick.
RunReport executeRun(const RunRequest& request, const RunHooks& hooks = {});

// The options of the run plan that the request gives.
RunOptions runOptions(const RunRequest& request);

// Everything that can be checked before the library is loaded: options, and every output
// target (folders, writability, formats this build supports, gnuplot, files that must not
// be overwritten). Throws InputError.
void checkRequest(const RunRequest& request);

// The formats -o writes, by the target's extension (any letter case); any other name is CSV.
struct OutputFormat {
    const char* extension; // ".mat"
    const char* name;      // "MAT"
    const char* note;      // "native build with libmatio"
};
inline constexpr OutputFormat kOutputFormats[] = {
    {".csv", "CSV", "also under any other name, and - for standard output"},
    {".mat", "MAT", "native build with libmatio"},
    {".mf4", "MDF 4", "--compress for deflate blocks"},
};
// Throws InputError naming `option` for a target whose extension is that of a binary format
// modelhost does not write (.h5, .parquet, .xlsx, ...), which would otherwise get CSV
// text under a name that promises something else; the message lists kOutputFormats.
void checkOutputFormat(const std::string& option, const std::string& target);

// The front end's part around the ticks: beforeFirstTick now, afterLastTick when this goes
// (also when a tick threw).
class FrontEndAround {
public:
    FrontEndAround(const RunHooks& hooks, RunControl& control, std::int64_t ticks) : hooks_(hooks), control_(control)
    {
        if (hooks_.beforeFirstTick) {
            hooks_.beforeFirstTick(control_, ticks);
        }
    }
    ~FrontEndAround()
    {
        if (hooks_.afterLastTick) {
            hooks_.afterLastTick(control_);
        }
    }
    FrontEndAround(const FrontEndAround&) = delete;
    FrontEndAround& operator=(const FrontEndAround&) = delete;

private:
    const RunHooks& hooks_;
    RunControl& control_;
};

} // namespace modelhost
