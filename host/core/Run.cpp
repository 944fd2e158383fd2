#include "Run.h"

#include "Errors.h"
#include "Number.h"
#include "Platform.h"
#include "Plot.h"
#include "Schedule.h"
#include "Stimulus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace modelhost {

namespace {

std::string knownNames(const std::vector<const PortRow*>& ports)
{
    std::string list;
    for (const PortRow* port : ports) {
        list += list.empty() ? "" : ", ";
        list += port->name;
    }
    return list.empty() ? "(none)" : list;
}

std::string inputNames(const LibraryDescription& library)
{
    std::vector<const PortRow*> inputs;
    for (const PortRow& port : library.inputs) {
        inputs.push_back(&port);
    }
    return knownNames(inputs);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

void checkOptions(const RunOptions& options)
{
    if (options.ticks.has_value() == options.stopTime.has_value()) {
        throw InputError(options.ticks ? "give either --ticks or --stop-time, not both"
                                       : "give the run's length: --ticks N or --stop-time SECONDS");
    }
    if (options.ticks && *options.ticks < 0) {
        throw InputError("--ticks: expected a count of 0 or more");
    }
    if (options.decimate < 1) {
        throw InputError("--decimate: expected a count of 1 or more");
    }
    if (options.realtimeFactor && !(std::isfinite(*options.realtimeFactor) && *options.realtimeFactor > 0.0)) {
        throw InputError("--realtime: expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
    }
    if (endsWith(options.output, ".mat") && !matOutputAvailable()) {
        throw InputError("-o " + options.output + ": MAT output needs the native build with libmatio");
    }
    if (!options.plot.empty() && !endsWith(options.plot, ".svg") && !endsWith(options.plot, ".png")) {
        throw InputError("--plot " + options.plot + ": the plot file must end in .svg or .png");
    }
    for (const std::string& set : options.sets) {
        std::size_t equals = set.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw InputError("--set " + set + ": expected NAME=SPEC, e.g. --set Gain=2");
        }
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"-o", &options.output}, {"--plot", &options.plot}, {"--summary", &options.summary}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = i + 1; j < 3; ++j) {
            const std::string& a = *files[i].second;
            if (!a.empty() && a != "-" && a == *files[j].second) {
                throw InputError(std::string(files[i].first) + " and " + files[j].first + " name the same file " + a);
            }
        }
    }
}

const PortRow* findPort(const LibraryDescription& library, const std::string& name)
{
    for (const PortRow* port : library.allPorts()) {
        if (port->name == name) {
            return port;
        }
    }
    return nullptr;
}

// Checks that `name` is an input port; returns its index in library.inputs.
std::size_t inputIndex(const LibraryDescription& library, const std::string& name, const std::string& where)
{
    for (std::size_t i = 0; i < library.inputs.size(); ++i) {
        if (library.inputs[i].name == name) {
            return i;
        }
    }
    if (const PortRow* port = findPort(library, name)) {
        throw InputError(where + ": \"" + name + "\" is an " + groupName(port->group) +
                         ", not an input port; input ports: " + inputNames(library));
    }
    throw InputError(where + ": no input port \"" + name + "\"; input ports: " + inputNames(library));
}

// Stimuli from --set and --input, all parsed and checked here, before any tick.
std::vector<InputDrive> bindInputs(const RunOptions& options, const LibraryDescription& library, double basePeriod)
{
    std::vector<InputDrive> drives(library.inputs.size());
    std::vector<std::string> givenBy(library.inputs.size());
    for (std::size_t i = 0; i < drives.size(); ++i) {
        drives[i].address = library.inputs[i].address;
    }
    auto claim = [&](std::size_t index, const std::string& by) {
        if (!givenBy[index].empty()) {
            throw InputError(by + ": input \"" + library.inputs[index].name + "\" is already given by " + givenBy[index]);
        }
        givenBy[index] = by;
    };
    for (const std::string& set : options.sets) {
        std::size_t equals = set.find('=');
        std::string name = set.substr(0, equals);
        std::string argument = "--set " + set;
        std::size_t index = inputIndex(library, name, argument);
        claim(index, argument);
        drives[index].stimulus = parseStimulusSpec(std::string_view(set).substr(equals + 1), argument, basePeriod);
    }
    for (const std::string& file : options.inputFiles) {
        std::vector<NamedStimulus> columns = readStimulusCsv(file, basePeriod);
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // Column 1 is the time; the header is line 1.
            std::string where = file + ":1:" + std::to_string(column + 2) + ": column \"" + columns[column].name + "\"";
            std::size_t index = inputIndex(library, columns[column].name, where);
            claim(index, "--input " + file);
            drives[index].stimulus = std::move(columns[column].stimulus);
        }
    }
    return drives;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// Writes the progress bar on standard error once a run has taken a second.
