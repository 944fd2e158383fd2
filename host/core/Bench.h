// `modelhost bench`: how fast a library's steps and modelhost's run loop are.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace modelhost {

struct StepTrace;

struct BenchOptions {
    std::string library;
    std::int64_t ticks = 2000000;
    int repeats = 3; // each figure is the best of this many runs
};

struct StepTiming {
    std::string model;
    double nsPerCall = 0.0;
};

struct BenchResult {
    std::string library;
    std::int64_t ticks = 0;
    std::size_t recordedColumns = 0;
    std::vector<StepTiming> steps;          // each row's step called through its table pointer
    double bareLoopNsPerTick = 0.0;         // a plain loop calling every step pointer once per tick
    double runLoopNsPerTick = 0.0;          // modelhost's tick loop, nothing recorded
    double recordingNsPerTick = 0.0;        // the same, recording every output and signal to a CSV file
    double recordingVaryingNsPerTick = 0.0; // the same with uniform random inputs: every value changes
};

// Every input is held at 1 during the measurements, except for the last figure, whose
// inputs are uniform(-1,1) noise, so that no recorded value repeats from row to row. The
// CSV goes to a temporary file that is deleted afterwards.
// For a watcher in another process (the worker's parent): the model row whose step runs and
// the tick within the measurement (counted from the re-init that starts it) in `trace`, the
// init export as StepTrace::kInit; `loaded` once the tables are read, with the models' names.
struct BenchWatch {
    StepTrace* trace = nullptr;
    std::function<void(const std::vector<std::string>& models)> loaded;
};

BenchResult runBench(const BenchOptions& options, const BenchWatch& watch = {});
void writeBenchText(const BenchResult& result, std::ostream& out);
nlohmann::ordered_json benchJson(const BenchResult& result);

} // namespace modelhost
