#include "Run.h"

#include "Errors.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "Recorders.h"
#include "RunParts.h"
#include "Plot.h"
#include "Schedule.h"
#include "Snapshot.h"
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

std::vector<std::string> splitList(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::size_t first = start;
        std::size_t last = comma;
        while (first < last && isBlank(text[first])) {
            ++first;
        }
        while (last > first && isBlank(text[last - 1])) {
            --last;
        }
        items.emplace_back(text.substr(first, last - first));
        if (comma == text.size()) {
            return items;
        }
        start = comma + 1;
    }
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
                throw InputError("--record " + detail::quoted(argument) + ": empty name in the list");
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
                throw InputError("--record " + detail::visibleName(pattern) + ": " +
                                 (isGlob ? "matches no input, output or signal" : "no input, output or signal of that name") +
                                 "; known names: " + listOfNames(all));
            }
        }
    }
    return chosen;
}

void bindInputs(Session& session, const std::vector<InputSetting>& sets, const std::vector<std::string>& inputFiles,
                std::string_view standardInput, std::vector<std::string>* notes)
{
    const std::size_t inputCount = session.description().inputs.size();
    const double basePeriod = session.schedule().basePeriod;
    std::vector<std::unique_ptr<Stimulus>> stimuli(inputCount);
    std::vector<std::string> givenBy(inputCount);
    // The input `name`, checked and claimed for `by` before its stimulus is read.
    auto claim = [&](const std::string& name, const std::string& where, const std::string& by, const std::string& hint) {
        std::size_t index = 0;
        try {
            index = session.inputIndex(name);
        } catch (const InputError& error) {
            throw InputError(where + ": " + error.what() + hint);
        }
        if (!givenBy[index].empty()) {
            throw InputError(by + ": input " + detail::visibleName(name) + " is already given by " + givenBy[index]);
        }
        givenBy[index] = by;
        return index;
    };
    for (const InputSetting& set : sets) {
        if (set.name.empty()) {
            throw InputError(set.argument + ": expected NAME=SPEC, e.g. --set Gain=2");
        }
        std::size_t index = claim(set.name, set.argument, set.argument, "");
        stimuli[index] = parseStimulusSpec(set.spec, set.argument, basePeriod);
    }
    const LibraryDescription& library = session.description();
    auto portNamed = [&](const std::vector<PortRow>& ports, const std::string& name) {
        return std::any_of(ports.begin(), ports.end(), [&](const PortRow& port) { return port.name == name; });
    };
    for (const std::string& file : inputFiles) {
        // A recorded trace drives the inputs among its columns; a MAT file's are variable names.
        const bool mat = file != "-" && isMatFile(file);
        std::vector<NamedStimulus> columns;
        try {
            columns = file == "-" ? readStimulusCsvText(standardInput, "standard input", basePeriod)
                      : mat       ? readStimulusTrace(file, basePeriod)
                                  : readStimulusCsv(file, basePeriod);
        } catch (const std::bad_alloc&) {
            // What was read is freed again by now: there is memory for the message.
            throw InputError("--input " + file + ": " + (file == "-" ? "standard input" : "the file") +
                             " needs more memory than this process may use (a line or a table too large)");
        }
        std::vector<std::string> driven, leftOut, overridden;
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // Column 1 is the time; the header is line 1.
            std::string name = columns[column].name;
            if (mat) {
                for (const PortRow* port : library.allPorts()) {
                    if (matVariableNames({port->name})[0] == name) {
                        name = port->name;
                        break;
                    }
                }
            }
            if (!portNamed(library.inputs, name) && (portNamed(library.outputs, name) || portNamed(library.signals, name))) {
                leftOut.push_back(name);
                continue;
            }
            std::string where = mat ? file + ": variable " + detail::visibleName(columns[column].name)
                                    : file + ":1:" + std::to_string(column + 2) + ": column " + detail::visibleName(name);
            if (portNamed(library.inputs, name)) {
                const std::size_t index = session.inputIndex(name);
                if (givenBy[index].rfind("--set ", 0) == 0) {
                    overridden.push_back(detail::visibleName(name) + " (" + givenBy[index] + ")");
                    continue;
                }
            }
            std::size_t index = claim(name, where, "--input " + file, detail::separatorHint(name));
            stimuli[index] = std::move(columns[column].stimulus);
            driven.push_back(detail::visibleName(name));
        }
        const auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) {
                text += (text.empty() ? "" : ", ") + name;
            }
            return text;
        };
        if (driven.empty() && overridden.empty()) {
            std::vector<const PortRow*> inputPorts;
            for (const PortRow& port : library.inputs) {
                inputPorts.push_back(&port);
            }
            throw InputError("--input " + file + ": none of its columns is an input of the library (they are outputs " +
                             "or signals); the inputs: " + listOfNames(inputPorts));
        }
        if (notes != nullptr && !leftOut.empty()) {
            std::vector<std::string> shown;
            for (const std::string& name : leftOut) {
                shown.push_back(detail::visibleName(name));
            }
            notes->push_back("--input " + file + ": drives " + (driven.empty() ? std::string("no input") : list(driven)) +
                             "; left out " + list(shown) + ": outputs and signals, not inputs");
        }
        if (notes != nullptr && !overridden.empty()) {
            notes->push_back("--input " + file + ": --set overrides its column " + list(overridden));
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
    if (request.saveStateAt && request.saveState.empty()) {
        throw InputError("--save-state-at needs --save-state FILE: where to write the state");
    }
    if (!request.saveState.empty()) {
        targets.push_back({"--save-state", &request.saveState});
    }
    if (!request.startState.empty()) {
        checkInputFile("--start-state ", request.startState);
    }
    for (const Target& target : targets) {
        if (!request.startState.empty()) {
            checkNotAnInput(target.option, *target.path, "the --start-state file", request.startState);
        }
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

RunSetup prepareSession(Session& session, const RunRequest& request)
{
    const LibraryDescription& library = session.description();
    const Schedule& schedule = session.schedule();
    RunSetup setup;
    setup.basePeriod = schedule.basePeriod;
    if (!request.startStateBytes.empty()) {
        // First, so that the run's own inputs and re-inits apply from the restored tick on.
        session.restore(Snapshot::fromBytes(request.startStateBytes, "--start-state " + request.startState));
    }
    setup.firstTick = session.tick();
    // --ticks counts from the first tick, --stop-time is a time of the whole run.
    std::int64_t end = runLength(request, schedule);
    auto secondsText = [](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", seconds);
        return std::string(text);
    };
    if (request.stopTime) {
        if (end < setup.firstTick) {
            char at[TickTimeFormatter::kCapacity];
            *TickTimeFormatter(schedule.basePeriod).format(setup.firstTick, at) = '\0';
            throw InputError("--stop-time " + secondsText(*request.stopTime) + ": the state of --start-state " +
                             request.startState + " is at " + at + " s already");
        }
    } else {
        end += setup.firstTick;
    }
    setup.ticks = end - setup.firstTick;
    setup.saveState = !request.saveState.empty();
    if (request.saveStateAt) {
        const std::int64_t tick = tickAtOrAfter(*request.saveStateAt, schedule, "--save-state-at");
        if (tick > end || tick < setup.firstTick) {
            throw InputError("--save-state-at " + secondsText(*request.saveStateAt) + ": " +
                             (tick > end ? "the run has ended by then (it runs " + std::to_string(setup.ticks) + " ticks)"
                                         : std::string("the run starts later, at the state of --start-state")));
        }
        setup.saveTick = tick;
    }
    setup.version = library.version;
    for (const ModelRow& model : library.models) {
        setup.modelNames.push_back(model.name);
    }
    setup.stepEvery = schedule.stepEvery;
    std::vector<const PortRow*> ports = library.allPorts();
    for (const PortRow* port : ports) {
        setup.ports.push_back({port->name, port->group});
    }

    std::vector<std::int64_t> later;
    for (double seconds : request.reinitAt) {
        std::int64_t tick = tickAtOrAfter(seconds, schedule, "--reinit-at");
        if (tick < setup.firstTick) {
            // The same options as the run that saved the state: its re-inits are done.
            setup.notes.push_back("--reinit-at " + secondsText(seconds) + ": before the state of --start-state, left out");
            continue;
        }
        if (tick >= end && setup.saveState && !setup.saveTick) {
            later.push_back(tick); // after the saved state: carried in it, for the run that starts from it
            continue;
        }
        if (tick >= end) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", seconds);
            throw InputError(std::string("--reinit-at ") + text + ": the run has ended by then (it runs " +
                             std::to_string(setup.ticks) + " ticks)");
        }
        setup.reinitTicks.push_back(tick);
    }
    // With those still to come in a started state, and those after the end for the saved one.
    for (std::int64_t tick : session.pendingReinits()) {
        (tick < end ? setup.reinitTicks : later).push_back(tick);
    }
    std::sort(setup.reinitTicks.begin(), setup.reinitTicks.end());
    setup.reinitTicks.erase(std::unique(setup.reinitTicks.begin(), setup.reinitTicks.end()), setup.reinitTicks.end());
    std::vector<std::int64_t> scheduled = setup.reinitTicks;
    scheduled.insert(scheduled.end(), later.begin(), later.end());
    session.scheduleReinits(scheduled);

    bindInputs(session, request.sets, request.inputFiles, request.standardInput, &setup.notes);
    if (!request.noRecord) {
        for (const PortRow* port : selectColumns(request.records, library)) {
            if (port->name == "time") {
                throw InputError("--record: the port named \"time\" would clash with the time column");
            }
            setup.recorded.push_back(static_cast<std::size_t>(std::find(ports.begin(), ports.end(), port) - ports.begin()));
        }
    }
    return setup;
}

std::int64_t plotEvery(const RunSetup& setup)
{
    return std::max<std::int64_t>(1, (setup.ticks + kMaxPlotPoints - 1) / kMaxPlotPoints);
}

RunOutputs::RunOutputs(const RunRequest& request, const RunSetup& setup, const std::vector<const float*>& values)
    : decimate_(request.decimate)
{
    // Every target is created (under its temporary name) before the first tick.
    if (!request.noRecord) {
        std::vector<RecordedColumn> columns;
        for (std::size_t index : setup.recorded) {
            columns.push_back({setup.ports[index].name, values[index]});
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
            all.push_back({setup.ports[i].name, values[i]});
        }
        plotData_ = std::make_unique<MemoryRecorder>(all, setup.basePeriod);
        plotEvery_ = plotEvery(setup);
        plotFile_ = std::make_unique<OutputFile>(request.plot, false, request.sync);
    }
    if (!request.summary.empty()) {
        summaryFile_ = std::make_unique<OutputFile>(request.summary, true, request.sync);
    }
    if (!request.saveState.empty()) {
        stateFile_ = std::make_unique<OutputFile>(request.saveState, true, request.sync);
    }
}

RunOutputs::~RunOutputs() = default;

std::vector<RunOutputs::Slot> RunOutputs::observers() const
{
    std::vector<Slot> slots;
    if (recorder_) {
        slots.push_back({recorder_.get(), decimate_});
    }
    if (plotData_) {
        slots.push_back({plotData_.get(), plotEvery_});
    }
    return slots;
}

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
    const bool stateTaken = stateFile_ && !report.state.empty();
    if (stateTaken) {
        written.push_back(request.saveState);
        if (std::fwrite(report.state.data(), 1, report.state.size(), stateFile_->stream()) != report.state.size()) {
            throw RunError(request.saveState + ": cannot write");
        }
    } else if (stateFile_) {
        report.notes.push_back("--save-state " + request.saveState + ": not written: the run ended before the state was taken");
    }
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
    report.filesWritten = written;
    return report;
}

