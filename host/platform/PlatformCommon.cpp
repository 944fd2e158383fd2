// The few platform helpers that read the same on every system.
#include "Platform.h"

#include "Errors.h"
#include "LibraryFile.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace modelhost {

// Supports loading model libraries and running worker processes: moves the handles that own system
// resources, cuts worker output into lines, makes unique names, and examines library files. File
// checks start from the first bytes, which kindFromMagic() classifies; checkImageWithinFile() then
// walks the headers of this system's format through a caller-supplied read function and throws
// once a table or section would end beyond the file. ImageCheck carries the path and file size
// through that walk, so its messages name the file. After loading, readLayout() stores either a
// layout or an error text, and imageLayout() returns the one or throws the other.
LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), imageAddress_(std::exchange(other.imageAddress_, nullptr)),
      layout_(std::move(other.layout_)), layoutError_(std::move(other.layoutError_)),
      init_(std::exchange(other.init_, nullptr)), path_(std::move(other.path_)),
      copy_(std::exchange(other.copy_, std::string())), initName_(std::move(other.initName_)),
      copyDescriptor_(std::exchange(other.copyDescriptor_, -1))
{
}

// Swapping releases nothing here: `other` leaves with this object's former handle, copy name and
// descriptor, still matched to one another. A field added to the class must be added here and to
// the move constructor, or two libraries' state would mix.
LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept
{
    // Our old library is unloaded when `other` goes.
    std::swap(handle_, other.handle_);
    std::swap(imageAddress_, other.imageAddress_);
    std::swap(layout_, other.layout_);
    std::swap(layoutError_, other.layoutError_);
    std::swap(init_, other.init_);
    std::swap(path_, other.path_);
    std::swap(copy_, other.copy_);
    std::swap(initName_, other.initName_);
    std::swap(copyDescriptor_, other.copyDescriptor_);
    return *this;
}

// Also runs for a moved-from object, which then holds a null handle, an empty copy name and
// descriptor -1.
LoadedLibrary::~LoadedLibrary()
{
    release();
}

// The source is left with null, 0 and -1, so that a single object refers to the block and its
// handle.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1))
{
}

// A line may span calls: "ab" followed by "c\nd" hands out "abc" and keeps "d" in line_ for the
// next call or finish().
void OutputLines::add(std::string_view bytes)
{
    // Each byte is looked at once: a long line costs no more than its bytes.
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        // Without a newline the count is npos, and substr() takes all the remaining bytes.
        const std::string_view piece = bytes.substr(0, newline);
        // line_ holds at most 4097 bytes here, since anything longer is cut at once, so the
        // subtraction below cannot wrap. With 4097 held, room is 0 and one more byte of the line
        // triggers the cut.
        if (!dropping_) {
            // One byte beyond the bound may still be the "\r" of a "\r\n".
            const std::size_t room = kMaxLineBytes + 1 - line_.size();
            line_.append(piece.substr(0, room));
            // A piece that just fills the room is not cut yet: whether byte 4097 is a "\r" that
            // goes or text that is too much is decided in endLine().
            if (piece.size() > room) {
                cut();
            }
        }
        if (newline == std::string_view::npos) {
            return;
        }
        endLine();
        bytes.remove_prefix(newline + 1);
    }
}

// Delivers a last line that had no line end. After a cut line_ is empty, so the cut line is not
// reported twice, and output ending in "\n" yields no extra empty line.
void OutputLines::finish()
{
    if (!line_.empty()) {
        endLine();
    }
    line_.clear();
    dropping_ = false;
}

// Hands out the line unless cut() already did. 4096 bytes plus "\r" pass whole; 4097 bytes without
// a final "\r" are cut.
void OutputLines::endLine()
{
    if (!dropping_) {
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (line_.size() > kMaxLineBytes) {
            cut();
        } else {
            onLine_(line_);
        }
    }
    // Must come after cut(), which sets dropping_: the line end has been seen already, so the next
    // line has to start undropped.
    line_.clear();
    dropping_ = false;
}

// Needs more than kMaxLineBytes in line_, which both callers ensure; with fewer, resize() would
// pad with zero bytes. The handler gets a view of line_, which is cleared right after, so a
// handler that keeps the text must copy it.
void OutputLines::cut()
{
    line_.resize(kMaxLineBytes);
    line_ += " \u2026 (line cut at " + std::to_string(kMaxLineBytes) + " bytes)";
    onLine_(line_);
    line_.clear();
    dropping_ = true;
}

