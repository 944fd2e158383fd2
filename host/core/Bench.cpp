/*
 * Times a model library at several levels, from single step pointers to whole sessions that write
 * CSV, and renders the figures as text or JSON. runBench opens the library once and uses that one
 * instance throughout: the bare loops call its step pointers directly, while the session loops
 * move it into a Session and take it back afterwards. Every timed body begins with a re-init, and
 * the fastest repeat counts. The figures end up in a plain BenchResult, which writeBenchText and
 * benchJson read without measuring anything. A StepTrace, when given, is updated along the way to
 * show which row is running.
 */
#include "Bench.h"

#include "LocalInstance.h"

#include "Errors.h"
#include "Platform.h"
#include "Recorders.h"
#include "OutputFile.h"
#include "Session.h"
#include "Schedule.h"
#include "Stimulus.h"
#include "Tables.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace modelhost {

namespace {

// Interruptions by the rest of the system only add time, so the smallest of the repeats is the
// closest to the true cost. The whole body is timed, its set-up included. With repeats below 1 the
// body never runs and the result stays infinite.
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

// Below this many ticks per measurement the clock's resolution and the fixed costs of a
// measurement (a re-init, a session, opening the CSV, the formatting threads) outweigh the
// ticks themselves: the figures then say little about the per-tick cost.
constexpr std::int64_t kMeaningfulTicks = 100000;

// Shared by the text and the JSON so that both judge alike; exactly 100000 ticks already count as
// meaningful.
bool meaningful(const BenchResult& result)
{
    return result.ticks >= kMeaningfulTicks;
}

// The default is read from a fresh BenchOptions, so the text follows the header when that value
// changes.
std::string tooFewTicksNote(const BenchResult& result)
{
    return "with " + std::to_string(result.ticks) + (result.ticks == 1 ? " tick" : " ticks") +
           " per measurement these figures are not meaningful: below " + std::to_string(kMeaningfulTicks) +
           " ticks the clock's resolution and each measurement's fixed costs dominate (the default is " +
           std::to_string(BenchOptions{}.ticks) + ")";
}

} // namespace

BenchResult runBench(const BenchOptions& options, const BenchWatch& watch)
{
    // Each total is later divided by the tick count, so zero must be refused; this happens before
    // the library is opened.
    if (options.ticks < 1) {
        throw InputError("--ticks: expected a count of 1 or more");
    }
    std::unique_ptr<LoadedModel> instance = LoadedModel::open(options.library);
    const LibraryDescription& library = instance->description();
    StepTrace* const trace = watch.trace;
    // Row -1 means that neither a step nor the init export is running.
    if (trace != nullptr) {
        trace->row.store(-1, std::memory_order_release);
    }
    // The names come in table order, so the row number in the trace is an index into this list.
    // They are handed over before the first re-init, and so before a step can fail.
    if (watch.loaded) {
        std::vector<std::string> names;
        for (const ModelRow& model : library.models) {
            names.push_back(model.name);
        }
        watch.loaded(names);
    }

    BenchResult result;
    result.library = options.library;
    result.ticks = options.ticks;
    const auto ticks = options.ticks;
    // Turns a measurement's total into a per-tick figure: 10,000,000 ns over 2,000,000 ticks give
    // 5 ns.
    const double perTick = static_cast<double>(ticks);

    // Each measurement starts after a re-init, at tick 0.
    auto reinitialize = [&] {
        // The tick is stored before the row: a watcher that reads the row with acquire order then
        // also sees the tick that belongs to it.
        if (trace != nullptr) {
            trace->tick.store(0, std::memory_order_relaxed);
            trace->row.store(StepTrace::kInit, std::memory_order_release);
        }
        instance->reinitialize();
        if (trace != nullptr) {
            trace->row.store(-1, std::memory_order_release);
        }
    };
    // The inputs are written after the re-init, so the 1 replaces whatever init left in them.
    auto holdInputs = [&] {
        reinitialize();
        for (const PortRow& input : library.inputs) {
            *input.address = 1.0f;
        }
    };

    // Steps one model alone; the others do not run meanwhile, so it works on what init and the
    // held inputs left behind.
    for (std::size_t row = 0; row < library.models.size(); ++row) {
        const ModelRow& model = library.models[row];
        SL_StepFunction step = model.step;
        double ns = bestNanoseconds(options.repeats, [&] {
            holdInputs();
            if (trace != nullptr) {
                // The tick at a plain store each: what a watcher needs to name a fault.
                trace->row.store(static_cast<std::int32_t>(row), std::memory_order_release);
                for (std::int64_t k = 0; k < ticks; ++k) {
                    trace->tick.store(k, std::memory_order_relaxed);
                    step();
                }
                trace->row.store(-1, std::memory_order_release);
            } else {
                // The trace is tested outside the loops, so an untraced measurement has neither a
                // branch nor a store per tick.
                for (std::int64_t k = 0; k < ticks; ++k) {
                    step();
                }
            }
        });
        result.steps.push_back({model.name, ns / perTick});
    }

    // The bare pointers side by side, in row order, so the loop below reads nothing else of the
    // model rows and an offset into this array is the row number.
    std::vector<SL_StepFunction> steps;
    for (const ModelRow& model : library.models) {
        steps.push_back(model.step);
    }
    result.bareLoopNsPerTick =
        bestNanoseconds(options.repeats,
                        [&] {
                            holdInputs();
                            const SL_StepFunction* begin = steps.data();
                            const SL_StepFunction* end = begin + steps.size();
                            if (trace != nullptr) {
                                // Here the row changes within a tick, so it is stored before every
                                // call, unlike in the single-model loop above.
                                for (std::int64_t k = 0; k < ticks; ++k) {
                                    trace->tick.store(k, std::memory_order_relaxed);
                                    for (const SL_StepFunction* step = begin; step != end; ++step) {
                                        trace->row.store(static_cast<std::int32_t>(step - begin),
                                                         std::memory_order_release);
                                        (*step)();
                                    }
                                }
                                trace->row.store(-1, std::memory_order_release);
                            } else {
                                for (std::int64_t k = 0; k < ticks; ++k) {
                                    for (const SL_StepFunction* step = begin; step != end; ++step) {
                                        (*step)();
                                    }
                                }
                            }
                        }) /
        perTick;

    // A fresh session per measurement, on the one instance, after a re-init.
    auto session = [&](bool noise) {
        // Must come before the move below: it works through instance, which is null while a
        // session owns the model.
        reinitialize();
        auto made = std::make_unique<Session>(std::move(instance));
        made->traceSteps(trace);
        int seed = 1;
        for (std::size_t i = 0; i < library.inputs.size(); ++i) {
            // Each input gets a seed of its own, starting at 1 for every session: the first has
            // uniform(-1,1,1), the second uniform(-1,1,2). Repeats therefore run on the same
            // specifications.
            if (noise) {
                std::string spec = "uniform(-1,1," + std::to_string(seed++) + ")";
                made->drive(i, parseStimulusSpec(spec, spec, made->schedule().clock.period()));
            } else {
                made->set(i, 1.0f);
            }
        }
        return made;
    };
    // Has to end every session measurement, or the next re-init would go through a null instance.
    // The session is destroyed here too, still inside the timed body.
    auto giveBack = [&](std::unique_ptr<Session> done) { instance = done->releaseLoaded(); };

    result.runLoopNsPerTick = bestNanoseconds(options.repeats,
                                              [&] {
                                                  auto run = session(false);
                                                  run->advance(ticks);
                                                  giveBack(std::move(run));
                                              }) /
                              perTick;

    std::vector<RecordedColumn> columns;
    // Relies on allPorts() listing the inputs first: with 2 inputs and 5 ports, ports 2, 3 and 4
    // are recorded. The index is kept with the name because the recorder picks values from a row
    // by it.
    for (std::size_t i = library.inputs.size(); i < library.allPorts().size(); ++i) {
        columns.push_back({library.allPorts()[i]->name, i});
    }
    result.recordedColumns = columns.size();
    const float basePeriod = makeSchedule(library.models).basePeriod;
    const std::string path = joinPath(temporaryFolder(), "modelhost-bench-" + uniqueToken() + ".csv");
    auto recordingRun = [&](bool noise) {
        return bestNanoseconds(options.repeats,
                               [&] {
                                   // Never committed: the temporary file is removed again.
                                   OutputFile file(path);
                                   auto recorder = makeCsvRecorder(file.stream(), path, columns, basePeriod, false);
                                   auto run = session(noise);
                                   RowTap tap(*run, recorder.get());
                                   // The cadence of every 1 from tick 0 hands the recorder each
                                   // tick of the run.
                                   run->advance(ticks, &tap, RowCadence{{{1, 0}}});
                                   // Writes the last, partly filled block and waits for formatting
                                   // still under way, so the figure covers the whole cost of the
                                   // recording.
                                   recorder->finish();
                                   giveBack(std::move(run));
                               }) /
               perTick;
    };
    // Held inputs let the CSV recorder reuse the text of values that stay the same; the noise run
    // shows the cost when they have to be formatted afresh.
    result.recordingNsPerTick = recordingRun(false);
    result.recordingVaryingNsPerTick = recordingRun(true);
    return result;
}