void runTicks(Session& session, const RunSetup& setup, PacedRun& paced, RunReport& report)
{
    RunCounts& counts = report.counts;
    paced.start();
    const std::int64_t started = monotonicNanoseconds();
    try {
        // --save-state-at: the ticks before it, the snapshot, then the rest.
        const std::int64_t first = setup.saveTick ? *setup.saveTick - setup.firstTick : setup.ticks;
        AdvanceResult advanced = session.advance(first);
        if (!advanced.stopped && setup.saveState) {
            report.state = session.snapshot().bytes();
        }
        if (!advanced.stopped && first < setup.ticks) {
            advanced = session.advance(setup.ticks - first);
        }
        counts.interrupted = advanced.stopped && !paced.stoppedForOverrun();
    } catch (const LibraryError& error) {
        // The ticks before it are complete: they are kept.
        report.failure = error.what();
        report.state.clear();
    }
    counts.wallSeconds = static_cast<double>(monotonicNanoseconds() - started) * 1e-9;
    counts.ticksRun = session.tick() - setup.firstTick;
    counts.reinits = session.reinitCount();
    for (std::size_t i = 0; i < setup.modelNames.size(); ++i) {
        counts.stepsPerRow.push_back(session.stepsOf(i));
    }
    counts.realtime = paced.finish(session);
}

