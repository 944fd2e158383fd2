#include "Plot.h"

#include "Errors.h"
#include "Number.h"
#include "Platform.h"
#include "TextDetail.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>

namespace modelhost {
namespace {

enum class ImageFormat { Png, Svg };

ImageFormat formatOf(const std::string& output) {
    std::string extension = std::filesystem::path(output).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (extension == ".png")
        return ImageFormat::Png;
    if (extension == ".svg")
        return ImageFormat::Svg;
    throw InputError(output + ": a plot must be an .svg or a .png file");
}

constexpr int kWidth = 1000;
constexpr int kPanelHeight = 280;

// The data as the inline datablock $data: per row the time, then the series in their order,
// comma-separated. Numbers only, no header line: gnuplot ends the block at a line starting
// with its terminator, so no name may ever stand at the start of one of its lines.
void appendDatablock(std::string& script, const PlotData& data) {
    script.reserve(script.size() + 64 + data.rows * (24 + 12 * data.series.size()));
    script += "$data << EOD\n";
    char text[kNumberTextCapacity + 8];
    for (std::size_t row = 0; row < data.rows; ++row) {
        const double time = data.time[row];
        // "nan" for every NaN, as formatShortest writes it; to_chars gives "inf" and "-inf".
        script.append(text, std::isnan(time) ? std::copy_n("nan", 3, text)
                                             : std::to_chars(text, text + sizeof text, time).ptr);
        for (const PlotSeries& series : data.series) {
            script += ',';
            script.append(text, formatShortest(series.values[row], text));
        }
        script += '\n';
    }
    script += "EOD\n";
}

} // namespace

std::string gnuplotLiteral(std::string_view text) {
    std::string literal = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            throw InputError("plot: " + detail::quoted(text) + " holds a control character");
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    return literal + "'";
}

std::string makePlotScript(const PlotData& data, const std::string& output, std::string_view imagePath) {
    const ImageFormat format = formatOf(output);
    gnuplotLiteral(output); // the image is written next to it, under a name derived from it
    if (data.rows > 0 && data.time == nullptr)
        throw InputError(output + ": no times to plot");
    for (const PlotSeries& series : data.series)
        if (data.rows > 0 && series.values == nullptr)
            throw InputError(output + ": no values of " + detail::quoted(series.name) + " to plot");

    struct Panel {
        PlotSeries::Group group;
        const char* title;
    };
    const Panel panels[] = {{PlotSeries::Group::Input, "Inputs"},
                            {PlotSeries::Group::Output, "Outputs"},
                            {PlotSeries::Group::Signal, "Signals"}};
    int panelCount = 0;
    for (const Panel& panel : panels)
        panelCount += std::any_of(data.series.begin(), data.series.end(),
                                  [&](const PlotSeries& s) { return s.group == panel.group; });
    if (panelCount == 0)
        throw InputError(output + ": nothing to plot");

    const std::string size = std::to_string(kWidth) + "," + std::to_string(kPanelHeight * panelCount);

    std::string script;
    script += "set encoding utf8\n";
    appendDatablock(script, data);
    if (format == ImageFormat::Png)
        script += "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
                  "  set terminal pngcairo noenhanced size " + size + " font 'sans,10'\n"
                  "} else {\n"
                  "  set terminal png noenhanced size " + size + "\n"
                  "}\n";
    else
        script += "set terminal svg noenhanced size " + size + " font 'sans,10' background rgb 'white'\n";
    // An absolute path: gnuplot takes an output starting with '|' as a pipe; one starting with
    // '/' is always a plain file.
    script += "set output " + gnuplotLiteral(std::filesystem::absolute(std::string(imagePath)).string()) + "\n";
    // Fixed margins keep the time axes of all panels aligned; the right one holds the legend.
    std::size_t longestName = 0;
    for (const PlotSeries& series : data.series)
        longestName = std::max(longestName, series.name.size());
    const std::size_t rightMargin = std::clamp<std::size_t>(longestName + 10, 16, 60);
    script += "set datafile separator comma\n"
              "set grid\n"
              "set key outside right top\n"
              "set offsets graph 0, 0, 0.05, 0.05\n"
              "set lmargin 12\n"
              "set rmargin " + std::to_string(rightMargin) + "\n"
              "set multiplot layout " + std::to_string(panelCount) + ",1\n";
    // gnuplot cannot scale an axis without a single finite value: give such axes a range.
    if (std::none_of(data.time, data.time + data.rows, [](double t) { return std::isfinite(t); }))
        script += "set xrange [0:1]\n";
    int panelsDrawn = 0;
    for (const Panel& panel : panels) {
        std::string plot;
        bool anyFinite = false;
        for (std::size_t index = 0; index < data.series.size(); ++index) {
            const PlotSeries& series = data.series[index];
            if (series.group != panel.group)
                continue;
            anyFinite = anyFinite || (data.rows > 0 && series.hasFiniteValue);
            plot += plot.empty() ? "plot " : ", \\\n     ";
            plot += "$data using 1:" + std::to_string(index + 2) + " with steps title " + gnuplotLiteral(series.name);
        }
        if (plot.empty())
            continue;
        const bool last = ++panelsDrawn == panelCount;
        script += std::string("set title '") + panel.title + "'\n" + (last ? "set xlabel 'time [s]'\n" : "") +
                  (anyFinite ? "set autoscale y\n" : "set yrange [-1:1]\n") + plot + "\n";
    }
    script += "unset multiplot\n"
              "unset output\n";
    return script;
}

void renderPlot(const PlotData& data, const std::string& output) {
    const std::string temporary = output + ".tmp" + uniqueToken();
    const std::string script = makePlotScript(data, output, temporary);

    const ProgramResult gnuplot = runProgram("gnuplot", script);
    if (!gnuplot.started) {
#ifdef _WIN32
        throw RunError("gnuplot not found: install gnuplot-nox (plotting needs the native Linux build of modelhost)");
#else
        throw RunError("gnuplot not found: install gnuplot-nox");
#endif
    }
    const int status = gnuplot.exitStatus;
    std::error_code sizeError;
    const bool written = status == 0 && std::filesystem::file_size(temporary, sizeError) > 0 && !sizeError;
    std::error_code renameError;
    if (written)
        std::filesystem::rename(temporary, output, renameError);
    if (!written || renameError) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (renameError)
            throw RunError(output + ": cannot write the plot: " + renameError.message());
        throw RunError(output + ": gnuplot failed" + (status != 0 ? " (exit " + std::to_string(status) + ")" : "") +
                       (gnuplot.messages.empty() ? std::string() : ":\n" + gnuplot.messages));
    }
}

} // namespace modelhost
