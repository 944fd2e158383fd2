// Binary32 numbers as text: the one syntax every value given to modelhost uses, and the
// two forms the recorders write. Every binary32 can be given exactly and read back exactly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modelhost {

// Accepted number forms (the whole text must be the number, no surrounding blanks):
//   decimal      1, -2.5, .5, 1e-3, +7      rounded once to the nearest binary32 (ties to even)
//   keywords     inf, +inf, -inf, infinity, nan, -nan   (any letter case)
//   hex float    0x1.8p+0, -0x1p-149, 0X1P3, 0x1.8  (a point or a p exponent; exact when the
//                digits fit in 24 bits)
//   bit pattern  0x3fc00000, 0x7fc00001, 0x80000000, 0x1: "0x" and 1 to 8 hex digits, no point,
//                no p, no sign: the binary32 with those bits, as --hex writes it (a NaN keeps its
//                payload, 0x80000000 is -0); more digits or a sign are an error. Read as a
//                double it is that binary32's value.
// A decimal or hex float beyond the largest finite binary32 (after rounding) is rejected,
// never turned into inf silently; one below the smallest subnormal rounds to a signed zero.
std::optional<float> parseBinary32(std::string_view text);

// The same, with `where` naming the source of the text in the InputError it throws, e.g.
// "--set Gain: expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit
// pattern such as 0x3fc00000), got 'x'".
float parseBinary32(std::string_view text, std::string_view where);

// The same syntax read into a double (for times and frequencies), overflow rejected likewise.
std::optional<double> parseBinary64(std::string_view text);

// Room that formatShortest and formatHex need at `out` (no terminating zero is written).
inline constexpr std::size_t kNumberTextCapacity = 32;

// Shortest decimal that reads back to the same binary32 ("0.1", "1e-45", "3.4028235e+38"),
// "-0" for negative zero, "nan" for every NaN, "inf" and "-inf". Returns the end of the text.
// No allocation: the recorders call it per value.
char* formatShortest(float value, char* out);

// The bit pattern as "0x" and eight lower-case hex digits, e.g. 1.0f -> "0x3f800000".
char* formatHex(float value, char* out);
// The same from the bits themselves. On 32-bit x86 a float returned from a function passes
// through the x87 stack, which turns a signalling NaN quiet; bits read from memory keep it.
char* formatHexBits(std::uint32_t bits, char* out);

// The two forms above as strings, for messages, descriptions and reports (not the recorders'
// hot path, which writes into its own buffer).
std::string shortestText(float value);
std::string hexText(std::uint32_t bits);

// The shortest decimal that reads back to the same double ("0.01", "1e+39"), "nan" for every
// NaN: how times, step sizes and tolerances read in messages and reports.
std::string binary64Text(double value);

// Bit pattern of a binary32 and back.
inline std::uint32_t bitsOf(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}
inline float fromBits(std::uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

} // namespace modelhost
