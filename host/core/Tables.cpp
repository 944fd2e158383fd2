/*
 * Walks a loaded library's tables from the top table and copies them into a LibraryDescription,
 * throwing RunError at the first thing that cannot be right. Each row is checked as it is read,
 * because the counts and pointers found there steer the rest of the walk; checks across rows use
 * sets of the ids and names seen. Names are copied, but step functions, port addresses and the two
 * info blocks remain pointers to what the library gave, so they are usable only while it stays
 * loaded. The lookup and text helpers then work on the description alone.
 */
#include "Tables.h"

#include "Errors.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace modelhost {

namespace {

// Rows are copied out with memcpy: the tables may sit at any address (a fuzzer builds them
// in a byte buffer), and nothing here may assume the library's own struct definitions.
template <typename T>
T readAt(const std::byte* where)
{
    T value;
    std::memcpy(&value, where, sizeof value);
    return value;
}

std::string quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

// Copies a C string from the library one byte at a time, checking each before it is kept; `where`
// opens the error message.
std::string readName(const char* text, const std::string& where)
{
    if (text == nullptr) {
        throw RunError(where + ": name pointer is null");
    }
    std::string name;
    for (std::size_t i = 0;; ++i) {
        // Tested before the byte is read, so at most kMaxNameLength bytes are touched. The
        // terminator has to be among them, which makes the longest name 4095 characters.
        if (i == kMaxNameLength) {
            throw RunError(where + ": name is not terminated within " + std::to_string(kMaxNameLength) + " bytes");
        }
        char c = text[i];
        if (c == '\0') {
            break;
        }
        // Plain char may be signed; without the cast a byte such as 0xe9 could be negative and
        // would print with more than two hex digits.
        auto byte = static_cast<unsigned char>(c);
        // Accepts 0x20 (space) to 0x7e (~). A tab as the fourth character is reported as "0x09 at
        // position 3".
        if (byte < 0x20 || byte > 0x7e) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", byte);
            throw RunError(where + ": name holds a byte that is not printable ASCII (" + code + " at position " +
                           std::to_string(i) + ")");
        }
        name.push_back(c);
    }
    if (name.empty()) {
        throw RunError(where + ": name is empty");
    }
    return name;
}

// Checks a count before it is used to reserve memory or to step through rows. Zero is valid and
// means an empty group.
std::int32_t readCount(const std::byte* where, const std::string& what)
{
    auto count = readAt<std::int32_t>(where);
    if (count < 0 || count > kMaxRowsPerGroup) {
        throw RunError(what + ": row count " + std::to_string(count) + " cannot be right (allowed 0 to " +
                       std::to_string(kMaxRowsPerGroup) + ")");
    }
    return count;
}

// Reads one group of the port table; returns the address just behind its last row.
const std::byte* readPortGroup(const std::byte* countAddress, PortGroup group, std::vector<PortRow>& rows)
{
    const std::string what = std::string("port table, ") + groupName(group) + "s";
    std::int32_t count = readCount(countAddress, what);
    // With a count of 0 the loop does not run and this address is returned as it is, so the next
    // group's count is looked for here.
    const std::byte* row = countAddress + rowsOffset<PortEntry>();
    rows.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i, row += sizeof(PortEntry)) {
        auto entry = readAt<PortEntry>(row);
        std::string where = what + " row " + std::to_string(i);
        PortRow port;
        port.group = group;
        port.modelId = entry.modelId;
        port.blockId = entry.blockId;
        port.kind = entry.kind;
        // The name is read before the address is checked, so that the error for a null address can
        // quote it.
        port.name = readName(entry.name, where);
        if (entry.address == nullptr) {
            throw RunError(where + " (" + quoted(port.name) + "): address is null");
        }
        port.address = entry.address;
        rows.push_back(std::move(port));
    }
    return row;
}

} // namespace

const char* groupName(PortGroup group)
{
    switch (group) {
    case PortGroup::Input: return "input";
    case PortGroup::Output: return "output";
    case PortGroup::Signal: return "signal";
    }
    // Reached only for a value outside the enumeration, for example one made by a cast.
    return "?";
}

// The pointers lead into this description's own vectors, so they last only until those vectors
// change or are destroyed.
std::vector<const PortRow*> LibraryDescription::allPorts() const
{
    std::vector<const PortRow*> all;
    for (const auto* group : {&inputs, &outputs, &signals}) {
        for (const PortRow& port : *group) {
            all.push_back(&port);
        }
    }
    return all;
}

// A linear search for an exact, case-sensitive match. readTables() refuses a name used twice in
// any groups, so the first hit is the only one. The pointer has the same lifetime as those from
// allPorts().
const PortRow* LibraryDescription::findPort(std::string_view name) const
{
    for (const auto* group : {&inputs, &outputs, &signals}) {
        for (const PortRow& port : *group) {
            if (port.name == name) {
                return &port;
            }
        }
    }
    return nullptr;
}

const ModelRow* LibraryDescription::findModel(std::string_view name) const
{
    for (const ModelRow& model : models) {
        if (model.name == name) {
            return &model;
        }
    }
    return nullptr;
}

