#include "Run.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Recorders.h"
#include "LocalInstance.h"
#include "RunOutputs.h"
#include "RunPlan.h"
#include "WorkerInstance.h"
#include "Plot.h"
#include "Schedule.h"
#include "Stimulus.h"
#include "TextDetail.h"
#include "TraceCsv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <set>

namespace modelhost {

namespace {

void checkOptions(const RunRequest& request)
{
    checkRunOptions(runOptions(request));
    if (request.hex && endsWithFolded(request.output, ".mat")) {
        throw InputError("--hex: a MAT file holds the values themselves, not text; --hex needs CSV output");
    }
    if (request.noRecord) {
        // --no-record records and formats nothing: an option that asks for a record is a contradiction.
        const char* contradiction = request.output != "-"  ? "-o"
                                    : !request.records.empty() ? "--record"
                                    : !request.plot.empty()    ? "--plot"
                                    : request.hex              ? "--hex"
                                                               : nullptr;
        if (contradiction != nullptr) {
            throw InputError(std::string("--no-record and ") + contradiction +
                             " contradict each other: --no-record records and formats nothing (--summary still "
                             "writes the counts); leave one of them out");
        }
    }
    if (request.realtimeFactor && !(std::isfinite(*request.realtimeFactor) && *request.realtimeFactor > 0.0)) {
        throw InputError("--realtime: expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
    }
    checkRealtimeOptions(request.realtimeFactor.has_value(), request.priority, request.cpus, request.onOverrun);
    if (endsWithFolded(request.output, ".mat") && !matOutputAvailable()) {
        throw InputError("-o " + request.output + ": MAT output needs the native build with libmatio");
    }
    if (!request.plot.empty() && !endsWithFolded(request.plot, ".svg") && !endsWithFolded(request.plot, ".png")) {
        throw InputError("--plot " + request.plot + ": the plot file must end in .svg or .png");
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"-o", &request.output}, {"--plot", &request.plot}, {"--summary", &request.summary}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = i + 1; j < 3; ++j) {
            const std::string& a = *files[i].second;
            if (!a.empty() && a != "-" && a == *files[j].second) {
                throw InputError(std::string(files[i].first) + " and " + files[j].first + " name the same file " + a);
            }
        }
    }
}

} // namespace

double effectiveStepTimeout(const RunRequest& request, float basePeriod)
{
    if (request.stepTimeoutSeconds) {
        return *request.stepTimeoutSeconds;
    }
    if (request.realtimeFactor) {
        return std::max(1.0, 10.0 * static_cast<double>(basePeriod) / *request.realtimeFactor);
    }
    return 0.0;
}

void checkRequest(const RunRequest& request)
{
    checkOptions(request);
    if (request.stepTimeoutSeconds && !(*request.stepTimeoutSeconds >= 0.0 && std::isfinite(*request.stepTimeoutSeconds))) {
        throw InputError("--step-timeout: expected a number of seconds, 0 for no limit");
    }
    if (request.stepTimeoutSeconds && *request.stepTimeoutSeconds > 0.0 && request.inProcess) {
        throw InputError("--step-timeout: a step can be timed out only in a worker process, not with --in-process");
    }
    checkInputFile("", request.library);
    for (const std::string& input : request.inputFiles) {
        if (input != "-") {
            checkInputFile("--input ", input);
        }
    }
    // Every target is checked here, before anything is loaded, so that a run of millions of
    // ticks never ends in a message that could have come first.
    struct Target {
        const char* option;
        const std::string* path;
    };
    std::vector<Target> targets;
    if (request.output != "-") {
        targets.push_back({"-o", &request.output});
    }
    if (!request.plot.empty()) {
        targets.push_back({"--plot", &request.plot});
    }
    if (!request.summary.empty()) {
        targets.push_back({"--summary", &request.summary});
    }
    for (const Target& target : targets) {
        checkOutputTarget(target.option, *target.path);
        for (const std::string& input : request.inputFiles) {
            checkNotAnInput(target.option, *target.path, "the --input file", input);
        }
        checkNotAnInput(target.option, *target.path, "the library", request.library);
        for (const Target& other : targets) {
            if (&other < &target && sameTarget(*target.path, *other.path)) {
                throw InputError(std::string(other.option) + " and " + target.option + " name the same file " +
                                 *target.path);
            }
        }
    }
    if (!request.plot.empty() && !programExists("gnuplot")) {
#ifdef _WIN32
        throw InputError("--plot " + request.plot + ": gnuplot not found: plotting needs the native Linux build of modelhost");
#else
        throw InputError("--plot " + request.plot + ": gnuplot not found: install gnuplot-nox");
#endif
    }
    if (std::count(request.inputFiles.begin(), request.inputFiles.end(), std::string("-")) > 1) {
        throw InputError("--input -: standard input can be read once");
    }
}

RunOptions runOptions(const RunRequest& request)
{
    RunOptions options;
    options.ticks = request.ticks;
    options.stopTime = request.stopTime;
    options.reinitAt = request.reinitAt;
    options.records = request.records;
    options.noRecord = request.noRecord;
    options.decimate = request.decimate;
    options.plot = !request.plot.empty();
    return options;
}

namespace {

// The library opened for the run: in this process, or in a worker that watches its steps.
std::unique_ptr<ModelInstance> openInstance(const RunRequest& request, const RunHooks& hooks)
{
    if (request.inProcess) {
        return LocalInstance::open(request.library);
    }
    WorkerOptions options;
    // Only an explicit --step-timeout holds the load to a limit: the real-time default is in
    // paced periods, which the tables have not told yet.
    options.stepTimeout = request.stepTimeoutSeconds.value_or(0.0);
    options.paced = request.realtimeFactor.has_value();
    options.libraryOutput = hooks.libraryOutput;
    options.stopRequested = hooks.stopRequested;
    std::unique_ptr<WorkerInstance> instance = WorkerInstance::open(request.library, options);
    instance->setStepTimeout(effectiveStepTimeout(request, instance->layout().basePeriod));
    return instance;
}

} // namespace

RunReport executeRun(const RunRequest& request, const RunHooks& hooks)
{
    checkRequest(request);
    std::unique_ptr<ModelInstance> instance;
    try {
        instance = openInstance(request, hooks);
    } catch (const StoppedWhileLoading& stopped) {
        RunReport report;
        report.counts.interrupted = true;
        report.notes.push_back(stopped.what());
        return report;
    }
    const RunPlan plan = makeRunPlan(runOptions(request), instance->layout());
    RunReport report;
    report.modelNames = instance->layout().modelNames();
    instance->scheduleReinits(plan.reinitTicks);
    report.notes = instance->bindInputs({request.sets, request.inputFiles, request.standardInput});
    RunOutputs outputs(request, instance->layout(), plan);
    Execution execution(*instance);
    outputs.observeOn(execution);
    if (request.realtimeFactor) {
        instance->pace({*request.realtimeFactor, request.priority, request.cpus, request.onOverrun});
    }
    {
        FrontEndAround frontEnd(hooks, execution, plan.ticks);
        ExecutionResult result = execution.run(plan.ticks);
        report.counts = std::move(result.counts);
        report.failure = std::move(result.failure);
        report.notes.insert(report.notes.end(), result.notes.begin(), result.notes.end());
    }
    return outputs.finish(std::move(report));
}

} // namespace modelhost
