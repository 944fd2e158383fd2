// Real-time pacing: a Pacer that holds each tick until its deadline on the monotonic clock
// and measures how late each tick started.
#pragma once

#include "RealtimeReport.h"
#include "Pacer.h"
#include "Platform.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

class NanosecondHistogram;

// The pacer's view of time and of the processors, so that its policies can be tried on a
// clock a test drives.
class PacerClock {
public:
    virtual ~PacerClock() = default;
    virtual std::int64_t now() = 0;
    // Sleeps until about `wake` (possibly later, as a system does) or until `stop`.
    virtual void sleep(std::int64_t wake, const std::atomic<bool>& stop) = 0;
    // One turn of a busy wait.
    virtual void relax() {}
    // How crowded the processors are (Platform.h); by default nothing is known.
    virtual ProcessorLoad load() { return {}; }
    // Asks for time slices of about `nanoseconds` for the pacing thread (Platform.h); 0: the
    // thread's own again.
    virtual void requestSlice(std::int64_t) {}
};

// The monotonic clock, the system's sleep and its view of the processors.
PacerClock& systemPacerClock();

// Tick k starts no earlier than t0 + (k - k0) * tickNanoseconds / factor, where k0 is the
// first tick it is asked about and t0 the moment it is asked.
//
// Waiting: the system wakes a sleeper late by tens to hundreds of microseconds, so the
// pacer sleeps until a margin before the deadline and spins the rest. The margin is learned
// from the wake-ups seen so far: the largest of the recent oversleeps plus a quarter, so
// that nearly every wake-up comes before the deadline, kept between kMinMarginNs and
// kMaxMarginNs and below three quarters of the interval (an interval under 200 us is spun
// all the way).
//
// Spinning pays only while the spinner keeps its processor. At normal priority on a machine
// with more threads ready to run than processors, a spinner uses up its share, is preempted
// and comes back a whole round of the scheduler later (milliseconds), while a thread that
// sleeps all the way is woken ahead of the busy ones. So before each wait the pacer asks the
// clock how crowded the processors are: while they are crowded (more threads ready to run
// than processors, or this thread waited more than kPreemptedGapNs for a processor since the
// last tick; never at a real-time priority, whose processor no normal thread takes) it does
// not spin at all and sleeps to the deadline itself. Once they have not been crowded for
// kQuietTicks ticks, it spins again, from kMinMarginNs, growing by a quarter a tick. A spin
// at normal priority that is preempted all the same (a gap of more than kPreemptedGapNs
// between two clock reads) holds the spinning off for kHoldOffTicks uncrowded ticks, twice as
// long at each next preemption; where the system tells nothing of its processors (Windows),
// that is the only guard. At a real-time priority a spin keeps spinning however it is
// interrupted: what takes a real-time thread's processor (the system's own work, a machine's
// host) delays a sleeper's wake-up just as much.
//
// While the processors are crowded, the pacer also asks for short time
// slices (twice the longest work of a recent tick, kMinSliceNs to kMaxSliceNs): the system's
// scheduler then lets it preempt a busy thread as soon as it wakes rather than at the end of
// that thread's slice. A tick whose work takes longer keeps the system's own slices, and so
// does a pacer on processors that are not crowded, whose spin should not be cut short.
class RealtimePacer final : public Pacer {
public:
    static constexpr std::int64_t kMinMarginNs = 20000;
    static constexpr std::int64_t kMaxMarginNs = 3000000;
    static constexpr std::int64_t kInitialMarginNs = 500000;
    static constexpr std::size_t kWakeWindow = 64; // recent wake-ups the margin learns from
    static constexpr std::int64_t kPreemptedGapNs = 50000;
    static constexpr std::int64_t kQuietTicks = 50;    // uncrowded ticks before spinning again
    static constexpr std::int64_t kHoldOffTicks = 200; // the first hold-off; each next one is twice as long
    static constexpr std::int64_t kMaxHoldOffTicks = 1 << 20;
    static constexpr std::int64_t kMinSliceNs = 100000;
    static constexpr std::int64_t kMaxSliceNs = 1000000;

    RealtimePacer(double tickNanoseconds, double factor, OverrunPolicy onOverrun = OverrunPolicy::Continue,
                  PacerClock& clock = systemPacerClock());
    ~RealtimePacer() override;

    bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) override;
    // The pacer's own figures; step times and the set-up are filled in by fillRealtimeReport.
    RealtimeReport report() const;
    // The stop policy ended the run: waitFor returned false for an overrun, not a stop request.
    bool stoppedForOverrun() const { return stoppedAt_.has_value(); }
    std::int64_t currentMarginNs() const { return std::min(margin_, spinCeiling_); }

private:
    void learnWake(std::int64_t oversleep);
    // Whether the processors are crowded now (see above), from the clock's load.
    bool crowded();
    // The time slice to ask for before this tick's wait (see above).
    void askSlice(bool crowdedNow);

    PacerClock& clock_;
    double tickNanoseconds_;
    double factor_;
    double interval_;
    OverrunPolicy onOverrun_;
    std::unique_ptr<NanosecondHistogram> lateness_;
    bool started_ = false;
    std::int64_t firstTick_ = 0;
    std::int64_t start_ = 0; // the first tick's deadline, for the achieved factor
    std::int64_t lastTick_ = 0;
    std::int64_t lastStart_ = 0;
    std::int64_t overruns_ = 0;
    std::int64_t skipped_ = 0;
    std::optional<std::int64_t> stoppedAt_;
    std::int64_t stoppedLate_ = 0;

    std::int64_t margin_ = kInitialMarginNs;        // learned from the wake-ups
    std::int64_t spinCeiling_ = kMaxMarginNs;       // the longest spin allowed: 0 after a preempted one
    std::int64_t holdOff_ = 0;                      // uncrowded ticks until spinning is tried again
    std::int64_t holdOffLength_ = kHoldOffTicks;    // the next hold-off's length after a preempted spin
    std::int64_t lastReadyWait_ = -1;               // the thread's time waited for a processor, at the last look
    bool realtime_ = false;                         // the thread ran at a real-time priority, at the last look
    std::array<std::int64_t, kWakeWindow> works_{}; // recent ticks' work: from a tick's start to the next wait
    std::size_t workCount_ = 0;
    std::int64_t slice_ = 0; // the slice asked for; 0: the thread's own
    std::array<std::int64_t, kWakeWindow> wakes_{};
    std::size_t wakeCount_ = 0;
};

} // namespace modelhost