void writeBenchText(const BenchResult& result, std::ostream& out)
{
    char line[160];
    out << "Library " << result.library << ", " << result.ticks << (result.ticks == 1 ? " tick" : " ticks")
        << " per measurement, inputs held at 1\n";
    if (!meaningful(result)) {
        out << "Note: " << tooFewTicksNote(result) << "\n";
    }
    for (const StepTiming& step : result.steps) {
        std::snprintf(line, sizeof line, "  step %-24s %8.2f ns per call (through the table)\n", step.model.c_str(),
                      step.nsPerCall);
        out << line;
    }
    // The label is 29 wide to line up with the step lines above, whose "step " and 24-wide name
    // take the same room. The rate is the inverse of the time: 5 ns per tick print as 200000000
    // ticks/s, and a time of 0 prints a rate of 0 instead of dividing by it.
    auto tickLine = [&](const char* what, double ns) {
        std::snprintf(line, sizeof line, "  %-29s %8.2f ns per tick  %12.0f ticks/s\n", what, ns, ns > 0 ? 1e9 / ns : 0.0);
        out << line;
    };
    tickLine("bare loop of step pointers", result.bareLoopNsPerTick);
    tickLine("run loop, no recording", result.runLoopNsPerTick);
    std::string recording = "run loop, CSV of " + std::to_string(result.recordedColumns) + " columns";
    tickLine(recording.c_str(), result.recordingNsPerTick);
    tickLine("  the same, noise inputs", result.recordingVaryingNsPerTick);
    // A bare loop of 4 ns and a run loop of 10 ns print 2.50; the line is left out when there is
    // nothing to divide by.
    if (result.bareLoopNsPerTick > 0) {
        std::snprintf(line, sizeof line, "  run loop / bare loop: %.2f\n",
                      result.runLoopNsPerTick / result.bareLoopNsPerTick);
        out << line;
    }
}

// The ordered type keeps the keys in the order written here. The note key is present in either
// case, as null when the figures are meaningful, so readers need not test for it.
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
        {"meaningful", meaningful(result)},
        {"note", meaningful(result) ? nlohmann::ordered_json() : nlohmann::ordered_json(tooFewTicksNote(result))},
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
