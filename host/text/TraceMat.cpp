// Trace files of either kind behind one reader: the trace CSV, and the MAT file that
// `modelhost run -o FILE.mat` writes (read through libmatio where the build has it).
#include "TraceCsv.h"

#include "Errors.h"
#include "Mdf4.h"
#include "OutputFile.h"
#include "Stimulus.h"
#include "TickTime.h"
#include "TextDetail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#if MODELHOST_HAVE_MATIO
#include <matio.h>
#endif

namespace modelhost {

// Gives each column a distinct variable name, in the order of names, made of ASCII letters, digits
// and '_' and at most 63 characters long. "Model/Sum" becomes Model_Sum; a later "Model.Sum" comes
// out the same and is stored as Model_Sum_2. Two different columns can only be told apart through
// the result's order or the kept list of names, as the replaced characters are lost.
std::vector<std::string> matVariableNames(const std::vector<std::string>& names, std::vector<std::string>* collisions)
{
    constexpr std::size_t kMaxLength = 63;
    // Both reserved names count as taken before the first column, so a column called "time"
    // becomes time_2 and the time vector stays unambiguous.
    std::set<std::string> taken{"time", kMatNamesVariable};
    std::map<std::string, std::string> takenBy{{"time", "the time column"},
                                               {kMatNamesVariable, "the list of the columns' names"}};
    std::vector<std::string> result;
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (const std::string& name : names) {
        std::string variable;
        // A variable name must start with a letter: "1a" becomes x1a, "_a" becomes x_a and an
        // empty name becomes x.
        if (name.empty() || !isLetter(name[0])) {
            variable.push_back('x');
        }
        for (char c : name) {
            bool digit = c >= '0' && c <= '9';
            variable.push_back(isLetter(c) || digit || c == '_' ? c : '_');
        }
        variable.resize(std::min(variable.size(), kMaxLength));
        std::string unique = variable;
        // Each try starts again from the plain name, giving _2, _3 and not _2_3. The suffix
        // replaces the tail where there is no room: a 63-character name keeps its first 61
        // characters before _2. A shorter name is kept whole.
        for (int n = 2; taken.count(unique) != 0; ++n) {
            std::string suffix = std::to_string(n);
            suffix.insert(suffix.begin(), '_');
            unique.assign(variable, 0, kMaxLength - suffix.size());
            unique.append(suffix);
        }
        // Only a clash is reported, not a mere replacement of characters. If unique differs,
        // variable was already taken, so takenBy has an entry for it.
        if (collisions != nullptr && unique != variable) {
            collisions->push_back("the column " + detail::quoted(name) + " makes the variable name " + variable +
                                  ", which " + takenBy[variable] + " took; it is stored as " + unique);
        }
        taken.insert(unique);
        // emplace leaves an existing entry alone, so a message names the first column that took
        // the name.
        takenBy.emplace(unique, "the column " + detail::quoted(name));
        takenBy.emplace(variable, "the column " + detail::quoted(name));
        result.push_back(unique);
    }
    return result;
}

namespace {

// Adapts the CSV reader to the common interface. It holds no state of its own beyond the reader,
// and a row is located by its line in the text.
class CsvTraceSource final : public TraceSource {
public:
    CsvTraceSource(const std::string& path, std::string_view displayName) : reader_(path, displayName) {}
    const std::string& source() const override { return reader_.source(); }
    const std::vector<std::string>& columns() const override { return reader_.columns(); }
    bool isMat() const override { return false; }
    std::string where(std::size_t line) const override { return "line " + std::to_string(line); }
    bool next(TraceRow& row) override { return reader_.next(row); }

private:
    TraceReader reader_;
};

// The extension decides first, in any letter case (RUN.MAT counts), without opening the file.
// Otherwise the first six bytes decide, so a level-5 file under another name is found too.
bool looksLikeMat(const std::string& path)
{
    std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (extension == ".mat")
        return true;
    // Only a plain file is looked into: a pipe would lose the bytes read.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    std::ifstream in(path, std::ios::binary);
    char start[6] = {};
    in.read(start, sizeof start);
    // The count guards the comparison: a file shorter than six bytes, or one that did not open, is
    // not taken for a MAT file.
    return in.gcount() == 6 && std::memcmp(start, "MATLAB", 6) == 0;
}

#if MODELHOST_HAVE_MATIO

// A level-5 file is a 128-byte header and then elements, each an 8-byte tag (type, byte
// count) and its bytes (a matrix padded to 8 bytes). The reader library takes a file that
// ends inside an element for one whose rest is zeros: every element must fit in the file.
void checkNotCutShort(const std::string& path, const std::string& source)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    if (!in || error)
        return; // the reader library says why it cannot be read
    unsigned char header[128];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() != sizeof header || std::memcmp(header, "MATLAB", 6) != 0)
        return; // not level 5 (or not a MAT file at all): the reader library says so
    // The header's last two bytes tell the byte order of the writer: "MI" is big-endian, "IM"
    // little-endian. All tags below are decoded accordingly.
    const bool bigEndian = header[126] == 'M' && header[127] == 'I';
    if (!bigEndian && !(header[126] == 'I' && header[127] == 'M'))
        return; // no level-5 header: the reader library says what it is
    // Puts the number together byte by byte, so the order of the host does not matter. The
    // big-endian bytes 00 00 01 00 and the little-endian bytes 00 01 00 00 both give 256.
    const auto word = [bigEndian](const unsigned char* bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | bytes[bigEndian ? i : 3 - i];
        return value;
    };
    constexpr std::uint32_t kCompressed = 15;
    std::uint64_t at = sizeof header;
    for (std::size_t element = 1; at < size; ++element) {
        // Builds the error, and the caller throws it. It captures by reference, so it reports the
        // current element and offset; needed includes the 8-byte tag.
        const auto cut = [&](std::uint64_t needed) {
            return InputError(source + ": cut short: element " + std::to_string(element) + " at byte " +
                              std::to_string(at) + " needs " + std::to_string(needed) + " bytes, the file has " +
                              std::to_string(size - at) + " left (" + std::to_string(size) + " bytes in all)");
        };
        // The loop condition keeps at below size, so this unsigned subtraction cannot wrap.
        if (size - at < 8)
            throw cut(8);
        unsigned char tag[8];
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(tag), sizeof tag);
        if (in.gcount() != sizeof tag)
            throw cut(8);
        const std::uint32_t type = word(tag), bytes = word(tag + 4);
        if (type >> 16 != 0)
            return; // a small element at the top level: no level-5 file modelhost knows
        // The sum is done in 64 bits, as a byte count near 4 GiB plus 8 would wrap in 32. Only the
        // element's own bytes are demanded: a last element without its padding still passes.
        if (8 + std::uint64_t{bytes} > size - at)
            throw cut(8 + std::uint64_t{bytes});
        // Compressed elements are not padded. With a count of 13 the next element starts 21 bytes
        // on after a compressed one, and 24 bytes on after any other. The step may pass the end of
        // the file, which ends the loop.
        at += 8 + (type == kCompressed ? bytes : (std::uint64_t{bytes} + 7) / 8 * 8);
    }
}

