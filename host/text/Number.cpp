/*
 * Turns text into binary32 or binary64 values, or raw binary32 bits, and turns values back into
 * text. On the reading side, text is first tested for the bit-pattern form, then for the inf and
 * nan words, and is then handed to std::from_chars without sign or 0x prefix. Failures travel as a
 * NumberProblem, which the public wrappers reduce to an empty optional or expand into an
 * InputError message. The writing functions fill a caller's buffer and return the end of the text
 * without a terminating zero; the string versions wrap them.
 */
#include "Number.h"

#include "Errors.h"
#include "TextDetail.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace modelhost {
namespace detail {
namespace {

bool isDigit(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// `lowerWord` must already be lower case, since only `text` is folded. The folding covers ASCII
// letters and does not depend on the locale.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i])
            return false;
    }
    return true;
}

// std::from_chars reports both overflow and underflow to zero as out of range. Telling them
// apart needs only the rough scale of the number: the power of the leading non-zero digit
// plus the exponent. Real overflows sit above 10^38 and underflows below 10^-44, so a
// coarse, saturating estimate is enough.
bool isOverflow(std::string_view body, bool hex)
{
    // Leading zeros count here and in `leadingPosition` alike, so they cancel out: "007" has 3
    // integer digits and its first non-zero digit at position 2, which gives power 0.
    long long integerDigits = 0;
    long long leadingPosition = 0; // position of the first non-zero digit, 0 = first integer digit
    bool seenPoint = false;
    bool seenNonZero = false;
    long long digitIndex = 0;
    std::size_t i = 0;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '.') {
            seenPoint = true;
            continue;
        }
        if (!isDigit(c, hex))
            break;
        if (!seenPoint)
            ++integerDigits;
        if (!seenNonZero && c != '0') {
            seenNonZero = true;
            leadingPosition = digitIndex;
        }
        if (digitIndex < (1LL << 40))
            ++digitIndex;
    }
    long long exponent = 0;
    if (i < body.size()) {
        ++i; // 'e' or 'p'
        bool negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            negative = body[i++] == '-';
        // Once past 2^40 further digits are dropped, so an exponent of any length cannot overflow
        // the long long, while its sign and huge size still decide the result.
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
            if (exponent < (1LL << 40))
                exponent = exponent * 10 + (body[i] - '0');
        if (negative)
            exponent = -exponent;
    }
    // For "0.0001e50" this is 1 - 1 - 4 = -4, and adding the exponent gives 46, an overflow;
    // "0.001e-50" gives -53, an underflow. A hex digit is worth four powers of two, hence the
    // factor 4 below.
    const long long leadingPower = integerDigits - 1 - leadingPosition;
    return (hex ? leadingPower * 4 : leadingPower) + exponent > 0;
}

// "0x" (or "0X") and hex digits with no point and no p exponent is the bit pattern of a
// binary32, not a hex float: what --hex writes, read back as the very same bits. Sets
// `isPattern` when `text` has that form; the problem then tells whether it is a valid one
// (1 to 8 digits, no sign).
NumberProblem readBitPattern(std::string_view text, bool& isPattern, std::uint32_t& bits)
{
    std::string_view body = text;
    const bool hasSign = !body.empty() && (body.front() == '+' || body.front() == '-');
    if (hasSign)
        body.remove_prefix(1);
    // Text such as "0xzz" also counts as a pattern, so the caller reports it at once instead of
    // trying it as a hex float. "0x1.8" and "0x1p3" do not count and go on to the float parser.
    isPattern = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') &&
                body.find_first_of(".pP", 2) == std::string_view::npos;
    if (!isPattern)
        return NumberProblem::None;
    body.remove_prefix(2);
    if (body.empty())
        return NumberProblem::NotANumber;
    for (const char c : body)
        if (!isDigit(c, true))
            return NumberProblem::NotANumber;
    // Checked after the digits, so "-0xzz" is reported as not a number and only a well-formed
    // signed pattern gets the message about signs.
    if (hasSign)
        return NumberProblem::SignedBitPattern;
    if (body.size() > 8)
        return NumberProblem::LongBitPattern;
    std::uint32_t pattern = 0;
    // Each digit shifts in four bits: "0x1f" gives 1, then 1 << 4 | 15 = 31. The digits were
    // checked above, so anything after '9' is a letter, and | 0x20 makes it lower case.
    for (const char c : body)
        pattern = pattern << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    bits = pattern;
    return NumberProblem::None;
}

