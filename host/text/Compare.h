// Comparing two traces written by `modelhost run` (CSV, hex CSV or MAT, in any mix): a verdict
// per signal under its tolerance, and the reports a person or a CI server reads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

// When two values agree. Without any tolerance: equal bits (any NaN equals any NaN, unless
// bits are compared; +0 and -0 differ). With tolerances a finite pair also agrees when it is
// within any one of them (alternatives, not all required).
struct Tolerance {
    std::optional<double> absTol;      // |a - b| <= absTol
    std::optional<double> relTol;      // |a - b| <= relTol * max(|a|, |b|)
    std::optional<std::uint32_t> ulps; // at most this many binary32 steps apart (+0 and -0 are 0 apart)

    bool any() const { return absTol || relTol || ulps; }
    // "bits", or the tolerances as --tol writes them: "ulps:2", "abs:1e-06,rel:1e-05".
    std::string text() const;
};

// --tol PATTERN=SPEC: the tolerance of the signals whose name matches PATTERN (a name or a glob
// of * and ?). SPEC: "bits", or comma-separated "ulps:N", "abs:X", "rel:Y".
struct SignalTolerance {
    std::string pattern;
    Tolerance tolerance;
};
// InputError naming `option` for a malformed one.
SignalTolerance parseSignalTolerance(std::string_view text, std::string_view option = "--tol");
Tolerance parseToleranceSpec(std::string_view spec, std::string_view context);

struct CompareOptions {
    std::string a, b;             // the two trace files (CSV, hex CSV or MAT)
    std::optional<double> absTol; // the default tolerance, for the signals no --tol names
    std::optional<double> relTol;
    std::optional<std::uint32_t> ulps;
    std::vector<SignalTolerance> tolerances; // the first matching one applies
    std::vector<std::string> columns;        // names or globs (each possibly comma-separated); empty: all
    std::vector<std::string> ignore;         // names or globs left out
    bool bits = false;                       // a NaN equals only a NaN of the same bit pattern
    std::uint32_t tube = 0;                  // rows on either side in which a value may be found
    double timeTolerance = 0.0;              // rows match when their times are this close (seconds)
    bool referenceRows = false;              // B is a reference: only its rows and columns must be in A
    bool noReferenceOptions = false;         // do not read B's <Model>_ref.opt beside a <Model>_ref.csv
    std::string report, junit, plot;         // files to write, when not empty
    std::string aName = {}, bName = {};      // how messages name the two traces; empty: by their paths
};

struct ValueAt {
    std::size_t row = 0;              // among the rows compared, from 1
    std::optional<std::int64_t> tick; // the time over the finest time step of the two files
    double time = 0.0;
    std::size_t lineA = 0, lineB = 0; // a CSV's line, a MAT file's row
    std::uint32_t a = 0, b = 0;
};

struct SignalVerdict {
    std::string name; // as A names it
    std::string nameInB;
    Tolerance tolerance;
    bool ok = true;
    std::size_t compared = 0, outside = 0;
    std::size_t inexact = 0;           // pairs whose bits differ (within the tolerance or not)
    std::size_t nonFinite = 0;         // a NaN or an infinity against anything but itself
    double maxAbs = 0.0, maxRel = 0.0; // over finite pairs
    std::uint64_t maxUlps = 0;
    std::optional<ValueAt> first; // the first pair outside the tolerance
};

struct CompareResult {
    std::string a, b; // the files as named
    bool aIsMat = false, bIsMat = false;
    bool ok = false;        // every signal within its tolerance, same columns, rows matched
    bool bitForBit = false; // ok, and every pair of the same bits
    std::vector<SignalVerdict> signals;
    std::vector<std::string> onlyInA, onlyInB; // selected columns present in one file only
    bool columnOrderDiffers = false;
    std::size_t rowsA = 0, rowsB = 0, compared = 0;
    std::size_t differingRows = 0;                // compared rows with a pair outside its tolerance
    bool rowsMatched = true;                      // no rows missing from either, apart from a decimation
    std::size_t decimation = 1;                   // the finer file has this many rows per compared row
    char finer = 0;                               // 'A' or 'B' when one file records more ticks
    std::optional<double> firstOnlyA, firstOnlyB; // times of the first rows the other lacks
    std::optional<double> timeStep;               // the finest time step of the two files
    std::uint32_t tube = 0;
    bool bits = false;
    // How the options were taken and the files read (a reference package's .opt, an MDF
    // channel converted).
    std::vector<std::string> notes;
    double seconds = 0.0; // how long reading and comparing took
};

// A reference package's options (<Model>_ref.opt beside <Model>_ref.csv): lines "Key, value"
// of StartTime, StopTime, StepSize, RelTol. For a B named *_ref.csv with such a file beside it,
// compareTraces takes B as the reference: RelTol as the default tolerance when none is given,
// times matched within a millionth of StepSize, and A may hold more rows and columns than B.
struct ReferenceOptions {
    double startTime = 0.0, stopTime = 0.0, stepSize = 0.0, relTol = 0.0;
};
std::optional<ReferenceOptions> readReferenceOptions(const std::string& referenceCsv);

// Reads both files and compares them. Columns are matched by name (a MAT variable against the
// CSV column it was named after: Model_Discrete_Filter against "Model/Discrete Filter"); rows
// by their time, which both files hold as the tick's exact decimal time: rows that one file
// has and the other lacks are a difference, unless one file records every K-th row of the
// other from the first (a decimated run), when the shared rows are compared. NaN equals NaN
// (with `bits`, only of the same bit pattern); an infinity equals only the same infinity.
// With a tube, a pair outside its tolerance still passes when a lies within the range of B's
// finite values in the rows tube before to tube after (widened by the tolerance) and b within
// that of A's.
// Throws InputError for a file that cannot be read or is no trace, times that do not
// increase, a malformed or negative tolerance, or a pattern that matches no column.
CompareResult compareTraceFiles(const CompareOptions& options);

// The verdict as compare prints it: the headline, how rows were matched, the first difference
// and the table of signals.
void writeCompareText(const CompareResult& result, std::ostream& out);
// The same facts as JSON, and as a JUnit XML file (one test case per signal).
std::string compareJson(const CompareResult& result);
std::string compareJunit(const CompareResult& result);
// One line about a failing signal: "regulator: outside ulps:2 from tick 1000 (time 10): ...".
std::string describeFailure(const CompareResult& result, const SignalVerdict& signal);

// `modelhost compare`: compares, prints the verdict to `out` (notes to `err`), writes the
// report, JUnit and plot files asked for. Returns 0 when the traces agree, 1 when they differ.
// Throws InputError for bad input, RunError when the plot cannot be drawn.
int compareTraces(const CompareOptions& options, std::ostream& out, std::ostream& err);

} // namespace modelhost