// Reads the variables in slices of kSlice rows: bounded memory for a file of any length.
class MatTraceSource final : public TraceSource {
public:
    // A slice takes at most 512 KiB for the times and 256 KiB for each value column.
    static constexpr std::size_t kSlice = 65536;

    // Opens path, while messages use displayName if there is one. Only the variables' descriptions
    // are read here; the data follows slice by slice, so the file stays open as long as the object
    // lives.
    MatTraceSource(const std::string& path, std::string_view displayName)
        : source_(displayName.empty() ? std::string_view(path) : displayName)
    {
        checkNotCutShort(path, source_);
        file_ = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
        if (file_ == nullptr) {
            // Tells the two failures apart: a file that opens as a plain stream was refused for
            // its content, any other could not be opened.
            std::ifstream probe(path, std::ios::binary);
            throw InputError(source_ + (probe ? ": not a MAT file that can be read" : ": cannot open"));
        }
        try {
            while (matvar_t* variable = Mat_VarReadNextInfo(file_)) {
                variables_.push_back(variable);
            }
            readLayout();
        } catch (...) {
            // The destructor does not run when the constructor throws, so the variables and the
            // file have to be freed here.
            release();
            throw;
        }
    }
    ~MatTraceSource() override { release(); }
    // A copy would free the same variables and close the same file a second time.
    MatTraceSource(const MatTraceSource&) = delete;
    MatTraceSource& operator=(const MatTraceSource&) = delete;

