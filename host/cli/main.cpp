// modelhost: the command line. Each subcommand registers its options and runs from files of
// its own (add…Command / run…Command); main parses the arguments, runs the subcommand given and
// maps the errors every subcommand throws to exit codes.
#include "BenchCommand.h"
#include "CommandLine.h"
#include "CompareCommand.h"
#include "DescribeCommand.h"
#include "Errors.h"
#include "FmuCommand.h"
#include "RunCommand.h"
#if MODELHOST_HAVE_SERVE
#include "ServeCommand.h"
#endif
#include "Platform.h"
#include "RunRequest.h"
#include "Worker.h"
#include "WorkerChannel.h"
#include "XcpCommand.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace modelhost;
using namespace modelhost::cli;

namespace {

#if MODELHOST_HAVE_SERVE
constexpr bool kHaveServe = true;
#else
constexpr bool kHaveServe = false;
#endif

// The program's own help and flags, around the subcommands.
void describeProgram(CLI::App& app)
{
    app.formatter(std::make_shared<HelpFormatter>());
    // Options start with '-' on every platform: "/path/to/lib" is a file, also on Windows.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", kModelhostVersion);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the run or the library failed (or compare found differences), 2 bad input "
               "or usage (a missing file, an output that cannot be written), 130 interrupted (143 SIGTERM, 129 SIGHUP).\n"
               "A library must be a regular file of at most 1 GiB; the environment variable MODELHOST_MAX_LIBRARY_SIZE "
               "sets another limit (bytes, or a number with K, M or G).");
}

// A subcommand as main sees it: its CLI11 app, and how it runs once parsed.
struct Command {
    const CLI::App* app;
    std::function<int()> run;
};

// Parses the arguments; an exit code when there is nothing to run: --help, --version or a
// usage error (said on standard error with the help to see).
std::optional<int> parseArguments(CLI::App& app, const std::vector<Command>& commands, int argc, char** argv)
{
    auto isCommand = [&](const char* name) {
        return std::any_of(commands.begin(), commands.end(),
                           [&](const Command& command) { return command.app->check_name(name); });
    };
    if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::fprintf(stderr,
                     "modelhost: unknown command '%s'; the commands are describe, run, compare, bench, fmu%s, xcp and a2l\n",
                     argv[1], kHaveServe ? ", serve" : "");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            // --help or --version: the text on standard output, which must be written.
            app.exit(error);
            return checkedStandardOutput();
        }
        std::string help = "modelhost --help";
        for (const Command& command : commands) {
            if (command.app->parsed()) {
                help = "modelhost " + command.app->get_name() + " --help";
            }
        }
        std::fprintf(stderr, "modelhost: %s (see %s)\n", usageMessage(error).c_str(), help.c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

void reportError(const char* kind, const std::exception& error)
{
    std::fprintf(stderr, "modelhost: %s%s\n", kind, error.what());
}

} // namespace

int main(int argc, char** argv)
{
    // Before any file is opened: none may land on a closed standard stream's descriptor.
    openClosedStandardStreams();
    if (argc > 1 && std::strcmp(argv[1], kWorkerArgument) == 0) {
        return workerMain(argc, argv);
    }
    // Every output byte for byte: no "\r\n" from Windows text mode.
    setBinaryMode(stdout);
    ignoreBrokenPipes();

    CLI::App app{"modelhost: describes, runs, records, compares and benchmarks model libraries that export "
                 "the slInit interface"};
    describeProgram(app);
    // In this order in --help.
    const DescribeCommand describe = addDescribeCommand(app);
    const RunCommand run = addRunCommand(app);
    const CompareCommand compare = addCompareCommand(app);
    const BenchCommand bench = addBenchCommand(app);
    const fmu::FmuCommand fmuCommand = fmu::addFmuCommand(app);
    std::vector<Command> commands = {
        {describe.app, [&] { return runDescribeCommand(describe); }},
        {run.app, [&] { return runRunCommand(run, std::vector<std::string>(argv, argv + argc)); }},
        {compare.app, [&] { return runCompareCommand(compare); }},
        {bench.app, [&] { return runBenchCommand(bench); }},
        {fmuCommand.app, [&] { return fmu::runFmuCommand(fmuCommand); }},
    };
#if MODELHOST_HAVE_SERVE
    const serve::ServeCommand serveCommand = serve::addServeCommand(app);
    commands.push_back({serveCommand.app, [&] { return serve::runServeCommand(serveCommand); }});
#endif
    const xcp::XcpCommand xcpCommand = xcp::addXcpCommands(app);
    commands.push_back({xcpCommand.xcp, [&] { return xcp::runXcpCommand(xcpCommand); }});
    commands.push_back({xcpCommand.a2l, [&] { return xcp::runA2lCommand(xcpCommand); }});
    if (const std::optional<int> code = parseArguments(app, commands, argc, argv)) {
        return *code;
    }

    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) {
                return command.run();
            }
        }
    } catch (const InputError& error) {
        reportError("", error);
        return kExitUsage;
    } catch (const RunError& error) {
        reportError("", error);
        return kExitFailed;
    } catch (const std::exception& error) {
        reportError("internal error: ", error);
        return kExitFailed;
    }
    return kExitUsage;
}
