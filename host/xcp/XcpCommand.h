// The `xcp` and `a2l` subcommands of modelhost: a session of the library served to one XCP
// master on Ethernet, and the A2L that describes it.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace modelhost::xcp {

struct XcpCommandOptions;

struct XcpCommand {
    CLI::App* xcp = nullptr;
    CLI::App* a2l = nullptr;
    std::shared_ptr<XcpCommandOptions> options;
};

// Adds `xcp LIB [--port N] [--bind ADDR] [--tcp | --udp] [--realtime[=F] | --fast] ...` and
// `a2l LIB -o FILE [--port N] [--bind ADDR] [--tcp | --udp]` to `app`.
XcpCommand addXcpCommands(CLI::App& app);

// Runs `xcp` until Ctrl-C or SIGTERM; returns the exit code. Throws InputError / RunError.
int runXcpCommand(const XcpCommand& command);
// Writes the A2L; returns the exit code.
int runA2lCommand(const XcpCommand& command);

} // namespace modelhost::xcp
