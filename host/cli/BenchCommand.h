// `modelhost bench LIB [--ticks N] [--json] [--in-process]`: each model's step time and the run
// loop's, with and without recording.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::cli {

struct BenchCommandOptions;

struct BenchCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<BenchCommandOptions> options;
};

BenchCommand addBenchCommand(CLI::App& app);

// Runs it once parsed; returns the exit code. Throws InputError / RunError like the others.
int runBenchCommand(const BenchCommand& command);

} // namespace modelhost::cli
