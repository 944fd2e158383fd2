// Reading a model library's tables in place, into a plain description that has been checked
// for everything a runner relies on. Nothing here knows any particular library.
#pragma once

#include "hostInterface.h"

#include <array>
#include <cstdint>
#include <string>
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
};

// Limits beyond which a table cannot be right.
inline constexpr std::int32_t kMaxRowsPerGroup = 65536;
inline constexpr std::size_t kMaxNameLength = 4096;

// Reads the tables that `top` points at, walking each group by its count with the native
// alignment of the row types: a group's rows start at the first offset after its count that
// is aligned for a row (on 64-bit targets 4 bytes of filler), and the next group's count
// follows the last row, or that aligned start when the group is empty. Throws RunError naming the table, row and field for: null
// pointers (top table, version, model table, port table, step, name, address), counts that
// are negative or above kMaxRowsPerGroup, names that are empty, not printable ASCII or not
// terminated within kMaxNameLength, periods that are not finite and positive, duplicate
// model ids or names, duplicate port names (across all groups), and signals whose model id
// is not in the model table.
LibraryDescription readTables(const TopTable* top);

} // namespace modelhost
