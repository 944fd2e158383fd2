// The command line's outputs of a run: the CSV or MAT recording of -o, the plot, the summary.
// Every file is created under a temporary name before the first tick and committed by
// finish() only once all of them are complete.
#pragma once

#include "Execution.h"
#include "ModelInstance.h"
#include "Recorders.h"
#include "RunRequest.h"
#include "RunPlan.h"

#include <memory>
#include <string>

namespace modelhost {

class OutputFile;

// Whether `text` ends in `suffix` (lower case), any case: "RUN.MAT" ends in ".mat".
bool endsWithFolded(const std::string& text, const std::string& suffix);

class RunOutputs {
public:
    // The request, layout and plan must outlive this.
    RunOutputs(const RunRequest& request, const InstanceLayout& layout, const RunPlan& plan);
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // The recorders as observers of the execution's rows, each with its period.
    void observeOn(Execution& execution);

    // Completes and commits every file; the report's files, rows and the summary.
    RunReport finish(RunReport report);

private:
    const RunRequest& request_;
    const InstanceLayout& layout_;
    const RunPlan& plan_;
    std::unique_ptr<OutputFile> output_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<MemoryRecorder> plotData_;
    std::unique_ptr<OutputFile> plotFile_;
    std::unique_ptr<OutputFile> summaryFile_;
    std::unique_ptr<OutputFile> stateFile_;
    // The first recorded tick: the plan's first, or for a run started from a saved state the
    // whole run's next multiple of the decimation (ticks 0, K, 2K, ... in both halves).
    std::int64_t recordFrom_ = 0;
};

} // namespace modelhost
