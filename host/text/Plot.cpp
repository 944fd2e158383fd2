#include "Plot.h"

#include "Errors.h"
#include "Number.h"
#include "Platform.h"
#include "TextDetail.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace modelhost {
namespace {

enum class ImageFormat { Png, Svg };

ImageFormat formatOf(const std::string& output)
{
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
// Re-init lines beyond this many are left out (the legend says so): a plot of a run with
// re-inits at thousands of ticks would be a grey wall anyway.
constexpr std::size_t kMaxReinitLines = 1000;

// The values that a held line cannot show: gnuplot leaves a gap where a value is not finite.
// They are drawn as points on the panel's edge instead, one kind of point per kind of value.
enum class Special { PlusInf, MinusInf, NaN };
constexpr Special kSpecials[] = {Special::PlusInf, Special::MinusInf, Special::NaN};

bool isSpecial(float value, Special kind)
{
    switch (kind) {
    case Special::PlusInf: return value == std::numeric_limits<float>::infinity();
    case Special::MinusInf: return value == -std::numeric_limits<float>::infinity();
    case Special::NaN: break;
    }
    return std::isnan(value);
}

// A datablock column of edge points: where the series holds `kind`, the edge's height,
// elsewhere "?" (a missing value: no point).
struct MarkerColumn {
    std::size_t series;
    Special kind;
    double height = 0.0;
    int column = 0; // in the datablock, 1-based
};

void appendNumber(std::string& script, double value)
{
    char text[kNumberTextCapacity + 8];
    // "nan" for every NaN, whatever its sign (a gap in the curve); to_chars gives "inf" and "-inf".
    script.append(text,
                  std::isnan(value) ? std::copy_n("nan", 3, text) : std::to_chars(text, text + sizeof text, value).ptr);
}

std::string numberText(double value)
{
    std::string text;
    appendNumber(text, value);
    return text;
}

// The data as the inline datablock $data: per row the time, then the series in their order,
// then the marker columns, comma-separated. Numbers only, no header line: gnuplot ends the
// block at a line starting with its terminator, so no name may ever stand at the start of one
// of its lines.
void appendDatablock(std::string& script, const PlotData& data, const std::vector<MarkerColumn>& markers)
{
    script.reserve(script.size() + 64 + data.rows * (24 + 12 * data.series.size() + 2 * markers.size()));
    script += "$data << EOD\n";
    char text[kNumberTextCapacity + 8];
    for (std::size_t row = 0; row < data.rows; ++row) {
        appendNumber(script, data.time[row]);
        for (const PlotSeries& series : data.series) {
            script += ',';
            const float value = series.values[row];
            script.append(text, std::isnan(value) ? std::copy_n("nan", 3, text) : formatShortest(value, text));
        }
        for (const MarkerColumn& marker : markers) {
            script += ',';
            if (isSpecial(data.series[marker.series].values[row], marker.kind))
                appendNumber(script, marker.height);
            else
                script += '?';
        }
        script += '\n';
    }
    script += "EOD\n";
}

} // namespace

std::string gnuplotLiteral(std::string_view text)
{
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

std::string makePlotScript(const PlotData& data, const std::string& output, std::string_view imagePath)
{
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
        bool any = false;
        bool anyFinite = false;
        double low = 0.0, high = 0.0; // of the finite values
        bool anySpecial = false;
    };
    Panel panels[] = {{PlotSeries::Group::Input, "Inputs"},
                      {PlotSeries::Group::Output, "Outputs"},
                      {PlotSeries::Group::Signal, "Signals"}};
    const auto panelOf = [&](const PlotSeries& series) -> Panel& {
        return panels[series.group == PlotSeries::Group::Input ? 0 : series.group == PlotSeries::Group::Output ? 1 : 2];
    };
    // Which series hold which non-finite values, and the finite range of each panel.
    std::vector<MarkerColumn> markers;
    for (std::size_t index = 0; index < data.series.size(); ++index) {
        const PlotSeries& series = data.series[index];
        Panel& panel = panelOf(series);
        panel.any = true;
        bool has[3] = {false, false, false};
        for (std::size_t row = 0; row < data.rows; ++row) {
            const float value = series.values[row];
            if (std::isfinite(value)) {
                const double v = value;
                panel.low = panel.anyFinite ? std::min(panel.low, v) : v;
                panel.high = panel.anyFinite ? std::max(panel.high, v) : v;
                panel.anyFinite = true;
            } else {
                has[value > 0 ? 0 : value < 0 ? 1 : 2] = true;
            }
        }
        for (const Special kind : kSpecials)
            if (has[static_cast<int>(kind)]) {
                markers.push_back({index, kind});
                panel.anySpecial = true;
            }
    }
    int panelCount = 0;
    for (const Panel& panel : panels)
        panelCount += panel.any;
    if (panelCount == 0)
        throw InputError(output + ": nothing to plot");

    // A panel with edge points gets a fixed range, so that its edges are known: the finite
    // values with 5% to spare, the points for +inf on the top edge, -inf and NaN on the bottom.
    struct Range {
        double low, high;
    };
    const auto rangeOf = [](const Panel& panel) -> Range {
        if (!panel.anyFinite)
            return {-1.0, 1.0};
        const double span = panel.high - panel.low;
        const double spare = span > 0.0 ? span * 0.05 : (panel.low != 0.0 ? std::fabs(panel.low) * 0.1 : 1.0);
        return {panel.low - spare, panel.high + spare};
    };
    int column = static_cast<int>(data.series.size()) + 2;
    for (MarkerColumn& marker : markers) {
        const Range range = rangeOf(panelOf(data.series[marker.series]));
        marker.height = marker.kind == Special::PlusInf ? range.high : range.low;
        marker.column = column++;
    }

    const std::string size = std::to_string(kWidth) + "," + std::to_string(kPanelHeight * panelCount);

    std::string script;
    script += "set encoding utf8\n";
    appendDatablock(script, data, markers);
    if (format == ImageFormat::Png)
        script += "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
                  "  set terminal pngcairo noenhanced size " +
                  size +
                  " font 'sans,10'\n"
                  "} else {\n"
                  "  set terminal png noenhanced size " +
                  size +
                  "\n"
                  "}\n";
    else
        script += "set terminal svg noenhanced size " + size + " font 'sans,10' background rgb 'white'\n";
    // An absolute path: gnuplot takes an output starting with '|' as a pipe; one starting with
    // '/' is always a plain file.
    script += "set output " + gnuplotLiteral(std::filesystem::absolute(std::string(imagePath)).string()) + "\n";
    // Fixed margins keep the time axes of all panels aligned; the right one holds the legend.
    std::size_t longestName = 0;
    for (const PlotSeries& series : data.series)
        longestName = std::max(longestName, series.name.size() + (markers.empty() ? 0 : 7));
    const std::size_t rightMargin = std::clamp<std::size_t>(longestName + 10, 16, 60);
    script += "set datafile separator comma\n"
              "set datafile missing '?'\n"
              "set grid\n"
              "set key outside right top\n"
              "set offsets graph 0, 0, 0.05, 0.05\n"
              "set lmargin 12\n"
              "set rmargin " +
              std::to_string(rightMargin) + "\n";
    // Re-inits as dashed vertical lines across every panel.
    std::size_t reinitLines = 0;
    for (const double t : data.reinitTimes) {
        if (!std::isfinite(t) || reinitLines == kMaxReinitLines)
            continue;
        ++reinitLines;
        script += "set arrow from first " + numberText(t) + ", graph 0 to first " + numberText(t) +
                  ", graph 1 nohead back lc rgb '#808080' dt 2\n";
    }
    script += "set multiplot layout " + std::to_string(panelCount) + ",1\n";
    // gnuplot cannot scale an axis without a single finite value: give such axes a range; a
    // single time gets a range around it, so that its point stands in the middle of the frame.
    std::vector<double> finiteTimes;
    for (std::size_t row = 0; row < data.rows && finiteTimes.size() < 2; ++row)
        if (std::isfinite(data.time[row]) &&
            std::find(finiteTimes.begin(), finiteTimes.end(), data.time[row]) == finiteTimes.end())
            finiteTimes.push_back(data.time[row]);
    if (finiteTimes.empty()) {
        script += "set xrange [0:1]\n";
    } else if (finiteTimes.size() == 1) {
        const double t = finiteTimes[0];
        const double halfWidth = std::max(0.5, std::fabs(t) * 0.1);
        script += "set xrange [" + numberText(t - halfWidth) + ":" + numberText(t + halfWidth) + "]\n";
    }
    // A line needs two rows: one row is drawn as points.
    const std::string style = data.rows == 1 ? " with points pt 7 ps 1.5" : " with steps";
    int panelsDrawn = 0;
    for (const Panel& panel : panels) {
        if (!panel.any)
            continue;
        std::string plot;
        int colour = 0;
        std::vector<int> colours(data.series.size(), 0);
        for (std::size_t index = 0; index < data.series.size(); ++index) {
            const PlotSeries& series = data.series[index];
            if (&panelOf(series) != &panel)
                continue;
            colours[index] = ++colour;
            plot += plot.empty() ? "plot " : ", \\\n     ";
            plot += "$data using 1:" + std::to_string(index + 2) + style + " title " + gnuplotLiteral(series.name);
        }
        // After the lines, so that each line keeps its automatic colour; the points take it too.
        for (const MarkerColumn& marker : markers) {
            if (&panelOf(data.series[marker.series]) != &panel)
                continue;
            static const char* const kinds[] = {": +inf", ": -inf", ": NaN"};
            static const char* const points[] = {" pt 9", " pt 11", " pt 2"};
            const int kind = static_cast<int>(marker.kind);
            plot += ", \\\n     $data using 1:" + std::to_string(marker.column) + " with points" + points[kind] +
                    " ps 1.2 lc " + std::to_string(colours[marker.series]) + " title " +
                    gnuplotLiteral(data.series[marker.series].name + kinds[kind]);
        }
        const bool first = panelsDrawn == 0;
        if (first && reinitLines > 0) {
            const std::string title = reinitLines < data.reinitTimes.size()
                                          ? "re-init (the first " + std::to_string(reinitLines) + " of " +
                                                std::to_string(data.reinitTimes.size()) + ")"
                                          : std::string("re-init");
            plot += ", \\\n     NaN with lines lc rgb '#808080' dt 2 title " + gnuplotLiteral(title);
        }
        const bool last = ++panelsDrawn == panelCount;
        std::string yrange = "set autoscale y\n";
        if (panel.anySpecial || !panel.anyFinite || data.rows == 0) {
            const Range range = data.rows == 0 ? Range{-1.0, 1.0} : rangeOf(panel);
            yrange = "set yrange [" + numberText(range.low) + ":" + numberText(range.high) + "]\n";
        }
        script += std::string("set title '") + panel.title + "'\n" + (last ? "set xlabel 'time [s]'\n" : "") + yrange +
                  plot + "\n";
    }
    script += "unset multiplot\n"
              "unset output\n";
    return script;
}

namespace {

// gnuplot exits 0 even when it could not write the whole image (a full disk): a complete SVG
// ends with its closing tag, a complete PNG with its IEND chunk.
bool imageIsComplete(const std::string& path, ImageFormat format)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    char tail[64] = {};
    std::size_t got = 0;
    if (std::fseek(in, -static_cast<long>(sizeof tail), SEEK_END) == 0 || std::fseek(in, 0, SEEK_SET) == 0)
        got = std::fread(tail, 1, sizeof tail, in);
    std::fclose(in);
    std::string end(tail, got);
    if (format == ImageFormat::Png) {
        static const char iend[] = "\0\0\0\0IEND\xae\x42\x60\x82";
        const std::string mark(iend, sizeof iend - 1);
        return end.size() >= mark.size() && end.compare(end.size() - mark.size(), mark.size(), mark) == 0;
    }
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r' || end.back() == ' '))
        end.pop_back();
    return end.size() >= 6 && end.compare(end.size() - 6, 6, "</svg>") == 0;
}

// A device (a link to one) is written in place, with checked writes; "" when done.
std::string copyInto(const std::string& from, const std::string& to)
{
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = in != nullptr ? openForWriting(to) : nullptr;
    std::string failure = out == nullptr ? std::strerror(errno) : "";
    char buffer[1 << 14];
    while (failure.empty()) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
        if (got == 0)
            break;
        if (std::fwrite(buffer, 1, got, out) != got)
            failure = std::strerror(errno);
    }
    if (out != nullptr && (std::fclose(out) != 0 && failure.empty()))
        failure = std::strerror(errno);
    if (in != nullptr)
        std::fclose(in);
    return failure;
}

