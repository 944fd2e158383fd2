// Recorders: where the values of a run go, one row per recorded tick. Each recorder is an
// observer of rows and takes its columns from the row by port number.
#pragma once

#include "Mdf4.h"
#include "Rows.h"
#include "TickTime.h"
#include "TraceCsv.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace modelhost {

struct RecordedColumn {
    std::string name;
    std::size_t port = 0; // its value's place in a row
};

class Recorder : public RowObserver {
public:
    // observe(tick, values) records the row of that tick.
    // Completes the output (flushes, writes the file). Throws RunError on a write failure.
    virtual void finish() = 0;
    std::int64_t rowsWritten() const { return rows_; }
    // What the user should know about the output (e.g. names that had to change), for the
    // front end to pass on.
    const std::vector<std::string>& notes() const { return notes_; }

protected:
    std::int64_t rows_ = 0;
    std::vector<std::string> notes_;
};

// A column name as a CSV header field: quoted (with " doubled) when it holds a comma or a
// quote, as it is everywhere modelhost writes a trace header.
std::string csvField(const std::string& name);

// CSV: a header "time,NAME,...", then one line per row, "\n" line ends on every platform.
// Values in the shortest decimal that reads back to the same binary32, or with `hex` as
// bit patterns (0x3f800000); the time column is decimal either way. Names holding a comma
// or a double quote are quoted in the header.
// With `streaming`, each row is written and flushed as its tick completes (a pipe sees a
// real-time run live); otherwise rows are formatted in blocks, on worker threads once a run
// is long.
std::unique_ptr<Recorder> makeCsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns,
                                          float basePeriod, bool hex, bool streaming = false);

// Whether this build can write MAT files.
bool matOutputAvailable();

// MAT (level 5) file: a double column vector `time` and one single column vector per
// column, named by matVariableNames. The rows wait in memory a block of a few MB at a time;
// each full block goes to a spool beside `path` (in the temporary folder for a device or a
// pipe; registered as a temporary file, removed by finish() and the destructor), and finish()
// writes each variable from the spool and the last block, so memory stays flat in the run's
// length (the disk holds the spool and the file, 2 x (8 + 4 per column) bytes a row). With the
// number of rows the run will record (`expectedRows` >= 0), throws InputError before any tick
// when they exceed what a MAT variable holds.
// Messages name the file `displayName` (the target a temporary `path` stands for), else `path`.
// finish() checks every matio call and then the file itself (each variable whole, nothing
// after the last), so a full disk is an error, never a short file; a device or a pipe as
// `path` gets the file through a scratch copy, written with checked writes. Column names
// that make the same variable name are told in notes(), naming both.
std::unique_ptr<Recorder> makeMatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod,
                                          std::int64_t expectedRows = -1, std::string displayName = {});

// MDF 4 file (Mdf4.h): the time (the tick's seconds, as the MAT file's `time`) and one FLOAT32
// channel per column with the row's bits as they are; `channels` name them (and tell of them)
// in the columns' order. The file is written as the rows come and is a readable unfinalized
// MDF file at every moment (brought up to date at least once a second); finish() finalizes it.
std::unique_ptr<Recorder> makeMdfRecorder(std::string path, std::vector<RecordedColumn> columns,
                                          std::vector<MdfChannel> channels, float basePeriod, MdfWriteOptions options,
                                          std::string displayName = {});

// The MAT variable names of the columns: matVariableNames, declared with the MAT reader in TraceCsv.h.

// Every row in memory: the time in seconds (the tick's decimal time rounded once to a double)
// and each column as one contiguous binary32 array, which a caller may take over without a
// copy. It also tracks which columns have held a finite value (a plot needs to know).
class MemoryRecorder final : public Recorder {
public:
    MemoryRecorder(std::vector<RecordedColumn> columns, float basePeriod);

    void reserve(std::size_t rows);
    void observe(std::int64_t tick, std::span<const float> values) override;
    void finish() override {}

    const std::vector<RecordedColumn>& columns() const { return columns_; }
    const std::vector<double>& time() const { return time_; }
    const std::vector<float>& values(std::size_t column) const { return values_.at(column); }
    bool hasFiniteValue(std::size_t column) const { return finite_.at(column) != 0; }
    // Hand the arrays over; the recorder keeps recording into new ones.
    std::vector<double> takeTime();
    std::vector<float> takeValues(std::size_t column);

private:
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter clock_;
    std::vector<double> time_;
    std::vector<std::vector<float>> values_;
    std::vector<char> finite_;
};

} // namespace modelhost
