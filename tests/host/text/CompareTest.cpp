// Trace CSV reading and compare's verdicts: exact by default, tolerances when asked.
#include "text/Compare.h"
#include "text/Plot.h"
#include "text/TraceCsv.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace modelhost {
namespace {

// Values are checked as 32-bit patterns because a float comparison would hide what matters here:
// NaN is unequal to itself and -0 equals +0. The cells "-0" and "nan" must therefore arrive as
// 0x80000000 and 0x7fc00000.
TEST(TraceReader, ReadsBitPatternsAndNumbersAndTheTimeAsADouble)
{
    // The seven-digit 0x3f80000 is read as the integer 0x03f80000; it isn't padded on the right
    // into 0x3f800000, which would be 1.0. What marks 0x1p0 as a number instead of bits is its
    // exponent.
    const std::string csv = "time,x,\"Model/Discrete Filter\"\n"
                            "0,0x3f800000,0x1p0\n"        // bit pattern, and a hex float of the same value
                            "0.01,0x7fc00001,0x3f80000\n" // a NaN keeps its payload; seven digits are bits as well
                            "1234567.89,-0,nan\n";
    TraceReader reader(std::string_view(csv), "run.csv");
    // The time column is left out of the names and the quotes are stripped, so values[i] belongs
    // to columns()[i] with no offset for time.
    EXPECT_EQ(reader.columns(), (std::vector<std::string>{"x", "Model/Discrete Filter"}));
    TraceRow row;
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row.line, 2u);
    EXPECT_EQ(row.time, 0.0);
    EXPECT_EQ(row.values, (std::vector<std::uint32_t>{0x3f800000, 0x3f800000}));
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row.time, 0.01);
    EXPECT_EQ(row.values, (std::vector<std::uint32_t>{0x7fc00001, 0x03f80000}));
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row.time, 1234567.89); // a double: 1234567.89f would be 1234567.875
    EXPECT_EQ(row.values, (std::vector<std::uint32_t>{0x80000000, 0x7fc00000}));
    EXPECT_FALSE(reader.next(row));
}