std::string versionText(const std::array<std::uint8_t, 8>& version)
{
    std::string text;
    for (std::size_t i = 0; i < version.size(); ++i) {
        char byte[4];
        // Two digits for each byte, with a leading zero where needed, so the text has a fixed
        // length of 8 * 2 + 7 = 23 characters.
        std::snprintf(byte, sizeof byte, "%02x", version[i]);
        if (i > 0) {
            text += ' ';
        }
        text += byte;
    }
    return text;
}

std::string listOfNames(const std::vector<const PortRow*>& ports, std::size_t count)
{
    std::string list;
    for (std::size_t i = 0; i < ports.size() && i < count; ++i) {
        // An empty list stands for "no name added yet", which holds because readName() refuses
        // empty names. For ports a, b, c and a count of 2 the result is "a, b", with no sign that
        // it was cut.
        list += list.empty() ? "" : ", ";
        list += ports[i]->name;
    }
    return list.empty() ? "(none)" : list;
}

LibraryDescription readTables(const TopTable* top)
{
    if (top == nullptr) {
        throw RunError("the init export returned a null top table");
    }
    auto topTable = readAt<TopTable>(reinterpret_cast<const std::byte*>(top));
    LibraryDescription description;

    if (topTable.version == nullptr) {
        throw RunError("top table: version pointer is null");
    }
    // Copies 8 bytes, the size of the description's array; the table itself gives no length for
    // them.
    std::memcpy(description.version.data(), topTable.version, description.version.size());
    // Both info pointers are passed on unchecked, since null is a valid value for them.
    description.topInfo = topTable.topInfo;
    description.smInfo = topTable.smInfo;

    if (topTable.models == nullptr) {
        throw RunError("top table: model table pointer is null");
    }
    auto modelsAt = reinterpret_cast<const std::byte*>(topTable.models);
    std::int32_t modelCount = readCount(modelsAt, "model table");
    const std::byte* row = modelsAt + rowsOffset<ModelEntry>();
    std::set<std::int32_t> modelIds;
    std::set<std::string> modelNames;
    for (std::int32_t i = 0; i < modelCount; ++i, row += sizeof(ModelEntry)) {
        auto entry = readAt<ModelEntry>(row);
        std::string where = "model table row " + std::to_string(i);
        ModelRow model;
        model.modelId = entry.modelId;
        model.period = entry.period;
        model.step = entry.step;
        model.name = readName(entry.name, where);
        where += " (" + quoted(model.name) + ")";
        if (model.step == nullptr) {
            throw RunError(where + ": step pointer is null");
        }
        // Refuses NaN, both infinities, zero and negative periods.
        if (!std::isfinite(model.period) || !(model.period > 0.0f)) {
            char text[64];
            std::uint32_t bits;
            // The raw bits go into the message beside the number, which helps to recognise a
            // misread field: -1 shows as "-1 (0xbf800000)". Copying them with memcpy avoids
            // reading a float through an integer pointer.
            std::memcpy(&bits, &model.period, sizeof bits);
            std::snprintf(text, sizeof text, "%g (0x%08x)", static_cast<double>(model.period),
                          static_cast<unsigned>(bits));
            throw RunError(where + ": period " + text + " is not a finite positive number of seconds");
        }
        // insert() reports false in `second` when the id is already there. The set is used again
        // below to check the signals.
        if (!modelIds.insert(model.modelId).second) {
            throw RunError(where + ": model id " + std::to_string(model.modelId) + " appears twice in the model table");
        }
        if (!modelNames.insert(model.name).second) {
            throw RunError(where + ": model name appears twice in the model table");
        }
        // Moved only now, after the last use of the name; modelNames holds its own copy.
        description.models.push_back(std::move(model));
    }

    if (topTable.ports == nullptr) {
        throw RunError("top table: port table pointer is null");
    }
    auto groupAt = reinterpret_cast<const std::byte*>(topTable.ports);
    // The order is fixed by the layout: a group's start is known only once the group before it has
    // been walked to its end.
    groupAt = readPortGroup(groupAt, PortGroup::Input, description.inputs);
    groupAt = readPortGroup(groupAt, PortGroup::Output, description.outputs);
    readPortGroup(groupAt, PortGroup::Signal, description.signals);

    // Needs all three groups read. As allPorts() goes through inputs, outputs and signals in turn,
    // a name shared by an input and a signal is reported with "second time as signal".
    std::set<std::string> portNames;
    for (const PortRow* port : description.allPorts()) {
        if (!portNames.insert(port->name).second) {
            throw RunError(std::string("port table: the name ") + quoted(port->name) + " appears twice (second time as " +
                           groupName(port->group) + ")");
        }
    }
    for (std::size_t i = 0; i < description.signals.size(); ++i) {
        const PortRow& signal = description.signals[i];
        // Only signals are held to the model table; inputs and outputs keep whatever model id
        // their rows give.
        if (modelIds.count(signal.modelId) == 0) {
            throw RunError("port table, signals row " + std::to_string(i) + " (" + quoted(signal.name) + "): model id " +
                           std::to_string(signal.modelId) + " is not in the model table");
        }
    }
    return description;
}

} // namespace modelhost
