// The table reader on tables laid out in memory, as a library would lay them out: the
// compiler places the groups, the reader must find them by their counts alone.
#include "Errors.h"
#include "Tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace modelhost {
namespace {

// Builds a small valid set of tables in memory, runs readTables over it and checks the description
// that comes back, or the RunError when one field has been spoiled. Fixture holds the model and
// port tables together with the top table that points at them, and the tests either read it as it
// is or change it first. The rejection cases share one test body, and each supplies its own change
// and the words the message must contain. Fixtures are made anew per test, while the step
// functions, values, version bytes and host block are shared and only pointed at.
void stepA() {}
void stepB() {}

// One element per port, so an address in the description shows which row it was read from.
float values[6];
const std::uint8_t version[8] = {0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00};
alignas(32) std::uint8_t hostBlock[32];

// Group sizes 2, 3, 1 on purpose: odd counts put filler before the rows on 64-bit targets.
struct Models {
    // The count takes four bytes but the rows hold pointers, so on a usual 64-bit target they
    // start at offset 8. A reader that went on straight after the count would read filler as the
    // first row.
    std::int32_t count;
    ModelEntry rows[2];
};
struct Ports {
    std::int32_t inputCount;
    PortEntry inputs[2];
    // Its position depends on inputCount: a wrong count or row size in one group puts the reader
    // off for all groups after it.
    std::int32_t outputCount;
    PortEntry outputs[3];
    std::int32_t signalCount;
    PortEntry signals[1];
};

// The top table points into this same object. A copy's top would still point at the original's
// tables, so pass a Fixture by reference, as breakIt does.
struct Fixture {
    Models models{2, {{5, 0.01f, stepA, "A"}, {6, 0.02f, stepB, "B"}}};
    Ports ports{2, {{0, 1, 1, "in1", &values[0]}, {0, 2, 1, "in2", &values[1]}},
                3, {{0, 3, 1, "out1", &values[2]}, {0, 4, 1, "out2", &values[3]}, {0, 9, 1, "out3", &values[4]}},
                1, {{6, 7, 1, "B/sig", &values[5]}}};
    // The casts let fixed-size structs stand in for tables whose length is known only from their
    // counts. The last two pointers come back as topInfo and smInfo, and a null smInfo is
    // accepted.
    TopTable top{version, reinterpret_cast<const ModelTable*>(&models), reinterpret_cast<const PortTable*>(&ports),
                 hostBlock, nullptr};
};

TEST(TableReader, ReadsEveryGroupByItsCount)
{
    Fixture fixture;
    LibraryDescription description = readTables(&fixture.top);

    EXPECT_EQ(description.version[4], 0xA3);
    ASSERT_EQ(description.models.size(), 2u);
    EXPECT_EQ(description.models[1].modelId, 6);
    // Exact comparison is right here, as the period is expected to come through unchanged, without
    // arithmetic.
    EXPECT_EQ(description.models[1].period, 0.02f);
    EXPECT_EQ(description.models[1].step, &stepB);
    EXPECT_EQ(description.models[1].name, "B");

    auto names = [](const std::vector<PortRow>& rows) {
        std::vector<std::string> result;
        for (const PortRow& row : rows) {
            result.push_back(row.name);
        }
        return result;
    };
    EXPECT_EQ(names(description.inputs), (std::vector<std::string>{"in1", "in2"}));
    EXPECT_EQ(names(description.outputs), (std::vector<std::string>{"out1", "out2", "out3"}));
    EXPECT_EQ(names(description.signals), (std::vector<std::string>{"B/sig"}));
    // The last row of the largest group shows a wrong row size most clearly, and its block id 9
    // breaks the run 3, 4 of the rows before it.
    EXPECT_EQ(description.outputs[2].blockId, 9);
    EXPECT_EQ(description.outputs[2].address, &values[4]);
    EXPECT_EQ(description.signals[0].group, PortGroup::Signal);
    EXPECT_EQ(description.signals[0].modelId, 6);
    EXPECT_EQ(description.topInfo, hostBlock);
    EXPECT_EQ(description.smInfo, nullptr);
    EXPECT_EQ(description.allPorts().size(), 6u);
}

TEST(TableReader, AcceptsEmptyGroups)
{
    // Rows of a group start aligned like a row, also when there are none: the next count
    // sits there (what a zero-length array of rows would give).
    struct EmptyPorts {
        std::int32_t inputCount;
        // With eight-byte alignment the three counts lie at offsets 0, 8 and 16. Without the
        // alignas they would be packed at 0, 4 and 8, and the layout would no longer be that of
        // empty groups.
        alignas(PortEntry) std::int32_t outputCount;
        alignas(PortEntry) std::int32_t signalCount;
    } ports{0, 0, 0};
    Fixture fixture;
    fixture.top.ports = reinterpret_cast<const PortTable*>(&ports);
    LibraryDescription description = readTables(&fixture.top);
    EXPECT_TRUE(description.inputs.empty() && description.outputs.empty() && description.signals.empty());
}

struct BrokenTable {
    const char* what;
    // Gets a valid fixture and spoils it in place, so the refusal can be put down to this change
    // alone.
    std::function<void(Fixture&)> breakIt;
    const char* expected; // words of the message
};

class TableReaderRejects : public ::testing::TestWithParam<BrokenTable> {};

// Returns a copy, so a later call leaves earlier results alone. Table rows keep only a char
// pointer, so the caller must hold the string while its c_str() is in use.
std::string longName(std::size_t length)
{
    static std::string storage;
    storage.assign(length, 'n');
    return storage;
}

TEST_P(TableReaderRejects, NamingWhereAndWhat)
{
    Fixture fixture;
    GetParam().breakIt(fixture);
    try {
        readTables(&fixture.top);
        // Reached only when readTables returns. FAIL reports and leaves the test without throwing
        // a RunError, so the handler below doesn't take it for a refusal.
        FAIL() << "accepted: " << GetParam().what;
    } catch (const RunError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().expected), std::string::npos) << error.what();
    }
}

