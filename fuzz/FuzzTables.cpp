// The table reader, on tables laid out in memory from the input: a top table, a model table
// and a port table in one heap buffer, with names, values and a version record beside them.
// Every pointer is null or points into the buffer, and the buffer holds exactly what a
// correct reader may touch: a group's rows only when its count is within the limit, and at
// least kMaxNameLength bytes behind the start of any name. So an out-of-bounds read is the
// reader's fault. The reader must either throw RunError or return a description that keeps
// every promise it makes.
//
// Input, read front to back (missing bytes read as zero):
//   u8 flags       bit 0..4: version, models, ports, topInfo, smInfo present; bit 5: no top table
//   8 bytes        version record
//   u8 n, n bytes  name pool; behind it kMaxNameLength bytes of 'x' (an unterminated name), then a zero
//   i32 count      model rows; then per row laid out from the input (at most 16; the rest zero):
//                  i32 modelId, u32 period bits, u8 step present, u16 name
//   3 x (i32 count, rows: i32 modelId, i32 blockId, i32 kind, u16 name, u8 address present)
//                  inputs, outputs, signals
// A name u16 is 0 for a null pointer, else 1 + offset into pool and padding.
#include "Errors.h"
#include "FuzzCommon.h"
#include "Tables.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace brenvik_fuzz;
using modelhost::rowsOffset;

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <class T>
    T next()
    {
        unsigned char bytes[sizeof(T)] = {};
        const std::size_t n = std::min(sizeof(T), size_ - pos_);
        if (n > 0)
            std::memcpy(bytes, data_ + pos_, n);
        pos_ += n;
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void stepThatMustNotRun()
{
    FUZZ_CHECK(false, "the table reader called a step function");
}

constexpr std::size_t align8(std::size_t n)
{
    return (n + 7) / 8 * 8;
}

// Rows a group may be read for: a correct reader rejects any other count before its rows.
std::size_t rowsToLayOut(std::int32_t count)
{
    return count >= 0 && count <= modelhost::kMaxRowsPerGroup ? static_cast<std::size_t>(count) : 0;
}

constexpr std::size_t kRowsFromInput = 16;

struct Layout {
    std::size_t top, version, values, pool, padding, models, ports, end;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const auto flags = in.next<std::uint8_t>();
    std::uint8_t version[8];
    for (auto& b : version)
        b = in.next<std::uint8_t>();
    const auto poolSize = in.next<std::uint8_t>();
    std::vector<std::uint8_t> pool(poolSize);
    for (auto& b : pool)
        b = in.next<std::uint8_t>();
    const std::size_t nameSpace = poolSize + modelhost::kMaxNameLength;

    // The model table and the counts come first, since they fix the layout.
    const auto modelCount = in.next<std::int32_t>();
    struct ModelSpec {
        std::int32_t id;
        std::uint32_t periodBits;
        bool step;
        std::uint16_t name;
    };
    std::vector<ModelSpec> modelSpecs;
    for (std::size_t i = 0; i < std::min(rowsToLayOut(modelCount), kRowsFromInput); ++i)
        modelSpecs.push_back({in.next<std::int32_t>(), in.next<std::uint32_t>(), in.next<std::uint8_t>() != 0,
                              in.next<std::uint16_t>()});
    struct PortSpec {
        std::int32_t modelId, blockId, kind;
        std::uint16_t name;
        bool address;
    };
    std::int32_t groupCounts[3];
    std::vector<PortSpec> portSpecs[3];
    for (int g = 0; g < 3; ++g) {
        groupCounts[g] = in.next<std::int32_t>();
        for (std::size_t i = 0; i < std::min(rowsToLayOut(groupCounts[g]), kRowsFromInput); ++i)
            portSpecs[g].push_back({in.next<std::int32_t>(), in.next<std::int32_t>(), in.next<std::int32_t>(),
                                    in.next<std::uint16_t>(), in.next<std::uint8_t>() != 0});
    }

    constexpr std::size_t kValues = 64;
    Layout at{};
    at.top = 0;
    at.version = align8(at.top + sizeof(TopTable));
    at.values = align8(at.version + 8);
    at.pool = align8(at.values + kValues * sizeof(float));
    at.padding = at.pool + poolSize;
    at.models = align8(at.padding + modelhost::kMaxNameLength + 1); // a zero ends every name within the buffer
    at.ports = align8(at.models + rowsOffset<ModelEntry>() + rowsToLayOut(modelCount) * sizeof(ModelEntry));
    std::size_t portBytes = 0;
    for (std::int32_t count : groupCounts)
        portBytes += rowsOffset<PortEntry>() + rowsToLayOut(count) * sizeof(PortEntry);
    at.end = at.ports + portBytes;

    std::vector<unsigned char> buffer(at.end, 0);
    unsigned char* const base = buffer.data();
    std::memcpy(base + at.version, version, sizeof version);
    if (!pool.empty())
        std::memcpy(base + at.pool, pool.data(), pool.size());
    std::memset(base + at.padding, 'x', modelhost::kMaxNameLength);
    auto nameAt = [&](std::uint16_t ref) -> const char* {
        return ref == 0 ? nullptr : reinterpret_cast<const char*>(base + at.pool + (ref - 1u) % nameSpace);
    };
    float* const values = reinterpret_cast<float*>(base + at.values);

    std::memcpy(base + at.models, &modelCount, sizeof modelCount);
    for (std::size_t i = 0; i < modelSpecs.size(); ++i) {
        const ModelSpec& s = modelSpecs[i];
        ModelEntry row{};
        row.modelId = s.id;
        std::memcpy(&row.period, &s.periodBits, sizeof row.period);
        row.step = s.step ? &stepThatMustNotRun : nullptr;
        row.name = nameAt(s.name);
        std::memcpy(base + at.models + rowsOffset<ModelEntry>() + i * sizeof(ModelEntry), &row, sizeof row);
    }
    std::size_t group = at.ports;
    for (int g = 0; g < 3; ++g) {
        std::memcpy(base + group, &groupCounts[g], sizeof(std::int32_t));
        for (std::size_t i = 0; i < portSpecs[g].size(); ++i) {
            const PortSpec& s = portSpecs[g][i];
            PortEntry row{};
            row.modelId = s.modelId;
            row.blockId = s.blockId;
            row.kind = s.kind;
            row.name = nameAt(s.name);
            row.address = s.address ? &values[(g * kRowsFromInput + i) % kValues] : nullptr;
            std::memcpy(base + group + rowsOffset<PortEntry>() + i * sizeof(PortEntry), &row, sizeof row);
        }
        group += rowsOffset<PortEntry>() + rowsToLayOut(groupCounts[g]) * sizeof(PortEntry);
    }
    TopTable top{};
    top.version = flags & 1 ? base + at.version : nullptr;
    top.models = flags & 2 ? reinterpret_cast<const ModelTable*>(base + at.models) : nullptr;
    top.ports = flags & 4 ? reinterpret_cast<const PortTable*>(base + at.ports) : nullptr;
    top.topInfo = flags & 8 ? values : nullptr;
    top.smInfo = flags & 16 ? values + 8 : nullptr;
    std::memcpy(base + at.top, &top, sizeof top);
    const TopTable* const topAddress = flags & 32 ? nullptr : reinterpret_cast<const TopTable*>(base + at.top);

    modelhost::LibraryDescription description;
    try {
        description = modelhost::readTables(topAddress);
    } catch (const modelhost::RunError&) {
        return 0;
    }

    // What a caller of a successful read relies on.
    FUZZ_CHECK(topAddress && top.version && top.models && top.ports, "a table with a null pointer was accepted");
    FUZZ_CHECK(std::memcmp(description.version.data(), version, 8) == 0, "version bytes changed");
    FUZZ_CHECK(description.models.size() == static_cast<std::size_t>(modelCount), "model rows lost or added");
    const std::vector<modelhost::PortRow>* groups[3] = {&description.inputs, &description.outputs, &description.signals};
    for (int g = 0; g < 3; ++g)
        FUZZ_CHECK(groups[g]->size() == static_cast<std::size_t>(groupCounts[g]), "port rows lost or added");
    std::set<std::int32_t> ids;
    std::set<std::string> names;
    for (const auto& model : description.models) {
        FUZZ_CHECK(std::isfinite(model.period) && model.period > 0.0f, "a bad period was accepted");
        FUZZ_CHECK(model.step != nullptr, "a null step was accepted");
        FUZZ_CHECK(ids.insert(model.modelId).second, "a duplicate model id was accepted");
        FUZZ_CHECK(!model.name.empty() && names.insert(model.name).second, "an empty or duplicate model name");
    }
    std::set<std::string> portNames;
    for (const modelhost::PortRow* port : description.allPorts()) {
        FUZZ_CHECK(port->address != nullptr, "a null address was accepted");
        FUZZ_CHECK(port->address >= values && port->address < values + kValues, "an address was changed");
        FUZZ_CHECK(!port->name.empty() && port->name.size() < modelhost::kMaxNameLength, "a bad name length");
        for (char c : port->name)
            FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "a name that is not printable ASCII");
        FUZZ_CHECK(portNames.insert(port->name).second, "a duplicate port name was accepted");
    }
    for (const auto& signal : description.signals)
        FUZZ_CHECK(ids.count(signal.modelId) == 1, "a signal of an unknown model was accepted");
    return 0;
}
