// Stimulus SPECs: the value each form gives at chosen ticks, and the errors with their caret.
#include "text/Number.h"
#include "text/Stimulus.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace modelhost {
namespace {

constexpr float kBase = 0.01f;

struct TickValue {
    std::int64_t tick;
    std::uint32_t bits;
};

TEST(StimulusSpec, EachFormGivesTheExpectedBitsAtTheTicksThatMatter)
{
    const struct {
        const char* spec;
        std::vector<TickValue> expected;
    } cases[] = {
        {"1.5", {{0, 0x3fc00000}, {1000000, 0x3fc00000}}},
        {"0x1p-149", {{7, 0x00000001}}},
        {"-0", {{0, 0x80000000}}},
        {"  -inf ", {{3, 0xff800000}}},
        // step switches at the tick whose time is t0, even though 50 * 0.01f < 0.5
        {"step(0.5,0,1)", {{0, 0x00000000}, {49, 0x00000000}, {50, 0x3f800000}, {51, 0x3f800000}}},
        {"step(0.505, -1, 1)", {{50, 0xbf800000}, {51, 0x3f800000}}},
        {"step(0,2,3)", {{0, 0x40400000}}},
        {"step(-1,2,3)", {{0, 0x40400000}}},
        {"step(1,nan,0x1p-149)", {{99, 0x7fc00000}, {100, 0x00000001}}},
        // ramp: start until t0, then start + slope * (t - t0)
        {"ramp(0,1)", {{0, 0x00000000}, {100, 0x3f800000}, {250, 0x40200000}}},
        {"ramp(1,0.5,3)", {{0, 0x40400000}, {100, 0x40400000}, {300, 0x40800000}}},
        {"ramp(1,inf,3)", {{99, 0x40400000}}}, // no inf * 0 = NaN before t0
        {"ramp(0.5,-2)", {{60, 0xbe4ccccd}}},  // -2 * (0.6 - 0.5) = -0.19999999999999996 -> -0.2f
        // sine: offset + amplitude * sin(2 pi f t + phase)
        // exact zeros at half and whole periods (sin of the double nearest pi is 1.2e-16, and
        // the x87 sin instruction gets even that wrong)
        {"sine(2,1)", {{0, 0x00000000}, {25, 0x40000000}, {50, 0x00000000}, {75, 0xc0000000}, {100, 0x00000000}}},
        {"sine(1,0.37,0.3)", {{1234, 0xbf2788fa}}}, // sin(2 pi 0.37 * 12.34 + 0.3) = -0.65443383
        {"sine(1,1,0,5)", {{25, 0x40c00000}, {125, 0x40c00000}}},
        {"sine(1,1,1.5707963267948966)", {{0, 0x3f800000}}},
        {"sine(2,-1)", {{25, 0xc0000000}, {75, 0x40000000}}},                  // a negative frequency runs backwards
        {"sine(1,0,1.5707963267948966)", {{0, 0x3f800000}, {77, 0x3f800000}}}, // 0 Hz holds sin(phase)
        {"sine(3,1000)", {{1000000, 0x00000000}}},                      // 10^7 cycles: reduced exactly to a whole period
        {"sine(1,1e302)", {{1, 0x00000000}, {1000000000, 0x7fc00000}}}, // frequency * t overflows: NaN
        // square: +amplitude for the first duty fraction of each period, from t = 0
        {"square(1,1)", {{0, 0x3f800000}, {49, 0x3f800000}, {50, 0xbf800000}, {99, 0xbf800000}, {100, 0x3f800000}}},
        {"square(1,10)", {{4, 0x3f800000}, {5, 0xbf800000}, {10, 0x3f800000}}},
        {"square(1,2,0.25,10)", {{0, 0x41300000}, {12, 0x41300000}, {13, 0x41100000}, {50, 0x41300000}}},
        {"square(1,1,0)", {{0, 0xbf800000}, {10, 0xbf800000}}},
        {"square(1,1,1)", {{50, 0x3f800000}, {99, 0x3f800000}}},
        {"square(1,1,0.5,-1)", {{0, 0x00000000}, {50, 0xc0000000}}},
        {"square(1,1e308)", {{1000, 0x7fc00000}}}, // frequency * t overflows: NaN
        // uniform of low == high is that value
        {"uniform(2.5,2.5)", {{0, 0x40200000}, {17, 0x40200000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto stimulus = parseStimulusSpec(c.spec, c.spec, kBase);
        for (const TickValue& expected : c.expected) {
            SCOPED_TRACE(testing::Message() << "tick " << expected.tick);
            EXPECT_EQ(bitsOf(stimulus->at(expected.tick, expected.tick * static_cast<double>(kBase))), expected.bits);
        }
    }
}

TEST(StimulusSpec, OnlyPlainNumbersAreConstant)
{
    EXPECT_TRUE(parseStimulusSpec("3", "3", kBase)->isConstant());
    EXPECT_TRUE(parseStimulusSpec("nan", "nan", kBase)->isConstant());
    EXPECT_FALSE(parseStimulusSpec("step(1,2,2)", "", kBase)->isConstant());
    EXPECT_FALSE(parseStimulusSpec("uniform(0,1)", "", kBase)->isConstant());
}

// uniform is splitmix64: pinned to the generator's published first outputs for seed 0, so the
// sequence cannot change silently, and it depends on the tick alone, not on the calling order.
TEST(StimulusSpec, UniformIsSplitmix64AndDependsOnlyOnTheTick)
{
    const auto u = [](std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; };
    const auto zeroSeeded = parseStimulusSpec("uniform(-1,3,0)", "", kBase);
    EXPECT_EQ(zeroSeeded->at(1, 0), static_cast<float>(-1.0 + 4.0 * u(0x6e789e6aa1b965f4)));
    EXPECT_EQ(zeroSeeded->at(0, 0), static_cast<float>(-1.0 + 4.0 * u(0xe220a8397b1dcdaf)));
    EXPECT_EQ(zeroSeeded->at(2, 0), static_cast<float>(-1.0 + 4.0 * u(0x06c45d188009454f)));

    const auto first = parseStimulusSpec("uniform(0,1)", "", kBase);
    const auto defaultSeed = parseStimulusSpec("uniform(0,1,1)", "", kBase);
    const auto otherSeed = parseStimulusSpec("uniform(0,1,2)", "", kBase);
    double sum = 0;
    int sameAsOtherSeed = 0;
    constexpr int kTicks = 20000;
    for (int tick = 0; tick < kTicks; ++tick) {
        const float value = first->at(tick, 0);
        ASSERT_GE(value, 0.0f);
        ASSERT_LE(value, 1.0f);
        ASSERT_EQ(bitsOf(value), bitsOf(defaultSeed->at(tick, 0)));
        sameAsOtherSeed += value == otherSeed->at(tick, 0);
        sum += value;
    }
    EXPECT_NEAR(sum / kTicks, 0.5, 0.01);
    EXPECT_LT(sameAsOtherSeed, 5);
    const float atTen = first->at(10, 0);
    EXPECT_EQ(bitsOf(first->at(10, 0)), bitsOf(atTen)); // asked again, and after later ticks
    EXPECT_EQ(bitsOf(parseStimulusSpec("uniform(0,1)", "", kBase)->at(10, 0)), bitsOf(atTen));
}

TEST(StimulusSpec, ErrorsNameTheArgumentAndPointAtTheCharacter)
{
    const struct {
        const char* spec;
        std::size_t character; // 1-based within the argument "--set X=" + spec
        const char* words;
    } cases[] = {
        {"", 9, "expected a number"},
        {"abc", 9,
         "expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000) or one of step("},
        {"1 2", 9, "got '1 2'"},
        {"1e39", 9, "beyond the largest finite binary32"},
        {"foo(1)", 9, "unknown stimulus 'foo'"},
        {"ramp(1,,2)", 16,
         "expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000), got nothing"},
        {"step(,1,2)", 14, "got nothing"},
        {"step()", 14, "step takes 3 arguments: step(t0,before,after), got 0"},
        {"step(1,2)", 17, "step takes 3 arguments: step(t0,before,after), got 2"},
        {"step(1,2,3,4)", 20, "step takes 3 arguments"},
        {"ramp(1)", 15, "ramp takes 2 to 3 arguments: ramp(t0,slope[,start])"},
        {"sine(1,2,3,4,5)", 22, "sine takes 2 to 4 arguments"},
        {"step(1,2", 17, "expected ',' or ')'"},
        // The text ends where an argument is due: a number is expected there, not ',' or ')'.
        {"sine(1,", 16, "expected a number, got the end of the text: sine(amplitude,frequency"},
        {"sine(", 14, "expected a number, got the end of the text: sine("},
        {"step(1,2,", 18, "expected a number, got the end of the text: step(t0,before,after)"},
        {"step(1 2,3)", 16, "expected ',' or ')', got '2'"},
        {"step(1,2,3) x", 21, "unexpected text after ')'"},
        {"step(1,x,3)", 16, "got 'x'"},
        {"step(inf,0,1)", 14, "expected a finite number, got 'inf'"},
        {"step(1e400,0,1)", 14, "beyond the largest finite double"},
        {"sine(1e39,1)", 14, "beyond the largest finite binary32"},
        {"sine(1,nan)", 16, "expected a finite number"},
        {"square(1,1,1.5)", 20, "duty must be between 0 and 1, got '1.5'"},
        {"square(1,1,-0.1)", 20, "duty must be between 0 and 1"},
        {"square(1,-1)", 18, "frequency must be greater than 0, got '-1'"},
        {"square(1, 0 )", 19, "frequency must be greater than 0, got '0'"},
        {"square(1,-0)", 18, "frequency must be greater than 0"},
        {"uniform(1,0)", 19, "high must not be below low"},
        {"uniform(-inf,0)", 17, "low must be finite"},
        {"uniform(0,nan)", 19, "high must be finite"},
        {"uniform(0,1,x)", 21, "expected a seed (a whole number from 0 to 18446744073709551615), got 'x'"},
        {"uniform(0,1,-1)", 21, "expected a seed"},
        {"uniform(0,1,18446744073709551616)", 21, "expected a seed"},
    };
    for (const auto& c : cases) {
        const std::string argument = std::string("--set X=") + c.spec;
        SCOPED_TRACE(argument);
        try {
            parseStimulusSpec(c.spec, argument, kBase);
            ADD_FAILURE() << "no error";
            continue;
        } catch (const InputError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(argument + ": at character " + std::to_string(c.character) + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.words), std::string::npos) << message;
            // The last two lines: the argument, and a caret under the character.
            const std::size_t caretLine = message.rfind('\n');
            const std::size_t argumentLine = message.rfind('\n', caretLine - 1);
            EXPECT_EQ(message.substr(argumentLine + 1, caretLine - argumentLine - 1), "  " + argument);
            EXPECT_EQ(message.substr(caretLine + 1), std::string(c.character + 1, ' ') + "^");
        }
    }
}

TEST(StimulusSpec, ErrorForASpecGivenApartFromItsArgumentShowsTheSpecSafely)
{
    try {
        parseStimulusSpec("step(1,\x1b[2J,3)", "Gain in plan.txt", kBase);
        FAIL() << "no error";
    } catch (const InputError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("Gain in plan.txt 'step(1,\\x1b[2J,3)': at character 8: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << "control characters reach the terminal";
    }
}

} // namespace
} // namespace modelhost
