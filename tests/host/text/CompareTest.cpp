// Trace CSV reading and compare's verdicts: exact by default, tolerances when asked.
#include "text/Compare.h"
#include "text/TraceCsv.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace modelhost {
namespace {

TEST(TraceReader, ReadsBitPatternsAndNumbersAndTheTimeAsADouble) {
    const std::string csv =
        "time,x,\"Model/Discrete Filter\"\n"
        "0,0x3f800000,0x1p0\n"          // bit pattern, and a hex float of the same value
        "0.01,0x7fc00001,0x3f80000\n"   // a NaN keeps its payload; seven digits are bits as well
        "1234567.89,-0,nan\n";
    TraceReader reader(std::string_view(csv), "run.csv");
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

TEST(TraceReader, ErrorsSayFileLineColumnAndWhat) {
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
        try {
            TraceReader reader(std::string_view(c.content), "t.csv");
            TraceRow row;
            while (reader.next(row)) {
            }
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

class CompareTraces : public testing::Test {
protected:
    void write(const std::string& name, const std::string& content) {
        std::ofstream(path(name), std::ios::binary) << content;
        written_.push_back(path(name));
    }
    void TearDown() override {
        for (const std::string& file : written_)
            std::remove(file.c_str());
    }
    // Per test, as ctest runs tests in parallel processes.
    static std::string path(const std::string& name) {
        return testing::TempDir() + "modelhost_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
               name;
    }

    struct Result {
        int code;
        std::string out, err;
    };
    Result compare(const std::string& a, const std::string& b, std::optional<double> absTol = {},
                   std::optional<double> relTol = {}, std::optional<std::uint32_t> ulps = {}) {
        write("a.csv", a);
        write("b.csv", b);
        std::ostringstream out, err;
        const int code = compareTraces({path("a.csv"), path("b.csv"), absTol, relTol, ulps}, out, err);
        return {code, out.str(), err.str()};
    }

    std::vector<std::string> written_;
};

const std::string kReference = "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,3\n";

TEST_F(CompareTraces, Verdicts) {
    const struct {
        const char* what;
        std::string other;
        std::optional<double> absTol, relTol;
        std::optional<std::uint32_t> ulps;
        int code;
        const char* words;
    } cases[] = {
        {"identical", kReference, {}, {}, {}, 0, "agree: 3 rows, 3 columns, bit for bit"},
        {"hex bits for the same values, another NaN payload",
         "time,x,y\n0,0x3f800000,0x00000000\n0.01,0xffc00001,0x80000000\n0.02,0x3fc00000,0x40400000\n", {}, {}, {}, 0,
         "bit for bit"},
        {"-0 against +0", "time,x,y\n0,1,0\n0.01,nan,0\n0.02,1.5,3\n", {}, {}, {}, 1,
         "first difference: data row 2 at time 0.01 (" /* file names follow */},
        {"-0 against +0 with a zero tolerance", "time,x,y\n0,1,0\n0.01,nan,0\n0.02,1.5,3\n", 0.0, {}, {}, 0,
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
        {"inf against the largest finite", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,3.4028235e38\n", {}, {}, {}, 1,
         "differ"},
        {"other columns", "time,x,z\n0,1,0\n0.01,nan,-0\n0.02,1.5,3\n", {}, {}, {}, 1,
         "record different columns; only in "},
        {"same columns in another order", "time,y,x\n0,0,1\n0.01,-0,nan\n0.02,3,1.5\n", {}, {}, {}, 0, "bit for bit"},
        {"a row less", "time,x,y\n0,1,0\n0.01,nan,-0\n", {}, {}, {}, 1, "has 3 rows, "},
        {"another time", "time,x,y\n0,1,0\n0.01,nan,-0\n0.03,1.5,3\n", {}, {}, {}, 1, "column 'time': 0.02 vs 0.03"},
        {"time within an absolute tolerance", "time,x,y\n0,1,0\n0.01,nan,-0\n0.0200000001,1.5,3\n", 1e-9, {}, {}, 0,
         "agree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = compare(kReference, c.other, c.absTol, c.relTol, c.ulps);
        EXPECT_EQ(result.code, c.code) << result.out;
        EXPECT_NE(result.out.find(c.words), std::string::npos) << result.out;
    }
}

TEST_F(CompareTraces, AnInfinityEqualsOnlyItselfWhateverTheTolerance) {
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
        const Result result = compare(std::string("time,x\n0,") + c.a + "\n", std::string("time,x\n0,") + c.b + "\n",
                                      c.absTol, c.relTol, c.ulps);
        EXPECT_EQ(result.code, c.code) << result.out;
    }
}

TEST_F(CompareTraces, CountsInTheSingular) {
    EXPECT_NE(compare("time,x\n0,1\n", "time,x\n0,1\n").out.find("agree: 1 row, 2 columns, bit for bit"),
              std::string::npos);
    const Result differ = compare("time,x\n0,1\n", "time,x\n0,2\n0.01,2\n");
    EXPECT_NE(differ.out.find("differ: 1 of 1 row\n"), std::string::npos) << differ.out;
    EXPECT_NE(differ.out.find(" has 1 row, "), std::string::npos) << differ.out;
    EXPECT_NE(differ.out.find(" has 2 rows; compared the first 1\n"), std::string::npos) << differ.out;
}

TEST_F(CompareTraces, NamesTheFirstDifferenceAndSummarisesEachColumn) {
    const Result result = compare("time,x,y\n0,1,0\n0.01,2,0\n0.02,3,0\n0.03,4,0\n",
                                  "time,x,y\n0,1,0\n\n0.01,2.0000002,0\n0.02,3,-0\n0.03,4.000001,0\n");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.out.find(" differ: 3 of 4 rows\n"), std::string::npos) << result.out;
    // Row 2 is line 3 of A but line 4 of B (which has a blank line).
    EXPECT_NE(result.out.find("first difference: data row 2 at time 0.01 (" + path("a.csv") + " line 3, " + path("b.csv") +
                              " line 4), column 'x': 2 (0x40000000) vs 2.0000002 (0x40000001)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("column  differing rows  max abs diff  max ulps\n"
                              "time                 0             0         -\n"
                              "x                    2   9.53674e-07         2\n"
                              "y                    1             0         0\n"),
              std::string::npos)
        << result.out;
}

// A NaN against a number (an infinity included) is a difference without a distance: the
// summary says NaN where a figure would read as "0 apart".
TEST_F(CompareTraces, ANaNAgainstANumberShowsAsNaNNotAsADistance) {
    const struct {
        const char* what;
        const char* a;
        const char* b;
        const char* row; // the summary's row for x
    } cases[] = {
        {"NaN against inf", "time,x\n0,nan\n", "time,x\n0,inf\n",
         "x                    1           NaN       NaN\n"},
        {"NaN against 0", "time,x\n0,0\n", "time,x\n0,0x7fc00001\n",
         "x                    1           NaN       NaN\n"},
        {"NaN, and a number within the tolerance", "time,x\n0,nan\n0.01,1\n", "time,x\n0,1\n0.01,1.0000001\n",
         "x                    1  1.19209e-07 and NaN  1 and NaN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = compare(c.a, c.b, 1e30, 1.0, 1000);
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.out.find(c.row), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("NaN: a NaN against a number"), std::string::npos) << result.out;
    }
}

TEST_F(CompareTraces, AMatFileIsRefusedAsNotRead) {
    write("t.mat", "time,x\n0,1\n"); // even a CSV in disguise: .mat means a MAT file
    write("m.csv", std::string("MATLAB 5.0 MAT-file, Platform: GLNXA64, Created on: Fri Dec 18 2026") +
                       std::string(60, ' ') + std::string("\0\x01IM\x0e\0\0\0", 8));
    write("a.csv", "time,x\n0,1\n");
    const struct {
        std::string a, b;
        std::string words;
    } cases[] = {
        {path("a.csv"), path("t.mat"), path("t.mat") + ": compare reads CSV traces only; MAT files are not read"},
        {path("t.mat"), path("a.csv"), path("t.mat") + ": compare reads CSV traces only; MAT files are not read"},
        {path("a.csv"), path("m.csv"), path("m.csv") + ":1:1: a MAT file, not CSV: modelhost reads CSV only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        std::ostringstream out, err;
        try {
            compareTraces({c.a, c.b, {}, {}, {}}, out, err);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.words, 0), 0u) << error.what();
        }
    }
}

TEST_F(CompareTraces, NotesAnotherColumnOrderOnTheErrorStream) {
    const Result result = compare(kReference, "time,y,x\n0,0,1\n0.01,-0,nan\n0.02,3,1.5\n");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err.rfind("modelhost: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("same columns in a different order; comparing them by name"), std::string::npos);
}

TEST_F(CompareTraces, UnreadableInputIsAnInputError) {
    const struct {
        const char* what;
        std::string other;
        std::optional<double> absTol;
        const char* words;
    } cases[] = {
        {"a value that is no number", "time,x,y\n0,1,0\n0.01,nan,-0\n0.02,1.5,three\n", {}, "b.csv:4:10: 'y': expected a number"},
        {"not a trace", "x,y\n1,2\n", {}, "b.csv:1:1: expected a trace whose first column is 'time'"},
        {"an error after the rows that differ", "time,x,y\n0,2,0\n0.01,nan,-0\n0.02,1.5,3\n0.03,1,?\n", {},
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
    EXPECT_THROW(compareTraces({path("missing.csv"), path("missing.csv"), {}, {}, {}}, out, err), InputError);
}

} // namespace
} // namespace modelhost