    const std::string& source() const override { return source_; }
    const std::vector<std::string>& columns() const override { return columns_; }
    // Falls back to the variables' names when the file keeps no list. Either way entry i belongs
    // to value i of a row.
    const std::vector<std::string>& names() const override { return names_.empty() ? columns_ : names_; }
    bool isMat() const override { return true; }
    std::string where(std::size_t line) const override { return "row " + std::to_string(line); }

    // Hands out one row from the loaded slice and loads the next slice when that one is used up.
    // At the start both slice counters are 0, so the first call loads. A trace of 70000 rows takes
    // two loads, of 65536 and 4464 rows.
    bool next(TraceRow& row) override
    {
        // Tested before the slice, so readSlice is never asked for zero rows and an empty trace
        // ends at once.
        if (position_ == rows_)
            return false;
        if (inSlice_ == sliceRows_)
            readSlice();
        row.line = position_ + 1;
        row.time = times_[inSlice_];
        row.values.resize(columns_.size());
        // The bits are copied, not converted, so a NaN's payload or a negative zero reaches the
        // row unchanged.
        for (std::size_t i = 0; i < columns_.size(); ++i)
            std::memcpy(&row.values[i], &values_[i][inSlice_], sizeof(std::uint32_t));
        ++inSlice_;
        ++position_;
        return true;
    }

private:
    // Can be called again without harm: the list is emptied and the handle set to null.
    // timeVariable_ and valueVariables_ point into the freed variables and must not be used
    // afterwards.
    void release()
    {
        for (matvar_t* variable : variables_)
            Mat_VarFree(variable);
        variables_.clear();
        if (file_ != nullptr)
            Mat_Close(file_);
        file_ = nullptr;
    }

    // The length of a vector lying either way, or the largest size_t as the mark for anything
    // else. 1x500 and 500x1 give 500, 0x1 gives 0, while 3x2 and 0x0 give the mark.
    static std::size_t lengthOf(const matvar_t* variable)
    {
        if (variable->rank != 2 || (variable->dims[0] != 1 && variable->dims[1] != 1))
            return static_cast<std::size_t>(-1);
        return variable->dims[0] * variable->dims[1];
    }

    // Sorts the variables into the time, the list of names and the values, and checks that they
    // form one table. Columns keep the order of the variables in the file.
    void readLayout()
    {
        // The time is looked up first, wherever it stands in the file, because the other variables
        // are measured against its row count.
        const auto time = std::find_if(variables_.begin(), variables_.end(), [](const matvar_t* v) {
            return v->name != nullptr && std::strcmp(v->name, "time") == 0;
        });
        if (time == variables_.end())
            throw InputError(source_ + ": no variable 'time': not a trace as modelhost run writes it");
        if ((*time)->class_type != MAT_C_DOUBLE || (*time)->isComplex || lengthOf(*time) == static_cast<std::size_t>(-1))
            throw InputError(source_ + ": variable 'time': expected a real double vector");
        rows_ = lengthOf(*time);
        timeVariable_ = *time;
        matvar_t* names = nullptr;
        for (matvar_t* variable : variables_) {
            if (variable == timeVariable_)
                continue;
            const std::string name = variable->name != nullptr ? variable->name : "";
            // Only remembered here: the list can be checked only when the number of columns is
            // final, after the loop.
            if (name == kMatNamesVariable) {
                names = variable;
                continue;
            }
            // The slices are float buffers and next() copies four bytes a value, so a class with
            // another element size would not fit.
            if (variable->class_type != MAT_C_SINGLE || variable->isComplex ||
                lengthOf(variable) == static_cast<std::size_t>(-1))
                throw InputError(source_ + ": variable " + detail::quoted(name) +
                                 ": expected a real single (binary32) vector, as modelhost run writes");
            if (lengthOf(variable) != rows_)
                throw InputError(source_ + ": variable " + detail::quoted(name) + " has " +
                                 std::to_string(lengthOf(variable)) + " rows, 'time' has " + std::to_string(rows_));
            columns_.push_back(name);
            valueVariables_.push_back(variable);
        }
        values_.resize(columns_.size());
        if (names != nullptr)
            readNames(*names);
    }

