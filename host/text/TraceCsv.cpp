/*
 * Reads a trace CSV one row at a time, keeping values as binary32 bit patterns. Each constructor
 * sets up a State around a path, stream or text and reads the header at once, so columns() is
 * ready before the first next(). Every later row is checked against that column count, and one
 * field buffer is reused throughout.
 */
#include "TraceCsv.h"

#include "CsvDetail.h"
#include "Errors.h"
#include "Number.h"
#include "TextDetail.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "OutputFile.h"

namespace modelhost {

// Kept on the heap so that moving a TraceReader leaves the stream and the CSV reader where they
// are. `file` is declared before `reader` because the reader is built on *file and must be
// destroyed first; it stays null when the caller supplies the stream or text.
struct TraceReader::State {
    std::unique_ptr<std::ifstream> file;
    detail::CsvReader reader;
    std::vector<detail::CsvField> fields;

    State(std::unique_ptr<std::ifstream> opened, std::string_view name) : file(std::move(opened)), reader(*file, name) {}
    State(std::istream& in, std::string_view name) : reader(in, name) {}
    State(std::string_view text, std::string_view name) : reader(text, name) {}
};

namespace {
std::unique_ptr<std::ifstream> openTrace(const std::string& path, const std::string& name)
{
    checkInputFile("", path, true); // read once, front to back
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file)
        throw InputError(name + ": cannot open: " + std::strerror(errno));
    return file;
}
} // namespace

// source_ is declared before state_ and so is initialised first; both the open error and the CSV
// reader take their name from it.
TraceReader::TraceReader(const std::string& path, std::string_view displayName)
    : source_(displayName.empty() ? std::string_view(path) : displayName),
      state_(std::make_unique<State>(openTrace(path, source_), source_))
{
    readHeader();
}

TraceReader::TraceReader(std::istream& in, std::string_view displayName)
    : source_(displayName), state_(std::make_unique<State>(in, displayName))
{
    readHeader();
}

TraceReader::TraceReader(std::string_view text, std::string_view displayName)
    : source_(displayName), state_(std::make_unique<State>(text, displayName))
{
    readHeader();
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it. A moved-from reader
// has no state: it may only be destroyed or assigned to.
TraceReader::~TraceReader() = default;
TraceReader::TraceReader(TraceReader&&) noexcept = default;
TraceReader& TraceReader::operator=(TraceReader&&) noexcept = default;

void TraceReader::readHeader()
{
    detail::CsvReader& reader = state_->reader;
    std::vector<detail::CsvField>& fields = state_->fields;
    if (!reader.next(fields))
        reader.fail(1, 1, "empty file: expected a trace header 'time,NAME,...'");
    const std::size_t line = reader.lineNumber();
    if (fields[0].text != "time")
        reader.fail(line, fields[0].column,
                    "expected a trace whose first column is 'time', got " + detail::quoted(fields[0].text));
    columns_ = detail::readColumnNames(reader, fields);
}

// At the end of the file `row` is left untouched. After an error it may be partly overwritten, so
// its contents should not be used.
bool TraceReader::next(TraceRow& row)
{
    detail::CsvReader& reader = state_->reader;
    // A const view of the same vector that the call below refills, so it shows the new row
    // afterwards.
    const std::vector<detail::CsvField>& fields = state_->fields;
    if (!reader.next(state_->fields))
        return false;
    row.line = reader.lineNumber();
    if (fields.size() != columns_.size() + 1) {
        const std::size_t column = fields.size() > columns_.size() + 1 ? fields[columns_.size() + 1].column
                                                                       : reader.lineLength() + 1;
        reader.fail(row.line, column,
                    "expected " + std::to_string(columns_.size() + 1) + " fields as in the header, got " +
                        std::to_string(fields.size()));
    }
    // Times are taken as they parse; neither their order nor their being finite is checked here,
    // unlike in the stimulus CSV.
    const auto timeProblem = detail::parseNumber(fields[0].text, row.time);
    if (timeProblem != detail::NumberProblem::None)
        reader.fail(row.line, fields[0].column,
                    "time: " + detail::describeNumberProblem(timeProblem, fields[0].text, false));
    // Reuses the caller's storage: passing the same TraceRow each time avoids an allocation per
    // row.
    row.values.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const detail::CsvField& field = fields[i + 1];
        // Read as bits rather than as a float, so that a signalling NaN and any payload come
        // through unchanged.
        const auto problem = detail::parseNumberBits(field.text, row.values[i]);
        if (problem != detail::NumberProblem::None)
            reader.fail(row.line, field.column,
                        detail::quoted(columns_[i]) + ": " + detail::describeNumberProblem(problem, field.text, true));
    }
    return true;
}

} // namespace modelhost
