// How repeated stop requests (Ctrl-C, SIGTERM, SIGHUP) are taken. The first one starts a
// stop at the next tick boundary. Those that follow within the grace period are the same stop:
// timeout(1) signals its child and then the child's process group, and a terminal's Ctrl-C
// reaches every process of the group, so one intent often arrives as two signals microseconds
// apart. A request after the grace period ends modelhost at once. Lock-free and without
// allocation: a signal handler (or Windows' console thread) calls arrive().
#pragma once

#include <atomic>
#include <cstdint>

namespace modelhost {

class StopRequests {
public:
    // After the first request, how long further ones are taken as the same stop.
    static constexpr std::int64_t kGraceNs = 2000000000;

    enum class Verdict {
        First,  // start the stop
        Same,   // within the grace period of the first: nothing more to do
        AtOnce, // after it: end the process now
    };

    // A request arriving at `now` (monotonic nanoseconds).
    Verdict arrive(std::int64_t now) noexcept
    {
        std::int64_t first = kNone;
        if (first_.compare_exchange_strong(first, now)) {
            return Verdict::First;
        }
        return now - first < kGraceNs ? Verdict::Same : Verdict::AtOnce;
    }

    bool any() const noexcept { return first_.load() != kNone; }

private:
    static constexpr std::int64_t kNone = INT64_MIN;
    std::atomic<std::int64_t> first_{kNone};
};

} // namespace modelhost
