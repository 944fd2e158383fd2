// Stimulus CSV: zero-order hold timed at tick boundaries, and errors at file:line:column.
#include "text/Number.h"
#include "text/Stimulus.h"
#include "text/TextDetail.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace modelhost {
namespace {

// Feeds CSV text, files and streams to the stimulus reader and checks both outcomes: named
// stimuli, or an InputError. Good input yields one stimulus per column after 'time', which bitsAt
// samples at chosen ticks and compares bit for bit. Bad input must produce a message that leads
// the user to the spot, with the line and column counted from 1. The tests share only the base
// period and bitsAt, so they can run in any order.
constexpr float kBase = 0.01f;

// Compares bits rather than floats because == would treat -0 and +0 as equal and a NaN as unequal
// to itself. The time is computed in double from the widened float, so tick 50 is passed as
// slightly less than 0.5.
std::uint32_t bitsAt(Stimulus& stimulus, std::int64_t tick)
{
    return bitsOf(stimulus.at(tick, tick * static_cast<double>(kBase)));
}

// Pairs such as 19/20 and 49/50 straddle a row's switch, so a shift of one tick either way fails.
// Tick 100000 is about 1000 s, long before the row at 1e9, so 6 must still hold there.
TEST(StimulusCsv, RowsHoldFromTheFirstTickAtOrAfterTheirTime)
{
    const std::string csv = "time,A\n"
                            "0.2,1\n"   // inputs read +0.0 before the first row
                            "0.5,2\n"   // tick 50, although 50 * 0.01f is a hair below 0.5
                            "0.503,3\n" // between ticks 50 and 51 ...
                            "0.507,4\n" // ... both fall on tick 51: the later row wins
                            "0.52,5\n"
                            "0.52,6\n" // equal times: the later row wins
                            "1e9,7\n"; // far beyond any run
    const auto stimuli = readStimulusCsvText(csv, "hold.csv", kBase);
    ASSERT_EQ(stimuli.size(), 1u);
    EXPECT_EQ(stimuli[0].name, "A");
    Stimulus& a = *stimuli[0].stimulus;
    EXPECT_FALSE(a.isConstant());
    const struct {
        std::int64_t tick;
        float value;
    } expected[] = {{0, 0.0f}, {19, 0.0f}, {20, 1.0f}, {49, 1.0f}, {50, 2.0f}, {51, 4.0f}, {52, 6.0f}, {100000, 6.0f}};
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << "tick " << e.tick);
        EXPECT_EQ(bitsAt(a, e.tick), bitsOf(e.value));
    }
    // Asked out of order, the hold is the same.
    EXPECT_EQ(bitsAt(a, 51), bitsOf(4.0f));
    // Going back from 51 to before the first row, then forward to 50, fails if the lookup can only
    // advance.
    EXPECT_EQ(bitsAt(a, 3), bitsOf(0.0f));
    EXPECT_EQ(bitsAt(a, 50), bitsOf(2.0f));
}

// With a period of 0.001 the row at 0.5 belongs to tick 500, not 50. bitsAt still derives its time
// from kBase, about 4.99 at tick 499, yet 0 is expected there: the tick must decide the switch,
// not the time passed in.
TEST(StimulusCsv, TimingFollowsTheBasePeriod)
{
    const auto stimuli = readStimulusCsvText("time,A\n0.5,1\n", "period.csv", 0.001f);
    EXPECT_EQ(bitsAt(*stimuli[0].stimulus, 499), bitsOf(0.0f));
    EXPECT_EQ(bitsAt(*stimuli[0].stimulus, 500), bitsOf(1.0f));
}

TEST(StimulusCsv, AcceptsWhatSpreadsheetsAndEditorsWrite)
{
    // Combines a UTF-8 byte order mark, CRLF line ends, blank lines, padding around fields,
    // doubled quotes and a comma inside quotes. The 't' of time also ends the \xBF escape; a
    // letter from a to f there would be read as another hex digit.
    const std::string csv = "\xEF\xBB\xBFtime, \"Model/Discrete Filter\" ,\"say \"\"hi\"\", a,b\"\r\n"
                            "\r\n"
                            "  \t\n"
                            " 0 , 0x1p-149 ,-0\r\n"
                            "0.01,nan,-inf\r\n";
    const auto stimuli = readStimulusCsvText(csv, "excel.csv", kBase);
    ASSERT_EQ(stimuli.size(), 2u);
    EXPECT_EQ(stimuli[0].name, "Model/Discrete Filter");
    EXPECT_EQ(stimuli[1].name, "say \"hi\", a,b");
    // 0x1p-149 is the smallest subnormal float, so a parser or conversion that flushes subnormals
    // to zero fails here.
    EXPECT_EQ(bitsAt(*stimuli[0].stimulus, 0), 0x00000001u);
    EXPECT_EQ(bitsAt(*stimuli[1].stimulus, 0), 0x80000000u);
    EXPECT_EQ(bitsAt(*stimuli[0].stimulus, 1), 0x7fc00000u);
    EXPECT_EQ(bitsAt(*stimuli[1].stimulus, 1), 0xff800000u);
}

