// `modelhost describe`: what a library's tables say, as a datasheet or as JSON.
#pragma once

#include "Platform.h"
#include "Tables.h"

#include <nlohmann/json.hpp>

#include <ostream>

namespace modelhost {

// Addresses are shown as offsets into the library's image ("image+0x1130"), which stay the
// same from run to run; the host blocks' sizes are not in the tables, so only their
// addresses and alignment are shown.
void writeDescription(const LoadedLibrary& library, const LibraryDescription& description, std::ostream& out);
nlohmann::ordered_json describeAsJson(const LoadedLibrary& library, const LibraryDescription& description);

} // namespace modelhost
