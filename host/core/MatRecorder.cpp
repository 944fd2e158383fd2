#include "Recorders.h"

#include "Errors.h"
#include "OutputFile.h"
#include "Platform.h"
#include "TextDetail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#if MODELHOST_HAVE_MATIO
#include <matio.h>
#endif

namespace modelhost {

// matVariableNames is defined with the MAT reader, in host/text/TraceMat.cpp.

#if MODELHOST_HAVE_MATIO

bool matOutputAvailable()
{
    return true;
}

namespace {

// Level-5 variables hold at most 2^31 - 1 bytes of data each; the time column, 8 bytes a
// row, is the largest.
constexpr std::int64_t kMaxRows = (std::int64_t{1} << 31) / static_cast<std::int64_t>(sizeof(double)) - 1;

// A level-5 file: a 128-byte header (written by matio), then one element per variable. Each
// is an 8-byte tag (type 14, a matrix; the byte count of what follows), the array flags
// (type 6, 8 bytes: the class and 0), the dimensions (type 5, 8 bytes: rows and 1), the name
// (type 1: packed into the tag's 8 bytes up to 4 characters, else a tag and the characters
// padded to 8 bytes) and the data (a tag and the values, padded to 8 bytes).
constexpr std::uint32_t kMatrix = 14, kUint32 = 6, kInt32 = 5, kInt8 = 1, kSingle = 7, kDouble = 9, kUtf8 = 16;
constexpr std::uint32_t kClassCell = 1, kClassChar = 4, kClassDouble = 6, kClassSingle = 7;

std::uint64_t padded(std::uint64_t bytes)
{
    return (bytes + 7) / 8 * 8;
}

std::uint64_t nameBytes(const std::string& name)
{
    return name.size() <= 4 ? 8 : 8 + padded(name.size());
}

void putWord(std::vector<char>& bytes, std::uint32_t word)
{
    const char* from = reinterpret_cast<const char*>(&word);
    bytes.insert(bytes.end(), from, from + sizeof word);
}

// `text` as a data element of `type`: its tag, the bytes, zeros to a multiple of 8.
void putElement(std::vector<char>& bytes, std::uint32_t type, const std::string& text)
{
    putWord(bytes, type);
    putWord(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(bytes.size() + padded(text.size()) - text.size(), '\0');
}

// The variable that keeps the columns' own names (matVariableNames keeps its name free): a
// cell of one char row per column, in the order of the columns' variables. Reading a trace
// back gives the columns these names ("Model/Discrete Filter"), not their variables'.
std::vector<char> namesVariable(const std::vector<RecordedColumn>& columns)
{
    std::vector<char> cells;
    for (const RecordedColumn& column : columns) {
        // A char's dimension counts characters: the UTF-8 bytes that start one.
        const auto characters =
            static_cast<std::uint32_t>(std::count_if(column.name.begin(), column.name.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
            }));
        std::vector<char> cell;
        for (std::uint32_t word : {kUint32, 8u, kClassChar, 0u, kInt32, 8u, 1u, characters, kInt8, 0u}) {
            putWord(cell, word);
        }
        putElement(cell, kUtf8, column.name);
        putWord(cells, kMatrix);
        putWord(cells, static_cast<std::uint32_t>(cell.size()));
        cells.insert(cells.end(), cell.begin(), cell.end());
    }
    std::vector<char> body;
    for (std::uint32_t word : {kUint32, 8u, kClassCell, 0u, kInt32, 8u, static_cast<std::uint32_t>(columns.size()), 1u}) {
        putWord(body, word);
    }
    putElement(body, kInt8, kMatNamesVariable);
    body.insert(body.end(), cells.begin(), cells.end());
    std::vector<char> bytes;
    putWord(bytes, kMatrix);
    putWord(bytes, static_cast<std::uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

class MatRecorder final : public Recorder {
public:
    MatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod, std::int64_t expectedRows,
                std::string displayName)
        : path_(std::move(path)), name_(displayName.empty() ? path_ : std::move(displayName)),
          columns_(std::move(columns)), time_(basePeriod), values_(columns_.size())
    {
        std::vector<std::string> names;
        for (const RecordedColumn& column : columns_) {
            names.push_back(column.name);
        }
        std::vector<std::string> collisions;
        variables_ = matVariableNames(names, &collisions);
        for (const std::string& collision : collisions) {
            notes_.push_back("-o " + name_ + ": " + collision);
        }
        // The rows wait in a block of a few MB; a full block goes to the spool, column by
        // column, so finish() reads each variable's values back in runs of a block.
        rowsPerBlock_ = std::max<std::size_t>(4096, (std::size_t{4} << 20) / bytesPerRow());
        times_.reserve(rowsPerBlock_);
        for (std::vector<float>& column : values_) {
            column.reserve(rowsPerBlock_);
        }
        if (expectedRows > 0) {
            checkRows(expectedRows);
        }
    }

    ~MatRecorder() override { closeSpool(); }

    void observe(std::int64_t tick, std::span<const float> row) override
    {
        if (rows_ >= kMaxRows) {
            throw RunError(tooManyRows(rows_ + 1));
        }
        times_.push_back(time_.seconds(tick));
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            values_[i].push_back(row[columns_[i].port]);
        }
        ++rows_;
        if (times_.size() == rowsPerBlock_) {
            spoolBlock();
        }
    }

    void finish() override
    {
        struct CloseSpool {
            MatRecorder& recorder;
            ~CloseSpool() { recorder.closeSpool(); }
        } closeSpool{*this};
        if (spool_ != nullptr && std::fflush(spool_) != 0) {
            spoolFailed(std::strerror(errno));
        }
        // A device or a pipe cannot be read back: the file is made and checked in a scratch
        // file, then copied to it with checked writes.
        if (!isSpecialFile(path_)) {
            write(path_);
            return;
        }
        const std::string scratch = joinPath(temporaryFolder(), "modelhost-mat-" + uniqueToken() + ".mat");
        registerTemporaryFile(scratch);
        struct RemoveScratch {
            const std::string& path;
            ~RemoveScratch()
            {
                removeFileQuietly(path);
                unregisterTemporaryFile(path);
            }
        } removeScratch{scratch};
        write(scratch);
        copyTo(scratch, path_);
    }

private:
    std::size_t bytesPerRow() const { return sizeof(double) + sizeof(float) * columns_.size(); }

    std::string tooManyRows(std::int64_t rows) const
    {
        return "-o " + name_ + ": " + std::to_string(rows) + " rows do not fit in a MAT file (at most " +
               std::to_string(kMaxRows) + ": a MAT variable holds less than 2 GiB); record fewer rows (--decimate) or " +
               "write CSV";
    }

    // The folder of the spool: beside the output (a temporary name in the target's folder),
    // or the temporary folder for a device or a pipe.
    std::string spoolFolder() const
    {
        if (isSpecialFile(path_)) {
            return temporaryFolder();
        }
        const std::string folder = std::filesystem::path(path_).parent_path().string();
        return folder.empty() ? "." : folder;
    }

    void checkRows(std::int64_t rows) const
    {
        if (rows > kMaxRows) {
            throw InputError(tooManyRows(rows));
        }
    }

    [[noreturn]] void cannotWrite(const std::string& why) const
    {
        throw RunError("-o " + name_ + ": cannot write the MAT file: " + why);
    }

    [[noreturn]] void spoolFailed(const std::string& why) const
    {
        cannotWrite(why + " (in the rows' spool " + spoolPath_ + ")");
    }

    void spoolBlock()
    {
        if (spool_ == nullptr) {
            // Nameless: a killed run leaves no spool of gigabytes behind (the named spools of
            // earlier versions are removed once their run has ended).
            removeLeftovers(spoolFolder(), ".modelhost-mat-spool-");
            spoolPath_ = "in " + spoolFolder();
            spool_ = openScratchFile(spoolFolder());
            if (spool_ == nullptr) {
                spoolFailed(std::strerror(errno));
            }
        }
        if (std::fwrite(times_.data(), sizeof(double), times_.size(), spool_) != times_.size()) {
            spoolFailed(std::strerror(errno));
        }
        for (std::vector<float>& column : values_) {
            if (std::fwrite(column.data(), sizeof(float), column.size(), spool_) != column.size()) {
                spoolFailed(std::strerror(errno));
            }
            column.clear();
        }
        times_.clear();
        ++spooledBlocks_;
    }

    void closeSpool()
    {
        if (spool_ != nullptr) {
            std::fclose(spool_);
            spool_ = nullptr;
        }
    }

    void write(const std::string& path)
    {
        // matio writes the header; the variables follow it, each from the spool and the
        // rows still in memory.
        errno = 0;
        mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
        if (file == nullptr) {
            cannotWrite(errno != 0 ? std::strerror(errno) : "the MAT library cannot create it");
        }
        if (Mat_Close(file) != 0) {
            cannotWrite("the MAT library failed (is the disk full?)");
        }
        std::FILE* out = std::fopen(path.c_str(), "ab");
        if (out == nullptr) {
            cannotWrite(std::strerror(errno));
        }
        std::string failure;
        std::vector<char> buffer(rowsPerBlock_ * sizeof(double));
        for (std::size_t variable = 0; failure.empty() && variable <= columns_.size(); ++variable) {
            failure = writeVariable(out, variable, buffer);
        }
        const std::vector<char> names = namesVariable(columns_);
        if (failure.empty() && !columns_.empty() && std::fwrite(names.data(), 1, names.size(), out) != names.size()) {
            failure = std::strerror(errno);
        }
        if (std::fflush(out) != 0 && failure.empty()) {
            failure = std::strerror(errno);
        }
        if (std::fclose(out) != 0 && failure.empty()) {
            failure = std::strerror(errno);
        }
        if (!failure.empty()) {
            cannotWrite(failure);
        }
        // The file on disk must hold every variable whole.
        checkWritten(path, columns_.empty() ? 0 : names.size());
    }

    // Variable 0 is the time, variable i the column i - 1. Returns what failed, or "".
    std::string writeVariable(std::FILE* out, std::size_t variable, std::vector<char>& buffer)
    {
        const std::string& name = variable == 0 ? std::string("time") : variables_[variable - 1];
        const std::uint32_t size = variable == 0 ? sizeof(double) : sizeof(float);
        const std::uint64_t data = static_cast<std::uint64_t>(rows_) * size;
        std::vector<std::uint32_t> head = {kMatrix,
                                           static_cast<std::uint32_t>(32 + nameBytes(name) + 8 + padded(data)),
                                           kUint32,
                                           8,
                                           variable == 0 ? kClassDouble : kClassSingle,
                                           0,
                                           kInt32,
                                           8,
                                           static_cast<std::uint32_t>(rows_),
                                           1};
        std::vector<char> bytes(reinterpret_cast<const char*>(head.data()),
                                reinterpret_cast<const char*>(head.data() + head.size()));
        const auto put32 = [&](std::uint32_t word) {
            const char* from = reinterpret_cast<const char*>(&word);
            bytes.insert(bytes.end(), from, from + sizeof word);
        };
        if (name.size() <= 4) {
            put32(kInt8 | static_cast<std::uint32_t>(name.size()) << 16);
            bytes.insert(bytes.end(), name.begin(), name.end());
            bytes.resize(bytes.size() + 4 - name.size(), '\0');
        } else {
            put32(kInt8);
            put32(static_cast<std::uint32_t>(name.size()));
            bytes.insert(bytes.end(), name.begin(), name.end());
            bytes.resize(bytes.size() + padded(name.size()) - name.size(), '\0');
        }
        put32(variable == 0 ? kDouble : kSingle);
        put32(static_cast<std::uint32_t>(data));
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            return std::strerror(errno);
        }
        // Block b of the spool holds rowsPerBlock_ times, then rowsPerBlock_ values of each column.
        const std::uint64_t blockBytes = static_cast<std::uint64_t>(rowsPerBlock_) * bytesPerRow();
        const std::uint64_t within = variable == 0 ? 0 : rowsPerBlock_ * (sizeof(double) + sizeof(float) * (variable - 1));
        const std::size_t chunk = rowsPerBlock_ * size;
        for (std::uint64_t block = 0; block < spooledBlocks_; ++block) {
            if (fseeko(spool_, static_cast<off_t>(block * blockBytes + within), SEEK_SET) != 0) {
                return std::strerror(errno) + std::string(" (in the rows' spool ") + spoolPath_ + ")";
            }
            if (std::fread(buffer.data(), 1, chunk, spool_) != chunk) {
                return (std::ferror(spool_) ? std::strerror(errno) : "it ends early") +
                       std::string(" (in the rows' spool ") + spoolPath_ + ")";
            }
            if (std::fwrite(buffer.data(), 1, chunk, out) != chunk) {
                return std::strerror(errno);
            }
        }
        const void* rest = variable == 0 ? static_cast<const void*>(times_.data())
                                         : static_cast<const void*>(values_[variable - 1].data());
        if (std::fwrite(rest, size, times_.size(), out) != times_.size()) {
            return std::strerror(errno);
        }
        const char zeros[8] = {};
        const std::size_t pad = static_cast<std::size_t>(padded(data) - data);
        if (pad > 0 && std::fwrite(zeros, 1, pad, out) != pad) {
            return std::strerror(errno);
        }
        return {};
    }