// Runs gnuplot on the script that `makeScript` writes for an image at the path it is given,
// a temporary name next to `output`, and puts the image in place when gnuplot wrote it whole.
// Messages name `shown`: the target the user gave, not a temporary file it is written under.
template <typename MakeScript>
void drawWithGnuplot(const std::string& output, const std::string& shown, MakeScript makeScript)
{
    const ImageFormat format = formatOf(shown);
    const std::string temporary = output + ".tmp" + uniqueToken();
    const std::string script = makeScript(temporary);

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
    const bool produced = status == 0 && std::filesystem::file_size(temporary, sizeError) > 0 && !sizeError;
    const bool complete = produced && imageIsComplete(temporary, format);
    std::error_code renameError;
    if (complete && isSpecialFile(output)) {
        const std::string failure = copyInto(temporary, output);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (!failure.empty())
            throw RunError(shown + ": cannot write the plot: " + failure);
        return;
    }
    if (complete)
        std::filesystem::rename(temporary, output, renameError);
    if (!complete || renameError) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (renameError)
            throw RunError(shown + ": cannot write the plot: " + renameError.message());
        if (produced)
            throw RunError(shown + ": cannot write the plot: gnuplot wrote an incomplete image (is the disk full?)" +
                           (gnuplot.messages.empty() ? std::string() : ":\n" + gnuplot.messages));
        throw RunError(shown + ": gnuplot failed" + (status != 0 ? " (exit " + std::to_string(status) + ")" : "") +
                       (gnuplot.messages.empty() ? std::string() : ":\n" + gnuplot.messages));
    }
}

