// The built library, loaded by path as a host loads it: the entry resolved by its export
// name, the tables read in place by their counts and byte offsets, inputs written and
// results read at the addresses the port table gives, steps called through the model
// table. Only the host-facing row types are known here, not the library's own records.
//
// Usage: brenvik_library_tests [gtest flags] [library file]
// Without a file argument the library next to this program is loaded.
#include "hostInterface.h"

#include "FloatBits.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <float.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace {

using namespace brenvik_test;

// The binary format as a host reads it: 4-byte integers and binary32 values, native
// pointers, natural alignment, groups as an int32 count followed by their rows.
//
//   record / group         32-bit                         64-bit
//   TopTable               20 bytes, fields at 0,4,..,16  40 bytes, fields at 0,8,..,32
//   ModelEntry             16: id 0, period 4,            24: id 0, period 4,
//                              step 8, name 12                step 8, name 16
//   ModelTable             count 0, rows 4, end 36        count 0, rows 8, end 56
//   PortEntry              20: ids 0,4,8, name 12,        32: ids 0,4,8, name 16,
//                              address 16                     address 24
//   PortTable counts       0, 84, 128                     0, 136, 208
//   PortTable rows from    4, 88, 132                     8, 144, 216
//   PortTable end          172                            280
//
// On 64-bit, natural alignment puts 4 bytes of filler after each count (the rows that
// follow start on an 8-byte boundary) and before the name pointer of a PortEntry.
struct Layout {
    // Expected sizes and byte offsets for one pointer width. The two arrays are indexed by port
    // group in table order: inports, outports, signals.
    std::size_t topTable, modelEntry, portEntry;
    std::size_t modelRows, modelTableEnd;
    std::size_t portCounts[3], portRows[3], portTableEnd;
};
// The offsets follow from the row counts. On 32-bit, four inport rows of 20 bytes from 4 end at
// 84, where the next count stands; on 64-bit, four rows of 32 from 8 end at 136. Adding or
// removing a port or model moves the figures after it.
constexpr Layout kLayout = sizeof(void*) == 4 ? Layout{20, 16, 20, 4, 36, {0, 84, 128}, {4, 88, 132}, 172}
                                              : Layout{40, 24, 32, 8, 56, {0, 136, 208}, {8, 144, 216}, 280};
// The choice above takes any width other than 4 as 64-bit, so other widths are stopped here.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
// Checked at compile time because the rows are copied out of the library's memory as these types;
// a shifted field would otherwise yield plausible but wrong values at run time.
static_assert(sizeof(TopTable) == kLayout.topTable);
static_assert(sizeof(ModelEntry) == kLayout.modelEntry && offsetof(ModelEntry, period) == 4 &&
              offsetof(ModelEntry, step) == 8 && offsetof(ModelEntry, name) == 8 + sizeof(void*));
static_assert(sizeof(PortEntry) == kLayout.portEntry && offsetof(PortEntry, kind) == 8 &&
              offsetof(PortEntry, name) == 12 + (sizeof(void*) - 4) &&
              offsetof(PortEntry, address) == offsetof(PortEntry, name) + sizeof(void*));

