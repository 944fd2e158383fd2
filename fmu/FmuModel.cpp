#include "FmuModel.h"

#include "Schedule.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace modelhost::fmu {

namespace {

// FNV-1a, 64 bits; two runs from different offsets give the 128 bits of the GUID.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash)
{
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

} // namespace

std::string guidOf(const LibraryDescription& library, std::string_view variant)
{
    // A canonical text of everything that identifies the model, one line per row.
    std::string text = "version";
    for (std::uint8_t byte : library.version) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>(byte));
        text += hex;
    }
    text += '\n';
    for (const ModelRow& model : library.models) {
        std::uint32_t bits;
        std::memcpy(&bits, &model.period, sizeof bits);
        text += "model " + std::to_string(model.modelId) + " " + hex32(bits) + " " + model.name + "\n";
    }
    for (const PortRow* port : library.allPorts()) {
        text += std::string(groupName(port->group)) + " " + std::to_string(port->modelId) + " " +
                std::to_string(port->blockId) + " " + std::to_string(port->kind) + " " + port->name + "\n";
    }
    if (!variant.empty()) {
        text += "variant " + std::string(variant) + "\n";
    }
    const std::uint64_t a = fnv1a(text, 0xcbf29ce484222325ull);
    const std::uint64_t b = fnv1a(text, a ^ 0x9e3779b97f4a7c15ull);
    char guid[48];
    std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%04x-%04x%08x}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned>((b >> 32) & 0xffff),
                  static_cast<unsigned>(b & 0xffffffffu));
    return guid;
}

const char* thisPlatform()
{
#ifdef _WIN32
    return kWin32;
#else
    return kLinux64;
#endif
}

const char* thisPlatform3()
{
#ifdef _WIN32
    return kX86Windows;
#else
    return kX86_64Linux;
#endif
}

const char* libraryExtension(std::string_view platform)
{
    return platform == kWin32 || platform == kX86Windows ? ".dll" : ".so";
}

const char* variantName(Fmi3Variant variant)
{
    return variant == Fmi3Variant::Clocked ? "clocked" : "plain";
}

std::string instantiationToken(const LibraryDescription& library, Fmi3Variant variant)
{
    return guidOf(library, std::string("fmi3 ") + variantName(variant));
}

std::size_t Fmi3Layout::clockOfPort(const LibraryDescription& library, std::size_t port) const
{
    const PortRow& row = *library.allPorts().at(port);
    for (std::size_t model = 0; model < library.models.size(); ++model) {
        if (library.models[model].modelId == row.modelId) {
            return clockOfModel[model];
        }
    }
    return 0;
}

Fmi3Layout fmi3Layout(const LibraryDescription& library)
{
    const Schedule schedule = makeSchedule(library.models);
    Fmi3Layout layout;
    layout.ports = library.allPorts().size();
    layout.timeReference = static_cast<std::uint32_t>(layout.ports);
    std::vector<std::int64_t> periods = schedule.stepEvery;
    std::sort(periods.begin(), periods.end());
    periods.erase(std::unique(periods.begin(), periods.end()), periods.end());
    for (std::size_t i = 0; i < periods.size(); ++i) {
        Fmi3Clock clock;
        clock.valueReference = static_cast<std::uint32_t>(layout.ports + 1 + i);
        clock.everyTicks = periods[i];
        layout.clocks.push_back(clock);
    }
    layout.clockOfModel.resize(library.models.size());
    for (std::size_t model = 0; model < library.models.size(); ++model) {
        const auto at = std::find(periods.begin(), periods.end(), schedule.stepEvery[model]);
        const std::size_t index = static_cast<std::size_t>(at - periods.begin());
        layout.clockOfModel[model] = index;
        Fmi3Clock& clock = layout.clocks[index];
        if (clock.models.empty()) {
            clock.period = library.models[model].period;
        }
        clock.models.push_back(model);
    }
    return layout;
}

} // namespace modelhost::fmu
