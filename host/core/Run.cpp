/*
 * Carries one run from its typed request to its report. Options and targets are checked while
 * nothing is loaded; then the library is opened in this process or in a worker, a saved state is
 * restored, and the plan is made from the tick the instance stands at. Inputs are bound and the
 * outputs attached as observers, and the ticks run in one stretch, or in two with a snapshot
 * between them. Bad options throw InputError; a failure during the ticks can travel in the report
 * instead, so that the outputs are still finished.
 */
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
#include "Snapshot.h"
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
    if (request.hex && endsWithFolded(request.output, ".mf4")) {
        throw InputError("--hex: an MDF file holds the values' bits themselves, not text; --hex needs CSV output");
    }
    if (request.compress && !endsWithFolded(request.output, ".mf4")) {
        throw InputError("--compress: only an MDF 4 output (-o FILE.mf4) is compressed");
    }
    if (request.compress && !mdfCompressionAvailable()) {
        throw InputError("--compress: this build has no zlib");
    }
    if (request.noRecord) {
        // --no-record records and formats nothing: an option that asks for a record is a contradiction.
        const char* contradiction = request.output != "-"      ? "-o"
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
    if (request.realtimeFactor) {
        checkRealtimeFactor(*request.realtimeFactor, "--realtime");
    }
    checkRealtimeOptions(request.realtimeFactor.has_value(), request.priority, request.cpus, request.onOverrun);
    checkOutputFormat("-o", request.output);
    if (endsWithFolded(request.output, ".mat") && !matOutputAvailable()) {
        throw InputError("-o " + request.output + ": MAT output needs the native build with libmatio");
    }
    if (!request.plot.empty() && !endsWithFolded(request.plot, ".svg") && !endsWithFolded(request.plot, ".png")) {
        throw InputError("--plot " + request.plot + ": the plot file must end in .svg or .png");
    }
    // Each pair is compared once, as text. An empty name is an option not given and "-" is no
    // file, so neither counts as a clash.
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

// Known extensions return first, then the foreign ones are refused; whatever is left passes, as it
// is written as CSV. So run.MF4 and run.txt pass, run.h5 throws, and "-" passes because it ends in
// no extension of either list.
void checkOutputFormat(const std::string& option, const std::string& target)
{
    for (const OutputFormat& format : kOutputFormats) {
        if (endsWithFolded(target, format.extension)) {
            return;
        }
    }
    // Binary formats of measurement, table and array data that a reader would open as such.
    static constexpr const char* kForeign[] = {".mdf",     ".mf3",     ".h5",     ".hdf5", ".hdf", ".nc",  ".tdms",
                                               ".parquet", ".feather", ".arrow",  ".xlsx", ".xls", ".ods", ".npy",
                                               ".npz",     ".pkl",     ".pickle", ".zip",  ".gz"};
    for (const char* extension : kForeign) {
        if (endsWithFolded(target, extension)) {
            std::string written;
            for (const OutputFormat& format : kOutputFormats) {
                written += std::string(written.empty() ? "" : ", ") + format.name + " (" + format.extension + "; " +
                           format.note + ")";
            }
            throw InputError(option + " " + target + ": modelhost does not write " + extension + " files; it writes " +
                             written);
        }
    }
}

// An explicit time-out wins, 0 included, which turns the limit off even for a paced run. Otherwise
// a paced run gets ten wall-clock periods but at least one second: a base period of 0.5 s at
// factor 2 gives 10 * 0.5 / 2 = 2.5 s, while 0.001 s at factor 1 gives 0.01 s and is raised to 1
// s.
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
    // Written as a negated >= so that NaN, which fails the comparison, is refused along with
    // negative numbers; infinity is refused too, since 0 is the way to ask for no limit.
    if (request.stepTimeoutSeconds && !(*request.stepTimeoutSeconds >= 0.0 && std::isfinite(*request.stepTimeoutSeconds))) {
        throw InputError("--step-timeout: expected a number of seconds, 0 for no limit");
    }
    if (request.stepTimeoutSeconds && *request.stepTimeoutSeconds > 0.0 && request.inProcess) {
        throw InputError("--step-timeout: a step can be timed out only in a worker process, not with --in-process");
    }
    checkInputFile("", request.library);
    for (const std::string& input : request.inputFiles) {
        if (input != "-") {
            checkInputFile("--input ", input, !isMatFile(input));
        }
    }
    if (request.saveStateAt && request.saveState.empty()) {
        throw InputError("--save-state-at needs --save-state FILE: where to write the state");
    }
    if (!request.startState.empty()) {
        checkInputFile("--start-state ", request.startState);
    }
    // Every target is checked here, before anything is loaded, so that a run of millions of
    // ticks never ends in a message that could have come first.
    std::vector<ReadFile> inputs = {{"the --start-state file", request.startState}};
    for (const std::string& input : request.inputFiles) {
        inputs.push_back({"the --input file", input});
    }
    inputs.push_back({"the library", request.library});
    checkOutputs({{"-o", request.output},
                  {"--plot", request.plot},
                  {"--summary", request.summary},
                  {"--save-state", request.saveState}},
                 inputs);
    if (!request.plot.empty() && !programExists("gnuplot")) {
#ifdef _WIN32
        throw InputError("--plot " + request.plot +
                         ": gnuplot not found: plotting needs the native Linux build of modelhost");
#else
        throw InputError("--plot " + request.plot + ": gnuplot not found: install gnuplot-nox");
#endif
    }
    if (std::count(request.inputFiles.begin(), request.inputFiles.end(), std::string("-")) > 1) {
        throw InputError("--input -: standard input can be read once");
    }
}