class TerminalProgress final : public ProgressSink {
public:
    TerminalProgress() : started_(monotonicNanoseconds()) {}

    void update(std::int64_t done, std::int64_t total) override
    {
        std::int64_t now = monotonicNanoseconds();
        if (now - started_ < 1000000000 || now - lastDrawn_ < 100000000 || total <= 0) {
            return;
        }
        lastDrawn_ = now;
        shown_ = true;
        constexpr int kWidth = 30;
        double fraction = static_cast<double>(done) / static_cast<double>(total);
        int filled = static_cast<int>(fraction * kWidth);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) {
            bar[i] = i < filled ? '#' : '.';
        }
        bar[kWidth] = '\0';
        std::fprintf(stderr, "\rmodelhost: [%s] %3d%%  %lld / %lld ticks", bar, static_cast<int>(fraction * 100),
                     static_cast<long long>(done), static_cast<long long>(total));
        std::fflush(stderr);
    }

    void done() override
    {
        if (shown_) {
            std::fprintf(stderr, "\r%-78s\r", "");
            std::fflush(stderr);
        }
    }

private:
    std::int64_t started_;
    std::int64_t lastDrawn_ = 0;
    bool shown_ = false;
};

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

nlohmann::ordered_json summaryJson(const RunOptions& options, const LibraryDescription& library, const Schedule& schedule,
                           std::int64_t ticksRequested, const RunReport& report)
{
    char period[kNumberTextCapacity + 1] = {};
    formatShortest(schedule.basePeriod, period);
    const RunCounts& counts = report.counts;
    nlohmann::ordered_json steps = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < library.models.size(); ++i) {
        steps[library.models[i].name] = counts.stepsPerRow[i];
    }
    nlohmann::ordered_json summary = {
        {"library", options.library},
        {"basePeriod", period},
        {"ticksRequested", ticksRequested},
        {"ticks", counts.ticksRun},
        {"rowsWritten", report.rowsWritten},
        {"output", options.output},
        {"stepsPerModel", steps},
        {"reinits", counts.reinits},
        {"interrupted", counts.interrupted},
        {"wallSeconds", counts.wallSeconds},
        {"ticksPerSecond", counts.wallSeconds > 0 ? static_cast<double>(counts.ticksRun) / counts.wallSeconds : 0.0},
        {"realtime", nullptr},
    };
    if (counts.realtime) {
        const RealtimeReport& rt = *counts.realtime;
        summary["realtime"] = {
            {"factor", rt.factor},
            {"achievedFactor", rt.achievedFactor},
            {"ticks", rt.ticks},
            {"overruns", rt.overruns},
            {"overrunThresholdNs", rt.overrunThresholdNs},
            {"latenessNs", {{"min", rt.latenessMinNs}, {"median", rt.latenessMedianNs}, {"p99", rt.latenessP99Ns},
                            {"max", rt.latenessMaxNs}}},
        };
    }
    return summary;
}

} // namespace