// The string does end, but only after the limit, so the reader has to give up by its own bound.
static const std::string unterminated = longName(kMaxNameLength + 10);

// Expected words include the row, the name or the bad value where the message gives them. A signal
// with model id 0 is refused, though the fixture's inputs and outputs carry 0 and are accepted:
// only signals must name a listed model. The huge count is one above the limit, 65536 + 1.
INSTANTIATE_TEST_SUITE_P(
    EveryKindOfFault, TableReaderRejects,
    ::testing::Values(
        BrokenTable{"null version", [](Fixture& f) { f.top.version = nullptr; }, "version pointer is null"},
        BrokenTable{"null models", [](Fixture& f) { f.top.models = nullptr; }, "model table pointer is null"},
        BrokenTable{"null ports", [](Fixture& f) { f.top.ports = nullptr; }, "port table pointer is null"},
        BrokenTable{"null step", [](Fixture& f) { f.models.rows[1].step = nullptr; },
                    "model table row 1 (\"B\"): step pointer is null"},
        BrokenTable{"null model name", [](Fixture& f) { f.models.rows[0].name = nullptr; },
                    "model table row 0: name pointer is null"},
        BrokenTable{"null port name", [](Fixture& f) { f.ports.outputs[2].name = nullptr; },
                    "outputs row 2: name pointer is null"},
        BrokenTable{"null address", [](Fixture& f) { f.ports.signals[0].address = nullptr; },
                    "signals row 0 (\"B/sig\"): address is null"},
        BrokenTable{"negative count", [](Fixture& f) { f.ports.outputCount = -1; }, "outputs: row count -1"},
        BrokenTable{"huge count", [](Fixture& f) { f.models.count = kMaxRowsPerGroup + 1; }, "row count 65537"},
        BrokenTable{"NaN period", [](Fixture& f) { f.models.rows[0].period = std::nanf(""); }, "period"},
        BrokenTable{"zero period", [](Fixture& f) { f.models.rows[0].period = 0.0f; }, "not a finite positive"},
        BrokenTable{"negative period", [](Fixture& f) { f.models.rows[1].period = -0.01f; }, "not a finite positive"},
        BrokenTable{"infinite period",
                    [](Fixture& f) { f.models.rows[1].period = std::numeric_limits<float>::infinity(); },
                    "not a finite positive"},
        BrokenTable{"duplicate model id", [](Fixture& f) { f.models.rows[1].modelId = 5; }, "model id 5 appears twice"},
        BrokenTable{"duplicate model name", [](Fixture& f) { f.models.rows[1].name = "A"; }, "model name appears twice"},
        BrokenTable{"duplicate port name across groups", [](Fixture& f) { f.ports.signals[0].name = "in2"; },
                    "\"in2\" appears twice"},
        BrokenTable{"signal of an unknown model", [](Fixture& f) { f.ports.signals[0].modelId = 0; },
                    "model id 0 is not in the model table"},
        BrokenTable{"empty name", [](Fixture& f) { f.ports.inputs[0].name = ""; }, "name is empty"},
        BrokenTable{"control character", [](Fixture& f) { f.ports.inputs[1].name = "in\n2"; },
                    "not printable ASCII (0x0a at position 2)"},
        BrokenTable{"byte above ASCII", [](Fixture& f) { f.ports.inputs[1].name = "\xc3\xa9"; }, "0xc3"},
        BrokenTable{"unterminated name", [](Fixture& f) { f.ports.inputs[1].name = unterminated.c_str(); },
                    "not terminated within 4096 bytes"}),
    [](const ::testing::TestParamInfo<BrokenTable>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            // GoogleTest allows only letters, digits and underscores in these names and wants them
            // unique, so "null version" becomes "null_version". Two labels differing only in
            // punctuation would clash.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(TableReader, RejectsANullTopTable)
{
    EXPECT_THROW(readTables(nullptr), RunError);
}

TEST(TableReader, NameOfTheLongestAllowedLengthIsAccepted)
{
    // The limit includes the terminator: kMaxNameLength - 1 characters and the null byte just fit.
    static const std::string longest = longName(kMaxNameLength - 1);
    Fixture fixture;
    fixture.ports.inputs[0].name = longest.c_str();
    EXPECT_EQ(readTables(&fixture.top).inputs[0].name.size(), kMaxNameLength - 1);
}

} // namespace
} // namespace modelhost
