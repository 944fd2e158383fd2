/*
 * Turns a library file's own headers into an ImageLayout, then refines it against the loaded
 * image. readImageLayout looks at the first bytes and hands a FileReader to the ELF or the PE
 * reader. Both follow the same path: parse the headers, hash the file's bytes, collect the
 * writable ranges, and only then gather the words the loader fills in, because addLoaderWord keeps
 * a word only if a range already holds it. addChangedWords comes after loading and compares those
 * ranges in memory with the file. Failures surface as RunError.
 */
#include "ImageLayout.h"

#include "Errors.h"

#include <algorithm>
#include <cstring>

namespace modelhost {

// Each byte is mixed in before the multiplication, which wraps modulo 2^64. The state is nothing
// but the returned value, so hashing two pieces in turn, passing the first result on, equals
// hashing them joined. Zero bytes of input return `hash` unchanged.
std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t hash)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

#if defined(__SANITIZE_ADDRESS__)
#define MODELHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with the test above: a compiler without __has_feature could not parse
// the call, even behind a defined() in the same condition.
#define MODELHOST_ASAN 1
#endif
#endif

#if defined(MODELHOST_ASAN)
// Byte by byte through volatile pointers: no call to an intercepted memcpy, no check.
__attribute__((no_sanitize("address"))) void readImage(void* to, const unsigned char* from, std::size_t size)
{
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    const volatile unsigned char* in = from;
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = in[i];
    }
}
__attribute__((no_sanitize("address"))) void writeImage(unsigned char* to, const void* from, std::size_t size)
{
    volatile unsigned char* out = to;
    const volatile unsigned char* in = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = in[i];
    }
}
#else
void readImage(void* to, const unsigned char* from, std::size_t size)
{
    std::memcpy(to, from, size);
}
void writeImage(unsigned char* to, const void* from, std::size_t size)
{
    std::memcpy(to, from, size);
}
#endif

