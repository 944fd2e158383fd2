#include "Compare.h"

#include "Errors.h"
#include "Number.h"
#include "TraceCsv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace modelhost {
namespace {

// Position of a binary32 on the line of all values in order, so that neighbours are 1 apart
// and -0 and +0 share 0.
std::int64_t orderedPosition(std::uint32_t bits) {
    const auto magnitude = static_cast<std::int64_t>(bits & 0x7fffffffu);
    return bits & 0x80000000u ? -magnitude : magnitude;
}

bool isNaN(std::uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; }

struct ColumnSummary {
    std::string name;
    std::size_t differingRows = 0;
    std::size_t inexactRows = 0; // not bit-equal, whether within tolerance or not
    double maxAbs = 0.0;
    std::uint64_t maxUlps = 0;
    std::size_t nanRows = 0;     // NaN against a number: a difference without a distance
};

struct FirstDifference {
    std::size_t row = 0, lineA = 0, lineB = 0;
    double time = 0.0; // of the row in A
    std::string column, valueA, valueB;
};

std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string shortest(double value) {
    if (std::isnan(value))
        return "nan";
    char text[40];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string describe(std::uint32_t bits) {
    char text[kNumberTextCapacity * 2 + 4];
    char* end = formatShortest(fromBits(bits), text);
    *end++ = ' ';
    *end++ = '(';
    end = formatHexBits(bits, end);
    *end++ = ')';
    return std::string(text, end);
}

std::string figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void checkTolerance(const std::optional<double>& tolerance, const char* name) {
    if (tolerance && !(*tolerance >= 0.0))
        throw InputError(std::string(name) + ": expected a tolerance of 0 or more, got " + shortest(*tolerance));
}

// A MAT file is refused by its name before it is read as text (it would fail as a CSV that
// does not start with 'time'); its contents are recognised as well, whatever its name.
void checkNotMat(const std::string& path, const std::string& name) {
    const std::string_view suffix = ".mat";
    if (path.size() >= suffix.size() &&
        std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                   [](char s, char c) { return s == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c); }))
        throw InputError((name.empty() ? path : name) + ": compare reads CSV traces only; MAT files are not read (record the run with -o "
                                "FILE.csv, with --hex for bit patterns, to compare it)");
}

class Comparison {
public:
    explicit Comparison(const CompareOptions& options) : options_(options) {}

    // Agreement of one value pair, and its contribution to the column's summary.
    bool value(std::uint32_t a, std::uint32_t b, ColumnSummary& summary) const {
        if (a == b || (isNaN(a) && isNaN(b)))
            return true;
        ++summary.inexactRows;
        if (isNaN(a) || isNaN(b)) {
            ++summary.nanRows;
            return false;
        }
        const double x = fromBits(a), y = fromBits(b);
        const double difference = std::fabs(x - y);
        const std::uint64_t ulps = static_cast<std::uint64_t>(std::llabs(orderedPosition(a) - orderedPosition(b)));
        summary.maxAbs = std::max(summary.maxAbs, difference);
        summary.maxUlps = std::max(summary.maxUlps, ulps);
        // An infinity equals only itself: it is 1 ulp from the largest finite value, and a
        // relative tolerance times infinity would pass any value.
        if (std::isinf(x) || std::isinf(y))
            return false;
        return withinTolerance(x, y, difference) || (options_.ulps && ulps <= *options_.ulps);
    }

    bool time(double a, double b, ColumnSummary& summary) const {
        if (a == b || (std::isnan(a) && std::isnan(b)))
            return true;
        ++summary.inexactRows;
        if (std::isnan(a) || std::isnan(b)) {
            ++summary.nanRows;
            return false;
        }
        const double difference = std::fabs(a - b);
        summary.maxAbs = std::max(summary.maxAbs, difference);
        if (std::isinf(a) || std::isinf(b))
            return false;
        return withinTolerance(a, b, difference);
    }

private:
    bool withinTolerance(double x, double y, double difference) const {
        if (options_.absTol && difference <= *options_.absTol)
            return true;
        return options_.relTol && difference <= *options_.relTol * std::max(std::fabs(x), std::fabs(y));
    }

    const CompareOptions& options_;
};

std::string nameList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "'" : ", '") + name + "'";
    return list;
}

// A NaN against a number has no distance: where a column holds one, its largest differences
// say "NaN" instead of a figure that would understate it (a NaN against inf is not 0 apart).
void printSummary(std::ostream& out, const std::vector<ColumnSummary>& columns) {
    std::size_t width = 6;
    for (const ColumnSummary& column : columns)
        width = std::max(width, column.name.size());
    const auto pad = [](std::string text, std::size_t size, bool right) {
        const std::string padding(text.size() < size ? size - text.size() : 0, ' ');
        return right ? padding + text : text + padding;
    };
    out << pad("column", width, false) << "  differing rows  max abs diff  max ulps\n";
    for (const ColumnSummary& column : columns) {
        const bool isTime = &column == &columns.front();
        const bool distances = column.inexactRows > column.nanRows; // pairs of numbers that differ
        const auto withNaN = [&](std::string distance) {
            if (column.nanRows == 0)
                return distance;
            return distances ? distance + " and NaN" : std::string("NaN");
        };
        const std::string maxAbs = withNaN(distances ? figure(column.maxAbs) : "0");
        const std::string maxUlps = isTime ? "-" : withNaN(std::to_string(column.maxUlps));
        out << pad(column.name, width, false) << "  " << pad(std::to_string(column.differingRows), 14, true) << "  "
            << pad(maxAbs, 12, true) << "  " << pad(maxUlps, 8, true) << "\n";
    }
    if (std::any_of(columns.begin(), columns.end(), [](const ColumnSummary& c) { return c.nanRows > 0; }))
        out << "NaN: a NaN against a number, a difference that no tolerance passes and no distance measures\n";
}

} // namespace