// firstTick is not set here, because it is known only once the instance is open; planAroundStates
// fills it in.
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
    // A local instance gets neither the hooks nor a time-out; checkRequest has already refused a
    // positive --step-timeout with --in-process.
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
    options.copyThisProcess = true;
    std::unique_ptr<WorkerInstance> instance = WorkerInstance::open(request.library, options);
    // The base period is known only now that the library is open. Without --step-timeout a paced
    // run goes from no limit during the load to one of at least a second for its steps.
    instance->setStepTimeout(effectiveStepTimeout(request, instance->layout().basePeriod));
    return instance;
}

} // namespace

namespace {

// The run's plan from a saved state (--start-state) on and to one (--save-state): re-inits
// before the state's tick are the saving run's, left out with a note; those after the end of
// a run saved at its end are kept in the state it saves; those still to come in the state it
// starts from happen as planned. `scheduled` gets every re-init tick the instance is to hold.
RunPlan planAroundStates(const RunRequest& request, const ModelInstance& instance, const Snapshot* start,
                         std::vector<std::string>& notes, std::vector<std::int64_t>& scheduled)
{
    const InstanceLayout& layout = instance.layout();
    const Schedule schedule = layout.schedule();
    RunOptions options = runOptions(request);
    // If there is a start state it has been restored by now, so the plan begins at the tick of
    // that state.
    options.firstTick = instance.tick();
    // This first plan is made without re-inits, only to learn the end tick that the sorting below
    // compares with.
    options.reinitAt.clear();
    const RunPlan length = makeRunPlan(options, layout);
    const std::int64_t end = length.firstTick + length.ticks;
    const bool savedAtEnd = !request.saveState.empty() && !request.saveStateAt;
    std::vector<std::int64_t> later;
    // Each time is sorted by its tick. With a state at tick 100 and 50 ticks to run, end is 150:
    // tick 90 is left out with a note, tick 120 is planned, and tick 160 goes to `later` if the
    // state is saved at the end, or else to the plan, which judges it.
    for (double seconds : request.reinitAt) {
        const std::int64_t tick = tickAtOrAfter(seconds, schedule, "--reinit-at");
        char text[64];
        std::snprintf(text, sizeof text, "%g", seconds);
        if (start != nullptr && tick < options.firstTick) {
            notes.push_back(std::string("--reinit-at ") + text + ": before the state of --start-state, left out");
        } else if (savedAtEnd && tick >= end) {
            later.push_back(tick);
        } else {
            options.reinitAt.push_back(seconds); // the plan's own checks and messages
        }
    }
    RunPlan plan = makeRunPlan(options, layout);
    if (start != nullptr) {
        for (std::int64_t tick : start->reinitTicks()) {
            (tick < end ? plan.reinitTicks : later).push_back(tick);
        }
        // std::unique drops only equal neighbours, so the sort must come first. The same tick can
        // come both from the state and from --reinit-at, and is to count once.
        std::sort(plan.reinitTicks.begin(), plan.reinitTicks.end());
        plan.reinitTicks.erase(std::unique(plan.reinitTicks.begin(), plan.reinitTicks.end()), plan.reinitTicks.end());
    }
    // Holds more than the plan: also the ticks past the end, which the instance must know if the
    // state it saves is to carry them on.
    scheduled = plan.reinitTicks;
    scheduled.insert(scheduled.end(), later.begin(), later.end());
    std::sort(scheduled.begin(), scheduled.end());
    scheduled.erase(std::unique(scheduled.begin(), scheduled.end()), scheduled.end());
    return plan;
}

// The tick of --save-state-at within the plan: InputError outside it.
std::optional<std::int64_t> saveTick(const RunRequest& request, const InstanceLayout& layout, const RunPlan& plan)
{
    if (!request.saveStateAt) {
        return std::nullopt;
    }
    const Schedule schedule = layout.schedule();
    const std::int64_t tick = tickAtOrAfter(*request.saveStateAt, schedule, "--save-state-at");
    // Both ends are allowed: with firstTick 100 and 50 ticks, 100 saves before any tick runs, 150
    // saves after the last one, and 99 or 151 throws.
    if (tick > plan.firstTick + plan.ticks || tick < plan.firstTick) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", *request.saveStateAt);
        throw InputError(std::string("--save-state-at ") + text + ": " +
                         (tick < plan.firstTick
                              ? std::string("before the state of --start-state")
                              : "the run has ended by then (it runs " + std::to_string(plan.ticks) + " ticks)"));
    }
    return tick;
}

} // namespace