namespace {

// Builds the number from the highest byte down, so the result does not depend on the host's byte
// order: 34 12 becomes 0x12, then 0x1234. The caller must have checked that `bytes` bytes (at most
// 8) are there.
std::uint64_t little(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// Bounds-checked access to the file for both format readers, and the one place where their error
// messages get the path.
class FileReader {
public:
    FileReader(const std::string& path, std::uint64_t fileBytes, const ReadAt& read)
        : path_(path), fileBytes_(fileBytes), read_(read)
    {
    }
    std::vector<unsigned char> read(const char* what, std::uint64_t offset, std::uint64_t size) const
    {
        // Subtracts instead of adding, since offset + size from a damaged header could wrap round
        // and pass. With 100 bytes in the file, offset 90 and size 20 fail because 20 > 10. The
        // check also comes before the allocation, so a header cannot ask for more memory than the
        // file has bytes.
        if (offset > fileBytes_ || size > fileBytes_ - offset) {
            fail(std::string(what) + " lies beyond the end of the file");
        }
        std::vector<unsigned char> data(static_cast<std::size_t>(size));
        // An empty read never reaches the callback and gives an empty vector.
        if (size > 0 && !read_(offset, data.data(), data.size())) {
            throw RunError(path_ + ": cannot read " + what);
        }
        return data;
    }
    // Hashes `size` bytes at `offset` into `hash`, a block at a time.
    void hash(std::uint64_t offset, std::uint64_t size, std::uint64_t& hash) const
    {
        constexpr std::uint64_t kBlock = 1 << 16;
        // Blocks keep memory use at 64 KiB however large the segment is, and chaining gives the
        // same hash as one pass. 150000 bytes go in as 65536, 65536 and 18928.
        for (std::uint64_t done = 0; done < size; done += kBlock) {
            const std::vector<unsigned char> data = read("a segment", offset + done, std::min(kBlock, size - done));
            hash = fnv1a64(data.data(), data.size(), hash);
        }
    }
    [[noreturn]] void fail(const std::string& what) const
    {
        throw RunError(path_ + ": cannot find the library's writable data: " + what);
    }

private:
    // References, not copies: the path and the callback must outlive the reader, which is why it
    // is only made as a local of the functions that receive them.
    const std::string& path_;
    std::uint64_t fileBytes_;
    const ReadAt& read_;
};

// Adds the loader's word at image offset `at` when it lies within a writable range.
void addLoaderWord(ImageLayout& layout, std::uint64_t at)
{
    for (const ImageRange& range : layout.writable) {
        // The whole word must fit, not just its first byte. In a range at 0x4000 of 0x200 bytes
        // with 8-byte pointers, 0x41f8 is the last offset accepted; 0x41fc would end 4 bytes past
        // it. Words outside the ranges, such as those in the part made read-only after relocation,
        // are dropped silently.
        if (at >= range.offset && at - range.offset + layout.pointerSize <= range.size) {
            layout.loaderWords.push_back(at);
            return;
        }
    }
}

// ---- ELF ---------------------------------------------------------------------------------

struct Segment {
    // Wide enough for both ELF classes, so that the code after the parsing loop need not tell
    // 32-bit from 64-bit files.
    std::uint64_t type, flags, offset, vaddr, fileSize, memorySize;
};

constexpr std::uint64_t kPtLoad = 1, kPtDynamic = 2, kPtRelro = 0x6474e552, kPfWrite = 2;

// `ident` holds the file's first 16 bytes, and the caller has already made sure that its class
// byte is 1 or 2. The order inside matters: pointerSize and the writable ranges must be complete
// before the relocation tables are walked, as addLoaderWord depends on both.
ImageLayout readElf(const FileReader& file, const unsigned char* ident)
{
    if (ident[5] != 1) {
        file.fail("a big-endian ELF file");
    }
    const bool wide = ident[4] == 2;
    const int word = wide ? 8 : 4;
    // Reading the full header of the class at once puts the fixed field offsets used below within
    // bounds.
    const std::vector<unsigned char> header = file.read("the ELF header", 0, wide ? 64 : 52);
    const std::uint64_t phoff = little(header.data() + (wide ? 32 : 28), word);
    const std::uint64_t phentsize = little(header.data() + (wide ? 54 : 42), 2);
    const std::uint64_t phnum = little(header.data() + (wide ? 56 : 44), 2);
    // Larger entries are accepted, since the loop steps by phentsize and reads just the fields it
    // knows. Smaller ones would let those reads run past the table.
    if (phentsize < (wide ? 56u : 32u)) {
        file.fail("program headers of " + std::to_string(phentsize) + " bytes");
    }
    const std::vector<unsigned char> table = file.read("the program header table", phoff, phnum * phentsize);
    std::vector<Segment> segments;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const unsigned char* p = table.data() + i * phentsize;
        Segment s{};
        s.type = little(p, 4);
        // The flags follow the type in the 64-bit entry but come after the sizes in the 32-bit
        // one, hence 4 against 24.
        s.flags = little(p + (wide ? 4 : 24), 4);
        s.offset = little(p + (wide ? 8 : 4), word);
        s.vaddr = little(p + (wide ? 16 : 8), word);
        s.fileSize = little(p + (wide ? 32 : 16), word);
        s.memorySize = little(p + (wide ? 40 : 20), word);
        segments.push_back(s);
    }

    ImageLayout layout;
    layout.pointerSize = static_cast<unsigned>(word);
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    for (const Segment& s : segments) {
        if (s.type == kPtLoad) {
            // Rounded down to a page because the image is mapped from a page boundary: a lowest
            // address of 0x10040 gives a start of 0x10000. Offsets in the layout are link-time
            // addresses less this start.
            start = std::min(start, s.vaddr & ~std::uint64_t{0xfff});
            end = std::max(end, s.vaddr + s.memorySize);
        }
    }
    if (start == UINT64_MAX) {
        file.fail("no loadable segment");
    }
    layout.imageStart = start;
    layout.imageSize = end - start;

    std::uint64_t relroBegin = 0, relroEnd = 0;
    for (const Segment& s : segments) {
        if (s.type == kPtRelro) {
            relroBegin = s.vaddr;
            relroEnd = s.vaddr + s.memorySize;
        }
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const Segment& s : segments) {
        if (s.type != kPtLoad) {
            continue;
        }
        // Comes before the test for PF_W so that code and constants count as well as data. Just
        // the bytes held by the file go in, not the zero-filled tail.
        file.hash(s.offset, s.fileSize, hash);
        if ((s.flags & kPfWrite) == 0) {
            continue;
        }
        // The segment less the part that is read-only after relocation: before it and after it.
        auto add = [&](std::uint64_t from, std::uint64_t to) {
            // Empty pieces are normal: when the read-only part begins at the segment's start,
            // nothing is left before it.
            if (from >= to) {
                return;
            }
            ImageRange range;
            range.offset = from - start;
            range.size = to - from;
            const std::uint64_t into = from - s.vaddr;
            range.fileOffset = s.offset + into;
            // Example with start 0: a segment at 0x3d00, file offset 0x2d00, 0x400 bytes in the
            // file and 0x500 in memory, read-only up to 0x4000. The piece from 0x4000 to 0x4200
            // has into = 0x300, so fileOffset is 0x3000 and fileSize is min(0x200, 0x100) = 0x100;
            // its other 0x100 bytes start as zeros.
            range.fileSize = into < s.fileSize ? std::min(range.size, s.fileSize - into) : 0;
            layout.writable.push_back(range);
        };
        const std::uint64_t segmentEnd = s.vaddr + s.memorySize;
        // Without a PT_GNU_RELRO header relroEnd stays 0, the test fails and the segment is added
        // whole.
        if (relroEnd > s.vaddr && relroBegin < segmentEnd) {
            add(s.vaddr, std::max(s.vaddr, relroBegin));
            add(std::min(segmentEnd, relroEnd), segmentEnd);
        } else {
            add(s.vaddr, segmentEnd);
        }
    }
    layout.imageHash = hash;
    std::sort(layout.writable.begin(), layout.writable.end(),
              [](const ImageRange& a, const ImageRange& b) { return a.offset < b.offset; });

    // The dynamic section names the relocation tables by address; the segments map addresses
    // to the file.
    auto fileOffsetOf = [&](std::uint64_t vaddr, std::uint64_t size) {
        for (const Segment& s : segments) {
            // The table must lie wholly within the bytes one segment has in the file. An address
            // in the zero-filled tail has no file offset and ends in the error below.
            if (s.type == kPtLoad && vaddr >= s.vaddr && vaddr - s.vaddr <= s.fileSize &&
                size <= s.fileSize - (vaddr - s.vaddr)) {
                return s.offset + (vaddr - s.vaddr);
            }
        }
        file.fail("a relocation table outside the file's segments");
    };
    const Segment* dynamic = nullptr;
    for (const Segment& s : segments) {
        if (s.type == kPtDynamic) {
            dynamic = &s;
        }
    }
    if (dynamic == nullptr) {
        // No dynamic section means no relocation tables to find; the ranges and the hash are
        // already complete.
        return layout;
    }
    const std::vector<unsigned char> entries = file.read("the dynamic section", dynamic->offset, dynamic->fileSize);
    // Indexed by tag number. The tags used below go up to 36; larger ones, such as those
    // particular to a system, are ignored.
    std::uint64_t tag[40] = {};
    bool has[40] = {};
    for (std::size_t at = 0; at + 2 * word <= entries.size(); at += 2 * word) {
        const std::uint64_t t = little(entries.data() + at, word);
        if (t == 0) {
            break;
        }
        if (t < 40) {
            tag[t] = little(entries.data() + at + word, word);
            has[t] = true;
        }
    }
    constexpr int kPltRelSize = 2, kPltGot = 3, kRela = 7, kRelaSize = 8, kRelaEnt = 9, kRel = 17, kRelSize = 18,
                  kRelEnt = 19, kPltRel = 20, kJmpRel = 23, kRelrSize = 35, kRelr = 36;
    auto readOffsets = [&](std::uint64_t address, std::uint64_t size, std::uint64_t entrySize) {
        // An entry size below one word, zero included, is turned away: the loop would not advance,
        // or would read its address past the table's end.
        if (size == 0 || entrySize < static_cast<std::uint64_t>(word)) {
            return;
        }
        const std::vector<unsigned char> relocations = file.read("a relocation table", fileOffsetOf(address, size), size);
        for (std::uint64_t at = 0; at + entrySize <= size; at += entrySize) {
            // Both kinds of entry begin with the address to be relocated, so this one read serves
            // them all; subtracting `start` makes it an image offset.
            addLoaderWord(layout, little(relocations.data() + at, word) - start);
        }
    };
    // Three words with an addend, two without; used when the dynamic section gives no entry size,
    // and for the PLT's table, which has no such tag.
    const std::uint64_t relaEntry = wide ? 24 : 12;
    const std::uint64_t relEntry = wide ? 16 : 8;
    if (has[kRela]) {
        readOffsets(tag[kRela], tag[kRelaSize], has[kRelaEnt] ? tag[kRelaEnt] : relaEntry);
    }
    if (has[kRel]) {
        readOffsets(tag[kRel], tag[kRelSize], has[kRelEnt] ? tag[kRelEnt] : relEntry);
    }
    if (has[kJmpRel]) {
        // The PLT's relocations may be of either kind, and the value of the kPltRel tag tells
        // which.
        readOffsets(tag[kJmpRel], tag[kPltRelSize], tag[kPltRel] == kRel ? relEntry : relaEntry);
    }
    if (has[kRelr] && tag[kRelrSize] > 0) {
        // Packed relative relocations: an address, then bitmaps of the words that follow it.
        const std::vector<unsigned char> relr =
            file.read("a relocation table", fileOffsetOf(tag[kRelr], tag[kRelrSize]), tag[kRelrSize]);
        std::uint64_t next = 0;
        const unsigned bits = static_cast<unsigned>(8 * word - 1);
        for (std::size_t at = 0; at + word <= relr.size(); at += word) {
            const std::uint64_t entry = little(relr.data() + at, word);
            // An even entry is an address, an odd one a bitmap. With 8-byte words, 0x5000 marks
            // 0x5000 and sets next to 0x5008. A following 0xb has bits 1 and 3 set besides the
            // marker, so it marks 0x5008 and 0x5018, and next moves on by 63 words to 0x5200.
            if ((entry & 1) == 0) {
                addLoaderWord(layout, entry - start);
                next = entry + word;
            } else {
                for (unsigned bit = 1; bit <= bits; ++bit) {
                    if (entry >> bit & 1) {
                        addLoaderWord(layout, next + (bit - 1) * word - start);
                    }
                }
                next += bits * word;
            }
        }
    }
    if (has[kPltGot]) {
        // The first words of the PLT's table are the dynamic linker's (its own link map and
        // resolver, written when binding is lazy).
        for (int i = 0; i < 3; ++i) {
            // When this table lies in the part made read-only after relocation, addLoaderWord
            // drops these words.
            addLoaderWord(layout, tag[kPltGot] + static_cast<std::uint64_t>(i * word) - start);
        }
    }
    return layout;
}

// ---- PE ----------------------------------------------------------------------------------

ImageLayout readPe(const FileReader& file)
{
    const std::vector<unsigned char> dos = file.read("the DOS header", 0, 64);
    const std::uint64_t pe = little(dos.data() + 0x3c, 4);
    // 24 bytes are the 4-byte signature and the 20-byte COFF header; the optional header follows
    // directly.
    const std::vector<unsigned char> coff = file.read("the PE header", pe, 24);
    if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) {
        file.fail("no PE signature");
    }
    const std::uint64_t sectionCount = little(coff.data() + 6, 2);
    const std::uint64_t optionalSize = little(coff.data() + 20, 2);
    const std::vector<unsigned char> optional = file.read("the optional header", pe + 24, optionalSize);
    // 96 bytes cover the fixed fields read below for both kinds. The directory count and the
    // directories lie further on in the wide kind and are checked separately.
    if (optionalSize < 96) {
        file.fail("a short optional header");
    }
    const std::uint64_t magic = little(optional.data(), 2);
    const bool wide = magic == 0x20b;
    if (!wide && magic != 0x10b) {
        file.fail("an optional header of unknown kind");
    }
    ImageLayout layout;
    layout.pointerSize = wide ? 8 : 4;
    const std::uint64_t imageBase = wide ? little(optional.data() + 24, 8) : little(optional.data() + 28, 4);
    layout.imageStart = 0;
    layout.imageSize = little(optional.data() + 56, 4);
    const std::uint64_t headerSize = little(optional.data() + 60, 4);
    const std::uint64_t directoryCountAt = wide ? 108 : 92;
    const std::uint64_t directoryAt = wide ? 112 : 96;
    const std::uint64_t directoryCount =
        optionalSize >= directoryCountAt + 4 ? little(optional.data() + directoryCountAt, 4) : 0;
    auto directory = [&](std::uint64_t index, std::uint64_t& rva, std::uint64_t& size) {
        rva = size = 0;
        // Two limits, because the count is only what the header claims: the entry must also lie
        // within the optional header as read. Entry 9 of a wide header ends at 112 + 72 + 8 = 192.
        if (index < directoryCount && directoryAt + 8 * index + 8 <= optionalSize) {
            rva = little(optional.data() + directoryAt + 8 * index, 4);
            size = little(optional.data() + directoryAt + 8 * index + 4, 4);
        }
        return rva != 0 && size != 0;
    };

