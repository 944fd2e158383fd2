/*
 * Cuts CSV text into fields, one record at a time, and reports malformed input by name, line and
 * column. Input comes either from text held in memory or from a stream; next() pulls lines through
 * readLine() until one is not blank, then splits it into trimmed or unquoted fields. Malformed
 * input ends in fail(), which throws InputError. readColumnNames() belongs right after the next()
 * that gave the header, because it takes the line number for its messages from the reader.
 */
#include "CsvDetail.h"

#include "Errors.h"
#include "TextDetail.h"

#include <ios>
#include <new>
#include <unordered_map>

namespace modelhost::detail {

namespace {
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
} // namespace

// Control bytes are made visible: byte 0x1b comes out as \x1b. Bytes from 0x80 up pass unchanged,
// so UTF-8 names stay readable. The limit counts bytes before escaping, and dots after the closing
// quote mark a name that was cut.
std::string visibleName(std::string_view name)
{
    static const char digits[] = "0123456789abcdef";
    constexpr std::size_t kLimit = 100; // a hostile file cannot flood the terminal
    std::string result = "\"";
    for (const char c : name.substr(0, kLimit)) {
        // Where char is signed, bytes from 0x80 up would be negative, pass for control bytes and
        // index digits below zero.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': result += "\\r"; continue;
        case '\n': result += "\\n"; continue;
        case '\t': result += "\\t"; continue;
        case '\\': result += "\\\\"; continue;
        case '"': result += "\\\""; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 15];
        } else {
            result += c;
        }
    }
    return result + (name.size() > kLimit ? "\"..." : "\"");
}

// Empty unless the field holds a semicolon or a tab; the leading blank lets the result be appended
// to a message.
std::string separatorHint(std::string_view field)
{
    return field.find_first_of(";\t") == std::string_view::npos ? std::string() : " (the separator is ',')";
}

// Neither constructor copies its input: the text, or the stream below, must outlive the reader.
CsvReader::CsvReader(std::string_view text, std::string_view displayName) : displayName_(displayName), text_(text) {}

CsvReader::CsvReader(std::istream& in, std::string_view displayName) : displayName_(displayName), stream_(&in) {}

bool CsvReader::readLine()
{
    if (stream_) {
        // A line longer than memory holds must surface as std::bad_alloc, which the callers
        // report as a file too large, not as a read error: the stream passes on what it
        // caught only with badbit among its exceptions.
        const std::ios::iostate exceptions = stream_->exceptions();
        bool got = false;
        try {
            stream_->exceptions(exceptions | std::ios::badbit);
            got = static_cast<bool>(std::getline(*stream_, buffer_));
        } catch (const std::bad_alloc&) {
            stream_->exceptions(exceptions & ~std::ios::badbit);
            throw;
        } catch (const std::ios_base::failure&) {
        }
        // Badbit stays out of the mask here, since installing a mask that covers a bit already set
        // throws at once.
        stream_->exceptions(exceptions & ~std::ios::badbit);
        if (!got) {
            // End of input and a failed read both arrive here, and badbit tells them apart. The
            // failing line was not counted yet, hence the + 1.
            if (stream_->bad())
                fail(lineNumber_ + 1, 1, "read error");
            return false;
        }
        line_ = buffer_;
    } else {
        // A final newline starts no further line: "x\n" is one line, not two.
        if (text_.empty())
            return false;
        const std::size_t end = text_.find('\n');
        line_ = text_.substr(0, end);
        text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    }
    ++lineNumber_;
    if (!line_.empty() && line_.back() == '\r')
        line_.remove_suffix(1);
    if (lineNumber_ == 1 && line_.substr(0, 3) == "\xEF\xBB\xBF")
        line_.remove_prefix(3);
    // A MAT file starts with a text header "MATLAB 5.0 MAT-file, ..." and binary after it. A
    // named file is known for one before it gets here; a pipe or standard input is read as CSV.
    if (lineNumber_ == 1 && line_.substr(0, 7) == "MATLAB ")
        fail(1, 1,
             "a MAT file, not CSV: a MAT file is read only from a named file (not a pipe or standard "
             "input), by a build that reads MAT files");
    return true;
}

// Returns false only at the end of input; on true there is at least one field. Blank lines are
// skipped but still counted, so reported line numbers match the file.
bool CsvReader::next(std::vector<CsvField>& fields)
{
    for (;;) {
        if (!readLine())
            return false;
        std::size_t firstNonBlank = 0;
        while (firstNonBlank < line_.size() && isBlank(line_[firstNonBlank]))
            ++firstNonBlank;
        if (firstNonBlank < line_.size())
            break;
    }
    fields.clear();
    unquoted_.clear();
    std::size_t pos = 0;
    for (;;) {
        while (pos < line_.size() && isBlank(line_[pos]))
            ++pos;
        CsvField field;
        field.column = pos + 1;
        if (pos < line_.size() && line_[pos] == '"') {
            std::string value;
            std::size_t i = pos + 1;
            for (;;) {
                // A quoted field cannot continue on the next line.
                if (i >= line_.size())
                    fail(lineNumber_, field.column, "unterminated quote");
                if (line_[i] == '"') {
                    // A doubled quote stands for one: "x""y" gives x"y.
                    if (i + 1 < line_.size() && line_[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += line_[i++];
            }
            while (i < line_.size() && isBlank(line_[i]))
                ++i;
            if (i < line_.size() && line_[i] != ',')
                fail(lineNumber_, i + 1, "expected ',' after the closing quote");
            unquoted_.push_back(std::move(value));
            field.text = unquoted_.back();
            pos = i;
        } else {
            std::size_t end = pos;
            while (end < line_.size() && line_[end] != ',')
                ++end;
            std::size_t trimmed = end;
            while (trimmed > pos && isBlank(line_[trimmed - 1]))
                --trimmed;
            field.text = line_.substr(pos, trimmed - pos);
            pos = end;
        }
        if (field.text.find('\0') != std::string_view::npos)
            fail(lineNumber_, field.column, "NUL byte in field");
        fields.push_back(field);
        // A comma at the end of the line still yields a last, empty field: for "x," pos is 1 here,
        // becomes 2, and the next turn adds an empty field at column 3.
        if (pos >= line_.size())
            return true;
        ++pos; // the comma
    }
}

void CsvReader::fail(std::size_t line, std::size_t column, const std::string& problem) const
{
    throw InputError(displayName_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + problem);
}

std::vector<std::string> readColumnNames(const CsvReader& reader, const std::vector<CsvField>& fields)
{
    const std::size_t line = reader.lineNumber();
    std::vector<std::string> names;
    // Needs at least one field, or the subtraction wraps around.
    names.reserve(fields.size() - 1);
    // Column of each name so far: a header of a million names is checked in linear time.
    std::unordered_map<std::string_view, std::size_t> columnOf;
    columnOf.reserve(fields.size());
    columnOf.emplace("time", 1); // a second time column would be read as a signal
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string_view name = fields[i].text;
        if (name.empty())
            reader.fail(line, fields[i].column, "empty name in column " + std::to_string(i + 1));
        // Positions count from 1: in time,x,x the second x is column 3 and the message points back
        // to column 2.
        const auto [known, added] = columnOf.emplace(name, i + 1);
        if (!added)
            reader.fail(line, fields[i].column,
                        "duplicate name " + quoted(name) + " (also column " + std::to_string(known->second) + ")");
        names.emplace_back(name);
    }
    return names;
}

} // namespace modelhost::detail
