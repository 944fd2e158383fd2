// Session::snapshot and Session::restore: the session's state and the library's writable data
// into a snapshot's content and back; the bytes' format is Snapshot.cpp's.
#include "Session.h"

#include "Errors.h"
#include "Snapshot.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace modelhost {

namespace {

// Copies through memcpy because the word may lie at an unaligned address. Four bytes are widened
// with zeros; any other size is read as eight.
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

} // namespace

// Both snapshot() and restore() start here: it refuses a model without an image of its own and
// fills tablesHash_, which they then dereference without a test. The hash is computed once per
// session.
const LoadedLibrary& Session::snapshotLibrary() const
{
    const LoadedLibrary* library = model_->library();
    if (library == nullptr) {
        throw RunError(model_->name() + ": a library linked into this process has no private image to snapshot");
    }
    library->imageLayout(); // throws when its headers could not be read
    if (!tablesHash_) {
        tablesHash_ = tablesHash(description());
    }
    return *library;
}

// Copies the writable ranges of the image and makes them independent of the address it is loaded
// at. Pointers into the image become offsets, and a list of fix-ups records where they are, so
// that restore() can add the base of its own image.
Snapshot Session::snapshot() const
{
    const LoadedLibrary& library = snapshotLibrary();
    const ImageLayout& layout = library.imageLayout();
    const unsigned char* image = library.imageAddress();
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    const unsigned word = layout.pointerSize;
    // The first test keeps the subtraction from wrapping. With a base of 0x10000 and a size of
    // 0x3000, 0x12fff is inside and 0x13000 is not.
    auto inImage = [&](std::uint64_t value) { return value >= base && value - base < layout.imageSize; };

    SnapshotContent state;
    state.pointerSize = word;
    state.tables = *tablesHash_;
    state.imageHash = layout.imageHash;
    state.tick = tick_;
    state.time = time();
    for (std::int64_t countdown : countdown_) {
        state.countdown.push_back(everyTick_ ? 1 : countdown);
    }
    // Re-inits already made are left out, which is why restore() can set nextReinit_ to 0.
    state.reinitTicks.assign(reinitTicks_.begin() + static_cast<std::ptrdiff_t>(nextReinit_), reinitTicks_.end());
    state.reinits = reinits_;
    std::uint64_t rangeBytes = 0;
    for (const ImageRange& range : layout.writable) {
        rangeBytes += range.size;
    }
    SnapshotWriter out(state, layout.writable.size(), rangeBytes);

    // The bytes of each range, with addresses inside the image made offsets into it and the
    // loader's other words left out.
    std::vector<std::uint64_t> fixups;
    for (const ImageRange& range : layout.writable) {
        unsigned char* data = out.addRange(range.offset, range.size);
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
                // A fix-up is the offset shifted left by one, with the low bit telling the two
                // kinds apart. Offset 0x2008 gives 0x4010 for a word to rebase and 0x4011 for one
                // where the target keeps its own value.
                fixups.push_back(*last << 1);
            } else {
                // An address outside the image means nothing in another process, so the snapshot
                // holds zero instead.
                writeWord(slot, word, 0);
                fixups.push_back(*last << 1 | 1);
            }
        }
        // Every other aligned word that holds an address inside the image: a pointer that the
        // library stored itself.
        auto next = first;
        // Starts at the first multiple of the word size within the range: offset 0x1005 with
        // 8-byte words gives 0x1008.
        for (std::uint64_t offset = (range.offset + word - 1) / word * word; offset + word <= end; offset += word) {
            while (next != last && *next + word <= offset) {
                ++next;
            }
            // Tests for overlap, not equality, as a loader word may be unaligned. One at 0x1004
            // covers parts of the 8-byte slots at 0x1000 and 0x1008, and both are skipped, since
            // its bytes have been rewritten above.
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
        // The loader's words were added first and the others after them, so this range's entries
        // are merged by offset here. restore() rejects a list that does not rise strictly.
        std::sort(fixups.begin() + static_cast<std::ptrdiff_t>(firstFixup), fixups.end());
    }
    return out.finish(fixups);
}

