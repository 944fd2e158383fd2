// A session's whole state as bytes: the library's writable data and the session's own state
// (the tick, each row's phase, the re-inits to come and the count of those done), in the form
// that a file holds, a worker ships and an FMU serializes. This file is the bytes' format
// alone; Session::snapshot() makes one and Session::restore() puts it into any session of the
// same build of the library, loaded at any address, in this process or another; the session
// then runs on as the one it was taken from (SessionSnapshot.cpp).
//
// What it holds of the library: every writable segment (ELF) or section (PE) of the loaded
// image (ImageLayout.h). Words that hold addresses inside the image are saved as offsets into
// it and rebased into the target's image; words that the loader or the library's start-up
// code filled in with addresses outside the image (imported functions, the C runtime's own
// tables, a TLS index) stay as the target has them. State that a library keeps on the heap or
// in the operating system (files, threads) is not in a snapshot.
//
// The inputs' values are part of the library's data and so of the snapshot; the stimuli that
// drive inputs are the caller's, and a restored session keeps its own (they are functions of
// the tick, so they go on from the restored tick).
//
// The format, little-endian, every part 8-byte aligned:
//   "MHSNAP\r\n" (8), u32 format version, u32 pointer size, u64 total length,
//   the tables' hash (2 x u64, the FMU GUID's bits), the image's hash (u64), i64 tick,
//   f64 time, u32 rows, u32 re-inits to come, i64 re-inits done, two u64 reserved (zero),
//   i64 ticks to each row's next step (rows), i64 re-init ticks to come,
//   u32 ranges, u32 fix-ups, then per range u64 image offset, u64 size and its bytes (padded
//   to 8), then per fix-up u64 (image offset << 1 | 1 to keep the target's word, 0 to rebase),
//   and last the FNV-1a (64-bit) checksum of everything before it.
#pragma once

#include "Identity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace modelhost {

// What a snapshot holds, part by part as the format lays it out.
struct SnapshotContent {
    std::uint32_t pointerSize = 0;
    TablesHash tables;
    std::uint64_t imageHash = 0;
    std::int64_t tick = 0;
    double time = 0.0;
    std::vector<std::int64_t> countdown;   // ticks to each row's next step
    std::vector<std::int64_t> reinitTicks; // the re-inits to come
    std::int64_t reinits = 0;              // the re-inits done
    // Each writable range's bytes, its words that held addresses inside the image made
    // offsets into it (pointing into the snapshot's bytes, which must outlive them).
    struct Range {
        std::uint64_t offset, size;
        const unsigned char* data;
    };
    std::vector<Range> ranges;
    // In order of offset: (image offset << 1 | 1) for a word the target keeps as it has it,
    // (image offset << 1) for one to rebase.
    std::vector<std::uint64_t> fixups;
};

class Snapshot {
public:
    static constexpr std::uint32_t kFormatVersion = 1;

    Snapshot() = default;
    // Checks the bytes as a whole: the magic, the format version, the length and the checksum.
    // Throws InputError naming `source` (a file name, "the snapshot") and what is wrong:
    // "not a modelhost snapshot", "truncated: ... bytes of ...", "corrupted (its checksum
    // does not match)", "of format version N, this modelhost reads 1".
    static Snapshot fromBytes(std::vector<unsigned char> bytes, const std::string& source = "the snapshot");
    // Reads a file written by writeFile() and checks it as fromBytes() does (InputError
    // naming the file, also for one that cannot be read).
    static Snapshot readFile(const std::string& path);
    // Writes the bytes as a file that appears complete or not at all (OutputFile). Throws
    // RunError when it cannot be written.
    void writeFile(const std::string& path) const;

    bool empty() const { return bytes_.empty(); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    // Header fields (an empty snapshot has zeros).
    std::int64_t tick() const;
    double time() const;
    TablesHash tables() const;
    std::uint64_t imageHash() const;
    // The re-init ticks still to come in it.
    std::vector<std::int64_t> reinitTicks() const { return content().reinitTicks; }
    // All its parts (an empty snapshot: none).
    SnapshotContent content() const;

private:
    friend class SnapshotWriter;
    explicit Snapshot(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    std::vector<unsigned char> bytes_;
};

// Writes a snapshot's bytes in one pass: the header and the session's state, then each range's
// bytes filled in place, then the fix-ups and the checksum.
class SnapshotWriter {
public:
    // The header and the session's state from `state` (its ranges and fix-ups are not read);
    // `ranges` ranges of `rangeBytes` bytes in all follow.
    SnapshotWriter(const SnapshotContent& state, std::size_t ranges, std::uint64_t rangeBytes);
    // Room for the next range's `size` bytes (zeroed), to be filled before the next call.
    unsigned char* addRange(std::uint64_t offset, std::uint64_t size);
    // With the fix-ups (in order of offset) and the checksum: the snapshot.
    Snapshot finish(const std::vector<std::uint64_t>& fixups);

private:
    std::vector<unsigned char> bytes_;
    std::size_t fixupCountAt_ = 0;
};

} // namespace modelhost
