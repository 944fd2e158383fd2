/*
 * Turns a finished or partly finished run into files: a recording in CSV, MAT or MDF form, a plot,
 * a JSON summary and a saved state. The constructor opens a target for each output the request
 * asks for and leaves the other pointers null, which is how the later steps know what to skip.
 * observeOn() then attaches the recorders so that the ticks fill them, and finish() must come
 * after the ticks: it completes the contents first and commits afterwards. The request, layout and
 * plan are held by reference throughout, and port indices mean positions in the layout's port
 * list.
 */
#include "RunOutputs.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Plot.h"
#include "Realtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace modelhost {

// Compares from the last character backwards and folds only the characters of `text`, so a suffix
// holding an upper-case letter can't match. For "RUN.MAT" and ".mat" the pairs are t/T, a/A, m/M
// and the dot.
bool endsWithFolded(const std::string& text, const std::string& suffix)
{
    // std::equal takes its length from the suffix alone, so without this check a shorter text
    // would be read past its beginning.
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

namespace {

PlotSeries::Group plotGroup(PortGroup group)
{
    switch (group) {
    case PortGroup::Input: return PlotSeries::Group::Input;
    case PortGroup::Output: return PlotSeries::Group::Output;
    // Falls to the return after the switch, which also gives a value outside the enumerators a
    // defined result.
    case PortGroup::Signal: break;
    }
    return PlotSeries::Group::Signal;
}

// Reads report.rowsWritten, so finish() must have completed the recorder and stored its row count
// before calling this. The ordered JSON type keeps the keys in the order they are listed here.
nlohmann::ordered_json summaryJson(const RunRequest& request, const InstanceLayout& layout, const RunPlan& plan,
                                   const RunReport& report)
{
    // The extra zeroed byte terminates the text as long as formatShortest writes at most
    // kNumberTextCapacity characters.
    char period[kNumberTextCapacity + 1] = {};
    formatShortest(layout.basePeriod, period);
    const RunCounts& counts = report.counts;
    nlohmann::ordered_json steps = nlohmann::ordered_json::object();
    // Model i of the layout is paired with entry i of stepsPerRow. The second bound covers counts
    // with fewer entries than there are models; models beyond them get no key.
    for (std::size_t i = 0; i < layout.models.size() && i < counts.stepsPerRow.size(); ++i) {
        steps[layout.models[i].name] = counts.stepsPerRow[i];
    }
    nlohmann::ordered_json commandLine = nlohmann::ordered_json::array();
    for (const std::string& word : request.commandLine) {
        commandLine.push_back(word);
    }
    nlohmann::ordered_json summary = {
        {"modelhostVersion", kModelhostVersion},
        {"commandLine", commandLine},
        {"library", request.library},
        {"libraryVersion", versionText(layout.version)},
        {"basePeriod", period},
        {"ticksRequested", plan.ticks},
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
    // The key is already present as null, so it keeps its place in the output and a reader finds
    // it whether or not the run was paced.
    if (counts.realtime) {
        summary["realtime"] = realtimeJson(*counts.realtime);
    }
    return summary;
}

// Each channel's comment: what the port is and how often the library computes it.
std::vector<MdfChannel> mdfChannels(const InstanceLayout& layout, const RunPlan& plan)
{
    char period[kNumberTextCapacity + 1] = {};
    formatShortest(layout.basePeriod, period);
    std::vector<MdfChannel> channels;
    for (std::size_t index : plan.columns) {
        const PortInfo& port = layout.ports[index];
        // Its model (the one whose id it names, with that model's period), block id and kind.
        std::string model;
        for (const ModelInfo& row : layout.models) {
            if (row.id == port.modelId) {
                model = "model " + row.name + " (id " + std::to_string(row.id) + ", period " + shortestText(row.period) +
                        " s)";
            }
        }
        // No model row has the port's id, so the comment falls back to the bare number.
        if (model.empty()) {
            model = "model id " + std::to_string(port.modelId);
        }
        channels.push_back({port.name, std::string(groupName(port.group)) + " of " + layout.library + ", " + model +
                                           ", block id " + std::to_string(port.blockId) + ", kind " +
                                           std::to_string(port.kind) + "; recorded every " +
                                           std::to_string(plan.decimate) + " tick(s) of " + period + " s"});
    }
    return channels;
}

// The header's comment: the library, its build identity and the run's options.
MdfWriteOptions mdfOptions(const RunRequest& request, const InstanceLayout& layout)
{
    char period[kNumberTextCapacity + 1] = {};
    formatShortest(layout.basePeriod, period);
    std::string commandLine;
    for (const std::string& word : request.commandLine) {
        commandLine += (commandLine.empty() ? "" : " ") + word;
    }
    MdfWriteOptions options;
    // Only the MDF recorder receives these options, so compression has no effect on a CSV or MAT
    // recording.
    options.compress = request.compress;
    options.toolVersion = MODELHOST_VERSION;
    options.headerText = "modelhost run of " + layout.library;
    options.headerProperties = {{"library", request.library},
                                {"libraryVersion", versionText(layout.version)},
                                {"modelhostVersion", kModelhostVersion},
                                {"commandLine", commandLine},
                                {"basePeriod", period},
                                {"decimate", std::to_string(request.decimate)},
                                {"models", [&] {
                                     std::string models;
                                     for (const ModelInfo& model : layout.models) {
                                         char text[kNumberTextCapacity + 1] = {};
                                         formatShortest(model.period, text);
                                         models += (models.empty() ? "" : ", ") + model.name + " every " + text + " s";
                                     }
                                     return models;
                                 }()}};
    return options;
}

} // namespace

// A run from a saved state starts recording at the first multiple of the decimation at or after
// its first tick: with first tick 7 and decimation 5, (7 + 4) / 5 * 5 = 10, while first tick 10
// stays 10. This keeps the rows on the grid of the whole run. The division relies on a decimation
// of at least 1, which checkRunOptions enforces.
RunOutputs::RunOutputs(const RunRequest& request, const InstanceLayout& layout, const RunPlan& plan)
    : request_(request), layout_(layout), plan_(plan),
      recordFrom_(request.startState.empty() ? plan.firstTick
                                             : (plan.firstTick + plan.decimate - 1) / plan.decimate * plan.decimate)
{
    // `end` is the tick after the last one, so a run ending at or before recordFrom_ has no rows.
    // With first tick 7, 10 ticks, decimation 5 and recordFrom_ 10, end is 17 and (17 - 10 - 1) /
    // 5 + 1 = 2 rows, at ticks 10 and 15.
    const std::int64_t end = plan.firstTick + plan.ticks;
    const std::int64_t rows = end <= recordFrom_ ? 0 : (end - recordFrom_ - 1) / plan.decimate + 1;
    // Every target is created (under its temporary name) before the first tick.
    if (!request.noRecord) {
        std::vector<RecordedColumn> columns;
        for (std::size_t index : plan.columns) {
            columns.push_back({layout.ports[index].name, index});
        }
        const bool mat = endsWithFolded(request.output, ".mat");
        const bool mdf = endsWithFolded(request.output, ".mf4");
        // The flag is true for targets written through stream(), as CSV, the summary and the state
        // are, and false where the writer gets writingPath() instead, as the MAT, MDF and plot
        // writers do.
        output_ = std::make_unique<OutputFile>(request.output, !mat && !mdf, request.sync);
        // A MAT file's size is checked before the first tick.
        recorder_ =
            mdf   ? makeMdfRecorder(output_->writingPath(), columns, mdfChannels(layout, plan), layout.basePeriod,
                                    mdfOptions(request, layout), request.output)
            : mat ? makeMatRecorder(output_->writingPath(), columns, layout.basePeriod, rows, request.output)
                  : makeCsvRecorder(output_->stream(), output_->isStandardOutput() ? "standard output" : request.output,
                                    columns, layout.basePeriod, request.hex,
                                    /* a real-time run is written as it runs */ request.realtimeFactor.has_value());
    }
    if (plan.plotEvery > 0) {
        // The plot shows every port, decimated to at most kMaxPlotPoints rows.
        std::vector<RecordedColumn> all;
        // Column i must stay port i: finish() uses the same index for the recorder's values and
        // for the port's name and group.
        for (std::size_t i = 0; i < layout.ports.size(); ++i) {
            all.push_back({layout.ports[i].name, i});
        }
        plotData_ = std::make_unique<MemoryRecorder>(all, layout.basePeriod);
        plotFile_ = std::make_unique<OutputFile>(request.plot, false, request.sync);
    }
    if (!request.summary.empty()) {
        summaryFile_ = std::make_unique<OutputFile>(request.summary, true, request.sync);
    }
    if (!request.saveState.empty()) {
        stateFile_ = std::make_unique<OutputFile>(request.saveState, true, request.sync);
    }
}

// Defined here, where OutputFile.h is included, because the header only forward-declares
// OutputFile and unique_ptr needs the complete type to delete it.
RunOutputs::~RunOutputs() = default;

// A report that carries a failure takes the same path as a successful one, so the rows recorded up
// to the failure are still committed. An exception thrown before the commits leaves none of them
// done.
RunReport RunOutputs::finish(RunReport report)
{
    const RunRequest& request = request_;
    // Every file is complete under its temporary name before any is renamed into place, so
    // a failure (a plot that cannot be drawn, a full disk) leaves all targets untouched.
    if (recorder_) {
        recorder_->finish();
        report.rowsWritten = recorder_->rowsWritten();
        report.notes.insert(report.notes.end(), recorder_->notes().begin(), recorder_->notes().end());
    }
    if (plotData_) {
        PlotData data;
        // PlotData receives pointers into plotData_'s own buffers, so that recorder must stay
        // alive and unchanged until renderPlot returns.
        data.time = plotData_->time().data();
        data.rows = plotData_->time().size();
        for (std::size_t i = 0; i < plotData_->columns().size(); ++i) {
            data.series.push_back({layout_.ports[i].name, plotGroup(layout_.ports[i].group), plotData_->values(i).data(),
                                   plotData_->hasFiniteValue(i)});
        }
        // Re-init ticks are converted with the base period that the plot's recorder was also built
        // with, so the markers and the samples share one time axis.
        const TickTimeFormatter clock(layout_.basePeriod);
        for (std::int64_t tick : plan_.reinitTicks) {
            data.reinitTimes.push_back(clock.seconds(tick));
        }
        renderPlot(data, plotFile_->writingPath(), request.plot);
    }

    std::vector<std::string> written;
    // Standard output is not a file the user can look up, so it is left out of the list.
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
            summaryJson(request, layout_, plan_, report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n";
        if (std::fwrite(text.data(), 1, text.size(), summaryFile_->stream()) != text.size()) {
            throw RunError(request.summary + ": cannot write");
        }
    }
    // The state is empty when the run failed or stopped before the snapshot's tick. The state file
    // is then never committed, and a note tells the user why it is absent.
    const bool stateTaken = stateFile_ && !report.state.empty();
    if (stateTaken) {
        written.push_back(request.saveState);
        if (std::fwrite(report.state.data(), 1, report.state.size(), stateFile_->stream()) != report.state.size()) {
            throw RunError(request.saveState + ": cannot write");
        }
    } else if (stateFile_) {
        report.notes.push_back("--save-state " + request.saveState +
                               ": not written: the run ended before the state was taken");
    }
    // The summary is committed last, so the commits of the files it describes have already
    // returned by then. If one commit throws, those after it are not reached.
    if (output_) {
        output_->commit();
    }
    if (plotFile_) {
        plotFile_->commit();
    }
    if (stateTaken) {
        stateFile_->commit();
    }
    if (summaryFile_) {
        summaryFile_->commit();
    }
    // Set only after the last commit, so a returned report lists no file whose commit was skipped
    // by an exception.
    report.filesWritten = written;
    return report;
}

// Call this before the ticks run, since finish() reads what the observers collected. The recording
// starts at recordFrom_ with the plan's decimation; the plot has its own interval and passes no
// start tick, so the two can hold rows for different ticks.
void RunOutputs::observeOn(Execution& execution)
{
    if (recorder_) {
        execution.addObserver(*recorder_, plan_.decimate, recordFrom_);
    }
    if (plotData_) {
        execution.addObserver(*plotData_, plan_.plotEvery);
    }
}

} // namespace modelhost