std::string uniqueToken()
{
    // The counter separates the instances of one process; the random part separates runs
    // whose process ids repeat (containers, a reused id after a reboot).
    static std::atomic<unsigned long> counter{0};
    // Computed once per process. Two 32-bit draws fill the 64 bits, and the clock is mixed in
    // because std::random_device may yield the same sequence in each run.
    static const unsigned long long run = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device() ^
               static_cast<unsigned long long>(monotonicNanoseconds());
    }();
    // Large enough for the longest token: two numbers of up to 20 digits, two dashes, 16 hex
    // digits and the terminator make 59 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%lu-%lu-%016llx", processId(), counter.fetch_add(1) + 1, run);
    return text;
}

// An empty folder gives the bare name, not "/name", which would point at the root. A folder that
// ends in either separator gets no second one: "tmp/" and "a" give "tmp/a".
std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) {
        return name;
    }
    char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

// `got` is the number of valid bytes in `magic`; it is tested before the bytes are, so a file too
// short for a signature is Other. Missing and Unreadable are for the caller to find out.
LibraryFileKind kindFromMagic(const char* magic, std::size_t got)
{
    // The literal is split because a hex escape takes in all hex digits that follow: the "E" would
    // become part of "\x7f".
    if (got >= 4 && std::memcmp(magic,
                                "\x7f"
                                "ELF",
                                4) == 0) {
        return LibraryFileKind::Elf;
    }
    if (got >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
        return LibraryFileKind::WindowsImage;
    }
    return LibraryFileKind::Other;
}

// Throws on every path. systemMessage is used just for a file of this system's own format; for the
// other system's format the loader's words would not help, so the message names the build to use
// instead.
void failToLoadLibrary(const std::string& path, LibraryFileKind kind, const std::string& systemMessage)
{
#ifdef _WIN32
    constexpr LibraryFileKind kNative = LibraryFileKind::WindowsImage;
    const char* other = "this is a Linux shared library: use the native Linux build of modelhost";
    const char* refused = "cannot load this Windows DLL (it must be a 32-bit DLL whose dependencies are found): ";
#else
    constexpr LibraryFileKind kNative = LibraryFileKind::Elf;
    const char* other = "this is a Windows DLL: use the Windows build modelhost.exe under Wine";
    const char* refused = "cannot load this shared library: ";
#endif
    switch (kind) {
    case LibraryFileKind::Missing: throw RunError(path + ": no such file");
    case LibraryFileKind::Unreadable: throw RunError(path + ": cannot be read");
    case LibraryFileKind::Elf:
    case LibraryFileKind::WindowsImage:
        throw RunError(path + ": " + (kind == kNative ? refused + systemMessage : std::string(other)));
    case LibraryFileKind::Other: break;
    }
    throw RunError(path + ": not a shared library");
}

// Reads the environment anew on each call. "512M" gives 512 << 20 = 536870912; a lower-case suffix
// works too, and unset or empty means 1 GiB.
std::uint64_t maxLibraryBytes()
{
    constexpr std::uint64_t kDefault = std::uint64_t{1} << 30;
    const char* value = std::getenv(kMaxLibrarySizeVariable);
    if (value == nullptr || *value == '\0') {
        return kDefault;
    }
    const std::string text = value;
    // Throws in all cases; the declared return type just lets each failing branch be written as
    // `return refuse()`.
    auto refuse = [&]() -> std::uint64_t {
        throw InputError(std::string(kMaxLibrarySizeVariable) + "=" + text +
                         ": not a size (a whole number of bytes, or one with K, M or G)");
    };
    std::uint64_t number = 0;
    std::size_t at = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        // Tested before multiplying, as unsigned overflow would wrap unnoticed: after
        // 1844674407370955161 a digit 5 still fits (it gives UINT64_MAX), a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10) {
            return refuse();
        }
        number = number * 10 + digit;
    }
    // Refuses text without a leading digit ("M", "-5") and more than one character after the
    // digits ("16MB").
    if (at == 0 || at + 1 < text.size()) {
        return refuse();
    }
    int shift = 0;
    if (at < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[at]))) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: return refuse();
        }
    }
    // Bits shifted out would be lost silently. For G the largest number is 17179869183, as 2^34
    // shifted by 30 no longer fits.
    if (number > (UINT64_MAX >> shift)) {
        return refuse();
    }
    return number << shift;
}