    struct Section {
        std::uint64_t rva, memorySize, fileOffset, fileSize, flags;
    };
    std::vector<Section> sections;
    const std::vector<unsigned char> table = file.read("the section table", pe + 24 + optionalSize, sectionCount * 40);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    file.hash(0, headerSize, hash);
    for (std::uint64_t i = 0; i < sectionCount; ++i) {
        const unsigned char* s = table.data() + i * 40;
        Section section{};
        const std::uint64_t virtualSize = little(s + 8, 4);
        section.rva = little(s + 12, 4);
        section.fileSize = little(s + 16, 4);
        section.fileOffset = little(s + 20, 4);
        section.flags = little(s + 36, 4);
        // A virtual size of zero means that the section's size in the file counts as its size in
        // memory.
        section.memorySize = virtualSize != 0 ? virtualSize : section.fileSize;
        // The size in the file is rounded up to the file's alignment and can exceed the size in
        // memory. With 0x1234 bytes in memory and 0x1400 in the file, 0x1234 are kept, and the
        // padding enters neither the hash nor the range.
        section.fileSize = std::min(section.fileSize, section.memorySize);
        sections.push_back(section);
        file.hash(section.fileOffset, section.fileSize, hash);
        constexpr std::uint64_t kMemWrite = 0x80000000u;
        if ((section.flags & kMemWrite) != 0 && section.memorySize > 0) {
            layout.writable.push_back({section.rva, section.memorySize, section.fileOffset, section.fileSize});
        }
    }
    layout.imageHash = hash;
    std::sort(layout.writable.begin(), layout.writable.end(),
              [](const ImageRange& a, const ImageRange& b) { return a.offset < b.offset; });
    auto fileOffsetOf = [&](std::uint64_t rva, std::uint64_t size) {
        for (const Section& s : sections) {
            if (rva >= s.rva && rva - s.rva <= s.fileSize && size <= s.fileSize - (rva - s.rva)) {
                return s.fileOffset + (rva - s.rva);
            }
        }
        file.fail("a data directory outside the file's sections");
    };

