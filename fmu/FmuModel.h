// What an FMU of a model library is made of, shared by the packager (modelhost fmu) and the
// adapter inside the FMU: the value references, the GUID and where things lie in the archive.
#pragma once

#include "Tables.h"

#include <string>
#include <string_view>

namespace modelhost::fmu {

// A port's value reference is its position among the inputs, then the outputs, then the
// signals, each group in table order, from 0: the order Session numbers ports in.

// The GUID of a library's tables: a hash of the version bytes, every model row's id, name and
// period bits, and every port's group, ids, kind and name, shaped as {8-4-4-4-12} hex digits.
// Step and port addresses do not count, so every build of one model has one GUID.
std::string guidOf(const LibraryDescription& library);

// The platform folder names inside binaries/ and resources/.
inline constexpr const char* kLinux64 = "linux64";
inline constexpr const char* kWin32 = "win32";

// This build's platform folder.
const char* thisPlatform();

// The library file's extension on a platform (".so", ".dll").
const char* libraryExtension(std::string_view platform);

// The one log category the adapter writes to.
inline constexpr const char* kLogCategory = "logStatusError";

} // namespace modelhost::fmu
