// Numbers as text: every binary32 given exactly, read back exactly, errors that say what was wrong.
#include "text/Number.h"
#include "text/Stimulus.h"
#include "text/TickTime.h"
#include "text/TraceCsv.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace modelhost {
namespace {

struct ParseCase {
    const char* text;
    std::optional<std::uint32_t> bits; // nullopt: rejected
};

TEST(ParseBinary32, AcceptsEveryFormExactlyAndRejectsTheRest)
{
    const ParseCase cases[] = {
        // decimals, rounded once to nearest binary32
        {"1", 0x3f800000},
        {"-2.5", 0xc0200000},
        {"+7", 0x40e00000},
        {".5", 0x3f000000},
        {"0.1", 0x3dcccccd},
        {"0.01", 0x3c23d70a},
        {"1e-3", 0x3a83126f},
        {"0", 0x00000000},
        {"-0", 0x80000000},
        // Just above the midpoint 1 + 2^-24: the nearest binary32 is 1 + 2^-23. Reading via
        // double first would land exactly on the midpoint and round to even, 1.0.
        {"1.00000005960464477550", 0x3f800001},
        // limits
        {"3.4028235e38", 0x7f7fffff},
        {"3.40282356e38", 0x7f7fffff},  // above the largest finite, but rounds to it
        {"1.17549435e-38", 0x00800000}, // smallest normal
        {"1.4e-45", 0x00000001},        // smallest subnormal
        {"7.1e-46", 0x00000001},        // just above half of it
        {"7e-46", 0x00000000},          // below half of it: zero
        {"-1e-60", 0x80000000},         // underflow keeps the sign
        {"1e-99999999999999999999", 0x00000000},
        // keywords
        {"inf", 0x7f800000},
        {"+inf", 0x7f800000},
        {"-inf", 0xff800000},
        {"Infinity", 0x7f800000},
        {"-INF", 0xff800000},
        {"nan", 0x7fc00000},
        {"NaN", 0x7fc00000},
        {"-nan", 0xffc00000},
        // hex floats, exact to the bit
        {"0x1.8p+0", 0x3fc00000},
        {"0x1p-149", 0x00000001},
        {"-0x1p-149", 0x80000001},
        {"0x1p-126", 0x00800000},
        {"0x1.fffffep+127", 0x7f7fffff},
        {"0X1P3", 0x41000000},
        {"0x.8p1", 0x3f800000},
        {"0x1.000002p0", 0x3f800001},
        {"0x1.8", 0x3fc00000}, // a point without p: still a hex float
        {"0x10p0", 0x41800000},
        // bit patterns: 0x and 1 to 8 hex digits, no point, no p, no sign; the bits as they are
        {"0x3f800000", 0x3f800000},
        {"0X3F800000", 0x3f800000},
        {"0x7fc00000", 0x7fc00000}, // the NaN --hex writes, not 2143289344
        {"0x7fc12345", 0x7fc12345}, // a quiet NaN's payload
        {"0xffc00001", 0xffc00001}, // a negative NaN
        {"0x7f800001", 0x7f800001}, // a signalling NaN stays signalling
        {"0x80000000", 0x80000000}, // -0
        {"0x7f800000", 0x7f800000},
        {"0x00000001", 0x00000001},
        {"0x1", 0x00000001},       // fewer digits: the same bits, leading zeros implied
        {"0x3f80000", 0x03f80000}, // seven digits are bits too, not the hex float 0x3f80000p0
        {"0x0", 0x00000000},
        {"-0x3f800000", std::nullopt}, // a bit pattern has no sign: bit 31 is its sign
        {"+0x1", std::nullopt},
        {"0x123456789", std::nullopt}, // nine digits: neither bits nor (without p) a hex float
        {"0x1g", std::nullopt},
        // overflow is an error, never a silent inf
        {"3.4028236e38", std::nullopt},
        {"1e39", std::nullopt},
        {"-1e400", std::nullopt},
        {"1e99999999999999999999", std::nullopt},
        {"0x1p128", std::nullopt},
        {"0x1.ffffffp+127", std::nullopt},
        // not numbers
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"0x", std::nullopt},
        {"0x1p", std::nullopt},
        {"0xg", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"one", std::nullopt},
        {"1f", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<float> parsed = parseBinary32(c.text);
        ASSERT_EQ(parsed.has_value(), c.bits.has_value());
        if (parsed) {
            EXPECT_EQ(bitsOf(*parsed), *c.bits);
        }
    }
}

TEST(ParseBinary32, ThrowingFormNamesTheSourceAndTheProblem)
{
    EXPECT_EQ(bitsOf(parseBinary32("0x1p-149", "--set Gain")), 0x00000001u);
    const struct {
        const char* text;
        const char* words;
    } cases[] = {
        {"abc",
         "--set Gain: expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000), got 'abc'"},
        {"",
         "--set Gain: expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000), got nothing"},
        {"1e39", "--set Gain: '1e39' is beyond the largest finite binary32"},
        {"-0x3f800000", "--set Gain: '-0x3f800000': a bit pattern (0x and 1 to 8 hex digits) takes no sign, its "
                        "bit 31 is the sign (0xbf800000 is -1); a hex float has a p exponent (-0x1p+0)"},
        {"0x100000000", "--set Gain: '0x100000000': a bit pattern has at most 8 hex digits; a hex float has a p "
                        "exponent (0x1p+32)"},
        {"1\n2", "got '1\\x0a2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseBinary32(c.text, "--set Gain");
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
}

// What a stimulus gives at tick 0, as bits: through fill(), which stores the value, not through
// a float return value (on 32-bit x86 that passes the x87 stack and quiets a signalling NaN).
std::uint32_t bitsAtTickZero(Stimulus& stimulus)
{
    float value;
    stimulus.fill(0, 1, &value);
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One syntax, one reader: a value reads to the same bits as a --set SPEC, in a stimulus CSV
// and in a trace that compare reads. A --hex trace (formatHexBits) replayed as a stimulus
// gives back the recorded bits, NaN payloads and -0 included.
TEST(ParseBinary32, EveryReaderGivesTheSameBits)
{
    const std::uint32_t recorded[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x00000001,
                                      0x807fffff, 0x7f7fffff, 0x7f800000, 0xff800000, 0x7fc00000,
                                      0xffc00000, 0x7fc12345, 0xffffffff, 0x7f800001, 0x7fbfffff};
    std::vector<std::pair<std::string, std::uint32_t>> cases;
    for (const std::uint32_t bits : recorded) {
        char text[kNumberTextCapacity];
        cases.emplace_back(std::string(text, formatHexBits(bits, text)), bits);
    }
    cases.insert(cases.end(), {{"0x1", 0x00000001},
                               {"0x3f80000", 0x03f80000},
                               {"0X7FC00001", 0x7fc00001},
                               {"0x1.8p+0", 0x3fc00000},
                               {"0x1.8", 0x3fc00000},
                               {"1.5", 0x3fc00000},
                               {"-0", 0x80000000},
                               {"nan", 0x7fc00000},
                               {"-inf", 0xff800000}});
    for (const auto& [text, bits] : cases) {
        SCOPED_TRACE(text);
        const std::optional<float> number = parseBinary32(text);
        ASSERT_TRUE(number);
        std::uint32_t numberBits;
        std::memcpy(&numberBits, &*number, sizeof numberBits);
        EXPECT_EQ(numberBits, bits) << "number reader";

        EXPECT_EQ(bitsAtTickZero(*parseStimulusSpec(text, "--set x=" + text, 0.01f)), bits) << "--set";

        const auto columns = readStimulusCsvText("time,x\n0," + text + "\n", "s.csv", 0.01f);
        ASSERT_EQ(columns.size(), 1u);
        EXPECT_EQ(bitsAtTickZero(*columns[0].stimulus), bits) << "stimulus CSV";

        const std::string trace = "time,x\n0," + text + "\n";
        TraceReader reader(std::string_view(trace), "t.csv");
        TraceRow row;
        ASSERT_TRUE(reader.next(row));
        EXPECT_EQ(row.values.at(0), bits) << "trace CSV (compare)";
    }
    // A bit pattern that is no valid one is refused by every reader alike.
    for (const std::string text : {"-0x7fc00000", "0x123456789", "0x7fc0000g"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseBinary32(text));
        EXPECT_THROW(parseStimulusSpec(text, "--set x=" + text, 0.01f), InputError);
        EXPECT_THROW(readStimulusCsvText("time,x\n0," + text + "\n", "s.csv", 0.01f), InputError);
        const std::string trace = "time,x\n0," + text + "\n";
        TraceReader reader(std::string_view(trace), "t.csv");
        TraceRow row;
        EXPECT_THROW(reader.next(row), InputError);
    }
}

TEST(ParseBinary64, ReadsTheSameSyntaxIntoADouble)
{
    EXPECT_EQ(parseBinary64("0.1"), 0.1);
    EXPECT_EQ(parseBinary64("0x1p-1074"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(parseBinary64("1e39"), 1e39);
    EXPECT_EQ(parseBinary64("-inf"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseBinary64("0x3c23d70a"), static_cast<double>(0.01f)); // a bit pattern: that binary32's value
    EXPECT_EQ(parseBinary64("0x1p-1"), 0.5);
    EXPECT_FALSE(parseBinary64("1e309"));
    EXPECT_FALSE(parseBinary64("x"));
}

std::string shortest(float value)
{
    char buffer[kNumberTextCapacity];
    return std::string(buffer, formatShortest(value, buffer));
}

std::string hex(float value)
{
    char buffer[kNumberTextCapacity];
    return std::string(buffer, formatHex(value, buffer));
}

std::string hexBits(std::uint32_t bits)
{
    char buffer[kNumberTextCapacity];
    return std::string(buffer, formatHexBits(bits, buffer));
}

TEST(FormatNumbers, ShortestDecimalAndBitPattern)
{
    const struct {
        std::uint32_t bits;
        const char* decimal;
        const char* hex;
    } cases[] = {
        {0x3dcccccd, "0.1", "0x3dcccccd"},
        {0x3f800000, "1", "0x3f800000"},
        {0x3eaaaaab, "0.33333334", "0x3eaaaaab"},
        {0x00000000, "0", "0x00000000"},
        {0x80000000, "-0", "0x80000000"},
        {0x00000001, "1e-45", "0x00000001"},
        {0x7f7fffff, "3.4028235e+38", "0x7f7fffff"},
        {0xff7fffff, "-3.4028235e+38", "0xff7fffff"},
        {0x7f800000, "inf", "0x7f800000"},
        {0xff800000, "-inf", "0xff800000"},
        {0x7fc00000, "nan", "0x7fc00000"},
        {0xffc00001, "nan", "0xffc00001"}, // every NaN prints as nan; the bits keep the payload
        {0x7f800001, "nan", "0x7f800001"}, // signalling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        EXPECT_EQ(shortest(fromBits(c.bits)), c.decimal);
        EXPECT_EQ(hexBits(c.bits), c.hex);
        EXPECT_EQ(shortestText(fromBits(c.bits)), c.decimal); // the string forms: the same texts
        EXPECT_EQ(hexText(c.bits), c.hex);
        if ((c.bits & 0x7fc00000) != 0x7f800000 || (c.bits & 0x003fffff) == 0) { // not signalling
            EXPECT_EQ(hex(fromBits(c.bits)), c.hex);
        }
    }
}

// Times and tolerances: the shortest decimal of the double itself, not of a binary32 near it.
TEST(FormatNumbers, Binary64TextIsTheDoublesShortestDecimal)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.01, "0.01"},
        {0.009999999999999998, "0.009999999999999998"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1e39, "1e+39"},
        {-0.0, "-0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {nan, "nan"},
        {-nan, "nan"}, // every NaN, as the binary32 form has it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(binary64Text(c.value), c.text);
    }
}

// The shortest form must read back to the very same bits, across all exponents and signs.
TEST(FormatNumbers, ShortestReadsBackToTheSameBits)
{
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521) {
        const float value = fromBits(static_cast<std::uint32_t>(bits));
        if (std::isnan(value))
            continue;
        const std::string text = shortest(value);
        const std::optional<float> back = parseBinary32(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(bitsOf(*back), bits) << text;
    }
}

TEST(TickClock, EventsFallOnTheFirstTickAtOrAfterThem)
{
    const struct {
        float period;
        double seconds;
        std::int64_t tick;
    } cases[] = {
        {0.01f, 0.5, 50}, // 50 * 0.01f is a hair below 0.5: still tick 50
        {0.01f, 0.49, 49},
        {0.01f, 0.505, 51}, // between ticks: the next one
        {0.01f, 0.5 - 5e-9, 50},
        {0.01f, 0.5 + 5e-9, 50}, // within a millionth of a period after a tick: that tick
        {0.01f, 0.5 + 2e-8, 51},
        {0.01f, 0.0, 0},
        {0.01f, -3.0, 0},
        {0.01f, 86400.0, 8640000},
        {0.1f, 0.3, 3},
        {0.1f, 0.7, 7},
        {0.001f, 1000.0, 1000000},
        {0.03f, 0.09, 3},
        {0.01f, std::numeric_limits<double>::infinity(), kNeverTick},
        {0.01f, std::nan(""), kNeverTick},
        {0.01f, 1e300, kNeverTick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " s base, event at " << c.seconds);
        EXPECT_EQ(TickClock(c.period).firstTickAtOrAfter(c.seconds), c.tick);
    }
    const TickClock clock(0.01f);
    EXPECT_EQ(clock.period(), static_cast<double>(0.01f));
    EXPECT_EQ(clock.decimalPeriod(), 0.01);
    EXPECT_EQ(clock.timeOf(50), 0.5);
    EXPECT_THROW(TickClock(0.0), std::invalid_argument);
    EXPECT_THROW(TickClock(-0.01), std::invalid_argument);
    EXPECT_THROW((TickClock(std::numeric_limits<double>::infinity())), std::invalid_argument);
    EXPECT_THROW(TickClock(std::nan("")), std::invalid_argument);
}

} // namespace
} // namespace modelhost
