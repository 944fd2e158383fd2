// MDF 4 files, written and read by hand from the standard's block layouts (no Debian package
// writes them). Every block: a 24-byte header ("##XX", 4 reserved bytes, the block's length
// and its number of links, both uint64), the links (uint64 file offsets, 0 for none), then
// its data section. Numbers are little endian.
#include "Mdf4.h"

#include "Errors.h"
#include "Platform.h"
#include "TextDetail.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#if MODELHOST_HAVE_ZLIB
#include <zlib.h>
#endif

// put() and get() copy values byte for byte with no swapping, so the little-endian fields of the
// file come out right only on a machine of the same byte order.
static_assert(std::endian::native == std::endian::little, "MDF records are written as the memory holds them");

namespace modelhost {

namespace {

// The ID block has its own layout without a block header. The HD block must follow it directly, as
// the reader looks for it at offset 64.
constexpr std::size_t kHeader = 24;
constexpr std::size_t kIdBlock = 64;
// The ID block's unfinalized flags: the cycle counts, or the last DT block's length, may be
// behind the records in the file (the reader takes both; the writer sets the first).
constexpr std::uint16_t kCycleCountsBehind = 1, kLastBlockLengthBehind = 4;
// A DL cannot grow once something lies behind it, so its full size is reserved when it is placed.
// Later lists double in capacity: 64, 128, 256, 512, then 1024 for all that follow.
constexpr std::size_t kFirstListCapacity = 64, kMaxListCapacity = 1024;

// Where each field of the blocks this writer makes sits.
constexpr std::uint64_t kCycleCountField = kHeader + 6 * 8 + 8; // in the CG block
constexpr std::uint64_t kUnfinalizedField = 60;                 // in the ID block

// Appends raw bytes in memory order. The overload below takes the size from the value's type, so
// callers must spell out the width a field has in the file.
void put(std::vector<unsigned char>& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + size);
}
template <typename T>
void put(std::vector<unsigned char>& out, T value)
{
    put(out, &value, sizeof value);
}

// Copies through memcpy because a field may start at an address unsuited to T, such as a float
// after a one-byte channel. The caller has to know that sizeof(T) bytes are there; nothing is
// checked here.
template <typename T>
T get(const unsigned char* from)
{
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

// Rounds up to the next multiple of 8, where every block starts: 64 stays 64, 65 becomes 72.
std::uint64_t aligned(std::uint64_t offset)
{
    return (offset + 7) / 8 * 8;
}

// Goes character by character, so the & of an entity just written is not escaped a second time.
std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// The blocks of a new file before their offsets are known: links name other blocks by index.
struct PlannedBlock {
    std::string id;
    std::vector<long> links; // index of the linked block, -1 for none
    std::vector<unsigned char> data;
    // Set beforehand only for the DL, whose space is larger than its present content; for the
    // others the constructor works it out once links and data are final.
    std::uint64_t length = 0; // 0: header, links and data
};

// Returns the block's index rather than a reference, because a later push_back may move the
// vector's elements. The index also serves as the link target until offsets are known.
long plan(std::vector<PlannedBlock>& blocks, std::string id, std::vector<long> links, std::vector<unsigned char> data)
{
    blocks.push_back({std::move(id), std::move(links), std::move(data), 0});
    return static_cast<long>(blocks.size() - 1);
}

// The text gets a terminating NUL and then zeros up to a multiple of 8, all counted in the block's
// length: "time" takes 8 data bytes, a text of 8 characters takes 16.
long planText(std::vector<PlannedBlock>& blocks, const char* id, const std::string& text)
{
    std::vector<unsigned char> data(text.begin(), text.end());
    data.push_back(0);
    data.resize(aligned(data.size()), 0);
    return plan(blocks, id, {}, std::move(data));
}

// `length` is that of the whole block, these 24 bytes included. The caller appends the links and
// the data, and must write as many links as it announces here.
std::vector<unsigned char> blockHeader(const char* id, std::uint64_t length, std::uint64_t links)
{
    std::vector<unsigned char> out;
    put(out, id, 4);
    put(out, std::uint32_t{0});
    put(out, length);
    put(out, links);
    return out;
}

} // namespace

bool mdfCompressionAvailable()
{
#if MODELHOST_HAVE_ZLIB
    return true;
#else
    return false;
#endif
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

// The size depends on the capacity, not on how many blocks are listed, so a list can be rewritten
// in place while it fills. A capacity of 64 gives 24 + 520 + 8 + 512 = 1064 bytes.
std::uint64_t listBytes(std::size_t capacity)
{
    // links: the next DL and `capacity` blocks; data: flags, 3 reserved, count, offsets.
    return kHeader + 8 * (1 + capacity) + 8 + 8 * capacity;
}

} // namespace

// Plans all blocks by index, then gives each an offset, then builds the file's start in memory and
// writes it in one go. The option and path checks come first, so a refused call leaves the file
// unopened.
MdfWriter::MdfWriter(std::string path, std::string displayName, std::vector<MdfChannel> channels, MdfWriteOptions options)
    : path_(std::move(path)), name_(displayName.empty() ? path_ : std::move(displayName)), options_(std::move(options)),
      columns_(channels.size())
{
    if (options_.compress && !mdfCompressionAvailable()) {
        throw InputError("-o " + name_ + ": --compress needs a build with zlib");
    }
    // Its counts and lengths are written back into place as rows come: it needs a plain file.
    if (isSpecialFile(path_)) {
        throw InputError("-o " + name_ + ": an MDF file is updated in place as it is written; name a plain file, " +
                         "not a device or a pipe");
    }
    // A record is the time as a double followed by one 32-bit value per column: 3 columns make 20
    // bytes. A block holds at least one row, even where a single record is larger than blockBytes.
    recordBytes_ = 8 + 4 * columns_;
    rowsPerBlock_ = std::max<std::size_t>(1, options_.blockBytes / recordBytes_);

    std::vector<PlannedBlock> blocks;
    // The ID block is written apart; block 0 is the HD.
    std::string properties;
    for (const auto& [key, value] : options_.headerProperties) {
        properties += "<e name=\"" + xmlEscaped(key) + "\">" + xmlEscaped(value) + "</e>";
    }
    // Blocks that point to later ones are planned with empty links and filled in below, when the
    // indices of their targets exist. The HD comes first so that it lands at offset 64.
    const long header = plan(blocks, "##HD", {}, {});
    const long headerComment =
        planText(blocks, "##MD",
                 "<HDcomment><TX>" + xmlEscaped(options_.headerText) + "</TX>" +
                     (properties.empty() ? "" : "<common_properties>" + properties + "</common_properties>") +
                     "</HDcomment>");
    const long history = plan(blocks, "##FH", {}, {});
    const long historyComment =
        planText(blocks, "##MD",
                 "<FHcomment><TX>created</TX><tool_id>modelhost</tool_id><tool_vendor>Brenvik</tool_vendor><tool_version>" +
                     xmlEscaped(options_.toolVersion) + "</tool_version></FHcomment>");
    const long group = plan(blocks, "##DG", {}, {});
    const long channelGroup = plan(blocks, "##CG", {}, {});
    std::vector<long> channelBlocks;
    const long unit = planText(blocks, "##TX", "s");
    // Round 0 makes the time channel and round i the column channels[i - 1], hence the <=. A file
    // without columns still gets its time channel.
    for (std::size_t i = 0; i <= columns_; ++i) {
        const bool time = i == 0;
        const long name = planText(blocks, "##TX", time ? std::string("time") : channels[i - 1].name);
        const long comment = !time && !channels[i - 1].comment.empty()
                                 ? planText(blocks, "##TX", channels[i - 1].comment)
                                 : (time ? planText(blocks, "##TX", "the tick's time in seconds") : -1);
        // The order and width of these puts are the CN data layout that readChannels() reads back:
        // type at byte 0, data type at 2, byte offset at 4, bit count at 8.
        std::vector<unsigned char> data;
        put(data, static_cast<std::uint8_t>(time ? 2 : 0));   // master, or a value
        put(data, static_cast<std::uint8_t>(time ? 1 : 0));   // synchronized to time
        put(data, std::uint8_t{4});                           // IEEE float, little endian
        put(data, std::uint8_t{0});                           // bit offset
        // Must agree with where append() copies the values: the first column at byte 8, behind the
        // time, the second at 12, the third at 16.
        put(data, std::uint32_t(time ? 0 : 8 + 4 * (i - 1))); // byte offset
        put(data, std::uint32_t{time ? 64u : 32u});           // bits
        put(data, std::uint32_t{0});                          // flags
        put(data, std::uint32_t{0});                          // invalidation bit
        put(data, std::uint8_t{0});                           // precision
        put(data, std::uint8_t{0});
        put(data, std::uint16_t{0});         // attachments
        data.resize(data.size() + 6 * 8, 0); // value range and limits: not given
        // Link 0, the next channel, stays open until the loop below. The name is link 2, the unit
        // link 6 and the comment link 7.
        channelBlocks.push_back(plan(blocks, "##CN", {-1, -1, name, -1, -1, -1, time ? unit : -1, comment}, data));
    }
    // Chains the channels in column order. The last one keeps -1, which is written as 0 and ends
    // the chain.
    for (std::size_t i = 0; i + 1 < channelBlocks.size(); ++i) {
        blocks[static_cast<std::size_t>(channelBlocks[i])].links[0] = channelBlocks[i + 1];
    }
    // `top` is what the data group links to: the HL when compressing, with the DL beneath it, or
    // else the DL itself.
    long list = -1, top = -1;
    if (options_.compress) {
        top = plan(blocks, "##HL", {}, {});
    }
    // The DL is planned last so that it ends the file's start, and the data blocks can follow its
    // reserved space without disturbing another block.
    list = plan(blocks, "##DL", {}, {});
    if (top < 0) {
        top = list;
    } else {
        std::vector<unsigned char> data;
        put(data, std::uint16_t{0}); // blocks of any length
        put(data, std::uint8_t{1});  // deflate of transposed records
        data.resize(8, 0);
        blocks[static_cast<std::size_t>(top)].links = {list};
        blocks[static_cast<std::size_t>(top)].data = data;
    }
    listCapacity_ = kFirstListCapacity;
    // Reserves room for 64 blocks although none is listed yet; the first data block is placed
    // behind that room.
    blocks[static_cast<std::size_t>(list)].length = listBytes(listCapacity_);

    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::vector<unsigned char> data;
        put(data, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        put(data, std::int16_t{0});
        put(data, std::int16_t{0});
        put(data, std::uint8_t{0}); // UTC
        put(data, std::uint8_t{0}); // time source: PC
        put(data, std::uint8_t{0});
        put(data, std::uint8_t{0});
        data.resize(data.size() + 16, 0); // start angle and distance: not given
        blocks[static_cast<std::size_t>(header)].links = {group, history, -1, -1, -1, headerComment};
        blocks[static_cast<std::size_t>(header)].data = data;
        // The FH shares its first 13 bytes with the HD: the 8-byte time, two 16-bit offsets and
        // the time flag. Zeros then fill it up to 16.
        std::vector<unsigned char> historyData(data.begin(), data.begin() + 13);
        historyData.resize(16, 0);
        blocks[static_cast<std::size_t>(history)].links = {-1, historyComment};
        blocks[static_cast<std::size_t>(history)].data = historyData;
    }
    // In order: no further data group, the channel group, the data, no comment.
    blocks[static_cast<std::size_t>(group)].links = {-1, channelGroup, top, -1};
    blocks[static_cast<std::size_t>(group)].data.assign(8, 0); // sorted: no record ids
    {
        std::vector<unsigned char> data;
        // The record id has to stay first, directly after the six links set below:
        // kCycleCountField counts 24 + 48 + 8 = 80 bytes to the cycle count. A change to the links
        // or fields here must be carried over to that constant.
        put(data, std::uint64_t{0}); // record id
        put(data, std::uint64_t{0}); // cycle count
        put(data, std::uint16_t{0}); // flags
        put(data, std::uint16_t{0}); // path separator
        put(data, std::uint32_t{0});
        put(data, static_cast<std::uint32_t>(recordBytes_));
        put(data, std::uint32_t{0}); // invalidation bytes
        // The second link is the head of the channel chain, the time channel, which is there even
        // without columns.
        blocks[static_cast<std::size_t>(channelGroup)].links = {-1, channelBlocks[0], -1, -1, -1, -1};
        blocks[static_cast<std::size_t>(channelGroup)].data = data;
    }

    // Only now are all lengths final, so indices can become file offsets. The HD, for instance,
    // starts at 64 with 6 links and 32 data bytes, 104 in all, and the next block therefore starts
    // at 168.
    std::vector<std::uint64_t> at(blocks.size());
    std::uint64_t offset = kIdBlock;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].length == 0) {
            blocks[i].length = kHeader + 8 * blocks[i].links.size() + blocks[i].data.size();
        }
        at[i] = offset;
        offset = aligned(offset + blocks[i].length);
    }
    // These two places are written again while rows arrive: the cycle count by update(), the list
    // by writeList().
    cycleCountAt_ = at[static_cast<std::size_t>(channelGroup)] + kCycleCountField;
    listAt_ = at[static_cast<std::size_t>(list)];

    // The ID block is padded by position: the version number goes to byte 28 and the flags to byte
    // 60, where kUnfinalizedField later finds them. "UnFinMF " remains the mark until finish()
    // replaces it.
    std::vector<unsigned char> file;
    put(file, "UnFinMF ", 8);
    put(file, "4.10    ", 8);
    put(file, "modelhst", 8);
    file.resize(28, 0);
    put(file, std::uint16_t{410});
    file.resize(60, 0);
    // The last DT block's length is brought up to date with the cycle count, and always tells
    // whole records: only the cycle count may lag (in the moment between the two writes).
    // (With "last DT length behind" set, readers take the block to the file's end, and
    // asammdf does so slowly: 100 s for 480 MB.)
    put(file, kCycleCountsBehind);
    put(file, std::uint16_t{0});
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Fills the gap that alignment left after the previous block, so that the buffer's size
        // equals the block's offset before its header goes in.
        file.resize(at[i], 0);
        if (static_cast<long>(i) == list) {
            continue; // written by writeList()
        }
        std::vector<unsigned char> head = blockHeader(blocks[i].id.c_str(), blocks[i].length, blocks[i].links.size());
        file.insert(file.end(), head.begin(), head.end());
        for (long link : blocks[i].links) {
            // Turns an index into the target's offset, and -1 into 0, the file's sign for no link.
            put(file, link < 0 ? std::uint64_t{0} : at[static_cast<std::size_t>(link)]);
        }
        file.insert(file.end(), blocks[i].data.begin(), blocks[i].data.end());
    }

    file_ = openForWriting(path_);
    if (file_ == nullptr) {
        failed(std::strerror(errno));
    }
    writeEnd(file.data(), file.size());
    // Moves the end past the list's reserved space before anything else is appended, so the first
    // data block cannot land inside it.
    end_ = std::max<std::uint64_t>(end_, listAt_ + listBytes(listCapacity_));
    writeList();
    // When compressing, rows wait in memory for a whole block; otherwise they wait up to 256 KiB,
    // the amount at which append() flushes.
    pending_.reserve(options_.compress ? rowsPerBlock_ * recordBytes_ : std::size_t{1} << 18);
    // A DT block is opened before its rows, which are then appended behind its header. A DZ block
    // is placed only once its rows have been compressed.
    if (!options_.compress) {
        startBlock();
    }
    lastUpdate_ = std::chrono::steady_clock::now();
    std::fflush(file_);
}