// Rounds up to the next multiple of the alignment: alignUp(140, 8) is 144, and an offset that is
// already a multiple stays. The alignment must not be zero.
constexpr std::size_t alignUp(std::size_t offset, std::size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// Copies the bytes instead of dereferencing a cast pointer, so the read depends neither on the
// alignment of the address nor on the type the library declared there. T must be trivially
// copyable.
template <typename T>
T readAt(const void* base, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

// The row groups of a table, found by stepping from count to count.
template <typename Row>
struct Group {
    // count is the number the table states, and rows holds what was actually read. They differ
    // when the count is negative or above the reading limit, so tests compare count before they
    // index rows.
    std::size_t countOffset = 0, rowsOffset = 0;
    std::int32_t count = 0;
    std::vector<Row> rows;
};

// The rows start at the first offset after the count that suits their alignment. For the 64-bit
// outports the count is at 136, the next free byte is 140, and the rows begin at 144. A negative
// count yields no rows.
template <typename Row>
Group<Row> readGroup(const void* table, std::size_t countOffset)
{
    Group<Row> g;
    g.countOffset = countOffset;
    g.count = readAt<std::int32_t>(table, countOffset);
    g.rowsOffset = alignUp(countOffset + sizeof(std::int32_t), alignof(Row));
    for (std::int32_t i = 0; i < g.count && i < 64; ++i) // a wild count must not run off
        g.rows.push_back(readAt<Row>(table, g.rowsOffset + static_cast<std::size_t>(i) * sizeof(Row)));
    return g;
}

// Uses the rows read, not the stated count, so the result stays bounded when the count is wild.
template <typename Row>
std::size_t groupEnd(const Group<Row>& g)
{
    return g.rowsOffset + g.rows.size() * sizeof(Row);
}

// The rows are copies, but their name and address pointers still lead into the library. Writing
// through a row's address therefore sets the real port.
struct PortTableView {
    Group<PortEntry> groups[3]; // inports, outports, signals
    std::size_t end = 0;
};

// Nothing in the table says where a group starts; the end of one group is the offset of the next
// count. On 64-bit the walk goes 0, 136, 208 and ends at 280. A wrong count in one group thus
// misplaces the groups after it.
PortTableView walkPorts(const void* table)
{
    PortTableView v;
    std::size_t offset = 0;
    for (Group<PortEntry>& g : v.groups) {
        g = readGroup<PortEntry>(table, offset);
        offset = groupEnd(g);
    }
    v.end = offset;
    return v;
}

// ---- the loaded library -------------------------------------------------------------

std::string gLibraryPath;

struct Library {
    // Empty means that loading succeeded. If it is set, init may be null, so it has to be checked
    // before anything else here is used.
    std::string error;
#if defined(_WIN32)
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
    SL_InitFunction init = nullptr;
    // Seen right after the first slInit of this process.
    std::vector<std::uint32_t> firstPortBits;
    std::vector<std::uint8_t> firstHostBlocks;
};

// Null when the library does not export the name, which is the result the export test looks for.
void* lookUp(const Library& lib, const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(lib.handle, name));
#else
    return dlsym(lib.handle, name);
#endif
}

#if defined(_WIN32)
// The 32-bit Windows stdcall convention decorates a name with the byte count of its arguments,
// here none.
constexpr const char* kEntryName = "slInit@0";
#else
constexpr const char* kEntryName = "slInit";
#endif

// Failures are returned as text in error and not reported here, so each test that needs the
// library can fail with the reason.
Library load()
{
    Library lib;
    // A path from the command line wins over the built one. It must be set before the first call
    // of library(), which keeps its result.
    const std::string path = gLibraryPath.empty() ? builtLibraryPath() : gLibraryPath;
#if defined(_WIN32)
    lib.handle = LoadLibraryA(path.c_str());
    if (!lib.handle) {
        lib.error = "LoadLibraryA(" + path + ") failed, error " + std::to_string(GetLastError());
        return lib;
    }
    FARPROC entry = GetProcAddress(lib.handle, kEntryName);
    // The cast goes through void (*)() because compilers may warn about a direct cast between
    // unrelated function types.
    lib.init = reinterpret_cast<SL_InitFunction>(reinterpret_cast<void (*)()>(entry));
#else
    // RTLD_NOW resolves the functions at once, so a missing symbol fails here and not in the
    // middle of a step. RTLD_LOCAL keeps the library's symbols from being used to resolve those of
    // libraries loaded later.
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        lib.error = std::string("dlopen: ") + dlerror();
        return lib;
    }
    lib.init = reinterpret_cast<SL_InitFunction>(dlsym(lib.handle, kEntryName));
#endif
    if (!lib.init) {
        lib.error = path + " has no export " + kEntryName;
        return lib;
    }
    // The first slInit of the process. Port values and host blocks are recorded now, because the
    // tests write to both and gtest may run them in another order.
    const TopTable* top = lib.init();
    // The loop binds to a member of the temporary view, which keeps the whole view alive until the
    // loop ends.
    for (const Group<PortEntry>& g : walkPorts(top->ports).groups)
        for (const PortEntry& row : g.rows)
            lib.firstPortBits.push_back(bits(*row.address));
    const auto* t = static_cast<const std::uint8_t*>(top->topInfo);
    const auto* s = static_cast<const std::uint8_t*>(top->smInfo);
    // The first 32 bytes are topInfo and the next 72 smInfo, 104 in all.
    lib.firstHostBlocks.assign(t, t + 32);
    lib.firstHostBlocks.insert(lib.firstHostBlocks.end(), s, s + 72);
    return lib;
}

