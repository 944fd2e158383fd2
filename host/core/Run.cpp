#include "Run.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Recorders.h"
#include "LocalInstance.h"
#include "RunParts.h"
#include "WorkerInstance.h"
#include "WorkerLink.h"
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

bool endsWith(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

void checkOptions(const RunRequest& request)
{
    if (request.ticks.has_value() == request.stopTime.has_value()) {
        throw InputError(request.ticks ? "give either --ticks or --stop-time, not both"
                                       : "give the run's length: --ticks N or --stop-time SECONDS");
    }
    if (request.ticks && *request.ticks < 0) {
        throw InputError("--ticks: expected a count of 0 or more");
    }
    if (request.ticks && *request.ticks > kMaxTicks) {
        throw InputError("--ticks " + std::to_string(*request.ticks) + ": at most 4611686018427387904 (2^62, about 4.6e18)");
    }
    if (request.hex && endsWith(request.output, ".mat")) {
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
    if (request.decimate < 1) {
        throw InputError("--decimate: expected a count of 1 or more");
    }
    if (request.realtimeFactor && !(std::isfinite(*request.realtimeFactor) && *request.realtimeFactor > 0.0)) {
        throw InputError("--realtime: expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
    }
    checkRealtimeOptions(request.realtimeFactor.has_value(), request.priority, request.cpus, request.onOverrun);
    if (endsWith(request.output, ".mat") && !matOutputAvailable()) {
        throw InputError("-o " + request.output + ": MAT output needs the native build with libmatio");
    }
    if (!request.plot.empty() && !endsWith(request.plot, ".svg") && !endsWith(request.plot, ".png")) {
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

PlotSeries::Group plotGroup(PortGroup group)
{
    switch (group) {
    case PortGroup::Input:
        return PlotSeries::Group::Input;
    case PortGroup::Output:
        return PlotSeries::Group::Output;
    case PortGroup::Signal:
        break;
    }
    return PlotSeries::Group::Signal;
}

nlohmann::ordered_json summaryJson(const RunRequest& request, const RunSetup& setup, const RunReport& report)
{
    char period[kNumberTextCapacity + 1] = {};
    formatShortest(setup.basePeriod, period);
    const RunCounts& counts = report.counts;
    nlohmann::ordered_json steps = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < setup.modelNames.size() && i < counts.stepsPerRow.size(); ++i) {
        steps[setup.modelNames[i]] = counts.stepsPerRow[i];
    }
    nlohmann::ordered_json commandLine = nlohmann::ordered_json::array();
    for (const std::string& word : request.commandLine) {
        commandLine.push_back(word);
    }
    nlohmann::ordered_json summary = {
        {"modelhostVersion", kModelhostVersion},
        {"commandLine", commandLine},
        {"library", request.library},
        {"libraryVersion", versionText(setup.version)},
        {"basePeriod", period},
        {"ticksRequested", setup.ticks},
        {"ticks", counts.ticksRun},
        {"rowsWritten", report.rowsWritten},
        {"output", request.output},
        {"stepsPerModel", steps},
        {"reinits", counts.reinits},
        {"interrupted", counts.interrupted},
        {"failure", report.failure ? nlohmann::ordered_json(*report.failure) : nlohmann::ordered_json(nullptr)},
        {"wallSeconds", counts.wallSeconds},
        {"ticksPerSecond", counts.wallSeconds > 0 ? static_cast<double>(counts.ticksRun) / counts.wallSeconds : 0.0},
        {"realtime", nullptr},
    };
    if (counts.realtime) {
        summary["realtime"] = realtimeJson(*counts.realtime);
    }
    return summary;
}

} // namespace

Schedule scheduleOf(const InstanceLayout& layout)
{
    return {layout.basePeriod, TickClock(layout.basePeriod), layout.stepEvery()};
}

std::int64_t runLength(const RunRequest& request, const Schedule& schedule)
{
    return request.ticks ? *request.ticks : ticksBefore(*request.stopTime, schedule);
}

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

RunSetup prepareRun(ModelInstance& instance, const RunRequest& request)
{
    const InstanceLayout& layout = instance.layout();
    const Schedule schedule = scheduleOf(layout);
    RunSetup setup;
    setup.basePeriod = layout.basePeriod;
    setup.ticks = runLength(request, schedule);
    setup.version = layout.version;
    setup.modelNames = layout.modelNames();
    setup.stepEvery = layout.stepEvery();
    setup.ports = layout.ports;

    for (double seconds : request.reinitAt) {
        std::int64_t tick = tickAtOrAfter(seconds, schedule, "--reinit-at");
        if (tick >= setup.ticks) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", seconds);
            throw InputError(std::string("--reinit-at ") + text + ": the run has ended by then (it runs " +
                             std::to_string(setup.ticks) + " ticks)");
        }
        setup.reinitTicks.push_back(tick);
    }
    std::sort(setup.reinitTicks.begin(), setup.reinitTicks.end());
    setup.reinitTicks.erase(std::unique(setup.reinitTicks.begin(), setup.reinitTicks.end()), setup.reinitTicks.end());

    instance.scheduleReinits(setup.reinitTicks);
    setup.notes = instance.bindInputs({request.sets, request.inputFiles, request.standardInput});
    if (!request.noRecord) {
        for (std::size_t port : selectColumns(request.records, layout)) {
            if (layout.ports[port].name == "time") {
                throw InputError("--record: the port named \"time\" would clash with the time column");
            }
            setup.recorded.push_back(port);
        }
    }
    return setup;
}

std::int64_t plotEvery(const RunSetup& setup)
{
    return std::max<std::int64_t>(1, (setup.ticks + kMaxPlotPoints - 1) / kMaxPlotPoints);
}

RunOutputs::RunOutputs(const RunRequest& request, const RunSetup& setup)
    : decimate_(request.decimate)
{
    // Every target is created (under its temporary name) before the first tick.
    if (!request.noRecord) {
        std::vector<RecordedColumn> columns;
        for (std::size_t index : setup.recorded) {
            columns.push_back({setup.ports[index].name, index});
        }
        const bool mat = endsWith(request.output, ".mat");
        output_ = std::make_unique<OutputFile>(request.output, !mat, request.sync);
        // A MAT file is held in memory: its size is checked and taken before the first tick.
        const std::int64_t rows = setup.ticks == 0 ? 0 : (setup.ticks - 1) / request.decimate + 1;
        recorder_ = mat ? makeMatRecorder(output_->writingPath(), columns, setup.basePeriod, rows, request.output)
                        : makeCsvRecorder(output_->stream(),
                                          output_->isStandardOutput() ? "standard output" : request.output, columns,
                                          setup.basePeriod, request.hex,
                                          /* a real-time run is written as it runs */ request.realtimeFactor.has_value());
    }
    if (!request.plot.empty()) {
        // The plot shows every port, decimated to at most kMaxPlotPoints rows.
        std::vector<RecordedColumn> all;
        for (std::size_t i = 0; i < setup.ports.size(); ++i) {
            all.push_back({setup.ports[i].name, i});
        }
        plotData_ = std::make_unique<MemoryRecorder>(all, setup.basePeriod);
        plotEvery_ = plotEvery(setup);
        plotFile_ = std::make_unique<OutputFile>(request.plot, false, request.sync);
    }
    if (!request.summary.empty()) {
        summaryFile_ = std::make_unique<OutputFile>(request.summary, true, request.sync);
    }
}

RunOutputs::~RunOutputs() = default;

RunReport RunOutputs::finish(const RunRequest& request, const RunSetup& setup, RunReport report)
{
    // Every file is complete under its temporary name before any is renamed into place, so
    // a failure (a plot that cannot be drawn, a full disk) leaves all targets untouched.
    if (recorder_) {
        recorder_->finish();
        report.rowsWritten = recorder_->rowsWritten();
        report.notes.insert(report.notes.end(), recorder_->notes().begin(), recorder_->notes().end());
    }
    if (plotData_) {
        PlotData data;
        data.time = plotData_->time().data();
        data.rows = plotData_->time().size();
        for (std::size_t i = 0; i < plotData_->columns().size(); ++i) {
            data.series.push_back({setup.ports[i].name, plotGroup(setup.ports[i].group), plotData_->values(i).data(),
                                   plotData_->hasFiniteValue(i)});
        }
        const TickTimeFormatter clock(setup.basePeriod);
        for (std::int64_t tick : setup.reinitTicks) {
            data.reinitTimes.push_back(clock.seconds(tick));
        }
        renderPlot(data, plotFile_->writingPath(), request.plot);
    }

    std::vector<std::string> written;
    if (output_ && !output_->isStandardOutput()) {
        written.push_back(request.output);
    }
    if (plotFile_) {
        written.push_back(request.plot);
    }
    if (summaryFile_) {
        written.push_back(request.summary);
        // Valid JSON also for file names and arguments that are not UTF-8: such bytes read as U+FFFD.
        std::string text =
            summaryJson(request, setup, report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), summaryFile_->stream()) != text.size()) {
            throw RunError(request.summary + ": cannot write");
        }
    }
    if (output_) {
        output_->commit();
    }
    if (plotFile_) {
        plotFile_->commit();
    }
    if (summaryFile_) {
        summaryFile_->commit();
    }
    report.filesWritten = written;
    return report;
}

