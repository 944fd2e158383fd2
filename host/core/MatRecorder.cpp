#include "Recorders.h"

#include "Errors.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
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
        variables_ = matVariableNames(names);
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
        mat_t* file = Mat_CreateVer(path_.c_str(), nullptr, MAT_FT_MAT5);
        if (file == nullptr) {
            throw RunError(name_ + ": cannot create the MAT file");
        }
        bool ok = writeVariable(file, "time", MAT_C_DOUBLE, MAT_T_DOUBLE, times_.data());
        for (std::size_t i = 0; ok && i < columns_.size(); ++i) {
            ok = writeVariable(file, variables_[i], MAT_C_SINGLE, MAT_T_SINGLE, values_[i].data());
        }
        if (Mat_Close(file) != 0 || !ok) {
            throw RunError(name_ + ": cannot write the MAT file");
        }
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
