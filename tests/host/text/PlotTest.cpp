// Plots: what enters the gnuplot script cannot become a command, and the images are real.
#include "text/Plot.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace modelhost {
namespace {

namespace fs = std::filesystem;
using Group = PlotSeries::Group;

TEST(GnuplotLiteral, QuotesSoNothingIsInterpreted) {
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
        {"Gr\xc3\xb6\xc3\x9f" "e", "'Gr\xc3\xb6\xc3\x9f" "e'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gnuplotLiteral(c.text), c.literal);
    }
    for (const char* bad : {"a\nb", "a\rb", "tab\there", "\x7f", "\x1b[2J"})
        EXPECT_THROW(gnuplotLiteral(bad), InputError) << bad;
}

TEST(PlotScript, OnePanelPerGroupInOrderWithLegendsAndStepLines) {
    const PlotRequest request{"data.csv",
                              {{"regulator", Group::Output}, {"Gain", Group::Input}, {"Singal", Group::Input}},
                              "plot.png"};
    const PlotDataShape shape{{"time", "Singal", "Gain", "regulator"}, {true, true, true, false}, 3};
    const std::string script = makePlotScript(request, shape, "/out/plot.png.tmp");
    EXPECT_NE(script.find("set terminal pngcairo"), std::string::npos);
    EXPECT_NE(script.find("set output '" + fs::absolute("/out/plot.png.tmp").string() + "'\n"), std::string::npos);
    EXPECT_NE(script.find("set multiplot layout 2,1\n"), std::string::npos);
    const std::size_t inputs = script.find("set title 'Inputs'");
    const std::size_t outputs = script.find("set title 'Outputs'");
    ASSERT_NE(inputs, std::string::npos);
    ASSERT_NE(outputs, std::string::npos);
    EXPECT_LT(inputs, outputs);
    EXPECT_EQ(script.find("Signals"), std::string::npos) << "a panel for a group without series";
    const std::string data = "'" + fs::absolute("data.csv").string() + "'";
    EXPECT_NE(script.find(data + " skip 1 using 1:3 with steps title 'Gain'"), std::string::npos) << script;
    EXPECT_NE(script.find(data + " skip 1 using 1:2 with steps title 'Singal'"), std::string::npos) << script;
    // regulator holds no finite value (a latched NaN): its panel gets a fixed range, or gnuplot refuses it.
    EXPECT_NE(script.find("set yrange [-1:1]\nplot " + data + " skip 1 using 1:4"), std::string::npos) << script;
    EXPECT_NE(makePlotScript({"d.csv", {{"Singal", Group::Input}}, "p.SVG"}, shape, "p.tmp").find("set terminal svg"),
              std::string::npos);
}

TEST(PlotScript, RejectsWhatCannotBePlotted) {
    const PlotDataShape shape{{"time", "a"}, {true, true}, 1};
    const struct {
        const char* what;
        PlotRequest request;
        const char* words;
    } cases[] = {
        {"another format", {"d.csv", {{"a", Group::Input}}, "plot.pdf"}, "plot.pdf: a plot must be an .svg or a .png file"},
        {"no extension", {"d.csv", {{"a", Group::Input}}, "plot"}, "a plot must be an .svg or a .png file"},
        {"a series not in the data", {"d.csv", {{"b", Group::Signal}}, "p.png"}, "d.csv: no column 'b' to plot"},
        {"no series", {"d.csv", {}, "p.png"}, "p.png: nothing to plot"},
        {"a line break in a name", {"d.csv", {{"a", Group::Input}}, "p\n.png"}, "holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            makePlotScript(c.request, shape, "p.tmp");
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
}

class RenderPlot : public testing::Test {
protected:
    void SetUp() override {
        // Per test, as ctest runs tests in parallel processes.
        folder_ = fs::path(testing::TempDir()) /
                  (std::string("modelhost_plot_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        data_ = (folder_ / "data.csv").string();
        std::ofstream(data_, std::ios::binary) << "time,Singal,Gain,regulator,Model/Discrete Filter\n"
                                                  "0,1,0,nan,0\n0.01,1,0,nan,0.1\n0.02,1,2,nan,inf\n0.03,1,2,nan,0.3\n";
    }
    void TearDown() override { fs::remove_all(folder_); }

    PlotRequest request(const std::string& output) const {
        return {data_,
                {{"Singal", Group::Input}, {"Gain", Group::Input}, {"regulator", Group::Output},
                 {"Model/Discrete Filter", Group::Signal}},
                (folder_ / output).string()};
    }

    fs::path folder_;
    std::string data_;
};

#ifdef _WIN32

TEST_F(RenderPlot, NeedsTheNativeBuild) {
    try {
        renderPlot(request("p.png"));
        FAIL() << "no error";
    } catch (const RunError& error) {
        EXPECT_NE(std::string(error.what()).find("gnuplot not found: install gnuplot-nox"), std::string::npos);
    }
    EXPECT_THROW(renderPlot(request("p.pdf")), InputError);
}

#else

bool gnuplotInstalled() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        std::error_code error;
        if (end > start && fs::exists(fs::path(folders.substr(start, end - start)) / "gnuplot", error))
            return true;
        start = end + 1;
    }
    return false;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RenderPlot, WritesAValidPngAndSvgAndNothingElse) {
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    renderPlot(request("run.png"));
    EXPECT_EQ(readFile(folder_ / "run.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    renderPlot(request("run.SVG"));
    const std::string svg = readFile(folder_ / "run.SVG");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("\n<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("Model/Discrete Filter"), std::string::npos) << "the legend";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder_))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 3u) << "a temporary file is left behind";
}

TEST_F(RenderPlot, HostileNamesStayNames) {
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    const fs::path marker = folder_ / "pwned";
    const std::string attack = "x' ; system('touch " + marker.string() + "') ; print '";
    const std::string backquotes = "`touch " + marker.string() + "`";
    std::ofstream(data_, std::ios::binary) << "time,\"" << attack << "\"," << backquotes << "\n0,1,2\n0.01,2,3\n";
    renderPlot({data_, {{attack, Group::Input}, {backquotes, Group::Output}}, (folder_ / "it's <odd>.svg").string()});
    EXPECT_FALSE(fs::exists(marker)) << "a series name ran a command";
    const std::string svg = readFile(folder_ / "it's <odd>.svg");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST_F(RenderPlot, MissingGnuplotIsARunErrorThatSaysWhatToInstall) {
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    setenv("PATH", folder_.string().c_str(), 1);
    try {
        renderPlot(request("p.png"));
        ADD_FAILURE() << "no error";
    } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()), "gnuplot not found: install gnuplot-nox");
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(fs::exists(folder_ / "p.png"));
}

TEST_F(RenderPlot, GnuplotFailureIsARunErrorWithItsMessages) {
    if (!gnuplotInstalled())
        GTEST_SKIP() << "gnuplot is not installed";
    // An output folder that does not exist: gnuplot cannot open the image.
    try {
        renderPlot({data_, {{"Singal", Group::Input}}, (folder_ / "no" / "p.png").string()});
        FAIL() << "no error";
    } catch (const RunError& error) {
        EXPECT_NE(std::string(error.what()).find("gnuplot failed"), std::string::npos) << error.what();
    }
}

#endif

} // namespace
} // namespace modelhost
