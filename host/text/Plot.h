// Plots of a run: inputs, outputs and internal signals against time, drawn by gnuplot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

// One line of a plot: `rows` binary32 values of an input, output or signal, as recorded.
struct PlotSeries {
    std::string name;
    enum class Group { Input, Output, Signal } group;
    const float* values = nullptr; // one binary32 value per row (data.rows of them)
    bool hasFiniteValue = false;   // at least one finite value among them (informational: the plot looks itself)
};

// A run's recording in memory; the pointers must stay valid while renderPlot runs.
struct PlotData {
    const double* time = nullptr; // seconds of each row (data.rows of them)
    std::size_t rows = 0;
    std::vector<PlotSeries> series;  // in panel order within each group
    std::vector<double> reinitTimes; // seconds at which the model was initialised again
};

// Draws `data` into `output` (.svg or .png, any letter case): one panel per group that has
// series (inputs, outputs, signals, in that order), each series as a held (step) line with a
// legend, time in seconds on the horizontal axis. Values a line cannot show are points on the
// panel's edge in the series' colour, with a legend entry of their own ("NAME: +inf"): +inf a
// triangle on the top edge, -inf a triangle on the bottom edge, NaN a cross on the bottom
// edge; such a panel's vertical range is fixed to its finite values with 5% to spare. Re-init
// times are dashed grey vertical lines through every panel ("re-init" in the legend). A
// recording of one row is drawn as points, in a time range around its time. Runs gnuplot (Debian package gnuplot-nox)
// as a child process, without a shell, with the script and the data on its standard input;
// the image goes to a temporary file next to `output` that is renamed into place when
// gnuplot succeeded. Names and paths enter the script only as literal strings.
// Throws InputError for an output that is neither .svg nor .png, a series without values (or
// rows without times), no series, or a name or path holding a control character; RunError
// "gnuplot not found: install gnuplot-nox" when gnuplot cannot be started (always so on
// Windows: plotting needs the native Linux build), and RunError with gnuplot's messages when
// it fails.
// `named`, when given, is the name the user knows the plot by (its format and messages come
// from it): `output` may then be a temporary name of any form.
void renderPlot(const PlotData& data, const std::string& output, const std::string& named = {});

// The gnuplot script renderPlot sends, drawing into `imagePath`; the data travels inside it
// as an inline datablock ($data): the time, then one column per series in `data.series`
// order, values as the shortest decimals that read back to the same numbers, then a column
// per series and kind of non-finite value it holds (the edge's height where the series holds
// that value, '?' elsewhere).
std::string makePlotScript(const PlotData& data, const std::string& output, std::string_view imagePath);

// compare --plot: per failing signal a panel with both traces overlaid and a panel with the
// difference b - a inside the band the tolerance allows, the first failure marked.
struct DifferencePlotData {
    std::string title, nameA, nameB;
    struct Signal {
        std::string name, tolerance;          // the tolerance as text, for the panel's title
        std::optional<double> firstFailure;   // its time
        std::vector<double> time, a, b, band; // per row drawn; band: the allowed |b - a|
    };
    std::vector<Signal> signals;
};

// InputError unless `output` is an .svg or a .png name that a script can hold.
void checkDifferencePlotName(const std::string& output);
// The script and the drawing as renderPlot does them (gnuplot, a temporary file renamed into
// place); non-finite values are left out of the lines, the difference of such a pair too.
std::string makeDifferencePlotScript(const DifferencePlotData& data, const std::string& output,
                                     std::string_view imagePath);
void renderDifferencePlot(const DifferencePlotData& data, const std::string& output);

// `text` as a gnuplot string literal that gnuplot takes as it is: in single quotes, which
// know no escapes, macros or command substitution, with ' doubled. InputError for control
// characters (a line break would end the command).
std::string gnuplotLiteral(std::string_view text);

} // namespace modelhost