// Works in three stages: check the snapshot against this library and schedule, rewrite the image,
// then take over the session's state. An InputError can only come from the first stage, before
// anything has been written.
void Session::restore(const Snapshot& snapshot)
{
    if (snapshot.empty()) {
        throw InputError("an empty snapshot cannot be restored");
    }
    const LoadedLibrary& library = snapshotLibrary();
    const ImageLayout& layout = library.imageLayout();
    const std::string source = "the snapshot";
    const SnapshotContent parts = snapshot.content();

    // Everything is checked before anything changes.
    if (parts.tables != *tablesHash_) {
        throw InputError(source + " is of another library: its tables give the GUID " + parts.tables.guid() + ", " +
                         model_->name() + " gives " + tablesHash_->guid());
    }
    if (parts.imageHash != layout.imageHash || parts.pointerSize != layout.pointerSize) {
        throw InputError(source + " is of another build of " + model_->name() +
                         ": the tables are the same, the library's code or data are not");
    }
    bool sameRanges = parts.ranges.size() == layout.writable.size();
    for (std::size_t i = 0; sameRanges && i < parts.ranges.size(); ++i) {
        sameRanges = parts.ranges[i].offset == layout.writable[i].offset &&
                     parts.ranges[i].size == layout.writable[i].size;
    }
    if (!sameRanges) {
        throw InputError(source + " does not fit " + model_->name() + ": its writable data lie elsewhere");
    }
    const unsigned word = layout.pointerSize;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < parts.fixups.size(); ++i) {
        const std::uint64_t at = parts.fixups[i] >> 1;
        // The first fix-up is exempt, as offset 0 is valid and previous starts at 0. The single
        // forward pass over the ranges further down relies on this order.
        if (i > 0 && at <= previous) {
            throw InputError(source + " does not fit " + model_->name() + ": its pointers are out of order");
        }
        previous = at;
        const bool inside =
            std::any_of(parts.ranges.begin(), parts.ranges.end(), [&](const SnapshotContent::Range& range) {
                // The whole word must fit. In a range at 0x2000 of 0x10 bytes, an 8-byte word at
                // 0x2008 passes, while one at 0x200c fails because 12 + 8 exceeds 16.
                return at >= range.offset && at - range.offset + word <= range.size;
            });
        if (!inside) {
            throw InputError(source + " does not fit " + model_->name() + ": a pointer outside its writable data");
        }
    }
    if (parts.countdown.size() != countdown_.size() || parts.tick < 0) {
        throw InputError(source + " does not fit " + model_->name() + ": another schedule");
    }
    for (std::size_t i = 0; i < parts.reinitTicks.size(); ++i) {
        // The same order that scheduleReinits establishes and advance depends on: strictly rising,
        // with none before the snapshot's tick.
        if (parts.reinitTicks[i] < parts.tick || (i > 0 && parts.reinitTicks[i] <= parts.reinitTicks[i - 1])) {
            throw InputError(source + " does not fit " + model_->name() + ": its re-inits are not ticks to come");
        }
    }
    for (std::size_t i = 0; i < countdown_.size(); ++i) {
        // A countdown below 1 would be decremented past 0 and the row would not come due; one
        // above the interval cannot arise from stepping.
        if (parts.countdown[i] < 1 || parts.countdown[i] > schedule_.stepEvery[i]) {
            throw InputError(source + " does not fit " + model_->name() + ": a phase outside its schedule");
        }
    }

    // The library's data: the target's own loader words kept, addresses rebased.
    unsigned char* image = library.imageAddress();
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    // These values must be read before the ranges are written, because the snapshot has zeros in
    // their place. The first 64 go into the array and the rest into the vector, so number 64,
    // counting from 0, is keptMore[0].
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
    // From here until the loop below has finished, the image holds offsets where pointers belong,
    // so no code of the library may run in between.
    for (const SnapshotContent::Range& range : parts.ranges) {
        writeImage(image + range.offset, range.data, static_cast<std::size_t>(range.size));
    }
    std::size_t keptAt = 0;
    std::size_t rangeAt = 0; // fix-ups come in order of offset, as the ranges do
    for (std::uint64_t fixup : parts.fixups) {
        const std::uint64_t at = fixup >> 1;
        std::uint64_t value;
        if ((fixup & 1) != 0) {
            // Both loops go through the fix-ups in the same order, so a running count is enough to
            // pair each kept value with its place.
            value = keptAt < std::size(kept) ? kept[keptAt] : keptMore[keptAt - std::size(kept)];
            ++keptAt;
        } else {
            // Cannot run past the last range, because each offset was found to lie inside one of
            // them above.
            while (at >= parts.ranges[rangeAt].offset + parts.ranges[rangeAt].size) {
                ++rangeAt;
            }
            // Takes the stored offset from the snapshot and adds this image's base: 0x2010 with a
            // base of 0x70000000 becomes 0x70002010.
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
    // The stimuli stay, but their prepared values belong to the old tick. An empty block at the
    // restored tick has them evaluated again from there.
    blockEnd_ = blockStart_ = tick_;
    blockChanged_ = true;
}

} // namespace modelhost
