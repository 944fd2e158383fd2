// The page's files, embedded into the program at build time (cmake/EmbedFiles.cmake makes
// the table from web/ and the chart library installed there by scripts/setup.sh).
#pragma once

#include <cstddef>

namespace modelhost::serve {

struct Asset {
    const char* name; // as the page asks for it: "app.js"
    const char* type; // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

// Empty when the build was configured without the page's files.
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

} // namespace modelhost::serve
