// Where a session is inside its tick, for a watcher in another thread or process (a worker's
// parent, a benchmark's watch): the row whose step is running (-1: none) and the tick. Plain
// atomics, so they may live in memory shared with another process.
#pragma once

#include <atomic>
#include <cstdint>

namespace modelhost {

struct StepTrace {
    static constexpr std::int32_t kInit = -2; // the init export runs (a load or a re-init)
    std::atomic<std::int32_t> row{-1};
    std::atomic<std::int64_t> tick{0};
};

} // namespace modelhost
