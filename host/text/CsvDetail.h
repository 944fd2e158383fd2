// The comma-separated files modelhost reads: split into lines and fields, with the line and
// column of every field for messages. Not part of the public interface.
#pragma once

#include <cstddef>
#include <deque>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost::detail {

struct CsvField {
    std::string_view text;  // blanks around it and quotes removed
    std::size_t column = 1; // 1-based byte column where the field starts
};

// Reads lines from a text or a stream. Line ends are \n, \r\n accepted; a UTF-8 byte-order
// mark before the first line is skipped. Fields are separated by commas; blanks (space, tab)
// around a field are dropped; a field may be double-quoted, "" standing for one quote, and
// then holds commas and blanks as they are (no line breaks inside quotes).
class CsvReader {
public:
    CsvReader(std::string_view text, std::string_view displayName);
    CsvReader(std::istream& in, std::string_view displayName);

    // The next line that is not blank, split into `fields` (valid until the next call).
    // False at the end of the input. Throws InputError for a broken quote, a NUL byte or a
    // MAT file (a first line "MATLAB ...").
    bool next(std::vector<CsvField>& fields);

    std::size_t lineNumber() const { return lineNumber_; }  // of the line last returned
    std::size_t lineLength() const { return line_.size(); } // in bytes, without the line end
    const std::string& displayName() const { return displayName_; }

    // "NAME:LINE:COLUMN: PROBLEM" as an InputError.
    [[noreturn]] void fail(std::size_t line, std::size_t column, const std::string& problem) const;

private:
    bool readLine();

    std::string displayName_;
    std::string_view text_;
    std::istream* stream_ = nullptr;
    std::string buffer_;
    std::string_view line_;
    std::size_t lineNumber_ = 0;
    std::deque<std::string> unquoted_;
};

// The names after 'time' in a header already read into `fields`: each non-empty and
// distinct, else a failure at its column (linear in the number of names). The caller checks
// the first column.
std::vector<std::string> readColumnNames(const CsvReader& reader, const std::vector<CsvField>& fields);

} // namespace modelhost::detail