namespace {

// The front end's view of a session running in this process.
class SessionControl final : public RunControl {
public:
    explicit SessionControl(Session& session) : session_(session) {}
    void requestStop() override { session_.requestStop(); }
    void watchProgress(TickObserver& progress, std::int64_t every) override { session_.addObserver(progress, every); }
    void unwatchProgress(TickObserver& progress) override { session_.removeObserver(progress); }

private:
    Session& session_;
};

RunReport executeRunInProcess(const RunRequest& request, const RunHooks& hooks)
{
    Session session(Instance::open(request.library));
    RunSetup setup = prepareSession(session, request);
    std::vector<const float*> values;
    for (std::size_t i = 0; i < session.portCount(); ++i) {
        values.push_back(session.port(i).address);
    }
    RunOutputs outputs(request, setup, values);
    for (const RunOutputs::Slot& slot : outputs.observers()) {
        session.addObserver(*slot.observer, slot.every);
    }

    PacedRun paced(request, session);

    RunReport report;
    report.notes = setup.notes;
    SessionControl control(session);
    {
        FrontEndAround frontEnd(hooks, control, setup.ticks);
        runTicks(session, setup, paced, report);
    }
    report.modelNames = setup.modelNames;
    return outputs.finish(request, setup, std::move(report));
}

} // namespace

