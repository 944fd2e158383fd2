// When a tick may start: a session asks its pacer before each tick's inputs. Real-time pacing
// (Pacing.h) is one such policy; without one, ticks run as fast as they can.
#pragma once

#include <atomic>
#include <cstdint>

namespace modelhost {

class Pacer {
public:
    virtual ~Pacer() = default;
    // Waits until `tick` is due. Returns false when `stop` became true while waiting.
    virtual bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) = 0;
};

} // namespace modelhost
