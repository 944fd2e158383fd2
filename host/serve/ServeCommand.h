// The `serve` subcommand of modelhost, registered by the command line: a live console in
// the browser on a session of the library.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::serve {

struct ServeCommandOptions;

struct ServeCommand {
    CLI::App* app = nullptr;
    std::shared_ptr<ServeCommandOptions> options;
};

// Adds `serve LIB [--port N] [--bind ADDR] [--realtime[=F]] [--fast] [--set ...] [--input FILE]
// [--record ...] [--reinit-at ...] [-o FILE]` to `app`.
ServeCommand addServeCommand(CLI::App& app);

// Runs it once parsed, until Ctrl-C or SIGTERM; returns the exit code. Throws InputError /
// RunError like the other commands.
int runServeCommand(const ServeCommand& command);

} // namespace modelhost::serve
