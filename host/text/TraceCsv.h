// Reading back the traces that `modelhost run` writes, for compare and for Python: the trace
// CSV (a header "time,NAME,...", then one row per recorded tick, decimal or hex values) and
// the MAT file (a double vector `time` and one single vector per column).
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
    std::size_t line = 0; // in the file (a CSV's line; a MAT file's row, from 1)
    double time = 0.0;
    std::vector<std::uint32_t> values; // binary32 bit patterns, one per column after time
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
    TraceReader(std::istream& in, std::string_view displayName);      // `in` must outlive the reader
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

// Any trace file, read row by row: a trace CSV (decimal or hex values) or a MAT file as
// `modelhost run -o FILE.mat` writes it. A MAT file is read in slices, so it too compares in
// bounded memory; its columns are its variables after `time`, in the file's order, named as
// they are stored (Model_Discrete_Filter for "Model/Discrete Filter"); names() gives the
// names the file keeps for them.
class TraceSource {
public:
    // An MDF 4 file by its name (.mf4, .mdf) or first bytes (Mdf4.h), a MAT file by its name
    // (.mat, any letter case) or by its first bytes ("MATLAB"), else CSV.
    // InputError for a file that cannot be read or is no trace, and for a MAT file in a build
    // without libmatio. `displayName` names the file in messages and source() (default: its path).
    // A device is refused, and a pipe unless `pipeAllowed` (checkInputFile).
    static std::unique_ptr<TraceSource> open(const std::string& path, std::string_view displayName = {},
                                             bool pipeAllowed = false);
    virtual ~TraceSource() = default;

    virtual const std::string& source() const = 0;
    virtual const std::vector<std::string>& columns() const = 0;
    // The columns' own names, in the order of columns(): a MAT file's names kept beside its
    // variables ("Model/Discrete Filter" for Model_Discrete_Filter), else columns().
    virtual const std::vector<std::string>& names() const { return columns(); }
    virtual bool isMat() const = 0;
    // "line 12" of a CSV, "row 11" of a MAT file.
    virtual std::string where(std::size_t line) const = 0;
    // The next row; false at the end. InputError for a row that cannot be read.
    virtual bool next(TraceRow& row) = 0;
    // What the user should know about how the file was read (an MDF channel converted).
    virtual std::vector<std::string> notes() const { return {}; }
};

// Whether `path` is taken for a MAT file: by its name (.mat) or its first bytes.
bool isMatFile(const std::string& path);

// Whether this build reads (and writes) MAT files: the native build with libmatio.
bool matFilesAvailable();

// The MAT variable names `modelhost run` gives to trace columns: every character other than a
// letter, digit or underscore becomes '_' ("Model/Discrete Filter" -> "Model_Discrete_Filter"),
// a name not starting with a letter gets an "x" in front, names are cut at 63 characters, and a
// name already taken (also "time" and kMatNamesVariable) gets "_2", "_3", ... at the end. With `collisions`, one text
// per name that needed such an ending, naming the column that took the name first.
std::vector<std::string> matVariableNames(const std::vector<std::string>& names,
                                          std::vector<std::string>* collisions = nullptr);

// The MAT variable in which `modelhost run` keeps the columns' own names: a cell of one char
// row per column variable, in their order. A reader gives the columns these names back.
inline constexpr const char* kMatNamesVariable = "modelhost_columns";

} // namespace modelhost