int compareTraces(const CompareOptions& options, std::ostream& out, std::ostream& err) {
    checkTolerance(options.absTol, "--abs-tol");
    checkTolerance(options.relTol, "--rel-tol");
    checkNotMat(options.a, options.aName);
    checkNotMat(options.b, options.bName);
    TraceReader a(options.a, options.aName);
    TraceReader b(options.b, options.bName);

    // Columns are matched by name, through hashes: a trace may have a million columns.
    std::vector<std::string> onlyInA, onlyInB;
    std::vector<std::size_t> indexInB;
    std::unordered_map<std::string_view, std::size_t> columnInB;
    columnInB.reserve(b.columns().size());
    for (std::size_t i = 0; i < b.columns().size(); ++i)
        columnInB.emplace(b.columns()[i], i);
    const std::unordered_set<std::string_view> namesInA(a.columns().begin(), a.columns().end());
    for (const std::string& name : a.columns()) {
        const auto found = columnInB.find(name);
        if (found == columnInB.end())
            onlyInA.push_back(name);
        indexInB.push_back(found == columnInB.end() ? b.columns().size() : found->second);
    }
    for (const std::string& name : b.columns())
        if (namesInA.count(name) == 0)
            onlyInB.push_back(name);
    if (!onlyInA.empty() || !onlyInB.empty()) {
        out << a.source() << " and " << b.source() << " differ: they record different columns";
        if (!onlyInA.empty())
            out << "; only in " << a.source() << ": " << nameList(onlyInA);
        if (!onlyInB.empty())
            out << "; only in " << b.source() << ": " << nameList(onlyInB);
        out << "\n";
        return 1;
    }
    if (a.columns() != b.columns())
        err << "modelhost: " << a.source() << " and " << b.source()
            << " hold the same columns in a different order; comparing them by name\n";

    const Comparison comparison(options);
    std::vector<ColumnSummary> summaries(a.columns().size() + 1);
    summaries[0].name = "time";
    for (std::size_t i = 0; i < a.columns().size(); ++i)
        summaries[i + 1].name = a.columns()[i];

    TraceRow rowA, rowB;
    std::size_t rows = 0, differingRows = 0;
    std::optional<FirstDifference> first;
    bool moreA = a.next(rowA), moreB = b.next(rowB);
    for (; moreA && moreB; moreA = a.next(rowA), moreB = b.next(rowB)) {
        ++rows;
        bool rowDiffers = false;
        const auto noteDifference = [&](ColumnSummary& summary, const std::string& valueA, const std::string& valueB) {
            ++summary.differingRows;
            rowDiffers = true;
            if (!first)
                first = FirstDifference{rows, rowA.line, rowB.line, rowA.time, summary.name, valueA, valueB};
        };
        if (!comparison.time(rowA.time, rowB.time, summaries[0]))
            noteDifference(summaries[0], shortest(rowA.time), shortest(rowB.time));
        for (std::size_t i = 0; i < rowA.values.size(); ++i) {
            const std::uint32_t valueA = rowA.values[i], valueB = rowB.values[indexInB[i]];
            if (!comparison.value(valueA, valueB, summaries[i + 1]))
                noteDifference(summaries[i + 1], describe(valueA), describe(valueB));
        }
        differingRows += rowDiffers;
    }
    // Count what is left of the longer file (reading it whole, so its errors surface too).
    std::size_t rowsA = rows + moreA, rowsB = rows + moreB;
    while (moreA && a.next(rowA))
        ++rowsA;
    while (moreB && b.next(rowB))
        ++rowsB;

    const bool inexact = std::any_of(summaries.begin(), summaries.end(),
                                     [](const ColumnSummary& s) { return s.inexactRows > 0; });
    const std::string shape = count(rows, "row") + ", " + count(summaries.size(), "column");
    if (differingRows == 0 && rowsA == rowsB) {
        out << a.source() << " and " << b.source() << " agree: " << shape
            << (inexact ? ", within the tolerance\n" : ", bit for bit\n");
        if (inexact)
            printSummary(out, summaries);
        return 0;
    }

    out << a.source() << " and " << b.source() << " differ";
    if (differingRows > 0)
        out << ": " << differingRows << " of " << count(rows, "row");
    out << "\n";
    if (rowsA != rowsB)
        out << "row counts differ: " << a.source() << " has " << count(rowsA, "row") << ", " << b.source()
            << " has " << count(rowsB, "row") << (rows > 0 ? "; compared the first " + std::to_string(rows) : std::string())
            << "\n";
    // Data rows count from 1 (the header is line 1 of each file, blank lines are skipped).
    if (first)
        out << "first difference: data row " << first->row << " at time " << shortest(first->time) << " ("
            << a.source() << " line " << first->lineA << ", " << b.source() << " line " << first->lineB
            << "), column '" << first->column << "': " << first->valueA << " vs " << first->valueB << "\n";
    printSummary(out, summaries);
    return 1;
}

} // namespace modelhost
