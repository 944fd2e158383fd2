/*
 * Turns recorded model signals into CSV or MAT output and puts the finished file in place. Both
 * recorders copy the current value behind each column's address when a row is written, and both
 * derive the time column from the tick number through the same exact decimal formatter. The CSV
 * recorder streams blocks of rows to an open stream, bringing in worker threads for longer runs,
 * while the MAT recorder keeps the whole run in memory and creates its file at the end. With
 * either one, finish() must run after the last row, or rows still held are lost. The output file
 * class writes under a temporary name and renames it to the target on commit, so an abandoned run
 * leaves no partial target behind.
 */
#include "Recorders.h"

#include "Errors.h"
#include "Number.h"
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <charconv>
#include <cstring>
#include <set>

#if MODELHOST_HAVE_MATIO
#include <matio.h>
#endif

namespace modelhost {

// ---- time column -------------------------------------------------------------------

TickTimeFormatter::TickTimeFormatter(float basePeriod)
{
    // Shortest round-trip form in scientific notation, e.g. "1e-02" or "2.5e-02".
    char text[64];
    // The period is kept as an integer and a power of ten, so that tick times can be computed
    // without binary rounding. For 0.025 the text is "2.5e-02", which gives digits 25 and exponent
    // -2 - 1 = -3, that is 25 * 10^-3.
    auto result = std::to_chars(text, text + sizeof text, basePeriod, std::chars_format::scientific);
    const char* p = text;
    int fractionDigits = 0;
    bool afterPoint = false;
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p == '.') {
            afterPoint = true;
            continue;
        }
        digits_ = digits_ * 10 + static_cast<std::uint64_t>(*p - '0');
        fractionDigits += afterPoint ? 1 : 0;
    }
    int exponent = 0;
    if (p < result.ptr) {
        ++p; // 'e'
        // from_chars accepts a minus sign but not a plus sign, so a plus has to be stepped over.
        std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
    }
    exponent_ = exponent - fractionDigits;
}

namespace {

// Decimal digits of tick * digits, without overflow: the product can exceed 64 bits.
char* productDigits(std::uint64_t tick, std::uint64_t digits, char* out)
{
    // The division tests for overflow before multiplying; zero digits are let through first
    // because they would divide by zero.
    if (digits == 0 || tick <= UINT64_MAX / digits) {
        return std::to_chars(out, out + 40, tick * digits).ptr;
    }
    // Base 10^9 limbs, least significant first; digits < 10^9 (a binary32 has at most 9
    // significant decimal digits), so every limb product fits in 64 bits.
    constexpr std::uint64_t kLimb = 1000000000;
    // The third limb is at most 18 for a 64-bit tick, and the fourth starts at zero to take the
    // carry. The product stays below 2^64 * 10^9, about 1.9 * 10^28, so four limbs of nine digits
    // hold it.
    std::uint64_t limbs[4] = {tick % kLimb, tick / kLimb % kLimb, tick / kLimb / kLimb, 0};
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
        std::uint64_t value = limb * digits + carry;
        limb = value % kLimb;
        carry = value / kLimb;
    }
    int top = 3;
    while (top > 0 && limbs[top] == 0) {
        --top;
    }
    // The top limb is written without leading zeros. Each lower limb must fill nine places, so a
    // limb of 42 becomes "000000042"; without the padding the digits after it would shift.
    out = std::to_chars(out, out + 10, limbs[top]).ptr;
    for (int i = top - 1; i >= 0; --i) {
        char limbText[16];
        char* end = std::to_chars(limbText, limbText + sizeof limbText, limbs[i]).ptr;
        auto length = static_cast<std::size_t>(end - limbText);
        std::memset(out, '0', 9 - length);
        std::memcpy(out + (9 - length), limbText, length);
        out += 9;
    }
    return out;
}

} // namespace

