// `modelhost run LIB [...]`: runs the library's models tick by tick and records them.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace modelhost::cli {

struct RunCommandOptions;

struct RunCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<RunCommandOptions> options;
};

RunCommand addRunCommand(CLI::App& app);

// Runs it once parsed, `commandLine` (modelhost's arguments) going into the summary; returns
// the exit code. Throws InputError / RunError like the others.
int runRunCommand(const RunCommand& command, const std::vector<std::string>& commandLine);

} // namespace modelhost::cli