// Closes the file but does not finish it: rows still in pending_ are dropped, and the ID block
// keeps its unfinished mark unless finish() has run. After finish() file_ is null and nothing is
// left to do.
MdfWriter::~MdfWriter()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// Throws in every case, so the callers' code after an error check runs on success alone.
void MdfWriter::failed(const std::string& why) const
{
    throw RunError("-o " + name_ + ": cannot write the MDF file: " + why);
}

// Seeks before each write, because appended records alternate with fields updated further up. end_
// can only grow: writing 8 bytes at offset 80 of a file that ends at 5000 leaves it at 5000, and
// the next writeEnd() continues there.
void MdfWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size)
{
#ifdef _WIN32
    const int sought = _fseeki64(file_, static_cast<long long>(offset), SEEK_SET);
#else
    const int sought = fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
#endif
    if (sought != 0 || std::fwrite(data, 1, size, file_) != size) {
        failed(std::strerror(errno));
    }
    end_ = std::max(end_, offset + size);
}

void MdfWriter::writeEnd(const void* data, std::size_t size)
{
    writeAt(end_, data, size);
}

// The DL being filled, rewritten whole: its links and offsets so far, the rest of the space it
// was given left as zeros after them.
void MdfWriter::writeList()
{
    // The header announces just the links in use, and the data section starts right behind them.
    // With 2 blocks that is 3 links and a data section at byte 48, with 3 blocks at byte 56. Since
    // the whole section moves with every new link, the list is written anew and not patched.
    const std::size_t count = listLinks_.size();
    std::vector<unsigned char> out = blockHeader("##DL", listBytes(listCapacity_), 1 + count);
    // No next list yet; startBlock() fills in this link when the list is full and a successor
    // exists.
    put(out, std::uint64_t{0});
    for (std::uint64_t link : listLinks_) {
        put(out, link);
    }
    put(out, std::uint8_t{0}); // offsets given, blocks of any length
    out.resize(out.size() + 3, 0);
    put(out, static_cast<std::uint32_t>(count));
    for (std::uint64_t offset : listOffsets_) {
        put(out, offset);
    }
    // Brings the block up to its announced length, which covers the full capacity.
    out.resize(listBytes(listCapacity_), 0);
    writeAt(listAt_, out.data(), out.size());
}