// Writes tick times period as a plain decimal, using integers throughout so that errors do not
// build up over a long run. The text is not terminated; the returned pointer marks its end. The
// tick is converted to unsigned, so it must not be negative.
char* TickTimeFormatter::format(std::int64_t tick, char* out) const
{
    char digits[48];
    char* digitsEnd = productDigits(static_cast<std::uint64_t>(tick), digits_, digits);
    auto length = static_cast<int>(digitsEnd - digits);
    if (length == 1 && digits[0] == '0') {
        *out = '0';
        return out + 1;
    }
    // A period of 20 is held as 2 * 10^1, so tick 3 gives "6" followed by one zero, "60".
    if (exponent_ >= 0) {
        std::memcpy(out, digits, static_cast<std::size_t>(length));
        out += length;
        std::memset(out, '0', static_cast<std::size_t>(exponent_));
        return out + exponent_;
    }
    int fraction = -exponent_;
    // Trailing zeros of the fraction are dropped ("0.50" -> "0.5", "1.00" -> "1").
    int significant = length;
    // Stopping at fraction 0 protects the zeros of the whole part: at a period of 0.01, tick 1000
    // gives "1000" with two fraction digits, which shrinks to "10" and no further.
    while (significant > 0 && fraction > 0 && digits[significant - 1] == '0') {
        --significant;
        --fraction;
    }
    if (fraction == 0) {
        std::memcpy(out, digits, static_cast<std::size_t>(significant));
        return out + significant;
    }
    // Here the value is below one, and zeros fill the gap after the point. Tick 3 at 0.025 gives
    // digits "75" with three fraction digits, hence "0." + "0" + "75".
    if (significant <= fraction) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<std::size_t>(fraction - significant));
        out += fraction - significant;
        std::memcpy(out, digits, static_cast<std::size_t>(significant));
        return out + significant;
    }
    // Tick 150 at 0.01 has been cut to "15" with one fraction digit, so one digit goes before the
    // point: "1.5".
    int whole = significant - fraction;
    std::memcpy(out, digits, static_cast<std::size_t>(whole));
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, static_cast<std::size_t>(fraction));
    return out + fraction;
}

// Goes through the decimal text so that the result is the double nearest to what the CSV time
// column shows. Multiplying by the float period would carry its binary error along: 0.01f widened
// to double is about 0.0099999998.
double TickTimeFormatter::seconds(std::int64_t tick) const
{
    char text[kCapacity];
    char* end = format(tick, text);
    double value = 0.0;
    std::from_chars(text, end, value);
    return value;
}

// ---- CSV ---------------------------------------------------------------------------------