    // The columns' own names from the variable that keeps them: one char row per column.
    void readNames(const matvar_t& info)
    {
        const std::string what = source_ + ": variable " + kMatNamesVariable;
        // The description is checked before the data is read. A list that is no vector yields the
        // mark from lengthOf, which matches no column count.
        if (info.class_type != MAT_C_CELL || lengthOf(&info) != columns_.size())
            throw InputError(what + ": expected a cell of " + std::to_string(columns_.size()) +
                             " names, one per column variable, as modelhost run writes it");
        matvar_t* cells = Mat_VarRead(file_, kMatNamesVariable);
        if (cells == nullptr)
            throw InputError(what + ": cannot be read");
        // Frees the cell array on every way out, the throws included. The cells belong to it, so
        // each text is copied into a string while it is alive.
        struct Free {
            matvar_t* variable;
            ~Free() { Mat_VarFree(variable); }
        } free{cells};
        std::set<std::string> seen;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const matvar_t* cell = Mat_VarGetCell(cells, static_cast<int>(i));
            // The bytes go into the string as they are, so only the one-byte character types are
            // accepted.
            if (cell == nullptr || cell->class_type != MAT_C_CHAR || cell->data == nullptr ||
                (cell->data_type != MAT_T_UTF8 && cell->data_type != MAT_T_UINT8 && cell->data_type != MAT_T_INT8))
                throw InputError(what + ": name " + std::to_string(i + 1) + " is not UTF-8 text");
            std::string name(static_cast<const char*>(cell->data), cell->nbytes);
            if (name.empty() || !seen.insert(name).second)
                throw InputError(what + ": name " + std::to_string(i + 1) +
                                 (name.empty() ? " is empty" : " (" + detail::quoted(name) + ") is there twice"));
            names_.push_back(std::move(name));
        }
    }

    // Loads the rows from position_ on for the time and every column. The slice counters are set
    // last, after all reads have succeeded; position_ is moved by next() alone.
    void readSlice()
    {
        const std::size_t count = std::min(kSlice, rows_ - position_);
        times_.resize(count);
        read(timeVariable_, times_.data(), count, "time");
        for (std::size_t i = 0; i < valueVariables_.size(); ++i) {
            values_[i].resize(count);
            read(valueVariables_[i], values_[i].data(), count, columns_[i]);
        }
        sliceRows_ = count;
        inSlice_ = 0;
    }

    void read(matvar_t* variable, void* data, std::size_t count, const std::string& name)
    {
        // The rows run along the dimension that is not 1. For a 1xN variable at row 65536, start
        // is {0, 65536} and edge {1, count}; for Nx1 the pairs are swapped.
        const bool column = variable->dims[1] == 1;
        int start[2] = {0, 0}, stride[2] = {1, 1}, edge[2] = {1, 1};
        start[column ? 0 : 1] = static_cast<int>(position_);
        edge[column ? 0 : 1] = static_cast<int>(count);
        if (Mat_VarReadData(file_, variable, data, start, stride, edge) != 0)
            throw InputError(source_ + ": variable " + detail::quoted(name) + ": cannot read rows " +
                             std::to_string(position_ + 1) + " to " + std::to_string(position_ + count));
    }

    std::string source_;
    mat_t* file_ = nullptr;
    // Owns all the variables; the other matvar_t pointers of the class only borrow from it.
    std::vector<matvar_t*> variables_;
    matvar_t* timeVariable_ = nullptr;
    // Runs parallel to columns_ and values_: index i means the same column in all three.
    std::vector<matvar_t*> valueVariables_;
    std::vector<std::string> columns_;
    std::vector<std::string> names_; // kept in the file (empty: the file keeps none)
    // position_ counts the rows handed out of rows_ in all, inSlice_ those handed out of the
    // sliceRows_ now loaded.
    std::size_t rows_ = 0, position_ = 0, sliceRows_ = 0, inSlice_ = 0;
    std::vector<double> times_;
    std::vector<std::vector<float>> values_;
};