// The order of the steps follows from what each one needs: restore before planning, because the
// plan starts at the instance's tick; the plan before the re-inits and outputs, which take their
// ticks from it; and the outputs attached before the first tick, so that no row is missed.
RunReport executeRun(const RunRequest& request, const RunHooks& hooks)
{
    checkRequest(request);
    // Checked whole (magic, length, checksum) before the library is loaded; restored into it.
    std::optional<Snapshot> start;
    if (!request.startState.empty()) {
        start = Snapshot::readFile(request.startState);
    }
    std::unique_ptr<ModelInstance> instance;
    try {
        instance = openInstance(request, hooks);
    } catch (const StoppedWhileLoading& stopped) {
        // A stop during the load is no error: the report is marked interrupted and returned before
        // any RunOutputs exists.
        RunReport report;
        report.counts.interrupted = true;
        report.notes.push_back(stopped.what());
        return report;
    }
    if (start) {
        // First, so that the run's own inputs and re-inits apply from the restored tick on.
        instance->restore(*start);
    }
    RunReport report;
    std::vector<std::int64_t> scheduled;
    const RunPlan plan = planAroundStates(request, *instance, start ? &*start : nullptr, report.notes, scheduled);
    const std::optional<std::int64_t> saveAt = saveTick(request, instance->layout(), plan);
    report.modelNames = instance->layout().modelNames();
    instance->scheduleReinits(scheduled);
    const std::vector<std::string> bound = instance->bindInputs({request.sets, request.inputFiles, request.standardInput});
    report.notes.insert(report.notes.end(), bound.begin(), bound.end());
    RunOutputs outputs(request, instance->layout(), plan);
    Execution execution(*instance);
    outputs.observeOn(execution);
    auto pace = [&] {
        if (request.realtimeFactor) {
            instance->pace({*request.realtimeFactor, request.priority, request.cpus, request.onOverrun});
        }
    };
    pace();
    {
        // The block ends this object before the instance closes and the files are finished, so
        // afterLastTick runs ahead of both.
        FrontEndAround frontEnd(hooks, execution, plan.ticks);
        // --save-state-at: the ticks before it, the snapshot, then the rest.
        const std::int64_t first = saveAt ? *saveAt - plan.firstTick : plan.ticks;
        ExecutionResult result = execution.run(first);
        // A failed, interrupted or short stretch may leave the instance at another tick than the
        // one asked for, so it is neither saved nor carried on.
        const bool whole = !result.failure && !result.counts.interrupted && instance->tick() == plan.firstTick + first;
        if (whole && !request.saveState.empty()) {
            report.state = instance->snapshot().bytes();
        }
        if (whole && first < plan.ticks) {
            // The second result replaces the first, so the first stretch's wall time is kept aside
            // and added back.
            const double wallSeconds = result.counts.wallSeconds;
            pace();
            result = execution.run(plan.ticks - first);
            result.counts.wallSeconds += wallSeconds;
        }
        // This drops a snapshot taken between the stretches when the second one fails; if the
        // second is only interrupted, the snapshot is kept.
        if (result.failure) {
            report.state.clear(); // the state of a run that failed is not saved
        }
        report.counts = std::move(result.counts);
        // The count comes as the instance's own tick, so the ticks before a restored state are
        // taken off: from 100 to 150 it reports 50.
        report.counts.ticksRun -= plan.firstTick;
        report.failure = std::move(result.failure);
        report.notes.insert(report.notes.end(), result.notes.begin(), result.notes.end());
    }
    instance->close(); // a worker ends while the files are committed
    return outputs.finish(std::move(report));
}

} // namespace modelhost
