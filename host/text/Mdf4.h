// MDF 4 measurement files (ASAM MDF 4.10, ".mf4"): the writer of `modelhost run -o FILE.mf4`
// and the reader behind compare, `run --input` and Python's read_trace.
//
// A written file is sorted: one data group, one channel group, the master channel `time`
// (float64 seconds) at byte 0 of each record and one FLOAT32 little-endian channel per column
// after it, carrying the binary32 bits as they are. Records go into DT blocks of a fixed size
// (DZ blocks, deflate of the transposed records, with compression) listed by DL blocks, so
// memory stays flat in the run's length. While the file is written it is at every moment a
// valid unfinalized MDF 4 file ("UnFinMF " in the ID block, cycle counts flagged as not up to
// date): the DL, the last DT block's length and the cycle count are brought up to date at
// least once a second, so a file left by a killed process reads back up to its last update.
// finish() finalizes it ("MDF     ").
#pragma once

#include "TraceCsv.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelhost {

struct MdfChannel {
    std::string name;    // as it is, '/' and all
    std::string comment; // plain text, in a TX block; empty: none
};

struct MdfWriteOptions {
    bool compress = false; // DZ blocks (zlib); InputError where the build has no zlib
    // The header's comment (an MD block): a line of text and named properties.
    std::string headerText;
    std::vector<std::pair<std::string, std::string>> headerProperties;
    std::string toolVersion; // in the file history
    // Bytes of records a DT block holds (rounded down to whole records); for tests.
    std::size_t blockBytes = std::size_t{1} << 20;
    // How often, at the most, the file is brought up to date while rows come.
    std::chrono::milliseconds updateEvery{500};
};

// Whether this build writes and reads compressed (DZ) blocks.
bool mdfCompressionAvailable();

class MdfWriter {
public:
    // Creates `path` and writes the file's structure. `displayName` names the file in
    // messages. RunError when it cannot be written, InputError for --compress without zlib.
    MdfWriter(std::string path, std::string displayName, std::vector<MdfChannel> channels, MdfWriteOptions options);
    ~MdfWriter();
    MdfWriter(const MdfWriter&) = delete;
    MdfWriter& operator=(const MdfWriter&) = delete;

    // One record: the time and one bit pattern per channel.
    void append(double time, std::span<const std::uint32_t> bits);
    // Everything appended so far readable in the file (done by append() at least every
    // updateEvery).
    void update();
    // Finalizes and closes the file. RunError on a write failure.
    void finish();
    std::int64_t rows() const { return rows_; }

private:
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);
    void writeEnd(const void* data, std::size_t size);
    void writeList();
    void startBlock();
    void flushRecords();
    void closeCompressedBlock();
    [[noreturn]] void failed(const std::string& why) const;

    std::string path_, name_;
    MdfWriteOptions options_;
    std::size_t columns_ = 0, recordBytes_ = 0, rowsPerBlock_ = 0;
    std::FILE* file_ = nullptr;
    std::uint64_t end_ = 0;          // the file's size
    std::uint64_t cycleCountAt_ = 0; // the channel group's cycle count field
    std::uint64_t listAt_ = 0;       // the DL being filled
    std::size_t listCapacity_ = 0;
    std::vector<std::uint64_t> listLinks_, listOffsets_;
    std::uint64_t blockAt_ = 0; // the DT being filled (uncompressed)
    std::size_t rowsInBlock_ = 0;
    std::uint64_t dataBytes_ = 0;        // records in blocks listed so far
    std::vector<unsigned char> pending_; // records not in the file yet
    std::int64_t rows_ = 0;
    std::chrono::steady_clock::time_point lastUpdate_, lastClock_;
    std::size_t sinceClock_ = 0, clockEvery_ = 1;
    bool finished_ = false;
};

// Whether `path` is taken for an MDF 4 file: by its name (.mf4, .mdf) or its first bytes.
bool isMdfFile(const std::string& path);

// The trace in an MDF 4 file: sorted or unsorted, finalized or not, compressed or not. The
// file must hold one channel group with records (the trace); its master channel is the time
// and every other channel a column. FLOAT32 channels give their bits as they are; float64 and
// integer channels are read as binary32 where every value is exact, each told in notes(),
// and refused (InputError naming the channel and record) where a value would change. A file
// that does not fit its own structure is an InputError naming the block and its offset,
// never a crash, with memory bounded by the file's size (a compressed block at most 64 MiB).
std::unique_ptr<TraceSource> openMdfTrace(const std::string& path, std::string_view displayName = {});

} // namespace modelhost
