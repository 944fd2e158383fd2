// MDF 4 files: what the writer writes reads back bit for bit (in many blocks and lists,
// compressed or not, unfinalized while written); the reader takes unsorted files and other
// channel types; a hostile file is a clear InputError.
#include "text/Mdf4.h"

#include "Errors.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace modelhost {
namespace {

using Bytes = std::vector<unsigned char>;

// The destructor removes whatever a test wrote at this path. The token keeps names apart, so a
// test can hold several at once, as the first one does with `file` and `empty`.
struct Scratch {
    std::string path = joinPath(temporaryFolder(), "mdf4-test-" + uniqueToken() + ".mf4");
    ~Scratch() { removeFileQuietly(path); }
};

Bytes load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void store(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The offset of the `nth` block with this id (blocks are 8-byte aligned).
std::size_t blockAt(const Bytes& bytes, const char* id, int nth = 0)
{
    // The scan starts past the 64-byte ID block and tests 8-byte steps, without following links or
    // lengths. `nth` counts down on matches alone, because && skips the decrement otherwise: with
    // nth = 1 the first match lowers it to 0 and the second is returned.
    for (std::size_t at = 64; at + 4 <= bytes.size(); at += 8) {
        if (std::memcmp(bytes.data() + at, id, 4) == 0 && nth-- == 0) {
            return at;
        }
    }
    ADD_FAILURE() << "no " << id << " block";
    return 0;
}

// The type of `value` sets how many bytes are overwritten, which is why callers spell out
// std::uint16_t{} or std::uint64_t{}. Bytes go in host order, and memcpy takes an offset of any
// alignment. The caller has to keep at + sizeof value within the vector.
template <typename T>
void patch(Bytes& bytes, std::size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

struct Read {
    std::vector<std::string> columns, notes;
    std::vector<double> time;
    std::vector<std::vector<std::uint32_t>> rows;
};

// One TraceRow is reused for all rows, so its values are copied out on each pass. An error on
// opening or at a later row leaves through here, which the tests of refused files rely on.
Read readAll(const std::string& path)
{
    std::unique_ptr<TraceSource> source = openMdfTrace(path, "run.mf4");
    Read read{source->columns(), source->notes(), {}, {}};
    TraceRow row;
    while (source->next(row)) {
        read.time.push_back(row.time);
        read.rows.push_back(row.values);
    }
    return read;
}

// Rows whose bits a reader could get wrong: NaN payloads (signalling too), -0, subnormals, inf.
std::vector<std::uint32_t> rowBits(std::int64_t row)
{
    const std::uint32_t special[] = {0x7fa00001, 0xffc00123, 0x80000000, 0x00000001, 0x7f800000, 0xff800000};
    // The product wraps modulo 2^32, and as the multiplier is odd, different rows give different
    // bits, so a swapped or repeated record shows up. The third value climbs through neighbouring
    // binary32 values from 1.0.
    return {static_cast<std::uint32_t>(row) * 2654435761u, special[row % 6], 0x3f800000 + static_cast<std::uint32_t>(row)};
}

void writeRows(const std::string& path, std::int64_t rows, MdfWriteOptions options, bool finish = true)
{
    MdfWriter writer(path, "run.mf4", {{"FilteredSignal", "output"}, {"Model/Discrete Filter", ""}, {"x", ""}}, options);
    for (std::int64_t row = 0; row < rows; ++row) {
        // expectRows computes the time by the same expression, so both sides hold the same double
        // and compare without a tolerance.
        writer.append(static_cast<double>(row) * 0.01, rowBits(row));
    }
    if (finish) {
        writer.finish();
    }
}

void expectRows(const Read& read, std::int64_t rows)
{
    ASSERT_EQ(read.columns, (std::vector<std::string>{"FilteredSignal", "Model/Discrete Filter", "x"}));
    ASSERT_EQ(read.rows.size(), static_cast<std::size_t>(rows));
    for (std::int64_t row = 0; row < rows; ++row) {
        ASSERT_EQ(read.time[static_cast<std::size_t>(row)], static_cast<double>(row) * 0.01) << row;
        ASSERT_EQ(read.rows[static_cast<std::size_t>(row)], rowBits(row)) << row;
    }
}

TEST(Mdf4, WrittenRowsReadBackBitForBitInManyBlocksAndLists)
{
    // 20 bytes a record, 5 records a block: 900 rows make 180 blocks, over three DLs.
    for (bool compress : {false, true}) {
        if (compress && !mdfCompressionAvailable()) {
            continue;
        }
        SCOPED_TRACE(compress ? "compressed" : "plain");
        Scratch file;
        MdfWriteOptions options;
        options.compress = compress;
        options.blockBytes = 100;
        writeRows(file.path, 900, options);
        const Bytes bytes = load(file.path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "MDF     ");
        // Called for its check alone: blockAt reports a failure if there is no second DL. Without
        // this, the test could pass on a file that never chains its lists.
        blockAt(bytes, "##DL", 1);
        expectRows(readAll(file.path), 900);
        Scratch empty;
        writeRows(empty.path, 0, options);
        expectRows(readAll(empty.path), 0);
    }
}

TEST(Mdf4, AnUnfinishedFileReadsUpToItsLastUpdate)
{
    for (bool compress : {false, true}) {
        if (compress && !mdfCompressionAvailable()) {
            continue;
        }
        SCOPED_TRACE(compress ? "compressed" : "plain");
        Scratch file;
        MdfWriteOptions options;
        options.compress = compress;
        // At 20 bytes a record a block holds 10, so 95 rows fill nine blocks and half of the
        // tenth. The four rows added after update() make 99, still one short of filling it.
        options.blockBytes = 200;
        // Long enough that no timed update falls within the test; one could bring the last four
        // rows into the file, and the count of 95 would not hold.
        options.updateEvery = std::chrono::hours(1);
        // Declared after `file`, so it is destroyed first and has let go of the path when Scratch
        // removes it.
        MdfWriter writer(file.path, "run.mf4", {{"FilteredSignal", ""}, {"Model/Discrete Filter", ""}, {"x", ""}},
                         options);
        for (std::int64_t row = 0; row < 95; ++row) {
            writer.append(static_cast<double>(row) * 0.01, rowBits(row));
        }
        writer.update();
        for (std::int64_t row = 95; row < 99; ++row) {
            writer.append(static_cast<double>(row) * 0.01, rowBits(row));
        }
        const Bytes bytes = load(file.path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "UnFinMF ");
        expectRows(readAll(file.path), 95);
    }
}

// ---- a file made by hand: unsorted, other channel types --------------------------------------

struct Builder {
    Bytes bytes = Bytes(64, 0);

    Builder()
    {
        std::memcpy(bytes.data(), "MDF     4.10    handmade", 24);
        patch(bytes, 28, std::uint16_t{410});
        block("##HD", {0, 0, 0, 0, 0, 0}, Bytes(32, 0)); // its first link set by firstGroup()
    }
    // 64 + 24 is the first link of the ##HD block, past the ID block and the header. It is set
    // last, when the offset of the ##DG is known.
    void firstGroup(std::uint64_t at) { patch(bytes, 64 + 24, at); }
    // Appends a block and returns its offset, which other blocks store as a link; 0 means no link.
    // Whatever a block links to must therefore be added before it. The id is at 0, the length at
    // 8, the link count at 16, the links from 24, then the data. The length covers all of these
    // but no padding: a ##CG with 6 links and 32 bytes of data has 24 + 48 + 32 = 104.
    std::size_t block(const char* id, std::vector<std::uint64_t> links, const Bytes& data)
    {
        bytes.resize((bytes.size() + 7) / 8 * 8, 0);
        const std::size_t at = bytes.size();
        bytes.resize(at + 24 + 8 * links.size() + data.size(), 0);
        std::memcpy(bytes.data() + at, id, 4);
        patch(bytes, at + 8, static_cast<std::uint64_t>(24 + 8 * links.size() + data.size()));
        patch(bytes, at + 16, static_cast<std::uint64_t>(links.size()));
        for (std::size_t i = 0; i < links.size(); ++i) {
            patch(bytes, at + 24 + 8 * i, links[i]);
        }
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 24 + 8 * links.size()));
        return at;
    }
    // The rounding leaves at least one zero byte after the text: 4 characters take 8 bytes, 8
    // characters take 16.
    std::size_t text(const std::string& text)
    {
        Bytes data(text.begin(), text.end());
        data.resize((text.size() + 8) / 8 * 8, 0);
        return block("##TX", {}, data);
    }
    std::size_t channel(const std::string& name, std::uint8_t type, std::uint8_t dataType, std::uint32_t byte,
                        std::uint32_t bits, std::uint64_t next)
    {
        Bytes data(72, 0);
        data[0] = type;
        data[1] = type == 2 ? 1 : 0;
        data[2] = dataType;
        patch(data, 4, byte);
        patch(data, 8, bits);
        return block("##CN", {next, 0, text(name), 0, 0, 0, 0, 0}, data);
    }
    // These offsets count from the end of the header and the six links, so the hostile cases below
    // find the record count at cg + 24 + 48 + 8 and the record size at cg + 24 + 48 + 24.
    static Bytes group(std::uint64_t id, std::uint64_t cycles, std::uint16_t flags, std::uint32_t dataBytes)
    {
        Bytes data(32, 0);
        patch(data, 0, id);
        patch(data, 8, cycles);
        patch(data, 16, flags);
        patch(data, 24, dataBytes);
        return data;
    }
};

template <typename T>
void add(Bytes& out, T value)
{
    const auto* from = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), from, from + sizeof value);
}