void RunOutputs::observeOn(Execution& execution)
{
    if (recorder_) {
        execution.addObserver(*recorder_, decimate_);
    }
    if (plotData_) {
        execution.addObserver(*plotData_, plotEvery_);
    }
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
    } catch (const StoppedWhileLoading&) {
        RunReport report;
        report.counts.interrupted = true;
        report.notes.push_back("the library was still loading " + worker::secondsText(worker::kStopGraceNs * 1e-9) +
                               " s after the stop request; its worker process was ended and nothing was written");
        return report;
    }
    RunSetup setup = prepareRun(*instance, request);
    RunOutputs outputs(request, setup);
    Execution execution(*instance);
    outputs.observeOn(execution);
    if (request.realtimeFactor) {
        instance->pace({*request.realtimeFactor, request.priority, request.cpus, request.onOverrun});
    }

    RunReport report;
    report.notes = setup.notes;
    report.modelNames = setup.modelNames;
    {
        FrontEndAround frontEnd(hooks, execution, setup.ticks);
        ExecutionResult result = execution.run(setup.ticks);
        report.counts = std::move(result.counts);
        report.failure = std::move(result.failure);
        report.notes.insert(report.notes.end(), result.notes.begin(), result.notes.end());
    }
    return outputs.finish(request, setup, std::move(report));
}

} // namespace modelhost