RunReport executeRun(const RunRequest& request, const RunHooks& hooks)
{
    checkRequest(request);
    if (!request.startState.empty() && request.startStateBytes.empty()) {
        // Checked whole here (magic, length, checksum); it is restored where the library runs.
        RunRequest started = request;
        started.startStateBytes = Snapshot::readFile(request.startState).bytes();
        return executeRun(started, hooks);
    }
    return request.inProcess ? executeRunInProcess(request, hooks) : executeRunInWorker(request, hooks);
}

// ---- the worker's channel ------------------------------------------------------------------

namespace {

// A figure that JSON carried as null (not finite) comes back as NaN.
double number(const nlohmann::json& json)
{
    return json.is_null() ? std::numeric_limits<double>::quiet_NaN() : json.get<double>();
}

// The whole report, to carry it from the worker (the summary's own form leaves parts out).
nlohmann::json realtimeToJson(const RealtimeReport& report)
{
    nlohmann::json steps = nlohmann::json::array();
    for (const StepTimeStats& step : report.stepTimes) {
        steps.push_back({{"model", step.model}, {"steps", step.steps}, {"minNs", step.minNs},
                         {"medianNs", step.medianNs}, {"p99Ns", step.p99Ns}, {"maxNs", step.maxNs}});
    }
    auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    return {
        {"factor", report.factor},
        {"achievedFactor", optional(report.achievedFactor)},
        {"ticks", report.ticks},
        {"overruns", report.overruns},
        {"overrunThresholdNs", report.overrunThresholdNs},
        {"onOverrun", static_cast<int>(report.onOverrun)},
        {"skippedDeadlines", report.skippedDeadlines},
        {"stoppedAtTick", optional(report.stoppedAtTick)},
        {"stoppedLatenessNs", report.stoppedLatenessNs},
        {"latenessMinNs", report.latenessMinNs},
        {"latenessMedianNs", report.latenessMedianNs},
        {"latenessP99Ns", report.latenessP99Ns},
        {"latenessMaxNs", report.latenessMaxNs},
        {"wakeMarginNs", report.wakeMarginNs},
        {"priority", optional(report.priority)},
        {"cpus", report.cpus},
        {"memory", report.memory},
        {"stepTimes", steps},
    };
}

RealtimeReport realtimeFromJson(const nlohmann::json& json)
{
    RealtimeReport report;
    report.factor = number(json.at("factor"));
    if (!json.at("achievedFactor").is_null()) {
        report.achievedFactor = number(json.at("achievedFactor"));
    }
    report.ticks = json.at("ticks").get<std::int64_t>();
    report.overruns = json.at("overruns").get<std::int64_t>();
    report.overrunThresholdNs = number(json.at("overrunThresholdNs"));
    report.onOverrun = static_cast<OverrunPolicy>(json.at("onOverrun").get<int>());
    report.skippedDeadlines = json.at("skippedDeadlines").get<std::int64_t>();
    if (!json.at("stoppedAtTick").is_null()) {
        report.stoppedAtTick = json.at("stoppedAtTick").get<std::int64_t>();
    }
    report.stoppedLatenessNs = number(json.at("stoppedLatenessNs"));
    report.latenessMinNs = number(json.at("latenessMinNs"));
    report.latenessMedianNs = number(json.at("latenessMedianNs"));
    report.latenessP99Ns = number(json.at("latenessP99Ns"));
    report.latenessMaxNs = number(json.at("latenessMaxNs"));
    report.wakeMarginNs = number(json.at("wakeMarginNs"));
    if (!json.at("priority").is_null()) {
        report.priority = json.at("priority").get<int>();
    }
    report.cpus = json.at("cpus").get<std::string>();
    report.memory = json.at("memory").get<std::string>();
    for (const nlohmann::json& step : json.at("stepTimes")) {
        report.stepTimes.push_back({step.at("model").get<std::string>(), step.at("steps").get<std::int64_t>(),
                                    number(step.at("minNs")), number(step.at("medianNs")),
                                    number(step.at("p99Ns")), number(step.at("maxNs"))});
    }
    return report;
}

} // namespace

