/*
 * Writes recorded rows as CSV: a header line, then for each row its time and one value per column.
 * observe() copies values into the current block, submit() has a full block formatted by the
 * calling thread or a worker, and writeOldest() writes the blocks in the order submitted and
 * recycles them. Only the calling thread touches the output file; it shares the list of blocks to
 * format, the stop flag and each block's formatted flag with the workers under mutex_. finish()
 * must follow the last row, since the destructor writes nothing.
 */
#include "Recorders.h"

#include "Errors.h"
#include "Number.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace modelhost {

// A name without comma or quote stays as it is; otherwise it is quoted and its inner quotes
// doubled, so a"b becomes "a""b".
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

namespace {

// Rows are collected as raw values in blocks; formatting a block (the shortest decimal of
// every value is the costly part) runs on worker threads once a run has filled a few
// blocks, and the blocks are written in order. The text is the same either way.
class CsvRecorder final : public Recorder {
public:
    // rowRoom_ is the most text a row can take: the time, a comma and a number per column, and the
    // newline. It reads the member columns_, since the parameter has been moved from, so columns_
    // must stay declared before it.
    CsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns, float basePeriod, bool hex,
                bool streaming)
        : out_(out), outName_(std::move(outName)), columns_(std::move(columns)), time_(basePeriod), hex_(hex),
          streaming_(streaming), rowRoom_(TickTimeFormatter::kCapacity + columns_.size() * (1 + kNumberTextCapacity) + 1)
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

    // The workers use the members, so they must be joined before those go away. Rows not written
    // by then are dropped.
    ~CsvRecorder() override { stopWorkers(); }

    void observe(std::int64_t tick, std::span<const float> row) override
    {
        throwIfFailed();
        Block& block = *current_;
        block.ticks[block.rows] = tick;
        // Values lie row after row: with 3 columns, row 2 starts at index 6. Each column's port
        // must be a valid index into the row passed in.
        float* values = block.values.data() + block.rows * columns_.size();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            values[i] = row[columns_[i].port];
        }
        ++rows_;
        // When streaming, a block is submitted with a single row in it, so the row can be flushed
        // right away.
        if (++block.rows == kBlockRows || streaming_) {
            submit();
            if (streaming_ && std::fflush(out_) != 0) {
                fail();
            }
        }
    }

    void finish() override
    {
        throwIfFailed();
        // The last block is rarely full; its rows count tells format() where to stop.
        if (current_->rows > 0) {
            submit();
        }
        while (!inOrder_.empty()) {
            writeOldest();
        }
        // Text may still sit in the stream's buffer, so a full disk can show up only at this
        // flush.
        if (std::fflush(out_) != 0 || std::ferror(out_)) {
            fail();
        }
    }

private:
    static constexpr std::size_t kBlockRows = 4096;
    // Formatting starts on workers after this many full blocks, so short runs start no threads.
    static constexpr std::size_t kBlocksBeforeWorkers = 4;

    // Filled by observe(), turned into text by format(), written, then reused. Only the first rows
    // entries and the first textSize characters are valid.
    struct Block {
        std::vector<std::int64_t> ticks;
        std::vector<float> values;
        std::size_t rows = 0;
        std::vector<char> text;
        std::size_t textSize = 0;
        bool formatted = false; // guarded by mutex_ while workers run
    };

    std::unique_ptr<Block> takeBlock()
    {
        std::unique_ptr<Block> block;
        // A recycled block keeps its buffers; resetting the counts is enough, as nothing beyond
        // them is read.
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

    // Runs without the lock: it changes only the block given and reads members that stay fixed
    // after construction, so workers can format different blocks at once. The cache of last texts
    // starts empty for each block, which keeps blocks independent of each other.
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
                    // Compares bits, not floats: a NaN differs from itself and would never be
                    // reused, while 0 and -0 are equal as floats but must not share a text.
                    std::memcpy(&bits, &values[i], sizeof bits);
                    LastText& cached = last[i];
                    if (bits != cached.bits || cached.length == 0) {
                        cached.bits = bits;
                        cached.length = static_cast<std::uint8_t>(formatShortest(values[i], cached.text) - cached.text);
                    }
                    // Copies the full fixed size but advances only by the length; what follows
                    // overwrites the surplus. rowRoom_ counts the full capacity for each column,
                    // so the copy stays inside the block.
                    std::memcpy(p, cached.text, kNumberTextCapacity);
                    p += cached.length;
                }
            }
            *p++ = '\n';
        }
        block.textSize = static_cast<std::size_t>(p - block.text.data());
    }

    void submit()
    {
        // current_ is null from here until takeBlock() below. If a write throws in between it
        // stays null, which is why observe() and finish() check for a failure first.
        std::unique_ptr<Block> block = std::move(current_);
        // The fifth full block, at row 20480, starts the workers. Where startWorkers() starts
        // none, workers_ stays empty and formatting goes on in this thread.
        if (workers_.empty() && !streaming_ && ++fullBlocks_ > kBlocksBeforeWorkers) {
            startWorkers();
        }
        if (workers_.empty()) {
            format(*block);
            block->formatted = true;
            inOrder_.push_back(std::move(block));
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The workers get a plain pointer; inOrder_ owns the block and keeps it alive
                // until it is written.
                toFormat_.push_back(block.get());
                inOrder_.push_back(std::move(block));
            }
            workReady_.notify_one();
        }
        // Keep a bounded number of blocks in flight: write what is done, wait when too many.
        while (!inOrder_.empty() && (isFormatted(*inOrder_.front()) || inOrder_.size() > 2 * workers_.size() + 1)) {
            // With 3 workers up to 7 blocks may be pending; an eighth makes this wait for the
            // oldest. Without workers each block is already formatted and is written at once.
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

    // Needs a block in inOrder_. Once the formatted flag is seen under the lock, the worker is
    // done with the block, so the write itself needs no lock.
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
        // One core is left to the calling thread: 8 cores give 3 workers, 2 give 1, and 1 or an
        // unknown count (0) gives none.
        unsigned cores = std::thread::hardware_concurrency();
        unsigned count = cores > 1 ? std::min(cores - 1, 3u) : 0;
        for (unsigned i = 0; i < count; ++i) {
            workers_.emplace_back([this] { workerLoop(); });
        }
    }

    // Holds the lock except while formatting, so blocks are formatted in parallel and may finish
    // out of order.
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
            // Blocks not yet begun are discarded; one being formatted is completed before its
            // worker sees the flag and returns.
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

    // A failed write leaves the blocks half moved: every later call repeats the failure
    // instead of touching them.
    [[noreturn]] void fail()
    {
        // Read first, before building the message can change errno.
        int error = errno;
        failure_ = outName_ + ": cannot write: " + (error != 0 ? std::strerror(error) : "write error");
        throw RunError(failure_);
    }

    void throwIfFailed() const
    {
        if (!failure_.empty()) {
            throw RunError(failure_);
        }
    }

    // Borrowed: written and flushed here, but not closed.
    std::FILE* out_;
    std::string outName_;
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    bool hex_;
    bool streaming_; // each row written and flushed as it comes
    std::size_t rowRoom_;
    std::string failure_; // the first write failure, empty while none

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

// The caller must keep the stream open until finish() has returned. The header is written during
// construction, so a failing write can already throw RunError here.
std::unique_ptr<Recorder> makeCsvRecorder(std::FILE* out, std::string outName, std::vector<RecordedColumn> columns,
                                          float basePeriod, bool hex, bool streaming)
{
    return std::make_unique<CsvRecorder>(out, std::move(outName), std::move(columns), basePeriod, hex, streaming);
}

} // namespace modelhost
