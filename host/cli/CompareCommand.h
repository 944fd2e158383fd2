// `modelhost compare A B [...]`: two traces compared signal by signal, a verdict for each.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::cli {

struct CompareCommandOptions;

struct CompareCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<CompareCommandOptions> options;
};

CompareCommand addCompareCommand(CLI::App& app);

// Runs it once parsed; returns the exit code (the verdict's, or 1 when standard output could
// not be written). Throws InputError / RunError like the others.
int runCompareCommand(const CompareCommand& command);

} // namespace modelhost::cli
