// Driving a model instance, local or worker, the one way every front end does:
//   - advanceInstance(): the one call of ModelInstance::advance, with the one policy for how
//     an advance ends (a failure of the library, the note of a worker that was ended, a stop);
//     front ends that step an instance call by call (Python's step and run, the worker's
//     server side, serve) call it directly;
//   - Execution: a run of n ticks over it, with the observers of its rows, each with its
//     period (TickCadence, Cadence.h), its counts and steps per model, stop requests, the
//     front end's progress display and the end of the pacing.
#pragma once

#include "Cadence.h"
#include "ModelInstance.h"
#include "Rows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

// How one advance of an instance ended.
struct AdvanceOutcome {
    std::int64_t ticks = 0;   // ticks completed
    bool interrupted = false; // a stop request ended it at a tick boundary
    bool overrun = false;     // the pacing's stop policy ended it
    // The library failed during the ticks (a fault, an exit, a step over its time limit, a
    // re-init that went wrong): the rows before it were observed. A worker instance has ended.
    std::optional<std::string> failure;
    // A stop request that the library did not heed within the grace period: the worker was
    // ended, and this says so for the user (interrupted is set too). The instance has ended.
    std::optional<std::string> endedNote;
};

// Runs the next `ticks` ticks of `instance`, `rows` (if any) seeing those that `cadence`
// names. A LibraryFailure (a LibraryFault of a worker among them) becomes the outcome's
// failure and a worker ended after a stop its note; InputError and RunError propagate.
AdvanceOutcome advanceInstance(ModelInstance& instance, std::int64_t ticks, RowObserver* rows, const RowCadence& cadence);

// What a front end may do with a run while its ticks run.
class RunControl {
public:
    virtual ~RunControl() = default;
    // Ends the run at the next tick boundary; safe from a signal handler.
    virtual void requestStop() = 0;
    // `progress` sees every `every`-th row (a progress display).
    virtual void watchProgress(RowObserver& progress, std::int64_t every) = 0;
    virtual void unwatchProgress(RowObserver& progress) = 0;
};

struct RunCounts {
    std::int64_t ticksRun = 0;
    std::vector<std::int64_t> stepsPerRow;
    std::int64_t reinits = 0;
    bool interrupted = false; // a stop request ended the run at a tick boundary
    double wallSeconds = 0.0;
    std::optional<RealtimeReport> realtime;
};

// How a run of an execution ended.
struct ExecutionResult {
    RunCounts counts;
    // The library failed during the ticks (AdvanceOutcome::failure): the rows before it were
    // observed.
    std::optional<std::string> failure;
    std::vector<std::string> notes; // e.g. a worker that was ended after a stop request
};

class Execution final : public RunControl, private RowObserver {
public:
    explicit Execution(ModelInstance& instance) : instance_(instance) {}
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    // `observer` sees the instance's next tick and every `every`-th after it; with `first`
    // (>= 0), tick `first` and every `every`-th after it, from the first of those at or after
    // the next tick. One observer added with several periods sees a tick that is due in more
    // than one once. Added while a row is observed: from the next row on. InputError for
    // every < 1.
    void addObserver(RowObserver& observer, std::int64_t every, std::int64_t first = -1);
    // Also while a row is observed: it sees no more rows.
    void removeObserver(RowObserver& observer);

    // Runs `ticks` ticks (advanceInstance): the outcome's failure is the result's failure and
    // its note one of the notes. Other errors propagate, the instance at the tick that failed.
    // The pacing, if any, is ended after the ticks.
    ExecutionResult run(std::int64_t ticks);
    // The next `ticks` ticks through the observers (advanceInstance), without the counts and
    // with the pacing left running: an interactive front end's stretch of ticks.
    AdvanceOutcome advance(std::int64_t ticks);

    void requestStop() override { instance_.requestStop(); }
    void watchProgress(RowObserver& progress, std::int64_t every) override { addObserver(progress, every); }
    void unwatchProgress(RowObserver& progress) override { removeObserver(progress); }

private:
    void observe(std::int64_t tick, std::span<const float> values) override;
    RowCadence cadence() const;

    struct Slot {
        RowObserver* observer; // null: removed while a row was observed
        TickCadence ticks;
    };
    ModelInstance& instance_;
    std::vector<Slot> slots_;
    bool observing_ = false; // a row is being observed: removals are only marked
    bool removed_ = false;
};

} // namespace modelhost
