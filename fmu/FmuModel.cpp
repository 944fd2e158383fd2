/*
 * Derives an FMU's identity and its FMI 3.0 clock layout from the library's tables, and gives the
 * platform names that go with them. The results depend on the tables and the variant alone, so
 * code that starts from equal tables gets equal references and tokens.
 */
#include "FmuModel.h"

#include "Identity.h"
#include "Schedule.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace modelhost::fmu {

std::string guidOf(const LibraryDescription& library, std::string_view variant)
{
    return tablesHash(library, variant).guid();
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
    // The "fmi3 " prefix keeps the token of the plain variant apart from the FMI 2.0 GUID, which
    // is hashed with an empty variant.
    return guidOf(library, std::string("fmi3 ") + variantName(variant));
}

std::size_t Fmi3Layout::clockOfPort(const LibraryDescription& library, std::size_t port) const
{
    // at() throws std::out_of_range for a reference that is no port, such as that of time or of a
    // clock.
    const PortRow& row = *library.allPorts().at(port);
    for (std::size_t model = 0; model < library.models.size(); ++model) {
        if (library.models[model].modelId == row.modelId) {
            return clockOfModel[model];
        }
    }
    return 0;
}

// Models that step equally often share a clock. With 10 ports and models stepping every 4, 1 and 4
// ticks, time gets reference 10, the clocks of 1 and 4 ticks get 11 and 12, and clockOfModel is
// {1, 0, 1}.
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
        // Found for each model, since the list was built from these same values.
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