// `value` is written only when the result is None; on any other result the caller's variable keeps
// what it held.
template <typename Real>
NumberProblem parseReal(std::string_view text, Real& value)
{
    bool isPattern = false;
    std::uint32_t bits = 0;
    const NumberProblem patternProblem = readBitPattern(text, isPattern, bits);
    if (isPattern) {
        if (patternProblem == NumberProblem::None) {
            // Copied, not returned as a float: on 32-bit x86 a float return value passes the
            // x87 stack, which would turn a signalling NaN quiet.
            float pattern;
            std::memcpy(&pattern, &bits, sizeof pattern);
            value = static_cast<Real>(pattern);
        }
        return patternProblem;
    }

    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty())
        return NumberProblem::NotANumber;

    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
        value = negative ? -std::numeric_limits<Real>::infinity() : std::numeric_limits<Real>::infinity();
        return NumberProblem::None;
    }
    if (equalsIgnoringCase(body, "nan")) {
        const Real nan = std::numeric_limits<Real>::quiet_NaN();
        value = negative ? -nan : nan;
        return NumberProblem::None;
    }

    // The prefix is removed because from_chars does not accept "0x" in its hex format. Text that
    // gets here with the prefix has a point or a p, as the pattern check took the rest.
    const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    if (hex)
        body.remove_prefix(2);
    // from_chars takes its own sign and its own nan/inf words; after the checks above only
    // digits or a point may start the number.
    if (body.empty() || !(isDigit(body.front(), hex) || body.front() == '.'))
        return NumberProblem::NotANumber;

    Real parsed{};
    const char* const end = body.data() + body.size();
    const auto [stop, error] =
        std::from_chars(body.data(), end, parsed, hex ? std::chars_format::hex : std::chars_format::general);
    // Tested before the range error, so "1e99x" is not a number rather than an overflow. A lone
    // "." also ends here, because from_chars then stops at the start.
    if (stop != end)
        return NumberProblem::NotANumber;
    if (error == std::errc::result_out_of_range) {
        if (isOverflow(body, hex))
            return NumberProblem::Overflow;
        // from_chars leaves `parsed` unchanged when out of range. The zero set here still gets its
        // sign below, so "-1e-60" read as a float becomes -0.
        parsed = Real(0);
    } else if (error != std::errc()) {
        return NumberProblem::NotANumber;
    }
    value = negative ? -parsed : parsed;
    return NumberProblem::None;
}

} // namespace

// Parses straight to float; going through double would round a decimal twice.
NumberProblem parseNumber(std::string_view text, float& value)
{
    return parseReal(text, value);
}
NumberProblem parseNumber(std::string_view text, double& value)
{
    return parseReal(text, value);
}

// A pattern's bits are passed on without ever becoming a float, so a signalling NaN such as
// 0x7f800001 arrives unchanged. Other forms are parsed as a float first, and `bits` is set only on
// success.
NumberProblem parseNumberBits(std::string_view text, std::uint32_t& bits)
{
    bool isPattern = false;
    std::uint32_t pattern = 0;
    const NumberProblem patternProblem = readBitPattern(text, isPattern, pattern);
    if (isPattern) {
        if (patternProblem == NumberProblem::None)
            bits = pattern;
        return patternProblem;
    }
    float value;
    const NumberProblem problem = parseReal(text, value);
    if (problem == NumberProblem::None)
        bits = bitsOf(value);
    return problem;
}

