// Reading back the trace CSV that `modelhost run` writes, for compare: a header
// "time,NAME,...", then one row per recorded tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

struct TraceRow {
    std::size_t line = 0;                // in the file
    double time = 0.0;
    std::vector<std::uint32_t> values;   // binary32 bit patterns, one per column after time
};

// Reads the file row by row, so traces of any length compare in constant memory. Values are
// numbers in the syntax of Number.h, read as the stimulus CSV reads them: a bit pattern ("0x"
// and 1 to 8 hex digits, as --hex writes them) gives its bits as they are, a NaN's payload
// included; the time column is read as a double.
// Errors throw InputError "FILE:LINE:COLUMN: ...": a file that cannot be opened, no header,
// a first column other than "time", empty or duplicate names, a row with the wrong number
// of fields, a value that is no number.
class TraceReader {
public:
    // `displayName` names the file in messages and source() (default: its path).
    explicit TraceReader(const std::string& path, std::string_view displayName = {});
    TraceReader(std::istream& in, std::string_view displayName); // `in` must outlive the reader
    TraceReader(std::string_view text, std::string_view displayName); // `text` likewise
    ~TraceReader();
    TraceReader(TraceReader&&) noexcept;
    TraceReader& operator=(TraceReader&&) noexcept;

    const std::string& source() const { return source_; }
    const std::vector<std::string>& columns() const { return columns_; } // after "time"

    // The next row into `row`; false at the end of the file.
    bool next(TraceRow& row);

private:
    struct State;
    void readHeader();

    std::string source_;
    std::unique_ptr<State> state_;
    std::vector<std::string> columns_;
};

} // namespace modelhost
