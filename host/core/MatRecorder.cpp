#include "Recorders.h"

#include "Errors.h"

#include <algorithm>
#include <set>

#if MODELHOST_HAVE_MATIO
#include <matio.h>
#endif

namespace modelhost {

std::vector<std::string> matVariableNames(const std::vector<std::string>& names)
{
    constexpr std::size_t kMaxLength = 63;
    std::set<std::string> taken{"time"};
    std::vector<std::string> result;
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (const std::string& name : names) {
        std::string variable;
        if (name.empty() || !isLetter(name[0])) {
            variable.push_back('x');
        }
        for (char c : name) {
            bool digit = c >= '0' && c <= '9';
            variable.push_back(isLetter(c) || digit || c == '_' ? c : '_');
        }
        variable.resize(std::min(variable.size(), kMaxLength));
        std::string unique = variable;
        for (int n = 2; taken.count(unique) != 0; ++n) {
            std::string suffix = std::to_string(n);
            suffix.insert(suffix.begin(), '_');
            unique.assign(variable, 0, kMaxLength - suffix.size());
            unique.append(suffix);
        }
        taken.insert(unique);
        result.push_back(unique);
    }
    return result;
}

#if MODELHOST_HAVE_MATIO

bool matOutputAvailable()
{
    return true;
}

namespace {

class MatRecorder final : public Recorder {
public:
    MatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod)
        : path_(std::move(path)), columns_(std::move(columns)), time_(basePeriod), values_(columns_.size())
    {
        std::vector<std::string> names;
        for (const RecordedColumn& column : columns_) {
            names.push_back(column.name);
        }
        variables_ = matVariableNames(names);
    }

    void observe(std::int64_t tick) override
    {
        // Level-5 variables hold at most 2^31 - 1 bytes of data each.
        if (ticks_.size() >= kMaxRows) {
            throw RunError(path_ + ": more than " + std::to_string(kMaxRows) +
                           " rows do not fit in a MAT file: record fewer rows (--decimate) or write CSV");
        }
        ticks_.push_back(tick);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            values_[i].push_back(*columns_[i].address);
        }
        ++rows_;
    }

    void finish() override
    {
        mat_t* file = Mat_CreateVer(path_.c_str(), nullptr, MAT_FT_MAT5);
        if (file == nullptr) {
            throw RunError(path_ + ": cannot create the MAT file");
        }
        std::vector<double> times;
        times.reserve(ticks_.size());
        for (std::int64_t tick : ticks_) {
            times.push_back(time_.seconds(tick));
        }
        bool ok = writeVariable(file, "time", MAT_C_DOUBLE, MAT_T_DOUBLE, times.data());
        for (std::size_t i = 0; ok && i < columns_.size(); ++i) {
            ok = writeVariable(file, variables_[i], MAT_C_SINGLE, MAT_T_SINGLE, values_[i].data());
        }
        if (Mat_Close(file) != 0 || !ok) {
            throw RunError(path_ + ": cannot write the MAT file");
        }
    }

private:
    static constexpr std::size_t kMaxRows = (std::size_t{1} << 31) / sizeof(double) - 1;

    bool writeVariable(mat_t* file, const std::string& name, matio_classes type, matio_types dataType, void* data)
    {
        std::size_t dims[2] = {ticks_.size(), 1};
        matvar_t* variable = Mat_VarCreate(name.c_str(), type, dataType, 2, dims, data, MAT_F_DONT_COPY_DATA);
        if (variable == nullptr) {
            return false;
        }
        int status = Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
        Mat_VarFree(variable);
        return status == 0;
    }

    std::string path_;
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    std::vector<std::string> variables_;
    std::vector<std::int64_t> ticks_;
    std::vector<std::vector<float>> values_;
};

} // namespace

std::unique_ptr<Recorder> makeMatRecorder(std::string path, std::vector<RecordedColumn> columns, float basePeriod)
{
    return std::make_unique<MatRecorder>(std::move(path), std::move(columns), basePeriod);
}

#else

bool matOutputAvailable()
{
    return false;
}

std::unique_ptr<Recorder> makeMatRecorder(std::string, std::vector<RecordedColumn>, float)
{
    throw InputError("MAT output needs the native build with libmatio");
}

#endif

} // namespace modelhost
