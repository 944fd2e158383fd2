// The pieces of a run that the in-process run and the worker-process run share.
#pragma once

#include "Execution.h"
#include "Realtime.h"
#include "Recorders.h"
#include "Run.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace modelhost {

class OutputFile;

// What a run needs to know of the library, found by the session that runs it, in this
// process or in the worker.
struct RunSetup {
    float basePeriod = 0.0f;
    std::int64_t ticks = 0;
    std::vector<std::int64_t> reinitTicks;
    std::vector<std::string> modelNames;
    std::array<std::uint8_t, 8> version{};
    std::vector<PortInfo> ports;       // every port: inputs, outputs, signals
    std::vector<std::size_t> recorded; // the columns of -o, as indices into ports
    std::vector<std::int64_t> stepEvery; // per model row, in base ticks
    std::vector<std::string> notes;    // for the user: columns of an --input left out or overridden
};

// Everything that can be checked before the library is loaded: options, and every output
// target (folders, writability, formats this build supports, gnuplot, files that must not
// be overwritten). Throws InputError.
void checkRequest(const RunRequest& request);

// The run's re-inits, stimuli and columns applied to the instance, all checked before any
// tick. Throws InputError.
RunSetup prepareRun(ModelInstance& instance, const RunRequest& request);

// The run's output files and the observers that fill them. Nothing exists on disk but
// temporary files until finish() commits them all.
class RunOutputs {
public:
    RunOutputs(const RunRequest& request, const RunSetup& setup);
    ~RunOutputs();

    // The recorders as observers of the execution's rows, each with its period.
    void observeOn(Execution& execution);

    // Completes and commits every file; the report's files, rows and the summary.
    RunReport finish(const RunRequest& request, const RunSetup& setup, RunReport report);

private:
    std::unique_ptr<OutputFile> output_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<MemoryRecorder> plotData_;
    std::unique_ptr<OutputFile> plotFile_;
    std::unique_ptr<OutputFile> summaryFile_;
    std::int64_t decimate_ = 1;
    std::int64_t plotEvery_ = 1;
};

// Every how many ticks the plot takes a row: at most kMaxPlotPoints rows in all.
std::int64_t plotEvery(const RunSetup& setup);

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
