// Helpers shared by the text parsers of modelhost; not part of their public interface.
#pragma once

#include <string>
#include <string_view>

namespace modelhost::detail {

enum class NumberProblem { None, NotANumber, Overflow };

// Parse `text` in the number syntax of Number.h; on a problem `value` is left alone.
NumberProblem parseNumber(std::string_view text, float& value);
NumberProblem parseNumber(std::string_view text, double& value);

// What to tell the user about `problem` for `text`, without any location prefix:
// "expected a number (decimal, inf, -inf, nan or hex float such as 0x1.8p+0), got 'x'".
std::string describeNumberProblem(NumberProblem problem, std::string_view text, bool binary32);

// `text` in single quotes for a message: control and non-ASCII bytes as \xNN, long texts cut
// with "..." so a hostile input cannot flood or garble the terminal.
std::string quoted(std::string_view text, std::size_t limit = 60);

} // namespace modelhost::detail