// Loaded once, on first use, as a host keeps it loaded.
const Library& library()
{
    // A function-local static, so load() runs once even when it fails, and the error is then seen
    // by the later tests too. The library is not unloaded.
    static const Library lib = load();
    return lib;
}

// SetUp calls slInit before each test, so the model instances start afresh. Port values survive
// slInit and may be left over from an earlier test, so a test must write the inputs its results
// depend on.
class HostLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests need not check
        // for a missing library or a null top table.
        ASSERT_TRUE(library().error.empty()) << library().error;
        top = library().init();
        ASSERT_NE(top, nullptr);
        ports = walkPorts(top->ports);
        models = readGroup<ModelEntry>(top->models, 0);
    }
    // Searches the three groups in table order. An unknown name records a failure and yields a
    // valid dummy, so the caller can go on reading and writing without a crash.
    float* port(const char* name) const
    {
        for (const Group<PortEntry>& g : ports.groups)
            for (const PortEntry& row : g.rows)
                if (std::strcmp(row.name, name) == 0)
                    return row.address;
        ADD_FAILURE() << "no port " << name;
        static float dummy;
        return &dummy;
    }
    // The row is found by instance name, not by position. An unknown name fails the test and
    // returns a function that does nothing, so it can still be called.
    SL_StepFunction step(const char* instance) const
    {
        for (const ModelEntry& row : models.rows)
            if (std::strcmp(row.name, instance) == 0)
                return row.step;
        ADD_FAILURE() << "no model " << instance;
        return [] {};
    }
    std::vector<const void*> allPortAddresses() const
    {
        std::vector<const void*> out;
        for (const Group<PortEntry>& g : ports.groups)
            for (const PortEntry& row : g.rows)
                out.push_back(row.address);
        return out;
    }

    const TopTable* top = nullptr;
    PortTableView ports;
    Group<ModelEntry> models;
};

TEST_F(HostLoad, TheEntryIsTheOnlyExport)
{
#if defined(_WIN32)
    // MAKEINTRESOURCEA turns the number into an ordinal lookup, so this compares the function
    // found by number with the one found by name.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(library().handle, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(library().init))
        << "slInit@0 is ordinal 1";
    EXPECT_EQ(lookUp(library(), "slInit"), nullptr) << "the name keeps its @0";
#endif
    // The step functions and tables named here are meant to be reached through the pointers slInit
    // returns; a lookup that finds one means that it has become an export.
    for (const char* name : {"Model_StepWrapper",
                             "Model1_StepWrapper",
                             "NOLV_TABLES",
                             "NOLV_TABLE_Models",
                             "NOLV_TABLE_Ports",
                             "ToolboxVersion",
                             "topInfo",
                             "smInfo",
                             "Brenvik_U_shadow",
                             "Brenvik_Y_shadow",
                             "Brenvik_U",
                             "Brenvik_Y",
                             "Brenvik_DW",
                             "Brenvik_M_",
                             "Brenvik_initialize",
                             "Brenvik_step",
                             "Brenvik_terminate",
                             "Filter",
                             "Filter_initialize",
                             "PIDtest",
                             "PIDtest_initialize"})
        EXPECT_EQ(lookUp(library(), name), nullptr) << name << " is exported";
}

