// Recorders: where the values of a run go, one row per recorded tick. Each recorder reads
// its columns straight from the library's addresses when the run loop asks for a row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace modelhost {

struct RecordedColumn {
    std::string name;
    const float* address = nullptr;
};

// The time column as the exact decimal of k times the shortest decimal of the base
// period, by integer arithmetic: a 0.01f base prints 0, 0.01, ..., 0.5, 1.23, never
// 0.009999999776 or an accumulated drift.
class TickTimeFormatter {
public:
    explicit TickTimeFormatter(float basePeriod);

    // Room that format needs at `out`.
    static constexpr std::size_t kCapacity = 128;
    char* format(std::int64_t tick, char* out) const;
    // The same decimal, rounded once to the nearest double.
    double seconds(std::int64_t tick) const;

private:
    std::uint64_t digits_ = 0; // base period = digits_ * 10^exponent_
    int exponent_ = 0;
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void writeRow(std::int64_t tick) = 0;
    // Completes the output (flushes, writes the file). Throws RunError on a write failure.
    virtual void finish() = 0;
    std::int64_t rowsWritten() const { return rows_; }

protected:
    std::int64_t rows_ = 0;
};

// CSV: a header "time,NAME,...", then one line per row, "\n" line ends on every platform.
// Values in the shortest decimal that reads back to the same binary32, or with `hex` as
// bit patterns (0x3f800000); the time column is decimal either way. Names holding a comma
// or a double quote are quoted in the header.
std::unique_ptr<Recorder> makeCsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns,
                                          float basePeriod, bool hex);

// Whether this build can write MAT files.
bool matOutputAvailable();

// MAT (level 5) file: a double column vector `time` and one single column vector per
// column, named by matVariableNames. The values are kept in memory until finish()
// writes the file: 8 bytes per row for the time plus 4 bytes per row and column.
std::unique_ptr<Recorder> makeMatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod);

// MAT variable names for column names: every character other than a letter, digit or
// underscore becomes '_' ("Model/Discrete Filter" -> "Model_Discrete_Filter"), a name
// not starting with a letter gets an "x" in front, names are cut at 63 characters, and a
// name already taken (also "time") gets "_2", "_3", ... at the end.
std::vector<std::string> matVariableNames(const std::vector<std::string>& names);

// A file written under a temporary name in the target's folder and renamed into place by
// commit(); destroyed without commit, it removes the temporary file and leaves the target
// untouched. The target "-" means standard output (binary mode, nothing renamed); a target
// that exists and is no plain file (/dev/null, NUL, a pipe) is written directly.
class OutputFile {
public:
    // With `openStream` false, the caller writes writingPath() itself (e.g. through a library).
    explicit OutputFile(std::string target, bool openStream = true);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isStandardOutput() const { return target_ == "-"; }
    bool writesInPlace() const { return inPlace_; }
    const std::string& target() const { return target_; }
    const std::string& writingPath() const { return temporary_; }
    std::FILE* stream() const { return stream_; }
    void commit();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
    bool inPlace_ = false;
};

// "dir/run.csv" -> "dir/run.part-<pid>.csv": same folder, same extension.
std::string temporaryNameFor(const std::string& target);

} // namespace modelhost
