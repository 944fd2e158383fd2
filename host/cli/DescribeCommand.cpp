/*
 * Registers the describe subcommand and prints what a library's tables hold. After parsing,
 * runDescribeCommand checks the file and then either loads the library here or asks a worker for
 * the finished text. Both ways write to standard output and end in the same check, which supplies
 * the exit code.
 */
#include "DescribeCommand.h"

#include "CommandLine.h"
#include "Describe.h"
#include "OutputFile.h"
#include "LoadedModel.h"
#include "Worker.h"

#include <iostream>
#include <string>

namespace modelhost::cli {

struct DescribeOptions {
    std::string library;
    bool json = false;
    bool inProcess = false;
};

DescribeCommand addDescribeCommand(CLI::App& app)
{
    DescribeCommand command{nullptr, std::make_shared<DescribeOptions>()};
    // The options below refer to fields of this heap object, which command keeps alive until
    // runDescribeCommand reads them.
    DescribeOptions& o = *command.options;
    CLI::App* describe = app.add_subcommand("describe", "What the library's tables say: version bytes, models, "
                                                        "ports by group, host blocks");
    describe->add_option("LIB", o.library, "the model library (.so natively, .dll on Windows)")
        ->required()
        ->type_name("FILE");
    describe->add_flag("--json", o.json, "the same facts as JSON");
    describe->add_flag("--in-process", o.inProcess,
                       "load the library into modelhost itself, not into a worker process (for debugging)");
    describe->footer("Exit codes: 0 done, 1 the library cannot be loaded or its tables are wrong, 2 bad usage or a\n"
                     "missing file. Output to a reader that goes away (| head) ends quietly with 0; any other\n"
                     "error writing standard output is 1.");
    command.app = describe;
    return command;
}

int runDescribeCommand(const DescribeCommand& command)
{
    const DescribeOptions& o = *command.options;
    // Checked before either branch, so a bad path is reported the same way with and without a
    // worker.
    checkInputFile("", o.library);
    if (o.inProcess) {
        // Owns the loaded model for the rest of this block. The writers below read from its
        // library and description, so it must not be released before they return.
        std::unique_ptr<LoadedModel> instance = LoadedModel::open(o.library);
        if (o.json) {
            // Valid JSON also for names that are not UTF-8: such bytes read as U+FFFD.
            std::cout << describeAsJson(*instance->library(), instance->description())
                             .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << '\n';
        } else {
            writeDescription(*instance->library(), instance->description(), std::cout);
        }
    } else {
        // The worker has already chosen between text and JSON by the flag passed here, so its
        // result is printed as it comes.
        std::cout << describeInWorker(o.library, o.json);
    }
    return checkedStandardOutput();
}

} // namespace modelhost::cli
