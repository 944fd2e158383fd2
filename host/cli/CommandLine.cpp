/*
 * Gives the subcommands a common face: usage text for options that take several values, reworded
 * parse errors, and a last check that standard output was really written. The pieces share no
 * state. checkedStandardOutput belongs after a command's last write, since its result becomes or
 * overrides the exit code.
 */
#include "CommandLine.h"

#include "Errors.h"
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace modelhost::cli {

std::string HelpFormatter::make_option_usage(const CLI::Option* option) const
{
    // Options that take at most one value, or have no upper limit, keep CLI11's layout. With a
    // minimum of 2 and a maximum of 3, the name F gives "F F [F]".
    const int most = option->get_expected_max();
    if (most <= 1 || most >= CLI::detail::expected_max_vector_size) {
        return CLI::Formatter::make_option_usage(option);
    }
    const std::string name = make_option_name(option, true);
    std::string usage = name;
    for (int i = 1; i < option->get_expected_min(); ++i) {
        usage += " " + name;
    }
    for (int i = std::max(1, option->get_expected_min()); i < most; ++i) {
        usage += " [" + name + "]";
    }
    return usage;
}

std::string usageMessage(const CLI::ParseError& error)
{
    std::string text = error.what();
    const std::string convert = "Could not convert: ";
    const std::size_t equals = text.find(" = ");
    if (text.rfind(convert, 0) == 0 && equals != std::string::npos) {
        const std::string option = text.substr(convert.size(), equals - convert.size());
        // The first " = " ends the option's name, so a value that holds the same characters stays
        // whole.
        const std::string value = text.substr(equals + 3);
        const bool whole = option == "--decimate" || option == "--priority" || option == "--ulps" || option == "--ticks";
        return option + " " + value + (whole ? ": expected a whole number" : ": expected a number");
    }
    // "--ticks: 1 required N missing" becomes "--ticks: expected N after it".
    const std::string missing = " missing";
    const std::size_t required = text.find(": 1 required ");
    if (required != std::string::npos && text.size() > missing.size() &&
        text.compare(text.size() - missing.size(), missing.size(), missing) == 0) {
        // For "--ticks: 1 required N missing", required is 7 and type is 20; the length 29 - 8 -
        // 20 leaves the one letter N.
        const std::size_t type = required + std::string(": 1 required ").size();
        return text.substr(0, required) + ": expected " + text.substr(type, text.size() - missing.size() - type) +
               " after it";
    }
    return text;
}

int checkedStandardOutput()
{
    std::cout.flush();
    const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) {
        return kExitOk;
    }
    // Saved at once, because the calls below may change errno.
    const int error = errno;
    if (readerHasGone(stdout)) {
        return kExitOk;
    }
    std::fprintf(stderr, "modelhost: standard output: cannot write: %s\n", std::strerror(error != 0 ? error : EIO));
    return kExitFailed;
}

} // namespace modelhost::cli
