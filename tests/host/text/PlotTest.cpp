// Plots: what enters the gnuplot script cannot become a command, and the images are real.
#include "text/Plot.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace modelhost {
namespace {

namespace fs = std::filesystem;
using Group = PlotSeries::Group;

// A single quote is doubled and the rest passes unchanged: a lone ' becomes '''', two outer quotes
// around a doubled one. Within single quotes gnuplot expands neither backquotes nor @ macros nor
// backslashes, so those cases expect the text as it is.
TEST(GnuplotLiteral, QuotesSoNothingIsInterpreted)
{
    const struct {
        const char* text;
        const char* literal;
    } cases[] = {
        {"Gain", "'Gain'"},
        {"Model/Discrete Filter", "'Model/Discrete Filter'"},
        {"it's", "'it''s'"},
        {"'", "''''"},
        {"a' ; system('touch x') ; '", "'a'' ; system(''touch x'') ; '''"},
        {"`touch x` @GPVAL_TERM \\n \"q\"", "'`touch x` @GPVAL_TERM \\n \"q\"'"},
        {"", "''"},
        {"Gr\xc3\xb6\xc3\x9f"
         "e",
         "'Gr\xc3\xb6\xc3\x9f"
         "e'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gnuplotLiteral(c.text), c.literal);
    }
    // Control characters are refused rather than escaped: a line break would end the literal in
    // the middle of a script line.
    for (const char* bad : {"a\nb", "a\rb", "tab\there", "\x7f", "\x1b[2J"})
        EXPECT_THROW(gnuplotLiteral(bad), InputError) << bad;
}

// Series over shared storage; rows taken from the time column.
struct Recording {
    std::vector<double> time;
    std::vector<std::vector<float>> values;
    // The result points into this object's vectors, so the Recording must outlive it and stay
    // unchanged meanwhile. Each value column has to be as long as `time`, whose size becomes the
    // row count. A series beyond the last column keeps the values pointer it came with.
    PlotData data(std::vector<PlotSeries> series) const
    {
        for (std::size_t i = 0; i < series.size() && i < values.size(); ++i) {
            series[i].values = values[i].data();
            series[i].hasFiniteValue =
                std::any_of(values[i].begin(), values[i].end(), [](float v) { return std::isfinite(v); });
        }
        return {time.data(), time.size(), std::move(series), {}};
    }
};

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The lines of the datablock $data in `script`, up to its terminator.
std::vector<std::string> datablockOf(const std::string& script)
{
    const std::string begin = "$data << EOD\n";
    const std::size_t start = script.find(begin);
    if (start == std::string::npos)
        return {};
    std::vector<std::string> lines;
    std::istringstream in(script.substr(start + begin.size()));
    // The terminator is read but not returned. A script without the block and a block without
    // lines both give an empty vector.
    for (std::string line; std::getline(in, line) && line != "EOD";)
        lines.push_back(line);
    return lines;
}

TEST(PlotScript, OnePanelPerGroupInOrderWithLegendsAndStepLines)
{
    const Recording recording{{0, 0.01, 0.02}, {{0, 1, 1}, {1, 2, 3}, {kNan, kNan, kNan}}};
    // Series i is column i + 2 of the datablock, as column 1 holds the time. Columns for points on
    // a panel's edge follow the last series, so regulator is column 4 and its NaNs are column 5.
    const PlotData data = recording.data({{"Singal", Group::Input}, {"Gain", Group::Input}, {"regulator", Group::Output}});
    const std::string script = makePlotScript(data, "plot.png", "/out/plot.png.tmp");
    EXPECT_NE(script.find("set terminal pngcairo"), std::string::npos);
    EXPECT_NE(script.find("set output '" + fs::absolute("/out/plot.png.tmp").string() + "'\n"), std::string::npos);
    EXPECT_NE(script.find("set multiplot layout 2,1\n"), std::string::npos);
    const std::size_t block = script.find("$data << EOD\n");
    const std::size_t inputs = script.find("set title 'Inputs'");
    const std::size_t outputs = script.find("set title 'Outputs'");
    ASSERT_NE(block, std::string::npos);
    ASSERT_NE(inputs, std::string::npos);
    ASSERT_NE(outputs, std::string::npos);
    EXPECT_LT(block, inputs) << "the data is defined before it is plotted";
    EXPECT_LT(inputs, outputs);
    EXPECT_EQ(script.find("Signals"), std::string::npos) << "a panel for a group without series";
    EXPECT_EQ(script.find("set xrange"), std::string::npos) << "finite times need no fixed range";
    EXPECT_NE(script.find("set autoscale y\nplot $data using 1:2 with steps title 'Singal', \\\n"
                          "     $data using 1:3 with steps title 'Gain'\n"),
              std::string::npos)
        << script;
    // regulator holds no finite value (a latched NaN): its panel gets a fixed range, or gnuplot refuses it,
    // and its NaNs are points on the bottom edge in its colour.
    EXPECT_NE(script.find("set yrange [-1:1]\nplot $data using 1:4 with steps title 'regulator', \\\n"
                          "     $data using 1:5 with points pt 2 ps 1.2 lc 1 title 'regulator: NaN'\n"),
              std::string::npos)
        << script;
    EXPECT_EQ(script.find("set arrow"), std::string::npos) << "no re-init, no line";
    // The second argument picks the terminal, whatever the case of its extension. The third is the
    // file that gnuplot is told to write.
    EXPECT_NE(makePlotScript(recording.data({{"Singal", Group::Input}}), "p.SVG", "p.tmp").find("set terminal svg"),
              std::string::npos);
}

TEST(PlotScript, TheDatablockCarriesEveryValueExactly)
{
    const float third = 1.0f / 3;
    const Recording recording{{0, 0.1, 1.0 / 3, 1e-3, 2.5},
                              {{0.1f, third, kNan, kInf, -kInf},
                               {-0.0f, 1e-45f, 3.4028235e38f, 16777216.0f, -1.5e-7f},
                               {kNan, -kNan, kNan, kNan, kNan}}};
    const PlotData data = recording.data({{"a", Group::Input}, {"b", Group::Signal}, {"latched", Group::Output}});
    const std::string script = makePlotScript(data, "p.svg", "p.tmp");
    // Then the edge points: a's +inf, -inf and NaN, latched's NaN. a's finite values span 0.1 ..
    // 1/3 (as binary32), 5% more on either side is its panel's range, whose edges the points are on.
    const double first = 0.1f, last = third;
    // Computed in double from the binary32 end values, as the script's text is compared digit by
    // digit. The span is about 0.2333, which puts low near 0.0883 and high near 0.345.
    const double low = first - (last - first) * 0.05, high = last + (last - first) * 0.05;
    const auto text = [](double value) {
        char digits[40];
        return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    // After the time and three series come four edge columns: +inf, -inf and NaN of `a`, then NaN
    // of `latched`, with ? where a row has no such point. At time 0.001 `a` is +inf, so column 5
    // holds high and columns 6 and 7 hold ?. `latched` has no finite value, so its points sit at
    // -1, the bottom of its fixed range. Times print as doubles but values as binary32, hence
    // 0.3333333333333333 and 0.33333334.
    const std::vector<std::string> expected = {
        "0,0.1,-0,nan,?,?,?,-1",
        "0.1,0.33333334,1e-45,nan,?,?,?,-1",
        "0.3333333333333333,nan,3.4028235e+38,nan,?,?," + text(low) + ",-1",
        "0.001,inf,16777216,nan," + text(high) + ",?,?,-1",
        "2.5,-inf,-1.5e-07,nan,?," + text(low) + ",?,-1",
    };
    EXPECT_EQ(datablockOf(script), expected) << script;
    EXPECT_NE(script.find("set yrange [" + text(low) + ":" + text(high) +
                          "]\n"
                          "plot $data using 1:2 with steps title 'a', \\\n"
                          "     $data using 1:5 with points pt 9 ps 1.2 lc 1 title 'a: +inf', \\\n"
                          "     $data using 1:6 with points pt 11 ps 1.2 lc 1 title 'a: -inf', \\\n"
                          "     $data using 1:7 with points pt 2 ps 1.2 lc 1 title 'a: NaN'\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("set yrange [-1:1]\nplot $data using 1:4 with steps title 'latched', \\\n"
                          "     $data using 1:8 with points pt 2 ps 1.2 lc 1 title 'latched: NaN'\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("set autoscale y\nplot $data using 1:3 with steps title 'b'\n"), std::string::npos) << script;
}

TEST(PlotScript, AxesWithoutAFiniteValueOrWithOneGetARange)
{
    const struct {
        const char* what;
        std::vector<double> time;
        const char* xrange; // nullptr: none
    } cases[] = {
        {"finite times", {0, 0.5}, nullptr},
        {"one finite time: a range around it", {std::nan(""), 2.0}, "set xrange [1.5:2.5]\n"},
        {"a single row", {30.0}, "set xrange [27:33]\n"},
        {"no finite time", {std::nan(""), std::numeric_limits<double>::infinity()}, "set xrange [0:1]\n"},
        {"no rows", {}, "set xrange [0:1]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The range reaches 0.5 to either side of time 2 but 3 to either side of 30. Whether
        // points replace steps depends on the number of rows, not of finite times: the case with
        // NaN and 2.0 has two rows and keeps its steps.
        const Recording recording{c.time, {std::vector<float>(c.time.size(), 1.0f)}};
        PlotData data = recording.data({{"a", Group::Input}});
        data.series[0].hasFiniteValue = true; // without rows there is no value, whatever the flag says
        const std::string script = makePlotScript(data, "p.png", "p.tmp");
        if (c.xrange)
            EXPECT_NE(script.find(c.xrange), std::string::npos) << script;
        else
            EXPECT_EQ(script.find("set xrange"), std::string::npos) << script;
        // One row cannot make a line: it is drawn as points.
        EXPECT_EQ(script.find(" with points pt 7 ") != std::string::npos, c.time.size() == 1) << script;
        EXPECT_EQ(script.find("set yrange [-1:1]\n") != std::string::npos, c.time.empty()) << script;
        EXPECT_EQ(datablockOf(script).size(), c.time.size()) << script;
    }
}

TEST(PlotScript, ReinitTimesAreDashedLinesThroughEveryPanelWithOneLegendEntry)
{
    const Recording recording{{0, 0.01, 0.02}, {{1, 2, 3}, {4, 5, 6}}};
    PlotData data = recording.data({{"Gain", Group::Input}, {"regulator", Group::Output}});
    // The second time falls between two rows: a re-init line needs no sample at its time.
    data.reinitTimes = {0.01, 0.015};
    std::string script = makePlotScript(data, "p.svg", "p.tmp");
    const std::size_t multiplot = script.find("set multiplot");
    // The arrows are set before the multiplot starts, so they hold for all panels drawn in it.
    // Their x is a time on the axis, while y runs from 0 to 1 of the panel's height, whatever its
    // range. A missing arrow makes find return npos, the largest size_t, so the comparison fails
    // then too.
    EXPECT_LT(script.find("set arrow from first 0.01, graph 0 to first 0.01, graph 1 nohead back lc rgb '#808080' dt 2\n"),
              multiplot)
        << script;
    EXPECT_LT(script.find("set arrow from first 0.015, graph 0 to first 0.015, graph 1 nohead"), multiplot) << script;
    // Arrows get no entry in gnuplot's key. An extra plot of NaN, which draws nothing, supplies
    // one in the same colour and dash.
    const std::string legend = "     NaN with lines lc rgb '#808080' dt 2 title 're-init'\n";
    EXPECT_NE(script.find("title 'Gain', \\\n" + legend), std::string::npos) << script;
    // The first and the last match being the same means a single one. The check above is needed
    // beside it, since without a match both would be npos and equal.
    EXPECT_EQ(script.find(legend), script.rfind(legend)) << "one legend entry, in the first panel";

    // All 1500 times are equal, yet 1000 arrows are expected: the cap counts entries, not distinct
    // times, and the legend gives both numbers.
    data.reinitTimes.assign(1500, 0.005);
    script = makePlotScript(data, "p.svg", "p.tmp");
    std::size_t arrows = 0;
    for (std::size_t at = script.find("set arrow"); at != std::string::npos; at = script.find("set arrow", at + 1))
        ++arrows;
    EXPECT_EQ(arrows, 1000u);
    EXPECT_NE(script.find("title 're-init (the first 1000 of 1500)'"), std::string::npos);
}

TEST(PlotScript, RejectsWhatCannotBePlotted)
{
    const Recording recording{{0}, {{1}}};
    const PlotData good = recording.data({{"a", Group::Input}});
    // The copies share the recording's storage through their pointers. Here `b` is added without a
    // values pointer; noTimes below loses its time column but keeps its row count of 1.
    PlotData noValues = good;
    noValues.series.push_back({"b", Group::Signal});
    PlotData noTimes = good;
    noTimes.time = nullptr;
    const struct {
        const char* what;
        PlotData data;
        const char* output;
        const char* words;
    } cases[] = {
        {"another format", good, "plot.pdf", "plot.pdf: a plot must be an .svg or a .png file"},
        {"no extension", good, "plot", "a plot must be an .svg or a .png file"},
        {"a series without values", noValues, "p.png", "p.png: no values of 'b' to plot"},
        {"rows without times", noTimes, "p.png", "p.png: no times to plot"},
        {"no series", recording.data({}), "p.png", "p.png: nothing to plot"},
        {"a line break in a name", good, "p\n.png", "holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            makePlotScript(c.data, c.output, "p.tmp");
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
}

class RenderPlot : public testing::Test {
protected:
    void SetUp() override
    {
        // Per test, as ctest runs tests in parallel processes.
        folder_ = fs::path(testing::TempDir()) /
                  (std::string("modelhost_plot_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left the folder behind, and old images in it would
        // upset the count of files and the check that no image exists.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    PlotData data() const
    {
        return recording_.data({{"Singal", Group::Input},
                                {"Gain", Group::Input},
                                {"regulator", Group::Output},
                                {"Model/Discrete Filter", Group::Signal}});
    }
    std::string output(const std::string& name) const { return (folder_ / name).string(); }

    fs::path folder_;
    // The column of NaN and the one infinity take these renders through the fixed range and the
    // edge points. As a member it lives as long as the test, so the pointers from data() stay
    // valid.
    const Recording recording_{{0, 0.01, 0.02, 0.03},
                               {{1, 1, 1, 1}, {0, 0, 2, 2}, {kNan, kNan, kNan, kNan}, {0, 0.1f, kInf, 0.3f}}};
};

#ifdef _WIN32

TEST_F(RenderPlot, NeedsTheNativeBuild)
{
    try {
        renderPlot(data(), output("p.png"));
        FAIL() << "no error";
    } catch (const RunError& error) {
        EXPECT_NE(std::string(error.what()).find("gnuplot not found: install gnuplot-nox"), std::string::npos);
    }
    // InputError rather than RunError shows that the format is checked before gnuplot is looked
    // for.
    EXPECT_THROW(renderPlot(data(), output("p.pdf")), InputError);
}

#else

bool gnuplotInstalled()
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    // min() turns npos into the end of the string for the last folder. "/usr/bin:/bin" has 13
    // characters: the first pass takes 0 to 8, the second 9 to 13, then start is 14 and the loop
    // ends. Empty entries are skipped.
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        std::error_code error;
        if (end > start && fs::exists(fs::path(folders.substr(start, end - start)) / "gnuplot", error))
            return true;
        start = end + 1;
    }
    return false;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RenderPlot, WritesAValidPngAndSvgAndNothingElse)
{
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    renderPlot(data(), output("run.png"));
    EXPECT_EQ(readFile(folder_ / "run.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    renderPlot(data(), output("run.SVG"));
    const std::string svg = readFile(folder_ / "run.SVG");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("\n<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("Model/Discrete Filter"), std::string::npos) << "the legend";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder_))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u) << "a temporary file is left behind";
}

TEST_F(RenderPlot, HostileNamesStayNames)
{
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    const fs::path marker = folder_ / "pwned";
    // If the quote were not doubled it would close the literal, and system() would create the
    // marker file. The next name aims at the same through command substitution, so one look at the
    // marker covers both.
    const std::string attack = "x' ; system('touch " + marker.string() + "') ; print '";
    const std::string backquotes = "`touch " + marker.string() + "`";
    const Recording recording{{0, 0.01}, {{1, 2}, {2, 3}}};
    renderPlot(recording.data({{attack, Group::Input}, {backquotes, Group::Output}}), output("it's <odd>.svg"));
    EXPECT_FALSE(fs::exists(marker)) << "a series name ran a command";
    const std::string svg = readFile(folder_ / "it's <odd>.svg");
    // The image has to be complete as well: a script that broke on these names would leave no
    // marker either.
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST_F(RenderPlot, MissingGnuplotIsARunErrorThatSaysWhatToInstall)
{
    const char* saved = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    const std::string path = saved ? saved : "";
    setenv("PATH", folder_.string().c_str(), 1);
    try {
        renderPlot(data(), output("p.png"));
        // ADD_FAILURE carries on where FAIL would return from the test, so PATH is still put back
        // below for tests that run later in the same process.
        ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()), "gnuplot not found: install gnuplot-nox");
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(fs::exists(folder_ / "p.png"));
}

TEST_F(RenderPlot, GnuplotFailureIsARunErrorWithItsMessages)
{
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    // An output folder that does not exist: gnuplot cannot open the image.
    try {
        renderPlot(recording_.data({{"Singal", Group::Input}}), (folder_ / "no" / "p.png").string());
        FAIL() << "no error";
    } catch (const RunError& error) {
        EXPECT_NE(std::string(error.what()).find("gnuplot failed (exit "), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("cannot open file"), std::string::npos) << "gnuplot's own words";
    }
}

TEST_F(RenderPlot, ARecordingWithoutRowsStillDraws)
{
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    // An empty datablock: both axes fall back to fixed ranges, which gnuplot accepts.
    const Recording empty{{}, {{}, {}}};
    // data() of an empty vector may be null. With a row count of 0 that has to be accepted, while
    // a series without values beside one row is the "no values" error tested above.
    renderPlot(empty.data({{"Gain", Group::Input}, {"regulator", Group::Output}}), output("empty.svg"));
    EXPECT_NE(readFile(folder_ / "empty.svg").find("</svg>"), std::string::npos);
}

#endif

} // namespace
} // namespace modelhost