    // Each variable's tag (type 14) and byte count, every one whole, then the names' variable
    // of `namesBytes` (if any), nothing after it: a full disk that gives a short file and
    // success somewhere is still an error.
    void checkWritten(const std::string& path, std::size_t namesBytes) const
    {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), error);
        if (error) {
            cannotWrite(error.message());
        }
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            cannotWrite(std::strerror(errno));
        }
        struct Close {
            std::FILE* file;
            ~Close() { std::fclose(file); }
        } close{in};
        std::uintmax_t offset = 128;
        for (std::size_t variable = 0; variable <= columns_.size(); ++variable) {
            const std::string& name = variable == 0 ? std::string("time") : variables_[variable - 1];
            const std::uintmax_t data =
                static_cast<std::uintmax_t>(rows_) * (variable == 0 ? sizeof(double) : sizeof(float));
            std::uint32_t tag[2] = {};
            if (offset + sizeof tag > size || fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0 ||
                std::fread(tag, sizeof tag, 1, in) != 1) {
                cannotWrite("the file ends (at " + std::to_string(size) + " bytes) before the variable " + name +
                            " (is the disk full?)");
            }
            const std::uintmax_t end = offset + sizeof tag + tag[1];
            if (tag[0] != 14 || tag[1] < data) {
                cannotWrite("the file holds the variable " + name + " incomplete (is the disk full?)");
            }
            if (end > size) {
                cannotWrite("the file ends (at " + std::to_string(size) + " bytes) within the variable " + name +
                            ", which needs " + std::to_string(end) + " (is the disk full?)");
            }
            offset = end;
        }
        if (namesBytes > 0) {
            std::uint32_t tag[2] = {};
            if (offset + namesBytes > size || fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0 ||
                std::fread(tag, sizeof tag, 1, in) != 1 || tag[0] != kMatrix || tag[1] + 8 != namesBytes) {
                cannotWrite("the file holds the variable " + std::string(kMatNamesVariable) +
                            " incomplete (is the disk full?)");
            }
            offset += namesBytes;
        }
        if (offset != size) {
            cannotWrite(std::to_string(size - offset) + " bytes after the last variable");
        }
    }

    void copyTo(const std::string& from, const std::string& to) const
    {
        std::FILE* in = std::fopen(from.c_str(), "rb");
        if (in == nullptr) {
            cannotWrite(std::strerror(errno));
        }
        std::FILE* out = openForWriting(to);
        if (out == nullptr) {
            const int code = errno;
            std::fclose(in);
            cannotWrite(std::strerror(code));
        }
        std::vector<char> buffer(1 << 16);
        std::string failure;
        for (;;) {
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
            if (got == 0) {
                if (std::ferror(in)) {
                    failure = std::strerror(errno);
                }
                break;
            }
            if (std::fwrite(buffer.data(), 1, got, out) != got) {
                failure = std::strerror(errno);
                break;
            }
        }
        if (std::fflush(out) != 0 && failure.empty()) {
            failure = std::strerror(errno);
        }
        if (std::fclose(out) != 0 && failure.empty()) {
            failure = std::strerror(errno);
        }
        std::fclose(in);
        if (!failure.empty()) {
            cannotWrite(failure);
        }
    }

    std::string path_;
    std::string name_; // for messages
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    std::vector<std::string> variables_;
    std::size_t rowsPerBlock_ = 0;
    std::vector<double> times_; // seconds of each recorded tick not yet spooled
    std::vector<std::vector<float>> values_;
    std::string spoolPath_;
    std::FILE* spool_ = nullptr; // full blocks of rows, made at the first
    std::uint64_t spooledBlocks_ = 0;
};

} // namespace

std::unique_ptr<Recorder> makeMatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod,
                                          std::int64_t expectedRows, std::string displayName)
{
    return std::make_unique<MatRecorder>(std::move(path), std::move(columns), basePeriod, expectedRows,
                                         std::move(displayName));
}

#else

bool matOutputAvailable()
{
    return false;
}

std::unique_ptr<Recorder> makeMatRecorder(std::string, std::vector<RecordedColumn>, float, std::int64_t, std::string)
{
    throw InputError("MAT output needs the native build with libmatio");
}

#endif

} // namespace modelhost
