#include "Run.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Recorders.h"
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

bool endsWith(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

void checkRequest(const RunRequest& request)
{
    if (request.ticks.has_value() == request.stopTime.has_value()) {
        throw InputError(request.ticks ? "give either --ticks or --stop-time, not both"
                                       : "give the run's length: --ticks N or --stop-time SECONDS");
    }
    if (request.ticks && *request.ticks < 0) {
        throw InputError("--ticks: expected a count of 0 or more");
    }
    if (request.decimate < 1) {
        throw InputError("--decimate: expected a count of 1 or more");
    }
    if (request.realtimeFactor && !(std::isfinite(*request.realtimeFactor) && *request.realtimeFactor > 0.0)) {
        throw InputError("--realtime: expected a factor greater than 0 (2 runs twice as fast as the wall clock)");
    }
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

nlohmann::ordered_json summaryJson(const RunRequest& request, const LibraryDescription& library, const Schedule& schedule,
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
        {"library", request.library},
        {"basePeriod", period},
        {"ticksRequested", ticksRequested},
        {"ticks", counts.ticksRun},
        {"rowsWritten", report.rowsWritten},
        {"output", request.output},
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
                                 "; known names: " + listOfNames(all));
            }
        }
    }
    return chosen;
}

void bindInputs(Session& session, const std::vector<InputSetting>& sets, const std::vector<std::string>& inputFiles)
{
    const std::size_t inputCount = session.description().inputs.size();
    const double basePeriod = session.schedule().basePeriod;
    std::vector<std::unique_ptr<Stimulus>> stimuli(inputCount);
    std::vector<std::string> givenBy(inputCount);
    // The input `name`, checked and claimed for `by` before its stimulus is read.
    auto claim = [&](const std::string& name, const std::string& where, const std::string& by) {
        std::size_t index = 0;
        try {
            index = session.inputIndex(name);
        } catch (const InputError& error) {
            throw InputError(where + ": " + error.what());
        }
        if (!givenBy[index].empty()) {
            throw InputError(by + ": input \"" + name + "\" is already given by " + givenBy[index]);
        }
        givenBy[index] = by;
        return index;
    };
    for (const InputSetting& set : sets) {
        if (set.name.empty()) {
            throw InputError(set.argument + ": expected NAME=SPEC, e.g. --set Gain=2");
        }
        std::size_t index = claim(set.name, set.argument, set.argument);
        stimuli[index] = parseStimulusSpec(set.spec, set.argument, basePeriod);
    }
    for (const std::string& file : inputFiles) {
        std::vector<NamedStimulus> columns = readStimulusCsv(file, basePeriod);
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // Column 1 is the time; the header is line 1.
            std::string where = file + ":1:" + std::to_string(column + 2) + ": column \"" + columns[column].name + "\"";
            std::size_t index = claim(columns[column].name, where, "--input " + file);
            stimuli[index] = std::move(columns[column].stimulus);
        }
    }
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (stimuli[i]) {
            session.drive(i, std::move(stimuli[i]));
        }
    }
}

std::int64_t runLength(const RunRequest& request, const Schedule& schedule)
{
    return request.ticks ? *request.ticks : ticksBefore(*request.stopTime, schedule);
}