namespace {

// Quotes a name only when it holds a comma or a quote, and doubles the quotes inside it: a"b
// becomes "a""b".
std::string csvField(const std::string& name)
{
    if (name.find_first_of(",\"") == std::string::npos) {
        return name;
    }
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Rows are collected as raw values in blocks; formatting a block (the shortest decimal of
// every value is the costly part) runs on worker threads once a run has filled a few
// blocks, and the blocks are written in order. The text is the same either way.
class CsvRecorder final : public Recorder {
public:
    // rowRoom_ is the longest a row can get: the time, a comma and a number for each column, and
    // the newline. It reads the size of columns_, not of the moved-from parameter, which relies on
    // columns_ being declared before it. The header is written here, ahead of any block.
    CsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns, float basePeriod, bool hex)
        : out_(out), outName_(std::move(outName)), columns_(std::move(columns)), time_(basePeriod), hex_(hex),
          rowRoom_(TickTimeFormatter::kCapacity + columns_.size() * (1 + kNumberTextCapacity) + 1)
    {
        std::string header = "time";
        for (const RecordedColumn& column : columns_) {
            header += ',';
            header += csvField(column.name);
        }
        header += '\n';
        write(header.data(), header.size());
        current_ = takeBlock();
    }

    // Joins the workers while the blocks, mutex and condition variables they use still exist. Rows
    // not yet written by then are dropped, not flushed.
    ~CsvRecorder() override { stopWorkers(); }

    // Only copies raw floats, row after row, so the cost to the calling thread stays small until a
    // block fills. current_ has room on entry because a full block is exchanged at once by
    // submit().
    void writeRow(std::int64_t tick) override
    {
        Block& block = *current_;
        block.ticks[block.rows] = tick;
        float* values = block.values.data() + block.rows * columns_.size();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            values[i] = *columns_[i].address;
        }
        ++rows_;
        if (++block.rows == kBlockRows) {
            submit();
        }
    }

    void finish() override
    {
        if (current_->rows > 0) {
            submit();
        }
        while (!inOrder_.empty()) {
            writeOldest();
        }
        // Buffered data may fail to reach the file only at the flush, and ferror also catches an
        // earlier failure. The stream is left open, as closing it is not the recorder's job.
        if (std::fflush(out_) != 0 || std::ferror(out_)) {
            fail();
        }
    }

private:
    static constexpr std::size_t kBlockRows = 4096;
    // Formatting starts on workers after this many full blocks, so short runs start no threads.
    static constexpr std::size_t kBlocksBeforeWorkers = 4;

    struct Block {
        std::vector<std::int64_t> ticks;
        std::vector<float> values;
        std::size_t rows = 0;
        std::vector<char> text;
        std::size_t textSize = 0;
        bool formatted = false; // guarded by mutex_ while workers run
    };

    // Blocks come back through spare_ with their buffers at full size, so a steady run stops
    // allocating. The text buffer is sized for the longest possible rows, which is why format()
    // writes without bounds checks.
    std::unique_ptr<Block> takeBlock()
    {
        std::unique_ptr<Block> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        } else {
            block = std::make_unique<Block>();
            block->ticks.resize(kBlockRows);
            block->values.resize(kBlockRows * columns_.size());
            block->text.resize(kBlockRows * rowRoom_);
        }
        block->rows = 0;
        block->textSize = 0;
        block->formatted = false;
        return block;
    }

