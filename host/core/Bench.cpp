#include "Bench.h"

#include "Errors.h"
#include "Platform.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "Schedule.h"
#include "Stimulus.h"
#include "Tables.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace modelhost {

namespace {

class HeldValue final : public Stimulus {
public:
    explicit HeldValue(float value) : value_(value) {}
    float at(std::int64_t, double) override { return value_; }
    bool isConstant() const override { return true; }

private:
    float value_;
};

template <typename Body>
double bestNanoseconds(int repeats, Body&& body)
{
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        std::int64_t start = monotonicNanoseconds();
        body();
        best = std::min(best, static_cast<double>(monotonicNanoseconds() - start));
    }
    return best;
}

} // namespace

BenchResult runBench(const BenchOptions& options)
{
    if (options.ticks < 1) {
        throw InputError("--ticks: expected a count of 1 or more");
    }
    LoadedLibrary loaded = LoadedLibrary::open(options.library);
    const TopTable* top = loaded.callInit();
    LibraryDescription library = readTables(top);
    Schedule schedule = makeSchedule(library.models);

    BenchResult result;
    result.library = options.library;
    result.ticks = options.ticks;
    const auto ticks = options.ticks;
    const double perTick = static_cast<double>(ticks);

    auto holdInputs = [&] {
        loaded.callInit();
        for (const PortRow& input : library.inputs) {
            *input.address = 1.0f;
        }
    };

    for (const ModelRow& model : library.models) {
        SL_StepFunction step = model.step;
        double ns = bestNanoseconds(options.repeats, [&] {
            holdInputs();
            for (std::int64_t k = 0; k < ticks; ++k) {
                step();
            }
        });
        result.steps.push_back({model.name, ns / perTick});
    }

    std::vector<SL_StepFunction> steps;
    for (const ModelRow& model : library.models) {
        steps.push_back(model.step);
    }
    result.bareLoopNsPerTick = bestNanoseconds(options.repeats, [&] {
                                   holdInputs();
                                   const SL_StepFunction* begin = steps.data();
                                   const SL_StepFunction* end = begin + steps.size();
                                   for (std::int64_t k = 0; k < ticks; ++k) {
                                       for (const SL_StepFunction* step = begin; step != end; ++step) {
                                           (*step)();
                                       }
                                   }
                               }) /
                               perTick;

    auto makeConfig = [&](bool varying) {
        RunLoopConfig config;
        config.init = loaded.initFunction();
        config.top = top;
        config.steps = steps;
        config.stepEvery = schedule.stepEvery;
        config.clock = &schedule.clock;
        config.ticks = ticks;
        int seed = 1;
        for (const PortRow& input : library.inputs) {
            std::unique_ptr<Stimulus> stimulus;
            if (varying) {
                std::string spec = "uniform(-1,1," + std::to_string(seed++) + ")";
                stimulus = parseStimulusSpec(spec, spec, schedule.clock.period());
            } else {
                stimulus = std::make_unique<HeldValue>(1.0f);
            }
            config.inputs.push_back({input.address, std::move(stimulus)});
        }
        return config;
    };

    result.runLoopNsPerTick = bestNanoseconds(options.repeats, [&] {
                                  loaded.callInit();
                                  RunLoopConfig config = makeConfig(false);
                                  runTicks(config);
                              }) /
                              perTick;

    std::vector<RecordedColumn> columns;
    for (const auto* group : {&library.outputs, &library.signals}) {
        for (const PortRow& port : *group) {
            columns.push_back({port.name, port.address});
        }
    }
    result.recordedColumns = columns.size();
    std::string folder = temporaryFolder();
    std::string path = folder + "/modelhost-bench-" + std::to_string(processId()) + ".csv";
    auto recordingRun = [&](bool varying) {
        return bestNanoseconds(options.repeats, [&] {
                   loaded.callInit();
                   // Never committed: the temporary file is removed again.
                   OutputFile file(path);
                   auto recorder = makeCsvRecorder(file.stream(), path, columns, schedule.basePeriod, false);
                   RunLoopConfig config = makeConfig(varying);
                   config.recorders.push_back({recorder.get(), 1});
                   runTicks(config);
                   recorder->finish();
               }) /
               perTick;
    };
    result.recordingNsPerTick = recordingRun(false);
    result.recordingVaryingNsPerTick = recordingRun(true);
    return result;
}

void writeBenchText(const BenchResult& result, std::ostream& out)
{
    char line[160];
    out << "Library " << result.library << ", " << result.ticks << " ticks per measurement, inputs held at 1\n";
    for (const StepTiming& step : result.steps) {
        std::snprintf(line, sizeof line, "  step %-24s %8.2f ns per call (through the table)\n", step.model.c_str(),
                      step.nsPerCall);
        out << line;
    }
    auto tickLine = [&](const char* what, double ns) {
        std::snprintf(line, sizeof line, "  %-29s %8.2f ns per tick  %12.0f ticks/s\n", what, ns, ns > 0 ? 1e9 / ns : 0.0);
        out << line;
    };
    tickLine("bare loop of step pointers", result.bareLoopNsPerTick);
    tickLine("run loop, no recording", result.runLoopNsPerTick);
    std::string recording = "run loop, CSV of " + std::to_string(result.recordedColumns) + " columns";
    tickLine(recording.c_str(), result.recordingNsPerTick);
    tickLine("  the same, noise inputs", result.recordingVaryingNsPerTick);
    if (result.bareLoopNsPerTick > 0) {
        std::snprintf(line, sizeof line, "  run loop / bare loop: %.2f\n", result.runLoopNsPerTick / result.bareLoopNsPerTick);
        out << line;
    }
}

nlohmann::ordered_json benchJson(const BenchResult& result)
{
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const StepTiming& step : result.steps) {
        steps.push_back({{"model", step.model}, {"nsPerCall", step.nsPerCall}});
    }
    auto perSecond = [](double ns) { return ns > 0 ? 1e9 / ns : 0.0; };
    return {
        {"library", result.library},
        {"ticks", result.ticks},
        {"inputsHeldAt", 1},
        {"steps", steps},
        {"bareLoop", {{"nsPerTick", result.bareLoopNsPerTick}, {"ticksPerSecond", perSecond(result.bareLoopNsPerTick)}}},
        {"runLoop", {{"nsPerTick", result.runLoopNsPerTick}, {"ticksPerSecond", perSecond(result.runLoopNsPerTick)}}},
        {"runLoopRecordingCsv",
         {{"nsPerTick", result.recordingNsPerTick},
          {"ticksPerSecond", perSecond(result.recordingNsPerTick)},
          {"columns", result.recordedColumns}}},
        {"runLoopRecordingCsvNoiseInputs",
         {{"nsPerTick", result.recordingVaryingNsPerTick},
          {"ticksPerSecond", perSecond(result.recordingVaryingNsPerTick)},
          {"columns", result.recordedColumns}}},
    };
}

} // namespace modelhost
