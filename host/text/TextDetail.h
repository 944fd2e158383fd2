// Helpers shared by the text parsers of modelhost; not part of their public interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace modelhost::detail {

enum class NumberProblem { None, NotANumber, Overflow, SignedBitPattern, LongBitPattern };

// Parse `text` in the number syntax of Number.h; on a problem `value` is left alone. A bit
// pattern read into a double is that binary32's value.
NumberProblem parseNumber(std::string_view text, float& value);
NumberProblem parseNumber(std::string_view text, double& value);
// The same into the binary32's bits: a bit pattern's bits as they are (a signalling NaN
// included), any other number's after rounding. What compare and every reader of a value use.
NumberProblem parseNumberBits(std::string_view text, std::uint32_t& bits);

// The number forms as a message lists them: "decimal, inf, -inf, nan, hex float such as ...".
extern const char* const kNumberForms;

// What to tell the user about `problem` for `text`, without any location prefix:
// "expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as
// 0x3fc00000), got 'x'".
std::string describeNumberProblem(NumberProblem problem, std::string_view text, bool binary32);

// `text` in single quotes for a message: control and non-ASCII bytes as \xNN, long texts cut
// with "..." so a hostile input cannot flood or garble the terminal.
std::string quoted(std::string_view text, std::size_t limit = 60);

// A name as read from a file or the command line, in double quotes, with control characters
// as visible escapes (\r, \n, \t, \xNN) and \ and " escaped: a carriage return left at the
// end of a CSV header shows as "Singal\r" instead of vanishing from the message. Names of
// more than 100 bytes are cut, with "..." after the closing quote.
std::string visibleName(std::string_view name);

// For a field of a comma-separated file that holds ';' or a tab (a file written with another
// separator): " (the separator is ',')" to append to a message about it; otherwise "".
std::string separatorHint(std::string_view field);

} // namespace modelhost::detail
