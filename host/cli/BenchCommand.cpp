/*
 * Registers the bench subcommand and carries it out once the command line is parsed.
 * addBenchCommand binds CLI11's options to the fields of a shared options struct; runBenchCommand
 * reads those fields, measures in this process or through a worker, and prints text or JSON.
 * Parsing has to happen between the two calls, and the exit code comes from the final check of
 * standard output.
 */
#include "BenchCommand.h"

#include "Bench.h"
#include "CommandLine.h"
#include "OutputFile.h"
#include "Worker.h"

#include <iostream>

namespace modelhost::cli {

struct BenchCommandOptions {
    BenchOptions bench;
    bool json = false;
    bool inProcess = false;
};

BenchCommand addBenchCommand(CLI::App& app)
{
    BenchCommand command{nullptr, std::make_shared<BenchCommandOptions>()};
    // CLI11 keeps references to these fields and fills them while parsing, so they live on the
    // heap, where returning command does not move them.
    BenchCommandOptions& o = *command.options;
    CLI::App* benchApp = app.add_subcommand("bench", "Time each model's step through the table and modelhost's run "
                                                     "loop with and without CSV recording");
    benchApp->add_option("LIB", o.bench.library, "the model library")->required()->type_name("FILE");
    benchApp->add_option("--ticks", o.bench.ticks, "ticks per measurement")->capture_default_str()->type_name("N");
    benchApp->add_flag("--json", o.json, "figures as JSON");
    benchApp->add_flag("--in-process", o.inProcess,
                       "measure in modelhost itself, not in a worker process (the figures are the same)");
    benchApp->footer("Exit codes: 0 done, 1 the library failed (did not load, crashed, hung), 2 bad input or usage.\n"
                     "Output to a reader that goes away (| head) ends quietly with 0.");
    command.app = benchApp;
    return command;
}

int runBenchCommand(const BenchCommand& command)
{
    const BenchCommandOptions& o = *command.options;
    checkInputFile("", o.bench.library);
    if (o.inProcess) {
        BenchResult result = runBench(o.bench);
        if (o.json) {
            // With the replace handler a byte that is not valid UTF-8 prints as U+FFFD; the
            // library's default handler would throw.
            std::cout << benchJson(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            writeBenchText(result, std::cout);
        }
    } else {
        std::cout << benchInWorker(o.bench, o.json);
    }
    return checkedStandardOutput();
}

} // namespace modelhost::cli