RunReport executeRun(const RunRequest& request, const RunHooks& hooks)
{
    checkRequest(request);

    Session session(Instance::open(request.library));
    const LibraryDescription& library = session.description();
    const Schedule& schedule = session.schedule();
    const std::int64_t ticks = runLength(request, schedule);

    std::vector<std::int64_t> reinitTicks;
    for (double seconds : request.reinitAt) {
        std::int64_t tick = tickAtOrAfter(seconds, schedule, "--reinit-at");
        if (tick >= ticks) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", seconds);
            throw InputError(std::string("--reinit-at ") + text + ": the run has ended by then (it runs " +
                             std::to_string(ticks) + " ticks)");
        }
        reinitTicks.push_back(tick);
    }
    session.scheduleReinits(reinitTicks);

    bindInputs(session, request.sets, request.inputFiles);
    std::vector<RecordedColumn> columns;
    for (const PortRow* port : selectColumns(request.records, library)) {
        if (port->name == "time") {
            throw InputError("--record: the port named \"time\" would clash with the time column");
        }
        columns.push_back({port->name, port->address});
    }

    // Outputs: opened last, so that nothing is created when an option or stimulus is wrong.
    const bool mat = endsWith(request.output, ".mat");
    OutputFile output(request.output, !mat);
    std::unique_ptr<Recorder> recorder =
        mat ? makeMatRecorder(output.writingPath(), columns, schedule.basePeriod)
            : makeCsvRecorder(output.stream(), output.isStandardOutput() ? "standard output" : request.output, columns,
                              schedule.basePeriod, request.hex);
    session.addObserver(*recorder, request.decimate);

    // The plot shows every port, decimated to at most kMaxPlotPoints rows.
    std::unique_ptr<MemoryRecorder> plotData;
    if (!request.plot.empty()) {
        std::vector<RecordedColumn> all;
        for (const PortRow* port : library.allPorts()) {
            all.push_back({port->name, port->address});
        }
        plotData = std::make_unique<MemoryRecorder>(all, schedule.basePeriod);
        session.addObserver(*plotData, std::max<std::int64_t>(1, (ticks + kMaxPlotPoints - 1) / kMaxPlotPoints));
    }

    std::optional<RealtimePacer> pacer;
    if (request.realtimeFactor) {
        pacer.emplace(schedule.clock.decimalPeriod() * 1e9, *request.realtimeFactor);
        session.setPacer(&*pacer);
    }

    RunReport report;
    RunCounts& counts = report.counts;
    {
        struct AfterLastTick {
            const RunHooks& hooks;
            Session& session;
            ~AfterLastTick()
            {
                if (hooks.afterLastTick) {
                    hooks.afterLastTick(session);
                }
            }
        } afterLastTick{hooks, session};
        if (hooks.beforeFirstTick) {
            hooks.beforeFirstTick(session, ticks);
        }
        const std::int64_t started = monotonicNanoseconds();
        AdvanceResult advanced = session.advance(ticks);
        counts.wallSeconds = static_cast<double>(monotonicNanoseconds() - started) * 1e-9;
        counts.interrupted = advanced.stopped;
    }
    counts.ticksRun = session.tick();
    counts.reinits = session.reinitCount();
    for (std::size_t i = 0; i < library.models.size(); ++i) {
        counts.stepsPerRow.push_back(session.stepsOf(i));
        report.modelNames.push_back(library.models[i].name);
    }
    if (pacer) {
        counts.realtime = pacer->report();
    }

    // Every file is complete under its temporary name before any is renamed into place, so
    // a failure (a plot that cannot be drawn, a full disk) leaves all targets untouched.
    recorder->finish();
    report.rowsWritten = recorder->rowsWritten();

    std::unique_ptr<OutputFile> plotFile;
    if (plotData) {
        PlotData data;
        data.time = plotData->time().data();
        data.rows = plotData->time().size();
        for (std::size_t i = 0; i < plotData->columns().size(); ++i) {
            const PortRow* port = library.allPorts()[i];
            data.series.push_back(
                {port->name, plotGroup(port->group), plotData->values(i).data(), plotData->hasFiniteValue(i)});
        }
        plotFile = std::make_unique<OutputFile>(request.plot, false);
        renderPlot(data, plotFile->writingPath());
    }

    std::vector<std::string> written;
    if (!output.isStandardOutput()) {
        written.push_back(request.output);
    }
    if (plotFile) {
        written.push_back(request.plot);
    }
    std::unique_ptr<OutputFile> summaryFile;
    if (!request.summary.empty()) {
        written.push_back(request.summary);
        summaryFile = std::make_unique<OutputFile>(request.summary);
        std::string text = summaryJson(request, library, schedule, ticks, report).dump(2) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), summaryFile->stream()) != text.size()) {
            throw RunError(request.summary + ": cannot write");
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