// One data group, record ids of one byte: group 1 (time, float32, float64, big-endian int16)
// with 3 records, a VLSD group 2 whose records sit between them, and group 3 without records.
// `b` is the float64 channel's second value.
Bytes unsortedFile(double b)
{
    Builder file;
    // Channels are added from last to first, as each one links to the next. Byte offsets 0, 8, 12
    // and 20 with widths of 8, 4, 8 and 2 bytes make up the 22-byte record announced for group 1;
    // the record id in front is not counted.
    const std::size_t c = file.channel("c", 0, 3, 20, 16, 0);
    const std::size_t bChannel = file.channel("b", 0, 4, 12, 64, c);
    const std::size_t a = file.channel("a", 0, 4, 8, 32, bChannel);
    const std::size_t time = file.channel("time", 2, 4, 0, 64, a);
    const std::size_t other = file.channel("other", 0, 0, 0, 8, 0);
    const std::size_t empty = file.block("##CG", {0, other, 0, 0, 0, 0}, Builder::group(3, 0, 0, 1));
    const std::size_t vlsd = file.block("##CG", {empty, 0, 0, 0, 0, 0}, Builder::group(2, 2, 1, 0));
    const std::size_t trace = file.block("##CG", {vlsd, time, 0, 0, 0, 0}, Builder::group(1, 3, 0, 22));
    Bytes records;
    const double bs[] = {0.5, b, -2.0};
    for (int i = 0; i < 3; ++i) {
        // From the second pass on, a group 2 record comes first: its id, a 32-bit length of 3 and
        // three bytes, 8 in all. Group 2 announces a record size of 0, so a reader has to use that
        // length to find the next group 1 record.
        if (i > 0) {
            add(records, std::uint8_t{2});
            add(records, std::uint32_t{3});
            records.insert(records.end(), {'x', 'y', 'z'});
        }
        add(records, std::uint8_t{1});
        add(records, 0.1 * i);
        add(records, std::uint32_t{0x7fa00001u + static_cast<std::uint32_t>(i)});
        add(records, bs[i]);
        // big endian: -256, then 255
        records.insert(records.end(), {static_cast<unsigned char>(i == 0 ? 0xff : 0x00),
                                       static_cast<unsigned char>(i == 0 ? 0x00 : 0xff)});
    }
    const std::size_t data = file.block("##DT", {}, records);
    Bytes dg(8, 0);
    dg[0] = 1;
    file.firstGroup(file.block("##DG", {0, trace, data, 0}, dg));
    return file.bytes;
}

