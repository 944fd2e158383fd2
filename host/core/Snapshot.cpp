/*
 * Turns a session's state into one checked block of bytes and back. SnapshotWriter appends the
 * header and state, then the ranges, then the fix-ups, and goes back to fill in the counts and
 * length that it learns late. On the way in, fromBytes() accepts bytes only after the header,
 * length and checksum agree and readParts() has walked the parts to the end. A Snapshot then keeps
 * just the bytes: the header getters read fixed offsets, while content() walks the parts anew on
 * each call.
 */
#include "Snapshot.h"

#include "Errors.h"
#include "ImageLayout.h"
#include "OutputFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace modelhost {

namespace {

constexpr unsigned char kMagic[8] = {'M', 'H', 'S', 'N', 'A', 'P', '\r', '\n'};
constexpr std::size_t kHeaderBytes = 96; // up to and with the re-inits done
// Byte offsets of header fields, which must match the order of the put() calls in SnapshotWriter's
// constructor: magic 0, version 8, pointer size 12, length 16, hashes 24 to 47, tick 48, time 56.
// The two reserved words at 80 and 88 complete the 96 header bytes.
constexpr std::size_t kTickAt = 48, kTimeAt = 56, kTablesAt = 24, kImageHashAt = 40, kLengthAt = 16;

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, while 16 and 0 stay as they are.
std::uint64_t padded(std::uint64_t size)
{
    return (size + 7) / 8 * 8;
}

class Writer {
public:
    explicit Writer(std::vector<unsigned char>& out) : out_(out) {}
    // Appends the value without any padding, so 32-bit values have to be put in pairs to keep the
    // next 64-bit one aligned.
    template <class T>
    void put(T value)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out_.insert(out_.end(), bytes, bytes + sizeof(T));
    }
    void bytes(const void* data, std::size_t size)
    {
        const auto* begin = static_cast<const unsigned char*>(data);
        out_.insert(out_.end(), begin, begin + size);
        out_.resize(padded(out_.size()), 0);
    }

private:
    std::vector<unsigned char>& out_;
};

template <class T>
T get(const std::vector<unsigned char>& bytes, std::size_t at)
{
    T value{};
    // A read past the end gives zero instead of failing, which is how the header getters answer
    // for an empty snapshot.
    if (at + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    }
    return value;
}

// Reads the parts of bytes whose length and checksum are right; a part that does not fit
// throws InputError.
SnapshotContent readParts(const std::vector<unsigned char>& bytes, const std::string& source)
{
    SnapshotContent parts;
    std::size_t at = 0;
    // The last 8 bytes are the checksum and belong to no part. The subtraction needs at least 8
    // bytes, which callers ensure beforehand.
    const std::size_t end = bytes.size() - 8;
    auto need = [&](std::uint64_t size, const char* what) {
        // Compares with the room left rather than adding size to at, because that sum could wrap
        // for a huge size.
        if (size > end - at) {
            throw InputError(source + ": not a whole snapshot: " + what + " goes past its end");
        }
    };
    parts.pointerSize = get<std::uint32_t>(bytes, 12);
    parts.tables.a = get<std::uint64_t>(bytes, kTablesAt);
    parts.tables.b = get<std::uint64_t>(bytes, kTablesAt + 8);
    parts.imageHash = get<std::uint64_t>(bytes, kImageHashAt);
    parts.tick = get<std::int64_t>(bytes, kTickAt);
    parts.time = get<double>(bytes, kTimeAt);
    const auto rows = get<std::uint32_t>(bytes, 64);
    const auto reinitsToCome = get<std::uint32_t>(bytes, 68);
    parts.reinits = get<std::int64_t>(bytes, 72);
    at = kHeaderBytes;
    // Covers both lists plus the two 32-bit counts behind them, before the loops trust the counts.
    // With 3 rows and 2 re-inits that is 8 * 5 + 8 = 48 bytes. The sum is made in 64 bits so that
    // two large counts cannot wrap.
    need(8 * (std::uint64_t{rows} + reinitsToCome) + 8, "the session's state");
    for (std::uint32_t i = 0; i < rows; ++i, at += 8) {
        parts.countdown.push_back(get<std::int64_t>(bytes, at));
    }
    for (std::uint32_t i = 0; i < reinitsToCome; ++i, at += 8) {
        parts.reinitTicks.push_back(get<std::int64_t>(bytes, at));
    }
    const auto rangeCount = get<std::uint32_t>(bytes, at);
    const auto fixupCount = get<std::uint32_t>(bytes, at + 4);
    at += 8;
    for (std::uint32_t i = 0; i < rangeCount; ++i) {
        need(16, "a range");
        SnapshotContent::Range range{get<std::uint64_t>(bytes, at), get<std::uint64_t>(bytes, at + 8), nullptr};
        at += 16;
        need(padded(range.size), "a range's bytes");
        range.data = bytes.data() + at;
        // Steps over the padding too, though range.size keeps the unpadded size: a range of 13
        // bytes moves at by 16.
        at += padded(range.size);
        parts.ranges.push_back(range);
    }
    need(8 * std::uint64_t{fixupCount}, "the fix-ups");
    for (std::uint32_t i = 0; i < fixupCount; ++i, at += 8) {
        parts.fixups.push_back(get<std::uint64_t>(bytes, at));
    }
    // The parts must end exactly at the checksum; a remainder means that the counts and the total
    // length disagree.
    if (at != end) {
        throw InputError(source + ": not a whole snapshot: " + std::to_string(end - at) + " bytes left over");
    }
    return parts;
}

} // namespace

