// Reading a model library's tables in place, into a plain description that has been checked
// for everything a runner relies on. Nothing here knows any particular library.
#pragma once

#include "hostInterface.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

struct ModelRow {
    std::int32_t modelId = 0;
    float period = 0.0f; // seconds
    SL_StepFunction step = nullptr;
    std::string name;
};

enum class PortGroup { Input, Output, Signal };

const char* groupName(PortGroup group); // "input", "output", "signal"

struct PortRow {
    PortGroup group = PortGroup::Input;
    std::int32_t modelId = 0;
    std::int32_t blockId = 0;
    std::int32_t kind = 0;
    std::string name;
    float* address = nullptr;
};

struct LibraryDescription {
    std::array<std::uint8_t, 8> version{};
    std::vector<ModelRow> models;
    std::vector<PortRow> inputs;
    std::vector<PortRow> outputs;
    std::vector<PortRow> signals;
    // Host blocks: the tables give their addresses only, not their sizes. Null when absent.
    void* topInfo = nullptr;
    void* smInfo = nullptr;

    // Inputs, then outputs, then signals.
    std::vector<const PortRow*> allPorts() const;
    // By name; null when there is none.
    const PortRow* findPort(std::string_view name) const;
    const ModelRow* findModel(std::string_view name) const;
};

// The version bytes as "00 06 09 00 a3 01 00 00".
std::string versionText(const std::array<std::uint8_t, 8>& version);

// "a, b, c" of the first `count` ports' names; "(none)" for none.
std::string listOfNames(const std::vector<const PortRow*>& ports, std::size_t count = SIZE_MAX);

// Where the rows of a group start, counted from its 32-bit count: the first offset after the
// count that is aligned for a row. 4 on 32-bit targets; on 64-bit targets the rows hold
// pointers, so 4 bytes of filler follow the count and the rows start at 8.
template <class Row>
constexpr std::size_t rowsOffset()
{
    return (sizeof(std::int32_t) + alignof(Row) - 1) / alignof(Row) * alignof(Row);
}

// Limits beyond which a table cannot be right.
inline constexpr std::int32_t kMaxRowsPerGroup = 65536;
inline constexpr std::size_t kMaxNameLength = 4096;

// Reads the tables that `top` points at, walking each group by its count: a group's rows
// start at rowsOffset() after its count, and the next group's count follows the last row,
// or that start when the group is empty. Throws RunError naming the table, row and field for: null
// pointers (top table, version, model table, port table, step, name, address), counts that
// are negative or above kMaxRowsPerGroup, names that are empty, not printable ASCII or not
// terminated within kMaxNameLength, periods that are not finite and positive, duplicate
// model ids or names, duplicate port names (across all groups), and signals whose model id
// is not in the model table.
LibraryDescription readTables(const TopTable* top);

} // namespace modelhost
