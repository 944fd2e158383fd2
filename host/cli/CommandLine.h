// What every subcommand of the command line shares: the help layout, CLI11's usage errors in
// modelhost's words, repeatable list options, and the check of standard output at the end.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace modelhost::cli {

// Help text that reads as usage: a positional taking one or two files shows as "LIB [LIB]",
// not CLI11's "LIB(1x)".
class HelpFormatter final : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* option) const override;
};

// CLI11's own words for a usage error, as a modelhost message: "Could not convert: --decimate
// = x" becomes "--decimate x: expected a whole number".
std::string usageMessage(const CLI::ParseError& error);

// Lists --record takes repeated options; CLI11 must not eat the library argument after one.
template <typename T>
CLI::Option* addRepeatable(CLI::App* app, const std::string& name, std::vector<T>& values, const std::string& help)
{
    return app->add_option(name, values, help)->allow_extra_args(false);
}

// Standard output that could not be written (a full disk, /dev/full) is a failure, exit 1.
// A reader that went away (`modelhost describe LIB | head -1`) is not: what it wanted it has
// read, so modelhost ends quietly with the exit code it would have had.
int checkedStandardOutput();

} // namespace modelhost::cli