TEST(StimulusCsv, ErrorsSayFileLineColumnAndWhat)
{
    // Columns point at the offending field after its leading blanks: in '0, 1e39' that is 4. A
    // missing field is reported where the line ends, so '0,1' with three fields due gives 4, and a
    // surplus one where it starts. Blank lines count towards the line number.
    const struct {
        const char* content;
        const char* message; // the start of the message
    } cases[] = {
        {"", "f.csv:1:1: empty file: expected a header line 'time,NAME,...'"},
        {"\n \n", "f.csv:1:1: empty file"},
        {"tim,A\n0,1\n", "f.csv:1:1: the first column must be 'time', got 'tim'"},
        {"A,time\n0,1\n", "f.csv:1:1: the first column must be 'time', got 'A'"},
        {"time\n0\n", "f.csv:1:5: no input columns after 'time'"},
        {"time,A,B,A\n", "f.csv:1:10: duplicate name 'A' (also column 2)"},
        {"time,A,\n", "f.csv:1:8: empty name in column 3"},
        {"time,A\n", "f.csv:2:1: no data rows after the header"},
        {"time,A\n0,1,2\n", "f.csv:2:5: expected 2 fields (time,A), got 3"},
        {"time,A,B\n0,1\n", "f.csv:2:4: expected 3 fields (time,A,B), got 2"},
        {"time,A\n0,x\n",
         "f.csv:2:3: 'A': expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000), got 'x'"},
        {"time,A\n0,\n",
         "f.csv:2:3: 'A': expected a number (decimal, inf, -inf, nan, hex float such as 0x1.8p+0 or bit pattern such as 0x3fc00000), got nothing"},
        {"time,A\n0, 1e39\n", "f.csv:2:4: 'A': '1e39' is beyond the largest finite binary32"},
        {"time,A\nabc,1\n", "f.csv:2:1: time: expected a number"},
        {"time,A\nnan,1\n", "f.csv:2:1: time: must be finite, got 'nan'"},
        {"time,A\n-inf,1\n", "f.csv:2:1: time: must be finite"},
        {"time,A\n0.5,1\n0.4,2\n", "f.csv:3:1: time '0.4' goes backwards (line 2 is at '0.5')"},
        {"time,A\r\n\r\n0,1\r\n x,2\r\n", "f.csv:4:2: time: expected a number"},
        {"time;A\n0;1\n", "f.csv:1:1: the first column must be 'time', got 'time;A' (the separator is ',')"},
        {"time\tA\n0\t1\n", "f.csv:1:1: the first column must be 'time', got 'time\\x09A' (the separator is ',')"},
        {"time,\"A\n", "f.csv:1:6: unterminated quote"},
        {"time,\"A\"x\n", "f.csv:1:9: expected ',' after the closing quote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        try {
            readStimulusCsvText(c.content, "f.csv", kBase);
            // Does not leave the test as FAIL would, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

TEST(StimulusCsv, HeaderNamesKeepWhatTheFieldHoldsAndMessagesShowItVisibly)
{
    // A second CR before the line end stays in the name: a message must show it.
    const auto stimuli = readStimulusCsvText("time,Singal\r\r\n0,1\n", "f.csv", kBase);
    ASSERT_EQ(stimuli.size(), 1u);
    EXPECT_EQ(stimuli[0].name, "Singal\r");
    const struct {
        std::string name;
        // A null pointer selects the truncation check below: 150 characters are cut to 100, with
        // the dots after the closing quote.
        const char* shown;
    } cases[] = {
        {"Singal\r", "\"Singal\\r\""},
        {"a\tb\nc", "\"a\\tb\\nc\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"\x1b[2J\x7f", "\"\\x1b[2J\\x7f\""},
        {"Model/Discrete Filter", "\"Model/Discrete Filter\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, // UTF-8 stays readable
        {std::string(150, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = detail::visibleName(c.name);
        if (c.shown)
            EXPECT_EQ(shown, c.shown);
        else
            EXPECT_EQ(shown, "\"" + std::string(100, 'x') + "\"...");
    }
    EXPECT_EQ(detail::separatorHint("Singal;Gain"), " (the separator is ',')");
    EXPECT_EQ(detail::separatorHint("Singal\tGain"), " (the separator is ',')");
    // A space earns no hint, since names may contain one, as 'Model/Discrete Filter' does.
    EXPECT_EQ(detail::separatorHint("Singal Gain"), "");
}

TEST(StimulusCsv, NulBytesAreRejectedNotTruncated)
{
    // The length of 13 is needed because construction from a plain literal would stop at the NUL
    // and leave a valid '0,1'. An octal escape takes at most three digits, so \000 ends before the
    // '2'. The error gives column 3, where the field starts, not 4, where the NUL sits.
    const std::string csv("time,A\n0,1\0002\n", 13);
    try {
        readStimulusCsvText(csv, "f.csv", kBase);
        FAIL() << "no error";
    } catch (const InputError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("f.csv:2:3: NUL byte in field", 0), 0u) << error.what();
    }
}

TEST(StimulusCsv, ReadsFilesAndStreamsAndNamesAFileItCannotOpen)
{
    const std::string path = testing::TempDir() + "modelhost_stimulus.csv";
    {
        // The inner block closes the stream, so the data is flushed before the file is read back.
        std::ofstream out(path, std::ios::binary);
        out << "time,Gain\n0,2\n0.1,3\n";
    }
    const auto fromFile = readStimulusCsv(path, kBase);
    ASSERT_EQ(fromFile.size(), 1u);
    EXPECT_EQ(bitsAt(*fromFile[0].stimulus, 10), bitsOf(3.0f));
    std::remove(path.c_str());

    std::istringstream in("time,Gain\n0,2\n0.1,x\n");
    try {
        readStimulusCsv(in, "plan.csv", kBase);
        FAIL() << "no error";
    } catch (const InputError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("plan.csv:3:5: 'Gain'", 0), 0u) << error.what();
    }

    try {
        readStimulusCsv(testing::TempDir() + "no/such/dir/x.csv", kBase);
        FAIL() << "no error";
    } catch (const InputError& error) {
        // Searches anywhere in the message, because the temporary directory in front of the name
        // differs between machines.
        EXPECT_NE(std::string(error.what()).find("x.csv: no such file"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace modelhost