// A const at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to other source files.
extern const char* const kNumberForms;
const char* const kNumberForms = "decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000";

// `binary32` only selects which limit an overflow message quotes.
std::string describeNumberProblem(NumberProblem problem, std::string_view text, bool binary32)
{
    switch (problem) {
    case NumberProblem::Overflow:
        return quoted(text) +
               (binary32 ? " is beyond the largest finite binary32 (3.4028235e+38)"
                         : " is beyond the largest finite double (1.7976931348623157e+308)") +
               "; write inf or -inf for an infinity";
    case NumberProblem::SignedBitPattern:
        return quoted(text) + ": a bit pattern (0x and 1 to 8 hex digits) takes no sign, its bit 31 is the sign "
                              "(0xbf800000 is -1); a hex float has a p exponent (-0x1p+0)";
    case NumberProblem::LongBitPattern:
        return quoted(text) + ": a bit pattern has at most 8 hex digits; a hex float has a p exponent (0x1p+32)";
    case NumberProblem::None:
    case NumberProblem::NotANumber: break;
    }
    if (text.empty())
        return std::string("expected a number (") + kNumberForms + "), got nothing";
    return std::string("expected a number (") + kNumberForms + "), got " + quoted(text);
}

// `limit` counts bytes of `text`, not characters of the result: an escaped byte adds four
// characters but counts once. Text of exactly `limit` bytes gets no dots; with limit 3, "abcd"
// becomes 'abc...'.
std::string quoted(std::string_view text, std::size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string result = "'";
    std::size_t shown = 0;
    for (const char c : text) {
        if (shown == limit) {
            result += "...";
            break;
        }
        // char may be signed, and a negative value would give a negative index into `digits`.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 15];
        } else {
            result += c;
        }
        ++shown;
    }
    result += '\'';
    return result;
}

} // namespace detail

std::optional<float> parseBinary32(std::string_view text)
{
    float value;
    if (detail::parseNumber(text, value) != detail::NumberProblem::None)
        return std::nullopt;
    return value;
}

// `value` may stay uninitialised up to the check, since parseNumber writes it only on success and
// every failure throws.
float parseBinary32(std::string_view text, std::string_view where)
{
    float value;
    const auto problem = detail::parseNumber(text, value);
    if (problem != detail::NumberProblem::None)
        throw InputError(std::string(where) + ": " + detail::describeNumberProblem(problem, text, true));
    return value;
}

std::optional<double> parseBinary64(std::string_view text)
{
    double value;
    if (detail::parseNumber(text, value) != detail::NumberProblem::None)
        return std::nullopt;
    return value;
}

char* formatShortest(float value, char* out)
{
    // Handled here because to_chars may write a NaN with a sign or a suffix.
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(out, "-inf", 4);
            return out + 4;
        }
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    return std::to_chars(out, out + kNumberTextCapacity, value).ptr;
}

char* formatHex(float value, char* out)
{
    return formatHexBits(bitsOf(value), out);
}

char* formatHexBits(std::uint32_t bits, char* out)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    // Runs from the top four bits down, shifting by 28, 24 and so on to 0, so leading zeros are
    // kept and the text is always 10 characters long.
    for (int i = 0; i < 8; ++i)
        out[2 + i] = digits[(bits >> (28 - 4 * i)) & 15];
    return out + 10;
}

std::string shortestText(float value)
{
    char text[kNumberTextCapacity];
    // Built from the start and end pointers, because the buffer has no terminating zero.
    return std::string(text, formatShortest(value, text));
}

std::string hexText(std::uint32_t bits)
{
    char text[kNumberTextCapacity];
    return std::string(text, formatHexBits(bits, text));
}

std::string binary64Text(double value)
{
    if (std::isnan(value))
        return "nan";
    char text[kNumberTextCapacity];
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // it fits the buffer. Infinities come out of to_chars as "inf" and "-inf".
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

} // namespace modelhost