TEST(Mdf4, AnUnsortedFileGivesItsGroupsRecordsAndConvertsExactValues)
{
    Scratch file;
    store(file.path, unsortedFile(1.0));
    const Read read = readAll(file.path);
    EXPECT_EQ(read.columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(read.time, (std::vector<double>{0.0, 0.1, 0.2}));
    ASSERT_EQ(read.rows.size(), 3u);
    EXPECT_EQ(read.rows[0], (std::vector<std::uint32_t>{0x7fa00001, 0x3f000000, 0xc3800000})); // 0.5, -256
    EXPECT_EQ(read.rows[1], (std::vector<std::uint32_t>{0x7fa00002, 0x3f800000, 0x437f0000})); // 1, 255
    EXPECT_EQ(read.rows[2], (std::vector<std::uint32_t>{0x7fa00003, 0xc0000000, 0x437f0000}));
    ASSERT_EQ(read.notes.size(), 2u);
    EXPECT_NE(read.notes[0].find("channel \"b\" is float64, read as binary32"), std::string::npos) << read.notes[0];
    EXPECT_NE(read.notes[1].find("channel \"c\" is signed integer (big endian) of 16 bits"), std::string::npos)
        << read.notes[1];

    // The double 0.1 has no exact binary32, and the reader is expected to refuse it rather than
    // round. Records count from 1 in the message: the second value of `b` is record 2.
    store(file.path, unsortedFile(0.1));
    try {
        readAll(file.path);
        FAIL() << "0.1 as float64 read as binary32";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("channel \"b\" record 2: 0.10000000000000001 is no binary32"),
                  std::string::npos)
            << error.what();
    }
}

