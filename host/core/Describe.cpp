/*
 * Renders a library's tables twice, as plain text and as JSON, from one set of small helpers.
 * Step, port and block addresses all go through where(), so both forms show the same offsets. The
 * schedule comes from makeSchedule(), and its RunError becomes part of the output, so a library
 * that cannot be run can still be described. Nothing is kept between calls: the text form writes
 * to the stream as it goes, the JSON form builds one value and returns it.
 */
#include "Describe.h"

#include "Errors.h"
#include "Number.h"
#include "Schedule.h"

#include <cstdio>
#include <string>
#include <vector>

namespace modelhost {

namespace {

// The separator goes before every byte but the first: bytes 0x01 and 0xab with a blank between
// them give "01 ab". %02x keeps the leading zero, so each byte takes two digits.
std::string versionHex(const LibraryDescription& description, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < description.version.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", description.version[i]);
        text += (i > 0 ? separator : "") + std::string(byte);
    }
    return text;
}

std::string where(const LoadedLibrary& library, const void* address)
{
    if (address == nullptr) {
        return "none";
    }
    // The longer form needs at most 39 characters: 2 for "0x", 16 digits, 20 for the remark and
    // the terminating zero.
    char text[40];
    std::uintptr_t offset = 0;
    if (library.offsetInImage(address, offset)) {
        std::snprintf(text, sizeof text, "image+0x%llx", static_cast<unsigned long long>(offset));
    } else {
        std::snprintf(text, sizeof text, "0x%llx (outside the image)",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    }
    return text;
}

// Largest power of two that divides the address, up to 4096.
unsigned alignmentOf(const void* address)
{
    // Each round tests the next power of two: 0x1130 passes 2, 4, 8 and 16 and fails 32, which
    // gives 16. A null address would pass every test and give 4096, so callers check for null
    // first.
    auto value = reinterpret_cast<std::uintptr_t>(address);
    unsigned alignment = 1;
    while (alignment < 4096 && value % (alignment * 2) == 0) {
        alignment *= 2;
    }
    return alignment;
}

std::string stepAddress(const LoadedLibrary& library, SL_StepFunction step)
{
    return where(library, reinterpret_cast<const void*>(step));
}

// Text table with right-aligned numbers and left-aligned text.
class TextTable {
public:
    // The header becomes row 0, so rows_ is never empty. Its length sets the number of columns:
    // write() sizes its widths by it, so no later row may be longer.
    explicit TextTable(std::vector<std::string> header) : rows_{std::move(header)} {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    // Two passes, because a column's width is known only once its longest cell has been seen.
    // rightAligned needs an entry for each column.
    void write(std::ostream& out, const std::vector<bool>& rightAligned) const
    {
        std::vector<std::size_t> widths(rows_.front().size(), 0);
        for (const auto& row : rows_) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        }
        for (const auto& row : rows_) {
            std::string line = " ";
            for (std::size_t i = 0; i < row.size(); ++i) {
                std::string pad(widths[i] - row[i].size(), ' ');
                line += "  ";
                // In a column 5 wide, "ab" gets three blanks before it when right-aligned and
                // after it when left-aligned. A left-aligned last cell gets none, so lines do not
                // end in padding.
                line += rightAligned[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
            }
            out << line << '\n';
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

std::string scheduleText(const LibraryDescription& description)
{
    try {
        Schedule schedule = makeSchedule(description.models);
        std::string text = "base tick " + shortestText(schedule.basePeriod) + " s";
        for (std::size_t i = 0; i < description.models.size(); ++i) {
            std::int64_t every = schedule.stepEvery[i];
            text += "; " + description.models[i].name + " steps every " +
                    (every == 1 ? std::string("tick") : std::to_string(every) + " ticks");
        }
        return text;
    } catch (const RunError& error) {
        return std::string("cannot be run: ") + error.what();
    }
}

void writePorts(const char* title, const std::vector<PortRow>& ports, std::ostream& out)
{
    out << '\n' << title << ": " << ports.size() << (ports.size() == 1 ? " row\n" : " rows\n");
    // An empty group still shows its title and the count 0, but no table header.
    if (ports.empty()) {
        return;
    }
    TextTable table({"row", "model id", "block id", "kind", "name"});
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortRow& port = ports[i];
        table.add({std::to_string(i), std::to_string(port.modelId), std::to_string(port.blockId),
                   std::to_string(port.kind), port.name});
    }
    table.write(out, {true, true, true, true, false});
}

nlohmann::ordered_json portsJson(const LoadedLibrary& library, const std::vector<PortRow>& ports)
{
    // Made an array up front: a default-constructed value would come out as null instead of []
    // when there are no ports.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortRow& port = ports[i];
        rows.push_back({{"row", i},
                        {"modelId", port.modelId},
                        {"blockId", port.blockId},
                        {"kind", port.kind},
                        {"name", port.name},
                        {"address", where(library, port.address)}});
    }
    return rows;
}

nlohmann::ordered_json hostBlockJson(const LoadedLibrary& library, const void* block)
{
    // A missing block is null as a whole, which also keeps the null address away from
    // alignmentOf(). For a present block only the size is null.
    if (block == nullptr) {
        return nullptr;
    }
    return {{"address", where(library, block)}, {"alignment", alignmentOf(block)}, {"size", nullptr}};
}

} // namespace

void writeDescription(const LoadedLibrary& library, const LibraryDescription& description, std::ostream& out)
{
    out << "Library        " << library.path() << '\n';
    out << "Init export    " << library.initExportName() << '\n';
    out << "Version bytes  " << versionHex(description, " ") << '\n';

    out << "\nModels: " << description.models.size() << (description.models.size() == 1 ? " row\n" : " rows\n");
    if (!description.models.empty()) {
        TextTable table({"row", "model id", "name", "period (s)", "period bits", "step"});
        for (std::size_t i = 0; i < description.models.size(); ++i) {
            const ModelRow& model = description.models[i];
            table.add({std::to_string(i), std::to_string(model.modelId), model.name, shortestText(model.period),
                       hexText(bitsOf(model.period)), stepAddress(library, model.step)});
        }
        table.write(out, {true, true, false, false, false, false});
    }
    out << "  Schedule: " << scheduleText(description) << '\n';

    writePorts("Input ports", description.inputs, out);
    writePorts("Output ports", description.outputs, out);
    writePorts("Signals", description.signals, out);

    out << "\nHost blocks (the tables give their addresses, not their sizes)\n";
    TextTable blocks({"block", "address", "alignment"});
    // Both pairs must deduce to one type for this braced list to compile, so a further block has
    // to be held in the same pointer type.
    for (auto [name, block] : {std::pair{"topInfo", description.topInfo}, std::pair{"smInfo", description.smInfo}}) {
        // alignmentOf() stops at 4096, so that result is a lower bound and is marked "or more". A
        // missing block reads "none" and "-".
        blocks.add({name, where(library, block),
                    block != nullptr
                        ? std::to_string(alignmentOf(block)) + " bytes" + (alignmentOf(block) == 4096 ? " or more" : "")
                        : "-"});
    }
    blocks.write(out, {false, false, false});
}

nlohmann::ordered_json describeAsJson(const LoadedLibrary& library, const LibraryDescription& description)
{
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < description.models.size(); ++i) {
        const ModelRow& model = description.models[i];
        // The period is given as text, as its bits and as a number; the bits allow an exact
        // comparison without parsing a decimal.
        models.push_back({{"row", i},
                          {"modelId", model.modelId},
                          {"name", model.name},
                          {"period", shortestText(model.period)},
                          {"periodBits", hexText(bitsOf(model.period))},
                          {"periodSeconds", static_cast<double>(model.period)},
                          {"step", stepAddress(library, model.step)}});
    }
    nlohmann::ordered_json schedule;
    // Both outcomes fill the same three keys, so a reader can test "error" for null before using
    // the other two.
    try {
        Schedule made = makeSchedule(description.models);
        schedule = {{"basePeriod", shortestText(made.basePeriod)}, {"stepEvery", made.stepEvery}, {"error", nullptr}};
    } catch (const RunError& error) {
        schedule = {{"basePeriod", nullptr}, {"stepEvery", nullptr}, {"error", error.what()}};
    }
    std::vector<int> versionBytes(description.version.begin(), description.version.end());
    // ordered_json keeps keys in the order of insertion, so the order of these entries is the
    // order in the output.
    return {
        {"library", library.path()},
        {"initExport", library.initExportName()},
        {"version", versionHex(description, "")},
        {"versionBytes", versionBytes},
        {"models", models},
        {"schedule", schedule},
        {"inputs", portsJson(library, description.inputs)},
        {"outputs", portsJson(library, description.outputs)},
        {"signals", portsJson(library, description.signals)},
        {"hostBlocks",
         {{"topInfo", hostBlockJson(library, description.topInfo)},
          {"smInfo", hostBlockJson(library, description.smInfo)},
          {"sizesDescribed", false}}},
    };
}

} // namespace modelhost