TEST_F(HostLoad, EverySlInitReturnsTheSameUnchangedTables)
{
    const auto copy = [](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        return std::vector<std::uint8_t>(b, b + n);
    };
    // The bytes are taken before a step and further slInit calls. The loop then compares both the
    // address and the contents, so a table rebuilt in place with other values would show as well.
    const auto topBytes = copy(top, sizeof(TopTable));
    const auto modelBytes = copy(top->models, groupEnd(models));
    const auto portBytes = copy(top->ports, ports.end);
    const auto versionBytes = copy(top->version, 8);
    *port("Singal") = 1.0f;
    step("Model")();
    for (int k = 0; k < 3; ++k) {
        const TopTable* again = library().init();
        ASSERT_EQ(again, top);
        EXPECT_EQ(copy(again, sizeof(TopTable)), topBytes);
        EXPECT_EQ(copy(again->models, groupEnd(models)), modelBytes);
        EXPECT_EQ(copy(again->ports, ports.end), portBytes);
        EXPECT_EQ(copy(again->version, 8), versionBytes);
    }
}

TEST_F(HostLoad, VersionRecord)
{
    // Compared as eight raw bytes, so the check does not depend on how the record is divided into
    // fields.
    const std::uint8_t expected[8] = {0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(top->version, expected, 8), 0);
}

TEST_F(HostLoad, ModelTableRows)
{
    struct Row {
        std::int32_t modelId;
        const char* name;
    };
    const Row expected[] = {{5, "Model"}, {6, "Model1"}};
    ASSERT_EQ(models.count, 2);
    EXPECT_EQ(models.rowsOffset, kLayout.modelRows);
    EXPECT_EQ(groupEnd(models), kLayout.modelTableEnd);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        const ModelEntry& row = models.rows[i];
        EXPECT_EQ(row.modelId, expected[i].modelId);
        EXPECT_STREQ(row.name, expected[i].name);
        EXPECT_NE(row.step, nullptr);
        // The binary32 nearest to 0.01, bytes 0A D7 23 3C in memory order.
        const std::uint8_t periodBytes[4] = {0x0A, 0xD7, 0x23, 0x3C};
        // Finds the period in the library's own memory, not in the copied row. For the second row
        // on 64-bit that is 8 + 24 + 4 = byte 36, on 32-bit 4 + 16 + 4 = 24.
        const auto* raw = static_cast<const std::uint8_t*>(static_cast<const void*>(top->models)) + models.rowsOffset +
                          i * sizeof(ModelEntry) + offsetof(ModelEntry, period);
        EXPECT_EQ(std::memcmp(raw, periodBytes, 4), 0);
        EXPECT_EQ(bits(row.period), 0x3C23D70Au);
    }
    // The two instances need separate step functions; a shared one would leave a model unstepped.
    EXPECT_NE(models.rows[0].step, models.rows[1].step);
}

TEST_F(HostLoad, PortTableRowsAndLayout)
{
    struct Row {
        std::int32_t modelId, blockId;
        const char* name;
    };
    // Inports and outports carry model id 0, while the signals carry the id of the instance they
    // belong to. The order of the rows is part of the expectation.
    const std::vector<Row> expected[3] = {
        {{0, 1, "Singal"}, {0, 2, "Gain"}, {0, 7, "Command1"}, {0, 8, "Feedback"}},
        {{0, 4, "FilteredSignal"}, {0, 9, "regulator"}},
        {{5, 68, "Model/Discrete Filter"}, {6, 5, "Model1/Sum"}},
    };
    for (int g = 0; g < 3; ++g) {
        SCOPED_TRACE(::testing::Message() << "group " << g);
        const Group<PortEntry>& group = ports.groups[g];
        EXPECT_EQ(group.countOffset, kLayout.portCounts[g]);
        EXPECT_EQ(group.rowsOffset, kLayout.portRows[g]);
        // Fatal, because the loop below indexes group.rows by the expected number of rows.
        ASSERT_EQ(group.count, static_cast<std::int32_t>(expected[g].size()));
        for (std::size_t i = 0; i < expected[g].size(); ++i) {
            SCOPED_TRACE(expected[g][i].name);
            const PortEntry& row = group.rows[i];
            EXPECT_EQ(row.modelId, expected[g][i].modelId);
            EXPECT_EQ(row.blockId, expected[g][i].blockId);
            EXPECT_EQ(row.kind, 1);
            EXPECT_STREQ(row.name, expected[g][i].name);
            EXPECT_NE(row.address, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(row.address) % alignof(float), 0u);
        }
    }
    EXPECT_EQ(ports.end, kLayout.portTableEnd);
    // The 32-bit offsets are repeated as plain numbers and read directly, so this check rests
    // neither on kLayout nor on the walk.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(readAt<std::int32_t>(top->ports, 84), 2);
        EXPECT_EQ(readAt<std::int32_t>(top->ports, 128), 2);
        EXPECT_EQ(ports.end, 172u);
    }
    // Each internal signal names the instance whose model-table row carries its modelId.
    for (const PortEntry& signal : ports.groups[2].rows) {
        bool found = false;
        // rfind with position 0 tests for a prefix. The slash matters: without it, "Model" would
        // also match "Model1/Sum". If no model row has the signal's id, found stays false.
        for (const ModelEntry& m : models.rows)
            if (m.modelId == signal.modelId)
                found = std::string(signal.name).rfind(std::string(m.name) + "/", 0) == 0;
        EXPECT_TRUE(found) << signal.name;
    }
    std::vector<const void*> addresses = allPortAddresses();
    for (std::size_t i = 0; i < addresses.size(); ++i)
        for (std::size_t j = i + 1; j < addresses.size(); ++j)
            EXPECT_NE(addresses[i], addresses[j]) << "rows " << i << " and " << j << " share an address";
}

