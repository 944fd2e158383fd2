#include "FmuModel.h"

#include "Identity.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace modelhost::fmu {

std::string guidOf(const LibraryDescription& library)
{
    return tablesHash(library).guid();
}

const char* thisPlatform()
{
#ifdef _WIN32
    return kWin32;
#else
    return kLinux64;
#endif
}

const char* libraryExtension(std::string_view platform)
{
    return platform == kWin32 ? ".dll" : ".so";
}

} // namespace modelhost::fmu