    std::uint64_t rva = 0, size = 0;
    if (directory(5, rva, size)) {
        // Base relocations: blocks of a page's address, the block's size and 16-bit entries.
        const std::vector<unsigned char> relocations = file.read("the base relocations", fileOffsetOf(rva, size), size);
        for (std::uint64_t at = 0; at + 8 <= size;) {
            const std::uint64_t page = little(relocations.data() + at, 4);
            const std::uint64_t blockSize = little(relocations.data() + at + 4, 4);
            // A size below 8 would not even cover the block's own header, and zero would keep the
            // loop in place for good; one beyond the remaining bytes would read past the table.
            if (blockSize < 8 || blockSize > size - at) {
                file.fail("a base relocation block of " + std::to_string(blockSize) + " bytes");
            }
            for (std::uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
                const std::uint64_t entry = little(relocations.data() + e, 2);
                // The top 4 bits are the type, the low 12 the offset in the page: 0xa018 in the
                // block of page 0x3000 is type 10 at 0x3018. Entries of type 0 only pad a block
                // and are skipped.
                const std::uint64_t type = entry >> 12;
                constexpr std::uint64_t kHighLow = 3, kDir64 = 10;
                if (type == kHighLow || type == kDir64) {
                    addLoaderWord(layout, page + (entry & 0xfff));
                }
            }
            at += blockSize;
        }
    }
    if (directory(9, rva, size)) {
        // The TLS directory's index word is the loader's.
        const std::uint64_t fieldSize = wide ? 8 : 4;
        const std::vector<unsigned char> tls =
            file.read("the TLS directory", fileOffsetOf(rva, 3 * fieldSize), 3 * fieldSize);
        // The third field, after the start and end addresses of the TLS data. It is a full
        // address, not an RVA: 0x180005010 with an image base of 0x180000000 gives offset 0x5010.
        // An address below the base would wrap in the subtraction, hence the test.
        const std::uint64_t indexAddress = little(tls.data() + 2 * fieldSize, static_cast<int>(fieldSize));
        if (indexAddress >= imageBase) {
            addLoaderWord(layout, indexAddress - imageBase);
        }
    }
    return layout;
}

} // namespace