bool globMatch(std::string_view pattern, std::string_view text)
{
    // Iterative matcher with one backtrack point: the last '*' seen.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            starText = t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<const PortRow*> selectColumns(const std::vector<std::string>& patterns, const LibraryDescription& library)
{
    std::vector<const PortRow*> all = library.allPorts();
    std::vector<const PortRow*> chosen;
    if (patterns.empty()) {
        for (const PortRow* port : all) {
            if (port->group != PortGroup::Input) {
                chosen.push_back(port);
            }
        }
        return chosen;
    }
    std::set<const PortRow*> taken;
    for (const std::string& argument : patterns) {
        for (const std::string& pattern : splitList(argument)) {
            if (pattern.empty()) {
                throw InputError("--record " + argument + ": empty name in the list");
            }
            bool isGlob = pattern.find_first_of("*?") != std::string::npos;
            bool matched = false;
            for (const PortRow* port : all) {
                if (isGlob ? globMatch(pattern, port->name) : pattern == port->name) {
                    matched = true;
                    if (taken.insert(port).second) {
                        chosen.push_back(port);
                    }
                }
            }
            if (!matched) {
                throw InputError("--record " + pattern + ": " +
                                 (isGlob ? "matches no input, output or signal" : "no input, output or signal of that name") +
                                 "; known names: " + knownNames(all));
            }
        }
    }
    return chosen;
}

RunReport executeRun(const RunOptions& options)
{
    checkOptions(options);

    LoadedLibrary loaded = LoadedLibrary::open(options.library);
    const TopTable* top = loaded.callInit();
    LibraryDescription library = readTables(top);
    Schedule schedule = makeSchedule(library.models);
    const double basePeriod = schedule.basePeriod;

    const std::int64_t ticks = options.ticks ? *options.ticks : ticksBefore(*options.stopTime, schedule);

    std::vector<std::int64_t> reinitTicks;
    for (double seconds : options.reinitAt) {
        std::int64_t tick = tickAtOrAfter(seconds, schedule, "--reinit-at");
        if (tick >= ticks) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", seconds);
            throw InputError(std::string("--reinit-at ") + text + ": the run has ended by then (it runs " +
                             std::to_string(ticks) + " ticks)");
        }
        reinitTicks.push_back(tick);
    }
    std::sort(reinitTicks.begin(), reinitTicks.end());
    reinitTicks.erase(std::unique(reinitTicks.begin(), reinitTicks.end()), reinitTicks.end());

    std::vector<InputDrive> inputs = bindInputs(options, library, basePeriod);
    std::vector<RecordedColumn> columns;
    for (const PortRow* port : selectColumns(options.records, library)) {
        if (port->name == "time") {
            throw InputError("--record: the port named \"time\" would clash with the time column");
        }
        columns.push_back({port->name, port->address});
    }

    // Outputs: opened last, so that nothing is created when an option or stimulus is wrong.
    const bool mat = endsWith(options.output, ".mat");
    OutputFile output(options.output, !mat);
    std::unique_ptr<Recorder> recorder =
        mat ? makeMatRecorder(output.writingPath(), columns, schedule.basePeriod)
            : makeCsvRecorder(output.stream(), output.isStandardOutput() ? "standard output" : options.output, columns,
                              schedule.basePeriod, options.hex);

    RunLoopConfig config;
    config.init = loaded.initFunction();
    config.top = top;
    for (const ModelRow& model : library.models) {
        config.steps.push_back(model.step);
    }
    config.stepEvery = schedule.stepEvery;
    config.clock = &schedule.clock;
    config.ticks = ticks;
    config.inputs = std::move(inputs);
    config.reinitTicks = reinitTicks;
    config.recorders.push_back({recorder.get(), options.decimate});
    config.realtimeFactor = options.realtimeFactor;
    config.tickNanoseconds = schedule.clock.decimalPeriod() * 1e9;

    // The plot records every port, decimated to at most kMaxPlotPoints rows.
    std::unique_ptr<OutputFile> plotData;
    std::unique_ptr<Recorder> plotRecorder;
    std::vector<PlotSeries> plotSeries;
    if (!options.plot.empty()) {
        std::string folder = temporaryFolder();
        char last = folder.empty() ? '/' : folder.back();
        std::string dataPath = folder + (last == '/' || last == '\\' ? "" : "/") + "modelhost-plot-" +
                               std::to_string(processId()) + ".csv";
        plotData = std::make_unique<OutputFile>(dataPath);
        std::vector<RecordedColumn> all;
        for (const PortRow* port : library.allPorts()) {
            all.push_back({port->name, port->address});
            plotSeries.push_back({port->name, plotGroup(port->group)});
        }
        plotRecorder = makeCsvRecorder(plotData->stream(), dataPath, all, schedule.basePeriod, false);
        std::int64_t decimate = std::max<std::int64_t>(1, (ticks + kMaxPlotPoints - 1) / kMaxPlotPoints);
        config.recorders.push_back({plotRecorder.get(), decimate});
    }

    std::unique_ptr<TerminalProgress> progress;
    if (!options.quiet && isTerminal(stderr)) {
        progress = std::make_unique<TerminalProgress>();
        config.progress = progress.get();
    }

    installInterruptHandler();
    RunReport report;
    report.counts = runTicks(config);
    for (const ModelRow& model : library.models) {
        report.modelNames.push_back(model.name);
    }

    // Every file is complete under its temporary name before any is renamed into place, so
    // a failure (a plot that cannot be drawn, a full disk) leaves all targets untouched.
    recorder->finish();
    report.rowsWritten = recorder->rowsWritten();

    std::unique_ptr<OutputFile> plotFile;
    if (plotRecorder) {
        plotRecorder->finish();
        plotData->commit();
        struct RemoveData {
            std::string path;
            ~RemoveData() { removeFileQuietly(path); }
        } removeData{plotData->target()};
        plotFile = std::make_unique<OutputFile>(options.plot, false);
        renderPlot(PlotRequest{plotData->target(), plotSeries, plotFile->writingPath()});
    }

    std::vector<std::string> written;
    if (!output.isStandardOutput()) {
        written.push_back(options.output);
    }
    if (plotFile) {
        written.push_back(options.plot);
    }
    std::unique_ptr<OutputFile> summaryFile;
    if (!options.summary.empty()) {
        written.push_back(options.summary);
        summaryFile = std::make_unique<OutputFile>(options.summary);
        std::string text = summaryJson(options, library, schedule, ticks, report).dump(2) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), summaryFile->stream()) != text.size()) {
            throw RunError(options.summary + ": cannot write");
        }
    }

    output.commit();
    if (plotFile) {
        plotFile->commit();
    }
    if (summaryFile) {
        summaryFile->commit();
    }
    report.filesWritten = written;
    return report;
}

} // namespace modelhost