TEST_F(HostLoad, HostBlocksAreAlignedZeroAtLoadAndTheHostsOwn)
{
    const auto t = reinterpret_cast<std::uintptr_t>(top->topInfo);
    const auto s = reinterpret_cast<std::uintptr_t>(top->smInfo);
    EXPECT_EQ(t % 32, 0u);
    EXPECT_EQ(s % 32, 0u);
    // Two ranges are disjoint when one ends at or before the start of the other.
    EXPECT_TRUE(t + 32 <= s || s + 72 <= t) << "host blocks overlap";
    for (const void* p : allPortAddresses()) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        // A port takes four bytes, so it overlaps a block when it ends after the block's start and
        // begins before its end. A port that touches the edge is allowed.
        EXPECT_FALSE((a + 4 > t && a < t + 32) || (a + 4 > s && a < s + 72)) << "a port lies in a host block";
    }
    // Checks the copy taken at load, since the blocks themselves keep the patterns written below
    // once this test has run.
    for (std::uint8_t byte : library().firstHostBlocks)
        ASSERT_EQ(byte, 0) << "host blocks are zero at load";

    // The patterns differ from byte to byte, so a shifted or partial overwrite is noticed too. The
    // largest values, 0xC0 + 31 = 223 and 3 * 71 + 1 = 214, fit a byte, so the later comparison
    // needs no wrapping.
    auto* topInfo = static_cast<std::uint8_t*>(top->topInfo);
    auto* smInfo = static_cast<std::uint8_t*>(top->smInfo);
    for (int i = 0; i < 32; ++i)
        topInfo[i] = static_cast<std::uint8_t>(0xC0 + i);
    for (int i = 0; i < 72; ++i)
        smInfo[i] = static_cast<std::uint8_t>(3 * i + 1);
    *port("Singal") = 1.0f;
    *port("Command1") = 1.0f;
    for (int k = 0; k < 10; ++k) {
        step("Model")();
        step("Model1")();
        // slInit runs again after rounds 0, 3, 6 and 9, so the blocks have to survive
        // reinitialisation as well as steps.
        if (k % 3 == 0)
            library().init();
    }
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(topInfo[i], 0xC0 + i);
    for (int i = 0; i < 72; ++i)
        EXPECT_EQ(smInfo[i], 3 * i + 1);
}

TEST_F(HostLoad, EveryPortReadsPlusZeroAfterTheFirstSlInit)
{
    // Four inports, two outports and two signals. Comparing bits tells +0.0 from -0.0, which a
    // float comparison treats as equal.
    ASSERT_EQ(library().firstPortBits.size(), 8u);
    for (std::uint32_t b : library().firstPortBits)
        EXPECT_EQ(b, 0u);
}

// ---- where the pointers lead --------------------------------------------------------

