#include "Snapshot.h"

#include "Errors.h"
#include "OutputFile.h"
#include "Session.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace modelhost {

namespace {

constexpr unsigned char kMagic[8] = {'M', 'H', 'S', 'N', 'A', 'P', '\r', '\n'};
constexpr std::size_t kHeaderBytes = 96; // up to and with the re-inits done
constexpr std::size_t kTickAt = 48, kTimeAt = 56, kTablesAt = 24, kImageHashAt = 40, kLengthAt = 16;

std::uint64_t padded(std::uint64_t size)
{
    return (size + 7) / 8 * 8;
}

class Writer {
public:
    explicit Writer(std::vector<unsigned char>& out) : out_(out) {}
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
    if (at + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    }
    return value;
}

std::uint64_t readWord(const unsigned char* at, unsigned size)
{
    if (size == 4) {
        std::uint32_t value;
        std::memcpy(&value, at, 4);
        return value;
    }
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

void writeWord(unsigned char* at, unsigned size, std::uint64_t value)
{
    if (size == 4) {
        const auto narrow = static_cast<std::uint32_t>(value);
        std::memcpy(at, &narrow, 4);
    } else {
        std::memcpy(at, &value, 8);
    }
}

// A snapshot's parts, read from checked bytes.
struct Parts {
    std::uint32_t pointerSize = 0;
    TablesHash tables;
    std::uint64_t imageHash = 0;
    std::int64_t tick = 0;
    std::vector<std::int64_t> countdown;
    std::vector<std::int64_t> reinitTicks;
    std::int64_t reinits = 0;
    struct Range {
        std::uint64_t offset, size;
        const unsigned char* data;
    };
    std::vector<Range> ranges;
    std::vector<std::uint64_t> fixups;
};

// Reads the parts of bytes whose length and checksum are right; a part that does not fit
// throws InputError.
Parts readParts(const std::vector<unsigned char>& bytes, const std::string& source)
{
    Parts parts;
    std::size_t at = 0;
    const std::size_t end = bytes.size() - 8;
    auto need = [&](std::uint64_t size, const char* what) {
        if (size > end - at) {
            throw InputError(source + ": not a whole snapshot: " + what + " goes past its end");
        }
    };
    parts.pointerSize = get<std::uint32_t>(bytes, 12);
    parts.tables.a = get<std::uint64_t>(bytes, kTablesAt);
    parts.tables.b = get<std::uint64_t>(bytes, kTablesAt + 8);
    parts.imageHash = get<std::uint64_t>(bytes, kImageHashAt);
    parts.tick = get<std::int64_t>(bytes, kTickAt);
    const auto rows = get<std::uint32_t>(bytes, 64);
    const auto reinitsToCome = get<std::uint32_t>(bytes, 68);
    parts.reinits = get<std::int64_t>(bytes, 72);
    at = kHeaderBytes;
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
        Parts::Range range{get<std::uint64_t>(bytes, at), get<std::uint64_t>(bytes, at + 8), nullptr};
        at += 16;
        need(padded(range.size), "a range's bytes");
        range.data = bytes.data() + at;
        at += padded(range.size);
        parts.ranges.push_back(range);
    }
    need(8 * std::uint64_t{fixupCount}, "the fix-ups");
    for (std::uint32_t i = 0; i < fixupCount; ++i, at += 8) {
        parts.fixups.push_back(get<std::uint64_t>(bytes, at));
    }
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
    if (bytes.size() < kHeaderBytes + 8) {
        throw InputError(source + ": truncated: " + std::to_string(bytes.size()) +
                         " bytes, less than a snapshot's header");
    }
    const auto version = get<std::uint32_t>(bytes, 8);
    if (version != kFormatVersion) {
        throw InputError(source + ": a snapshot of format version " + std::to_string(version) +
                         ", this modelhost reads version " + std::to_string(kFormatVersion));
    }
    const auto length = get<std::uint64_t>(bytes, kLengthAt);
    if (length != bytes.size()) {
        // A whole file whose size field was changed: its checksum matches with its true size
        // in that field. A file cut short or with bytes added does not.
        std::vector<unsigned char> mended(bytes.begin(), bytes.end() - 8);
        const std::uint64_t size = bytes.size();
        std::memcpy(mended.data() + kLengthAt, &size, sizeof size);
        if (fnv1a64(mended.data(), mended.size()) == get<std::uint64_t>(bytes, bytes.size() - 8)) {
            throw InputError(source + ": corrupted: its header names a size of " + std::to_string(length) +
                             " bytes, but the snapshot is whole at " + std::to_string(size) +
                             " bytes (its checksum matches that size): the size field was altered");
        }
    }
    if (length > bytes.size()) {
        throw InputError(source + ": truncated: " + std::to_string(bytes.size()) + " bytes of the " +
                         std::to_string(length) + " its header names");
    }
    if (length < bytes.size()) {
        throw InputError(source + ": " + std::to_string(bytes.size() - length) +
                         " bytes after the end of the snapshot (" + std::to_string(length) + " bytes)");
    }
    const std::uint64_t sum = fnv1a64(bytes.data(), bytes.size() - 8);
    if (sum != get<std::uint64_t>(bytes, bytes.size() - 8)) {
        throw InputError(source + ": corrupted: its checksum does not match its contents");
    }
    readParts(bytes, source); // every part within the bytes
    return Snapshot(std::move(bytes));
}

Snapshot Snapshot::readFile(const std::string& path)
{
    checkInputFile("snapshot ", path);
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

std::vector<std::int64_t> Snapshot::reinitTicks() const
{
    return bytes_.empty() ? std::vector<std::int64_t>() : readParts(bytes_, "the snapshot").reinitTicks;
}

// ---- taking and restoring ----------------------------------------------------------------

const LoadedLibrary& Session::snapshotLibrary() const
{
    const LoadedLibrary* library = instance_->library();
    if (library == nullptr) {
        throw RunError(instance_->name() + ": a library linked into this process has no private image to snapshot");
    }
    library->imageLayout(); // throws when its headers could not be read
    if (!tablesHash_) {
        tablesHash_ = tablesHash(description());
    }
    return *library;
}

Snapshot Session::snapshot() const
{
    const LoadedLibrary& library = snapshotLibrary();
    const ImageLayout& layout = library.imageLayout();
    const unsigned char* image = library.imageAddress();
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    const unsigned word = layout.pointerSize;
    auto inImage = [&](std::uint64_t value) { return value >= base && value - base < layout.imageSize; };

    std::vector<unsigned char> bytes;
    std::size_t total = kHeaderBytes + 8 * (countdown_.size() + reinitTicks_.size() - nextReinit_) + 8 + 8;
    for (const ImageRange& range : layout.writable) {
        total += 16 + padded(range.size);
    }
    bytes.reserve(total + 8 * 64);
    Writer out(bytes);
    out.bytes(kMagic, sizeof kMagic);
    out.put<std::uint32_t>(Snapshot::kFormatVersion);
    out.put<std::uint32_t>(word);
    out.put<std::uint64_t>(0); // the length, once known
    out.put<std::uint64_t>(tablesHash_->a);
    out.put<std::uint64_t>(tablesHash_->b);
    out.put<std::uint64_t>(layout.imageHash);
    out.put<std::int64_t>(tick_);
    out.put<double>(time());
    out.put<std::uint32_t>(static_cast<std::uint32_t>(countdown_.size()));
    out.put<std::uint32_t>(static_cast<std::uint32_t>(reinitTicks_.size() - nextReinit_));
    out.put<std::int64_t>(reinits_);
    out.put<std::int64_t>(0); // reserved
    out.put<std::int64_t>(0);
    for (std::int64_t countdown : countdown_) {
        out.put<std::int64_t>(everyTick_ ? 1 : countdown);
    }
    for (std::size_t i = nextReinit_; i < reinitTicks_.size(); ++i) {
        out.put<std::int64_t>(reinitTicks_[i]);
    }
    out.put<std::uint32_t>(static_cast<std::uint32_t>(layout.writable.size()));
    const std::size_t fixupCountAt = bytes.size();
    out.put<std::uint32_t>(0);

    // The bytes of each range, with addresses inside the image made offsets into it and the
    // loader's other words left out.
    std::vector<std::uint64_t> fixups;
    for (const ImageRange& range : layout.writable) {
        out.put<std::uint64_t>(range.offset);
        out.put<std::uint64_t>(range.size);
        const std::size_t at = bytes.size();
        bytes.resize(at + padded(range.size), 0);
        unsigned char* data = bytes.data() + at;
        readImage(data, image + range.offset, static_cast<std::size_t>(range.size));
        const std::uint64_t end = range.offset + range.size;
        const std::size_t firstFixup = fixups.size();
        // The loader's words (all within their range).
        const auto first = std::lower_bound(layout.loaderWords.begin(), layout.loaderWords.end(), range.offset);
        auto last = first;
        for (; last != layout.loaderWords.end() && *last + word <= end; ++last) {
            unsigned char* slot = data + (*last - range.offset);
            const std::uint64_t value = readWord(slot, word);
            if (inImage(value)) {
                writeWord(slot, word, value - base);
                fixups.push_back(*last << 1);
            } else {
                writeWord(slot, word, 0);
                fixups.push_back(*last << 1 | 1);
            }
        }
        // Every other aligned word that holds an address inside the image: a pointer that the
        // library stored itself.
        auto next = first;
        for (std::uint64_t offset = (range.offset + word - 1) / word * word; offset + word <= end; offset += word) {
            while (next != last && *next + word <= offset) {
                ++next;
            }
            if (next != last && *next < offset + word) {
                continue; // the loader's
            }
            unsigned char* slot = data + (offset - range.offset);
            const std::uint64_t value = readWord(slot, word);
            if (inImage(value)) {
                writeWord(slot, word, value - base);
                fixups.push_back(offset << 1);
            }
        }
        std::sort(fixups.begin() + static_cast<std::ptrdiff_t>(firstFixup), fixups.end());
    }
    const auto fixupCount = static_cast<std::uint32_t>(fixups.size());
    std::memcpy(bytes.data() + fixupCountAt, &fixupCount, sizeof fixupCount);
    for (std::uint64_t fixup : fixups) {
        out.put<std::uint64_t>(fixup);
    }
    const std::uint64_t length = bytes.size() + 8;
    std::memcpy(bytes.data() + kLengthAt, &length, sizeof length);
    out.put<std::uint64_t>(fnv1a64(bytes.data(), bytes.size()));
    return Snapshot(std::move(bytes));
}

void Session::restore(const Snapshot& snapshot)
{
    if (snapshot.empty()) {
        throw InputError("an empty snapshot cannot be restored");
    }
    const LoadedLibrary& library = snapshotLibrary();
    const ImageLayout& layout = library.imageLayout();
    const std::string source = "the snapshot";
    const Parts parts = readParts(snapshot.bytes_, source);

    // Everything is checked before anything changes.
    if (parts.tables != *tablesHash_) {
        throw InputError(source + " is of another library: its tables give the GUID " + parts.tables.guid() + ", " +
                         instance_->name() + " gives " + tablesHash_->guid());
    }
    if (parts.imageHash != layout.imageHash || parts.pointerSize != layout.pointerSize) {
        throw InputError(source + " is of another build of " + instance_->name() +
                         ": the tables are the same, the library's code or data are not");
    }
    bool sameRanges = parts.ranges.size() == layout.writable.size();
    for (std::size_t i = 0; sameRanges && i < parts.ranges.size(); ++i) {
        sameRanges = parts.ranges[i].offset == layout.writable[i].offset &&
                     parts.ranges[i].size == layout.writable[i].size;
    }
    if (!sameRanges) {
        throw InputError(source + " does not fit " + instance_->name() + ": its writable data lie elsewhere");
    }
    const unsigned word = layout.pointerSize;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < parts.fixups.size(); ++i) {
        const std::uint64_t at = parts.fixups[i] >> 1;
        if (i > 0 && at <= previous) {
            throw InputError(source + " does not fit " + instance_->name() + ": its pointers are out of order");
        }
        previous = at;
        const bool inside = std::any_of(parts.ranges.begin(), parts.ranges.end(), [&](const Parts::Range& range) {
            return at >= range.offset && at - range.offset + word <= range.size;
        });
        if (!inside) {
            throw InputError(source + " does not fit " + instance_->name() + ": a pointer outside its writable data");
        }
    }
    if (parts.countdown.size() != countdown_.size() || parts.tick < 0) {
        throw InputError(source + " does not fit " + instance_->name() + ": another schedule");
    }
    for (std::size_t i = 0; i < parts.reinitTicks.size(); ++i) {
        if (parts.reinitTicks[i] < parts.tick || (i > 0 && parts.reinitTicks[i] <= parts.reinitTicks[i - 1])) {
            throw InputError(source + " does not fit " + instance_->name() + ": its re-inits are not ticks to come");
        }
    }
    for (std::size_t i = 0; i < countdown_.size(); ++i) {
        if (parts.countdown[i] < 1 || parts.countdown[i] > schedule_.stepEvery[i]) {
            throw InputError(source + " does not fit " + instance_->name() + ": a phase outside its schedule");
        }
    }

    // The library's data: the target's own loader words kept, addresses rebased.
    unsigned char* image = library.imageAddress();
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    std::uint64_t kept[64];
    std::vector<std::uint64_t> keptMore;
    std::size_t keptCount = 0;
    for (std::uint64_t fixup : parts.fixups) {
        if ((fixup & 1) != 0) {
            unsigned char slot[8] = {};
            readImage(slot, image + (fixup >> 1), word);
            const std::uint64_t value = readWord(slot, word);
            if (keptCount < std::size(kept)) {
                kept[keptCount] = value;
            } else {
                keptMore.push_back(value);
            }
            ++keptCount;
        }
    }
    for (const Parts::Range& range : parts.ranges) {
        writeImage(image + range.offset, range.data, static_cast<std::size_t>(range.size));
    }
    std::size_t keptAt = 0;
    std::size_t rangeAt = 0; // fix-ups come in order of offset, as the ranges do
    for (std::uint64_t fixup : parts.fixups) {
        const std::uint64_t at = fixup >> 1;
        std::uint64_t value;
        if ((fixup & 1) != 0) {
            value = keptAt < std::size(kept) ? kept[keptAt] : keptMore[keptAt - std::size(kept)];
            ++keptAt;
        } else {
            while (at >= parts.ranges[rangeAt].offset + parts.ranges[rangeAt].size) {
                ++rangeAt;
            }
            value = readWord(parts.ranges[rangeAt].data + (at - parts.ranges[rangeAt].offset), word) + base;
        }
        unsigned char slot[8];
        writeWord(slot, word, value);
        writeImage(image + at, slot, word);
    }

    // The session's own state.
    tick_ = parts.tick;
    countdown_ = parts.countdown;
    reinits_ = parts.reinits;
    reinitTicks_ = parts.reinitTicks;
    nextReinit_ = 0;
    changing_.clear();
    heldWrites_.clear();
    blockEnd_ = blockStart_ = tick_;
    blockChanged_ = true;
    // Observers keep their cadence: the first tick of it at or after the restored one.
    for (ObserverSlot& slot : observers_) {
        if (slot.next < tick_) {
            slot.next += (tick_ - slot.next + slot.every - 1) / slot.every * slot.every;
        } else {
            slot.next -= (slot.next - tick_) / slot.every * slot.every;
        }
    }
}

} // namespace modelhost
