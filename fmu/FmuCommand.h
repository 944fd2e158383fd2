// The `fmu` subcommand of modelhost, registered by the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::fmu {

struct FmuOptions;

struct FmuCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<FmuOptions> options;
};

// Adds `fmu LIB [LIB] -o FILE.fmu [--model-name NAME] [--adapters DIR]` to `app`.
FmuCommand addFmuCommand(CLI::App& app);

// Runs it once parsed; returns the exit code. Throws InputError / RunError like the others.
int runFmuCommand(const FmuCommand& command);

} // namespace modelhost::fmu