void failNotRegularFile(const std::string& path, const char* what)
{
    throw InputError(path + ": " + what + ", not a regular file; a model library must be a regular file");
}

// A file of exactly the limit passes. A malformed limit variable throws here too, whatever the
// file's size.
void checkLibrarySize(const std::string& path, std::uint64_t bytes)
{
    const std::uint64_t limit = maxLibraryBytes();
    if (bytes > limit) {
        throw InputError(path + ": " + std::to_string(bytes) + " bytes, more than the " + std::to_string(limit) +
                         " bytes a model library may have (" + kMaxLibrarySizeVariable + " sets the limit)");
    }
}

namespace {

// Little- or big-endian fields of a header read into memory.
struct Fields {
    // Not owned: the buffer must outlive this view.
    const unsigned char* bytes;
    bool bigEndian;
    // Builds the value from its most significant byte down; little-endian bytes 34 12 (hex) are
    // read last first and give 0x1234. There is no bounds check, so callers must have verified the
    // buffer's size, and `size` is at most 8.
    std::uint64_t at(std::size_t offset, int size) const
    {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            const unsigned byte = bytes[offset + static_cast<std::size_t>(bigEndian ? i : size - 1 - i)];
            value = value << 8 | byte;
        }
        return value;
    }
};

// Saturates instead of wrapping: offset 2^64 - 8 with size 16 would wrap to 8 and pass as lying
// within the file.
std::uint64_t endOf(std::uint64_t offset, std::uint64_t size)
{
    return offset + size < offset ? UINT64_MAX : offset + size;
}

// Keeps references to the path and the read function, so it must not outlive the call that
// supplies them; checkImageWithinFile() makes it as a temporary.
class ImageCheck {
public:
    ImageCheck(const std::string& path, std::uint64_t fileBytes, const ReadAt& read, const char* kind)
        : path_(path), fileBytes_(fileBytes), read_(read), kind_(kind)
    {
    }

    // `what` must end within the file.
    void within(const std::string& what, std::uint64_t end) const
    {
        // `end` is one past the last byte, so a part that ends exactly at the file's end is
        // accepted.
        if (end > fileBytes_) {
            throw RunError(path_ + " is truncated: " + what + " ends at byte " + std::to_string(end) +
                           " but the file has " + std::to_string(fileBytes_) + " bytes");
        }
    }
    [[noreturn]] void invalid(const std::string& what) const
    {
        throw RunError(path_ + ": not a loadable " + kind_ + " file: " + what);
    }
    // Reads `size` bytes at `offset`, which `what` must hold within the file.
    std::vector<unsigned char> read(const std::string& what, std::uint64_t offset, std::size_t size) const
    {
        // Checked before the buffer is allocated, so a damaged size field cannot ask for more
        // memory than the file is long.
        within(what, endOf(offset, size));
        std::vector<unsigned char> data(size);
        if (size > 0 && !read_(offset, data.data(), size)) {
            throw RunError(path_ + ": cannot read " + what);
        }
        return data;
    }

private:
    const std::string& path_;
    std::uint64_t fileBytes_;
    const ReadAt& read_;
    const char* kind_;
};

// A table of `count` entries of `entrySize` bytes at `offset`, read whole; at most a few MB
// for any count a 16-bit field can hold.
std::vector<unsigned char> readTable(const ImageCheck& check, const std::string& what, std::uint64_t offset,
                                     std::uint64_t count, std::uint64_t entrySize)
{
    // Both factors come from 16-bit header fields or a small constant, so the product stays below
    // 2^32 and survives the cast where size_t has 32 bits.
    return check.read(what, offset, static_cast<std::size_t>(count * entrySize));
}