// A data block at the file's end (a new DL before it when the current one is full).
void MdfWriter::startBlock()
{
    // Decided before the new block is entered, so a list is replaced only when one more block is
    // needed than it can hold.
    const bool newList = listLinks_.size() == listCapacity_;
    const std::uint64_t previousList = listAt_;
    if (newList) {
        // From here listAt_ means the new list; previousList keeps the old place for the link
        // written at the end. The old list needs no other change, as its content was written when
        // its last block was entered.
        listAt_ = aligned(end_);
        listCapacity_ = std::min(listCapacity_ * 2, kMaxListCapacity);
        listLinks_.clear();
        listOffsets_.clear();
        end_ = listAt_ + listBytes(listCapacity_);
        writeList();
    }
    blockAt_ = aligned(end_);
    // The length 24 describes a valid block without records. append() and update() raise it after
    // the records are in the file.
    if (!options_.compress) {
        const std::vector<unsigned char> head = blockHeader("##DT", kHeader, 0);
        writeAt(blockAt_, head.data(), head.size());
        rowsInBlock_ = 0;
    }
    listLinks_.push_back(blockAt_);
    // The offset counts record bytes before compression in all earlier blocks, so callers must add
    // the previous block to dataBytes_ before coming here and must not add the new one.
    listOffsets_.push_back(dataBytes_);
    // When compressing, the block is not in the file yet, and closeCompressedBlock() writes the
    // list after it. Here the DT header is already there to be linked.
    if (!options_.compress) {
        writeList();
    }
    // The old list is linked to the new one last, after the new list has been written, so the
    // chain does not lead to a place without a DL.
    if (newList) {
        const std::uint64_t at = listAt_;
        writeAt(previousList + kHeader, &at, sizeof at);
        // back to the block's end for the records
    }
}

// `bits` must hold at least as many values as there are channels; they are copied as bit patterns
// without passing through float, so NaN payloads stay as they are. The row first goes to pending_,
// and reaches the file with a later flush or block.
void MdfWriter::append(double time, std::span<const std::uint32_t> bits)
{
    // A full block is closed when the next row comes, not when its last row is added, so no empty
    // block is started at the end of the data.
    if (options_.compress) {
        if (rowsInBlock_ == rowsPerBlock_) {
            closeCompressedBlock();
        }
    } else if (rowsInBlock_ == rowsPerBlock_) {
        // The waiting rows must go out before startBlock(), since they belong directly behind the
        // old block's records. The length sits 8 bytes into the block, after the id and 4 reserved
        // bytes: 50 rows of 20 bytes give 24 + 1000 = 1024.
        flushRecords();
        const std::uint64_t length = kHeader + rowsInBlock_ * recordBytes_;
        writeAt(blockAt_ + 8, &length, sizeof length);
        // Added before startBlock(), which takes this sum as the data offset of the new block.
        dataBytes_ += rowsInBlock_ * recordBytes_;
        startBlock();
    }
    const std::size_t at = pending_.size();
    pending_.resize(at + recordBytes_);
    std::memcpy(pending_.data() + at, &time, sizeof time);
    std::memcpy(pending_.data() + at + 8, bits.data(), 4 * columns_);
    ++rowsInBlock_;
    ++rows_;
    // Collecting 256 KiB saves a seek and a write per row. Compressed rows are left to
    // closeCompressedBlock(), which needs the whole block in memory.
    if (!options_.compress && pending_.size() >= (std::size_t{1} << 18)) {
        flushRecords();
    }
    // The clock is asked every few rows, less often the faster they come.
    if (++sinceClock_ >= clockEvery_) {
        sinceClock_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastClock_ < std::chrono::milliseconds(2)) {
            clockEvery_ = std::min<std::size_t>(clockEvery_ * 2, 4096);
        } else if (clockEvery_ > 1) {
            clockEvery_ /= 2;
        }
        lastClock_ = now;
        // Updates are driven by incoming rows: while none arrive, the file stays as the last
        // update left it.
        if (now - lastUpdate_ >= options_.updateEvery) {
            update();
        }
    }
}

// For uncompressed data only. It writes at end_, which must still be the end of the current DT
// block's records; nothing else may be appended to the file while that block is open.
void MdfWriter::flushRecords()
{
    if (!pending_.empty()) {
        writeEnd(pending_.data(), pending_.size());
        pending_.clear();
    }
}

// The rows waiting in memory as one DZ block: deflate of the records transposed (the first
// byte of every record, then the second, ...), which packs the slowly changing bytes together.
void MdfWriter::closeCompressedBlock()
{
#if MODELHOST_HAVE_ZLIB
    // update() also comes here when no row has arrived since the last block, and an empty block
    // would use up a place in the list for nothing.
    if (rowsInBlock_ == 0) {
        return;
    }
    const std::size_t rows = rowsInBlock_, size = pending_.size();
    std::vector<unsigned char> transposed(size);
    for (std::size_t row = 0; row < rows; ++row) {
        const unsigned char* record = pending_.data() + row * recordBytes_;
        for (std::size_t byte = 0; byte < recordBytes_; ++byte) {
            // With 3 rows of 20 bytes, byte 1 of row 2 goes to 1 * 3 + 2 = 5. inflate() reverses
            // exactly this index.
            transposed[byte * rows + row] = record[byte];
        }
    }
    // compressBound() gives the largest size deflate may need, so the output has room even for
    // rows that do not shrink. The 24 bytes in front are the DZ fields filled in below; level 1
    // favours speed over size.
    uLongf packed = compressBound(static_cast<uLong>(size));
    std::vector<unsigned char> out(kHeader + 24 + packed);
    if (compress2(out.data() + kHeader + 24, &packed, transposed.data(), static_cast<uLong>(size), 1) != Z_OK) {
        failed("zlib could not compress a block");
    }
    // Cuts the buffer to what zlib really used, so out.size() is the block's exact length for its
    // header.
    out.resize(kHeader + 24 + packed);
    const std::vector<unsigned char> head = blockHeader("##DZ", out.size(), 0);
    std::memcpy(out.data(), head.data(), head.size());
    // Together 2 + 1 + 1 + 4 + 8 + 8 = 24 bytes, the space left free before the compressed data.
    // The record length is stored because the reader needs it to undo the transposition.
    std::vector<unsigned char> fields;
    put(fields, "DT", 2);
    put(fields, std::uint8_t{1}); // transposed, then deflate
    put(fields, std::uint8_t{0});
    put(fields, static_cast<std::uint32_t>(recordBytes_));
    put(fields, static_cast<std::uint64_t>(size));
    put(fields, static_cast<std::uint64_t>(packed));
    std::memcpy(out.data() + kHeader, fields.data(), fields.size());
    // Order matters: startBlock() chooses the place and enters it in the list in memory, then the
    // block is written, and only then the list that names it. dataBytes_ grows last, so the list
    // got the offset at which this block's data begins.
    startBlock();
    writeAt(blockAt_, out.data(), out.size());
    writeList();
    dataBytes_ += size;
    pending_.clear();
    rowsInBlock_ = 0;
#endif
}