enum class Access { ReadOnly, Writable, Executable };

// Whether p lies in the loaded library's image with the given page access.
::testing::AssertionResult inLibrary(const void* p, Access access)
{
#if defined(_WIN32)
    // Asks which module contains the address. The flag for an unchanged reference count means that
    // no matching FreeLibrary is needed.
    HMODULE owner = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(p), &owner) ||
        owner != library().handle)
        return ::testing::AssertionFailure() << p << " is outside the library";
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(p, &info, sizeof info))
        return ::testing::AssertionFailure() << "VirtualQuery failed for " << p;
    // The low byte holds the basic protection; modifiers such as PAGE_GUARD are in higher bits and
    // would defeat the comparisons.
    const DWORD prot = info.Protect & 0xFF;
    // Constants may share a section with code, so executable read-only pages count as read-only.
    // Writable image pages can be reported as copy-on-write until they are first written.
    const bool ok = access == Access::ReadOnly   ? (prot == PAGE_READONLY || prot == PAGE_EXECUTE_READ)
                    : access == Access::Writable ? (prot == PAGE_READWRITE || prot == PAGE_WRITECOPY)
                                                 : (prot == PAGE_EXECUTE_READ || prot == PAGE_EXECUTE);
    if (!ok)
        return ::testing::AssertionFailure() << p << " has page protection 0x" << std::hex << prot;
    return ::testing::AssertionSuccess();
#else
    Dl_info owner{}, entry{};
    // Both addresses are traced to the base of the object that contains them; an equal base means
    // that p lies in the same library as the entry function.
    if (!dladdr(p, &owner) || !dladdr(reinterpret_cast<const void*>(library().init), &entry) ||
        owner.dli_fbase != entry.dli_fbase)
        return ::testing::AssertionFailure() << p << " is outside the library";
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        // A line begins with the range as two hexadecimal numbers joined by a dash, followed by
        // permissions such as "r--p". The upper end is exclusive.
        std::string perms;
        in >> std::hex >> lo >> dash >> hi >> perms;
        if (a < lo || a >= hi)
            continue;
        // Compares the first three letters and ignores the fourth, which tells private from
        // shared. A read-only address must not be executable here, unlike in the Windows branch.
        const bool ok = access == Access::ReadOnly ? perms.compare(0, 3, "r--") == 0
                        : access == Access::Writable ? perms.compare(0, 3, "rw-") == 0
                                                     : perms.compare(0, 3, "r-x") == 0;
        if (!ok)
            return ::testing::AssertionFailure() << p << " is mapped " << perms;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << p << " is not mapped";
#endif
}

TEST_F(HostLoad, ConstantsAreReadOnlyAndTheHostsStorageWritable)
{
    // The tables contain pointers that the loader may have to adjust, so their pages have to be
    // read-only by the time slInit returns them, not just in the file.
    EXPECT_TRUE(inLibrary(top, Access::ReadOnly)) << "top table";
    EXPECT_TRUE(inLibrary(top->version, Access::ReadOnly)) << "version";
    EXPECT_TRUE(inLibrary(top->models, Access::ReadOnly)) << "model table";
    EXPECT_TRUE(inLibrary(top->ports, Access::ReadOnly)) << "port table";
    EXPECT_TRUE(inLibrary(top->topInfo, Access::Writable)) << "topInfo";
    EXPECT_TRUE(inLibrary(top->smInfo, Access::Writable)) << "smInfo";
    for (const ModelEntry& m : models.rows) {
        EXPECT_TRUE(inLibrary(m.name, Access::ReadOnly)) << m.name;
        EXPECT_TRUE(inLibrary(reinterpret_cast<const void*>(m.step), Access::Executable)) << m.name;
    }
    for (const Group<PortEntry>& g : ports.groups)
        for (const PortEntry& row : g.rows) {
            EXPECT_TRUE(inLibrary(row.name, Access::ReadOnly)) << row.name;
            EXPECT_TRUE(inLibrary(row.address, Access::Writable)) << row.name;
        }
}

// ---- running the model through the tables -------------------------------------------