ImageLayout readImageLayout(const std::string& path, std::uint64_t fileBytes, const ReadAt& read)
{
    const FileReader file(path, fileBytes, read);
    const std::vector<unsigned char> ident = file.read("the file's first bytes", 0, 16);
    ImageLayout layout;
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E would become part of it.
    if (std::memcmp(ident.data(),
                    "\x7f"
                    "ELF",
                    4) == 0 &&
        (ident[4] == 1 || ident[4] == 2)) {
        layout = readElf(file, ident.data());
    } else if (ident[0] == 'M' && ident[1] == 'Z') {
        layout = readPe(file);
    } else {
        file.fail("neither an ELF nor a PE file");
    }
    // The same word can be named twice, for instance by a relocation and as one of the PLT table's
    // first words. std::unique removes only neighbours, so the sort has to come first.
    std::sort(layout.loaderWords.begin(), layout.loaderWords.end());
    layout.loaderWords.erase(std::unique(layout.loaderWords.begin(), layout.loaderWords.end()), layout.loaderWords.end());
    return layout;
}

// Needs a layout that readImageLayout made from this same file, and `image` pointing at the mapped
// byte of offset 0.
void addChangedWords(ImageLayout& layout, const unsigned char* image, const std::string& path, std::uint64_t fileBytes,
                     const ReadAt& read)
{
    const FileReader file(path, fileBytes, read);
    const std::size_t word = layout.pointerSize == 4 ? 4 : 8;
    for (const ImageRange& range : layout.writable) {
        const std::vector<unsigned char> initial = file.read("a writable segment", range.fileOffset, range.fileSize);
        // Rounds up to the next aligned image offset: with 8-byte words, a range at 0x4004 starts
        // at 0x4008. Bytes before that, and a partial word at the range's end, are not compared.
        const std::uint64_t first = (range.offset + word - 1) / word * word;
        for (std::uint64_t at = first; at + word <= range.offset + range.size; at += word) {
            unsigned char expected[8] = {};
            const std::uint64_t into = at - range.offset;
            for (std::size_t i = 0; i < word && i < sizeof expected; ++i) {
                // Bytes past the file's part keep the zero from the initialiser, so a word may
                // straddle the boundary: with 0x104 bytes in the file, the word at 0x100 takes 4
                // bytes from it and 4 zeros.
                if (into + i < initial.size()) {
                    expected[i] = initial[into + i];
                }
            }
            unsigned char loaded[8] = {};
            readImage(loaded, image + at, word);
            if (std::memcmp(expected, loaded, word) != 0) {
                layout.loaderWords.push_back(at);
            }
        }
    }
    // The new offsets were appended behind the sorted ones and may repeat them, since a relocated
    // word usually differs from the file too. This restores the sorted, unique order.
    std::sort(layout.loaderWords.begin(), layout.loaderWords.end());
    layout.loaderWords.erase(std::unique(layout.loaderWords.begin(), layout.loaderWords.end()), layout.loaderWords.end());
}

} // namespace modelhost