    // Runs outside the lock on several threads at once: it changes nothing but the given block and
    // reads members that stay fixed after construction. The cache of last texts is local and
    // starts afresh for each block, so the text does not depend on which thread formats it.
    void format(Block& block) const
    {
        // A value unchanged since the row before (held inputs, settled outputs) reuses its text.
        struct LastText {
            std::uint32_t bits = 0;
            std::uint8_t length = 0; // 0: nothing yet
            char text[kNumberTextCapacity];
        };
        std::vector<LastText> last(columns_.size());
        const std::size_t count = columns_.size();
        char* p = block.text.data();
        for (std::size_t row = 0; row < block.rows; ++row) {
            p = time_.format(block.ticks[row], p);
            const float* values = block.values.data() + row * count;
            if (hex_) {
                for (std::size_t i = 0; i < count; ++i) {
                    *p++ = ',';
                    p = formatHex(values[i], p);
                }
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    *p++ = ',';
                    std::uint32_t bits;
                    std::memcpy(&bits, &values[i], sizeof bits);
                    LastText& cached = last[i];
                    // Comparing bits rather than floats keeps 0.0 and -0.0 apart and lets a
                    // repeated NaN hit the cache. The length test is needed because a first value
                    // of 0.0 has the same bits as an empty entry.
                    if (bits != cached.bits || cached.length == 0) {
                        cached.bits = bits;
                        cached.length = static_cast<std::uint8_t>(formatShortest(values[i], cached.text) - cached.text);
                    }
                    // Copies the whole fixed-size buffer, though only cached.length bytes count.
                    // The surplus is overwritten by the next field or newline, and rowRoom_ leaves
                    // space for it.
                    std::memcpy(p, cached.text, kNumberTextCapacity);
                    p += cached.length;
                }
            }
            *p++ = '\n';
        }
        block.textSize = static_cast<std::size_t>(p - block.text.data());
    }

    // Hands over the current block, full or, from finish(), partly filled, and takes another. The
    // first four blocks, 16384 rows, are formatted and written right here; the fifth starts the
    // workers. If none can be started, formatting simply goes on in the calling thread.
    void submit()
    {
        std::unique_ptr<Block> block = std::move(current_);
        if (workers_.empty() && ++fullBlocks_ > kBlocksBeforeWorkers) {
            startWorkers();
        }
        if (workers_.empty()) {
            format(*block);
            block->formatted = true;
            inOrder_.push_back(std::move(block));
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Workers get a bare pointer while inOrder_ keeps ownership, so a block must stay
                // in inOrder_ until it is formatted. inOrder_ itself is used by the calling thread
                // alone.
                toFormat_.push_back(block.get());
                inOrder_.push_back(std::move(block));
            }
            workReady_.notify_one();
        }
        // Keep a bounded number of blocks in flight: write what is done, wait when too many.
        while (!inOrder_.empty() && (isFormatted(*inOrder_.front()) || inOrder_.size() > 2 * workers_.size() + 1)) {
            writeOldest();
        }
        current_ = takeBlock();
    }

    bool isFormatted(const Block& block)
    {
        if (workers_.empty()) {
            return block.formatted;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return block.formatted;
    }

    // Writes strictly from the front, even if later blocks are ready, which keeps the rows in tick
    // order. inOrder_ must not be empty. Once formatted is seen under the lock, the worker no
    // longer touches the block, so its text can be written without holding the mutex.
    void writeOldest()
    {
        Block& block = *inOrder_.front();
        if (!workers_.empty()) {
            std::unique_lock<std::mutex> lock(mutex_);
            blockDone_.wait(lock, [&] { return block.formatted; });
        }
        write(block.text.data(), block.textSize);
        spare_.push_back(std::move(inOrder_.front()));
        inOrder_.pop_front();
    }

    void startWorkers()
    {
        unsigned cores = std::thread::hardware_concurrency();
        // Leaves one core for the calling thread: two cores give one worker, four or more give
        // three. hardware_concurrency() may return 0 when the count is unknown, which gives none.
        unsigned count = cores > 1 ? std::min(cores - 1, 3u) : 0;
        for (unsigned i = 0; i < count; ++i) {
            workers_.emplace_back([this] { workerLoop(); });
        }
    }

    void workerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            workReady_.wait(lock, [&] { return stopping_ || !toFormat_.empty(); });
            if (toFormat_.empty()) {
                return; // stopping
            }
            Block* block = toFormat_.front();
            toFormat_.pop_front();
            // The lock is released while formatting, otherwise the workers would take turns and
            // the caller could not submit. It is held again before formatted is set, so a waiting
            // writeOldest() cannot miss the change.
            lock.unlock();
            format(*block);
            lock.lock();
            block->formatted = true;
            blockDone_.notify_all();
        }
    }

    void stopWorkers()
    {
        {
            // Setting the flag under the mutex prevents a worker from checking it, then going to
            // sleep after the notification has passed. Clearing the queue makes each worker leave
            // after the block it is on.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            toFormat_.clear();
        }
        workReady_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    void write(const char* data, std::size_t size)
    {
        if (size > 0 && std::fwrite(data, 1, size, out_) != size) {
            fail();
        }
    }

    [[noreturn]] void fail()
    {
        // errno is read first, since building the message may change it.
        int error = errno;
        throw RunError(outName_ + ": cannot write: " + (error != 0 ? std::strerror(error) : "write error"));
    }

    std::FILE* out_;
    std::string outName_;
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    bool hex_;
    std::size_t rowRoom_;

    std::unique_ptr<Block> current_;
    std::deque<std::unique_ptr<Block>> inOrder_; // submitted, oldest first
    std::vector<std::unique_ptr<Block>> spare_;
    std::size_t fullBlocks_ = 0;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable blockDone_;
    std::deque<Block*> toFormat_;
    bool stopping_ = false;
};

} // namespace

std::unique_ptr<Recorder> makeCsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns,
                                          float basePeriod, bool hex)
{
    return std::make_unique<CsvRecorder>(out, std::move(outName), std::move(columns), basePeriod, hex);
}

// ---- MAT ---------------------------------------------------------------------------------