namespace {

// Doubles cross as their bits: JSON has no infinity or NaN, and a time must arrive exactly.
nlohmann::json bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double fromBits(const nlohmann::json& json)
{
    const auto bits = json.get<std::uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

nlohmann::json requestToJson(const RunRequest& request)
{
    nlohmann::json reinitAt = nlohmann::json::array();
    for (double seconds : request.reinitAt) {
        reinitAt.push_back(bitsOf(seconds));
    }
    nlohmann::json sets = nlohmann::json::array();
    for (const InputSetting& set : request.sets) {
        sets.push_back({{"name", set.name}, {"spec", set.spec}, {"argument", set.argument}});
    }
    nlohmann::json json = {
        {"library", request.library},
        {"ticks", request.ticks ? nlohmann::json(*request.ticks) : nlohmann::json(nullptr)},
        {"stopTime", request.stopTime ? bitsOf(*request.stopTime) : nlohmann::json(nullptr)},
        {"sets", sets},
        {"inputFiles", request.inputFiles},
        {"reinitAt", reinitAt},
        {"records", request.records},
        {"decimate", request.decimate},
        {"output", request.output},
        {"hex", request.hex},
        {"plot", request.plot},
        {"realtimeFactor", request.realtimeFactor ? bitsOf(*request.realtimeFactor) : nlohmann::json(nullptr)},
        {"priority", request.priority ? nlohmann::json(*request.priority) : nlohmann::json(nullptr)},
        {"cpus", request.cpus},
        {"onOverrun", request.onOverrun ? nlohmann::json(static_cast<int>(*request.onOverrun)) : nlohmann::json(nullptr)},
        {"summary", request.summary},
        {"noRecord", request.noRecord},
        {"stepTimeoutSeconds", request.stepTimeoutSeconds ? bitsOf(*request.stepTimeoutSeconds) : nlohmann::json(nullptr)},
        {"standardInput", request.standardInput},
        {"saveState", request.saveState},
        {"saveStateAt", request.saveStateAt ? bitsOf(*request.saveStateAt) : nlohmann::json(nullptr)},
        {"startState", request.startState},
        {"startStateBytes", nlohmann::json::binary(request.startStateBytes)},
    };
    return json;
}

RunRequest requestFromJson(const nlohmann::json& json)
{
    RunRequest request;
    request.library = json.at("library").get<std::string>();
    if (!json.at("ticks").is_null()) {
        request.ticks = json.at("ticks").get<std::int64_t>();
    }
    if (!json.at("stopTime").is_null()) {
        request.stopTime = fromBits(json.at("stopTime"));
    }
    for (const nlohmann::json& set : json.at("sets")) {
        request.sets.push_back({set.at("name").get<std::string>(), set.at("spec").get<std::string>(),
                                set.at("argument").get<std::string>()});
    }
    request.inputFiles = json.at("inputFiles").get<std::vector<std::string>>();
    for (const nlohmann::json& seconds : json.at("reinitAt")) {
        request.reinitAt.push_back(fromBits(seconds));
    }
    request.records = json.at("records").get<std::vector<std::string>>();
    request.decimate = json.at("decimate").get<std::int64_t>();
    request.output = json.at("output").get<std::string>();
    request.hex = json.at("hex").get<bool>();
    request.plot = json.at("plot").get<std::string>();
    if (!json.at("realtimeFactor").is_null()) {
        request.realtimeFactor = fromBits(json.at("realtimeFactor"));
    }
    if (!json.at("priority").is_null()) {
        request.priority = json.at("priority").get<int>();
    }
    request.cpus = json.at("cpus").get<std::string>();
    if (!json.at("onOverrun").is_null()) {
        request.onOverrun = static_cast<OverrunPolicy>(json.at("onOverrun").get<int>());
    }
    request.summary = json.at("summary").get<std::string>();
    request.noRecord = json.at("noRecord").get<bool>();
    if (!json.at("stepTimeoutSeconds").is_null()) {
        request.stepTimeoutSeconds = fromBits(json.at("stepTimeoutSeconds"));
    }
    request.standardInput = json.at("standardInput").get<std::string>();
    request.saveState = json.at("saveState").get<std::string>();
    if (!json.at("saveStateAt").is_null()) {
        request.saveStateAt = fromBits(json.at("saveStateAt"));
    }
    request.startState = json.at("startState").get<std::string>();
    request.startStateBytes = json.at("startStateBytes").get_binary();
    return request;
}

nlohmann::json setupToJson(const RunSetup& setup)
{
    nlohmann::json ports = nlohmann::json::array();
    for (const PortInfo& port : setup.ports) {
        ports.push_back({{"name", port.name}, {"group", static_cast<int>(port.group)}});
    }
    return {
        {"basePeriod", setup.basePeriod},
        {"ticks", setup.ticks},
        {"reinitTicks", setup.reinitTicks},
        {"firstTick", setup.firstTick},
        {"modelNames", setup.modelNames},
        {"version", setup.version},
        {"ports", ports},
        {"recorded", setup.recorded},
        {"stepEvery", setup.stepEvery},
        {"notes", setup.notes},
    };
}

RunSetup setupFromJson(const nlohmann::json& json)
{
    RunSetup setup;
    setup.basePeriod = json.at("basePeriod").get<float>();
    setup.ticks = json.at("ticks").get<std::int64_t>();
    setup.reinitTicks = json.at("reinitTicks").get<std::vector<std::int64_t>>();
    setup.firstTick = json.at("firstTick").get<std::int64_t>();
    setup.modelNames = json.at("modelNames").get<std::vector<std::string>>();
    setup.version = json.at("version").get<std::array<std::uint8_t, 8>>();
    for (const nlohmann::json& port : json.at("ports")) {
        setup.ports.push_back({port.at("name").get<std::string>(), static_cast<PortGroup>(port.at("group").get<int>())});
    }
    setup.recorded = json.at("recorded").get<std::vector<std::size_t>>();
    setup.stepEvery = json.at("stepEvery").get<std::vector<std::int64_t>>();
    setup.notes = json.at("notes").get<std::vector<std::string>>();
    return setup;
}

nlohmann::json countsToJson(const RunCounts& counts)
{
    nlohmann::json json = {
        {"ticksRun", counts.ticksRun},
        {"stepsPerRow", counts.stepsPerRow},
        {"reinits", counts.reinits},
        {"interrupted", counts.interrupted},
        {"wallSeconds", counts.wallSeconds},
        {"realtime", nullptr},
    };
    if (counts.realtime) {
        json["realtime"] = realtimeToJson(*counts.realtime);
    }
    return json;
}

RunCounts countsFromJson(const nlohmann::json& json)
{
    RunCounts counts;
    counts.ticksRun = json.at("ticksRun").get<std::int64_t>();
    counts.stepsPerRow = json.at("stepsPerRow").get<std::vector<std::int64_t>>();
    counts.reinits = json.at("reinits").get<std::int64_t>();
    counts.interrupted = json.at("interrupted").get<bool>();
    counts.wallSeconds = json.at("wallSeconds").get<double>();
    if (!json.at("realtime").is_null()) {
        counts.realtime = realtimeFromJson(json.at("realtime"));
    }
    return counts;
}

} // namespace modelhost