#endif

} // namespace

bool matFilesAvailable()
{
#if MODELHOST_HAVE_MATIO
    return true;
#else
    return false;
#endif
}

// Goes by the name or the first bytes only, so it can be true in a build that cannot read MAT
// files.
bool isMatFile(const std::string& path)
{
    return looksLikeMat(path);
}

// Reads the whole trace into memory and turns each column into a stimulus on ticks of basePeriod.
// Rows that fall on the same tick are merged and the last one wins: ticks 3, 3, 4 with values 1,
// 2, 5 leave ticks 3, 4 with values 2, 5.
std::vector<NamedStimulus> readStimulusTrace(const std::string& path, double basePeriod, std::vector<std::string>* notes)
{
    const TickClock clock(basePeriod);
    std::unique_ptr<TraceSource> source = TraceSource::open(path);
    if (notes != nullptr) {
        for (const std::string& note : source->notes())
            notes->push_back("--input " + note);
    }
    auto ticks = std::make_shared<std::vector<std::int64_t>>();
    std::vector<std::vector<float>> columns(source->columns().size());
    TraceRow row;
    std::size_t rows = 0;
    double previous = 0.0;
    while (source->next(row)) {
        // Equal times are allowed, only a step back is refused. Finiteness has to be tested
        // separately, as a comparison with NaN is false and would let it through.
        if (!std::isfinite(row.time) || (rows > 0 && row.time < previous))
            throw InputError(path + " " + source->where(row.line) + ": time " + std::to_string(row.time) +
                             (std::isfinite(row.time) ? " goes backwards" : ": must be finite"));
        previous = row.time;
        ++rows;
        const std::int64_t tick = clock.firstTickAtOrAfter(row.time);
        // Times do not go back, so comparing with the last tick is enough to find rows that share
        // one.
        const bool sameTick = !ticks->empty() && ticks->back() == tick;
        if (!sameTick)
            ticks->push_back(tick);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            float value;
            std::memcpy(&value, &row.values[i], sizeof value);
            // Either branch keeps each column exactly as long as the tick list.
            if (sameTick)
                columns[i].back() = value;
            else
                columns[i].push_back(value);
        }
    }
    if (rows == 0)
        throw InputError(path + ": no data rows");
    std::vector<NamedStimulus> result;
    // All the stimuli share this one list, which is const from here on, so none can shift the
    // ticks of another.
    const std::shared_ptr<const std::vector<std::int64_t>> shared = std::move(ticks);
    for (std::size_t i = 0; i < columns.size(); ++i)
        result.push_back({source->columns()[i], makeHeldStimulus(shared, std::move(columns[i]))});
    return result;
}

// Picks the reader by the file: MDF first, then MAT, and CSV for whatever neither test claims. The
// input check comes before any of them looks at the file. displayName is only for messages; path
// is what gets opened.
std::unique_ptr<TraceSource> TraceSource::open(const std::string& path, std::string_view displayName, bool pipeAllowed)
{
    checkInputFile("", path, pipeAllowed);
    if (isMdfFile(path)) {
        return openMdfTrace(path, displayName);
    }
    if (looksLikeMat(path)) {
#if MODELHOST_HAVE_MATIO
        return std::make_unique<MatTraceSource>(path, displayName);
#else
        throw InputError((displayName.empty() ? path : std::string(displayName)) +
                         ": MAT files are not supported by this build (they need the native build with "
                         "libmatio); write the trace as CSV (--hex for bit patterns)");
#endif
    }
    return std::make_unique<CsvTraceSource>(path, displayName);
}

} // namespace modelhost
