/*
 * Compares two traces and reports the verdict as text, JSON, JUnit XML and a plot. compareTraces()
 * drives it: planColumns() pairs the columns by name, Join pairs the rows by time, and Checker
 * judges each pair and fills a CompareResult. The text, JSON and JUnit writers work from that
 * result alone, while drawDifferences() reads both files a second time. Checker must finish and
 * Join must settle before the verdict and the ticks are worked out.
 */
#include "Compare.h"

#include "Errors.h"
#include "Glob.h"
#include "Number.h"
#include "OutputFile.h"
#include "Plot.h"
#include "TextDetail.h"
#include "TraceCsv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace modelhost {
namespace {

// Position of a binary32 on the line of all values in order, so that neighbours are 1 apart
// and -0 and +0 share 0.
std::int64_t orderedPosition(std::uint32_t bits)
{
    // Without the sign bit, a greater bit pattern is a greater magnitude, so the integer itself is
    // the position. The smallest positive subnormal is at 1 and its negative at -1, two apart
    // across the shared 0. Widening to 64 bits keeps the difference of two positions from
    // overflowing.
    const auto magnitude = static_cast<std::int64_t>(bits & 0x7fffffffu);
    return bits & 0x80000000u ? -magnitude : magnitude;
}

bool isNaN(std::uint32_t bits)
{
    // With the sign masked off, an exponent of all ones is 0x7f800000: exactly that is an
    // infinity, anything above it has mantissa bits set and is a NaN.
    return (bits & 0x7fffffffu) > 0x7f800000u;
}
bool isInf(std::uint32_t bits)
{
    return (bits & 0x7fffffffu) == 0x7f800000u;
}

std::string count(std::size_t n, const char* what)
{
    // Only exactly 1 takes the singular: "1 row", but "0 rows" and "2 rows".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string valueText(std::uint32_t bits)
{
    return shortestText(fromBits(bits));
}

std::string describe(std::uint32_t bits)
{
    return valueText(bits) + " (" + hexText(bits) + ")";
}

std::string figure(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void checkTolerance(const std::optional<double>& tolerance, std::string_view name)
{
    // The test is negated so that a NaN, for which every comparison is false, is refused along
    // with negative numbers. A tolerance that was not given passes.
    if (tolerance && !(*tolerance >= 0.0))
        throw InputError(std::string(name) + ": expected a tolerance of 0 or more, got " + binary64Text(*tolerance));
}

// Each list is cut at its commas and the pieces of all lists are joined in order: "a,b" and "c"
// give a, b, c. An empty piece is an error, so "a,,b", "a," and an empty list throw.
std::vector<std::string> splitPatterns(const std::vector<std::string>& lists, const char* option)
{
    std::vector<std::string> patterns;
    for (const std::string& list : lists) {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = list.find(',', start);
            const std::string pattern = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (pattern.empty())
                throw InputError(std::string(option) + " " + detail::quoted(list) + ": an empty name");
            patterns.push_back(pattern);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return patterns;
}

std::string nameList(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "'" : ", '") + name + "'";
    return list;
}

// The columns compared: matched by name, the MAT side's variables against the names of the
// CSV side as the MAT writer turns them into variables.
struct ColumnPlan {
    struct Column {
        // name is the one used in reports; nameInB is what B calls the same column. They can
        // differ when one side is a MAT file.
        std::string name, nameInB;
        std::size_t indexA = 0, indexB = 0;
        Tolerance tolerance;
    };
    // In the order of A's columns. Checker creates its verdicts in this order, so an index into
    // shared is also an index into CompareResult::signals.
    std::vector<Column> shared;
    std::vector<std::string> onlyInA, onlyInB;
    bool orderDiffers = false;
};

// Builds one candidate per column of either file, checks that the patterns hit something, sorts
// the selected candidates into shared and one-sided columns, and last gives each shared column its
// tolerance. Bad patterns end it with an InputError that lists the known columns.
ColumnPlan planColumns(const CompareOptions& options, const TraceSource& a, const TraceSource& b)
{
    const std::vector<std::string>& namesA = a.columns();
    const std::vector<std::string>& namesB = b.columns();
    // Names are converted only when exactly one side is a MAT file, and then on the other side.
    // The keys stay parallel to the names: keysA[i] belongs to namesA[i], so an index found
    // through a key is valid for the file's columns too.
    const std::vector<std::string> keysA = !a.isMat() && b.isMat() ? matVariableNames(namesA) : namesA;
    const std::vector<std::string> keysB = a.isMat() && !b.isMat() ? matVariableNames(namesB) : namesB;

    struct Candidate {
        std::string name, nameInB;
        std::optional<std::size_t> indexA, indexB;
    };
    // Matched through hashes: a trace may have a million columns.
    std::unordered_map<std::string_view, std::size_t> columnInB;
    // The map and the set below hold views into keysA and keysB, so these two vectors must outlive
    // them unchanged.
    columnInB.reserve(keysB.size());
    // emplace leaves an existing entry alone: of equal keys in B, the first position is the one
    // matched.
    for (std::size_t i = 0; i < keysB.size(); ++i)
        columnInB.emplace(keysB[i], i);
    const std::unordered_set<std::string_view> keysInA(keysA.begin(), keysA.end());
    std::vector<Candidate> all;
    for (std::size_t i = 0; i < namesA.size(); ++i) {
        const auto found = columnInB.find(keysA[i]);
        // nameInB starts as A's own name, so a column without a partner can be tested by matches()
        // like any other.
        Candidate candidate{namesA[i], namesA[i], i, std::nullopt};
        if (found != columnInB.end()) {
            candidate.indexB = found->second;
            candidate.nameInB = namesB[*candidate.indexB];
            if (a.isMat() && !b.isMat())
                candidate.name = candidate.nameInB; // the CSV's name is the one the model gives
        }
        all.push_back(candidate);
    }
    // What only B has follows after A's columns, so the candidates are in A's order first and then
    // in B's.
    for (std::size_t i = 0; i < namesB.size(); ++i)
        if (keysInA.count(keysB[i]) == 0)
            all.push_back({namesB[i], namesB[i], std::nullopt, i});

    // A pattern may use either file's name for a column, which matters when the MAT variable is
    // spelled differently from the CSV header.
    const auto matches = [](const std::string& pattern, const Candidate& c) {
        return globMatch(pattern, c.name) || globMatch(pattern, c.nameInB);
    };
    // A function rather than a string, so that the list of names, possibly very long, is put
    // together only when an error needs it.
    const auto known = [&] {
        std::vector<std::string> names;
        for (const Candidate& c : all)
            names.push_back(c.name);
        return " (the columns: " + (names.empty() ? std::string("none") : nameList(names)) + ")";
    };
    const std::vector<std::string> wanted = splitPatterns(options.columns, "--columns");
    const std::vector<std::string> ignored = splitPatterns(options.ignore, "--ignore");
    // Every pattern has to match at least one column of either file. A misspelt --ignore or
    // --columns is thus an error instead of a comparison of other columns than the user meant.
    for (const auto* patterns : {&wanted, &ignored})
        for (const std::string& pattern : *patterns)
            if (std::none_of(all.begin(), all.end(), [&](const Candidate& c) { return matches(pattern, c); }))
                throw InputError(std::string(patterns == &wanted ? "--columns " : "--ignore ") + detail::quoted(pattern) +
                                 ": matches no column of " + a.source() + " or " + b.source() + known());

    ColumnPlan plan;
    for (const Candidate& c : all) {
        // No --columns means all columns, and --ignore wins over --columns: with columns "a*" and
        // ignore "ab", column "ac" is kept while "ab" is dropped.
        const bool selected =
            (wanted.empty() ||
             std::any_of(wanted.begin(), wanted.end(), [&](const std::string& p) { return matches(p, c); })) &&
            std::none_of(ignored.begin(), ignored.end(), [&](const std::string& p) { return matches(p, c); });
        if (!selected)
            continue;
        if (!c.indexA)
            plan.onlyInB.push_back(c.nameInB);
        else if (!c.indexB) {
            // With referenceRows, B is the reference: a column that only A records is left out
            // quietly, while one that only B records still goes into onlyInB and fails the
            // verdict.
            if (!options.referenceRows)
                plan.onlyInA.push_back(c.name);
        } else
            plan.shared.push_back({c.name, c.nameInB, *c.indexA, *c.indexB, {}});
    }
    // shared follows A's order, so the order in B is the same exactly when indexB keeps rising.
    // With A holding x, y, z and B holding x, z, y, indexB runs 0, 2, 1 and the fall at z sets the
    // flag.
    for (std::size_t i = 1; i < plan.shared.size(); ++i)
        if (plan.shared[i].indexB < plan.shared[i - 1].indexB)
            plan.orderDiffers = true;

    // Tolerances: the first --tol that matches, else the default.
    const Tolerance fallback{options.absTol, options.relTol, options.ulps};
    std::vector<bool> used(options.tolerances.size(), false);
    for (ColumnPlan::Column& column : plan.shared) {
        // A matching --tol replaces the whole default and is not merged with it: with a default of
        // rel 0.01 and a --tol of ulps:2, the column is judged by 2 ulps alone.
        column.tolerance = fallback;
        for (std::size_t t = 0; t < options.tolerances.size(); ++t) {
            const std::string& pattern = options.tolerances[t].pattern;
            if (globMatch(pattern, column.name) || globMatch(pattern, column.nameInB)) {
                column.tolerance = options.tolerances[t].tolerance;
                used[t] = true;
                break;
            }
        }
    }
    for (std::size_t t = 0; t < options.tolerances.size(); ++t) {
        const std::string& pattern = options.tolerances[t].pattern;
        // Tested against the shared columns only, since a one-sided column has no values to
        // tolerate. A pattern whose columns were all claimed by earlier --tol options still counts
        // as matching.
        const bool matchesAny = std::any_of(plan.shared.begin(), plan.shared.end(), [&](const ColumnPlan::Column& c) {
            return globMatch(pattern, c.name) || globMatch(pattern, c.nameInB);
        });
        if (!matchesAny)
            throw InputError("--tol " + detail::quoted(pattern + "=" + options.tolerances[t].tolerance.text()) +
                             ": matches no compared column" + known());
    }
    return plan;
}

// Both files in the order of their times, yielding the rows they share. Times must increase.
class Join {
public:
    // Keeps references to both sources, which must outlive it. Reading advances them, so a second
    // pass needs newly opened sources.
    Join(TraceSource& a, TraceSource& b, double timeTolerance = 0.0, bool referenceRows = false)
        : a_(a), b_(b), timeTolerance_(timeTolerance), referenceRows_(referenceRows)
    {
    }

    // The next shared pair into rowA, rowB; false when either file is at its end (the rest of
    // the other is read, so that its errors surface and its rows are counted).
    bool next(TraceRow& rowA, TraceRow& rowB)
    {
        while (true) {
            // haveA_ and haveB_ say that a row was read and still waits for its partner. The
            // earlier of two unequal rows is dropped and its file read on while the other waits.
            // With times 0, 1, 2, 3 in A and 0, 2 in B, the pairs are 0 and 2, A's 1 is skipped,
            // and its 3 is left to drain().
            if (!haveA_)
                haveA_ = read(a_, rowA, sideA_);
            if (!haveB_)
                haveB_ = read(b_, rowB, sideB_);
            if (!haveA_ || !haveB_) {
                drain(a_, rowA, sideA_, haveA_);
                drain(b_, rowB, sideB_, haveB_);
                return false;
            }
            // With the default tolerance of 0 only equal times pair. With 1e-9,
            // 0.30000000000000004 and 0.3 pair as well, and the shared row then carries A's time.
            if (rowA.time == rowB.time || std::fabs(rowA.time - rowB.time) <= timeTolerance_) {
                shared(sideA_);
                shared(sideB_);
                // Both rows are used up here, so a row takes part in at most one pair even when a
                // wide time tolerance would let it match several.
                haveA_ = haveB_ = false;
                ++compared_;
                return true;
            }
            if (rowA.time < rowB.time) {
                unshared(sideA_, rowA.time);
                haveA_ = false;
            } else {
                unshared(sideB_, rowB.time);
                haveB_ = false;
            }
        }
    }

    // Which file was read last: 'A' or 'B'.
    char reading() const { return reading_; }

    // How the rows matched, once next() returned false.
    void settle(CompareResult& result) const
    {
        result.rowsA = sideA_.rows;
        result.rowsB = sideB_.rows;
        result.compared = compared_;
        result.firstOnlyA = sideA_.firstUnshared;
        result.firstOnlyB = sideB_.firstUnshared;
        // Each pair took one row from either file, so compared_ is at most the smaller row count
        // and these unsigned differences cannot wrap.
        const std::size_t extraA = sideA_.rows - compared_, extraB = sideB_.rows - compared_;
        double step = std::min(sideA_.minStep, sideB_.minStep);
        // The step stays infinite when neither file has two rows; timeStep is then left unset and
        // tickOf() can name no tick but that of time 0.
        if (std::isfinite(step)) {
            // The shortest decimal of the step as a binary32: 0.01 from 0.009999999999999998.
            char text[kNumberTextCapacity];
            std::from_chars(text, formatShortest(static_cast<float>(step), text), step);
            result.timeStep = step;
        }
        // Rows only in A are accepted when B is a reference, but a row that only B has is a
        // missing result and never passes here.
        if (extraB == 0 && (extraA == 0 || referenceRows_)) {
            result.rowsMatched = true;
            return;
        }
        result.rowsMatched = false;
        // With unshared rows on both sides, neither file is a subset of the other, so decimation
        // cannot explain it.
        if (extraA > 0 && extraB > 0)
            return;
        // Exactly one file has extra rows here. Say it has 10 and shares rows 0, 4 and 8: the
        // stride is 4 and 10 - 1 - 8 = 1 row follows, fewer than 4, so the rows match with
        // decimation 4. Had the sharing been 0 and 4 only, 5 rows would follow, the coarser file
        // would lack a row, and the rows would not match.
        const Side& finer = extraA > 0 ? sideA_ : sideB_;
        // Every K-th row of the finer file from its first, the coarser file's rows all shared,
        // and fewer than K rows after the last shared one: a run recorded with --decimate K.
        if (compared_ >= 2 && finer.firstShared == 0 && finer.regular && finer.stride >= 2 &&
            finer.rows - 1 - finer.lastShared < finer.stride) {
            result.rowsMatched = true;
            result.decimation = finer.stride;
            result.finer = extraA > 0 ? 'A' : 'B';
        }
    }

private:
    // What is known of one file while it is read. Row indices count from 0 within that file,
    // stride 0 means that fewer than two rows were shared so far, and regular turns false at the
    // first shared row that breaks the stride.
    struct Side {
        std::size_t rows = 0;
        double lastTime = 0.0;
        double minStep = std::numeric_limits<double>::infinity();
        std::size_t firstShared = 0, lastShared = 0, stride = 0;
        bool anyShared = false, regular = true;
        std::optional<double> firstUnshared;
    };

    bool read(TraceSource& source, TraceRow& row, Side& side)
    {
        // Set before the read, so that reading() names the right file when next() throws, for
        // instance for lack of memory.
        reading_ = &source == &a_ ? 'A' : 'B';
        if (!source.next(row))
            return false;
        if (!std::isfinite(row.time))
            throw InputError(source.source() + " " + source.where(row.line) + ": time: expected a finite number, got " +
                             binary64Text(row.time));
        if (side.rows > 0) {
            // The merge in next() drops the earlier row for good, which is right only if later
            // rows have later times. Equal times are refused too, as a row could then have two
            // partners.
            if (!(row.time > side.lastTime))
                throw InputError(source.source() + " " + source.where(row.line) + ": time " + binary64Text(row.time) +
                                 " is not after the time of the row before (" + binary64Text(side.lastTime) +
                                 "): a trace's times increase");
            side.minStep = std::min(side.minStep, row.time - side.lastTime);
        }
        side.lastTime = row.time;
        ++side.rows;
        return true;
    }

    void drain(TraceSource& source, TraceRow& row, Side& side, bool& have)
    {
        // The row that was waiting for a partner has been counted by read() but not yet noted as
        // unshared, so it goes first: it may be the first unshared row of its file.
        if (have)
            unshared(side, row.time);
        // The rest still passes through read(), so a bad time after the end of the shorter file is
        // an error too.
        while (read(source, row, side))
            unshared(side, row.time);
        have = false;
    }

    static void unshared(Side& side, double time)
    {
        // Rows come in time order, so the first one noted is the earliest.
        if (!side.firstUnshared)
            side.firstUnshared = time;
    }

    static void shared(Side& side)
    {
        // read() has already counted this row, so its index is rows - 1. Shared rows 0, 5, 10 set
        // the stride to 5 and keep it regular; 0, 5, 11 give a gap of 6 and clear regular.
        const std::size_t index = side.rows - 1;
        if (!side.anyShared) {
            side.firstShared = index;
            side.anyShared = true;
        } else {
            const std::size_t stride = index - side.lastShared;
            if (side.stride == 0)
                side.stride = stride;
            else if (stride != side.stride)
                side.regular = false;
        }
        side.lastShared = index;
    }

    TraceSource& a_;
    TraceSource& b_;
    double timeTolerance_;
    bool referenceRows_;
    Side sideA_, sideB_;
    bool haveA_ = false, haveB_ = false;
    std::size_t compared_ = 0;
    char reading_ = 'A';
};

// One shared row, the compared columns only.
struct SharedRow {
    double time = 0.0;
    std::size_t lineA = 0, lineB = 0;
    // Copies of the values, as the caller reuses its two TraceRow objects for the next pair while
    // the tube still needs this one. Both are indexed like ColumnPlan::shared.
    std::vector<std::uint32_t> a, b;
};

// The limits are alternatives: meeting one is enough. For 100 and 100.5, abs:0.1 fails, but
// rel:0.01 allows 0.01 * 100.5 = 1.005 and passes. The relative limit scales with the larger
// magnitude, so the result is the same with the two values swapped. check() keeps NaN and
// infinities away from here.
bool withinTolerance(const Tolerance& tolerance, double x, double y, std::uint32_t a, std::uint32_t b)
{
    const double difference = std::fabs(x - y);
    if (tolerance.absTol && difference <= *tolerance.absTol)
        return true;
    if (tolerance.relTol && difference <= *tolerance.relTol * std::max(std::fabs(x), std::fabs(y)))
        return true;
    return tolerance.ulps &&
           static_cast<std::uint64_t>(std::llabs(orderedPosition(a) - orderedPosition(b))) <= *tolerance.ulps;
}

// A value within [low, high], or within the tolerance of the nearer end.
bool withinRange(const Tolerance& tolerance, std::uint32_t value, std::uint32_t low, std::uint32_t high)
{
    const double v = fromBits(value), lo = fromBits(low), hi = fromBits(high);
    if (v >= lo && v <= hi)
        return true;
    // Outside the range, the nearer end is low for a value below it and high otherwise. For the
    // range 1 to 2, the value 2.125 is measured against 2 and passes with abs:0.25. Without any
    // tolerance only the range itself counts.
    const std::uint32_t end = v < lo ? low : high;
    return tolerance.any() && withinTolerance(tolerance, v, fromBits(end), value, end);
}

// Checks the shared rows as they come; with a tube it holds the rows of the window.
class Checker {
public:
    // Keeps references to the plan and the result, which must both outlive it, and appends one
    // verdict per shared column. From then on result.signals[c], plan.shared[c] and the values at
    // c of a SharedRow belong together.
    Checker(const CompareOptions& options, const ColumnPlan& plan, CompareResult& result)
        : bits_(options.bits), tube_(options.tube), plan_(plan), result_(result)
    {
        for (const ColumnPlan::Column& column : plan.shared) {
            SignalVerdict verdict;
            verdict.name = column.name;
            verdict.nameInB = column.nameInB;
            verdict.tolerance = column.tolerance;
            result.signals.push_back(verdict);
        }
    }

    void push(const TraceRow& rowA, const TraceRow& rowB)
    {
        SharedRow row;
        row.time = rowA.time;
        row.lineA = rowA.line;
        row.lineB = rowB.line;
        row.a.reserve(plan_.shared.size());
        row.b.reserve(plan_.shared.size());
        // Picks out the compared columns by each file's own index, so a different column order in
        // B has no effect after this point.
        for (const ColumnPlan::Column& column : plan_.shared) {
            row.a.push_back(rowA.values[column.indexA]);
            row.b.push_back(rowB.values[column.indexB]);
        }
        window_.push_back(std::move(row));
        // Rows are numbered from 0 over the whole run: base_ is the number of the window's first
        // row and processed_ that of the next row to judge. A row is judged once tube_ rows after
        // it have arrived: with a tube of 2, row 0 waits for row 2. Without a tube it is judged at
        // once.
        while (processed_ + tube_ < base_ + window_.size())
            process(processed_++);
        // The next row to judge looks back tube_ rows, and older ones can go. With a tube of 2 and
        // processed_ at 4, rows 0 and 1 are dropped and 2 and 3 stay. The window thus stays small
        // however long the traces are.
        while (base_ + tube_ < processed_) {
            window_.pop_front();
            ++base_;
        }
    }

    // The last tube_ rows never see as many rows after them, so they are still waiting when the
    // input ends; they are judged here with the rows there are. Without this call their
    // differences would be missing from the verdicts.
    void finish()
    {
        while (processed_ < base_ + window_.size())
            process(processed_++);
    }

    std::size_t differingRows() const { return differingRows_; }
    // The first pair outside its tolerance, in row order and then column order.
    std::optional<std::pair<std::size_t, std::size_t>> first() const { return first_; } // (row, column)

private:
    void process(std::size_t index)
    {
        const SharedRow& row = window_[index - base_];
        bool rowDiffers = false;
        for (std::size_t c = 0; c < row.a.size(); ++c) {
            SignalVerdict& verdict = result_.signals[c];
            ++verdict.compared;
            if (!check(index, c, verdict)) {
                ++verdict.outside;
                rowDiffers = true;
                // The row is stored counted from 1. The tick stays empty, because the time step is
                // known only after the whole join; compareTraceFiles() fills it in later.
                if (!verdict.first)
                    verdict.first = ValueAt{index + 1, std::nullopt, row.time, row.lineA, row.lineB, row.a[c], row.b[c]};
                if (!first_)
                    first_ = {index, c};
            }
        }
        // Adds 0 or 1, so a row with several failing columns is counted once.
        differingRows_ += rowDiffers;
    }

    bool check(std::size_t index, std::size_t c, SignalVerdict& verdict) const
    {
        const SharedRow& row = window_[index - base_];
        const std::uint32_t a = row.a[c], b = row.b[c];
        // Equal bits agree, and so do any two NaNs unless bits_ is set. -0 and +0 have different
        // bits and go on: they count as inexact with all distances 0, which any tolerance accepts
        // and plain bit comparison does not.
        if (a == b || (!bits_ && isNaN(a) && isNaN(b)))
            return true;
        // Counted before any tolerance is applied, as the verdict "bit for bit" needs every pair
        // to have ended above.
        ++verdict.inexact;
        // NaN against anything else (or another NaN's bits), and an infinity against anything
        // but itself: no distance to measure, and never within a tolerance.
        if (isNaN(a) || isNaN(b) || isInf(a) || isInf(b)) {
            // Returning here also keeps infinities and NaN out of the maxima below. A tube does
            // not help such a pair either.
            ++verdict.nonFinite;
            return false;
        }
        const double x = fromBits(a), y = fromBits(b);
        const double difference = std::fabs(x - y);
        const double scale = std::max(std::fabs(x), std::fabs(y));
        // The maxima cover every differing finite pair, including those a tolerance or the tube
        // then accepts, so they show how close a passing signal came to its limit.
        verdict.maxAbs = std::max(verdict.maxAbs, difference);
        // The scale is 0 only when both values are zeros, and 0 / 0 would be a NaN.
        verdict.maxRel = std::max(verdict.maxRel, scale > 0.0 ? difference / scale : 0.0);
        verdict.maxUlps =
            std::max(verdict.maxUlps, static_cast<std::uint64_t>(std::llabs(orderedPosition(a) - orderedPosition(b))));
        if (verdict.tolerance.any() && withinTolerance(verdict.tolerance, x, y, a, b))
            return true;
        return tube_ > 0 && inTube(index, c, verdict.tolerance);
    }

    // a within the range of B's finite values around the row, and b within A's.
    bool inTube(std::size_t index, std::size_t c, const Tolerance& tolerance) const
    {
        // The window is cut at both ends of the data: index - tube_ would wrap around for the
        // first rows, and the last rows have fewer successors. With a tube of 2, row 5 looks at
        // rows 3 to 7 and row 0 at rows 0 to 2.
        const std::size_t from = std::max(base_, index >= tube_ ? index - tube_ : 0);
        const std::size_t to = std::min(base_ + window_.size() - 1, index + tube_);
        struct Range {
            bool any = false;
            std::uint32_t low = 0, high = 0;
        } rangeA, rangeB;
        const auto add = [](Range& range, std::uint32_t bits) {
            // An infinity would stretch the range over everything on its side and a NaN has no
            // order, so neither takes part. If a side has no finite value, any stays false and the
            // pair fails.
            if (isNaN(bits) || isInf(bits))
                return;
            if (!range.any || fromBits(bits) < fromBits(range.low))
                range.low = bits;
            if (!range.any || fromBits(bits) > fromBits(range.high))
                range.high = bits;
            range.any = true;
        };
        for (std::size_t i = from; i <= to; ++i) {
            add(rangeA, window_[i - base_].a[c]);
            add(rangeB, window_[i - base_].b[c]);
        }
        const SharedRow& row = window_[index - base_];
        // Both directions are needed. If A is 0, 0, 0 and B is 0, 9, 0, A's 0 lies within B's
        // range of 0 to 9, but B's 9 lies outside A's range of 0 to 0, so the spike is caught.
        return rangeA.any && rangeB.any && withinRange(tolerance, row.a[c], rangeB.low, rangeB.high) &&
               withinRange(tolerance, row.b[c], rangeA.low, rangeA.high);
    }

    bool bits_;
    std::size_t tube_;
    const ColumnPlan& plan_;
    CompareResult& result_;
    std::deque<SharedRow> window_;
    std::size_t base_ = 0, processed_ = 0;
    std::size_t differingRows_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> first_;
};

std::optional<std::int64_t> tickOf(const CompareResult& result, double time)
{
    // Time 0 is tick 0 whatever the step, so it has a tick even when no step could be measured.
    if (time == 0.0)
        return 0;
    if (!result.timeStep || !(*result.timeStep > 0.0))
        return std::nullopt;
    const double ticks = time / *result.timeStep;
    // Below the limit of a 64-bit integer, about 9.22e18, so that llround() has a result that
    // fits. The negated test also turns away a NaN.
    if (!(std::fabs(ticks) < 9.0e18))
        return std::nullopt;
    // Rounding takes up the error of the division: a quotient of 28.999999999999996 is tick 29.
    return std::llround(ticks);
}

std::string tickAndTime(const ValueAt& at)
{
    return (at.tick ? "tick " + std::to_string(*at.tick) + " (time " + binary64Text(at.time) + ")"
                    : "time " + binary64Text(at.time));
}

// Reads the files again and gives each failing signal's rows to the plot: at most
// kPlotPoints rows a signal (every n-th, and the first failure always).
constexpr std::size_t kPlotPoints = 20000;

void drawDifferences(const CompareOptions& options, const CompareResult& result, const std::string& output)
{
    // The comparison kept no values beyond the first failures, so the sources are opened anew with
    // the same settings.
    std::unique_ptr<TraceSource> a = TraceSource::open(options.a, options.aName, true);
    std::unique_ptr<TraceSource> b = TraceSource::open(options.b, options.bName, true);
    // The same options and files give the same plan, which is why an index into result.signals can
    // be used on plan.shared below.
    const ColumnPlan plan = planColumns(options, *a, *b);
    DifferencePlotData data;
    data.title = result.a + " vs " + result.b;
    data.nameA = result.a;
    data.nameB = result.b;
    std::vector<std::size_t> failing;
    for (std::size_t c = 0; c < result.signals.size(); ++c) {
        const SignalVerdict& verdict = result.signals[c];
        if (verdict.ok)
            continue;
        // failing[s] is the column index of the plot's signal s, as passing signals are left out
        // of data.signals.
        failing.push_back(c);
        DifferencePlotData::Signal signal;
        signal.name = verdict.name;
        signal.tolerance = verdict.tolerance.text() + (options.tube > 0 ? ", tube " + std::to_string(options.tube) : "");
        if (verdict.first)
            signal.firstFailure = verdict.first->time;
        data.signals.push_back(std::move(signal));
    }
    if (failing.empty())
        return;
    // Rounded up, so that the limit holds: 50000 rows give (50000 + 19999) / 20000 = 3, every
    // third row, 16667 points. The 1 keeps the remainder below defined when no row was compared.
    const std::size_t stride = std::max<std::size_t>(1, (result.compared + kPlotPoints - 1) / kPlotPoints);
    // Must pair rows just as the comparison did; other settings would shift index and could miss
    // the time of the first failure.
    Join join(*a, *b, options.timeTolerance, options.referenceRows);
    TraceRow rowA, rowB;
    std::size_t index = 0;
    for (; join.next(rowA, rowB); ++index) {
        const bool keep = index % stride == 0;
        for (std::size_t s = 0; s < failing.size(); ++s) {
            const ColumnPlan::Column& column = plan.shared[failing[s]];
            const std::uint32_t va = rowA.values[column.indexA], vb = rowB.values[column.indexB];
            DifferencePlotData::Signal& signal = data.signals[s];
            // The first failing row is kept even when the stride would skip it, which can add one
            // point to the limit. Comparing times for equality works because firstFailure was
            // copied from the same row of A.
            if (!keep && !(signal.firstFailure && rowA.time == *signal.firstFailure))
                continue;
            const Tolerance& tolerance = result.signals[failing[s]].tolerance;
            const double x = fromBits(va), y = fromBits(vb);
            const double scale = std::max(std::fabs(x), std::fabs(y));
            // Any one limit is enough to pass, so the band is the widest of them. It takes in the
            // absolute, relative and ulp limits; the tube is named only in the signal's label.
            double band = tolerance.absTol.value_or(0.0);
            if (tolerance.relTol)
                band = std::max(band, *tolerance.relTol * scale);
            // One ulp is the gap to the next binary32 above the larger magnitude. At 1.0 that is
            // about 1.19e-7, so ulps:4 gives a band of about 4.77e-7. An infinity has no such gap.
            if (tolerance.ulps && std::isfinite(scale)) {
                const float magnitude = static_cast<float>(scale);
                const double ulp = static_cast<double>(std::nextafter(magnitude, std::numeric_limits<float>::infinity())) -
                                   static_cast<double>(magnitude);
                band = std::max(band, *tolerance.ulps * ulp);
            }
            signal.time.push_back(rowA.time);
            signal.a.push_back(fromBits(va));
            signal.b.push_back(fromBits(vb));
            signal.band.push_back(band);
        }
    }
    renderDifferencePlot(data, output);
}

// As run writes its outputs: complete or not at all, a device written through (a full one is
// a RunError, exit 1), never replaced.
void writeFile(const std::string& path, const std::string& content, const char* option)
{
    OutputFile file(path);
    // A short write throws before commit() is reached, so an incomplete file is not committed.
    if (std::fwrite(content.data(), 1, content.size(), file.stream()) != content.size())
        throw RunError(std::string(option) + " " + path + ": cannot write: " + std::strerror(errno));
    file.commit();
}

std::string xmlEscaped(std::string_view text)
{
    std::string escaped;
    for (const char c : text) {
        // A plain char may be signed. Bytes of 0x80 and above, as in UTF-8 text, would then be
        // negative and be replaced as control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default:
            // Control characters other than tab and line feed are not allowed in XML 1.0.
            if (byte < 0x20 && c != '\t' && c != '\n')
                escaped += '?';
            else
                escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string Tolerance::text() const
{
    // Written in the form that parseToleranceSpec() reads: "bits" without any limit, otherwise for
    // example "ulps:2,abs:0.001", in the order ulps, abs, rel.
    if (!any())
        return "bits";
    std::string text;
    if (ulps)
        text += "ulps:" + std::to_string(*ulps);
    if (absTol)
        text += (text.empty() ? "abs:" : ",abs:") + binary64Text(*absTol);
    if (relTol)
        text += (text.empty() ? "rel:" : ",rel:") + binary64Text(*relTol);
    return text;
}

// Reads the comma-separated limits one at a time into one Tolerance; context opens each error
// message. "bits" is valid only on its own, since within a list it has no colon and is refused.
// When a key is repeated, the last one holds: "abs:1,abs:2" gives 2.
Tolerance parseToleranceSpec(std::string_view spec, std::string_view context)
{
    const std::string where = std::string(context);
    Tolerance tolerance;
    if (spec == "bits")
        return tolerance;
    if (spec.empty())
        throw InputError(where + ": expected ulps:N, abs:X, rel:Y (comma-separated) or bits");
    std::size_t start = 0;
    // The end of the text is still a valid start, so that a trailing comma leaves an empty part
    // and is refused. After the last part comma equals the size, start becomes size + 1, and the
    // loop ends.
    while (start <= spec.size()) {
        const std::size_t comma = std::min(spec.find(',', start), spec.size());
        const std::string_view part = spec.substr(start, comma - start);
        const std::size_t colon = part.find(':');
        const std::string_view key = part.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
        const std::string problem = where + ": " + detail::quoted(part);
        if (colon == std::string_view::npos || value.empty())
            throw InputError(problem + ": expected ulps:N, abs:X or rel:Y");
        if (key == "ulps") {
            std::uint32_t n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character it cannot use, so the end is checked as
            // well: "2x" parses as 2 but is refused. "-1" and 4294967296 already fail through the
            // error code.
            if (error != std::errc() || end != value.data() + value.size())
                throw InputError(problem + ": expected a whole number of ulps (0 .. 4294967295)");
            tolerance.ulps = n;
        } else if (key == "abs" || key == "rel") {
            double x = 0.0;
            if (detail::parseNumber(value, x) != detail::NumberProblem::None)
                throw InputError(problem + ": expected a number");
            // Turns away numbers that parse but cannot be limits: negative ones and NaN.
            checkTolerance(x, where + ": " + std::string(key));
            (key == "abs" ? tolerance.absTol : tolerance.relTol) = x;
        } else {
            throw InputError(problem + ": expected ulps:N, abs:X or rel:Y");
        }
        start = comma + 1;
    }
    return tolerance;
}

SignalTolerance parseSignalTolerance(std::string_view text, std::string_view option)
{
    // Splits at the first equals sign: "gain=abs:0.1,rel:0.01" gives the pattern gain and both
    // limits. The commas belong to the limits here, so one option takes one pattern.
    const std::size_t equals = text.find('=');
    const std::string where = std::string(option) + " " + detail::quoted(text);
    if (equals == std::string_view::npos || equals == 0)
        throw InputError(where + ": expected NAME=SPEC, e.g. --tol 'regulator=ulps:2'");
    return {std::string(text.substr(0, equals)), parseToleranceSpec(text.substr(equals + 1), where)};
}

// Runs the whole comparison without writing anything. Input that cannot be compared throws, while
// differences are not errors and come back in the result.
CompareResult compareTraceFiles(const CompareOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    checkTolerance(options.absTol, "--abs-tol");
    checkTolerance(options.relTol, "--rel-tol");
    // An infinite time tolerance would pair any two rows, so it is refused along with negative
    // values and NaN.
    if (!(options.timeTolerance >= 0.0) || !std::isfinite(options.timeTolerance))
        throw InputError("--time-tol: expected a number of seconds of 0 or more, got " +
                         binary64Text(options.timeTolerance));
    // Out of memory (a line or a header of gigabytes) is the file's fault, as for run --input:
    // bad input, never "the traces differ".
    const std::string* reading = &options.a;
    const auto tooLarge = [&] {
        const std::string_view name = reading == &options.a ? options.aName : options.bName;
        return InputError((name.empty() ? *reading : std::string(name)) +
                          ": the file needs more memory than this process may use (a line or a table too large)");
    };
    std::unique_ptr<TraceSource> a, b;
    try {
        a = TraceSource::open(options.a, options.aName, true);
        // Moved on before B is opened, so that running out of memory there is blamed on B and not
        // on A.
        reading = &options.b;
        b = TraceSource::open(options.b, options.bName, true);
    } catch (const std::bad_alloc&) {
        throw tooLarge();
    }
    const ColumnPlan plan = planColumns(options, *a, *b);
    if (plan.shared.empty() && plan.onlyInA.empty() && plan.onlyInB.empty()) {
        // A verdict over nothing would read as a pass.
        const std::string why = options.columns.empty() && options.ignore.empty()
                                    ? a->source() + " and " + b->source() + " hold no column but time"
                                    : "--columns and --ignore leave no column of " + a->source() + " or " + b->source();
        throw InputError("no signal to compare: " + why);
    }

    CompareResult result;
    result.a = a->source();
    result.b = b->source();
    result.aIsMat = a->isMat();
    result.bIsMat = b->isMat();
    for (const TraceSource* source : {a.get(), b.get()})
        for (const std::string& note : source->notes())
            result.notes.push_back(note);
    result.onlyInA = plan.onlyInA;
    result.onlyInB = plan.onlyInB;
    result.columnOrderDiffers = plan.orderDiffers;
    result.tube = options.tube;
    result.bits = options.bits;

    // From here the checker writes into result.signals, so the vector must keep its size and order
    // until finish() has run.
    Checker checker(options, plan, result);
    Join join(*a, *b, options.timeTolerance, options.referenceRows);
    TraceRow rowA, rowB;
    try {
        // Errors about the content of a file pass through as they are; only running out of memory
        // is turned into an InputError below.
        while (join.next(rowA, rowB))
            checker.push(rowA, rowB);
    } catch (const std::bad_alloc&) {
        // The longer line is the likelier cause; the one being read when memory ran out is named.
        reading = join.reading() == 'A' ? &options.a : &options.b;
        throw tooLarge();
    }
    checker.finish();
    // Must come before the loop below, as tickOf() needs the time step found here, and rowsMatched
    // goes into the verdict.
    join.settle(result);
    result.differingRows = checker.differingRows();

    bool exact = true;
    bool allOk = true;
    for (SignalVerdict& signal : result.signals) {
        signal.ok = signal.outside == 0;
        allOk = allOk && signal.ok;
        exact = exact && signal.inexact == 0;
        if (signal.first)
            signal.first->tick = tickOf(result, signal.first->time);
    }
    // Every signal passing is not enough: rows or columns that only one file has also fail the
    // comparison, except those that a reference or a decimated recording allows.
    result.ok = allOk && result.rowsMatched && result.onlyInA.empty() && result.onlyInB.empty();
    result.bitForBit = result.ok && exact;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

std::string describeFailure(const CompareResult& result, const SignalVerdict& signal)
{
    std::string text = signal.name + ": " + std::to_string(signal.outside) + " of " + count(signal.compared, "row") +
                       " outside " + signal.tolerance.text() +
                       (result.tube ? " (tube " + std::to_string(result.tube) + ")" : "");
    // A CSV position is given as a line of the file and a MAT position as a row, for each side on
    // its own.
    if (signal.first) {
        const ValueAt& at = *signal.first;
        text += "; the first at " + (at.tick ? "tick " + std::to_string(*at.tick) + ", " : std::string()) + "time " +
                binary64Text(at.time) + " (" + result.a + " " + (result.aIsMat ? "row " : "line ") +
                std::to_string(at.lineA) + ", " + result.b + " " + (result.bIsMat ? "row " : "line ") +
                std::to_string(at.lineB) + "): " + describe(at.a) + " vs " + describe(at.b);
    }
    return text;
}

void writeCompareText(const CompareResult& result, std::ostream& out)
{
    // The signals compared: the time column is how rows are matched, not one of them.
    const std::string shape = count(result.compared, "row") + ", " + count(result.signals.size(), "signal");
    const SignalVerdict* firstSignal = nullptr;
    // Finds the signal that failed in the earliest row. The strict comparison keeps the first
    // signal, in column order, when several failed in that row.
    for (const SignalVerdict& signal : result.signals)
        if (signal.first && (!firstSignal || signal.first->row < firstSignal->first->row))
            firstSignal = &signal;
    if (result.ok) {
        out << result.a << " and " << result.b << " agree: " << shape
            << (result.bitForBit ? ", bit for bit\n" : ", within the tolerance\n");
    } else {
        out << result.a << " and " << result.b << " differ";
        // The traces may differ in their rows or columns alone; the count is then 0 and is left
        // out, and the lines below say what differs.
        if (result.differingRows > 0)
            out << ": " << result.differingRows << " of " << count(result.compared, "row");
        out << "\n";
    }
    if (!result.onlyInA.empty() || !result.onlyInB.empty()) {
        out << result.a << " and " << result.b << " record different columns";
        if (!result.onlyInA.empty())
            out << "; only in " << result.a << ": " << nameList(result.onlyInA);
        if (!result.onlyInB.empty())
            out << "; only in " << result.b << ": " << nameList(result.onlyInB);
        out << " (leave columns out with --ignore NAME, or choose them with --columns)\n";
    }
    if (!result.rowsMatched) {
        out << "row times differ: " << result.a << " has " << count(result.rowsA, "row") << ", " << result.b << " has "
            << count(result.rowsB, "row");
        if (result.firstOnlyA)
            out << "; " << result.rowsA - result.compared << " only in " << result.a << " (the first at time "
                << binary64Text(*result.firstOnlyA) << ")";
        if (result.firstOnlyB)
            out << "; " << result.rowsB - result.compared << " only in " << result.b << " (the first at time "
                << binary64Text(*result.firstOnlyB) << ")";
        out << "; compared the " << result.compared << " they share\n";
    } else if (result.finer) {
        // The coarser file is named as the one that records one row in so many. With decimation 10
        // and A the finer, the note says that B records one row in 10 of A.
        const bool aFiner = result.finer == 'A';
        out << "note: rows matched by time: " << (aFiner ? result.b : result.a) << " records one row in "
            << result.decimation << " of " << (aFiner ? result.a : result.b) << "; compared the "
            << count(result.compared, "row") << " both record (of " << std::max(result.rowsA, result.rowsB) << ")\n";
    }
    if (firstSignal) {
        const ValueAt& at = *firstSignal->first;
        // Data rows count from 1 among the rows compared.
        out << "first difference: data row " << at.row << " at time " << binary64Text(at.time) << " (" << result.a << " "
            << (result.aIsMat ? "row " : "line ") << at.lineA << ", " << result.b << " "
            << (result.bIsMat ? "row " : "line ") << at.lineB << "), column '" << firstSignal->name
            << "': " << describe(at.a) << " vs " << describe(at.b) << "\n";
    }
    if (result.signals.empty())
        return;

    // The table: one row a signal.
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"signal", "verdict", "tolerance", "compared", "outside", "NaN/inf", "max abs", "max rel", "max ulps",
                     "first outside"});
    for (const SignalVerdict& s : result.signals) {
        // A NaN or an infinity against anything else has no distance: where a signal has no
        // other difference its distances say "-", never a "0" that would read as "0 apart".
        const bool finiteDiff = s.inexact > s.nonFinite;
        const std::string none = s.nonFinite ? "-" : "0";
        cells.push_back({s.name, s.ok ? "ok" : "FAIL",
                         s.tolerance.text() + (result.tube ? " tube " + std::to_string(result.tube) : ""),
                         std::to_string(s.compared), std::to_string(s.outside), std::to_string(s.nonFinite),
                         finiteDiff ? figure(s.maxAbs) : none, finiteDiff ? figure(s.maxRel) : none,
                         finiteDiff ? std::to_string(s.maxUlps) : none, s.first ? tickAndTime(*s.first) : "-"});
    }
    // Each column is as wide as its longest cell, with the header row included, so the padding
    // below cannot become negative.
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& row : cells)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Columns 3 to 8, from "compared" to "max ulps", hold numbers and are padded on the
            // left. The last column gets no padding, so lines do not end in blanks.
            const bool right = i >= 3 && i <= 8;
            const std::string padding(widths[i] - row[i].size(), ' ');
            line += (i == 0 ? "" : "  ") + (right ? padding + row[i] : row[i] + (i + 1 < row.size() ? padding : ""));
        }
        out << line << "\n";
    }
    if (std::any_of(result.signals.begin(), result.signals.end(), [](const SignalVerdict& s) { return s.nonFinite > 0; }))
        out << "NaN/inf: a NaN or an infinity against anything but itself, a difference that no tolerance passes "
               "and no distance measures (max abs, max rel and max ulps are over the finite pairs)\n";
    // Comes after the table, one line for each failing signal, in the wording that the JUnit
    // report uses for its failures.
    for (const SignalVerdict& s : result.signals)
        if (!s.ok)
            out << describeFailure(result, s) << "\n";
}

std::string compareJson(const CompareResult& result)
{
    using nlohmann::json;
    // JSON has no way to write NaN or an infinity, so such a number becomes null.
    const auto number = [](double value) { return std::isfinite(value) ? json(value) : json(nullptr); };
    json report;
    report["a"] = result.a;
    report["b"] = result.b;
    report["verdict"] = result.ok ? (result.bitForBit ? "bit for bit" : "within tolerance") : "different";
    report["ok"] = result.ok;
    report["rows"] = {{"a", result.rowsA},
                      {"b", result.rowsB},
                      {"compared", result.compared},
                      {"matched", result.rowsMatched},
                      {"decimation", result.decimation}};
    report["columns_only_in_a"] = result.onlyInA;
    report["columns_only_in_b"] = result.onlyInB;
    report["tube"] = result.tube;
    report["bits"] = result.bits;
    json signals = json::array();
    for (const SignalVerdict& s : result.signals) {
        json signal = {{"name", s.name},
                       {"ok", s.ok},
                       {"tolerance", s.tolerance.text()},
                       {"compared", s.compared},
                       {"outside", s.outside},
                       {"nan_or_inf", s.nonFinite},
                       {"max_abs", number(s.maxAbs)},
                       {"max_rel", number(s.maxRel)},
                       {"max_ulps", s.maxUlps}};
        // A signal without a failure has no "first_outside" key at all. The two values are written
        // as text, which can also hold NaN and infinities, and their bits are given beside them.
        if (s.first)
            signal["first_outside"] = {{"tick", s.first->tick ? json(*s.first->tick) : json(nullptr)},
                                       {"time", number(s.first->time)},
                                       {"row", s.first->row},
                                       {"line_a", s.first->lineA},
                                       {"line_b", s.first->lineB},
                                       {"a", valueText(s.first->a)},
                                       {"b", valueText(s.first->b)},
                                       {"a_bits", hexText(s.first->a)},
                                       {"b_bits", hexText(s.first->b)}};
        signals.push_back(signal);
    }
    report["signals"] = signals;
    return report.dump(2) + "\n";
}

std::string compareJunit(const CompareResult& result)
{
    std::size_t failures = 0;
    for (const SignalVerdict& s : result.signals)
        failures += !s.ok;
    // Differing rows or columns belong to no signal, so they get a test case of their own at the
    // end. With 3 signals, one of them failing, and a column missing, the suite reports 4 tests
    // and 2 failures.
    const bool setFails = !result.rowsMatched || !result.onlyInA.empty() || !result.onlyInB.empty();
    const std::size_t tests = result.signals.size() + (setFails ? 1 : 0);
    failures += setFails;
    const std::string suite = result.a + " vs " + result.b;
    // CI servers read a classname's dots as package separators: "compare golden_csv vs gain_csv",
    // not "compare.golden.csv vs gain.csv" split into packages "compare.golden" and "csv vs gain".
    std::string classname = "compare " + suite;
    std::replace(classname.begin(), classname.end(), '.', '_');
    classname = xmlEscaped(classname);
    // The signals are compared in one pass over the files: each case gets its share of the time.
    const auto seconds = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        return std::string(text);
    };
    // A comparison of 0.6 s with 3 tests gives each 0.200. The check avoids a division by 0 when
    // there is no test case.
    const std::string caseTime = seconds(tests > 0 ? result.seconds / static_cast<double>(tests) : 0.0);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"modelhost compare\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" time=\"" + seconds(result.seconds) + "\">\n";
    xml += "  <testsuite name=\"" + xmlEscaped(suite) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" + seconds(result.seconds) + "\">\n";
    for (const SignalVerdict& s : result.signals) {
        xml += "    <testcase classname=\"" + classname + "\" name=\"" + xmlEscaped(s.name) + "\" time=\"" + caseTime +
               "\">";
        if (!s.ok) {
            // Names in the message come from the files, so it is escaped both as an attribute and
            // as element text.
            std::string message = describeFailure(result, s);
            xml += "\n      <failure message=\"" + xmlEscaped(message) + "\" type=\"outside tolerance\">" +
                   xmlEscaped(message) + "\nmax abs " + figure(s.maxAbs) + ", max rel " + figure(s.maxRel) +
                   ", max ulps " + std::to_string(s.maxUlps) + ", NaN/inf " + std::to_string(s.nonFinite) +
                   "</failure>\n    ";
        }
        xml += "</testcase>\n";
    }
    if (setFails) {
        std::ostringstream text;
        // The body of this case is the complete text report, as the fixed message does not say
        // which rows or columns are missing.
        writeCompareText(result, text);
        xml += "    <testcase classname=\"" + classname + "\" name=\"rows and columns\" time=\"" + caseTime +
               "\">\n      <failure message=\"" + xmlEscaped("the files do not hold the same rows and columns") +
               "\" type=\"shape\">" + xmlEscaped(text.str()) + "</failure>\n    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

// Looks for the options file beside a reference trace: for "gain_ref.csv" that is "gain_ref.opt".
// Another name, no such file or one that cannot be opened gives nullopt and an ordinary
// comparison, while a file with a malformed line throws.
std::optional<ReferenceOptions> readReferenceOptions(const std::string& referenceCsv)
{
    const std::string suffix = "_ref.csv";
    // The length is checked first, since the subtraction in compare() would wrap around for a name
    // shorter than the suffix.
    if (referenceCsv.size() < suffix.size() ||
        referenceCsv.compare(referenceCsv.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string path = referenceCsv.substr(0, referenceCsv.size() - 4) + ".opt";
    std::error_code missing;
    // This form of exists() reports trouble through the error code and returns false, so a path
    // that cannot be examined is treated as no options file.
    if (!std::filesystem::exists(path, missing))
        return std::nullopt;
    checkInputFile("", path); // a FIFO there would hold compare up
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    ReferenceOptions reference;
    bool haveStep = false;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // getline() leaves the carriage return of a CRLF line ending in place.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are skipped, but number still counts them, so that an error names the line
        // an editor shows.
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        const std::size_t comma = line.find(',');
        const auto trim = [](std::string text) {
            const std::size_t first = text.find_first_not_of(" \t");
            const std::size_t last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        // Without a comma this takes the whole line as the key; the check below then throws before
        // the key is used.
        const std::string key = trim(line.substr(0, comma));
        double value = 0.0;
        if (comma == std::string::npos ||
            detail::parseNumber(trim(line.substr(comma + 1)), value) != detail::NumberProblem::None ||
            !std::isfinite(value))
            throw InputError(path + ":" + std::to_string(number) + ": expected 'Key, number', got " +
                             detail::quoted(line));
        // Keys other than these four are ignored, though their lines must still hold a finite
        // number. A repeated key takes its last value.
        if (key == "StartTime")
            reference.startTime = value;
        else if (key == "StopTime")
            reference.stopTime = value;
        else if (key == "StepSize") {
            reference.stepSize = value;
            haveStep = true;
        } else if (key == "RelTol")
            reference.relTol = value;
    }
    // A StepSize must be present and positive because compareTraces() derives the time tolerance
    // from it.
    if (!haveStep || !(reference.stepSize > 0.0) || !(reference.relTol >= 0.0))
        throw InputError(path + ": expected a StepSize above 0 and a RelTol of 0 or more");
    return reference;
}

int compareTraces(const CompareOptions& given, std::ostream& out, std::ostream& err)
{
    // Files to write are checked before anything is read, as run checks its outputs.
    if (!given.plot.empty())
        checkDifferencePlotName(given.plot);
    checkOutputs({{"--report", given.report}, {"--junit", given.junit}, {"--plot", given.plot}},
                 {{"the trace", given.a}, {"the trace", given.b}});
    // A copy, because a reference's options are filled in below while the caller's stay as given.
    CompareOptions options = given;
    std::optional<ReferenceOptions> reference;
    if (!options.noReferenceOptions)
        reference = readReferenceOptions(options.b);
    if (reference) {
        options.referenceRows = true;
        // The reference's RelTol is used only when the user gave no general limit of any kind:
        // even --ulps alone keeps it out.
        const bool tolerance = options.absTol || options.relTol || options.ulps;
        if (!tolerance)
            options.relTol = reference->relTol;
        // 0 stands for no tolerance given. A millionth of the step, 1e-9 s for a step of 0.001,
        // takes up rounding in the times but is far too small to pair neighbouring rows.
        if (options.timeTolerance == 0.0)
            options.timeTolerance = reference->stepSize * 1e-6;
        err << "modelhost: " << (options.bName.empty() ? options.b : options.bName)
            << " is a reference: its rows and columns are compared, with times within "
            << binary64Text(options.timeTolerance) << " s"
            << (tolerance ? std::string() : " and the RelTol " + binary64Text(reference->relTol) + " of its .opt file")
            << " (--no-reference-options: compare it as any trace)\n";
    }
    const CompareResult result = compareTraceFiles(options);
    for (const std::string& note : result.notes)
        err << "modelhost: " << note << "\n";
    if (result.columnOrderDiffers)
        err << "modelhost: " << result.a << " and " << result.b
            << " hold the same columns in a different order; comparing them by name\n";
    // The verdict is printed before any file is written, so it has been given even if writing a
    // report then fails.
    writeCompareText(result, out);
    if (!options.report.empty())
        writeFile(options.report, compareJson(result), "--report");
    if (!options.junit.empty())
        writeFile(options.junit, compareJunit(result), "--junit");
    if (!options.plot.empty()) {
        // The traces may differ in rows or columns alone, with every signal within its tolerance.
        // There is then nothing to draw, and the message says why no plot file appears.
        if (std::all_of(result.signals.begin(), result.signals.end(), [](const SignalVerdict& s) { return s.ok; }))
            err << "modelhost: no signal outside its tolerance: no difference plot drawn (" << options.plot << ")\n";
        else
            drawDifferences(options, result, options.plot);
    }
    // 0 means that the traces agree and 1 that they differ. Input that could not be compared does
    // not get here, as it leaves as an exception.
    return result.ok ? 0 : 1;
}

} // namespace modelhost
