// `modelhost run`: from the run's options to the files it writes.
// arguments -> RunOptions -> loaded library -> checked tables -> schedule and stimuli
// -> tick loop -> recorders -> files.
#pragma once

#include "RunLoop.h"
#include "Tables.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

struct RunOptions {
    std::string library;
    std::optional<std::int64_t> ticks;
    std::optional<double> stopTime;
    std::vector<std::string> sets;       // "NAME=SPEC"
    std::vector<std::string> inputFiles; // stimulus CSVs
    std::vector<double> reinitAt;        // seconds
    std::vector<std::string> records;    // names or globs, each possibly comma-separated
    std::int64_t decimate = 1;
    std::string output = "-";            // "-" is standard output; *.mat writes a MAT file
    bool hex = false;
    std::string plot;                    // *.svg or *.png; empty: no plot
    std::optional<double> realtimeFactor;
    std::string summary;                 // JSON report; empty: none
    bool quiet = false;                  // no progress bar
};

struct RunReport {
    RunCounts counts;
    std::vector<std::string> modelNames;
    std::int64_t rowsWritten = 0;
    std::vector<std::string> filesWritten;
};

// A plot holds at most about this many points per series; longer runs are decimated for it.
inline constexpr std::int64_t kMaxPlotPoints = 20000;

// Does the whole run. Every option and stimulus is checked before the first tick.
// Throws InputError for bad options or stimuli, RunError for library problems and failed
// writes; in both cases no output file is left behind and existing targets are untouched.
// An interrupted run still completes its files with every finished tick.
RunReport executeRun(const RunOptions& options);

// Columns for --record: names or globs (* and ?) over inputs, outputs and signals, in the
// order given (a glob's matches in table order), each at most once. Empty: every output and
// signal. Throws InputError for a name or glob that matches nothing, listing the known names.
std::vector<const PortRow*> selectColumns(const std::vector<std::string>& patterns, const LibraryDescription& library);

bool globMatch(std::string_view pattern, std::string_view text);

} // namespace modelhost
