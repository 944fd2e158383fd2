// Comparing two traces written by `modelhost run`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace modelhost {

struct CompareOptions {
    std::string a, b;              // the two trace CSV files
    std::optional<double> absTol;  // |a - b| <= absTol
    std::optional<double> relTol;  // |a - b| <= relTol * max(|a|, |b|)
    std::optional<std::uint32_t> ulps; // at most this many binary32 steps apart (+0 and -0 are 0 apart)
    std::string aName = {}, bName = {}; // how messages name the two traces; empty: by their paths
};

// Without tolerances two values agree when their bits are equal, or both are NaN (whatever
// payload): +0 and -0 differ. With tolerances a value also agrees when it is within any one
// of them (they are alternatives, not all required); NaN then still agrees only with NaN and
// an infinity only with the same infinity. The time column is compared as a double, by its
// value, with the absolute and relative tolerances only. Columns are matched by name.
// Prints to `out` the verdict, the first differing row (its number counting data rows from 1,
// its time, its line in each file) and column, and a
// per-column summary (differing rows, largest absolute difference, largest distance in
// ulps; "NaN" where a NaN met a number, which has no distance); notes such as a different
// column order go to `err`, as "modelhost: ..." lines.
// Returns 0 when the traces agree, 1 when they differ, including different columns or row
// counts. Throws InputError for a file that cannot be read or is no trace (a MAT file, by its
// name or its contents, is refused as such: compare reads CSV only), or a negative or NaN
// tolerance.
int compareTraces(const CompareOptions& options, std::ostream& out, std::ostream& err);

} // namespace modelhost