// ---- Snapshot ----------------------------------------------------------------------------

Snapshot Snapshot::fromBytes(std::vector<unsigned char> bytes, const std::string& source)
{
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        throw InputError(source + ": not a modelhost snapshot (no snapshot header)");
    }
    // From here on the fixed header fields and the checksum can be read, and the size minus 8
    // cannot wrap.
    if (bytes.size() < kHeaderBytes + 8) {
        throw InputError(source + ": truncated: " + std::to_string(bytes.size()) +
                         " bytes, less than a snapshot's header");
    }
    const auto version = get<std::uint32_t>(bytes, 8);
    // Checked before the length and the parts, since their layout is only known for this version.
    if (version != kFormatVersion) {
        throw InputError(source + ": a snapshot of format version " + std::to_string(version) +
                         ", this modelhost reads version " + std::to_string(kFormatVersion));
    }
    const auto length = get<std::uint64_t>(bytes, kLengthAt);
    if (length > bytes.size()) {
        throw InputError(source + ": truncated: " + std::to_string(bytes.size()) + " bytes of the " +
                         std::to_string(length) + " its header names");
    }
    if (length < bytes.size()) {
        throw InputError(source + ": " + std::to_string(bytes.size() - length) +
                         " bytes after the end of the snapshot (" + std::to_string(length) + " bytes)");
    }
    // Covers all but the last 8 bytes, the same span that finish() hashes.
    const std::uint64_t sum = fnv1a64(bytes.data(), bytes.size() - 8);
    if (sum != get<std::uint64_t>(bytes, bytes.size() - 8)) {
        throw InputError(source + ": corrupted: its checksum does not match its contents");
    }
    // The result is dropped; the call is made for its exceptions, so that a bad count or size is
    // reported here and not at a later content().
    readParts(bytes, source); // every part within the bytes
    return Snapshot(std::move(bytes));
}

Snapshot Snapshot::readFile(const std::string& path)
{
    checkInputFile("snapshot ", path);
    // Binary mode keeps the "\r\n" in the magic, and all the data, from being translated on
    // systems that do so for text.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError(path + ": cannot be read");
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw InputError(path + ": cannot be read");
    }
    return fromBytes(std::move(bytes), path);
}

void Snapshot::writeFile(const std::string& path) const
{
    OutputFile file(path);
    // A short write throws before commit() is reached. Empty bytes skip fwrite and go straight to
    // commit().
    if (!bytes_.empty() && std::fwrite(bytes_.data(), 1, bytes_.size(), file.stream()) != bytes_.size()) {
        throw RunError(path + ": cannot write the snapshot");
    }
    file.commit();
}

std::int64_t Snapshot::tick() const
{
    return get<std::int64_t>(bytes_, kTickAt);
}

double Snapshot::time() const
{
    return get<double>(bytes_, kTimeAt);
}