void appendOrMissing(std::string& script, double value)
{
    if (std::isfinite(value))
        appendNumber(script, value);
    else
        script += '?';
}

std::string terminalLine(ImageFormat format, const std::string& size)
{
    if (format == ImageFormat::Png)
        return "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
               "  set terminal pngcairo noenhanced size " +
               size +
               " font 'sans,10'\n"
               "} else {\n"
               "  set terminal png noenhanced size " +
               size +
               "\n"
               "}\n";
    return "set terminal svg noenhanced size " + size + " font 'sans,10' background rgb 'white'\n";
}

} // namespace

void renderPlot(const PlotData& data, const std::string& output, const std::string& named)
{
    const std::string& shown = named.empty() ? output : named;
    drawWithGnuplot(output, shown, [&](const std::string& imagePath) { return makePlotScript(data, shown, imagePath); });
}

void checkDifferencePlotName(const std::string& output)
{
    formatOf(output);
    gnuplotLiteral(output);
}

std::string makeDifferencePlotScript(const DifferencePlotData& data, const std::string& output, std::string_view imagePath)
{
    const ImageFormat format = formatOf(output);
    if (data.signals.empty())
        throw InputError(output + ": nothing to plot");
    const int panels = static_cast<int>(data.signals.size()) * 2;
    std::string script = "set encoding utf8\n";
    // One datablock a signal: time, a, b, b - a, the band's low and high edge.
    for (std::size_t s = 0; s < data.signals.size(); ++s) {
        const DifferencePlotData::Signal& signal = data.signals[s];
        script += "$d" + std::to_string(s) + " << EOD\n";
        for (std::size_t row = 0; row < signal.time.size(); ++row) {
            const double a = signal.a[row], b = signal.b[row];
            appendOrMissing(script, signal.time[row]);
            script += ',';
            appendOrMissing(script, a);
            script += ',';
            appendOrMissing(script, b);
            script += ',';
            appendOrMissing(script, std::isfinite(a) && std::isfinite(b) ? b - a : std::nan(""));
            script += ',';
            appendOrMissing(script, -signal.band[row]);
            script += ',';
            appendOrMissing(script, signal.band[row]);
            script += '\n';
        }
        script += "EOD\n";
    }
    script += terminalLine(format, std::to_string(kWidth) + "," + std::to_string(kPanelHeight * panels));
    script += "set output " + gnuplotLiteral(std::filesystem::absolute(std::string(imagePath)).string()) + "\n";
    script += "set datafile separator comma\n"
              "set datafile missing '?'\n"
              "set grid\n"
              "set key outside right top\n"
              "set lmargin 12\n"
              "set rmargin 30\n"
              "set multiplot layout " +
              std::to_string(panels) + ",1 title " + gnuplotLiteral(data.title) + "\n";
    for (std::size_t s = 0; s < data.signals.size(); ++s) {
        const DifferencePlotData::Signal& signal = data.signals[s];
        const std::string block = "$d" + std::to_string(s);
        std::string marker;
        if (signal.firstFailure && std::isfinite(*signal.firstFailure))
            marker = "set arrow 1 from first " + numberText(*signal.firstFailure) + ", graph 0 to first " +
                     numberText(*signal.firstFailure) + ", graph 1 nohead front lc rgb '#d62728' dt 2 lw 1.5\n";
        const std::string firstTitle = signal.firstFailure ? "first failure at " + numberText(*signal.firstFailure)
                                                           : std::string("first failure");
        const std::string markerKey =
            signal.firstFailure
                ? ", \\\n     NaN with lines lc rgb '#d62728' dt 2 lw 1.5 title " + gnuplotLiteral(firstTitle)
                : std::string();
        script += "unset arrow\n" + marker;
        script += "set title " + gnuplotLiteral(signal.name) + "\nset xlabel ''\nset autoscale y\n";
        script += "plot " + block + " using 1:2 with steps lw 1.5 title " + gnuplotLiteral(data.nameA) + ", \\\n     " +
                  block + " using 1:3 with steps dt 2 lw 1.5 title " + gnuplotLiteral(data.nameB) + markerKey + "\n";
        script += "set title " + gnuplotLiteral(signal.name + ": difference b - a, tolerance " + signal.tolerance) + "\n";
        if (s + 1 == data.signals.size())
            script += "set xlabel 'time [s]'\n";
        script += "plot " + block +
                  " using 1:5:6 with filledcurves fc rgb '#2ca02c' fs transparent solid 0.25 noborder "
                  "title 'allowed', \\\n     " +
                  block + " using 1:4 with steps lc rgb '#1f77b4' title 'b - a'" + markerKey + "\n";
    }
    script += "unset multiplot\n"
              "unset output\n";
    return script;
}

void renderDifferencePlot(const DifferencePlotData& data, const std::string& output)
{
    drawWithGnuplot(output, output,
                    [&](const std::string& imagePath) { return makeDifferencePlotScript(data, output, imagePath); });
}

} // namespace modelhost
