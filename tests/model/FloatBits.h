// Bit-level checks of binary32 values: exact bits, or "some NaN" where the sign and
// payload of a NaN are not fixed by the model.
#ifndef BRENVIK_TESTS_FLOAT_BITS_H
#define BRENVIK_TESTS_FLOAT_BITS_H

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace brenvik_test {

inline std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}
inline float fromBits(std::uint32_t pattern)
{
    return std::bit_cast<float>(pattern);
}

inline const float kInf = std::numeric_limits<float>::infinity();
inline const float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// What a binary32 field must hold.
struct Expect {
    std::uint32_t pattern;
    bool anyNaN;
};
constexpr Expect B(std::uint32_t pattern)
{
    return {pattern, false};
}
constexpr Expect kNaN{0, true};

inline std::string describe(float value)
{
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X (%.9g)", static_cast<unsigned>(bits(value)), static_cast<double>(value));
    return text;
}

// For EXPECT_PRED_FORMAT2(BitsMatch, actual, expected).
inline ::testing::AssertionResult BitsMatch(const char* actualExpr, const char*, float actual, Expect expected)
{
    if (expected.anyNaN ? std::isnan(actual) : bits(actual) == expected.pattern)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actualExpr << " is " << describe(actual) << ", expected "
                                         << (expected.anyNaN ? std::string("NaN") : describe(fromBits(expected.pattern)));
}

} // namespace brenvik_test

#endif
