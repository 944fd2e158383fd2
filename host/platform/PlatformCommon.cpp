// The few platform helpers that read the same on every system.
#include "Platform.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace modelhost {

std::string uniqueToken()
{
    // The counter separates the instances of one process; the random part separates runs
    // whose process ids repeat (containers, a reused id after a reboot).
    static std::atomic<unsigned long> counter{0};
    static const unsigned long long run = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device() ^
               static_cast<unsigned long long>(monotonicNanoseconds());
    }();
    char text[64];
    std::snprintf(text, sizeof text, "%lu-%lu-%016llx", processId(), counter.fetch_add(1) + 1, run);
    return text;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) {
        return name;
    }
    char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

} // namespace modelhost