TEST_F(HostLoad, StepsThroughTheTableGiveExactBits)
{
    // One row is one step of each model: the inputs to write and the exact result bits to expect.
    // State carries over from row to row, so the order of the rows matters even though their
    // inputs are equal.
    struct Tick {
        float singal, gain, command, feedback;
        std::uint32_t filtered, discreteFilter, regulator, sum;
    };
    const Tick ticks[] = {
        {1.0f, 2.0f, 1.0f, 0.0f, 0x40000000, 0x40000000, 0x3F800000, 0x3F800000},
        {1.0f, 2.0f, 1.0f, 0.0f, 0x3F800000, 0x3F800000, 0x3F8147AE, 0x3F800000},
        {1.0f, 2.0f, 1.0f, 0.0f, 0x3FCCCCCD, 0x3FC00000, 0x3F828F5C, 0x3F800000},
        {1.0f, 2.0f, 1.0f, 0.0f, 0x3FB1EB85, 0x3FA00000, 0x3F83D70A, 0x3F800000},
    };
    // The addresses are looked up once and used throughout, also across the later slInit, since
    // the tables do not change.
    float *const singal = port("Singal"), *const gain = port("Gain");
    float *const command = port("Command1"), *const feedback = port("Feedback");
    const float *const filtered = port("FilteredSignal"), *const regulator = port("regulator");
    const float *const discreteFilter = port("Model/Discrete Filter"), *const sum = port("Model1/Sum");
    const SL_StepFunction stepModel = step("Model"), stepModel1 = step("Model1");

    int stepNumber = 0;
    for (const Tick& t : ticks) {
        SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
        *singal = t.singal;
        *gain = t.gain;
        *command = t.command;
        *feedback = t.feedback;
        // Kept to show that Model's step does not touch the output that Model1 writes.
        const std::uint32_t regulatorBefore = bits(*regulator);
        stepModel();
        EXPECT_PRED_FORMAT2(BitsMatch, *filtered, B(t.filtered));
        EXPECT_PRED_FORMAT2(BitsMatch, *discreteFilter, B(t.discreteFilter));
        EXPECT_EQ(bits(*regulator), regulatorBefore) << "Model's step left regulator alone";
        stepModel1();
        EXPECT_PRED_FORMAT2(BitsMatch, *regulator, B(t.regulator));
        EXPECT_PRED_FORMAT2(BitsMatch, *sum, B(t.sum));
    }
    // Model1 on its own, with inputs written once and then changed.
    const float filteredBefore = *filtered;
    // The first four regulator values are 1.00, 1.01, 1.02 and 1.03: command minus feedback, plus
    // 0.01 gathered per step. Here follow 1.04, then about 0.05 with a difference of 0, then -0.95
    // with a difference of -1. 0x3D4CCCCC is one unit below the binary32 nearest to 0.05, the
    // trace of rounding in the running sum, so it cannot be replaced by 0.05f.
    const std::uint32_t regulatorRows[][2] = {
        {0x3F851EB8, 0x3F800000}, {0x3D4CCCCC, 0x00000000}, {0xBF733333, 0xBF800000}};
    const float inputs[][2] = {{1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "step " << 5 + k);
        *command = inputs[k][0];
        *feedback = inputs[k][1];
        stepModel1();
        EXPECT_PRED_FORMAT2(BitsMatch, *regulator, B(regulatorRows[k][0]));
        EXPECT_PRED_FORMAT2(BitsMatch, *sum, B(regulatorRows[k][1]));
    }
    // Model1's steps must not change Model's output.
    EXPECT_EQ(bits(*filtered), bits(filteredBefore));

    // A further slInit: the signals read +0.0 at once, the ports keep their values, and
    // each instance starts afresh at its next step.
    library().init();
    EXPECT_EQ(bits(*discreteFilter), 0u);
    EXPECT_EQ(bits(*sum), 0u);
    EXPECT_EQ(bits(*singal), bits(1.0f));
    EXPECT_EQ(bits(*feedback), bits(1.0f));
    EXPECT_EQ(bits(*filtered), bits(filteredBefore));
    // The outputs still hold the last step's results, here -0.95, until their model steps again;
    // slInit clears the signals but not the ports.
    EXPECT_EQ(bits(*regulator), 0xBF733333u);
    stepModel();
    // With Singal at 1 and Gain at 2 as before, the first step after slInit gives 2.0 again, as in
    // the first row of the table.
    EXPECT_PRED_FORMAT2(BitsMatch, *filtered, B(0x40000000));
    EXPECT_EQ(bits(*regulator), 0xBF733333u);
    stepModel1();
    EXPECT_PRED_FORMAT2(BitsMatch, *regulator, B(0xBF800000)); // 0 - 1 from the initialised state
}

