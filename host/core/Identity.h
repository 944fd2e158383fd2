// What identifies a model library's tables, whichever build of it is loaded: the hash that an
// FMU's GUID shows and a snapshot's header carries.
#pragma once

#include "Tables.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace modelhost {

// Two FNV-1a (64-bit) runs over a canonical text of the version bytes, every model row's id,
// name and period bits, and every port's group, ids, kind and name, and a variant's name when
// one is given (an FMU of another kind of the same tables). Step and port addresses do not
// count, so every build of one model has one hash.
struct TablesHash {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Shaped as a GUID: {8-4-4-4-12} hex digits.
    std::string guid() const;
    bool operator==(const TablesHash&) const = default;
};

TablesHash tablesHash(const LibraryDescription& library, std::string_view variant = {});

} // namespace modelhost