// Brings the file to a state that can be read while writing goes on. Records and block length come
// first and the cycle count after them, so the count does not run ahead of the records. When
// compressing, each update closes a block, which may then hold fewer than rowsPerBlock_ rows.
void MdfWriter::update()
{
    if (options_.compress) {
        closeCompressedBlock();
    } else {
        flushRecords();
        const std::uint64_t length = kHeader + rowsInBlock_ * recordBytes_;
        writeAt(blockAt_ + 8, &length, sizeof length);
    }
    // The field is 8 bytes wide, whatever width rows_ has on the platform.
    const auto rows = static_cast<std::uint64_t>(rows_);
    writeAt(cycleCountAt_, &rows, sizeof rows);
    if (std::fflush(file_) != 0) {
        failed(std::strerror(errno));
    }
    lastUpdate_ = std::chrono::steady_clock::now();
}

// Writes the remaining rows and the final count, then changes the ID block from unfinished to
// finished and clears its flags. The order keeps the file marked unfinished until its counts are
// right. A call after success does nothing, and no row may be appended afterwards, as the file is
// closed.
void MdfWriter::finish()
{
    if (finished_) {
        return;
    }
    update();
    const char id[8] = {'M', 'D', 'F', ' ', ' ', ' ', ' ', ' '};
    writeAt(0, id, sizeof id);
    const std::uint16_t none = 0;
    writeAt(kUnfinalizedField, &none, sizeof none);
    // The member is cleared before closing, so the destructor does not close the file a second
    // time when failed() throws.
    std::FILE* file = file_;
    file_ = nullptr;
    const bool flushed = std::fflush(file) == 0;
    // fclose() may overwrite errno, so the reason for a failed flush is kept first.
    const int code = errno;
    if (std::fclose(file) != 0 || !flushed) {
        failed(std::strerror(flushed ? errno : code));
    }
    finished_ = true;
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// The largest inflated block the reader accepts; inflate() allocates by a size read from the file
// and checks it against this first.
constexpr std::uint64_t kMaxInflated = std::uint64_t{64} << 20;

// Asks for a regular file before opening, because opening a pipe could block and reading from it
// would take bytes that the real reader needs. Any failure counts as no.
bool hasMdfStart(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    char start[8] = {};
    const bool read = std::fread(start, 1, sizeof start, in) == sizeof start;
    std::fclose(in);
    return read && (std::memcmp(start, "MDF     ", 8) == 0 || std::memcmp(start, "UnFinMF ", 8) == 0);
}

// dataAt and dataLength are set for each block read, so a caller that left `data` empty can still
// fetch parts of the section itself.
struct Block {
    std::uint64_t at = 0;
    std::string id;
    std::uint64_t length = 0;
    std::vector<std::uint64_t> links;
    std::vector<unsigned char> data; // only when asked for
    std::uint64_t dataAt = 0, dataLength = 0;
};

// `linear` is set only for a conversion that changes values, namely value = factor * raw + offset.
// layOut() accepts that for the time channel alone.
struct Channel {
    std::string name;
    std::uint8_t type = 0, sync = 0, dataType = 0, bitOffset = 0;
    std::uint32_t byteOffset = 0, bitCount = 0;
    bool linear = false;
    double factor = 1.0, offset = 0.0;
};

struct Group {
    std::uint64_t recordId = 0, cycles = 0;
    std::uint16_t flags = 0;
    std::uint32_t dataBytes = 0, invalidBytes = 0;
    std::vector<Channel> channels;
    // Records of such a group carry their own length in the data instead of using dataBytes. They
    // can be skipped but not read as a trace.
    bool variable() const { return (flags & 1) != 0; }
};

const char* typeName(std::uint8_t type)
{
    switch (type) {
    case 0: return "unsigned integer";
    case 1: return "unsigned integer (big endian)";
    case 2: return "signed integer";
    case 3: return "signed integer (big endian)";
    case 4: return "float";
    case 5: return "float (big endian)";
    default: return "non-numeric";
    }
}

// Opening checks the whole structure and picks the one channel group that makes up the trace;
// after that next() streams records without holding the data in memory. Below it, nextRecord()
// finds the records of that group, readData() joins the blocks into one stream of bytes, and
// nextBlock() walks the lists.
class MdfTraceSource final : public TraceSource {
public:
    MdfTraceSource(const std::string& path, std::string_view displayName)
        : path_(path), source_(displayName.empty() ? std::string_view(path) : displayName)
    {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            throw InputError(source_ + ": cannot open: " + std::strerror(errno));
        }
        // The destructor does not run for an object whose constructor throws, so the file has to
        // be closed here.
        try {
            open();
        } catch (...) {
            std::fclose(file_);
            file_ = nullptr;
            throw;
        }
    }
    ~MdfTraceSource() override
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    MdfTraceSource(const MdfTraceSource&) = delete;
    MdfTraceSource& operator=(const MdfTraceSource&) = delete;

    const std::string& source() const override { return source_; }
    const std::vector<std::string>& columns() const override { return columns_; }
    bool isMat() const override { return false; }
    std::string where(std::size_t line) const override { return "record " + std::to_string(line); }
    std::vector<std::string> notes() const override { return notes_; }

    bool next(TraceRow& row) override
    {
        // With a trusted count the trace ends there, even if more bytes follow. Without one it
        // ends where the data ends, and the count is ignored.
        if (finalized_ && records_ == group_.cycles) {
            return false;
        }
        const unsigned char* record = nextRecord();
        if (record == nullptr) {
            if (finalized_) {
                fail("the data ends after " + std::to_string(records_) + " of the " + std::to_string(group_.cycles) +
                     " records its channel group announces (is the file cut short?)");
            }
            return false;
        }
        // Counted before the values are taken: timeOf() uses records_ - 1 and error messages use
        // records_ as a number starting at 1.
        ++records_;
        row.line = static_cast<std::size_t>(records_);
        // The offsets were checked against the record's size in layOut(), so the direct reads need
        // no test of their own. `record` may point into a buffer that the next read replaces, so
        // all values are taken now.
        row.time = timeDirect_ >= 0 ? get<double>(record + timeDirect_) : timeOf(record);
        row.values.resize(values_.size());
        for (std::size_t i = 0; i < values_.size(); ++i) {
            // FLOAT32 little endian, the common case, straight from the record
            row.values[i] = direct_[i] >= 0 ? get<std::uint32_t>(record + direct_[i]) : bitsOf(values_[i], record);
        }
        return true;
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw InputError(source_ + ": " + why); }
    [[noreturn]] void failAt(const Block& block, const std::string& why) const
    {
        fail("the " + block.id + " block at offset " + std::to_string(block.at) + ": " + why);
    }

    void readAt(std::uint64_t at, void* out, std::size_t size, const std::string& what)
    {
        // Written as two comparisons because at + size could wrap around for a wild offset. With
        // 100 bytes in the file, at = 90 and size = 20 fails as 20 > 10.
        if (at > size_ || size > size_ - at) {
            fail(what + " at offset " + std::to_string(at) + " lies past the file's end (" + std::to_string(size_) +
                 " bytes; is the file cut short?)");
        }
#ifdef _WIN32
        const int sought = _fseeki64(file_, static_cast<long long>(at), SEEK_SET);
#else
        const int sought = fseeko(file_, static_cast<off_t>(at), SEEK_SET);
#endif
        if (sought != 0 || std::fread(out, 1, size, file_) != size) {
            fail("cannot read " + what + " at offset " + std::to_string(at));
        }
    }

    // The block at `at`, one of `ids`; its data section read when at most `maxData` bytes.
    // A block may run past the file's end only where `open` allows (the DT being written).
    Block readBlock(std::uint64_t at, std::initializer_list<const char*> ids, const std::string& what,
                    std::uint64_t maxData, bool openEnded = false)
    {
        Block block;
        block.at = at;
        block.id = "##??";
        unsigned char head[kHeader];
        readAt(at, head, sizeof head, what);
        block.id.assign(reinterpret_cast<const char*>(head), 4);
        bool known = false;
        for (const char* id : ids) {
            known = known || block.id == id;
        }
        if (!known) {
            std::string expected;
            for (const char* id : ids) {
                expected += (expected.empty() ? "" : " or ") + std::string(id);
            }
            fail(what + " at offset " + std::to_string(at) + ": expected a " + expected + " block, found " +
                 detail::quoted(block.id) + " (a link that points elsewhere)");
        }
        block.length = get<std::uint64_t>(head + 8);
        const std::uint64_t links = get<std::uint64_t>(head + 16);
        // The subtraction cannot go below zero: reading the header has already shown that `at`
        // lies inside the file.
        if (block.length > size_ - at) {
            if (!openEnded) {
                failAt(block, "its length " + std::to_string(block.length) + " runs past the file's end (" +
                                  std::to_string(size_) + " bytes; is the file cut short?)");
            }
            block.length = size_ - at; // the DT being written: up to the file's end
        }
        // Dividing avoids an overflow that links * 8 could have with a huge count. A block of 64
        // bytes has room for (64 - 24) / 8 = 5 links. The check also bounds the allocation below
        // by the file's size.
        if (block.length < kHeader || links > (block.length - kHeader) / 8) {
            failAt(block, "its length " + std::to_string(block.length) + " does not hold its " + std::to_string(links) +
                              " links");
        }
        if (links > 0) {
            block.links.resize(links);
            readAt(at + kHeader, block.links.data(), links * 8, what);
        }
        block.dataAt = at + kHeader + links * 8;
        block.dataLength = block.length - kHeader - links * 8;
        // A maxData of 0 means that the section is not wanted, whatever its size. Otherwise the
        // limit is tested before memory is taken for it.
        if (maxData > 0) {
            if (block.dataLength > maxData) {
                failAt(block, "its data section of " + std::to_string(block.dataLength) + " bytes is larger than " +
                                  std::to_string(maxData) + " (a length that does not fit)");
            }
            block.data.resize(block.dataLength);
            readAt(block.dataAt, block.data.data(), block.data.size(), what);
        }
        return block;
    }

    // Looks at the data actually loaded, so a data minimum makes sense only for a block read with
    // a maxData above 0. Callers index links and data freely after this check.
    void needLinks(const Block& block, std::size_t links, std::size_t data)
    {
        if (block.links.size() < links || block.data.size() < data) {
            failAt(block, "too short: " + std::to_string(block.links.size()) + " links and " +
                              std::to_string(block.data.size()) + " data bytes, expected at least " +
                              std::to_string(links) + " and " + std::to_string(data));
        }
    }

    // Each block of a chain once: a link back into the chain is a circle.
    void visit(std::set<std::uint64_t>& seen, std::uint64_t at, const std::string& what)
    {
        // insert() reports false for an offset already in the set. This is what ends the loops
        // over linked blocks in a damaged file.
        if (!seen.insert(at).second) {
            fail("the " + what + " blocks link in a circle (back to offset " + std::to_string(at) + ")");
        }
    }

    // A missing link gives an empty text. The text ends at the first NUL, or with the block if
    // there is none, so the padding is not part of it.
    std::string text(std::uint64_t at, const std::string& what)
    {
        if (at == 0) {
            return {};
        }
        Block block = readBlock(at, {"##TX", "##MD"}, what, std::uint64_t{1} << 20);
        const auto end = std::find(block.data.begin(), block.data.end(), 0);
        return std::string(block.data.begin(), end);
    }

    void open()
    {
        std::error_code error;
        // Taken once; later bounds are measured against this size, so what a writer adds to the
        // file afterwards is not seen.
        size_ = std::filesystem::file_size(std::filesystem::path(path_), error);
        if (error) {
            fail("cannot read: " + error.message());
        }
        unsigned char id[kIdBlock];
        if (size_ < kIdBlock) {
            fail("not an MDF file: " + std::to_string(size_) + " bytes, shorter than the 64-byte ID block");
        }
        readAt(0, id, sizeof id, "the ID block");
        const bool unfinished = std::memcmp(id, "UnFinMF ", 8) == 0;
        if (!unfinished && std::memcmp(id, "MDF     ", 8) != 0) {
            fail("not an MDF file (it does not start with \"MDF     \" or \"UnFinMF \")");
        }
        const std::uint16_t version = get<std::uint16_t>(id + 28);
        if (version < 400 || version >= 500) {
            fail("MDF version " + std::to_string(version) + ": only MDF 4 files are read");
        }
        // The two flags are independent. This writer sets 1, so its unfinished files are read to
        // the end of the data; a file with only 4 set still has a count to be held to.
        flags_ = unfinished ? get<std::uint16_t>(id + kUnfinalizedField) : 0;
        finalized_ = !unfinished || (flags_ & kCycleCountsBehind) == 0;

        // A maxData of 0 is enough, since only the link to the first data group is used.
        Block header = readBlock(kIdBlock, {"##HD"}, "the header", 0);
        needLinks(header, 1, 0);
        // Every channel group with its data group; the trace is the one with records.
        struct Found {
            // Each candidate keeps all groups of its data group, not just its own: records of the
            // others may lie between its records and must be recognized to be skipped. `which` is
            // its index among them.
            std::uint64_t groupAt, data;
            std::uint8_t idBytes;
            std::vector<Group> groups;
            std::size_t which;
        };
        std::vector<Found> candidates;
        std::set<std::uint64_t> groupsSeen;
        std::size_t groupCount = 0;
        for (std::uint64_t at = header.links[0]; at != 0;) {
            visit(groupsSeen, at, "##DG");
            Block dg = readBlock(at, {"##DG"}, "a data group", 1 << 16);
            needLinks(dg, 3, 1);
            const std::uint8_t idBytes = dg.data[0];
            // nextRecord() reads the id into an 8-byte buffer, and these are the widths it can
            // widen to a 64-bit number.
            if (idBytes != 0 && idBytes != 1 && idBytes != 2 && idBytes != 4 && idBytes != 8) {
                failAt(dg, "record ids of " + std::to_string(idBytes) + " bytes (expected 0, 1, 2, 4 or 8)");
            }
            std::vector<Group> groups;
            std::set<std::uint64_t> seen;
            for (std::uint64_t cg = dg.links[1]; cg != 0;) {
                visit(seen, cg, "##CG");
                Block block = readBlock(cg, {"##CG"}, "a channel group", 1 << 16);
                // 32 data bytes reach to the end of the last field read below, the 4 invalidation
                // bytes at offset 28.
                needLinks(block, 2, 32);
                Group group;
                group.recordId = get<std::uint64_t>(block.data.data());
                group.cycles = get<std::uint64_t>(block.data.data() + 8);
                group.flags = get<std::uint16_t>(block.data.data() + 16);
                group.dataBytes = get<std::uint32_t>(block.data.data() + 24);
                group.invalidBytes = get<std::uint32_t>(block.data.data() + 28);
                // The channels of a variable-length group are not needed. The group itself is
                // kept, because its records may have to be skipped.
                if (!group.variable()) {
                    readChannels(group, block.links[1]);
                }
                groups.push_back(std::move(group));
                cg = block.links[0];
            }
            // Without ids nothing tells which group a record belongs to, or how long it is.
            if (groups.size() > 1 && idBytes == 0) {
                failAt(dg, std::to_string(groups.size()) + " channel groups share the data without record ids");
            }
            for (std::size_t i = 0; i < groups.size(); ++i) {
                ++groupCount;
                if (!groups[i].variable() && !groups[i].channels.empty()) {
                    candidates.push_back({at, dg.links[2], idBytes, groups, i});
                }
            }
            at = dg.links[0];
        }
        if (candidates.empty()) {
            fail(groupCount == 0 ? std::string("no channel group: the file holds no measurement")
                                 : "none of its " + std::to_string(groupCount) + " channel groups holds channels");
        }
        if (candidates.size() > 1) {
            // The groups without records are left out (an empty trace if all are empty).
            std::vector<Found> holding;
            for (Found& found : candidates) {
                // In an unfinished file a count of 0 proves nothing, so there a link to data is
                // enough to stay in the choice.
                if (found.data != 0 && (found.groups[found.which].cycles > 0 || !finalized_)) {
                    holding.push_back(std::move(found));
                }
            }
            if (holding.empty()) {
                holding.push_back(std::move(candidates[0]));
            }
            candidates = std::move(holding);
        }
        if (candidates.size() > 1) {
            fail(std::to_string(candidates.size()) +
                 " channel groups hold records; a trace is one (time and its columns): write one group per file");
        }
        Found& found = candidates[0];
        idBytes_ = found.idBytes;
        groups_ = std::move(found.groups);
        // group_ is a copy for quick access; groups_ keeps the full set for looking up record ids.
        group_ = groups_[found.which];
        for (const Group& group : groups_) {
            // A record of more than 16 MiB is no trace's: a count that does not fit.
            const std::uint64_t record = std::uint64_t{group.dataBytes} + group.invalidBytes;
            if (!group.variable() && record > (std::uint64_t{1} << 24)) {
                fail("a channel group's records of " + std::to_string(record) + " bytes do not fit");
            }
        }
        // The invalidation bytes follow the data in every record and are read with it, or the next
        // record would start too early: 20 data bytes and 1 invalidation byte make a step of 21.
        record_.resize(std::size_t{group_.dataBytes} + group_.invalidBytes);
        layOut();
        startData(found.data);
    }

    void readChannels(Group& group, std::uint64_t first)
    {
        std::set<std::uint64_t> seen;
        for (std::uint64_t at = first; at != 0;) {
            visit(seen, at, "##CN");
            Block block = readBlock(at, {"##CN"}, "a channel", 1 << 16);
            // The conversion is the fifth link, and the last field used ends at data byte 12.
            needLinks(block, 5, 16);
            Channel channel;
            channel.name = text(block.links[2], "a channel's name");
            channel.type = block.data[0];
            channel.sync = block.data[1];
            channel.dataType = block.data[2];
            channel.bitOffset = block.data[3];
            channel.byteOffset = get<std::uint32_t>(block.data.data() + 4);
            channel.bitCount = get<std::uint32_t>(block.data.data() + 8);
            // A composition is refused here, for whichever group it occurs in, before the trace's
            // group has been chosen.
            if (block.links[1] != 0) {
                fail("channel " + detail::visibleName(channel.name) +
                     " is a structure or an array (composition): not a trace column");
            }
            if (block.links[4] != 0) {
                readConversion(channel, block.links[4]);
            }
            group.channels.push_back(std::move(channel));
            at = block.links[0];
        }
    }

    void readConversion(Channel& channel, std::uint64_t at)
    {
        Block block = readBlock(at, {"##CC"}, "a conversion", 1 << 16);
        needLinks(block, 0, 24);
        const std::uint8_t type = block.data[0];
        const std::uint16_t values = get<std::uint16_t>(block.data.data() + 6);
        if (type == 0) {
            return;
        }
        // The two parameters follow 24 fixed bytes, so 40 are needed. Anything but a linear
        // conversion is refused, for the time as well.
        if (type != 1 || values < 2 || block.data.size() < 24 + 16) {
            fail("channel " + detail::visibleName(channel.name) + " has a conversion of type " + std::to_string(type) +
                 ": only linear ones are read, and only for the time (a column's bits would change)");
        }
        channel.offset = get<double>(block.data.data() + 24);
        channel.factor = get<double>(block.data.data() + 32);
        // An offset of 0 and a factor of 1 change nothing, so such a channel is treated as if it
        // had no conversion: a column may carry it, and a time may still be read directly.
        channel.linear = !(channel.offset == 0.0 && channel.factor == 1.0);
    }

    // The master channel and the columns, each checked against the record.
    void layOut()
    {
        std::set<std::string> names;
        for (std::size_t i = 0; i < group_.channels.size(); ++i) {
            const Channel& channel = group_.channels[i];
            // The visible form serves messages only; comparing and reporting columns uses the name
            // as stored.
            const std::string name = detail::visibleName(channel.name);
            const bool master = channel.type == 2 || channel.type == 3;
            if (master) {
                if (time_ >= 0) {
                    fail("the channel group has two master channels");
                }
                time_ = static_cast<long>(i);
            } else if (channel.type != 0) {
                fail("channel " + name + " is of kind " + std::to_string(channel.type) +
                     " (variable length, synchronization or virtual): not a trace column");
            } else if (channel.linear) {
                fail("channel " + name + " has a linear conversion: a column's bits would change");
            }
            // This kind has no bytes in the record, so the checks of type and position below do
            // not apply.
            if (channel.type == 3) {
                continue; // virtual: the record's number
            }
            if (channel.dataType > 5) {
                fail("channel " + name + " holds " + typeName(channel.dataType) + " data (type " +
                     std::to_string(channel.dataType) + "): not a number");
            }
            const bool isFloat = channel.dataType == 4 || channel.dataType == 5;
            // A float must start on a whole byte and have 32 or 64 bits; an integer may start at
            // bits 0 to 7. Its last byte must lie in the data bytes, not the invalidation bytes:
            // 12 bits from bit 4 of byte 6 take 2 bytes and need a record of at least 8.
            if ((isFloat && (channel.bitOffset != 0 || (channel.bitCount != 32 && channel.bitCount != 64))) ||
                channel.bitCount == 0 || channel.bitCount > 64 || channel.bitOffset > 7 ||
                (std::uint64_t{channel.byteOffset} + (channel.bitOffset + channel.bitCount + 7) / 8 > group_.dataBytes)) {
                fail("channel " + name + ": " + std::to_string(channel.bitCount) + " bits at byte " +
                     std::to_string(channel.byteOffset) + " bit " + std::to_string(channel.bitOffset) +
                     " do not fit its " + std::to_string(group_.dataBytes) + "-byte record as a " +
                     typeName(channel.dataType));
            }
            if (master) {
                continue;
            }
            // The time channel is left out of this, so a column may share its name with the
            // master.
            if (!names.insert(channel.name).second) {
                fail("two channels are named " + name);
            }
            if (channel.name.empty()) {
                fail("a channel has no name");
            }
            // The channel is accepted with a note, as many such values do fit; bitsOf() stops at
            // the first that does not.
            if (!(isFloat && channel.bitCount == 32)) {
                const std::string kind = isFloat ? std::string("float64")
                                                 : std::string(typeName(channel.dataType)) + " of " +
                                                       std::to_string(channel.bitCount) + " bits";
                notes_.push_back(source_ + ": channel " + name + " is " + kind +
                                 ", read as binary32 (refused at a value that would change)");
            }
            // columns_, values_ and direct_ run in parallel, one entry per column, and must be
            // extended together. values_ holds the channel's index, which differs from the
            // column's number because the master is skipped.
            columns_.push_back(channel.name);
            values_.push_back(i);
            direct_.push_back(channel.dataType == 4 && channel.bitCount == 32 && channel.bitOffset == 0
                                  ? static_cast<long>(channel.byteOffset)
                                  : -1);
        }
        if (time_ < 0) {
            fail("the channel group has no master (time) channel");
        }
        const Channel& time = group_.channels[static_cast<std::size_t>(time_)];
        // The same shape this writer gives its time channel. Any other time goes through timeOf().
        if (time.type == 2 && time.dataType == 4 && time.bitCount == 64 && time.bitOffset == 0 && !time.linear) {
            timeDirect_ = static_cast<long>(time.byteOffset);
        }
    }

    std::uint64_t rawOf(const Channel& channel, const unsigned char* record) const
    {
        const bool big = channel.dataType == 1 || channel.dataType == 3 || channel.dataType == 5;
        if (!big && channel.bitOffset == 0 && channel.bitCount == 32) {
            return get<std::uint32_t>(record + channel.byteOffset);
        }
        if (!big && channel.bitOffset == 0 && channel.bitCount == 64) {
            return get<std::uint64_t>(record + channel.byteOffset);
        }
        // Counts every byte the value touches, including those it fills only in part. The loop
        // takes them from the most significant down: the little-endian bytes 34 12 (hex) are read
        // as 12, then 34, giving 0x1234.
        const std::size_t bytes = (channel.bitOffset + channel.bitCount + 7) / 8;
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::uint64_t byte = record[channel.byteOffset + (big ? i : bytes - 1 - i)];
            raw = raw << 8 | byte;
        }
        raw >>= channel.bitOffset;
        // Removes bits of neighbouring values above this one. 64 is left out because shifting by
        // the full width is undefined in C++.
        if (channel.bitCount < 64) {
            raw &= (std::uint64_t{1} << channel.bitCount) - 1;
        }
        return raw;
    }

    // A channel's value as a double (exact for every type but 64-bit integers).
    double valueOf(const Channel& channel, const unsigned char* record) const
    {
        const std::uint64_t raw = rawOf(channel, record);
        switch (channel.dataType) {
        case 4:
        case 5:
            if (channel.bitCount == 32) {
                return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
            }
            return std::bit_cast<double>(raw);
        case 2:
        case 3:
            // Extends the sign by setting the bits above the value: the 12-bit 0xFFE has its top
            // bit set and becomes -2. At 64 bits there is nothing to extend, and the cast alone
            // gives the sign.
            if (channel.bitCount < 64 && (raw >> (channel.bitCount - 1)) != 0) {
                return static_cast<double>(static_cast<std::int64_t>(raw | ~((std::uint64_t{1} << channel.bitCount) - 1)));
            }
            return static_cast<double>(static_cast<std::int64_t>(raw));
        default: return static_cast<double>(raw);
        }
    }

    double timeOf(const unsigned char* record) const
    {
        const Channel& channel = group_.channels[static_cast<std::size_t>(time_)];
        // A virtual master counts the records from 0. With a factor of 0.01 and an offset of 0,
        // the third record has raw value 2 and time 0.02.
        const double raw = channel.type == 3 ? static_cast<double>(records_ - 1) : valueOf(channel, record);
        return channel.linear ? channel.factor * raw + channel.offset : raw;
    }

    std::uint32_t bitsOf(std::size_t index, const unsigned char* record) const
    {
        const Channel& channel = group_.channels[index];
        const bool isFloat = channel.dataType == 4 || channel.dataType == 5;
        // Handles the binary32 columns that could not be read directly, such as big-endian ones.
        // The bits are passed on without becoming a float, so NaNs come through unchanged.
        if (isFloat && channel.bitCount == 32) {
            return static_cast<std::uint32_t>(rawOf(channel, record));
        }
        const double value = valueOf(channel, record);
        // The value is narrowed and compared with itself widened again: the integer 16777217
        // becomes 16777216 and is refused. Integers of more than 53 bits must also lie below 2^53,
        // because a larger one may have been rounded on its way to double, which the comparison
        // could not show.
        const float narrow = static_cast<float>(value);
        // A float64 NaN keeps the upper bits of its payload; any other value must be exact.
        const bool exact = std::isnan(value) || (static_cast<double>(narrow) == value &&
                                                 (isFloat || channel.bitCount <= 53 || std::fabs(value) < 0x1p53));
        if (!exact) {
            fail("channel " + detail::visibleName(channel.name) + " record " + std::to_string(records_) + ": " +
                 shortestDouble(value) + " is no binary32; a trace column holds binary32 values");
        }
        return std::bit_cast<std::uint32_t>(narrow);
    }

    // Prints 17 significant digits, enough to tell any two doubles apart, so 0.1 appears as
    // 0.10000000000000001.
    static std::string shortestDouble(double value)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }

    // ---- the data: DT and DZ blocks, alone or listed by DLs (under an HL) ----

    void startData(std::uint64_t at)
    {
        if (at == 0) {
            return; // no records
        }
        // Read here just to learn the kind of block; nextBlock() reads data blocks again and
        // applies the strict length check. Running past the end is allowed because a lone DT may
        // still have been growing.
        Block top = readBlock(at, {"##DT", "##DZ", "##DL", "##HL", "##DV", "##DI"}, "the data", 0, true);
        if (top.id == "##DV" || top.id == "##DI") {
            failAt(top, "data stored by columns is not read");
        }
        if (top.id == "##HL") {
            top = readBlock(at, {"##HL"}, "the data", 1 << 16);
            needLinks(top, 1, 0);
            nextList_ = top.links[0];
        } else if (top.id == "##DL") {
            // The list is not followed yet: nextBlock() loads one DL at a time as the records are
            // consumed.
            nextList_ = at;
        } else {
            single_ = at;
        }
    }

    // The next data block into the stream; false at the end of the data.
    bool nextBlock()
    {
        std::uint64_t at = 0;
        bool last = false;
        // A lone block is used once. Clearing single_ makes the next call fall through to the
        // lists, which are empty, and so report the end.
        if (single_ != 0) {
            at = single_;
            single_ = 0;
            last = true;
        } else {
            // A loop rather than an if, since a list may name no blocks at all and the next one
            // must then be tried.
            while (listIndex_ == listLinks_.size()) {
                if (nextList_ == 0) {
                    return false;
                }
                visit(listsSeen_, nextList_, "##DL");
                // The section is not loaded because only the count at its byte 4 is needed; the
                // offsets stored there are not used, as the blocks are read in sequence.
                Block list = readBlock(nextList_, {"##DL"}, "a data list", 0);
                if (list.links.empty() || list.dataLength < 8) {
                    failAt(list, "too short for a data list");
                }
                std::uint32_t count = 0;
                readAt(list.dataAt + 4, &count, sizeof count, "a data list");
                // One link leads to the next list, the others to blocks. The sum is made in 64
                // bits so that the largest count does not wrap to 0.
                if (count + std::uint64_t{1} != list.links.size()) {
                    failAt(list, "it counts " + std::to_string(count) + " blocks but has " +
                                     std::to_string(list.links.size() - 1) + " links to them");
                }
                nextList_ = list.links[0];
                listLinks_.assign(list.links.begin() + 1, list.links.end());
                listIndex_ = 0;
            }
            at = listLinks_[listIndex_++];
            // Only the very last block of the whole chain may have an outdated length.
            last = listIndex_ == listLinks_.size() && nextList_ == 0;
        }
        if (at == 0) {
            fail("a data list links to no block (offset 0)");
        }
        const bool openEnded = last && (flags_ & kLastBlockLengthBehind) != 0;
        Block block = readBlock(at, {"##DT", "##DZ"}, "a data block", 0, openEnded);
        // Here the announced length may also be too small, so it is replaced by everything up to
        // the file's end.
        if (openEnded && block.id == "##DT") {
            block.length = size_ - at;
            block.dataLength = block.length - kHeader - 8 * block.links.size();
        }
        // Blocks may not overlap: together they are no larger than the file.
        dataSeen_ += block.length;
        if (dataSeen_ > size_) {
            failAt(block, "the data blocks together are larger than the file (blocks listed twice, or in a circle)");
        }
        // Just one source is filled: a DT is read from its range in the file as needed, a DZ is
        // unpacked whole into inflated_. The other is emptied, because readData() takes memory
        // before file.
        if (block.id == "##DT") {
            filePos_ = block.dataAt;
            fileEnd_ = block.dataAt + block.dataLength;
            inflated_.clear();
            inflatedPos_ = 0;
        } else {
            inflate(block);
            filePos_ = fileEnd_ = 0;
        }
        return true;
    }

    void inflate(const Block& dz)
    {
        // The fields in order: the kind of block packed, the compression type, a reserved byte,
        // the record length, the original size and the packed size.
        unsigned char fields[24];
        if (dz.dataLength < sizeof fields) {
            failAt(dz, "too short for a compressed block");
        }
        readAt(dz.dataAt, fields, sizeof fields, "a compressed block");
        const std::uint8_t zip = fields[2];
        const std::uint32_t parameter = get<std::uint32_t>(fields + 4);
        const std::uint64_t original = get<std::uint64_t>(fields + 8);
        const std::uint64_t packed = get<std::uint64_t>(fields + 16);
        if (std::memcmp(fields, "DT", 2) != 0) {
            failAt(dz, "it holds a " + detail::quoted(std::string(reinterpret_cast<const char*>(fields), 2)) +
                           " block, not records (DT)");
        }
        // Less than the whole rest of the block is accepted, and what lies behind the packed bytes
        // is not used. dataLength was checked above, so the subtraction cannot wrap.
        if (packed > dz.dataLength - sizeof fields) {
            failAt(dz, std::to_string(packed) + " compressed bytes do not fit in the block");
        }
        // Deflate packs at most about 1032 to 1: a larger claim is a lie, and a block is bounded.
        if (original > kMaxInflated || original > packed * 1100 + 1024) {
            failAt(dz, "it claims " + std::to_string(original) + " bytes from " + std::to_string(packed) +
                           " compressed (more than deflate gives, or more than 64 MiB)");
        }
        if (zip > 1) {
            failAt(dz, "compression type " + std::to_string(zip) + " (deflate, 0, and transposed deflate, 1, are read)");
        }
#if MODELHOST_HAVE_ZLIB
        std::vector<unsigned char> in(packed);
        readAt(dz.dataAt + sizeof fields, in.data(), in.size(), "a compressed block");
        std::vector<unsigned char> out(original);
        uLongf got = static_cast<uLongf>(original);
        const int result = uncompress(out.data(), &got, in.data(), static_cast<uLong>(packed));
        // Data that unpacks correctly but to fewer bytes than announced is refused too, or every
        // later record would be shifted.
        if (result != Z_OK || got != original) {
            failAt(dz,
                   "its deflate data is damaged (zlib: " + std::string(result == Z_OK ? "short" : zError(result)) + ")");
        }
        // Undoes the transposition for whole records. Bytes beyond the last whole record were
        // stored in plain order and are copied behind: 62 bytes with 20-byte records are 3 rows
        // and 2 bytes left over.
        if (zip == 1 && parameter > 0) {
            const std::size_t rows = original / parameter;
            inflated_.resize(out.size());
            for (std::size_t byte = 0; byte < parameter; ++byte) {
                for (std::size_t row = 0; row < rows; ++row) {
                    inflated_[row * parameter + byte] = out[byte * rows + row];
                }
            }
            std::copy(out.begin() + static_cast<std::ptrdiff_t>(rows * parameter), out.end(),
                      inflated_.begin() + static_cast<std::ptrdiff_t>(rows * parameter));
        } else {
            inflated_ = std::move(out);
        }
        inflatedPos_ = 0;
#else
        (void)parameter;
        failAt(dz, "compressed data needs a build with zlib");
#endif
    }

    // `size` bytes of the data stream into `out` (nullptr: skipped); false at its end.
    bool readData(unsigned char* out, std::size_t size)
    {
        // A request may span blocks, so it is served piece by piece. When the data ends in the
        // middle, false is returned although some bytes were already taken, so a half-written last
        // record counts as the end.
        while (size > 0) {
            const std::size_t inMemory = inflated_.size() - inflatedPos_;
            const std::uint64_t inFile = fileEnd_ - filePos_;
            if (inMemory == 0 && inFile == 0) {
                if (!nextBlock()) {
                    return false;
                }
                // Goes round again because the new block may be empty as well.
                continue;
            }
            if (inMemory > 0) {
                const std::size_t take = std::min(size, inMemory);
                if (out != nullptr) {
                    std::memcpy(out, inflated_.data() + inflatedPos_, take);
                    out += take;
                }
                inflatedPos_ += take;
                size -= take;
            } else {
                // Records come from the file a buffer of up to 1 MiB at a time.
                if (filePos_ < bufferAt_ || filePos_ >= bufferAt_ + buffer_.size()) {
                    // The buffer is filled from the current block alone, so it does not run into
                    // the header of the next one. Skipped bytes come through it too.
                    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(inFile, std::size_t{1} << 20)));
                    readAt(filePos_, buffer_.data(), buffer_.size(), "records");
                    bufferAt_ = filePos_;
                }
                const std::size_t from = static_cast<std::size_t>(filePos_ - bufferAt_);
                // The smallest of what is asked for, what is buffered, and what is left of the
                // block.
                const std::size_t take =
                    std::min<std::size_t>({size, buffer_.size() - from,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(inFile, SIZE_MAX))});
                if (out != nullptr) {
                    std::memcpy(out, buffer_.data() + from, take);
                    out += take;
                }
                filePos_ += take;
                size -= take;
            }
        }
        return true;
    }

    // The next record of the trace's group into record_; false at the end of the data.
    // Where `size` bytes of the stream lie whole in memory: the pointer, and the stream moved past them.
    const unsigned char* inMemory(std::size_t size)
    {
        // Saves copying the record. The pointer holds until the next read from the stream, which
        // may refill or replace the buffer.
        if (inflated_.size() - inflatedPos_ >= size) {
            const unsigned char* at = inflated_.data() + inflatedPos_;
            inflatedPos_ += size;
            return at;
        }
        // The file's bytes are next in line only when the unpacked ones are used up. The record
        // must lie whole in both the block and the buffer; if not, the caller has readData() put
        // it together in record_.
        if (inflatedPos_ == inflated_.size() && fileEnd_ - filePos_ >= size && filePos_ >= bufferAt_ &&
            filePos_ + size <= bufferAt_ + buffer_.size()) {
            const unsigned char* at = buffer_.data() + (filePos_ - bufferAt_);
            filePos_ += size;
            return at;
        }
        return nullptr;
    }

    // The next record of the trace's group; nullptr at the end of the data.
    const unsigned char* nextRecord()
    {
        if (idBytes_ == 0) {
            if (const unsigned char* at = inMemory(record_.size())) {
                return at;
            }
            return readData(record_.data(), record_.size()) ? record_.data() : nullptr;
        }
        for (;;) {
            // Zeroed because just idBytes_ bytes are read: on a little-endian machine the zeros
            // above them widen a shorter id to 64 bits.
            unsigned char id[8] = {};
            if (!readData(id, idBytes_)) {
                return nullptr;
            }
            const std::uint64_t recordId = get<std::uint64_t>(id);
            const auto group =
                std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.recordId == recordId; });
            if (group == groups_.end()) {
                fail("record id " + std::to_string(recordId) + " in the data belongs to no channel group");
            }
            if (group->recordId == group_.recordId) {
                // A partial record at the end gives nullptr, just like no record at all; next()
                // decides from finalized_ whether that is an error.
                return readData(record_.data(), record_.size()) ? record_.data() : nullptr;
            }
            // A record of another group has to be passed over by its exact size, or the next id
            // would be read from the wrong place. Fixed records take theirs from the group,
            // variable ones from the 4 bytes in front of them.
            std::uint64_t skip = std::uint64_t{group->dataBytes} + group->invalidBytes;
            if (group->variable()) {
                std::uint32_t length = 0;
                if (!readData(reinterpret_cast<unsigned char*>(&length), sizeof length)) {
                    return nullptr;
                }
                skip = length;
            }
            if (!skipData(skip)) {
                return nullptr;
            }
        }
    }

    // A length from the file may be larger than size_t on some platforms, so it is worked off in
    // steps of at most 1 MiB.
    bool skipData(std::uint64_t size)
    {
        while (size > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::size_t{1} << 20));
            if (!readData(nullptr, step)) {
                return false;
            }
            size -= step;
        }
        return true;
    }

    std::string path_, source_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint16_t flags_ = 0;
    bool finalized_ = true;
    std::uint8_t idBytes_ = 0;
    std::vector<Group> groups_;
    Group group_;
    long time_ = -1;
    long timeDirect_ = -1; // a float64 LE time's byte in the record, else -1
    std::vector<std::size_t> values_;
    std::vector<long> direct_; // a FLOAT32 LE column's byte in the record, else -1
    std::vector<std::string> columns_, notes_;
    std::vector<unsigned char> record_;
    // Records returned so far, which is also the number of the current one in messages.
    std::uint64_t records_ = 0;
    // the data stream
    std::uint64_t single_ = 0, nextList_ = 0;
    // The block links of the current DL alone; listIndex_ is the next one to use, and both start
    // over with each list.
    std::vector<std::uint64_t> listLinks_;
    std::size_t listIndex_ = 0;
    std::set<std::uint64_t> listsSeen_;
    std::uint64_t dataSeen_ = 0;
    // The unread part of the current DT block; the two are equal when it is used up or when the
    // block was a DZ.
    std::uint64_t filePos_ = 0, fileEnd_ = 0;
    std::vector<unsigned char> buffer_; // the file's bytes from bufferAt_
    std::uint64_t bufferAt_ = 0;
    std::vector<unsigned char> inflated_;
    std::size_t inflatedPos_ = 0;
};

} // namespace

// The extension alone is enough, in upper or lower case, so "RUN.MF4" counts even if the file is
// missing or holds something else; opening it then reports the problem. Other names are judged by
// the file's first 8 bytes.
bool isMdfFile(const std::string& path)
{
    std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".mf4" || extension == ".mdf" || hasMdfStart(path);
}

// The constructor does all the checking, so an unsuitable file is reported here with an exception
// and not at the first next(). The returned source keeps the file open until it is destroyed.
std::unique_ptr<TraceSource> openMdfTrace(const std::string& path, std::string_view displayName)
{
    return std::make_unique<MdfTraceSource>(path, displayName);
}

} // namespace modelhost