// `ident` must hold 16 bytes. Its class and byte-order bytes decide where all later fields lie and
// how they are read, so they are settled first.
[[maybe_unused]] void checkElf(const ImageCheck& check, const unsigned char* ident)
{
    // Has to precede the tests below: the caller fills missing bytes with zeros, and a short file
    // would otherwise be reported as having class 0 rather than as truncated.
    check.within("the ELF identification", 16);
    const int elfClass = ident[4];
    if (elfClass != 1 && elfClass != 2) {
        check.invalid("unknown ELF class " + std::to_string(elfClass));
    }
    if (ident[5] != 1 && ident[5] != 2) {
        check.invalid("unknown ELF byte order " + std::to_string(ident[5]));
    }
    const bool wide = elfClass == 2;
    const std::size_t headerSize = wide ? 64 : 52;
    const std::vector<unsigned char> header = check.read("the ELF header", 0, headerSize);
    const Fields h{header.data(), ident[5] == 2};
    const int word = wide ? 8 : 4;
    const std::uint64_t phoff = h.at(wide ? 32 : 28, word);
    const std::uint64_t shoff = h.at(wide ? 40 : 32, word);
    const std::size_t rest = wide ? 52 : 40; // e_ehsize, then the table entry sizes and counts
    const std::uint64_t ehsize = h.at(rest, 2);
    const std::uint64_t phentsize = h.at(rest + 2, 2);
    const std::uint64_t phnum = h.at(rest + 4, 2);
    const std::uint64_t shentsize = h.at(rest + 6, 2);
    const std::uint64_t shnum = h.at(rest + 8, 2);
    const std::uint64_t phdrSize = wide ? 56 : 32;
    const std::uint64_t shdrSize = wide ? 64 : 40;
    if (ehsize < headerSize) {
        check.invalid("an ELF header of " + std::to_string(ehsize) + " bytes (it has " + std::to_string(headerSize) + ")");
    }
    if (phnum == 0) {
        check.invalid("no program headers");
    }
    // Larger entries are accepted, since the loop steps by phentsize; smaller ones would let the
    // field reads run past the end of the table at its last entry.
    if (phentsize < phdrSize) {
        check.invalid("program headers of " + std::to_string(phentsize) + " bytes (they have " +
                      std::to_string(phdrSize) + ")");
    }
    if (shnum > 0 && shentsize < shdrSize) {
        check.invalid("section headers of " + std::to_string(shentsize) + " bytes (they have " +
                      std::to_string(shdrSize) + ")");
    }
    const std::vector<unsigned char> programs = readTable(check, "the program header table", phoff, phnum, phentsize);
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const Fields p{programs.data() + i * phentsize, h.bigEndian};
        const std::uint64_t offset = p.at(wide ? 8 : 4, word);
        const std::uint64_t fileSize = p.at(wide ? 32 : 16, word);
        // A segment without file bytes, such as one of purely zero-initialised memory, has no
        // range to check.
        if (fileSize > 0) {
            check.within("segment " + std::to_string(i), endOf(offset, fileSize));
        }
    }
    // Section headers are optional for loading, so a file stripped of them passes.
    if (shnum == 0) {
        return;
    }
    const std::vector<unsigned char> sections = readTable(check, "the section header table", shoff, shnum, shentsize);
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const Fields s{sections.data() + i * shentsize, h.bigEndian};
        const std::uint64_t type = s.at(4, 4);
        constexpr std::uint64_t kNull = 0, kNoBits = 8;
        // A NOBITS section such as .bss states its size in memory; checking that against the file
        // would refuse intact libraries.
        if (type == kNull || type == kNoBits) {
            continue; // no bytes in the file
        }
        const std::uint64_t offset = s.at(wide ? 24 : 16, word);
        const std::uint64_t size = s.at(wide ? 32 : 20, word);
        check.within("section " + std::to_string(i), endOf(offset, size));
    }
}