// Positions are file:line:column, counted from 1 in characters. In "time,a,a" the second a is
// character 8, while "also column 2" counts fields, with time as field 1. For a row with too few
// fields the position is just past its end: "0.01" is four characters long, so the error is at 5.
TEST(TraceReader, ErrorsSayFileLineColumnAndWhat)
{
    const struct {
        const char* content;
        const char* message;
    } cases[] = {
        {"", "t.csv:1:1: empty file: expected a trace header 'time,NAME,...'"},
        {"x,time\n", "t.csv:1:1: expected a trace whose first column is 'time', got 'x'"},
        {"time,a,a\n", "t.csv:1:8: duplicate name 'a' (also column 2)"},
        {"time,a\n0,1\n0.01\n", "t.csv:3:5: expected 2 fields as in the header, got 1"},
        {"time,a\n0,1,2\n", "t.csv:2:5: expected 2 fields as in the header, got 3"},
        {"time,a\n0,0x3f80000g\n", "t.csv:2:3: 'a': expected a number"},
        {"time,a\nx,1\n", "t.csv:2:1: time: expected a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Construction and reading share one try block because the cases hold faulty headers as
        // well as faulty rows, and the test doesn't care which of the two steps throws.
        try {
            TraceReader reader(std::string_view(c.content), "t.csv");
            TraceRow row;
            while (reader.next(row)) {}
            // Reached when nothing was thrown. ADD_FAILURE records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test: the position must open the message, and further text may follow.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// Fixture that turns trace texts into files, runs compareTraces on them and removes them
// afterwards. A test that needs special file names calls write() and path() itself; the others go
// through compare(), which uses a.csv and b.csv.
class CompareTraces : public testing::Test {
protected:
    // Binary mode keeps the bytes as given, which the line counts and the embedded NUL bytes of
    // the MAT header rely on. The stream is a temporary, so the file is flushed and closed at the
    // end of its statement, before a comparison opens it. Writing a name again replaces its
    // content.
    void write(const std::string& name, const std::string& content)
    {
        std::ofstream(path(name), std::ios::binary) << content;
        written_.push_back(path(name));
    }
    // GoogleTest runs this after a failed assertion too. A name written several times is listed
    // several times; the later removals fail, and their result is ignored.
    void TearDown() override
    {
        for (const std::string& file : written_)
            std::remove(file.c_str());
    }
    // Per test, as ctest runs tests in parallel processes.
    static std::string path(const std::string& name)
    {
        // The running test's name is part of the path, so path() needs a current test and can't be
        // used in static initialisers. Cases within one test share their paths and overwrite one
        // another's files in turn.
        return testing::TempDir() + "modelhost_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
               name;
    }

    // In these tests code is 0 when the traces agree and 1 when they differ. Bad input gives no
    // Result at all: it leaves compare() as an InputError.
    struct Result {
        int code;
        std::string out, err;
    };
    // An empty optional and a zero are different requests. With no tolerance set, -0 against +0 is
    // a difference; with absTol 0.0 or ulps 0 the two agree.
    Result compare(const std::string& a, const std::string& b, std::optional<double> absTol = {},
                   std::optional<double> relTol = {}, std::optional<std::uint32_t> ulps = {})
    {
        CompareOptions options;
        options.absTol = absTol;
        options.relTol = relTol;
        options.ulps = ulps;
        return compare(a, b, options);
    }
    // The options are taken by value because both paths are overwritten here; the caller's copy
    // stays as it was. If compareTraces throws, both files are already recorded in written_, so
    // TearDown still removes them.
    Result compare(const std::string& a, const std::string& b, CompareOptions options)
    {
        write("a.csv", a);
        write("b.csv", b);
        options.a = path("a.csv");
        options.b = path("b.csv");
        std::ostringstream out, err;
        const int code = compareTraces(options, out, err);
        return {code, out.str(), err.str()};
    }

    // Full paths of the files to remove, in the order written and possibly with repeats.
    std::vector<std::string> written_;
};

// Holds a NaN and a -0 on purpose: these are the values for which equal numbers and equal bits are
// different questions. It is 3 rows and 2 signals, the counts the expected reports quote.
const std::string kReference = "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,3\n";

// The one-ulp cases turn on the spacing of floats near 1.5, which is about 1.19e-7. That is beyond
// abs 1e-7 but within abs 2e-7, and relative to 1.5 it is about 7.9e-8, so rel 1e-7 accepts it.
// Tolerances are alternatives: with abs and rel at 1e-12, ulps 1 alone is enough to agree.
TEST_F(CompareTraces, Verdicts)
{
    const struct {
        const char* what;
        std::string other;
        std::optional<double> absTol, relTol;
        std::optional<std::uint32_t> ulps;
        int code;
        // A fragment that must occur somewhere in the report. It stops where a temporary file's
        // path would follow, since paths vary from machine to machine.
        const char* words;
    } cases[] = {
        {"identical", kReference, {}, {}, {}, 0, "agree: 3 rows, 2 signals, bit for bit"},
        {"hex bits for the same values, another NaN payload",
         "time,x,y\n0,0x3f800000,0x00000000\n0.01,0xffc00001,0x80000000\n0.02,0x3fc00000,0x40400000\n",
         {},
         {},
         {},
         0,
         "bit for bit"},
        {"-0 against +0",
         "time,x,y\n0,1,0\n0.01,nan,0\n0.02,1.5,3\n",
         {},
         {},
         {},
         1,
         "first difference: data row 2 at time 0.01 (" /* file names follow */},
        {"-0 against +0 with a zero tolerance",
         "time,x,y\n0,1,0\n0.01,nan,0\n0.02,1.5,3\n",
         0.0,
         {},
         {},
         0,
         "within the tolerance"},
        {"-0 against +0 within 0 ulps", "time,x,y\n0,1,0\n0.01,nan,0\n0.02,1.5,3\n", {}, {}, 0, 0, "within the tolerance"},
        {"one ulp", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", {}, {}, {}, 1, "1 of 3 rows"},
        {"one ulp within 1 ulp", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", {}, {}, 1, 0, "within the tolerance"},
        {"one ulp beyond 0 ulps", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", {}, {}, 0, 1, "differ"},
        {"one ulp (1.19e-7) beyond abs 1e-7", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", 1e-7, {}, {}, 1, "differ"},
        {"one ulp within abs 2e-7", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", 2e-7, {}, {}, 0, "agree"},
        {"one ulp within rel 1e-7", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", {}, 1e-7, {}, 0, "agree"},
        {"within any one of the tolerances", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5000001,3\n", 1e-12, 1e-12, 1, 0,
         "agree"},
        {"NaN against a number, whatever the tolerance", "time,x,y\n0,1,0\n0.01,1,-0\n0.02,1.5,3\n", 1e30, 1.0, 100, 1,
         "column 'x': nan (0x7fc00000) vs 1 (0x3f800000)"},
        {"inf against the largest finite", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,3.4028235e38\n", {}, {}, {}, 1, "differ"},
        {"other columns", "time,x,z\n0,1,0\n0.01,nan,-0\n0.02,1.5,3\n", {}, {}, {}, 1, "record different columns; only in "},
        {"same columns in another order", "time,y,x\n0,0,1\n0.01,-0,nan\n0.02,3,1.5\n", {}, {}, {}, 0, "bit for bit"},
        {"a row less", "time,x,y\n0,1,0\n0.01,nan,-0\n", {}, {}, {}, 1, "has 3 rows, "},
        {"another time",
         "time,x,y\n0,1,0\n0.01,nan,-0\n0.03,1.5,3\n",
         {},
         {},
         {},
         1,
         "1 only in " /* A, the first at time 0.02; 1 only in B (... 0.03) */},
        {"times are matched exactly, whatever the tolerance",
         "time,x,y\n0,1,0\n0.01,nan,-0\n0.0200000001,1.5,3\n",
         1e-9,
         {},
         {},
         1,
         "(the first at time 0.0200000001)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reference is A in each case, so a row missing from the other trace is reported as
        // being only in A. The tolerances apply to values, not times: 0.0200000001 is just 1e-10
        // from 0.02, yet abs 1e-9 doesn't pair the two rows.
        const Result result = compare(kReference, c.other, c.absTol, c.relTol, c.ulps);
        EXPECT_EQ(result.code, c.code) << result.out;
        EXPECT_NE(result.out.find(c.words), std::string::npos) << result.out;
    }
}

// The verdict of each signal: x is the signal that changes, y stays equal throughout.
TEST_F(CompareTraces, VerdictsPerSignalUnderTheirOptions)
{
    // x steps from 0 to 1 at tick 3 and y stays at 5. Six rows are enough to tell decimation from
    // loss: every second row is 0, 0.02, 0.04 and every third is 0, 0.03. A trace that stops at
    // 0.02 lacks the 0.04 row, so its row times differ instead.
    const std::string step = "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,1,5\n0.04,1,5\n0.05,1,5\n";
    // Builds fresh options and applies one change to them, so that a table row can state just what
    // it sets. The parameter is auto because each lambda passed in has a type of its own.
    const auto with = [](auto set) {
        CompareOptions options;
        set(options);
        return options;
    };
    const CompareOptions none;
    // The tube cases allow a value to match within a number of ticks. A step one tick late fits a
    // tube of 1. Two ticks late, x is 1 in A at tick 3 while B is 0 at ticks 2 to 4, and x is 0 in
    // B at tick 4 while A is 1 at ticks 3 to 5: hence 2 rows outside, the first at tick 3. A spike
    // to 3 fits no width, as A doesn't exceed 1.
    const struct {
        const char* what;
        std::string a, b;
        CompareOptions options;
        int code;
        const char* words;
        // Whether x passes in the table of signals. It is checked only when the report has such a
        // table, so for a report without one the value has no effect.
        bool xOk;
    } cases[] = {
        {"equal", step, step, none, 0, "bit for bit", true},
        {"one ulp off", step, "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,1.0000001,5\n0.04,1,5\n0.05,1,5\n", none, 1,
         "x: 1 of 6 rows outside bits; the first at tick 3, time 0.03", false},
        {"one ulp off within x=ulps:1", step,
         "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,1.0000001,5\n0.04,1,5\n0.05,1,5\n",
         with([](CompareOptions& o) { o.tolerances.push_back(parseSignalTolerance("x=ulps:1")); }), 0,
         "within the tolerance", true},
        {"per-signal tolerance: the first matching --tol applies, the default the rest", "time,x,y\n0,1,5\n",
         "time,x,y\n0,1.0000001,5.0000005\n", with([](CompareOptions& o) {
             // Order matters, as both patterns match x. Its 1.0000001 is one ulp from 1 and passes
             // here, but its distance of about 1.2e-7 would fail the abs:1e-9 of the next entry.
             o.tolerances.push_back(parseSignalTolerance("x=ulps:1"));
             // y matches this pattern but not the first. 5.0000005 is about 4.8e-7 from 5, far
             // beyond 1e-9, so y is the signal that fails.
             o.tolerances.push_back(parseSignalTolerance("?=abs:1e-9"));
         }),
         1, "y: 1 of 1 row outside abs:1e-09", true},
        {"a glob's tolerance", "time,x,y\n0,1,5\n", "time,x,y\n0,1.0000001,5.0000005\n",
         with([](CompareOptions& o) { o.tolerances.push_back(parseSignalTolerance("*=abs:1e-6,rel:1e-9")); }), 0,
         "within the tolerance", true},
        {"NaNs of other payloads are equal", "time,x,y\n0,nan,5\n", "time,x,y\n0,0xffc00001,5\n", none, 0, "bit for bit",
         true},
        {"with --bits only the same NaN bits", "time,x,y\n0,nan,5\n", "time,x,y\n0,0xffc00001,5\n",
         with([](CompareOptions& o) { o.bits = true; }), 1, "nan (0x7fc00000) vs -nan (0xffc00001)", false},
        {"NaN against inf is a difference, with no distance", "time,x,y\n0,nan,5\n", "time,x,y\n0,inf,5\n",
         with([](CompareOptions& o) { o.ulps = 100; }), 1,
         "x       FAIL     ulps:100          1        1        1        -        -         -", false},
        {"an infinity against itself", "time,x,y\n0,-inf,5\n", "time,x,y\n0,0xff800000,5\n", none, 0, "bit for bit", true},
        {"an infinity against the largest finite", "time,x,y\n0,inf,5\n", "time,x,y\n0,3.4028235e38,5\n",
         with([](CompareOptions& o) { o.ulps = 5; }), 1, "inf (0x7f800000) vs 3.4028235e+38", false},
        {"a column only in A", step, "time,y\n0,5\n0.01,5\n0.02,5\n0.03,5\n0.04,5\n0.05,5\n", none, 1,
         "record different columns; only in ", true},
        {"a column only in A, left out", step, "time,y\n0,5\n0.01,5\n0.02,5\n0.03,5\n0.04,5\n0.05,5\n",
         with([](CompareOptions& o) { o.ignore = {"x"}; }), 0, "bit for bit", true},
        {"a column only in A, others chosen", step, "time,y\n0,5\n0.01,5\n0.02,5\n0.03,5\n0.04,5\n0.05,5\n",
         with([](CompareOptions& o) { o.columns = {"y"}; }), 0, "agree: 6 rows, 1 signal", true},
        {"B decimated by 2", step, "time,x,y\n0,0,5\n0.02,0,5\n0.04,1,5\n", none, 0,
         "records one row in 2 of " /* A; compared the 3 rows both record (of 6) */, true},
        {"B decimated by 3, its last row shared", step, "time,x,y\n0,0,5\n0.03,1,5\n", none, 0, "compared the 2 rows",
         true},
        {"B a row short is no decimation", step, "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,1,5\n0.04,1,5\n", none, 1,
         "row times differ", true},
        {"B decimated but short of its last row", step, "time,x,y\n0,0,5\n0.02,0,5\n", none, 1, "row times differ", true},
        {"B decimated from a later start", step, "time,x,y\n0.01,0,5\n0.03,1,5\n0.05,1,5\n", none, 1, "row times differ",
         true},
        {"shifted by a tick", step, "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,0,5\n0.04,1,5\n0.05,1,5\n", none, 1,
         "x: 1 of 6 rows outside bits", false},
        {"shifted by a tick, inside a tube of 1", step,
         "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,0,5\n0.04,1,5\n0.05,1,5\n",
         with([](CompareOptions& o) { o.tube = 1; }), 0, "within the tolerance", true},
        {"shifted by two ticks, outside a tube of 1", step,
         "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,0,5\n0.04,0,5\n0.05,1,5\n",
         with([](CompareOptions& o) { o.tube = 1; }), 1, "x: 2 of 6 rows outside bits (tube 1); the first at tick 3",
         false},
        {"a spike stays outside any tube", step, "time,x,y\n0,0,5\n0.01,0,5\n0.02,3,5\n0.03,1,5\n0.04,1,5\n0.05,1,5\n",
         with([](CompareOptions& o) { o.tube = 3; }), 1, "the first at tick 2", false},
        {"a tube widened by the tolerance", step,
         "time,x,y\n0,0,5\n0.01,0,5\n0.02,0,5\n0.03,0,5\n0.04,1.001,5\n0.05,1,5\n", with([](CompareOptions& o) {
             // Both options are needed. The tube takes up the step that comes a tick late, where
             // the values differ by 1; at tick 4 the value 1.001 faces A's 1 at ticks 3 to 5, and
             // that 0.001 is covered by absTol.
             o.tube = 1;
             o.absTol = 0.01;
         }),
         0, "within the tolerance", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = compare(c.a, c.b, c.options);
        EXPECT_EQ(result.code, c.code) << result.out;
        EXPECT_NE(result.out.find(c.words), std::string::npos) << result.out;
        // The newline and the space pick out the table row of x; the detail line starts with "x:"
        // and doesn't match. The seven spaces before FAIL are padding to the width of the heading
        // "signal" plus two, so the pattern depends on signal names of at most six characters.
        if (result.out.find("\nx ") != std::string::npos) {
            EXPECT_EQ(result.out.find("\nx       FAIL") == std::string::npos, c.xOk) << result.out;
        }
    }
}

// Checks options in two ways: the first table needs traces, since a pattern can be judged only
// against real columns, and the second needs just the parser.
TEST_F(CompareTraces, BadOptionsAreInputErrors)
{
    const struct {
        const char* what;
        // Each lambda is a distinct type, so the table stores them through std::function.
        std::function<void(CompareOptions&)> set;
        // One --columns entry may list several patterns. For "y,q*" the message names just the
        // part that matched nothing, q*, while for an empty name it quotes the whole entry.
        const char* words;
    } cases[] = {
        {"--tol that matches no column",
         [](CompareOptions& o) { o.tolerances.push_back(parseSignalTolerance("z=ulps:1")); },
         "--tol 'z=ulps:1': matches no compared column (the columns: 'x', 'y')"},
        {"--columns that matches none", [](CompareOptions& o) { o.columns = {"y,q*"}; },
         "--columns 'q*': matches no column"},
        {"--ignore that matches none", [](CompareOptions& o) { o.ignore = {"w"}; }, "--ignore 'w': matches no column"},
        {"an empty name in --columns", [](CompareOptions& o) { o.columns = {"x,"}; }, "--columns 'x,': an empty name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CompareOptions options;
        c.set(options);
        try {
            // Both sides are the same text, so the traces themselves can't cause the error; it has
            // to come from the options.
            compare(kReference, kReference, options);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
    // Specs refused before any file is involved. NaN needs refusing explicitly, as a plain test
    // for "less than 0" is false for it. A trailing comma leaves an empty piece, which is reported
    // as ''.
    const struct {
        const char* text;
        const char* words;
    } specs[] = {
        {"x", "--tol 'x': expected NAME=SPEC"},
        {"=ulps:1", "expected NAME=SPEC"},
        {"x=ulps:-1", "'ulps:-1': expected a whole number of ulps"},
        {"x=abs:-1", "abs: expected a tolerance of 0 or more, got -1"},
        {"x=rel:nan", "rel: expected a tolerance of 0 or more, got nan"},
        {"x=abs:1e-6,", "'': expected ulps:N, abs:X or rel:Y"},
        {"x=ulp:1", "'ulp:1': expected ulps:N, abs:X or rel:Y"},
        {"x=abs:one", "'abs:one': expected a number"},
    };
    for (const auto& c : specs) {
        SCOPED_TRACE(c.text);
        try {
            parseSignalTolerance(c.text);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
    // text() formats the parsed numbers anew instead of returning the input, so 1e-6 comes back as
    // 1e-06. Reports print tolerances in this form, and expected strings must use it.
    EXPECT_EQ(parseSignalTolerance("Model*=abs:1e-6,rel:1e-5").tolerance.text(), "abs:1e-06,rel:1e-05");
    // "bits" is a valid spec as well, although the error messages above list just ulps, abs and
    // rel.
    EXPECT_EQ(parseSignalTolerance("x=bits").tolerance.text(), "bits");
}

TEST_F(CompareTraces, TimesMustIncrease)
{
    try {
        compare("time,x\n0,1\n0.01,1\n0.01,2\n", "time,x\n0,1\n");
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("a.csv line 4: time 0.01 is not after the time of the row before (0.01)"),
                  std::string::npos)
            << error.what();
    }
}

// Calls the comparison and the JSON formatting separately. The two signals cover different parts
// of the report: x differs by one ulp at tick 1, counted from 0, and y is NaN on both sides in the
// first row, which is equal, then inf against NaN.
TEST_F(CompareTraces, TheJsonReportHoldsEachSignalsVerdict)
{
    write("a.csv", "time,x,y\n0,1,nan\n0.01,2,inf\n");
    write("b.csv", "time,x,y\n0,1,nan\n0.01,2.0000002,nan\n");
    CompareOptions options;
    options.a = path("a.csv");
    options.b = path("b.csv");
    const CompareResult result = compareTraceFiles(options);
    const std::string json = compareJson(result);
    // Plain text fragments, so key names, spacing and quoting are all part of what is checked. NaN
    // appears as the string "nan" because JSON has no number for it.
    for (const char* words : {"\"verdict\": \"different\"", "\"a_bits\": \"0x40000000\"", "\"b_bits\": \"0x40000001\"",
                              "\"tick\": 1", "\"max_ulps\": 1", "\"nan_or_inf\": 1", "\"b\": \"nan\""})
        EXPECT_NE(json.find(words), std::string::npos) << words << "\n" << json;
}

// The reference has fewer rows and columns than the result: the rows at 0 and 0.03 and the signal
// x have no counterpart and must not count as differences.
TEST_F(CompareTraces, AReferenceIsReadWithTheOptionsBesideIt)
{
    write("m_ref.csv", "time,y\n0.01,1\n0.02,2\n");
    // The time 0.020000000000000004 isn't the double 0.02, so exact matching would not pair this
    // row. Its y, 2.000001, is off by about 4.8e-7 relative to 2, which lies between the two
    // RelTol values tried below.
    const std::string result = "time,x,y\n0,7,0\n0.01,7,1\n0.020000000000000004,7,2.000001\n0.03,7,3\n";
    // Writes the .opt file again for each call, next to m_ref.csv and with the same stem, and
    // returns the exit code with both streams joined, so the checks don't depend on which stream
    // carries a note.
    const auto run = [&](const std::string& opt) {
        write("m_ref.opt", opt);
        write("r.csv", result);
        CompareOptions options;
        options.a = path("r.csv");
        options.b = path("m_ref.csv");
        std::ostringstream out, err;
        const int code = compareTraces(options, out, err);
        return std::make_pair(code, out.str() + err.str());
    };
    // More rows and columns in the result, its times a little off the ticks, within RelTol.
    const auto [code, text] = run("StartTime, 0.0\nStopTime,  0.02\nStepSize,  0.01\nRelTol,    1e-06\n");
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("agree: 2 rows, 1 signal, within the tolerance"), std::string::npos) << text;
    EXPECT_NE(text.find("is a reference: its rows and columns are compared, with times within 1e-08 s and the RelTol "
                        "1e-06 of its .opt file"),
              std::string::npos)
        << text;
    // Same data with a smaller RelTol: 4.8e-7 is now too much, which shows that the value from the
    // file is really applied.
    EXPECT_EQ(run("StartTime, 0.0\nStopTime,  0.02\nStepSize,  0.01\nRelTol,    1e-08\n").first, 1);
    try {
        run("StartTime, 0.0\nStepSize, ten\n");
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("m_ref.opt:2: expected 'Key, number', got 'StepSize, ten'"),
                  std::string::npos)
            << error.what();
    }
}

// Checks the script's text; no plotting program is run.
TEST(DifferencePlot, MarksTheFirstFailureAndDrawsTheBand)
{
    DifferencePlotData data;
    data.title = "a.csv vs b.csv";
    data.nameA = "a.csv";
    data.nameB = "b.csv";
    // In order: name, tolerance text, time of the first failure, then times, A, B and the
    // half-width of the band. The script's rows are time, a, b, b - a, -band, band, so the last
    // one reads 0.02, 1, 1.5, 0.5, -2.4e-07, 2.4e-07, and a band of 0 gives "-0" as its lower
    // edge.
    data.signals.push_back({"regulator", "ulps:2", 0.02, {0, 0.01, 0.02}, {1, 1, 1}, {1, 1, 1.5}, {0, 0, 2.4e-7}});
    const std::string script = makeDifferencePlotScript(data, "diff.svg", "/tmp/x.svg");
    for (const char* words :
         {"$d0 << EOD\n0,1,1,0,-0,0\n", "0.02,1,1.5,0.5,-2.4e-07,2.4e-07\n",
          "set arrow 1 from first 0.02, graph 0 to first 0.02, graph 1", "title 'first failure at 0.02'",
          "using 1:5:6 with filledcurves", "'regulator: difference b - a, tolerance ulps:2'"})
        EXPECT_NE(script.find(words), std::string::npos) << words << "\n" << script;
    EXPECT_THROW(checkDifferencePlotName("diff.gif"), InputError);
}

// Ordinary arithmetic would let an infinity through. Its bits, 0x7f800000, come directly after
// those of the largest finite float, 0x7f7fffff, so 1 ulp would cover the gap; and an infinite
// difference is not greater than an infinite tolerance. Infinities therefore need a rule that
// comes before the tolerances, while the last case keeps that rule from reaching large finite
// numbers.
TEST_F(CompareTraces, AnInfinityEqualsOnlyItselfWhateverTheTolerance)
{
    const struct {
        const char* what;
        const char* a;
        const char* b;
        std::optional<double> absTol, relTol;
        std::optional<std::uint32_t> ulps;
        int code;
    } cases[] = {
        {"inf and the largest finite are 1 ulp apart", "inf", "3.4028235e38", 1e30, 1.0, 1, 1},
        {"-inf and the lowest finite", "-inf", "-3.4028235e38", {}, {}, 100, 1},
        {"inf against 1 within any relative tolerance", "inf", "1", {}, 1.0, {}, 1},
        {"inf against -inf", "inf", "-inf", {}, 2.0, {}, 1},
        {"an infinite absolute tolerance", "inf", "0", std::numeric_limits<double>::infinity(), {}, {}, 1},
        {"inf against itself", "inf", "inf", 0.0, 0.0, 0, 0},
        {"-inf against itself", "-inf", "-inf", {}, {}, {}, 0},
        {"the largest finite within 1 ulp of its neighbour", "3.4028235e38", "3.4028233e38", {}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each side becomes a trace of one row with a single signal, so the verdict rests on this
        // one pair of values.
        const Result result = compare(std::string("time,x\n0,") + c.a + "\n", std::string("time,x\n0,") + c.b + "\n",
                                      c.absTol, c.relTol, c.ulps);
        EXPECT_EQ(result.code, c.code) << result.out;
    }
}

// The words must follow the count in each phrase separately: the second comparison has 1 row in A
// and 2 in B within the same report.
TEST_F(CompareTraces, CountsInTheSingular)
{
    EXPECT_NE(compare("time,x\n0,1\n", "time,x\n0,1\n").out.find("agree: 1 row, 1 signal, bit for bit"),
              std::string::npos);
    // Rows missing on one side don't end the comparison. The row at time 0 is in both and differs,
    // which gives "1 of 1 row", while 0.01 is only in B.
    const Result differ = compare("time,x\n0,1\n", "time,x\n0,2\n0.01,2\n");
    EXPECT_NE(differ.out.find("differ: 1 of 1 row\n"), std::string::npos) << differ.out;
    EXPECT_NE(differ.out.find(" has 1 row, "), std::string::npos) << differ.out;
    EXPECT_NE(differ.out.find(" has 2 rows; 1 only in "), std::string::npos) << differ.out;
    EXPECT_NE(differ.out.find("; compared the 1 they share\n"), std::string::npos) << differ.out;
}

TEST_F(CompareTraces, NamesTheFirstDifferenceAndSummarisesEachColumn)
{
    // Three rows differ: x at 0.01 by one ulp, y at 0.02 by the sign of zero, x at 0.03 by two
    // ulps. B's blank line is no data row but still counts as a line.
    const Result result = compare("time,x,y\n0,1,0\n0.01,2,0\n0.02,3,0\n0.03,4,0\n",
                                  "time,x,y\n0,1,0\n\n0.01,2.0000002,0\n0.02,3,-0\n0.03,4.000001,0\n");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.out.find(" differ: 3 of 4 rows\n"), std::string::npos) << result.out;
    // Row 2 is line 3 of A but line 4 of B (which has a blank line).
    EXPECT_NE(result.out.find("first difference: data row 2 at time 0.01 (" + path("a.csv") + " line 3, " +
                              path("b.csv") + " line 4), column 'x': 2 (0x40000000) vs 2.0000002 (0x40000001)\n"),
              std::string::npos)
        << result.out;
    // The maxima for x come from its last row: two ulps at 4 are 9.53674e-07, or 2.38419e-07
    // relative to 4. For y, -0 against 0 is outside "bits" although its distances are 0. Data rows
    // are counted from 1 but ticks from 0, so data row 2 above is tick 1 here.
    EXPECT_NE(
        result.out.find("signal  verdict  tolerance  compared  outside  NaN/inf      max abs      max rel  max ulps  "
                        "first outside\n"
                        "x       FAIL     bits              4        2        0  9.53674e-07  2.38419e-07         2  "
                        "tick 1 (time 0.01)\n"
                        "y       FAIL     bits              4        1        0            0            0         0  "
                        "tick 2 (time 0.02)\n"),
        std::string::npos)
        << result.out;
    // Same place as the first difference above, but counted for x alone: 2 of its 4 rows, where
    // the whole trace has 3.
    EXPECT_NE(result.out.find("x: 2 of 4 rows outside bits; the first at tick 1, time 0.01 (" + path("a.csv") +
                              " line 3, " + path("b.csv") + " line 4): 2 (0x40000000) vs 2.0000002 (0x40000001)\n"),
              std::string::npos)
        << result.out;
}

// A NaN or an infinity against anything else is a difference without a distance: the table
// says "-" where a figure would read as "0 apart", and a line says what NaN/inf counts.
TEST_F(CompareTraces, ANaNAgainstANumberShowsNoDistance)
{
    // In the last case the NaN row counts as outside but adds nothing to the maxima, so the
    // figures shown are those of 1 against 1.0000001: one ulp, 1.19209e-07.
    const struct {
        const char* what;
        const char* a;
        const char* b;
        const char* row; // the table's row for x, up to the first failure
    } cases[] = {
        {"NaN against inf", "time,x\n0,nan\n", "time,x\n0,inf\n",
         "x       FAIL     ulps:1000,abs:1e+30,rel:1         1        1        1        -        -         -  "},
        {"NaN against 0", "time,x\n0,0\n", "time,x\n0,0x7fc00001\n",
         "x       FAIL     ulps:1000,abs:1e+30,rel:1         1        1        1        -        -         -  "},
        {"NaN, and a number within the tolerance", "time,x\n0,nan\n0.01,1\n", "time,x\n0,1\n0.01,1.0000001\n",
         "x       FAIL     ulps:1000,abs:1e+30,rel:1         2        1        1  1.19209e-07  1.19209e-07         1  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tolerances wide enough to accept the finite pair in the table, so that a failure can
        // come only from the NaN.
        const Result result = compare(c.a, c.b, 1e30, 1.0, 1000);
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.out.find(c.row), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("NaN/inf: a NaN or an infinity against anything but itself"), std::string::npos)
            << result.out;
    }
}

// A file taken for a MAT file (by its name, or by its header under any name) is read as one:
// one that is no MAT file is refused as such, and a build without MAT reading says so.
TEST_F(CompareTraces, AFileTakenForAMatFileIsReadAsOne)
{
    write("t.mat", "time,x\n0,1\n"); // a CSV in disguise: .mat means a MAT file
    // The explicit length of 8 is needed because the last literal begins with a NUL: without it
    // the string would be built as empty and the closing bytes of the header would be lost.
    write("m.csv", std::string("MATLAB 5.0 MAT-file, Platform: GLNXA64, Created on: Fri Dec 18 2026") +
                       std::string(60, ' ') + std::string("\0\x01IM\x0e\0\0\0", 8));
    write("a.csv", "time,x\n0,1\n");
    // The wording depends on how the program was built, but both builds must refuse the file. The
    // a.csv beside it is a proper trace, so the message has to name the other file, whichever side
    // it is on.
    const std::string words = matFilesAvailable() ? ": not a MAT file that can be read" : ": MAT files are not supported";
    const struct {
        std::string a, b, refused;
    } cases[] = {
        {path("a.csv"), path("t.mat"), path("t.mat")},
        {path("t.mat"), path("a.csv"), path("t.mat")},
        {path("a.csv"), path("m.csv"), path("m.csv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        std::ostringstream out, err;
        CompareOptions options;
        options.a = c.a;
        options.b = c.b;
        try {
            compareTraces(options, out, err);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            // The path must open the message and be followed directly by the reason.
            EXPECT_EQ(std::string(error.what()).rfind(c.refused + words, 0), 0u) << error.what();
        }
    }
}

// The note goes to the error stream and leaves the exit code at 0, so a script that reads the
// report or the code isn't affected by a mere change of column order.
TEST_F(CompareTraces, NotesAnotherColumnOrderOnTheErrorStream)
{
    const Result result = compare(kReference, "time,y,x\n0,0,1\n0.01,-0,nan\n0.02,3,1.5\n");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err.rfind("modelhost: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("same columns in a different order; comparing them by name"), std::string::npos);
}

TEST_F(CompareTraces, UnreadableInputIsAnInputError)
{
    const struct {
        const char* what;
        std::string other;
        std::optional<double> absTol;
        const char* words;
    } cases[] = {
        {"a value that is no number",
         "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,three\n",
         {},
         "b.csv:4:10: 'y': expected a number"},
        {"not a trace", "x,y\n1,2\n", {}, "b.csv:1:1: expected a trace whose first column is 'time'"},
        {"an error after the rows that differ",
         "time,x,y\n0,2,0\n0.01,nan,-0\n0.02,1.5,3\n0.03,1,?\n",
         {},
         "b.csv:5:8: 'y'"},
        {"a negative tolerance", kReference, -1.0, "--abs-tol: expected a tolerance of 0 or more, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            compare(kReference, c.other, c.absTol);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
    std::ostringstream out, err;
    CompareOptions missing;
    // This path isn't passed to write(), so no such file exists. The compare() helper can't be
    // used here, as it creates both of its inputs.
    missing.a = missing.b = path("missing.csv");
    EXPECT_THROW(compareTraces(missing, out, err), InputError);
}

} // namespace
} // namespace modelhost
