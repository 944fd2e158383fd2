// Plots of a run: inputs, outputs and internal signals against time, drawn by gnuplot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

struct PlotSeries {
    std::string name; // a column of the data CSV
    enum class Group { Input, Output, Signal } group;
};

struct PlotRequest {
    std::string dataCsv;             // a CSV with a "time" column and one column per series
    std::vector<PlotSeries> series;
    std::string output;              // .svg or .png (any letter case)
};

// Draws one panel per group that has series (inputs, outputs, signals, in that order), each
// series as a held (step) line with a legend, time in seconds on the horizontal axis. Runs
// gnuplot (Debian package gnuplot-nox) as a child process, without a shell, with the script
// on its standard input; the image goes to a temporary file next to `output` that is renamed
// into place when gnuplot succeeded. Names and paths enter the script only as literal strings.
// Throws InputError for an output that is neither .svg nor .png, a series missing from the
// data, no series, or a name or path holding a control character; RunError "gnuplot not
// found: install gnuplot-nox" when gnuplot cannot be started (always so on Windows: plotting
// needs the native Linux build), and RunError with gnuplot's messages when it fails.
void renderPlot(const PlotRequest& request);

// What the script needs to know of the data CSV: its header ("time" included), which columns
// hold at least one finite value (gnuplot refuses a panel with none), and the row count.
struct PlotDataShape {
    std::vector<std::string> columns;
    std::vector<bool> hasFiniteValue;
    std::size_t rows = 0;
};
PlotDataShape scanPlotData(const std::string& dataCsv);

// The gnuplot script renderPlot sends, drawing into `imagePath`.
std::string makePlotScript(const PlotRequest& request, const PlotDataShape& data, std::string_view imagePath);

// `text` as a gnuplot string literal that gnuplot takes as it is: in single quotes, which
// know no escapes, macros or command substitution, with ' doubled. InputError for control
// characters (a line break would end the command).
std::string gnuplotLiteral(std::string_view text);

} // namespace modelhost