std::vector<std::string> matVariableNames(const std::vector<std::string>& names)
{
    // MATLAB's limit on the length of a variable name. Other characters become underscores and a
    // name not starting with a letter gets an "x" in front, so "1.a" becomes "x1_a".
    constexpr std::size_t kMaxLength = 63;
    // The time column's own name is taken from the start, so a signal called "time" becomes
    // "time_2".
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
            // The name is shortened to make room for the suffix: a clash at 63 characters keeps 61
            // and adds "_2". Counting goes on until the name is free, so "a.b" and "a_b" end up as
            // "a_b" and "a_b_2".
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

// Keeps one vector per column, because a MAT variable is written whole with its row count known.
// Memory therefore grows with the run, and nothing is on disk before finish().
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

    void writeRow(std::int64_t tick) override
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
        // Mat_Close comes first in the condition so that the file is closed even when a variable
        // failed.
        if (Mat_Close(file) != 0 || !ok) {
            throw RunError(path_ + ": cannot write the MAT file");
        }
    }

private:
    // The time column sets the limit, as its doubles are twice the size of the signals' floats:
    // 2^31 / 8 - 1 = 268435455 rows, or 2147483640 bytes.
    static constexpr std::size_t kMaxRows = (std::size_t{1} << 31) / sizeof(double) - 1;

    bool writeVariable(mat_t* file, const std::string& name, matio_classes type, matio_types dataType, void* data)
    {
        std::size_t dims[2] = {ticks_.size(), 1};
        // matio uses the caller's array directly, so Mat_VarFree leaves it alone and the vector
        // must outlive the write. The dimensions make each variable a column of one value per row.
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
    // Callers can ask matOutputAvailable() beforehand to avoid this error.
    throw InputError("MAT output needs the native build with libmatio");
}

#endif

// ---- output files ------------------------------------------------------------------------

std::string temporaryNameFor(const std::string& target)
{
    // The temporary name stays in the target's directory and keeps its extension: for process 42,
    // "out/run.csv" becomes "out/run.part-42.csv". A dot in a directory name or at the start of
    // the file name is no extension, so ".data" becomes ".data.part-42".
    std::size_t slash = target.find_last_of("/\\");
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = target.find_last_of('.');
    std::string part = ".part-" + std::to_string(processId());
    if (dot == std::string::npos || dot <= nameStart) {
        return target + part;
    }
    return target.substr(0, dot) + part + target.substr(dot);
}

OutputFile::OutputFile(std::string target, bool openStream) : target_(std::move(target))
{
    if (isStandardOutput()) {
        setBinaryMode(stdout);
        stream_ = stdout;
        return;
    }
    // A special file is written directly, since renaming over it would replace it with an ordinary
    // file. When openStream is false only the names are settled, and the temporary file is left
    // for others to create.
    inPlace_ = isSpecialFile(target_);
    temporary_ = inPlace_ ? target_ : temporaryNameFor(target_);
    if (openStream) {
        stream_ = openForWriting(temporary_);
        if (stream_ == nullptr) {
            int error = errno;
            throw RunError(target_ + ": cannot create the file: " + std::strerror(error));
        }
    }
}

// Without a successful commit() the temporary file is closed, then removed, and an existing target
// stays as it was. Standard output is flushed but not closed.
OutputFile::~OutputFile()
{
    if (isStandardOutput()) {
        std::fflush(stdout);
        return;
    }
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
    if (!committed_ && !inPlace_) {
        removeFileQuietly(temporary_);
    }
}

void OutputFile::commit()
{
    if (isStandardOutput()) {
        if (std::fflush(stdout) != 0) {
            throw RunError("standard output: cannot write");
        }
        return;
    }
    if (stream_ != nullptr) {
        std::FILE* stream = stream_;
        // Cleared before fclose, because the stream is gone even if closing fails, and the
        // destructor must not close it again.
        stream_ = nullptr;
        if (std::fclose(stream) != 0) {
            throw RunError(target_ + ": cannot write the file");
        }
    }
    if (!inPlace_) {
        renameIntoPlace(temporary_, target_);
    }
    // Set last, so that if closing or renaming throws, the destructor still removes the temporary
    // file.
    committed_ = true;
}

} // namespace modelhost