#if defined(_WIN32)
// A host may run the x87 unit at another precision than the default; the library's
// arithmetic must give the same bits whatever it is, and must leave the setting alone.
TEST_F(HostLoad, ResultsDoNotDependOnTheHostsX87Precision)
{
    float *const singal = port("Singal"), *const gain = port("Gain");
    float *const command = port("Command1"), *const feedback = port("Feedback");
    const float* const watched[] = {port("FilteredSignal"), port("regulator"), port("Model/Discrete Filter"),
                                    port("Model1/Sum")};
    const SL_StepFunction stepModel = step("Model"), stepModel1 = step("Model1");

    // Inputs from a fixed pseudo-random sequence, wide in magnitude and sign.
    const auto run = [&] {
        std::vector<std::uint32_t> out;
        // Starts each run from the same model state. With the fixed seed below, the precision
        // setting is then the one thing meant to differ between runs.
        library().init();
        std::uint32_t state = 12345;
        const auto next = [&state] {
            // The unsigned multiplication wraps modulo 2^32 by definition, so the sequence is the
            // same on each run.
            state = state * 1664525u + 1013904223u;
            // Read as signed and divided by 65536, the values lie between -32768 and 32768. The
            // divisors below bring Singal to about ±32, Gain to ±8 and Feedback to about ±10923.
            return static_cast<float>(static_cast<std::int32_t>(state)) / 65536.0f;
        };
        for (int k = 0; k < 5000; ++k) {
            *singal = next() / 1024.0f;
            *gain = next() / 4096.0f;
            *command = next();
            *feedback = next() / 3.0f;
            stepModel();
            stepModel1();
            // Appends four results per step, 20000 per run. The failure message below relies on
            // this when it turns an index back into a step number.
            for (const float* w : watched)
                out.push_back(bits(*w));
        }
        return out;
    };

    // A zero mask reads the control word without changing it.
    const unsigned int original = _controlfp(0, 0);
    const std::vector<std::uint32_t> reference = run();
    for (unsigned int precision : {_PC_64, _PC_24, _PC_53}) {
        SCOPED_TRACE(::testing::Message() << "precision control 0x" << std::hex << precision);
        _controlfp(precision, _MCW_PC);
        // Read back in full, so the comparison after the run also notices changes to rounding or
        // exception masks and not just to the precision.
        const unsigned int hostSetting = _controlfp(0, 0);
        ASSERT_EQ(hostSetting & _MCW_PC, precision) << "the host could not switch precision";
        const std::vector<std::uint32_t> again = run();
        EXPECT_EQ(_controlfp(0, 0), hostSetting) << "the library changed the floating-point control word";
        // Restored before the comparisons, so the next assertion, which can leave the test, does
        // so with the original precision in place.
        _controlfp(original, _MCW_PC);
        ASSERT_EQ(again.size(), reference.size());
        std::size_t firstDifference = 0;
        // Stops at the first mismatch, so a failure gives one step and not thousands of lines.
        // Index 9, for example, is reported as step 9 / 4 + 1 = 3.
        while (firstDifference < again.size() && again[firstDifference] == reference[firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, again.size()) << "first difference at step " << firstDifference / 4 + 1;
    }
    EXPECT_EQ(_controlfp(0, 0), original);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has removed its own flags from argv by now, so a remaining first argument is
    // the library file. The library is loaded on first use within the tests, after this
    // assignment.
    if (argc > 1)
        gLibraryPath = argv[1];
    return RUN_ALL_TESTS();
}
