// `modelhost describe LIB [--json] [--in-process]`: what the library's tables say.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::cli {

struct DescribeOptions;

struct DescribeCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<DescribeOptions> options;
};

DescribeCommand addDescribeCommand(CLI::App& app);

// Runs it once parsed; returns the exit code. Throws InputError / RunError like the others.
int runDescribeCommand(const DescribeCommand& command);

} // namespace modelhost::cli