// ---- hostile files ---------------------------------------------------------------------------

TEST(Mdf4, AHostileFileIsAClearErrorNeverACrash)
{
    Scratch good;
    MdfWriteOptions options;
    options.blockBytes = 100;
    writeRows(good.path, 40, options);
    const Bytes plain = load(good.path);
    Bytes packed;
    if (mdfCompressionAvailable()) {
        options.compress = true;
        // The plain bytes are already in memory, so the path can be written again. Without
        // compression `packed` stays empty, and the loop below skips the cases that need it.
        writeRows(good.path, 40, options);
        packed = load(good.path);
    }
    // These offsets fit `plain` alone. The cases on the compressed file look up their ##DZ block
    // in the bytes they are given.
    const std::size_t cn = blockAt(plain, "##CN"), cg = blockAt(plain, "##CG"), dl = blockAt(plain, "##DL"),
                      dt = blockAt(plain, "##DT", 1);
    // Far past the end of the file as a link or length. As a count it also makes products wrap in
    // 64 bits: times 8 bytes a link or 20 bytes a record it gives a multiple of 2^64, hence 0, so
    // a bound checked after multiplying would pass. Being a constant, it can be read in lambdas
    // that capture nothing.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    struct Case {
        const char* name;
        bool compressed;
        std::function<void(Bytes&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"shorter than the ID block", false, [](Bytes& b) { b.resize(40); }, "shorter than the 64-byte ID block"},
        {"not MDF", false, [](Bytes& b) { std::memcpy(b.data(), "MATLAB 5", 8); }, "not an MDF file"},
        {"MDF 3", false, [](Bytes& b) { patch(b, 28, std::uint16_t{330}); }, "only MDF 4 files are read"},
        {"cut in the structure", false, [&](Bytes& b) { b.resize(cn + 30); }, "past the file's end"},
        {"cut in the records", false, [&](Bytes& b) { b.erase(b.end() - 30, b.end()); }, "past the file's end"},
        {"a link outside the file", false, [](Bytes& b) { patch(b, 64 + 24, huge); }, "lies past the file's end"},
        {"a link to another kind of block", false, [&](Bytes& b) { patch(b, 64 + 24, std::uint64_t{cn}); },
         "expected a ##DG block, found '##CN'"},
        {"channels in a circle", false, [&](Bytes& b) { patch(b, cn + 24, std::uint64_t{cn}); }, "in a circle"},
        {"data lists in a circle", false,
         [&](Bytes& b) {
             // The first link of a ##DL leads to the next list, here back to itself. The record
             // count is raised as well: left at 40, all rows could be delivered before the list
             // comes round again.
             patch(b, dl + 24, std::uint64_t{dl});
             patch(b, cg + 24 + 48 + 8, std::uint64_t{1000});
         },
         "in a circle"},
        {"a block listed again and again", false,
         [&](Bytes& b) {
             // the first DL has room for 64 links: all of them to the same block
             patch(b, dl + 16, std::uint64_t{65});
             // Link 0 leads to the next list and stays as it was, so 65 links are that one and 64
             // blocks. The block they share holds 100 bytes of records, so the list claims 6400
             // bytes.
             for (std::size_t i = 1; i <= 64; ++i) {
                 patch(b, dl + 24 + 8 * i, std::uint64_t{dt});
             }
             // The list's own block count sits 4 bytes past the links. It has to agree with them,
             // or the file could be refused for its count, as in a case further down.
             patch(b, dl + 24 + 65 * 8 + 4, std::uint32_t{64});
             patch(b, cg + 24 + 48 + 8, std::uint64_t{100000});
         },
         "larger than the file"},
        {"a length past the end", false, [&](Bytes& b) { patch(b, cg + 8, huge); }, "runs past the file's end"},
        {"more links than the length holds", false, [&](Bytes& b) { patch(b, cg + 16, huge); }, "does not hold its"},
        {"a list count that does not fit", false,
         [&](Bytes& b) { patch(b, dl + 24 + 8 * (b[dl + 16] | b[dl + 17] << 8) + 4, std::uint32_t{100000}); },
         "counts 100000 blocks"},
        {"more records announced than held", false, [&](Bytes& b) { patch(b, cg + 24 + 48 + 8, huge); },
         "the data ends after 40 of the"},
        {"a record larger than any", false, [&](Bytes& b) { patch(b, cg + 24 + 48 + 24, std::uint32_t{0x80000000}); },
         "do not fit"},
        {"a channel outside its record", false, [&](Bytes& b) { patch(b, cn + 24 + 64 + 4, std::uint32_t{1000}); },
         "do not fit its 20-byte record"},
        {"a compressed block claiming 4 GiB", true,
         [](Bytes& b) { patch(b, blockAt(b, "##DZ") + 24 + 8, std::uint64_t{1} << 32); }, "more than deflate gives"},
        {"damaged deflate data", true,
         [](Bytes& b) {
             const std::size_t dz = blockAt(b, "##DZ");
             for (std::size_t i = 0; i < 8; ++i) {
                 // The deflate stream starts after 24 bytes of header and 24 of fields, hence 48.
                 // XOR with a nonzero value changes a byte whatever it held.
                 b[dz + 48 + i] ^= 0x5a;
             }
         },
         "deflate data is damaged"},
        {"compressed bytes past the block", true,
         [](Bytes& b) { patch(b, blockAt(b, "##DZ") + 24 + 16, std::uint64_t{1} << 40); }, "do not fit in the block"},
    };
    for (const Case& test : cases) {
        if (test.compressed && packed.empty()) {
            continue;
        }
        SCOPED_TRACE(test.name);
        Bytes bytes = test.compressed ? packed : plain;
        test.change(bytes);
        Scratch file;
        store(file.path, bytes);
        try {
            readAll(file.path);
            ADD_FAILURE() << "read without an error";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
            // The message has to begin with the name passed to openMdfTrace, not with the
            // temporary path.
            EXPECT_EQ(std::string(error.what()).rfind("run.mf4: ", 0), 0u) << error.what();
        }
    }
}

} // namespace
} // namespace modelhost
