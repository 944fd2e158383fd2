// What an FMU of a model library is made of, shared by the packager (modelhost fmu) and the
// adapter inside the FMU: the value references, the GUID and where things lie in the archive.
#pragma once

#include "Tables.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost::fmu {

// A port's value reference is its position among the inputs, then the outputs, then the
// signals, each group in table order, from 0: the order Session numbers ports in.

// The GUID of a library's tables: a hash of the version bytes, every model row's id, name and
// period bits, and every port's group, ids, kind and name, shaped as {8-4-4-4-12} hex digits.
// Step and port addresses do not count, so every build of one model has one GUID.
// A non-empty `variant` (an FMI 3.0 variant's name) is hashed too: each variant has its own.
std::string guidOf(const LibraryDescription& library, std::string_view variant = {});

// The platform folder names inside binaries/ and resources/.
inline constexpr const char* kLinux64 = "linux64";
inline constexpr const char* kWin32 = "win32";

// This build's platform folder.
const char* thisPlatform();

// FMI 3.0 names the same platforms so.
inline constexpr const char* kX86_64Linux = "x86_64-linux";
inline constexpr const char* kX86Windows = "x86-windows";
const char* thisPlatform3();

// The library file's extension on a platform of either naming (".so", ".dll").
const char* libraryExtension(std::string_view platform);

// The one log category the adapter writes to.
inline constexpr const char* kLogCategory = "logStatusError";

// ---- FMI 3.0 --------------------------------------------------------------------------------

// The two FMUs that `modelhost fmu --fmi 3` writes: plain co-simulation, and with clocks (one
// input clock per period, co-simulation with event mode and Scheduled Execution).
enum class Fmi3Variant { Plain, Clocked };
const char* variantName(Fmi3Variant variant); // "plain", "clocked"
// The instantiation token: guidOf the tables and the variant's name.
std::string instantiationToken(const LibraryDescription& library, Fmi3Variant variant);

// The variables beside the ports: the independent variable (time) right after the ports,
// then the clocks, fastest first (rate-monotonic: its index is its priority).
struct Fmi3Clock {
    std::uint32_t valueReference = 0;
    std::int64_t everyTicks = 1;     // base ticks per clock tick
    float period = 0.0f;             // the period of its models' rows, as the tables give it
    std::vector<std::size_t> models; // its model rows, in table order
};
struct Fmi3Layout {
    std::size_t ports = 0;
    std::uint32_t timeReference = 0;
    std::vector<Fmi3Clock> clocks;
    std::vector<std::size_t> clockOfModel; // per model row
    // The clock of a port (by value reference): its model's, or the base clock (index 0) for
    // a port of the root (model id 0) or of no row.
    std::size_t clockOfPort(const LibraryDescription& library, std::size_t port) const;
};
// Throws RunError for tables without a schedule (makeSchedule's checks).
Fmi3Layout fmi3Layout(const LibraryDescription& library);

} // namespace modelhost::fmu