TablesHash Snapshot::tables() const
{
    return {get<std::uint64_t>(bytes_, kTablesAt), get<std::uint64_t>(bytes_, kTablesAt + 8)};
}

std::uint64_t Snapshot::imageHash() const
{
    return get<std::uint64_t>(bytes_, kImageHashAt);
}


SnapshotContent Snapshot::content() const
{
    // The empty case must not reach readParts(), which subtracts 8 from the size. The ranges
    // returned point into bytes_, so they are valid only while this snapshot keeps its bytes.
    return bytes_.empty() ? SnapshotContent() : readParts(bytes_, "the snapshot");
}

// ---- SnapshotWriter ----------------------------------------------------------------------

SnapshotWriter::SnapshotWriter(const SnapshotContent& state, std::size_t ranges, std::uint64_t rangeBytes)
{
    // An upper bound: 8 bytes for the two counts, 8 for the checksum, 16 for each range's offset
    // and size, and 8 more per range because padding adds at most 7. The extra 8 * 64 in reserve()
    // leaves room for 64 fix-ups; more only make the vector grow.
    const std::size_t total = kHeaderBytes + 8 * (state.countdown.size() + state.reinitTicks.size()) + 8 + 8 +
                              16 * ranges + static_cast<std::size_t>(rangeBytes) + 8 * ranges;
    bytes_.assign(kMagic, kMagic + sizeof kMagic);
    bytes_.reserve(total + 8 * 64);
    Writer out(bytes_);
    out.put<std::uint32_t>(Snapshot::kFormatVersion);
    out.put<std::uint32_t>(state.pointerSize);
    out.put<std::uint64_t>(0); // the length, once known
    out.put<std::uint64_t>(state.tables.a);
    out.put<std::uint64_t>(state.tables.b);
    out.put<std::uint64_t>(state.imageHash);
    out.put<std::int64_t>(state.tick);
    out.put<double>(state.time);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(state.countdown.size()));
    out.put<std::uint32_t>(static_cast<std::uint32_t>(state.reinitTicks.size()));
    out.put<std::int64_t>(state.reinits);
    out.put<std::int64_t>(0); // reserved
    out.put<std::int64_t>(0);
    for (std::int64_t countdown : state.countdown) {
        out.put<std::int64_t>(countdown);
    }
    for (std::int64_t tick : state.reinitTicks) {
        out.put<std::int64_t>(tick);
    }
    out.put<std::uint32_t>(static_cast<std::uint32_t>(ranges));
    // This place depends on the number of rows and re-inits, so it is remembered for finish(),
    // which writes the real count over the zero.
    fixupCountAt_ = bytes_.size();
    out.put<std::uint32_t>(0);
}

// The constructor has already written the range count, so this must be called exactly that many
// times before finish(). The pointer returned goes into bytes_ and may dangle once the next call
// makes the vector grow.
unsigned char* SnapshotWriter::addRange(std::uint64_t offset, std::uint64_t size)
{
    Writer out(bytes_);
    out.put<std::uint64_t>(offset);
    out.put<std::uint64_t>(size);
    const std::size_t at = bytes_.size();
    // The padding is zeroed along with the data, so it adds no stray values to the checksum.
    bytes_.resize(at + padded(size), 0);
    return bytes_.data() + at;
}

Snapshot SnapshotWriter::finish(const std::vector<std::uint64_t>& fixups)
{
    Writer out(bytes_);
    const auto fixupCount = static_cast<std::uint32_t>(fixups.size());
    std::memcpy(bytes_.data() + fixupCountAt_, &fixupCount, sizeof fixupCount);
    for (std::uint64_t fixup : fixups) {
        out.put<std::uint64_t>(fixup);
    }
    // Counts the checksum that is still to be appended: 192 bytes so far give a length of 200. It
    // has to be in place before the hash is taken, as the hash covers the header too.
    const std::uint64_t length = bytes_.size() + 8;
    std::memcpy(bytes_.data() + kLengthAt, &length, sizeof length);
    out.put<std::uint64_t>(fnv1a64(bytes_.data(), bytes_.size()));
    // The bytes move into the snapshot, so the writer cannot be used again afterwards.
    return Snapshot(std::move(bytes_));
}

} // namespace modelhost