// Follows the chain of headers: the DOS header gives the PE header's place, the optional header
// follows its 24 bytes, and the section table follows that. PE fields are little-endian.
[[maybe_unused]] void checkPe(const ImageCheck& check)
{
    const std::vector<unsigned char> dos = check.read("the DOS header", 0, 64);
    const std::uint64_t pe = Fields{dos.data(), false}.at(0x3c, 4);
    const std::vector<unsigned char> coff = check.read("the PE header", pe, 24);
    if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) {
        check.invalid("no PE signature at byte " + std::to_string(pe));
    }
    const Fields c{coff.data(), false};
    const std::uint64_t sectionCount = c.at(6, 2);
    const std::uint64_t optionalSize = c.at(20, 2);
    // 96 bytes are the fixed part of the 32-bit optional header (112 for the 64-bit one, below),
    // which covers the reads at offsets 0 and 60.
    if (optionalSize < 96) {
        check.invalid("an optional header of " + std::to_string(optionalSize) + " bytes");
    }
    const std::vector<unsigned char> optional = check.read("the optional header", pe + 24, optionalSize);
    const Fields o{optional.data(), false};
    const std::uint64_t magic = o.at(0, 2);
    if (magic != 0x10b && magic != 0x20b) {
        check.invalid("an optional header of unknown kind " + std::to_string(magic));
    }
    if (magic == 0x20b && optionalSize < 112) {
        check.invalid("an optional header of " + std::to_string(optionalSize) + " bytes");
    }
    const std::uint64_t sizeOfHeaders = o.at(60, 4);
    // With the PE header at 128 and an optional header of 224 bytes the table starts at 376; three
    // sections end at 496, which sizeOfHeaders must reach.
    const std::uint64_t tableAt = pe + 24 + optionalSize;
    const std::vector<unsigned char> table = readTable(check, "the section table", tableAt, sectionCount, 40);
    if (sizeOfHeaders < tableAt + sectionCount * 40) {
        check.invalid("headers of " + std::to_string(sizeOfHeaders) + " bytes, less than the section table's end");
    }
    check.within("the header area", sizeOfHeaders);
    for (std::uint64_t i = 0; i < sectionCount; ++i) {
        const Fields s{table.data() + i * 40, false};
        std::string name(reinterpret_cast<const char*>(table.data() + i * 40), 8);
        // A name of exactly 8 characters has no terminator; find() then gives npos and all eight
        // are kept.
        name = name.substr(0, name.find('\0'));
        const std::uint64_t rawSize = s.at(16, 4);
        const std::uint64_t rawAt = s.at(20, 4);
        if (rawSize > 0) {
            check.within("section " + std::to_string(i) + " (" + name + ")", endOf(rawAt, rawSize));
        }
    }
}

} // namespace

// Returns quietly for files of any other kind, an empty file included, and leaves it to the load
// itself to report them.
void checkImageWithinFile(const std::string& path, std::uint64_t fileBytes, const ReadAt& read)
{
    unsigned char ident[16] = {};
    const std::size_t got = static_cast<std::size_t>(fileBytes < sizeof ident ? fileBytes : sizeof ident);
    if (got > 0 && !read(0, ident, got)) {
        throw RunError(path + ": cannot be read");
    }
    // Only this system's kind: the loader tells of a library of the other system.
    const LibraryFileKind kind = kindFromMagic(reinterpret_cast<const char*>(ident), got);
#ifdef _WIN32
    if (kind == LibraryFileKind::WindowsImage) {
        checkPe(ImageCheck(path, fileBytes, read, "Windows image"));
    }
#else
    if (kind == LibraryFileKind::Elf) {
        checkElf(ImageCheck(path, fileBytes, read, "ELF"), ident);
    }
#endif
}

// The reference stays valid while this object holds its layout, so not beyond a move or
// destruction. An empty layoutError_ means that no layout was read and no failure recorded.
const ImageLayout& LoadedLibrary::imageLayout() const
{
    if (!layout_) {
        throw RunError(path_ + ": " + (layoutError_.empty() ? "not loaded" : layoutError_));
    }
    return *layout_;
}

// layout_ is set last, after the changed words are added, so a RunError at any step leaves it
// empty and imageLayout() throws. addChangedWords() needs the address computed just before it.
void LoadedLibrary::readLayout(std::uintptr_t loadBias, std::uint64_t fileBytes, const ReadAt& read)
{
    try {
        ImageLayout layout = readImageLayout(path_, fileBytes, read);
        imageAddress_ = reinterpret_cast<unsigned char*>(loadBias + static_cast<std::uintptr_t>(layout.imageStart));
        addChangedWords(layout, imageAddress_, path_, fileBytes, read);
        layout_ = std::make_shared<const ImageLayout>(std::move(layout));
    } catch (const RunError& error) {
        // The library runs all the same; only a snapshot of it is refused.
        layoutError_ = error.what();
        // imageLayout() puts the path in front again; without this the message would name it
        // twice. A text that does not begin with the path and ": " is kept whole.
        const std::string prefix = path_ + ": ";
        if (layoutError_.rfind(prefix, 0) == 0) {
            layoutError_.erase(0, prefix.size());
        }
    }
}

} // namespace modelhost
