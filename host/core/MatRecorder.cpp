#include "Recorders.h"

#include "Errors.h"
#include "Platform.h"
#include "TextDetail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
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

std::string bytesText(double bytes)
{
    char text[32];
    if (bytes >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", std::max(1.0, bytes / 1e6));
    }
    return text;
}

// What the system can give without swapping, in bytes; 0 where it does not say.
double availableMemory()
{
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kilobytes = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kilobytes) == 1) {
            return static_cast<double>(kilobytes) * 1024.0;
        }
    }
    return 0.0;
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
        if (expectedRows > 0) {
            reserve(expectedRows);
        }
    }

    void observe(std::int64_t tick) override
    {
        if (static_cast<std::int64_t>(times_.size()) >= kMaxRows) {
            throw RunError(tooManyRows(static_cast<std::int64_t>(times_.size()) + 1));
        }
        times_.push_back(time_.seconds(tick));
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            values_[i].push_back(*columns_[i].address);
        }
        ++rows_;
    }

    void finish() override
    {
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
    std::string tooManyRows(std::int64_t rows) const
    {
        return "-o " + name_ + ": " + std::to_string(rows) + " rows do not fit in a MAT file (at most " +
               std::to_string(kMaxRows) + ": a MAT variable holds less than 2 GiB); record fewer rows (--decimate) or " +
               "write CSV";
    }

    // The whole recording stays in memory until finish(): check before the first tick that
    // it fits, and take the memory now rather than fail half-way through the run.
    void reserve(std::int64_t rows)
    {
        if (rows > kMaxRows) {
            throw InputError(tooManyRows(rows));
        }
        const double bytesPerRow = 8.0 + 4.0 * static_cast<double>(columns_.size());
        const double bytes = bytesPerRow * static_cast<double>(rows);
        const std::string need = "-o " + name_ + ": " + std::to_string(rows) + " rows of " +
                                 std::to_string(columns_.size()) + (columns_.size() == 1 ? " column" : " columns") +
                                 " need " + bytesText(bytes) + " of memory until the MAT file is written (8 + 4 x " +
                                 std::to_string(columns_.size()) + " bytes a row)";
        const std::string hint = ": record fewer rows (--decimate) or columns (--record), or write CSV, which streams";
        const double available = availableMemory();
        if (available > 0.0 && bytes > available) {
            throw InputError(need + ", more than the " + bytesText(available) + " available" + hint);
        }
        try {
            times_.reserve(static_cast<std::size_t>(rows));
            for (std::vector<float>& column : values_) {
                column.reserve(static_cast<std::size_t>(rows));
            }
        } catch (const std::bad_alloc&) {
            throw InputError(need + ", more than this process can allocate" + hint);
        } catch (const std::length_error&) {
            throw InputError(need + ", more than this process can allocate" + hint);
        }
    }

    [[noreturn]] void cannotWrite(const std::string& why) const
    {
        throw RunError("-o " + name_ + ": cannot write the MAT file: " + why);
    }

    void write(const std::string& path)
    {
        errno = 0;
        mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
        if (file == nullptr) {
            cannotWrite(errno != 0 ? std::strerror(errno) : "the MAT library cannot create it");
        }
        bool ok = writeVariable(file, "time", MAT_C_DOUBLE, MAT_T_DOUBLE, times_.data());
        for (std::size_t i = 0; ok && i < columns_.size(); ++i) {
            ok = writeVariable(file, variables_[i], MAT_C_SINGLE, MAT_T_SINGLE, values_[i].data());
        }
        if (Mat_Close(file) != 0 || !ok) {
            cannotWrite("the MAT library failed (is the disk full?)");
        }
        // The MAT library does not tell every failed write (a full disk gives a short file
        // and success): the file on disk must hold every variable whole.
        checkWritten(path);
    }

    // A level-5 file: a 128-byte header, then one element per variable, each an 8-byte tag
    // (type 14, a matrix; the byte count of what follows) and its bytes.
    void checkWritten(const std::string& path) const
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
            const std::uintmax_t data = times_.size() * (variable == 0 ? sizeof(double) : sizeof(float));
            std::uint32_t tag[2] = {};
            if (offset + sizeof tag > size || std::fseek(in, static_cast<long>(offset), SEEK_SET) != 0 ||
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

    bool writeVariable(mat_t* file, const std::string& name, matio_classes type, matio_types dataType, void* data)
    {
        std::size_t dims[2] = {times_.size(), 1};
        matvar_t* variable = Mat_VarCreate(name.c_str(), type, dataType, 2, dims, data, MAT_F_DONT_COPY_DATA);
        if (variable == nullptr) {
            return false;
        }
        int status = Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
        Mat_VarFree(variable);
        return status == 0;
    }

    std::string path_;
    std::string name_; // for messages
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    std::vector<std::string> variables_;
    std::vector<double> times_; // seconds of each recorded tick
    std::vector<std::vector<float>> values_;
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
